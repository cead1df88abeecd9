/*
 * Translates between category names and a 64-bit mask in which table entry i stands for bit i + 1,
 * so bit 0 names nothing. Serializing goes through a sorted set, which makes the output follow the
 * byte order of the names.
 */
#include "engines/category_mapper.h"

#include "engines/category_names.h"

#include <array>
#include <string_view>

namespace categories {

const char* mapper::name_of(int bit)
{
    if (bit < first_bit || bit > last_bit) {
        return nullptr;
    }
    return names_by_bit[static_cast<std::size_t>(bit - 1)].data();
}

std::uint64_t mapper::map_subscription(const std::string& name) const
{
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // The whole name must match, blanks included. Entry 12 answers with 1 << 13, and 0 means that
    // no entry matched.
    for (std::size_t i = 0; i < names_by_bit.size(); ++i) {
        if (names_by_bit[i] == folded) {
            return std::uint64_t{1} << (i + 1);
        }
    }
    return 0;
}

void mapper::unmap_subscription(std::uint64_t mask, std::set<std::string>& names) const
{
    for (int bit = first_bit; bit <= last_bit; ++bit) {
        if (mask & (std::uint64_t{1} << bit)) {
            names.emplace(names_by_bit[static_cast<std::size_t>(bit - 1)]);
        }
    }
}

void mapper::serialize(std::uint64_t mask, std::string& out) const
{
    std::set<std::string> names;
    unmap_subscription(mask, names);
    out.clear();
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ':';
        }
        out += name;
    }
}

} // namespace categories
