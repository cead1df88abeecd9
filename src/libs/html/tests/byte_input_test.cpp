/*
 * Checks that a page read as its bytes behaves just like the same page decoded to UTF-16 first.
 * run() takes a page through the tokenizer and then the tree builder and records the results, and
 * expect_same() does so both ways and compares the records. One test feeds it a table of encodings
 * and also pins which pages are read as bytes; the other feeds it random pages from a fixed seed.
 */
#include "../tools/adapters.h"
#include "html/input.h"
#include "html/tree_builder.h"
#include "support.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using protocol::html::input;
using protocol::html::input_factory;
using protocol::html::token;
using protocol::html::token_type;

// A page read as its bytes must give the tokens and the output that the same
// page decoded to UTF-16 gives.
struct outcome {
    // Message of the exception, empty if none was thrown. A page that is refused must be refused
    // with the same message both ways.
    std::string error;
    std::string encoding;
    std::vector<std::u16string> tokens; // every text of every token, and its source text
    // Filled only after the builder returns, so it stays empty when an exception is thrown.
    std::string page;
    bool changed = false;
};

// Token offsets count bytes in one reading and UTF-16 units in the other, so they cannot be
// compared directly. The byte range is decoded here, which makes both readings give comparable
// text.
std::u16string source_text(const input& in, const token& t)
{
    if (!in.decoder)
        return in.buffer->substr(t.begin, t.end - t.begin);
    const std::string bytes(in.bytes.substr(t.begin, t.end - t.begin));
    auto codec = html_test::codecs()->get_codec(protocol::narrow_name(in.encoding.name));
    return bytes.empty() ? std::u16string() : *codec->decode(bytes.data(), bytes.size());
}

// With decoded set, the page is converted to UTF-16 up front; otherwise the factory chooses how to
// read it. Exceptions are recorded, not passed on, and tokens gathered before one are kept for the
// comparison.
outcome run(const std::string& charset, const std::string& body, bool decoded)
{
    outcome o;
    try {
        const auto b = html_test::bytes(body);
        auto in = decoded ? input_factory::create_decoded(html_test::codecs(), charset, b)
                          : input_factory::create(html_test::codecs(), charset, b);
        o.encoding = protocol::narrow_name(in->encoding.name);
        {
            // The tokenizer gets its own input object, so members it changes there do not affect
            // the one the builder uses below.
            auto copy = std::make_shared<input>(*in);
            protocol::html::tokenizer tok(copy);
            token t;
            // The limit ends the loop even if the tokenizer never reports the end of the page.
            for (int guard = 0; guard < 100000; ++guard) {
                tok.get_token(t);
                // The type goes in as the first unit, so tokens with equal text but different
                // types still differ.
                o.tokens.push_back(std::u16string(1, static_cast<char16_t>(t.type)) + t.name + u'|' +
                                   t.comment + u'|' + t.public_identifier + u'|' + t.system_identifier +
                                   u'|' + source_text(*in, t));
                for (const auto& a : t.attributes)
                    o.tokens.back() += u'|' + a.name + u'=' + a.value;
                if (t.type == token_type::eof)
                    break;
                // As the tree builder switches it, so raw text is read too.
                if (t.type == token_type::start_tag && (t.name == u"script" || t.name == u"style"))
                    tok.set_state(t.name == u"script" ? protocol::html::tokenizer::state::script_data
                                                      : protocol::html::tokenizer::state::rawtext);
            }
        }
        std::shared_ptr<std::string> destination;
        auto out = protocol::html::output_factory::create(html_test::codecs(), in->encoding, destination);
        protocol::html::tree_builder builder(in, out);
        // Both sets hold a non-ASCII name besides "ad", so matching is also tried on names whose
        // bytes depend on the encoding.
        o.changed = builder.build(std::make_shared<html_tools::hiding_adapter>(
            std::set<std::u16string>{u"ad", u"\u0440\u0435\u043a"},
            std::set<std::u16string>{u"ad", u"\u00e9t\u00e9"}));
        o.page = *destination;
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

void expect_same(const std::string& charset, const std::string& body, const std::string& label)
{
    const auto bytes = run(charset, body, false);
    const auto decoded = run(charset, body, true);
    EXPECT_EQ(bytes.error, decoded.error) << label;
    EXPECT_EQ(bytes.encoding, decoded.encoding) << label;
    EXPECT_EQ(bytes.changed, decoded.changed) << label;
    // Comparing inside EXPECT_TRUE keeps whole pages and token lists out of the failure message;
    // the label tells which page it was.
    EXPECT_TRUE(bytes.page == decoded.page) << label;
    EXPECT_TRUE(bytes.tokens == decoded.tokens) << label;
}

std::string encode(const std::string& charset, const std::u16string& text)
{
    return *html_test::codecs()->get_codec(charset)->encode(text.data(), text.size());
}

TEST(byte_input, pages_in_ascii_compatible_encodings_are_read_as_their_bytes)
{
    struct row {
        const char* charset;
        std::string body;
        const char* read_as; // empty: decoded to UTF-16
    };
    const std::u16string cyrillic = u"<p class=\"ad x\">\u041f\u0440\u0438\u0432\u0435\u0442</p>";
    // Strings holding U+0000 give their length explicitly, since construction from a plain literal
    // stops at the first zero: "<p>a\0b</p>" has 10 bytes but would shrink to the 4 of "<p>a". The
    // iso-8859-1 row expects windows-1252 because the web's encoding labels treat the two as one.
    const std::vector<row> rows = {
        {"utf-8", "<p id=ad>caf\xC3\xA9 \xF0\x9F\x98\x80</p>", "utf-8"},
        {"", "<p>caf\xE9</p>", "windows-1252"}, // not UTF-8, names none
        {"utf-8", "<p>caf\xE9</p>", ""},        // names UTF-8 but is not: refused either way
        {"windows-1251", encode("windows-1251", cyrillic), "windows-1251"},
        {"koi8-r", encode("koi8-r", cyrillic), "koi8-r"},
        {"iso-8859-1", "<p title=\"\xE9t\xE9\">\xC0</p>", "windows-1252"},
        {"utf-8", std::string("<p>a\0b</p>", 10), ""}, // U+0000 refused
        {"utf-8", "<p>\xC2\x85</p>", ""},              // a C1 control
        {"utf-8", "<p>\xEF\xB7\x90</p>", ""},          // a non-character
        {"", "<p>\x81</p>", ""},                       // windows-1252 has no 0x81
        {"utf-16le", std::string("<\0p\0>\0", 6), ""},
        {"shift_jis", "<p>\x82\xA0</p>", ""},
        {"utf-8", "\xEF\xBB\xBF<p class=ad>\xC3\xA9</p>", "utf-8"},
    };
    for (const auto& r : rows) {
        const std::string label = std::string(r.charset) + ": " + r.body;
        expect_same(r.charset, r.body, label);
        try {
            const auto in = input_factory::create(html_test::codecs(), r.charset, html_test::bytes(r.body));
            // A decoder is present exactly when the page is read as its bytes, so its presence
            // must match a non-empty read_as.
            EXPECT_EQ(in->decoder != nullptr, *r.read_as != 0) << label;
            if (in->decoder) {
                EXPECT_EQ(protocol::narrow_name(in->encoding.name), r.read_as) << label;
            }
        } catch (const std::exception&) {
            // Only rows with an empty read_as may be refused; an exception for any other row is a
            // failure.
            EXPECT_EQ(*r.read_as, 0) << label;
        }
    }
}

// Random pages made of markup fragments and non-ASCII characters, in every
// state of the tokenizer the fragments reach.
TEST(byte_input, random_pages_give_the_same_tokens_and_output_as_decoded_ones)
{
    // Many pieces are incomplete on purpose, so that joining them gives both whole and broken
    // markup: "<p", " class=", "ad" and ">" make a tag the adapter can match, while "<!" and "--"
    // open a comment.
    const std::vector<std::u16string> pieces = {
        u"<",
        u">",
        u"</",
        u"<!",
        u"<!--",
        u"-->",
        u"--",
        u"-",
        u"!",
        u"<?",
        u"=",
        u"\"",
        u"'",
        u" ",
        u"\n",
        u"\r\n",
        u"\t",
        u"&",
        u"&amp;",
        u"/",
        u"<p",
        u"<P ",
        u"</p>",
        u"<div",
        u" class=",
        u" id=",
        u"ad",
        u"<script>",
        u"</script>",
        u"<style>",
        u"</style>",
        u"<!DOCTYPE ",
        u"html",
        u" PUBLIC ",
        u" SYSTEM ",
        u"[CDATA[",
        u"]]>",
        u"]",
        u"<svg>",
        u"a",
        u"B",
        u"\u00e9",
        u"\u00c0",
        u"\u0416",
        u"\u0440\u0435\u043a",
        u"\u00e9t\u00e9",
        u"\u20ac",
        u"\U0001F600",
        u"\u4e2d",
        u"\u00ff",
    };
    // The seed is fixed, and the generator's numbers are defined by the C++ standard, so each run
    // tests the same pages. Adding or reordering pieces changes them all.
    std::mt19937 rnd(20261218);
    for (const char* charset : {"utf-8", "windows-1251", "koi8-r", "iso-8859-1"}) {
        // Each set draws from the pieces it can write.
        std::vector<std::u16string> usable;
        auto codec = html_test::codecs()->get_codec(charset);
        for (const auto& p : pieces) {
            const auto bytes = encode(charset, p);
            if (*codec->decode(bytes.data(), bytes.size()) == p)
                usable.push_back(p);
        }
        for (int n = 0; n < 400; ++n) {
            std::u16string page;
            // From 1 to 40 pieces, so a page is never empty.
            const int length = 1 + static_cast<int>(rnd() % 40);
            for (int i = 0; i < length; ++i)
                page += usable[rnd() % usable.size()];
            const std::string body = encode(charset, page);
            expect_same(charset, body, std::string(charset) + " page " + std::to_string(n));
            // Stops at the first failing page, whose label gives the encoding and number, instead
            // of reporting hundreds more.
            if (HasFailure())
                return;
        }
    }
}

} // namespace
