/*
 * Checks the UTF-8 to UTF-16 decoder against a table of well-formed and broken sequences. Each row
 * is decoded twice, from bytes and from text holding one byte per UTF-16 unit, and both must
 * agree. A second test covers units too large to be a byte.
 */
#include "textutil/utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct row {
    const char* what;
    std::string utf8;
    std::u16string utf16;
};

// Each broken sequence costs one U+FFFD per byte it starts at, and decoding
// resumes right after that byte.
const row rows[] = {
    {"ascii", "a<b>", u"a<b>"},
    {"two bytes", "\xC3\xA9", u"\u00E9"},
    {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
    {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"highest character", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four bytes", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"truncated at the end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
    {"truncated by ascii", "\xE2\x82z", u"\uFFFD\uFFFDz"},
    {"stray continuation", "\x80x", u"\uFFFDx"},
    {"lead F8", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"good after bad", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
};

TEST(utf8_test, decodes_well_formed_sequences_and_marks_each_broken_byte)
{
    for (const auto& r : rows) {
        std::u16string from_bytes;
        textutil::append_utf8_as_utf16(r.utf8.data(), r.utf8.size(), from_bytes);
        EXPECT_EQ(from_bytes, r.utf16) << r.what;

        // Text that holds one byte per UTF-16 unit decodes alike.
        std::u16string units(r.utf8.begin(), r.utf8.end());
        // Where char is signed, 0xC3 widens to 0xFFC3; the mask brings back the byte value.
        for (auto& u : units)
            u &= 0xFF;
        // Starts non-empty to show that decoding appends and does not clear.
        std::u16string from_units = u"pre";
        textutil::append_utf8_as_utf16(units.data(), units.size(), from_units);
        EXPECT_EQ(from_units, u"pre" + r.utf16) << r.what;
    }
}

TEST(utf8_test, a_unit_above_a_byte_is_broken)
{
    // Cut to their low bytes, 0x1A9 would complete 0xC3 as a valid pair and 0x1C3 would be a lead
    // byte; as whole units each counts as broken, giving three U+FFFD before the 'a'.
    const std::u16string units = {0xC3, 0x1A9, 0x1C3, 'a'};
    std::u16string out;
    textutil::append_utf8_as_utf16(units.data(), units.size(), out);
    EXPECT_EQ(out, u"\uFFFD\uFFFD\uFFFDa");
}

} // namespace
