#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace protocol::detail {

// Which bytes each part of a URL percent-escapes, plus a few lexical classes,
// as bits of one 256-entry table so every check is a single load.
enum char_bits : std::uint16_t {
    esc_opaque = 1 << 0, // controls and bytes above 0x7E
    esc_fragment = 1 << 1,
    esc_query = 1 << 2,
    esc_special_query = 1 << 3,
    esc_path = 1 << 4,
    esc_userinfo = 1 << 5,
    forbidden_host = 1 << 6,
    forbidden_domain = 1 << 7,
    scheme_char = 1 << 8,
    unreserved = 1 << 9,
    hex_digit = 1 << 10,
    percent = 1 << 11,
};

constexpr std::array<std::uint16_t, 256> make_char_table()
{
    std::array<std::uint16_t, 256> t{};
    auto add = [&t](std::string_view chars, std::uint16_t bits) {
        for (char c : chars)
            t[static_cast<unsigned char>(c)] |= bits;
    };
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c > 0x7E) {
            t[c] |= esc_opaque | esc_fragment | esc_query | esc_special_query | esc_path | esc_userinfo;
        }
        if (c < 0x20 || c == 0x7F)
            t[c] |= forbidden_domain;
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (alpha || digit)
            t[c] |= scheme_char | unreserved;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
            t[c] |= hex_digit;
    }
    add(" \"<>`", esc_fragment);
    add(" \"#<>", esc_query);
    add(" \"#<>'", esc_special_query);
    add(" \"#<>?`{}", esc_path);
    add(" \"#<>?`{}/:;=@[\\]^|", esc_userinfo);
    add(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17), forbidden_host);
    add(std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 18), forbidden_domain);
    add("+-.", scheme_char);
    add("-._~", unreserved);
    add("%", percent);
    return t;
}

inline constexpr std::array<std::uint16_t, 256> char_table = make_char_table();

inline bool has(char c, std::uint16_t bits)
{
    return (char_table[static_cast<unsigned char>(c)] & bits) != 0;
}

inline char to_lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Appends `s`, percent-escaping the bytes of class `escape`. Bytes above 0x7F
// are taken as UTF-8: valid sequences are escaped byte by byte, each broken
// one becomes the escaped replacement character, so the output is always
// valid escaped UTF-8.
void append_escaped(std::string& out, std::string_view s, std::uint16_t escape);

} // namespace protocol::detail
