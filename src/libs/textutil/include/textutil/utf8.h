#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

namespace textutil {

// Appends the UTF-16 of the UTF-8 in `p[0..n)` to `out`. Only well-formed
// sequences are decoded: a byte that starts none (a stray continuation, an
// overlong form, a surrogate, anything above U+10FFFF, a sequence cut short)
// becomes U+FFFD and decoding goes on with the next byte. `Unit` is a byte
// type, or char16_t for text that holds one byte per unit (a unit above 0xFF
// is no byte and counts as broken).
template <typename Unit>
void append_utf8_as_utf16(const Unit* p, std::size_t n, std::u16string& out)
{
    const auto byte = [p](std::size_t i) -> char32_t {
        if constexpr (sizeof(Unit) == 1)
            return static_cast<unsigned char>(p[i]);
        else
            return static_cast<std::make_unsigned_t<Unit>>(p[i]);
    };
    std::size_t i = 0;
    while (i < n) {
        const char32_t b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        char32_t cp = 0;
        char32_t least = 0;
        if (b > 0xFF) {
            need = 0;
        } else if ((b & 0xE0) == 0xC0) {
            need = 1, cp = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2, cp = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3, cp = b & 0x07, least = 0x10000;
        }
        bool ok = need != 0 && i + need < n;
        for (std::size_t k = 1; ok && k <= need; ++k) {
            const char32_t c = byte(i + k);
            ok = c <= 0xFF && (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += need + 1;
    }
}

} // namespace textutil
