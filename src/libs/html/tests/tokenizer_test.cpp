/*
 * Runs the tokenizer over UTF-16 text and compares what it yields with expected tokens written as
 * short strings. Most tests go through tokenize(), which sets the starting state and the last
 * start tag, pulls tokens until the end of the text and turns each into a line with describe(). On
 * the way it checks that the source ranges of the tokens join up without a gap. The remaining
 * tests call the tokenizer directly, to look at ranges, repeated ends, refused characters, an
 * invalid state and the lookahead.
 */
#include "html/tokenizer.h"
#include "support.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using protocol::html::input;
using protocol::html::token;
using protocol::html::token_type;
using protocol::html::tokenizer;
using state = tokenizer::state;

// Takes a string object, not a bare literal, so a caller can give a length and keep an embedded
// U+0000.
std::shared_ptr<input> make_input(std::u16string text)
{
    auto in = std::make_shared<input>();
    in->buffer = std::make_shared<std::u16string>(std::move(text));
    return in;
}

// One line per token: S:name[attr=value,...]/ E:name C:chars M:comment D:name|public|system|q EOF
std::string describe(const token& t)
{
    using html_test::narrow;
    // Units from 0x80 up come out of narrow() as '?', so these strings cannot tell one non-ASCII
    // character from another.
    switch (t.type) {
    case token_type::start_tag:
    case token_type::end_tag: {
        std::string s = (t.type == token_type::start_tag ? "S:" : "E:") + narrow(t.name);
        if (!t.attributes.empty()) {
            s += "[";
            for (std::size_t i = 0; i < t.attributes.size(); ++i)
                s += (i ? "," : "") + narrow(t.attributes[i].name) + "=" + narrow(t.attributes[i].value);
            s += "]";
        }
        return s + (t.self_closing ? "/" : "");
    }
    case token_type::character:
        // A character token keeps its text in name, the field that holds the tag name in other
        // tokens.
        return "C:" + narrow(t.name);
    case token_type::comment:
        return "M:" + narrow(t.comment);
    case token_type::doctype:
        // A missing identifier and an empty one both leave nothing between the bars. Only the q
        // shows that the doctype was incomplete or malformed.
        return "D:" + narrow(t.name) + "|" + narrow(t.public_identifier) + "|" + narrow(t.system_identifier) +
               (t.force_quirks ? "|q" : "");
    case token_type::eof:
        return "EOF";
    default:
        return "?";
    }
}

// Tokenizes the whole text starting in `s` (with `last` as the last start
// tag) and checks that the token ranges cover the text without gap.
std::vector<std::string> tokenize(const std::u16string& text, state s = state::data,
                                  std::u16string last = u"")
{
    tokenizer tok(make_input(text));
    tok.set_state(s);
    // In the raw text states an end tag counts only if its name matches this one, so those tests
    // must set it. In the data state it can stay empty.
    tok.set_last_start_tag(last);
    std::vector<std::string> out;
    std::uint64_t covered = 0;
    for (;;) {
        token t;
        tok.get_token(t);
        // Each token must begin where the one before ended. This is what lets a caller copy the
        // source of unchanged tokens without losing or repeating a unit.
        EXPECT_EQ(t.begin, covered) << describe(t);
        covered = t.end;
        out.push_back(describe(t));
        if (t.type == token_type::eof)
            break;
    }
    // The end token must reach the end of the text, even when an unfinished tag was dropped. For
    // "<div" the only token is EOF, and it covers all four units.
    EXPECT_EQ(covered, text.size());
    return out;
}

using list = std::vector<std::string>;

struct row {
    std::u16string text;
    list tokens;
    state start = state::data;
};

TEST(tokenizer, data_and_tags)
{
    // Character references stay as written, both in text and in attribute values. A tag cut off by
    // the end of the text gives no token of its own. In an unquoted value '/' is an ordinary
    // character, so a=b/ has the value b/ and the tag is not self-closing.
    const std::vector<row> rows = {
        {u"a&amp;b", {"C:a&amp;b", "EOF"}},
        {u"<A HREF=x HREF=y>", {"S:a[href=x]", "EOF"}}, // the first of a repeated name counts
        {u"<a b=1 c=2 b=3 c=4 d=5>", {"S:a[b=1,c=2,d=5]", "EOF"}},
        {u"<div", {"EOF"}},
        {u"<a href=", {"EOF"}},
        {u"</>x", {"C:x", "EOF"}},
        {u"</>", {"C:", "EOF"}}, // no tag: a token of no text keeps its bytes
        {u"<?php x ?>", {"M:?php x ?", "EOF"}},
        {u"<![CDATA[a]]]><b>", {"C:a]", "S:b", "EOF"}},
        {u"<![CDATA[x", {"C:x", "EOF"}},
        {u"<p>a<b", {"S:p", "C:a", "EOF"}},
        {u"a < b", {"C:a < b", "EOF"}},
        {u"<3", {"C:<3", "EOF"}},
        {u"</ x>y", {"M: x", "C:y", "EOF"}},
        {u"<!>", {"M:", "EOF"}},
        {u"<!x>", {"M:x", "EOF"}},
        {u"<br/>", {"S:br/", "EOF"}},
        {u"</p a=\"b\"/>", {"E:p[a=b]/", "EOF"}},
        {u"<p a=b/>", {"S:p[a=b/]", "EOF"}},
        {u"<img src='a.png' alt=x />", {"S:img[src=a.png,alt=x]/", "EOF"}},
        {u"<a b='x&y' c=\"&lt;\" d=e&f>", {"S:a[b=x&y,c=&lt;,d=e&f]", "EOF"}},
        {u"<a b c = d e='f'g>", {"S:a[b=,c=d,e=f,g=]", "EOF"}},
        {u"<a \"b=1 'c'=2 <d>", {"S:a[\"b=1,'c'=2,<d=]", "EOF"}},
        {u"<a =b>", {"S:a[=b=]", "EOF"}},
        {u"<DIV Class=X>", {"S:div[class=X]", "EOF"}},
        {u"<a\u00C9>", {"S:a?", "EOF"}},
        {u"x\ty\fz", {"C:x\ty\fz", "EOF"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tokenize(r.text, r.start), r.tokens) << html_test::narrow(r.text);
}

TEST(tokenizer, comments_and_doctypes)
{
    // A doctype that is cut off, lacks the identifier its keyword announces or has an unknown word
    // gets the quirks flag. A '>' inside a quoted identifier ends the doctype at once: PUBLIC "a>
    // keeps a as the identifier and sets the flag.
    const std::vector<row> rows = {
        {u"<!-- a -->", {"M: a ", "EOF"}},
        {u"<!---->", {"M:", "EOF"}},
        {u"<!-->", {"M:", "EOF"}},
        {u"<!--->", {"M:", "EOF"}},
        {u"<!-- a -- b -->", {"M: a -- b ", "EOF"}},
        {u"<!-- a --!>x", {"M: a ", "C:x", "EOF"}},
        {u"<!-- a --!-->", {"M: a --!", "EOF"}},
        {u"<!-- a ---->", {"M: a --", "EOF"}},
        {u"<!-- open", {"M: open", "EOF"}},
        {u"<!-", {"M:-", "EOF"}},
        {u"<!DOCTYPE html>", {"D:html||", "EOF"}},
        {u"<!doctype HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" 'http://x/y'>",
         {"D:html|-//W3C//DTD HTML 4.01//EN|http://x/y", "EOF"}},
        {u"<!DOCTYPE html SYSTEM \"about:legacy-compat\">", {"D:html||about:legacy-compat", "EOF"}},
        {u"<!DOCTYPE html SYSTEM>", {"D:html|||q", "EOF"}},
        {u"<!DOCTYPE html bogus>x", {"D:html|||q", "C:x", "EOF"}},
        {u"<!DOCTYPE>", {"D:|||q", "EOF"}},
        {u"<!DOCTYPE html", {"D:html|||q", "EOF"}},
        {u"<!DOCTYPE html PUBLIC \"a>", {"D:html|a||q", "EOF"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tokenize(r.text, r.start), r.tokens) << html_test::narrow(r.text);
}

TEST(tokenizer, raw_text_states)
{
    struct raw_row {
        std::u16string text;
        state start;
        std::u16string last;
        list tokens;
    };
    // The name must match in full, in either case, so SCRIPTX stays text under script. Inside a
    // script comment an inner script start tag makes the next script end tag part of the text, and
    // the element ends at the one after. Without that inner start tag the first end tag closes it.
    // Plaintext has no end tag.
    const std::vector<raw_row> rows = {
        {u"</SCRIPTX>", state::script_data, u"script", {"C:</SCRIPTX>", "EOF"}},
        {u"</Script>", state::script_data, u"script", {"E:script", "EOF"}},
        {u"if (a<b) x();</script><p>",
         state::script_data,
         u"script",
         {"C:if (a<b) x();", "E:script", "S:p", "EOF"}},
        {u"<!--<script>x</script>-->y</script>",
         state::script_data,
         u"script",
         {"C:<!--<script>x</script>-->y", "E:script", "EOF"}},
        {u"<!-- a --></script>", state::script_data, u"script", {"C:<!-- a -->", "E:script", "EOF"}},
        {u"<!--</script>", state::script_data, u"script", {"C:<!--", "E:script", "EOF"}},
        {u"<b>x&amp;</b></title>", state::rcdata, u"title", {"C:<b>x&amp;</b>", "E:title", "EOF"}},
        {u"a</title x=y>", state::rcdata, u"title", {"C:a", "E:title[x=y]", "EOF"}},
        {u"a</style/>", state::rawtext, u"style", {"C:a", "E:style/", "EOF"}},
        {u"a</sty", state::rawtext, u"style", {"C:a</sty", "EOF"}},
        {u"</plaintext><p>", state::plaintext, u"plaintext", {"C:</plaintext><p>", "EOF"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tokenize(r.text, r.start, r.last), r.tokens) << html_test::narrow(r.text);
}

TEST(tokenizer, carriage_returns_keep_their_source_range)
{
    tokenizer tok(make_input(u"x\r\ny"));
    token t;
    tok.get_token(t);
    EXPECT_EQ(t.type, token_type::character);
    // The carriage return becomes a line feed and the line feed after it is kept, so four source
    // units give four units of text and the range is 0 to 4.
    EXPECT_EQ(t.name, u"x\n\ny");
    EXPECT_EQ(t.begin, 0u);
    EXPECT_EQ(t.end, 4u);
}

TEST(tokenizer, eof_repeats_with_empty_range_at_the_end)
{
    tokenizer tok(make_input(u"<p>x<div"));
    token t;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> eofs;
    // The first two calls give the p tag (0 to 3) and the text x (3 to 4). The other four give
    // EOF.
    for (int i = 0; i < 6; ++i) {
        tok.get_token(t);
        if (t.type == token_type::eof)
            eofs.emplace_back(t.begin, t.end);
    }
    // ASSERT stops the test here, since the next line reads the first element.
    ASSERT_EQ(eofs.size(), 4u);
    EXPECT_EQ(eofs[0], std::make_pair(std::uint64_t{4}, std::uint64_t{8})); // the unfinished "<div"
    for (std::size_t i = 1; i < eofs.size(); ++i)
        EXPECT_EQ(eofs[i], std::make_pair(std::uint64_t{8}, std::uint64_t{8}));
}

TEST(tokenizer, refused_units_cancel_tokenizing)
{
    const std::string nul = "html::input - U+0000 is found embedded in the stream, parsing canceled";
    const std::string control = "html::input - unicode control character or non-character found embedded in "
                                "the stream, parsing canceled";
    // Rows with U+0000 pass a length, because the plain constructor would stop at that unit.
    // U+000B is refused, while the form feed in the first table passes as text.
    const std::vector<std::pair<std::u16string, std::string>> rows = {
        {std::u16string(u"a\0b", 3), nul},
        {std::u16string(u"<a b=\"\0\">", 9), nul},
        {u"a\u0085b", control},
        {u"<p\u0001>", control},
        {u"x\u000B", control},
        {u"<!-- \u007F -->", control},
        {u"\uFDD0", control},
        {u"\uFFFE", control},
        {u"<!DOCTYPE \uFFFF>", control},
    };
    for (const auto& [text, message] : rows) {
        tokenizer tok(make_input(text));
        try {
            token t;
            // Good tokens may come before the refused unit, so one call might not reach it. Ten
            // are more than these short texts need.
            for (int i = 0; i < 10; ++i)
                tok.get_token(t);
            // This does not end the test, so the remaining rows still run.
            ADD_FAILURE() << html_test::narrow(text);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message) << html_test::narrow(text);
        }
    }
    // A U+0000 as the very last unit ends the text; surrogates pass.
    EXPECT_EQ(tokenize(std::u16string(u"ab\0", 3)), (list{"C:ab", "EOF"}));
    // One character outside the basic plane is two UTF-16 units, and narrow() writes a '?' for
    // each.
    EXPECT_EQ(tokenize(u"<p>\U0001F600"), (list{"S:p", "C:??", "EOF"}));
}

TEST(tokenizer, invalid_state_fails)
{
    tokenizer tok(make_input(u"x"));
    // The cast puts in a value that is no valid state. set_state takes it without complaint, and
    // the error comes from get_token.
    tok.set_state(static_cast<state>(70));
    token t;
    try {
        tok.get_token(t);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tokenizer::parse_token - cannot tokenize HTML, invalid state");
    }
}

TEST(tokenizer, lookahead_puts_back_what_it_read)
{
    // The first unit of the keyword is passed as an argument, so the input holds only the rest.
    // Here the mismatch is at the last unit, after five matches, and the position must still go
    // back to 0.
    auto in = make_input(u"OCTYPX");
    // The caller has read the first unit of the keyword already.
    EXPECT_FALSE(tokenizer::try_to_match_lookahead_string(u'd', *in, u"doctype", true));
    EXPECT_EQ(in->position, 0u);
    in->position = 0;
    auto in2 = make_input(u"OCTYPE html");
    EXPECT_TRUE(tokenizer::try_to_match_lookahead_string(u'D', *in2, u"doctype", true));
    // The six units of OCTYPE are consumed and the space after them is left to be read.
    EXPECT_EQ(in2->position, 6u);
    auto in3 = make_input(u"CDATA[");
    // With the last argument false, case matters, so CDATA does not match the lower-case pattern.
    EXPECT_FALSE(tokenizer::try_to_match_lookahead_string(u'[', *in3, u"[cdata[", false));
    EXPECT_EQ(in3->position, 0u);
}

TEST(tokenizer, token_factory_makes_one_unit_character)
{
    const auto t = protocol::html::token_factory::make_token_character(u'x');
    EXPECT_EQ(t.type, token_type::character);
    EXPECT_EQ(t.name, u"x");
    EXPECT_TRUE(t.attributes.empty());
    EXPECT_EQ(t.begin, 0u);
}

} // namespace
