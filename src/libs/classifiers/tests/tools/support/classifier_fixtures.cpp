#include "classifier_fixtures.h"

#include "classifiers/image_histogram.h"
#include "classifiers/nu_svm_classifier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <jpeglib.h>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fixtures {

bool skin_colour(unsigned r, unsigned g, unsigned b)
{
    const unsigned hi = std::max({r, g, b});
    const unsigned lo = std::min({r, g, b});
    return r > 95 && g > 40 && b > 20 && hi - lo > 15 && r > g + 15 && r > b;
}

std::string skin_histogram_text()
{
    constexpr int width = 8;
    constexpr int bins = 32;
    std::vector<std::int32_t> skin(bins * bins * bins, 0);
    std::vector<std::int32_t> other(bins * bins * bins, 0);
    std::int64_t skin_total = 0;
    std::int64_t other_total = 0;
    for (int r = 0; r < bins; ++r) {
        for (int g = 0; g < bins; ++g) {
            for (int b = 0; b < bins; ++b) {
                const int cell = r * bins * bins + g * bins + b;
                const unsigned cr = r * width + width / 2;
                const unsigned cg = g * width + width / 2;
                const unsigned cb = b * width + width / 2;
                if (cr < 24 && cg < 24 && cb < 24) {
                    continue; // shadows: neither class
                }
                if (skin_colour(cr, cg, cb)) {
                    skin[cell] = 1000;
                    // Some skin cells are also seen in other things, so that
                    // the probabilities of skin pixels differ a little.
                    other[cell] = ((r + 2 * g + b) % 5) * 20;
                } else {
                    other[cell] = 1000;
                }
                skin_total += skin[cell];
                other_total += other[cell];
            }
        }
    }
    std::ostringstream out;
    auto put = [&](const std::vector<std::int32_t>& cells, std::int64_t total, int prior) {
        out << adult::image::histogram::version << ' ' << bins << ' ' << total << ' ' << prior << ' ' << width
            << ' ' << bins * bins << ' ' << cells.size() << '\n';
        for (std::size_t i = 0; i < cells.size(); ++i) {
            out << cells[i] << ((i % 32 == 31) ? '\n' : ' ');
        }
    };
    out << adult::image::histogram::version << " 0.5\n";
    put(skin, skin_total, 1);
    put(other, other_total, 3);
    return out.str();
}

namespace {

struct colour {
    int r, g, b;
};

unsigned char clamp8(int v)
{
    return static_cast<unsigned char>(std::clamp(v, 0, 255));
}

void fill_pixel(rgb_image& img, std::size_t x, std::size_t y, colour c, int noise, std::mt19937& rng)
{
    std::uniform_int_distribution<int> jitter(-noise, noise);
    unsigned char* p = img.at(x, y);
    p[0] = clamp8(c.r + jitter(rng));
    p[1] = clamp8(c.g + jitter(rng));
    p[2] = clamp8(c.b + jitter(rng));
}

// Background bands: sky above, grass below, a grey stone in between and a
// shadow. None of these colours passes the skin rule, even with noise.
void paint_scenery(rgb_image& img, std::mt19937& rng)
{
    std::uniform_real_distribution<double> unit(0, 1);
    const double horizon = 0.3 + 0.4 * unit(rng);
    const double stone_x = unit(rng);
    const double shadow_y = 0.8 + 0.2 * unit(rng);
    for (std::size_t y = 0; y < img.height; ++y) {
        const double fy = static_cast<double>(y) / static_cast<double>(img.height);
        for (std::size_t x = 0; x < img.width; ++x) {
            const double fx = static_cast<double>(x) / static_cast<double>(img.width);
            colour c;
            if (fy > shadow_y) {
                c = {8, 8, 10};
            } else if (std::abs(fx - stone_x) < 0.1 && fy > horizon - 0.1) {
                c = {128, 128, 132};
            } else if (fy < horizon) {
                c = {90 + static_cast<int>(40 * fy), 140, 220};
            } else {
                c = {40, 130 + static_cast<int>(40 * fy), 60};
            }
            fill_pixel(img, x, y, c, 6, rng);
        }
    }
}

void paint_ellipse(rgb_image& img, double cx, double cy, double rx, double ry, colour c, std::mt19937& rng)
{
    for (std::size_t y = 0; y < img.height; ++y) {
        for (std::size_t x = 0; x < img.width; ++x) {
            const double dx = (static_cast<double>(x) - cx) / rx;
            const double dy = (static_cast<double>(y) - cy) / ry;
            if (dx * dx + dy * dy <= 1) {
                fill_pixel(img, x, y, c, 5, rng);
            }
        }
    }
}

colour skin_tone(std::mt19937& rng)
{
    static const colour tones[] = {{224, 172, 140}, {198, 134, 99}, {232, 190, 160}, {170, 110, 80}};
    return tones[std::uniform_int_distribution<int>(0, 3)(rng)];
}

} // namespace

rgb_image skin_image(std::size_t width, std::size_t height, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    rgb_image img{width, height, std::vector<unsigned char>(width * height * 3)};
    paint_scenery(img, rng);
    std::uniform_real_distribution<double> unit(0, 1);
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    // A large body-like shape and a smaller one beside it.
    paint_ellipse(img, w * (0.4 + 0.2 * unit(rng)), h * 0.55, w * (0.3 + 0.1 * unit(rng)),
                  h * (0.35 + 0.1 * unit(rng)), skin_tone(rng), rng);
    paint_ellipse(img, w * (0.5 + 0.1 * unit(rng)), h * 0.2, w * 0.12, h * 0.15, skin_tone(rng), rng);
    return img;
}

rgb_image scenery_image(std::size_t width, std::size_t height, std::uint32_t seed, double skin_spot)
{
    std::mt19937 rng(seed);
    rgb_image img{width, height, std::vector<unsigned char>(width * height * 3)};
    paint_scenery(img, rng);
    if (skin_spot > 0) {
        std::uniform_real_distribution<double> unit(0, 1);
        const double w = static_cast<double>(width);
        const double h = static_cast<double>(height);
        paint_ellipse(img, w * unit(rng), h * unit(rng), w * skin_spot, h * skin_spot, skin_tone(rng), rng);
    }
    return img;
}

std::vector<unsigned char> encode_jpeg(const rgb_image& image, jpeg_kind kind, int quality)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    switch (kind) {
    case jpeg_kind::greyscale:
        info.input_components = 1;
        info.in_color_space = JCS_GRAYSCALE;
        break;
    case jpeg_kind::cmyk:
        info.input_components = 4;
        info.in_color_space = JCS_CMYK;
        break;
    default:
        info.input_components = 3;
        info.in_color_space = JCS_RGB;
    }
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (kind == jpeg_kind::progressive) {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(image.width * 4);
    for (std::size_t y = 0; y < image.height; ++y) {
        const unsigned char* in = &image.pixels[y * image.width * 3];
        for (std::size_t x = 0; x < image.width; ++x) {
            const unsigned char r = in[3 * x];
            const unsigned char g = in[3 * x + 1];
            const unsigned char b = in[3 * x + 2];
            if (kind == jpeg_kind::greyscale) {
                row[x] = static_cast<unsigned char>((r + g + b) / 3);
            } else if (kind == jpeg_kind::cmyk) {
                // No black; the decoder's conversion takes 255 - C back to R.
                row[4 * x] = static_cast<unsigned char>(255 - r);
                row[4 * x + 1] = static_cast<unsigned char>(255 - g);
                row[4 * x + 2] = static_cast<unsigned char>(255 - b);
                row[4 * x + 3] = 0;
            } else {
                row[3 * x] = r;
                row[3 * x + 1] = g;
                row[3 * x + 2] = b;
            }
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&info, &p, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<unsigned char> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void train_image_model(const std::string& histogram_path, const std::string& model_path)
{
    std::ifstream in(histogram_path);
    int version = 0;
    double reserved = 0;
    in >> version >> reserved;
    adult::image::histogram skin;
    adult::image::histogram other;
    adult::image::histogram::deserialize(in, skin);
    adult::image::histogram::deserialize(in, other);
    const double skin_prior =
        static_cast<double>(skin.prior_weight) / (skin.prior_weight + other.prior_weight);
    const double other_prior = 1 - skin_prior;
    const adult::image::feature_extractor extractor(skin, other, skin_prior, other_prior);

    adult::image::nu_smv_adult_classifier svm;
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<std::size_t> side(64, 320);
    for (std::uint32_t i = 0; i < 80; ++i) {
        const rgb_image adult_like = skin_image(side(rng), side(rng), 1000 + i);
        svm.add_sample(extractor.extract_features_from(adult_like.view()), +1);
        // Half of the others carry a small patch of skin, as a face would.
        const rgb_image other_image = scenery_image(side(rng), side(rng), 5000 + i, i % 2 == 0 ? 0.0 : 0.06);
        svm.add_sample(extractor.extract_features_from(other_image.view()), -1);
    }
    svm.train();
    svm.save(model_path);
}

} // namespace fixtures
