// The image classifier on synthetic JPEG files of 0.3, 2 and 12 megapixels,
// skin-heavy and without skin, beside plain libjpeg decoding of the same
// files in the same run (the classifier's floor: it decodes them too).

#include "classifier_fixtures.h"
#include "classifiers/person_matcher.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <jpeglib.h>
#include <map>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct size_case {
    const char* name;
    std::size_t width;
    std::size_t height;
};
constexpr size_case sizes[] = {{"0.3MP", 640, 480}, {"2MP", 1632, 1224}, {"12MP", 4000, 3000}};

const fs::path& image_dir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("hv_image_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] {
            fs::remove_all(fs::temp_directory_path() / ("hv_image_bench_" + std::to_string(::getpid())));
        });
        return d;
    }();
    return dir;
}

// One JPEG file per size and kind, made on first use.
std::string image_path(std::size_t size, bool skin)
{
    static std::map<std::pair<std::size_t, bool>, std::string> made;
    auto& path = made[{size, skin}];
    if (path.empty()) {
        const auto& s = sizes[size];
        const auto img = skin ? fixtures::skin_image(s.width, s.height, 11)
                              : fixtures::scenery_image(s.width, s.height, 12);
        path = (image_dir() / (std::string(s.name) + (skin ? "_skin.jpg" : "_none.jpg"))).string();
        fixtures::write_file(path, fixtures::encode_jpeg(img, fixtures::jpeg_kind::baseline, 85));
    }
    return path;
}

// Plain decoding to RGB rows with default settings, as the classifier does.
bool decode_only(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) * 3);
    unsigned sum = 0;
    while (info.output_scanline < info.output_height) {
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&info, &p, 1);
        sum += row[0];
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    benchmark::DoNotOptimize(sum);
    return true;
}

adult::image::imatcher& matcher()
{
    static const auto m =
        adult::image::matcher_factory::get(HV_FIXTURES_DIR "/classifiers/image/skin_model.dat",
                                           HV_FIXTURES_DIR "/classifiers/image/classifier.dat");
    return *m;
}

void BM_decode(benchmark::State& state)
{
    const std::string path = image_path(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_only(path));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(std::string(sizes[state.range(0)].name) + (state.range(1) ? " skin" : " none"));
}

void BM_is_person(benchmark::State& state)
{
    const std::string path = image_path(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    auto& m = matcher();
    bool adult = false;
    for (auto _ : state) {
        adult = m.is_person(path);
        benchmark::DoNotOptimize(adult);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(std::string(sizes[state.range(0)].name) + (state.range(1) ? " skin" : " none") +
                   (adult ? " -> adult" : " -> not adult"));
}

// The features alone, on the pixels that the JPEG file was made from.
void BM_features_only(benchmark::State& state)
{
    const auto& s = sizes[state.range(0)];
    const auto img = state.range(1) ? fixtures::skin_image(s.width, s.height, 11)
                                    : fixtures::scenery_image(s.width, s.height, 12);
    const auto& m = dynamic_cast<const adult::image::person_matcher&>(matcher());
    for (auto _ : state) {
        auto f = m.extractor().extract_features_from(img.view());
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(std::string(s.name) + (state.range(1) ? " skin" : " none"));
}

void cases(benchmark::internal::Benchmark* b)
{
    for (int size = 0; size < 3; ++size) {
        for (int skin = 1; skin >= 0; --skin) {
            b->Args({size, skin});
        }
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_decode)->Apply(cases);
BENCHMARK(BM_is_person)->Apply(cases);
BENCHMARK(BM_features_only)->Apply(cases);

} // namespace
