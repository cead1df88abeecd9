/*
 * Checks how the encoding of an HTML body is settled, from the whole decision down to the reading
 * of a single attribute. A byte order mark comes first, then the label from the header, then a
 * prescan of the first 1024 bytes for a meta tag, and utf-8 when these give nothing. The later
 * tables call the prescan, the parser of content values, the attribute reader and a stricter meta
 * reader directly. The tests share nothing but the codec factory, which is made once and kept.
 */
#include "html/sniffer.h"
#include "support.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// bom_size counts the bytes of the mark, 3 for utf-8 and 2 for utf-16, and is 0 when the encoding
// came from another source.
struct sniff_case {
    const char* what;
    std::string charset;
    std::string body;
    std::wstring name;
    std::uint64_t bom_size;
};

TEST(sniffing, order_of_sources)
{
    // The tag is 21 bytes long, so 1003 spaces put it at bytes 1003 to 1023, the last place where
    // the prescan still sees it whole.
    const std::string pad(1024 - 21, ' '); // "<meta charset=koi8-r>" ends at byte 1024
    // A header label that is unknown or that ICU cannot open does not end the search, which goes
    // on to the prescan. A label found in a meta tag gets no such check: iso-8859-16 is passed
    // over as a header but returned when a meta tag declares it.
    const std::vector<sniff_case> cases = {
        {"utf-8 mark beats header and meta", "koi8-r", "\xEF\xBB\xBF<meta charset=koi8-r>", L"utf-8", 3},
        {"utf-16le mark", "", "\xFF\xFE<\0h\0", L"utf-16le", 2},
        {"utf-16be mark", "windows-1251", "\xFE\xFF\0<", L"utf-16be", 2},
        {"header label in another case", "Latin1", "<meta charset=koi8-r>", L"windows-1252", 0},
        {"header label with spaces", " utf8 ", "x", L"utf-8", 0},
        {"unknown header label falls to the prescan", "no-such", "<meta charset=koi8-r>", L"koi8-r", 0},
        {"header ICU cannot open falls to the prescan", "iso-8859-16", "<meta charset=koi8-r>", L"koi8-r", 0},
        {"header ICU cannot open falls to the default", "x-user-defined", "<p>x", L"utf-8", 0},
        {"nothing anywhere", "", "<p>hello</p>", L"utf-8", 0},
        {"meta charset", "", "<html><head><meta charset=\"koi8-r\">", L"koi8-r", 0},
        {"meta within the first 1024 bytes", "", pad + "<meta charset=koi8-r>", L"koi8-r", 0},
        {"meta from byte 1024 on is not seen", "", std::string(1024, ' ') + "<meta charset=koi8-r>", L"utf-8",
         0},
        {"meta declaring an encoding ICU cannot open is taken as it is", "", "<meta charset=iso-8859-16>",
         L"iso-8859-16", 0},
    };
    for (const auto& c : cases) {
        const auto e =
            protocol::sniff_character_encoding(html_test::codecs(), c.charset, html_test::bytes(c.body));
        EXPECT_EQ(e.name, c.name) << c.what;
        EXPECT_EQ(e.bom_size, c.bom_size) << c.what;
    }
}

TEST(sniffing, empty_body_handle_fails)
{
    try {
        // The failing input is a null pointer, not an empty string. A try block is used because
        // the exact message is compared, which EXPECT_THROW would not do.
        protocol::sniff_character_encoding(html_test::codecs(), "", nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "sniffer::sniff_character_encoding - cannot sniff character encoding on empty contents");
    }
}

TEST(sniffing, prescan_cases)
{
    // An empty name means that nothing was found. An unquoted value needs a byte after it to end,
    // so a tag cut off right after charset=koi8-r gives nothing, while in the quoted form the
    // closing quote is enough.
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">", L"iso-8859-2"},
        {"<meta content=\"text/html; charset=ISO-8859-2\">", L""},
        {"<meta http-equiv=\" content-type\v\" content=\"text/html; charset=koi8-r\">", L"koi8-r"},
        // Reading stops at "content" once the pragma is seen.
        {"<meta http-equiv=content-type content=\"text/html; charset=windows-1251\" charset=koi8-r>",
         L"windows-1251"},
        {"<meta charset=koi8-r http-equiv=content-type content=\"text/html; charset=windows-1251\">",
         L"koi8-r"},
        {"<meta charset=utf-16>", L"utf-8"},
        {"<meta charset=UTF-16BE>", L"utf-8"},
        {"<!-- x --><meta charset=koi8-r>", L"koi8-r"},
        {"<!--><meta charset=koi8-r>", L"koi8-r"},
        {"<!-- <meta charset=koi8-r> -->", L""},
        {"<!-- <meta charset=koi8-r>", L""},
        {"<meta charset=no-such><meta charset=koi8-r>", L"koi8-r"},
        {"<div title=\"<meta charset=koi8-r>\"><meta charset=iso-8859-5>", L"iso-8859-5"},
        {"<? <meta charset=koi8-r> ><meta charset=cp1251>", L"windows-1251"},
        {"<meta/charset=koi8-r>", L"koi8-r"},
        {"<META CHARSET='KOI8-R'>", L"koi8-r"},
        {"<meta name=x>", L""},
        {"<meta charset=koi8-r", L""},
        {"<meta charset=\"koi8-r\"", L"koi8-r"},
        {"<meta http-equiv=content-type content='text/html; charset=&quot;windows-1251&quot;'>",
         L"windows-1251"},
    };
    for (const auto& [body, name] : cases)
        EXPECT_EQ(protocol::prescan_byte_stream(html_test::bytes(body)), name) << body;
}

TEST(sniffing, content_values)
{
    using protocol::extract_character_encoding_from_meta_element;
    EXPECT_EQ(extract_character_encoding_from_meta_element(L"text/html; charset=&quot;windows-1251&quot;"),
              L"windows-1251");
    EXPECT_EQ(extract_character_encoding_from_meta_element(L"text/html; charset utf-8"), L"utf-8");
    EXPECT_EQ(extract_character_encoding_from_meta_element(L"text/html; QUOT charset=QUOT koi8-r"),
              L"koi8-r");
    EXPECT_EQ(extract_character_encoding_from_meta_element(L"text/html; charset="), L"");
    // The search for the word charset is case-sensitive, so this gives nothing. Values read by
    // get_an_attribute are in lower case already, as the next table shows with 'X Y' read as x y.
    EXPECT_EQ(extract_character_encoding_from_meta_element(L"text/html; Charset=utf-8"), L"");
    EXPECT_EQ(extract_character_encoding_from_meta_element(L"text/html; charset=bogus"), L"");
}

TEST(sniffing, attribute_reader)
{
    struct row {
        std::string bytes;
        bool ok;
        std::wstring name, value;
        std::string rest;
    };
    // rest is what the reader leaves in the view. After an unquoted value the ending byte stays,
    // so " a=b>" leaves ">". After a bare name the spaces are consumed in the search for '=', so
    // "checked x" leaves "x". A leading '=' belongs to the name.
    const std::vector<row> rows = {
        {" a=b>", true, L"a", L"b", ">"},
        {"/ A = 'X Y' c", true, L"a", L"x y", " c"},
        {"checked>", true, L"checked", L"", ">"},
        {"checked x", true, L"checked", L"", "x"},
        {"=a=b ", true, L"=a", L"b", " "},
        {">", false, L"", L"", ">"},
        {"a=\"unclosed", false, L"a", L"unclosed", ""},
        {"a=", false, L"a", L"", ""},
        {"a=>", true, L"a", L"", ">"},
    };
    for (const auto& r : rows) {
        std::string_view v(r.bytes);
        std::wstring name, value;
        EXPECT_EQ(protocol::get_an_attribute(v, name, value), r.ok) << r.bytes;
        // Name and value are compared only on success, so those in the failing rows are not
        // checked. The remaining bytes are compared either way.
        if (r.ok) {
            EXPECT_EQ(name, r.name) << r.bytes;
            EXPECT_EQ(value, r.value) << r.bytes;
        }
        EXPECT_EQ(std::string(v), r.rest) << r.bytes;
    }
}

TEST(sniffing, stricter_meta_reader)
{
    const auto f = html_test::codecs();
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {"<meta charset=koi8-r>", L"koi8-r"},
        {"<meta content=\"text/html; charset=koi8-r\">", L""}, // pragma required
        {"<meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\">", L"koi8-r"},
        {"<meta charset=koi8-r charset=cp1251>", L"koi8-r"}, // repeated name skipped
        {"<meta charset=x-user-defined>", L""},              // not supported
        {"<meta charset=UTF-16>", L"utf-8"},
    };
    for (const auto& [body, name] : cases) {
        std::string_view v(body);
        std::wstring encoding;
        // The result is true when no encoding was found, hence the comparison with name.empty().
        EXPECT_EQ(protocol::read_from_meta(f, v, encoding), name.empty()) << body;
        EXPECT_EQ(encoding, name) << body;
    }
}

} // namespace
