/*
 * Checks the judging of pictures by skin colour, from pixel statistics up to whole JPEG files. Two
 * histograms, skin and non-skin, give each pixel a verdict; a feature extractor turns the verdicts
 * into percentages and region counts, and a trained classifier decides on those. The first tests
 * feed the extractor tiny pictures with hand-worked answers; later ones go through the matcher
 * with unusable histogram or model files, damaged JPEGs and several threads at once. The last one
 * trains a classifier, saves it and loads it back.
 */
#include "classifier_fixtures.h"
#include "classifiers/person_matcher.h"
#include "hv_test/temp_dir.h"

#include <dlib/serialize.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace adult::image;
namespace fs = std::filesystem;

const std::string histogram_file = HV_FIXTURES_DIR "/classifiers/image/skin_model.dat";
const std::string model_file = HV_FIXTURES_DIR "/classifiers/image/classifier.dat";

using hv_test::temp_dir;

// Four colours, one per histogram case: unknown, skin only (probability 1),
// non-skin only, and both (probability 0.25 with priors 1:3, below 0.4).
constexpr unsigned char unknown_rgb[3] = {0, 0, 0};
constexpr unsigned char skin_rgb[3] = {200, 120, 100};
constexpr unsigned char other_rgb[3] = {40, 200, 40};
constexpr unsigned char mixed_rgb[3] = {120, 120, 120};

// Each histogram knows two colours with 10 counts each, so a known colour has likelihood 10 / 20.
// The mixed colour gets 0.5 * 0.25 / (0.5 * 0.25 + 0.5 * 0.75) = 0.25, and the skin colour, absent
// from the other histogram, gets 1.
struct tiny_model {
    histogram skin;
    histogram other;
    double skin_prior = 0.25;
    double other_prior = 0.75;

    tiny_model()
    {
        skin.prior_weight = 1;
        other.prior_weight = 3;
        skin.cells[skin.cell(skin_rgb[0], skin_rgb[1], skin_rgb[2])] = 10;
        skin.cells[skin.cell(mixed_rgb[0], mixed_rgb[1], mixed_rgb[2])] = 10;
        other.cells[other.cell(other_rgb[0], other_rgb[1], other_rgb[2])] = 10;
        other.cells[other.cell(mixed_rgb[0], mixed_rgb[1], mixed_rgb[2])] = 10;
        skin.total = 20;
        other.total = 20;
    }
};

// An image from rows of letters: u unknown, s skin, o other, m mixed.
fixtures::rgb_image picture(const std::vector<std::string>& rows)
{
    // The first row sets the width for the whole picture, so there must be at least one row and
    // the rows must be equally long.
    fixtures::rgb_image img{rows.front().size(), rows.size(), {}};
    for (const auto& row : rows) {
        for (char c : row) {
            const unsigned char* rgb = c == 's'   ? skin_rgb
                                       : c == 'o' ? other_rgb
                                       : c == 'm' ? mixed_rgb
                                                  : unknown_rgb;
            img.pixels.insert(img.pixels.end(), rgb, rgb + 3);
        }
    }
    return img;
}

features features_of(const std::vector<std::string>& rows)
{
    const tiny_model m;
    const feature_extractor ex(m.skin, m.other, m.skin_prior, m.other_prior);
    return ex.extract_features_from(picture(rows).view());
}

TEST(image_features, pixel_verdicts_and_percentages)
{
    const features f = features_of({"usom"});
    // One pixel in four is skin and one is unknown, hence 25 and 25. The mixed pixel, at 0.25, is
    // not skin, and the mean covers skin pixels only, so it is 1.
    EXPECT_EQ(f.skin_percent, 25);
    EXPECT_EQ(f.unknown_percent, 25);
    EXPECT_EQ(f.mean_skin_probability, 1);
    EXPECT_EQ(f.regions, 1);
    EXPECT_EQ(f.largest_region, 1);
    EXPECT_EQ(f.large_regions, 1);
    EXPECT_EQ(f.width, 4);
    EXPECT_EQ(f.height, 1);

    // Two unknown pixels of eight give 25. With no skin pixel at all, the mean has to be 0 and not
    // the result of a division by zero.
    const features none = features_of({"oomu", "muoo"});
    EXPECT_EQ(none.skin_percent, 0);
    EXPECT_EQ(none.mean_skin_probability, 0);
    EXPECT_EQ(none.largest_region, 0);
    EXPECT_EQ(none.regions, 0);
    EXPECT_EQ(none.large_regions, 0);
    EXPECT_EQ(none.unknown_percent, 25);
}

TEST(image_features, regions)
{
    struct row {
        const char* name;
        std::vector<std::string> rows;
        double regions, largest, large;
    };
    // The names give the distance between the two skin pixels: one pixel between them means two
    // places. A pixel joins a region at most D - 1 places to its left, so the reach is none at D =
    // 1, one at D = 2 and two at D = 3.
    const std::string gap2 = "s" + std::string(1, 'o') + "s" + std::string(97, 'o'); // 100 wide: D = 3
    const std::string gap3 = "s" + std::string(2, 'o') + "s" + std::string(96, 'o');
    const std::string line66(66, 's'); // D = 1
    const std::string line67(67, 's'); // D = 2
    // Whether a region is large does not follow from its share of the picture: in gap3 a region of
    // 1 pixel in 100 is large, in line66 1 in 66 is not. In the last case the six skin pixels
    // split 4 and 2, as the lower row touches both upper regions without joining them into one of
    // 6.
    const row rows[] = {
        {"narrow line: one region per pixel", {line66}, 66, 1, 0},
        {"wide enough to look left", {line67}, 1, 67, 1},
        {"narrow column joins from above", {"so", "so", "so"}, 1, 3, 1},
        {"two places to the left at D = 3", {gap2}, 1, 2, 1},
        {"three places is too far at D = 3", {gap3}, 2, 1, 2},
        {"above-left joins at D = 3", {"s" + std::string(99, 'o'), "os" + std::string(98, 'o')}, 1, 2, 1},
        {"narrow: nothing to the left counts", {"sos", "sss"}, 3, 2, 3},
        {"labels are never merged", {"soos" + std::string(96, 'o'), "ssss" + std::string(96, 'o')}, 2, 4, 2},
    };
    for (const auto& r : rows) {
        const features f = features_of(r.rows);
        EXPECT_EQ(f.regions, r.regions) << r.name;
        EXPECT_EQ(f.largest_region, r.largest) << r.name;
        EXPECT_EQ(f.large_regions, r.large) << r.name;
    }
}

TEST(image_features, tabled_and_direct_lookups_agree)
{
    // The fixture histograms cut colours in cells of 8 and are tabled; the
    // same counts spread over cells of 2 take the per-pixel path.
    std::ifstream in(histogram_file);
    int version = 0;
    double reserved = 0;
    in >> version >> reserved;
    histogram coarse[2];
    histogram::deserialize(in, coarse[0]);
    histogram::deserialize(in, coarse[1]);
    histogram fine[2];
    for (int k = 0; k < 2; ++k) {
        // 128 cells of width 2 cover the 256 values of a channel, and plane is the 128 * 128 cells
        // that one step of the slowest channel skips.
        fine[k].bin_width = 2;
        fine[k].bins = 128;
        fine[k].plane = 128 * 128;
        fine[k].prior_weight = coarse[k].prior_weight;
        fine[k].total = coarse[k].total;
        fine[k].cells.assign(128 * 128 * 128, 0);
        for (unsigned r = 0; r < 256; r += 2) {
            for (unsigned g = 0; g < 256; g += 2) {
                for (unsigned b = 0; b < 256; b += 2) {
                    // The count is copied, not divided, into each of the 4 * 4 * 4 = 64 fine cells
                    // inside a coarse one, and the total is copied too. Count over total is then
                    // the same for a given colour in both, though the fine cells no longer add up
                    // to the total.
                    fine[k].cells[fine[k].cell(r, g, b)] = coarse[k].cells[coarse[k].cell(r, g, b)];
                }
            }
        }
    }
    const double sp = 0.25;
    const double np = 0.75;
    const feature_extractor tabled(coarse[0], coarse[1], sp, np);
    const feature_extractor direct(fine[0], fine[1], sp, np);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const auto img =
            seed == 3 ? fixtures::scenery_image(150, 90, seed, 0.1) : fixtures::skin_image(150, 90, seed);
        const features a = tabled.extract_features_from(img.view());
        const features b = direct.extract_features_from(img.view());
        EXPECT_EQ(a.skin_percent, b.skin_percent);
        EXPECT_EQ(a.unknown_percent, b.unknown_percent);
        EXPECT_EQ(a.regions, b.regions);
        EXPECT_EQ(a.largest_region, b.largest_region);
        EXPECT_EQ(a.large_regions, b.large_regions);
        // The mean is built from doubles that the two paths may round differently, so a few units
        // in the last place are allowed.
        EXPECT_DOUBLE_EQ(a.mean_skin_probability, b.mean_skin_probability);
    }
}

std::string error_of(const std::string& histogram_path, const std::string& model_path = model_file)
{
    try {
        matcher_factory::get(histogram_path, model_path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(person_matcher, refuses_histogram_files_it_cannot_use)
{
    const std::string good = fixtures::skin_histogram_text();
    // The header line of the skin histogram and of the non-skin one.
    const std::size_t skin_header = good.find('\n') + 1;
    // The search starts after the newline that precedes the skin header, so that header cannot
    // match and the next one found is the non-skin header.
    const std::size_t other_header = good.find("\n111 ", skin_header) + 1;
    auto replace_header = [&](std::size_t at, const std::string& header) {
        std::string text = good;
        text.replace(at, text.find('\n', at) - at, header);
        return text;
    };
    temp_dir dir;
    const std::string path = dir.file("skin_model.dat");
    const std::string prefix =
        "adult::image::person_matcher::initialize - skin histogram file " + path + ", ";
    struct row {
        std::string text;
        std::string message;
    };
    // With 32 bins and a plane of 2048 the largest index is 31 * 2048 + 31 * 32 + 31 = 64511,
    // beyond a list of 32768 cells; a plane of 1024 gives 32767, which just fits. An empty file
    // yields version 0, and so does a file that does not exist.
    const row rows[] = {
        {"110 0.5\n" + good.substr(skin_header), "Unsupported version of model: 110."},
        {replace_header(skin_header, "112 32 1 1 8 1024 32768"), "Unsupported version of histogram: 112."},
        {"", "Unsupported version of model: 0."},
        {replace_header(skin_header, "111 32 1 1 0 1024 32768"),
         prefix + "skin histogram: bin width 0 is not positive"},
        {replace_header(other_header, "111 32 1 1 -8 1024 32768"),
         prefix + "non-skin histogram: bin width -8 is not positive"},
        {replace_header(skin_header, "111 0 1 1 8 1024 32768"),
         prefix + "skin histogram: bin count 0 is not positive"},
        {replace_header(other_header, "111 32 0 1 8 1024 32768"),
         prefix + "non-skin histogram: total 0 is not positive"},
        {replace_header(skin_header, "111 32 1 1 8 -1024 32768"),
         prefix + "skin histogram: plane -1024 is negative"},
        {replace_header(other_header, "111 32 1 1 8 2048 32768"),
         prefix + "non-skin histogram: a list of 32768 cells does not cover the largest cell index 64511"},
        {good.substr(0, other_header) + "111 32 1 1 8 1024 32768\n1 2 3",
         prefix + "non-skin histogram: the histogram's cell list ends after 3 of 32768 cells"},
        {replace_header(skin_header, "111 99999999999 1 1 8 1024 32768"),
         prefix + "skin histogram: the histogram's header is not a list of numbers in range"},
    };
    for (const auto& r : rows) {
        fixtures::write_file(path, r.text);
        EXPECT_EQ(error_of(path), r.message) << r.text.substr(0, 60);
    }
    EXPECT_EQ(error_of(dir.file("missing.dat")), "Unsupported version of model: 0.");
}

TEST(person_matcher, model_file_errors_are_dlibs)
{
    temp_dir dir;
    const std::string missing = dir.file("classifier.dat");
    EXPECT_EQ(error_of(histogram_file, missing), "Unable to open " + missing + " for reading.");
    fixtures::write_file(missing, std::string("not a model"));
    EXPECT_THROW(matcher_factory::get(histogram_file, missing), dlib::serialization_error);
}

// Changes the size that a baseline or progressive JPEG declares.
std::vector<unsigned char> declare_size(std::vector<unsigned char> jpeg, unsigned width, unsigned height)
{
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        // FF C0 and FF C2 open the frame headers of baseline and progressive JPEGs. After the
        // marker come two length bytes and one precision byte, so the height starts at offset 5
        // and the width at 7, high byte first: 8000 is 1F 40.
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
            jpeg[i + 6] = static_cast<unsigned char>(height);
            jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
            jpeg[i + 8] = static_cast<unsigned char>(width);
            break;
        }
    }
    return jpeg;
}

TEST(person_matcher, judges_jpeg_files)
{
    const auto matcher = matcher_factory::get(histogram_file, model_file);
    temp_dir dir;
    using fixtures::jpeg_kind;
    const auto skin = fixtures::skin_image(240, 180, 42);
    const auto scenery = fixtures::scenery_image(240, 180, 43);
    const auto skin_jpeg = fixtures::encode_jpeg(skin);
    struct row {
        const char* name;
        std::vector<unsigned char> bytes;
        bool adult;
    };
    // 8000 * 8000 is 64 million pixels, over the default limit of 50 million, so that picture is
    // refused though its data is that of the skin image. Files that cannot be decoded count as not
    // adult and raise no error. The grey copy fails because equal channels never pass the skin
    // rule.
    const row rows[] = {
        {"skin", skin_jpeg, true},
        {"skin, progressive", fixtures::encode_jpeg(skin, jpeg_kind::progressive), true},
        {"skin, CMYK", fixtures::encode_jpeg(skin, jpeg_kind::cmyk), true},
        {"skin, grey", fixtures::encode_jpeg(skin, jpeg_kind::greyscale), false},
        {"scenery", fixtures::encode_jpeg(scenery), false},
        {"scenery with a small skin patch",
         fixtures::encode_jpeg(fixtures::scenery_image(240, 180, 44, 0.06)), false},
        {"another skin image", fixtures::encode_jpeg(fixtures::skin_image(320, 200, 7)), true},
        {"empty file", {}, false},
        {"not a JPEG", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, false},
        {"header only", std::vector<unsigned char>(skin_jpeg.begin(), skin_jpeg.begin() + 200), false},
        {"declares 64 megapixels", declare_size(skin_jpeg, 8000, 8000), false},
        {"declares 0 pixels", declare_size(skin_jpeg, 0, 0), false},
    };
    for (const auto& r : rows) {
        // One path serves every row, so an answer remembered by file name would show up as a wrong
        // verdict.
        const std::string path = dir.file("image.jpg");
        fixtures::write_file(path, r.bytes);
        EXPECT_EQ(matcher->is_person(path), r.adult) << r.name;
    }
    EXPECT_FALSE(matcher->is_person(dir.file("missing.jpg")));
}

TEST(person_matcher, decodes_every_supported_kind_and_refuses_missing_data)
{
    adult::image::person_matcher matcher;
    matcher.initialize(histogram_file, model_file);
    const auto skin = fixtures::skin_image(120, 90, 5);
    using fixtures::jpeg_kind;
    auto features_from = [&](const std::vector<unsigned char>& jpeg, features& f) {
        // fmemopen reads the bytes straight from memory. Its parameter is not const, hence the
        // cast, but the mode rb only reads. features_of leaves the file open, so the caller closes
        // it.
        std::FILE* file = fmemopen(const_cast<unsigned char*>(jpeg.data()), jpeg.size(), "rb");
        const bool ok = matcher.features_of(file, f);
        std::fclose(file);
        return ok;
    };
    const features plain = matcher.extractor().extract_features_from(skin.view());
    EXPECT_EQ(adult::image::person_matcher::default_max_pixels, 50'000'000u);
    for (jpeg_kind kind : {jpeg_kind::baseline, jpeg_kind::progressive, jpeg_kind::cmyk}) {
        features f;
        ASSERT_TRUE(features_from(fixtures::encode_jpeg(skin, kind, 95), f));
        EXPECT_EQ(f.width, 120);
        EXPECT_EQ(f.height, 90);
        EXPECT_NEAR(f.skin_percent, plain.skin_percent, 2.0) << static_cast<int>(kind);
    }
    // Grey images have three equal channels, which the skin rule never passes.
    features grey;
    ASSERT_TRUE(features_from(fixtures::encode_jpeg(skin, jpeg_kind::greyscale), grey));
    EXPECT_EQ(grey.skin_percent, 0);
    // Data that ends before the image does is refused rather than filled in.
    const auto jpeg = fixtures::encode_jpeg(skin);
    features f;
    EXPECT_FALSE(features_from(std::vector<unsigned char>(jpeg.begin(), jpeg.end() - 300), f));
    // 2000 * 1000 is 2 million pixels, well inside the limit, so the refusal comes from the data
    // running out and not from the size.
    EXPECT_FALSE(features_from(declare_size(jpeg, 2000, 1000), f));
}

TEST(person_matcher, judges_images_up_to_the_pixel_limit)
{
    const auto jpeg = fixtures::encode_jpeg(fixtures::skin_image(120, 90, 5));
    // The picture has 120 * 90 = 10800 pixels. A limit of 10800 accepts it and 10799 refuses it,
    // so the limit itself is allowed.
    for (std::uint64_t limit : {std::uint64_t{120 * 90}, std::uint64_t{120 * 90 - 1}}) {
        adult::image::person_matcher matcher(limit);
        matcher.initialize(histogram_file, model_file);
        std::FILE* file = fmemopen(const_cast<unsigned char*>(jpeg.data()), jpeg.size(), "rb");
        features f;
        EXPECT_EQ(matcher.features_of(file, f), limit == 120 * 90) << limit;
        std::fclose(file);
    }
}

TEST(person_matcher, concurrent_calls_give_the_single_threaded_answers)
{
    const auto matcher = matcher_factory::get(histogram_file, model_file);
    temp_dir dir;
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < 12; ++i) {
        const auto img = i % 2 == 0
                             ? fixtures::skin_image(80 + 10 * i, 60 + 7 * i, i)
                             : fixtures::scenery_image(80 + 10 * i, 60 + 7 * i, i, (i % 4 == 1) ? 0.2 : 0);
        paths.push_back(dir.file("image" + std::to_string(i) + ".jpg"));
        fixtures::write_file(paths.back(), fixtures::encode_jpeg(img));
    }
    std::vector<bool> expected;
    for (const auto& p : paths) {
        expected.push_back(matcher->is_person(p));
    }
    // Both verdicts have to occur, or a matcher that gives one answer to everything would pass.
    EXPECT_NE(std::count(expected.begin(), expected.end(), true), 0);
    EXPECT_NE(std::count(expected.begin(), expected.end(), false), 0);
    // One int per thread, written by that thread alone. The elements of a vector of bool share
    // bytes and could not be written this way without a data race.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    // Each thread starts one picture further on, so that different pictures tend
                    // to be judged at the same moment: thread 3 begins at 3, runs to 11 and wraps
                    // round to 0, 1 and 2.
                    const std::size_t j = (i + k) % paths.size();
                    mismatches[k] += matcher->is_person(paths[j]) != expected[j] ? 1 : 0;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int m : mismatches) {
        EXPECT_EQ(m, 0);
    }
}

TEST(nu_svm_classifier, trains_on_samples_and_decides)
{
    std::ifstream in(histogram_file);
    int version = 0;
    double reserved = 0;
    in >> version >> reserved;
    histogram skin;
    histogram other;
    histogram::deserialize(in, skin);
    histogram::deserialize(in, other);
    const double sp = 0.25;
    const double np = 0.75;
    const feature_extractor ex(skin, other, sp, np);
    nu_smv_adult_classifier svm;
    // Untrained, nothing is adult.
    EXPECT_FALSE(svm.is_adult(ex.extract_features_from(fixtures::skin_image(60, 60, 1).view())));
    // Sizes run from 40 by 70 to 85 by 40 for skin and the other way round for scenery. 70 - 2 * i
    // must stay positive, as the arithmetic is unsigned and would wrap.
    for (std::uint32_t i = 0; i < 16; ++i) {
        svm.add_sample(ex.extract_features_from(fixtures::skin_image(40 + 3 * i, 70 - 2 * i, 100 + i).view()),
                       +1);
        svm.add_sample(ex.extract_features_from(
                           fixtures::scenery_image(70 - 2 * i, 40 + 3 * i, 200 + i, i % 2 ? 0.05 : 0).view()),
                       -1);
    }
    testing::internal::CaptureStdout();
    svm.train();
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix, which leaves the accuracy printed after it open.
    EXPECT_EQ(printed.rfind("gamma: 1e-05    nu: 1e-05    cross validation accuracy: ", 0), 0u) << printed;
    EXPECT_TRUE(svm.is_adult(ex.extract_features_from(fixtures::skin_image(55, 50, 900).view())));
    EXPECT_FALSE(svm.is_adult(ex.extract_features_from(fixtures::scenery_image(55, 50, 901).view())));

    temp_dir dir;
    svm.save(dir.file("model.dat"));
    nu_smv_adult_classifier loaded;
    loaded.load(dir.file("model.dat"));
    const features f = ex.extract_features_from(fixtures::skin_image(64, 48, 902).view());
    // Exact equality of the doubles means that saving must keep their full precision.
    EXPECT_EQ(loaded.decision_value(f), svm.decision_value(f));
}

} // namespace
