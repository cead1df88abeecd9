#pragma once

#include <cstdint>
#include <istream>
#include <vector>

namespace adult::image {

// Colour counts of one class of pixels (skin or non-skin), by colour cell.
struct histogram {
    static constexpr int version = 111;

    std::int32_t bins = 32;        // cells per channel; multiplier of the green index
    std::int64_t total = 0;        // divisor that turns a count into a probability
    std::int32_t prior_weight = 0; // weight of this class in the prior
    std::int32_t bin_width = 8;    // channel values per cell
    std::int64_t plane = 1024;     // multiplier of the red index
    std::vector<std::int32_t> cells = std::vector<std::int32_t>(32768, 0);

    // Reads one histogram written as whitespace-separated decimal numbers.
    // Throws std::runtime_error "Unsupported version of histogram: N." for a
    // version other than 111, and a plain description of the fault for a
    // histogram that cannot be used (see `check`).
    static void deserialize(std::istream& in, histogram& out);

    // The fault that makes the histogram unusable, or empty: a bin width,
    // bin count or total of 0 or less, a negative plane, or a cell list that
    // does not reach the largest cell index a colour can form.
    std::string check() const;

    // Largest index that (R / bin_width) * plane + (G / bin_width) * bins +
    // B / bin_width can take, or -1 when it does not fit in 64 bits.
    std::int64_t largest_cell() const;

    // Cell of a colour.
    std::int64_t cell(unsigned r, unsigned g, unsigned b) const
    {
        return static_cast<std::int64_t>(r / static_cast<unsigned>(bin_width)) * plane +
               static_cast<std::int64_t>(g / static_cast<unsigned>(bin_width)) * bins +
               static_cast<std::int64_t>(b / static_cast<unsigned>(bin_width));
    }
};

} // namespace adult::image
