#pragma once

#include "classifiers/image_histogram.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace adult::image {

// The eight numbers an image is judged by.
struct features {
    double skin_percent = 0;          // skin pixels * 100 / pixels
    double mean_skin_probability = 0; // over the skin pixels; 0 without any
    double largest_region = 0;        // pixels of the largest skin region
    double regions = 0;               // skin regions
    double unknown_percent = 0;       // pixels of a colour neither histogram knows * 100 / pixels
    double height = 0;
    double width = 0;
    double large_regions = 0; // regions with at least 5 percent of the skin pixels
};

// Rows of 8-bit RGB pixels, three bytes each.
struct rgb_view {
    const unsigned char* data = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t stride = 0; // bytes from one row to the next
};

class feature_extractor {
public:
    static constexpr double default_threshold = 0.4;

    // Refers to the histograms and priors, which must outlive it; `prepare`
    // runs here and again whenever they change.
    feature_extractor(const histogram& skin, const histogram& non_skin, const double& skin_prior,
                      const double& non_skin_prior, double threshold = default_threshold);

    // Rebuilds the lookup table from the histograms as they now are.
    void prepare();

    features extract_features_from(const rgb_view& image) const;

    // Features of an image fed row by row from the top, as a decoder yields
    // them, holding two rows of region labels at a time.
    class accumulator {
    public:
        accumulator(const feature_extractor& extractor, std::size_t width, std::size_t height);
        void add_row(const unsigned char* rgb);
        features finish() const;

    private:
        const feature_extractor& extractor_;
        std::size_t width_;
        std::size_t height_;
        std::size_t reach_; // D: how far left a skin pixel looks for a region
        std::vector<std::int32_t> above_;
        std::vector<std::int32_t> current_;
        // Verdicts of the row being added: codes into the extractor's
        // values when it is tabled, else the verdicts themselves.
        std::vector<double> verdicts_;
        std::vector<std::uint16_t> codes_;
        std::vector<std::int64_t> region_pixels_; // by label - 1
        std::uint64_t skin_ = 0;
        std::uint64_t unknown_ = 0;
        double probability_sum_ = 0;
    };

private:
    double probability_at(std::int64_t skin_cell, std::int64_t non_skin_cell) const;

    const histogram& skin_;
    const histogram& non_skin_;
    const double& skin_prior_;
    const double& non_skin_prior_;
    double threshold_;
    // Histograms that fail their check leave every colour unknown.
    bool usable_ = false;
    // When both histograms cut colours alike, the verdict of each quantised
    // colour, looked up once per pixel: a small code per colour (kept small
    // for the cache) and the verdict of each code; `part_table_` holds each
    // channel's share of the table index.
    bool tabled_ = false;
    std::vector<std::uint16_t> table_;
    int shift_ = -1; // log2 of a bin width of 4 or 8, else -1
    std::vector<double> values_;
    std::vector<std::uint32_t> part_table_; // 3 x 256
    // Otherwise each channel's share of either histogram's cell index.
    std::vector<std::int64_t> part_skin_;     // 3 x 256
    std::vector<std::int64_t> part_non_skin_; // 3 x 256
};

} // namespace adult::image
