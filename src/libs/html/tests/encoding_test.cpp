/*
 * Checks how encoding names are resolved before a page is decoded. A label is trimmed and matched
 * without case to a canonical name; that name is then looked up for its byte-order mark or tried
 * against the ICU converters through the codec factory. An empty name stands for "no encoding" in
 * the results, while lookups that return pointers may also give null, and the tests keep the two
 * apart. The tests share no state.
 */
#include "html/encoding.h"
#include "support.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using protocol::get_encoding_from_string_label;

TEST(encoding_labels, labels_map_to_their_canonical_names)
{
    // The second member is the expected name, empty where the label is unknown. White space is
    // dropped around a label but not inside it: L"\t utf-8\n" gives utf-8, L"utf -8" gives
    // nothing. A vertical tab does not count as white space, so L"\vutf-8" is unknown too.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"latin1", L"windows-1252"},
        {L"LATIN1", L"windows-1252"},
        {L"ISO-8859-1", L"windows-1252"},
        {L"us-ascii", L"windows-1252"},
        {L"Ascii", L"windows-1252"},
        {L"iso-8859-9", L"windows-1254"},
        {L"utf-16", L"utf-16le"},
        {L"UTF8", L"utf-8"},
        {L"iso-2022-cn", L"replacement"},
        {L"iso-2022-cn-ext", L"replacement"},
        {L"hz-gb-2312", L"hz-gb-2312"},
        {L"iso-2022-kr", L"iso-2022-kr"},
        {L"\t utf-8\n", L"utf-8"},
        {L" koi8_r\r\f", L"koi8-r"},
        {L"\vutf-8", L""},
        {L"utf-8\v", L""},
        {L"utf -8", L""},
        {L"replacement", L""},
        {L"", L""},
        {L"   ", L""},
        {L"x-mac-ukrainian", L"x-mac-cyrillic"},
        {L"windows-949", L"euc-kr"},
        {L"sjis", L"shift_jis"},
        {L"logical", L"iso-8859-8-i"},
    };
    for (const auto& [label, name] : cases)
        EXPECT_EQ(get_encoding_from_string_label(label), name) << std::string(label.begin(), label.end());
}

TEST(encoding_labels, get_encoding_handles)
{
    // An empty label gives a null handle, but an unknown one gives a handle to an empty name. A
    // caller has to test for both before it uses the name.
    EXPECT_EQ(protocol::get_encoding(L""), nullptr);
    auto unknown = protocol::get_encoding(L"no-such-label");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(*unknown, L"");
    EXPECT_EQ(*protocol::get_encoding(L"cp1251"), L"windows-1251");
}

TEST(encoding_labels, byte_order_marks)
{
    // The name is matched without regard to case, and an encoding that has no mark gives null.
    EXPECT_EQ(*protocol::get_predefined_bom(L"UTF-8"), "\xEF\xBB\xBF");
    EXPECT_EQ(*protocol::get_predefined_bom(L"utf-16le"), "\xFF\xFE");
    EXPECT_EQ(*protocol::get_predefined_bom(L"utf-16BE"), "\xFE\xFF");
    EXPECT_EQ(protocol::get_predefined_bom(L"windows-1252"), nullptr);

    // Body, expected name, and the number of bytes the mark takes, 0 when there is none. Part of a
    // mark is no mark: FF alone or EF BB gives an empty name, while FE FF followed by text gives
    // utf-16be and 2.
    const std::vector<std::tuple<std::string, std::wstring, std::uint64_t>> cases = {
        {"\xFF", L"", 0},
        {"\xFF\xFE", L"utf-16le", 2},
        {"\xFE\xFF<", L"utf-16be", 2},
        {"\xEF\xBB\xBFx", L"utf-8", 3},
        {"\xEF\xBB", L"", 0},
        {"<html>", L"", 0},
        {"", L"", 0},
    };
    for (const auto& [body, name, size] : cases) {
        const auto bom = protocol::sniff_bom(html_test::bytes(body));
        EXPECT_EQ(bom.name, name);
        EXPECT_EQ(bom.bom_size, size);
    }
    EXPECT_EQ(protocol::sniff_bom(nullptr).name, L"");
}

// Every canonical name against the converters of Debian's ICU: which ones it
// opens decides which pages can be decoded at all.
TEST(encoding_labels, canonical_names_against_icu)
{
    // The flag is true where a converter opens. Three canonical names have none: iso-8859-16,
    // replacement and x-user-defined.
    const std::vector<std::pair<std::wstring, bool>> names = {
        {L"utf-8", true},        {L"ibm866", true},         {L"iso-8859-2", true},
        {L"iso-8859-3", true},   {L"iso-8859-4", true},     {L"iso-8859-5", true},
        {L"iso-8859-6", true},   {L"iso-8859-7", true},     {L"iso-8859-8", true},
        {L"iso-8859-8-i", true}, {L"iso-8859-10", true},    {L"iso-8859-13", true},
        {L"iso-8859-14", true},  {L"iso-8859-15", true},    {L"iso-8859-16", false},
        {L"koi8-r", true},       {L"koi8-u", true},         {L"macintosh", true},
        {L"windows-874", true},  {L"windows-1250", true},   {L"windows-1251", true},
        {L"windows-1252", true}, {L"windows-1253", true},   {L"windows-1254", true},
        {L"windows-1255", true}, {L"windows-1256", true},   {L"windows-1257", true},
        {L"windows-1258", true}, {L"x-mac-cyrillic", true}, {L"gbk", true},
        {L"gb18030", true},      {L"hz-gb-2312", true},     {L"big5", true},
        {L"euc-jp", true},       {L"iso-2022-jp", true},    {L"shift_jis", true},
        {L"euc-kr", true},       {L"iso-2022-kr", true},    {L"replacement", false},
        {L"utf-16be", true},     {L"utf-16le", true},       {L"x-user-defined", false},
    };
    // Catches a row lost in editing, which the loop could not notice.
    ASSERT_EQ(names.size(), 42u);
    const auto f = html_test::codecs();
    for (const auto& [name, opens] : names) {
        // Each canonical name is also a label of its own row, except "replacement".
        EXPECT_EQ(get_encoding_from_string_label(name), name == L"replacement" ? L"" : name);
        EXPECT_EQ(protocol::is_supported_encoding(f, name), opens) << std::string(name.begin(), name.end());
    }
    EXPECT_FALSE(protocol::is_supported_encoding(f, std::string("no-such-charset")));
    EXPECT_TRUE(protocol::is_supported_encoding(f, std::string("koi8-r")));
}

TEST(encoding_labels, empty_name_never_reaches_the_factory)
{
    // A null factory would fail if it were asked.
    EXPECT_FALSE(protocol::is_supported_encoding(nullptr, std::wstring()));
    EXPECT_FALSE(protocol::is_supported_encoding(nullptr, std::string()));
}

// What ICU makes of the bytes windows-1252 leaves unassigned: C1 controls,
// which the tokenizer refuses, so such pages are not parsed as HTML.
TEST(encoding_labels, unassigned_windows_1252_bytes)
{
    // Each byte becomes the code point of the same value, 81 becoming U+0081, and not a
    // replacement character or an error.
    auto codec = html_test::codecs()->get_codec("windows-1252");
    EXPECT_EQ(*codec->decode("\x81\x8D\x8F\x90\x9D", 5), u"\u0081\u008D\u008F\u0090\u009D");
}

TEST(encoding_labels, fixed_answers)
{
    EXPECT_EQ(protocol::default_character_encoding(), L"utf-8");
    // The detector gives no name even for a body that declares koi8-r.
    EXPECT_EQ(protocol::autodetect_byte_stream_encoding(html_test::bytes("<meta charset=koi8-r>")), L"");
    EXPECT_EQ(protocol::get_user_overridden_character_encoding(), L"");
    // The same characters that are trimmed from a label; the vertical tab and the no-break space
    // are refused.
    for (wchar_t c : {L'\t', L'\n', L'\f', L'\r', L' '})
        EXPECT_TRUE(protocol::is_ascii_whitespace(c));
    for (wchar_t c : {L'\v', L'\u00A0', L'\u2003', L'x', L'\0'})
        EXPECT_FALSE(protocol::is_ascii_whitespace(c));
}

} // namespace
