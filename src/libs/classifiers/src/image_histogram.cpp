/*
 * Reads a colour histogram from text and makes sure its header fits its cell list. deserialize()
 * fills in the fields and then calls check(), which asks largest_cell() how far an index can go.
 * Code that looks up colours can therefore index a histogram that passed without testing bounds.
 */
#include "classifiers/image_histogram.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace adult::image {

// Fields are written as they are read, so after an exception `out` may be partly filled.
void histogram::deserialize(std::istream& in, histogram& out)
{
    int version = 0;
    in >> version;
    if (version != histogram::version) {
        throw std::runtime_error("Unsupported version of histogram: " + std::to_string(version) + ".");
    }
    std::uint64_t count = 0;
    in >> out.bins >> out.total >> out.prior_weight >> out.bin_width >> out.plane >> count;
    if (!in) {
        throw std::runtime_error("the histogram's header is not a list of numbers in range");
    }
    out.cells.clear();
    // The declared count is not trusted with an allocation: a short file ends
    // the list long before.
    out.cells.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, std::uint64_t{1} << 22)));
    // Longer lists than the reservation still fit; the vector grows as cells arrive.
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int32_t value = 0;
        if (!(in >> value)) {
            throw std::runtime_error("the histogram's cell list ends after " + std::to_string(i) + " of " +
                                     std::to_string(count) + " cells");
        }
        out.cells.push_back(value);
    }
    const std::string fault = out.check();
    if (!fault.empty()) {
        throw std::runtime_error(fault);
    }
}

std::int64_t histogram::largest_cell() const
{
    if (bin_width <= 0) {
        return -1;
    }
    // The highest bin of a channel, that of value 255. With a width of 8, 32 bins and a plane of
    // 1024 the result is 31 * 1024 + 31 * 32 + 31 = 32767.
    const std::int64_t q = 255 / bin_width;
    std::int64_t red = 0;
    std::int64_t green = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(q, plane, &red) || __builtin_mul_overflow(q, std::int64_t{bins}, &green) ||
        __builtin_add_overflow(red, green, &sum) || __builtin_add_overflow(sum, q, &sum)) {
        return -1;
    }
    return sum;
}

std::string histogram::check() const
{
    if (bin_width <= 0) {
        return "bin width " + std::to_string(bin_width) + " is not positive";
    }
    if (bins <= 0) {
        return "bin count " + std::to_string(bins) + " is not positive";
    }
    if (total <= 0) {
        return "total " + std::to_string(total) + " is not positive";
    }
    if (plane < 0) {
        return "plane " + std::to_string(plane) + " is negative";
    }
    // The signs were tested above, so a negative result can only mean overflow.
    const std::int64_t largest = largest_cell();
    if (largest < 0) {
        return "cell indexes overflow";
    }
    if (static_cast<std::uint64_t>(largest) >= cells.size()) {
        return "a list of " + std::to_string(cells.size()) + " cells does not cover the largest cell index " +
               std::to_string(largest);
    }
    return {};
}

} // namespace adult::image
