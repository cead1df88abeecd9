#pragma once

// Test utilities: synthetic data for the image and text classifiers. No real
// photographs of people are used or needed; skin is a plain colour rule.

#include "classifiers/image_features.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// A simple published-style RGB skin rule: reddish, bright enough, with
// enough spread between the channels.
bool skin_colour(unsigned r, unsigned g, unsigned b);

// A skin histogram file (version 111, bin width 8, 32 bins per channel)
// counting the cells of `skin_colour` as skin and the rest as non-skin,
// except very dark cells, which neither histogram counts.
std::string skin_histogram_text();

struct rgb_image {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<unsigned char> pixels; // RGB, rows without padding

    adult::image::rgb_view view() const { return {pixels.data(), width, height, width * 3}; }
    unsigned char* at(std::size_t x, std::size_t y) { return &pixels[(y * width + x) * 3]; }
};

// Mostly skin-toned shapes over a background.
rgb_image skin_image(std::size_t width, std::size_t height, std::uint32_t seed);
// Sky, grass, stone and shadow; no skin tones at all.
rgb_image scenery_image(std::size_t width, std::size_t height, std::uint32_t seed, double skin_spot = 0);

enum class jpeg_kind { baseline, progressive, greyscale, cmyk };
std::vector<unsigned char> encode_jpeg(const rgb_image& image, jpeg_kind kind = jpeg_kind::baseline,
                                       int quality = 85);

void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
std::string read_file(const std::string& path);

// Trains the image SVM on features of synthetic images, judged with the
// histogram file at `histogram_path`, and saves it with dlib at `model_path`.
void train_image_model(const std::string& histogram_path, const std::string& model_path);

} // namespace fixtures
