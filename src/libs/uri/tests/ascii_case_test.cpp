#include "uri/ascii_case.h"

#include <gtest/gtest.h>
#include <string>

namespace {

char plain_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every byte value at every place of texts that fill whole steps, leave a
// tail, or are all tail, against the byte-by-byte rule.
TEST(lower_ascii, EveryByteAtEveryPlaceAsTheBytewiseRule)
{
    for (const std::size_t size : {1u, 7u, 8u, 9u, 16u, 21u}) {
        for (std::size_t at = 0; at < size; ++at) {
            for (int b = 0; b < 256; ++b) {
                // Neighbours alternate cases and non-ASCII bytes, so a carry
                // or a borrow between bytes would show.
                std::string text(size, 'Z');
                for (std::size_t i = 0; i < size; ++i)
                    text[i] = "Z@a\x80[\xff`A"[i % 8];
                text[at] = static_cast<char>(b);
                std::string expected = text;
                for (char& c : expected)
                    c = plain_lower(c);
                protocol::lower_ascii(text);
                ASSERT_EQ(text, expected) << "size " << size << ", byte " << b << " at " << at;
            }
        }
    }
}

} // namespace
