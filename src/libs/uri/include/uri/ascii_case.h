#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace protocol {

// One byte: ASCII 'A'-'Z' to 'a'-'z', every other byte as it is.
constexpr char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether `text` is `lower` (lower-case ASCII) in any case.
inline bool equals_lower_ascii(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower_ascii(text[i]) != lower[i])
            return false;
    return true;
}

// Whether `text` begins with `lower` (lower-case ASCII) in any case.
inline bool starts_with_lower_ascii(std::string_view text, std::string_view lower)
{
    return text.size() >= lower.size() && equals_lower_ascii(text.substr(0, lower.size()), lower);
}

// ASCII 'A'-'Z' to 'a'-'z' in place; every other byte, non-ASCII ones
// included, is kept. Eight bytes a step: the request checks lower-case the
// URL, host and user agent of every transaction.
inline void lower_ascii(char* text, std::size_t size)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, 8);
        // Per byte on its low seven bits (no carry crosses a byte): the high
        // bit of `from_a` says ">= 'A'", that of `past_z` says "> 'Z'".
        const std::uint64_t low = word & (0x7f * ones);
        const std::uint64_t from_a = low + (0x80 - 'A') * ones;
        const std::uint64_t past_z = low + (0x7f - 'Z') * ones;
        const std::uint64_t upper = (from_a ^ past_z) & ~word & (0x80 * ones);
        word |= upper >> 2; // 0x80 >> 2 is the 0x20 between the cases
        std::memcpy(text + i, &word, 8);
    }
    for (; i < size; ++i)
        text[i] = lower_ascii(text[i]);
}

inline void lower_ascii(std::string& text)
{
    lower_ascii(text.data(), text.size());
}

} // namespace protocol
