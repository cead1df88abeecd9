/*
 * Judges each pixel of an RGB image as skin, not skin or unknown from two colour histograms, and
 * sums the verdicts into features of the whole image. prepare() turns the histograms and priors
 * into lookup tables, so it has to run again whenever one of them changes. An accumulator then
 * takes the rows from top to bottom, looks up each pixel and gives skin pixels a region label that
 * depends on the row before. finish() turns its counters into percentages and region figures.
 * Extraction only reads the extractor; what changes from row to row lives in the accumulator.
 */
#include "classifiers/image_features.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <type_traits>

namespace adult::image {

namespace {

// Pixel verdicts travel as one number: a skin pixel's probability (at least
// the threshold, so never negative), or one of these.
constexpr double not_skin = -1.0;
// Negative like not_skin, so one test `v < 0` sorts out both. It is assigned, never computed,
// which makes comparing with == exact.
constexpr double unknown_colour = -2.0;
// Their codes in the table of quantised colours.
constexpr std::uint16_t not_skin_code = 0;
constexpr std::uint16_t unknown_code = 1;

// Quantised colours per channel up to which the probabilities are tabled.
constexpr unsigned max_table_levels = 64;

} // namespace

feature_extractor::feature_extractor(const histogram& skin, const histogram& non_skin,
                                     const double& skin_prior, const double& non_skin_prior, double threshold)
    : skin_(skin), non_skin_(non_skin), skin_prior_(skin_prior), non_skin_prior_(non_skin_prior),
      threshold_(threshold)
{
    // Histograms that fail their check leave the extractor unusable rather than throwing, so it
    // can be built before they are filled and prepared again afterwards.
    prepare();
}

double feature_extractor::probability_at(std::int64_t skin_cell, std::int64_t non_skin_cell) const
{
    const double ps = static_cast<double>(skin_.cells[static_cast<std::size_t>(skin_cell)]) /
                      static_cast<double>(skin_.total);
    const double pn = static_cast<double>(non_skin_.cells[static_cast<std::size_t>(non_skin_cell)]) /
                      static_cast<double>(non_skin_.total);
    // Neither histogram has seen this colour; the formula below would divide 0 by 0.
    if (ps == 0 && pn == 0) {
        return unknown_colour;
    }
    const double p = ps * skin_prior_ / (pn * non_skin_prior_ + ps * skin_prior_);
    return p >= threshold_ ? p : not_skin;
}

// Chooses one of three modes, which add_row() follows: unusable, usable without a table, or
// tabled. The flags are reset first, so an early return leaves the mode reached so far.
void feature_extractor::prepare()
{
    table_.clear();
    part_table_.clear();
    part_skin_.clear();
    part_non_skin_.clear();
    tabled_ = false;
    shift_ = -1;
    // The check ensures positive totals and bin widths, and a cell list that covers the colour
    // (255, 255, 255). The divisions and unchecked indexing further on rely on it.
    usable_ = skin_.check().empty() && non_skin_.check().empty();
    if (!usable_) {
        return;
    }
    part_skin_.resize(3 * 256);
    part_non_skin_.resize(3 * 256);
    // A cell index is the sum of one term for each channel, so a pixel's cell is found by adding
    // three entries, at offsets 0, 256 and 512 for red, green and blue.
    for (unsigned v = 0; v < 256; ++v) {
        part_skin_[v] = skin_.cell(v, 0, 0);
        part_skin_[256 + v] = skin_.cell(0, v, 0);
        part_skin_[512 + v] = skin_.cell(0, 0, v);
        part_non_skin_[v] = non_skin_.cell(v, 0, 0);
        part_non_skin_[256 + v] = non_skin_.cell(0, v, 0);
        part_non_skin_[512 + v] = non_skin_.cell(0, 0, v);
    }
    // A width of 8 gives 255 / 8 + 1 = 32 levels and 32768 table entries, a width of 4 just
    // reaches 64 levels, and a width of 3 gives 86, too many for a table.
    const unsigned width = static_cast<unsigned>(skin_.bin_width);
    const unsigned levels = 255 / width + 1;
    // One table can serve both histograms only if they cut colours at the same places. Otherwise
    // add_row() works out the probability pixel by pixel.
    if (skin_.bin_width != non_skin_.bin_width || levels > max_table_levels) {
        return;
    }
    part_table_.resize(3 * 256);
    for (unsigned v = 0; v < 256; ++v) {
        // With a width of 8 the colour (200, 100, 50) gets 25 * 1024 + 12 * 32 + 6 = 25990 from
        // the three parts.
        part_table_[v] = (v / width) * levels * levels;
        part_table_[256 + v] = (v / width) * levels;
        part_table_[512 + v] = v / width;
    }
    table_.resize(static_cast<std::size_t>(levels) * levels * levels);
    // The positions must agree with not_skin_code and unknown_code; real probabilities follow from
    // code 2 on.
    values_ = {not_skin, unknown_colour};
    std::map<double, std::uint16_t> code_of{{not_skin, not_skin_code}, {unknown_colour, unknown_code}};
    for (unsigned r = 0; r < levels; ++r) {
        for (unsigned g = 0; g < levels; ++g) {
            for (unsigned b = 0; b < levels; ++b) {
                // Any colour of the quantised cell lands in the same histogram cells.
                const unsigned cr = r * width;
                const unsigned cg = g * width;
                const unsigned cb = b * width;
                const double v = probability_at(skin_.cell(cr, cg, cb), non_skin_.cell(cr, cg, cb));
                // NaN (priors of 0) compares false with the threshold: not skin.
                const auto [it, added] = code_of.try_emplace(std::isnan(v) ? not_skin : v,
                                                             static_cast<std::uint16_t>(values_.size()));
                if (added) {
                    // Codes 0 to 65535 are taken, and one more would wrap round in 16 bits.
                    // Returning with tabled_ still false falls back to the calculation for each
                    // pixel.
                    if (values_.size() == 65536) {
                        table_.clear();
                        values_.clear();
                        return;
                    }
                    // Never NaN: that is looked up as not_skin, which the map holds from the
                    // start.
                    values_.push_back(v);
                }
                // The same index as the sum of the three part_table_ entries, r * levels * levels
                // + g * levels + b.
                table_[(r * levels + g) * levels + b] = it->second;
            }
        }
    }
    // Set only once the table is complete, since add_row() and the accumulator's constructor go by
    // this flag.
    tabled_ = true;
    shift_ = -1;
    if (width == 8 || width == 4) {
        shift_ = width == 8 ? 3 : 2;
    }
}

features feature_extractor::extract_features_from(const rgb_view& image) const
{
    accumulator acc(*this, image.width, image.height);
    for (std::size_t y = 0; y < image.height; ++y) {
        // Rows start `stride` bytes apart, so padding after the last pixel of a row is skipped.
        acc.add_row(image.data + y * image.stride);
    }
    return acc.finish();
}

// The reach is 3% of the width, rounded down: 19 for 640 pixels, and below 2 for widths under 67,
// where only the pixel straight above can pass on its label. The row above starts as zeros, no
// label. Only the row buffer for the extractor's present mode is allocated, so the extractor must
// not be prepared anew while an accumulator uses it.
feature_extractor::accumulator::accumulator(const feature_extractor& extractor, std::size_t width,
                                            std::size_t height)
    : extractor_(extractor), width_(width), height_(height), reach_(width * 3 / 100), above_(width, 0),
      current_(width, 0), verdicts_(extractor.tabled_ ? 0 : width, 0),
      codes_(extractor.tabled_ ? width : 0, 0)
{
}

void feature_extractor::accumulator::add_row(const unsigned char* rgb)
{
    const feature_extractor& ex = extractor_;
    if (!ex.usable_) {
        // Without usable histograms the whole row counts as unknown and leaves no labels behind.
        unknown_ += width_;
        std::fill(current_.begin(), current_.end(), 0);
        above_.swap(current_);
        return;
    }
    const std::uint32_t* const pt = ex.part_table_.data();
    const std::int64_t* const ps = ex.part_skin_.data();
    const std::int64_t* const pn = ex.part_non_skin_.data();
    const std::size_t reach = reach_;
    const std::size_t width = width_;
    // Counters and rows in locals: the compiler cannot keep members in
    // registers across the stores to the label rows.
    std::int32_t* const current = current_.data();
    const std::int32_t* const above = above_.data();
    std::uint64_t skin = skin_;
    std::uint64_t unknown = unknown_;
    double sum = probability_sum_;
    // First the verdicts of the whole row, a loop without branches whose
    // table reads overlap; then the regions, which only skin pixels touch.
    std::int32_t run_label = 0;
    std::int64_t run = 0;
    // Must be called from left to right, with earlier pixels of the row already written, since it
    // reads their labels from `current`.
    auto skin_pixel = [&](std::size_t x, double v) __attribute__((always_inline))
    {
        sum += v;
        ++skin;
        // The region of the nearest labelled pixel above, then to the left.
        std::int32_t label = above[x];
        // Looks at distance 1 and then up to reach - 1, at each distance first in this row and
        // then in the one above; `d <= x` keeps the search inside the row.
        if (label == 0 && reach >= 2 && x > 0) {
            label = current[x - 1];
            if (label == 0) {
                label = above[x - 1];
            }
            for (std::size_t d = 2; label == 0 && d < reach && d <= x; ++d) {
                label = current[x - d];
                if (label == 0) {
                    label = above[x - d];
                }
            }
        }
        // No labelled pixel within reach: a new region starts. Labels are the region's index plus
        // one, because 0 means no label.
        if (label == 0) {
            region_pixels_.push_back(0);
            label = static_cast<std::int32_t>(region_pixels_.size());
        }
        // Neighbours mostly share a region: count runs in a register rather
        // than incrementing one counter in memory pixel after pixel.
        if (label != run_label) {
            if (run_label != 0) {
                region_pixels_[static_cast<std::size_t>(run_label) - 1] += run;
            }
            run_label = label;
            run = 0;
        }
        ++run;
        current[x] = label;
    };
    if (ex.tabled_) {
        const std::uint16_t* const table = ex.table_.data();
        const double* const values = ex.values_.data();
        std::uint16_t* const codes = codes_.data();
        // Cells a power of two wide: the index is a matter of shifts, fixed
        // ones for the usual width of 8.
        auto shifted = [&](auto cut) {
            // For a cut of 3 each channel keeps 5 bits, and (200, 100, 50) gives 25 << 10 | 12 <<
            // 5 | 6 = 25990, as the part tables would.
            constexpr unsigned bits = 8 - decltype(cut)::value;
            for (std::size_t x = 0; x < width; ++x) {
                const unsigned index = ((static_cast<unsigned>(rgb[3 * x]) >> cut) << (2 * bits)) |
                                       ((static_cast<unsigned>(rgb[3 * x + 1]) >> cut) << bits) |
                                       (static_cast<unsigned>(rgb[3 * x + 2]) >> cut);
                codes[x] = table[index];
            }
        };
        if (ex.shift_ == 3) {
            shifted(std::integral_constant<unsigned, 3>{});
        } else if (ex.shift_ == 2) {
            shifted(std::integral_constant<unsigned, 2>{});
        } else {
            for (std::size_t x = 0; x < width_; ++x) {
                codes[x] = table[pt[rgb[3 * x]] + pt[256 + rgb[3 * x + 1]] + pt[512 + rgb[3 * x + 2]]];
            }
        }
        static_assert(unknown_code == 1 && not_skin_code == 0);
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint16_t code = codes[x];
            // The two lowest codes are the verdicts other than skin, and the code itself is what
            // to add to the unknown count: 0 or 1.
            if (code <= unknown_code) {
                unknown += code;
                // After the swap this buffer still holds labels from two rows up, so pixels that
                // are not skin have to be cleared.
                current[x] = 0;
            } else {
                skin_pixel(x, values[code]);
            }
        }
    } else {
        double* const verdicts = verdicts_.data();
        for (std::size_t x = 0; x < width_; ++x) {
            const unsigned char r = rgb[3 * x];
            const unsigned char g = rgb[3 * x + 1];
            const unsigned char b = rgb[3 * x + 2];
            verdicts[x] =
                ex.probability_at(ps[r] + ps[256 + g] + ps[512 + b], pn[r] + pn[256 + g] + pn[512 + b]);
        }
        for (std::size_t x = 0; x < width_; ++x) {
            const double v = verdicts[x];
            if (v < 0) {
                unknown += v == unknown_colour ? 1 : 0;
                current[x] = 0;
            } else {
                skin_pixel(x, v);
            }
        }
    }
    // The last run of the row has not been added to its region yet.
    if (run_label != 0) {
        region_pixels_[static_cast<std::size_t>(run_label) - 1] += run;
    }
    skin_ = skin;
    unknown_ = unknown;
    probability_sum_ = sum;
    above_.swap(current_);
}

features feature_extractor::accumulator::finish() const
{
    features f;
    f.height = static_cast<double>(height_);
    f.width = static_cast<double>(width_);
    const double pixels = static_cast<double>(width_) * static_cast<double>(height_);
    // An empty image gets its size and nothing else, which avoids dividing by zero.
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
        // A region is large from 5% of the skin pixels on: with 2000 of them, from 100 pixels.
        large += static_cast<double>(n) >= skin * 5 / 100 ? 1 : 0;
    }
    f.largest_region = static_cast<double>(largest);
    f.large_regions = static_cast<double>(large);
    return f;
}

} // namespace adult::image
