#pragma once

// NTLM messages built field by field for tests, fuzz seeds and benchmarks.

#include <cstdint>
#include <string>
#include <vector>

namespace hvauth_test {

using bytes = std::vector<std::uint8_t>;

inline void put16(bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline bytes header(std::uint32_t type, std::size_t size)
{
    bytes b(size, 0);
    const char sig[] = "NTLMSSP";
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(sig[i]);
    put32(b, 8, type);
    return b;
}

// UTF-8 to UTF-16LE for the code points the tests use (the BMP).
inline bytes utf16le(const std::u16string& text)
{
    bytes out;
    for (const char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

inline bytes type1(std::uint32_t flags = 0x00088207)
{
    bytes b = header(1, 32);
    put32(b, 12, flags);
    return b;
}

// A type 3 message with the names given as payload bytes (UTF-16LE when the
// Unicode flag is set) and 24-byte dummy responses.
inline bytes type3(const bytes& domain, const bytes& user, const bytes& workstation,
                   std::uint32_t flags = 0x00088205)
{
    bytes b = header(3, 64);
    put32(b, 60, flags);
    const bytes lm(24, 0x11), nt(24, 0x22);
    const auto add = [&b](std::size_t descriptor, const bytes& payload) {
        put16(b, descriptor, static_cast<std::uint16_t>(payload.size()));
        put16(b, descriptor + 2, static_cast<std::uint16_t>(payload.size()));
        put32(b, descriptor + 4, static_cast<std::uint32_t>(b.size()));
        b.insert(b.end(), payload.begin(), payload.end());
    };
    add(28, domain);
    add(36, user);
    add(44, workstation);
    add(12, lm);
    add(20, nt);
    add(52, bytes{});
    return b;
}

inline bytes type3_unicode(const std::u16string& domain, const std::u16string& user)
{
    return type3(utf16le(domain), utf16le(user), utf16le(u"WS"));
}

// A type 2 challenge as a domain controller would send it (the relay never reads it).
inline bytes type2()
{
    bytes b = header(2, 48);
    put32(b, 20, 0x00028205);
    for (int i = 0; i < 8; ++i)
        b[24 + i] = static_cast<std::uint8_t>(0xA0 + i);
    return b;
}

} // namespace hvauth_test
