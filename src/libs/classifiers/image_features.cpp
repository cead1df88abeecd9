/*
 * Measures how much of an image looks like skin and how those pixels group into regions. prepare
 * turns the two histograms into lookup tables, and an accumulator then classes each pixel and
 * labels regions in one pass from the top, keeping just two rows of labels. finish turns the
 * running counts into features. The tables reflect the histograms and priors as they were when
 * prepare last ran, so it must run again after they change and before more rows are added.
 */
#include "classifiers/image_features.h"

#include <algorithm>

namespace adult::image {

namespace {

// Pixel verdicts travel as one number: a skin pixel's probability (at least
// the threshold, so never negative), or one of these.
constexpr double not_skin = -1.0;
// Both markers are negative, so a single v < 0 test tells skin from the rest; they differ so that
// unknown colours can be counted apart.
constexpr double unknown_colour = -2.0;

// Quantised colours per channel up to which the probabilities are tabled.
constexpr unsigned max_table_levels = 64;

}  // namespace

feature_extractor::feature_extractor(const histogram& skin, const histogram& non_skin, const double& skin_prior,
                                     const double& non_skin_prior, double threshold)
    : skin_(skin), non_skin_(non_skin), skin_prior_(skin_prior), non_skin_prior_(non_skin_prior), threshold_(threshold)
{
    prepare();
}

// Applies Bayes' rule to the colour's share of each histogram. With shares 0.02 and 0.01 and both
// priors 0.5, p is 0.01 / 0.015, about 0.67, which is skin at a threshold of 0.4; shares 0.01 and
// 0.04 give 0.2, which is not. It is called only after both histograms have passed check().
double feature_extractor::probability_at(std::int64_t skin_cell, std::int64_t non_skin_cell) const
{
    const double ps = static_cast<double>(skin_.cells[static_cast<std::size_t>(skin_cell)]) /
                      static_cast<double>(skin_.total);
    const double pn = static_cast<double>(non_skin_.cells[static_cast<std::size_t>(non_skin_cell)]) /
                      static_cast<double>(non_skin_.total);
    // A colour absent from both histograms would make the division below 0 / 0.
    if (ps == 0 && pn == 0) {
        return unknown_colour;
    }
    const double p = ps * skin_prior_ / (pn * non_skin_prior_ + ps * skin_prior_);
    return p >= threshold_ ? p : not_skin;
}

void feature_extractor::prepare()
{
    // Everything is reset first, so that the early returns below cannot leave tables from older
    // histograms in use.
    table_.clear();
    part_table_.clear();
    part_skin_.clear();
    part_non_skin_.clear();
    tabled_ = false;
    usable_ = skin_.check().empty() && non_skin_.check().empty();
    if (!usable_) {
        return;
    }
    // Each channel's contribution to a cell index is stored apart, red at 0, green at 256 and blue
    // at 512. Adding three entries must give the cell of the full colour, so this relies on cell()
    // being a plain sum of channel terms.
    part_skin_.resize(3 * 256);
    part_non_skin_.resize(3 * 256);
    for (unsigned v = 0; v < 256; ++v) {
        part_skin_[v] = skin_.cell(v, 0, 0);
        part_skin_[256 + v] = skin_.cell(0, v, 0);
        part_skin_[512 + v] = skin_.cell(0, 0, v);
        part_non_skin_[v] = non_skin_.cell(v, 0, 0);
        part_non_skin_[256 + v] = non_skin_.cell(0, v, 0);
        part_non_skin_[512 + v] = non_skin_.cell(0, 0, v);
    }
    const unsigned width = static_cast<unsigned>(skin_.bin_width);
    const unsigned levels = 255 / width + 1;
    // A bin width of 8 gives 32 levels and 32768 entries, and 4 gives 64 levels, the most allowed;
    // 2 would give 128. Without a table, add_row computes each pixel's probability from the
    // channel shares filled above.
    if (skin_.bin_width != non_skin_.bin_width || levels > max_table_levels) {
        return;
    }
    part_table_.resize(3 * 256);
    for (unsigned v = 0; v < 256; ++v) {
        // The shares add up to the index used when the table is filled. At width 8 the colour
        // (200, 100, 50) falls in levels 25, 12 and 6, giving 25600 + 384 + 6 = 25990.
        part_table_[v] = (v / width) * levels * levels;
        part_table_[256 + v] = (v / width) * levels;
        part_table_[512 + v] = v / width;
    }
    table_.resize(static_cast<std::size_t>(levels) * levels * levels);
    for (unsigned r = 0; r < levels; ++r) {
        for (unsigned g = 0; g < levels; ++g) {
            for (unsigned b = 0; b < levels; ++b) {
                // Any colour of the quantised cell lands in the same histogram cells.
                const unsigned cr = r * width;
                const unsigned cg = g * width;
                const unsigned cb = b * width;
                table_[(r * levels + g) * levels + b] =
                    probability_at(skin_.cell(cr, cg, cb), non_skin_.cell(cr, cg, cb));
            }
        }
    }
    // Set last, once the table is complete, because add_row picks its lookup by this flag.
    tabled_ = true;
}

features feature_extractor::extract_features_from(const rgb_view& image) const
{
    accumulator acc(*this, image.width, image.height);
    for (std::size_t y = 0; y < image.height; ++y) {
        acc.add_row(image.data + y * image.stride);
    }
    return acc.finish();
}

// The reach is 3 percent of the width, rounded down: 19 for 640 pixels, and below 2 for widths
// under 67, where only the pixel directly above can pass on a region. Label 0 means no region, so
// the first row finds nothing above it.
feature_extractor::accumulator::accumulator(const feature_extractor& extractor, std::size_t width, std::size_t height)
    : extractor_(extractor), width_(width), height_(height), reach_(width * 3 / 100), above_(width, 0),
      current_(width, 0)
{
}

// Expects 3 * width_ bytes and rows in order from the top, since labels come from the row added
// just before. Regions are not merged when they meet: the two arms of a U, if far enough apart,
// remain two regions after the bottom joins them.
void feature_extractor::accumulator::add_row(const unsigned char* rgb)
{
    const feature_extractor& ex = extractor_;
    if (!ex.usable_) {
        unknown_ += width_;
        // Unusable histograms still leave a row of zero labels behind, as a row without skin
        // would.
        std::fill(current_.begin(), current_.end(), 0);
        above_.swap(current_);
        return;
    }
    const std::uint32_t* const pt = ex.part_table_.data();
    const std::int64_t* const ps = ex.part_skin_.data();
    const std::int64_t* const pn = ex.part_non_skin_.data();
    const double* const table = ex.table_.data();
    const std::size_t reach = reach_;
    for (std::size_t x = 0; x < width_; ++x) {
        const unsigned char r = rgb[3 * x];
        const unsigned char g = rgb[3 * x + 1];
        const unsigned char b = rgb[3 * x + 2];
        const double v = ex.tabled_ ? table[pt[r] + pt[256 + g] + pt[512 + b]]
                                    : ex.probability_at(ps[r] + ps[256 + g] + ps[512 + b],
                                                        pn[r] + pn[256 + g] + pn[512 + b]);
        if (v < 0) {
            unknown_ += v == unknown_colour ? 1 : 0;
            current_[x] = 0;
            continue;
        }
        probability_sum_ += v;
        ++skin_;
        // The region of the nearest labelled pixel above, then to the left.
        std::int32_t label = above_[x];
        if (label == 0 && reach >= 2 && x > 0) {
            label = current_[x - 1];
            if (label == 0) {
                label = above_[x - 1];
            }
            // Distances run from 2 to reach - 1, and at each one the current row is asked before
            // the row above. The d <= x test stops the search at the left edge.
            for (std::size_t d = 2; label == 0 && d < reach && d <= x; ++d) {
                label = current_[x - d];
                if (label == 0) {
                    label = above_[x - d];
                }
            }
        }
        // A new region starts with a count of 0 and takes its one-based position as label; the
        // increment below then counts this pixel.
        if (label == 0) {
            region_pixels_.push_back(0);
            label = static_cast<std::int32_t>(region_pixels_.size());
        }
        ++region_pixels_[static_cast<std::size_t>(label) - 1];
        current_[x] = label;
    }
    // The finished row becomes the one above. The old labels now in current_ need no clearing,
    // because the next row writes every position.
    above_.swap(current_);
}

// Percentages are based on the height given to the constructor, not on the rows added, so stopping
// early lowers them. Nothing is modified, and more rows may follow.
features feature_extractor::accumulator::finish() const
{
    features f;
    f.height = static_cast<double>(height_);
    f.width = static_cast<double>(width_);
    const double pixels = static_cast<double>(width_) * static_cast<double>(height_);
    // An image without pixels keeps its width and height and leaves the other features at 0,
    // avoiding a division by zero.
    if (pixels == 0) {
        return f;
    }
    const double skin = static_cast<double>(skin_);
    f.skin_percent = skin * 100 / pixels;
    f.unknown_percent = static_cast<double>(unknown_) * 100 / pixels;
    f.mean_skin_probability = skin_ == 0 ? 0 : probability_sum_ / skin;
    f.regions = static_cast<double>(region_pixels_.size());
    std::int64_t largest = 0;
    std::size_t large = 0;
    for (std::int64_t n : region_pixels_) {
        largest = std::max(largest, n);
        // The share is taken of the skin pixels, not of the image: with 1000 skin pixels, a region
        // of 50 counts as large and one of 49 does not.
        large += static_cast<double>(n) >= skin * 5 / 100 ? 1 : 0;
    }
    f.largest_region = static_cast<double>(largest);
    f.large_regions = static_cast<double>(large);
    return f;
}

}  // namespace adult::image
