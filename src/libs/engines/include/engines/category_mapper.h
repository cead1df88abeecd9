#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace categories {

// The one place where category names meet their mask bits. Bit n stands for
// the n-th name in ascending byte order, n from 1 to 53; bit 0 and bits 54..63
// carry no category. Holds no data, so any thread may use any instance.
class mapper {
public:
    static constexpr int first_bit = 1;
    static constexpr int last_bit = 53;
    static constexpr std::uint64_t all_categories = 0x3FFFFFFFFFFFFEULL;

    // The bit of one name, compared after lowering ASCII capitals; 0 when unknown.
    std::uint64_t map_subscription(const std::string& name) const;

    // Adds the name of every set category bit to `names`.
    void unmap_subscription(std::uint64_t mask, std::set<std::string>& names) const;

    // Replaces `out` with the names of the set bits joined by ":".
    void serialize(std::uint64_t mask, std::string& out) const;

    // The name of bit `bit`, or nullptr for a bit without a category.
    static const char* name_of(int bit);
};

} // namespace categories
