/*
 * Runs whole pages through the HTML parser with small adapters and compares the bytes, the charset
 * and the error that come out. A page goes in as raw bytes with a content type and a charset; the
 * adapter is offered the tokens and may change a start tag, and the result is encoded as the page
 * was. Further tests skip the character texts, on a table of pages and on random ones, and send
 * real documents through in several encodings. The helpers create a new parser for each page,
 * while the failure test reuses one parser and one output handle.
 */
#include "html/parser.h"
#include "hv_test/require_peer.h"
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <vector>

namespace {

using protocol::html::token;
using protocol::html::token_type;

class unchanged final : public protocol::html::adapter {
public:
    bool adapt(token&) override { return false; }
    void eof(std::u16string&) override {}
};

class hide_divs final : public protocol::html::adapter {
public:
    bool adapt(token& t) override
    {
        if (t.type != token_type::start_tag || t.name != u"div")
            return false;
        // The token is edited in place, and true tells the parser that the tag must be written
        // anew from it.
        t.attributes.push_back({u"style", u"display:none;"});
        return true;
    }
    void eof(std::u16string&) override {}
};

struct outcome {
    bool changed = false;
    // A value that is no encoding, so a test can see that the parser did not write the charset, as
    // happens for an unchanged page.
    std::string charset = "untouched";
    std::shared_ptr<std::string> body;
};

// Sends one page through a new parser. Errors are not caught here: they reach the test, which
// either expects them or fails.
outcome parse(const std::string& content_type, const std::string& charset, const std::string& body,
              std::shared_ptr<protocol::html::adapter> a = std::make_shared<unchanged>())
{
    outcome o;
    auto p = protocol::html::parser_factory::create_parser(html_test::codecs(), std::move(a));
    o.changed = p->parse_and_adapt(content_type, charset, html_test::bytes(body), o.charset, o.body);
    return o;
}

// Gives the text of the exception f throws, or "no error", so that a call that wrongly succeeds
// shows up as a plain mismatch of texts.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(parser, only_html_media_types_are_parsed)
{
    // The type is found in either case, with a parameter behind it, or after another type in the
    // same header. An unchanged page is still handed out in full, but its charset is not reported.
    for (const char* type : {"text/html", "Text/HTML; charset=utf-8", "multipart/x; text/html"}) {
        const auto o = parse(type, "", "<p>x");
        EXPECT_FALSE(o.changed);
        ASSERT_NE(o.body, nullptr) << type;
        EXPECT_EQ(*o.body, "<p>x");
        EXPECT_EQ(o.charset, "untouched");
    }
    // A null body sets a page that was not parsed apart from one that was parsed and left alone.
    // The start of the type is not enough: text/htm is refused.
    for (const char* type : {"application/xhtml+xml", "text/plain", "", "text/htm"}) {
        const auto o = parse(type, "", "<p>x");
        EXPECT_FALSE(o.changed);
        EXPECT_EQ(o.body, nullptr) << type;
    }
}

TEST(parser, adapted_pages_keep_their_encoding_and_mark)
{
    // Little-endian, low byte first: U+0416 becomes 16 04.
    auto utf16 = [](const std::u16string& s) {
        std::string out;
        for (char16_t c : s) {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
        return out;
    };
    // The mark wins over the koi8-r passed in, and it is written back in front of the changed
    // page.
    const auto o =
        parse("text/html", "koi8-r", "\xFF\xFE" + utf16(u"<div>\u0416</div>"), std::make_shared<hide_divs>());
    EXPECT_TRUE(o.changed);
    EXPECT_EQ(o.charset, "utf-16le");
    EXPECT_EQ(*o.body, "\xFF\xFE" + utf16(u"<div style=\"display:none;\">\u0416</div>"));

    // Here the meta tag alone names the encoding. F6 is U+0416 in koi8-r and has to come back as
    // that one byte, not as the two bytes of UTF-8.
    const auto k =
        parse("text/html", "", "<meta charset=koi8-r><div>\xF6</div>", std::make_shared<hide_divs>());
    EXPECT_EQ(k.charset, "koi8-r");
    EXPECT_EQ(*k.body, "<meta charset=koi8-r><div style=\"display:none;\">\xF6</div>");

    // A page that is nothing but a mark does not count as empty, which would be an error; the
    // three bytes come back.
    const auto bom_only = parse("text/html", "", "\xEF\xBB\xBF");
    EXPECT_FALSE(bom_only.changed);
    EXPECT_EQ(*bom_only.body, "\xEF\xBB\xBF");
}

// A page is never changed in bytes it did not mean to change: an encoding
// the page only fell back to gives way to windows-1252 where it cannot read
// the page cleanly; one the page or its headers declare is kept, and then
// the page is refused (its callers pass it as it was).
TEST(parser, pages_that_do_not_decode_cleanly_fall_back_or_are_refused)
{
    // The first and fourth rows have the same bytes. E9 followed by < is not valid UTF-8, so
    // without a declaration the page is read as windows-1252, but with charset utf-8 it is
    // refused. The third row holds a real U+FFFD, EF BF BD, which must not be taken for a decoding
    // error.
    const struct {
        const char* name;
        std::string charset;
        std::string body;
        std::string out_charset; // empty: refused
        std::string written;
    } rows[] = {
        {"no charset, Latin-1 bytes", "", "<p>caf\xe9</p><div>x</div>", "windows-1252",
         "<p>caf\xe9</p><div style=\"display:none;\">x</div>"},
        {"no charset, UTF-8 text", "", "<p>caf\xc3\xa9</p><div>x</div>", "utf-8",
         "<p>caf\xc3\xa9</p><div style=\"display:none;\">x</div>"},
        {"a replacement character of its own", "", "<p>\xef\xbf\xbd</p><div>x</div>", "utf-8",
         "<p>\xef\xbf\xbd</p><div style=\"display:none;\">x</div>"},
        {"declared UTF-8 in the header", "utf-8", "<p>caf\xe9</p><div>x</div>", "", ""},
        {"declared UTF-8 in a meta tag", "", "<meta charset=utf-8><p>caf\xe9</p><div>x</div>", "", ""},
        {"a byte-order mark", "", "\xef\xbb\xbf<p>caf\xe9</p><div>x</div>", "", ""},
    };
    for (const auto& r : rows) {
        std::string error = "no error";
        outcome o;
        // Only a runtime_error can be the expected refusal; another kind of exception leaves the
        // test and fails it.
        try {
            o = parse("text/html", r.charset, r.body, std::make_shared<hide_divs>());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (r.out_charset.empty()) {
            EXPECT_NE(error.find("cannot be decoded without replacement characters"), std::string::npos)
                << r.name << ": " << error;
            continue;
        }
        EXPECT_EQ(error, "no error") << r.name;
        EXPECT_TRUE(o.changed) << r.name;
        EXPECT_EQ(o.charset, r.out_charset) << r.name;
        ASSERT_NE(o.body, nullptr) << r.name;
        EXPECT_EQ(*o.body, r.written) << r.name;
    }
}

TEST(parser, failures)
{
    auto p =
        protocol::html::parser_factory::create_parser(html_test::codecs(), std::make_shared<unchanged>());
    // Both are passed to each call below. The handle must be null on entry, hence the resets; the
    // charset is left alone, to show at the end that no failed call wrote it.
    std::string charset;
    std::shared_ptr<std::string> out;
    EXPECT_EQ(error_of([&] { p->parse_and_adapt("text/html", "", html_test::bytes(""), charset, out); }),
              "html::inputfactory - cannot create input stream on empty contents");
    EXPECT_EQ(error_of([&] { p->parse_and_adapt("text/html", "", nullptr, charset, out); }),
              "html::inputfactory - cannot create input stream on empty contents");
    EXPECT_EQ(out, nullptr);

    // An output handle that is set on entry fails, even to an empty text.
    out = std::make_shared<std::string>();
    EXPECT_EQ(error_of([&] { p->parse_and_adapt("text/html", "", html_test::bytes("<p>"), charset, out); }),
              "html::output_factory - output to write data into must be empty");

    // A meta tag naming an encoding the converters do not have.
    out.reset();
    EXPECT_EQ(error_of([&] {
                  p->parse_and_adapt("text/html", "", html_test::bytes("<meta charset=iso-8859-16>"), charset,
                                     out);
              }),
              "localization::codec - cannot open ICU convertor for encoding 'iso-8859-16', error 4");
    EXPECT_EQ(out, nullptr);

    // Pages the tokenizer refuses are cancelled, and the caller sees it.
    out.reset();
    EXPECT_EQ(error_of([&] {
                  p->parse_and_adapt("text/html", "", html_test::bytes(std::string("<p>a\0b", 6)), charset,
                                     out);
              }),
              "html::input - U+0000 is found embedded in the stream, parsing canceled");
    out.reset();
    EXPECT_EQ(
        error_of([&] {
            // windows-1252 turns 81 into the control character U+0081, so the byte decodes but the
            // text is refused.
            p->parse_and_adapt("text/html", "windows-1252", html_test::bytes("<p>\x81"), charset, out);
        }),
        "html::input - unicode control character or non-character found embedded in the stream, parsing "
        "canceled");
    EXPECT_EQ(charset, "");
}

// Hides elements of class "ad" and notes every token it is offered: its
// kind, its source range and, but for character tokens, its texts.
class noting_hider final : public protocol::html::adapter {
public:
    explicit noting_hider(bool reads_text) : reads_text_(reads_text) {}

    bool adapt(token& t) override
    {
        // Written before the token is changed, so the added style does not appear in it. A tag's
        // note has the form type@begin-end:name|comment|public|system|attribute=value.
        std::string note = std::to_string(static_cast<int>(t.type)) + "@" + std::to_string(t.begin) + "-" +
                           std::to_string(t.end);
        // With texts skipped, a character token has no text to compare, but its type and range are
        // still noted and must agree.
        if (t.type != token_type::character) {
            note += ":" + html_test::narrow(t.name) + "|" + html_test::narrow(t.comment) + "|" +
                    html_test::narrow(t.public_identifier) + "|" + html_test::narrow(t.system_identifier);
            for (const auto& a : t.attributes)
                note += "|" + html_test::narrow(a.name) + "=" + html_test::narrow(a.value);
        }
        seen.push_back(note);
        if (t.type != token_type::start_tag)
            return false;
        // The loop has to be left right after push_back, which may move the attributes and make
        // the loop's iterators invalid. The value must be exactly ad: a class of "ad x" is not
        // hidden here.
        for (const auto& a : t.attributes) {
            if (a.name == u"class" && a.value == u"ad") {
                t.attributes.push_back({u"style", u"display:none;"});
                return true;
            }
        }
        return false;
    }
    void eof(std::u16string& text) override { text = u"<!-- hidden -->"; }
    bool wants_character_text() const override { return reads_text_; }

    std::vector<std::string> seen;

private:
    bool reads_text_;
};

struct full_outcome {
    std::string error;
    bool changed = false;
    std::string charset;
    std::shared_ptr<std::string> body;
    std::vector<std::string> seen;
};

// Turns an exception into data, so that two runs can be compared even where both fail. The notes
// are taken in that case too, and cover the tokens seen before the failure.
full_outcome parse_noting(const std::string& charset, const std::string& body, bool reads_text,
                          protocol::html::unchanged_output unchanged)
{
    full_outcome o;
    auto a = std::make_shared<noting_hider>(reads_text);
    // The adapter is shared and not moved, because its notes are read once the parser is done.
    auto p = protocol::html::parser_factory::create_parser(html_test::codecs(), a, unchanged);
    try {
        o.changed = p->parse_and_adapt("text/html", charset, html_test::bytes(body), o.charset, o.body);
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    o.seen = a->seen;
    return o;
}

// An adapter that does not read character texts lets the tokenizer skip
// them, and a caller that keeps its page gets no copy of an unchanged one:
// the tokens the adapter sees and the page written are the same as when the
// texts are read and every page is written.
void expect_same_without_texts(const std::string& charset, const std::string& body, const std::string& label)
{
    using protocol::html::unchanged_output;
    const auto full = parse_noting(charset, body, true, unchanged_output::page);
    const auto fast = parse_noting(charset, body, false, unchanged_output::none);
    EXPECT_EQ(fast.error, full.error) << label;
    EXPECT_EQ(fast.changed, full.changed) << label;
    EXPECT_EQ(fast.charset, full.charset) << label;
    // Compared inside EXPECT_TRUE, so a failure prints the label and not two long lists of tokens.
    EXPECT_TRUE(fast.seen == full.seen) << label;
    if (!full.error.empty())
        return;
    if (full.changed) {
        ASSERT_NE(fast.body, nullptr) << label;
        EXPECT_EQ(*fast.body, *full.body) << label;
    } else {
        EXPECT_EQ(fast.body, nullptr) << label;
        ASSERT_NE(full.body, nullptr) << label;
    }
}

TEST(parser, skipping_character_texts_changes_no_token_and_no_page)
{
    // The element the adapter hides. Where it is read as a tag it makes the page change, so that
    // the written bytes are compared as well.
    const std::string ad = "<div class=ad>x</div>";
    // Strings with NUL bytes are given a length, as in "<p>a\0b</p>" with 10, because the literal
    // would otherwise stop at the first NUL. Several rows put a class=ad tag where it is only
    // text, such as inside script or textarea: a tokenizer that lost its state while skipping
    // texts would take it for a tag, and the notes would differ.
    const struct {
        const char* name;
        std::string charset;
        std::string body;
    } rows[] = {
        {"prose", "",
         "<!DOCTYPE html><html><head><title>T</title></head><body>\n<p>some words</p>" + ad +
             "\n<p>more</p></body></html>\n"},
        {"white space before and after the document", "",
         " \n\t<!DOCTYPE html> \r\n<html> <head> </head> <body>" + ad + "</body> </html> \n x"},
        {"text before the head", "", "text first<div class=ad>y</div>"},
        {"a comment after the end", "", "<html><body>" + ad + "</body></html><!-- c --> <p class=ad>z"},
        {"script with markup inside", "",
         "<head><script>if (a < b && c) document.write('<div class=ad>')</script></head>" + ad},
        {"escaped script", "", "<script><!-- <script> x </script> y --></script>" + ad},
        {"style", "", "<style>.ad{color:red}</style><div class=\"ad\">s</div>"},
        {"textarea and title with references", "",
         "<title>a &amp; b <div class=ad></title><textarea><div class=ad>&lt;</textarea>" + ad},
        {"comments", "", "<!-- <div class=ad> -- --!> -->" + ad + "<!---->" + "<!-- a -- b -- >"},
        {"bogus comments and CDATA", "", "<?xml x?><![CDATA[ <div class=ad> ]]>" + ad + "<![CDATA[x]"},
        {"foreign content", "", "<svg><![CDATA[a]]><g class=ad/></svg><math><mi class=ad>x</mi></math>" + ad},
        {"plaintext", "", ad + "<plaintext><div class=ad>"},
        {"raw text elements", "",
         "<xmp><div class=ad></xmp><iframe><div class=ad></iframe><noembed>n</noembed>"
         "<noscript><div class=ad></noscript>" +
             ad},
        {"frameset", "", "<html><head></head><frameset> <frame class=ad> </frameset> <noframes>x</noframes>"},
        {"CR LF and lone CR", "", "<p>a\r\nb\rc</p>\r\n<div\r\nclass=ad>\r</div>\r"},
        {"references everywhere", "", "&amp;&#65;&#x42;&nosuch;<div class=ad title='&quot;'>&</div>&"},
        {"NUL in the text", "", std::string("<p>a\0b</p>", 10) + ad},
        {"NUL at the very end", "", ad + std::string("\0", 1)},
        {"unfinished tag at the end", "", ad + "<div class=ad"},
        {"unfinished end tag", "", ad + "</"},
        {"</> and lone <", "", "a </> b < c <1" + ad},
        {"UTF-8 mark", "", "\xEF\xBB\xBF<p>caf\xC3\xA9</p>" + ad},
        {"UTF-16LE mark", "", std::string("\xFF\xFE<\0p\0>\0\xE9\0<\0/\0p\0>\0", 16)},
        {"UTF-16LE with an ad", "utf-16le", std::string("<\0d\0i\0v\0 \0c\0l\0a\0s\0s\0=\0a\0d\0>\0x\0", 30)},
        {"windows-1252 by default", "", "<p>caf\xE9 \x80</p>" + ad},
        {"windows-1252 named", "windows-1252", "<p title=\"\xE9t\xE9\">\xC0\r\n</p>" + ad},
        {"windows-1251", "windows-1251", "<p>\xCF\xF0\xE8\xE2\xE5\xF2</p>" + ad},
        {"UTF-8 text in every state", "utf-8",
         "<p>\xD0\x96</p><script>\xD0\x96</script><!--\xD0\x96-->" + ad +
             "<textarea>\xE2\x82\xAC</textarea>"},
        {"a control character", "utf-8", "<p>\x01</p>" + ad},
        {"nothing to hide", "", "<html><body><p>plain</p></body></html>"},
    };
    for (const auto& r : rows)
        expect_same_without_texts(r.charset, r.body, r.name);

    // Random pages of markup pieces, for the orders of states the table misses.
    const std::vector<std::string> pieces = {
        "<",        ">",        "</",           "<!",         "<!--",
        "-->",      "-",        "<?",           "=",          "\"",
        "'",        " ",        "\n",           "\r\n",       "&",
        "/",        "<p",       "<P ",          "</p>",       "<div",
        " class=",  "ad",       "<script>",     "</script>",  "<style>",
        "</style>", "<title>",  "</title>",     "<html>",     "</html>",
        "<body>",   "</body>",  "<head>",       "</head>",    "[CDATA[",
        "]]>",      "]",        "<svg>",        "<frameset>", "<!DOCTYPE ",
        "a",        "\xC3\xA9", "\xE2\x82\xAC", "<textarea>"};
    // A fixed seed and the engine's own numbers, without a distribution, give the same pages on
    // each platform, since the standard fixes the output of mt19937 but not that of the
    // distributions. A failure can thus be repeated.
    std::mt19937 rnd(20261218);
    for (int n = 0; n < 400; ++n) {
        std::string page;
        // One to 40 pieces, so a page is never empty and does not end in the error for empty
        // contents.
        for (int i = 1 + static_cast<int>(rnd() % 40); i > 0; --i)
            page += pieces[rnd() % pieces.size()];
        expect_same_without_texts("", page, "random page " + std::to_string(n) + ": " + page);
        // An ASSERT in the helper only leaves the helper, so the loop has to ask for itself. It
        // stops at the first bad page, and a failed row of the table above also ends it.
        if (HasFailure())
            return;
    }
}

// Real pages from Debian's documentation, as they are and converted to other
// encodings: with an adapter that changes nothing, every byte comes back.
std::vector<std::filesystem::path> corpus_pages()
{
    std::vector<std::filesystem::path> pages;
    std::error_code ec;
    // The first folder lies inside the second, so its pages are met twice and the search below
    // keeps them from being listed again.
    for (const char* root : {"/usr/share/doc/debian/FAQ", "/usr/share/doc"}) {
        // Errors go into ec and not into an exception: a missing folder gives no pages.
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const auto& p = it->path();
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && p.extension() == ".html" &&
                std::find(pages.begin(), pages.end(), p) == pages.end())
                pages.push_back(p);
        }
    }
    return pages;
}

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string iconv_to(const std::filesystem::path& p, const std::string& to)
{
    // -c drops the characters the target encoding lacks, so the result fits that encoding. The
    // page may lose some text, but the test compares with this result and not with the original. A
    // command that fails to start gives an empty text.
    const std::string command = "iconv -c -f utf-8 -t " + to + " '" + p.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        ::pclose(f);
    }
    return out;
}

// Where two texts first differ, for messages that do not print whole pages.
std::string difference(const std::string& got, const std::string& expected)
{
    if (got == expected)
        return "";
    // If one text is the start of the other, i ends at the shorter length: "ab" against "abc"
    // differs at byte 2 of 3, got 2.
    std::size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i])
        ++i;
    return "differs at byte " + std::to_string(i) + " of " + std::to_string(expected.size()) + " (got " +
           std::to_string(got.size()) + ")";
}

TEST(parser, real_pages_come_back_byte_for_byte)
{
    HV_REQUIRE_PEER(std::filesystem::exists("/usr/share/doc/debian/FAQ/index.en.html"),
                    "the Debian package debian-faq");
    const auto pages = corpus_pages();
    // Without a lower limit, an empty list would pass the loops without testing a page.
    ASSERT_GE(pages.size(), 17u);
    std::size_t identical = 0;
    for (const auto& page : pages) {
        const std::string raw = read_file(page);
        // The parser refuses empty contents with an error, so empty files are skipped; they still
        // count in pages.size().
        if (raw.empty())
            continue;
        // The page as shipped. A few pages hold bytes that UTF-8 cannot
        // read: naming no encoding, they are read as windows-1252 and still
        // come back byte for byte; one that names an encoding its bytes do
        // not fit is refused, and its callers pass it as it was.
        try {
            const auto o = parse("text/html", "", raw);
            EXPECT_EQ(difference(*o.body, raw), "") << page;
            identical += *o.body == raw;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("cannot be decoded without replacement characters"),
                      std::string::npos)
                << page << ": " << e.what();
        }
    }
    // At least nine tenths must come back, checked in whole numbers: of 20 pages, 18 give 180
    // against 180 and pass, 17 give 170 and fail. The rest may be refused or empty.
    EXPECT_GE(identical * 10, pages.size() * 9) << identical << " of " << pages.size();

    // The FAQ converted; the encoding comes from the Content-Type charset, or
    // from the byte-order mark for UTF-16.
    std::size_t converted = 0;
    for (const auto& page : pages) {
        // Takes only files directly in that folder. No exception is caught from here on, so a FAQ
        // page that is refused fails the test.
        if (page.parent_path() != "/usr/share/doc/debian/FAQ")
            continue;
        EXPECT_EQ(difference(*parse("text/html", "", read_file(page)).body, read_file(page)), "") << page;
        for (const std::string to : {"windows-1251", "koi8-r", "iso-8859-2"}) {
            const std::string body = iconv_to(page, to);
            ASSERT_FALSE(body.empty()) << page << " " << to;
            const auto o = parse("text/html; charset=" + to, to, body);
            EXPECT_EQ(difference(*o.body, body), "") << page << " " << to;
        }
        // iconv writes no mark for utf-16le, so it is put in front by hand. No charset is passed,
        // which leaves the mark to name the encoding.
        const std::string utf16 = "\xFF\xFE" + iconv_to(page, "utf-16le");
        EXPECT_EQ(difference(*parse("text/html", "", utf16).body, utf16), "") << page << " utf-16le";
        ++converted;
    }
    // Shows that the loop did convert pages and did not pass over them all.
    EXPECT_GE(converted, 17u);
}

} // namespace
