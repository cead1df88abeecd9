/*
 * Sends whole pages through the tree builder and compares the bytes that come out with those that
 * went in. The builder offers tokens to an adapter. When the adapter answers true for a start tag,
 * that tag is written anew from its fields, and all else is copied from the source. Once a page
 * has changed, the adapter is asked at the end for a tail to append. The recording adapter plays
 * this part with a replaceable function, and run() joins input, output and builder for most tests.
 * The later tables check that the builder switches the tokenizer to raw text in the right places
 * and ends in the right insertion mode.
 */
#include "html/tree_builder.h"
#include "support.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

using protocol::html::input;
using protocol::html::output;
using protocol::html::token;
using protocol::html::token_type;
using protocol::html::tree_builder;

// Records what it is offered; `change` decides which tokens it rewrites.
class recording_adapter : public protocol::html::adapter {
public:
    // By default nothing is changed, so a test that only watches tokens need not set this.
    std::function<bool(token&)> change = [](token&) { return false; };
    std::u16string tail;
    std::vector<std::string> seen;
    int eof_calls = 0;

    bool adapt(token& t) override
    {
        // The token is recorded before change sees it, so seen holds what the tokenizer delivered,
        // even when the function then rewrites the token.
        seen.push_back(describe(t));
        return change(t);
    }
    void eof(std::u16string& text) override
    {
        ++eof_calls;
        text = tail;
    }

    // Attributes are left out here, unlike in the tokenizer tests. An end token would show as a
    // lone "?", and since no expected list has one, those lists also prove that the end of the
    // text is not offered to adapt().
    static std::string describe(const token& t)
    {
        using html_test::narrow;
        switch (t.type) {
        case token_type::start_tag:
            return "S:" + narrow(t.name);
        case token_type::end_tag:
            return "E:" + narrow(t.name);
        case token_type::character:
            return "C:" + narrow(t.name);
        case token_type::comment:
            return "M:" + narrow(t.comment);
        case token_type::doctype:
            return "D:" + narrow(t.name);
        default:
            return "?";
        }
    }
};

// changed is the answer of build(), and mode is the insertion mode in which the page ended.
struct run_result {
    std::string page;
    bool changed;
    tree_builder::insertion_mode mode;
};

run_result run(const std::u16string& text, const std::shared_ptr<protocol::html::adapter>& a,
               const std::string& charset = "utf-8")
{
    auto in = std::make_shared<input>();
    in->buffer = std::make_shared<std::u16string>(text);
    // Starts out null and is set by output_factory::create, which shares the string that the
    // output writes to.
    std::shared_ptr<std::string> destination;
    // Each char is widened on its own, which is enough for ASCII labels. The 0 says that there is
    // no byte order mark.
    protocol::character_encoding encoding{std::wstring(charset.begin(), charset.end()), 0};
    auto out = protocol::html::output_factory::create(html_test::codecs(), encoding, destination);
    tree_builder builder(in, out);
    const bool changed = builder.build(a);
    // The page is copied out only after build() returns. If it throws, the partial page is lost to
    // the caller, so the test for tokenizer errors sets up its own output.
    return {*destination, changed, builder.get_insertion_mode()};
}

std::string utf8(const std::u16string& s)
{
    // Expected bytes are made with a codec from the same factory that the output uses.
    return *html_test::codecs()->get_codec("utf-8")->encode(s.data(), s.size());
}

TEST(tree_builder, unchanged_pages_come_back_as_they_were)
{
    // These pages hold what a rewrite from token fields would lose: upper-case names, single or
    // missing quotes, CRLF, references, dropped tags and an unfinished attribute.
    const std::vector<std::u16string> pages = {
        u"<!DOCTYPE html>\r\n<HTML><Head><TITLE>a &amp; b</TITLE></head>\r\n"
        u"<body class='x' id=y data-q=\"1\"><!-- c --><p>caf\u00E9 &eacute; &#233;</p>\r\n</body></html>\r\n",
        u"<p>unfinished <a href=\"x",
        u"<script>if (a<b && c>d) { x = '</scr' + 'ipt>'; }</script><style>p>a{}</style>",
        u"<![CDATA[x]]><?pi?></ x><!x><br/>",
        u"<textarea><b></textarea><plaintext></plaintext><p>",
        u"\u4E2D\u6587 \U0001F600",
        u"",
    };
    for (const auto& page : pages) {
        auto a = std::make_shared<recording_adapter>();
        const auto r = run(page, a);
        EXPECT_EQ(r.page, utf8(page));
        EXPECT_FALSE(r.changed);
        // The tail is asked for only when something has changed.
        EXPECT_EQ(a->eof_calls, 0);
        // With no adapter at all too.
        EXPECT_EQ(run(page, nullptr).page, utf8(page));
    }
}

TEST(tree_builder, adapted_start_tags_are_written_from_their_fields)
{
    struct row {
        std::u16string source;
        std::string written;
    };
    // A rewritten tag has lower-case names and double quotes around each value, and an attribute
    // without a value gets an empty one. Values were not decoded when read, so an existing
    // reference is written back as it is, not escaped twice. In the third row the names "x, c' and
    // d< are dropped and only b=2 is left.
    const std::vector<row> rows = {
        {u"<IMG SRC='a.png' ALT=x />", "<img src=\"a.png\" alt=\"x\">"},
        // A quote inside a value must not end it: it is written as a reference.
        {u"<a title='say \"hi\"' href=\"a&amp;b\">", "<a title=\"say &quot;hi&quot;\" href=\"a&amp;b\">"},
        // Names that would break the tag are left out.
        {u"<a \"x=1 b=2 c'=3 d<=4>", "<a b=\"2\">"},
        {u"<input disabled>", "<input disabled=\"\">"},
    };
    for (const auto& r : rows) {
        auto a = std::make_shared<recording_adapter>();
        a->change = [](token& t) { return t.type == token_type::start_tag; };
        // The x and y around the tag show that the rewrite replaces exactly the source of the tag
        // and nothing beside it.
        const auto result = run(u"x" + r.source + u"y", a);
        EXPECT_EQ(result.page, "x" + r.written + "y");
        EXPECT_TRUE(result.changed);
    }
}

TEST(tree_builder, hiding_keeps_the_rest_of_the_page_and_appends_the_tail)
{
    auto a = std::make_shared<recording_adapter>();
    a->change = [](token& t) {
        if (t.type != token_type::start_tag || t.name != u"div")
            return false;
        // Appended last, so the style follows the attributes that the tag already had.
        t.attributes.push_back({u"style", u"display:none;"});
        return true;
    };
    a->tail = u"<!-- hidden -->";
    // The first div had id=ad and comes out with id="ad", because the whole tag is written anew,
    // not just the new attribute. The p and span tags keep their source.
    const auto r = run(u"<p>a</p><div id=ad>b</div>\r\n<div>c</div><span>d", a, "windows-1251");
    EXPECT_EQ(r.page,
              "<p>a</p><div id=\"ad\" style=\"display:none;\">b</div>\r\n<div style=\"display:none;\">c</div>"
              "<span>d<!-- hidden -->");
    EXPECT_EQ(a->eof_calls, 1);
}

// A hidden tag is rewritten over exactly its own source and means what it
// meant before; the tail goes only where it stays a comment.
TEST(tree_builder, hidden_tags_keep_their_meaning_and_their_neighbours)
{
    struct row {
        const char* name;
        std::u16string source;
        std::string written; // the tail "<!--t-->" is added when the page is changed
    };
    const std::string hidden = " style=\"display:none;\"";
    // A '/' is written back except on void elements such as img, since on a foreign element like
    // circle it closes the element. The tail is held back when the page ends inside a textarea or
    // plaintext, where it would be shown as text.
    const std::vector<row> rows = {
        {"a ']]>' before the tag stays", u"<p>a<![CDATA[x]]><div class=ad>advert</div>",
         "<p>a<![CDATA[x]]><div class=\"ad\"" + hidden + ">advert</div><!--t-->"},
        {"nor does a '</>'", u"</><b class=ad>", "</><b class=\"ad\"" + hidden + "><!--t-->"},
        {"an empty CDATA section", u"<![CDATA[]]><b class=ad>",
         "<![CDATA[]]><b class=\"ad\"" + hidden + "><!--t-->"},
        {"foreign elements keep their '/'", u"<svg><circle class=ad r=1 /><rect/></svg><p>x",
         "<svg><circle class=\"ad\" r=\"1\"" + hidden + "/><rect/></svg><p>x<!--t-->"},
        {"so do other non-void elements", u"<div class=ad />x", "<div class=\"ad\"" + hidden + "/>x<!--t-->"},
        {"void elements do not need it", u"<IMG class=ad SRC=a.png />",
         "<img class=\"ad\" src=\"a.png\"" + hidden + "><!--t-->"},
        {"the first of two class attributes counts", u"<div class=b class=ad>x</div>",
         "<div class=b class=ad>x</div>"},
        {"a later duplicate is left out", u"<div class=ad class=b>x</div>",
         "<div class=\"ad\"" + hidden + ">x</div><!--t-->"},
        {"no tail inside a textarea", u"<div class=ad>x</div><textarea>abc",
         "<div class=\"ad\"" + hidden + ">x</div><textarea>abc"},
        {"no tail inside plaintext", u"<div class=ad>x</div><plaintext>abc",
         "<div class=\"ad\"" + hidden + ">x</div><plaintext>abc"},
        {"a closed textarea takes it", u"<div class=ad>x</div><textarea>abc</textarea>",
         "<div class=\"ad\"" + hidden + ">x</div><textarea>abc</textarea><!--t-->"},
    };
    for (const auto& r : rows) {
        auto a = std::make_shared<recording_adapter>();
        a->change = [](token& t) {
            if (t.type != token_type::start_tag)
                return false;
            // The tokenizer keeps only the first of a repeated attribute, so class=b class=ad
            // shows b here and the tag is left alone.
            for (const auto& attribute : t.attributes) {
                if (attribute.name == u"class" && attribute.value == u"ad") {
                    t.attributes.push_back({u"style", u"display:none;"});
                    // Must return right after the push_back, which may move the vector's storage
                    // and leave the loop and its reference pointing at freed memory.
                    return true;
                }
            }
            return false;
        };
        a->tail = u"<!--t-->";
        EXPECT_EQ(run(r.source, a).page, r.written) << r.name;
    }
}

TEST(tree_builder, changes_without_a_true_answer_do_not_reach_the_page)
{
    auto a = std::make_shared<recording_adapter>();
    // The token comes by reference, so these edits do reach the builder's token. Without a true
    // answer the source is written all the same.
    a->change = [](token& t) {
        t.name = u"changed";
        t.attributes.clear();
        return false;
    };
    a->tail = u"never";
    const auto r = run(u"<A HREF=x>y</A>", a);
    EXPECT_EQ(r.page, "<A HREF=x>y</A>");
    EXPECT_EQ(a->eof_calls, 0);
}

TEST(tree_builder, only_start_tags_can_be_adapted)
{
    auto a = std::make_shared<recording_adapter>();
    // Answers true for text, which the serializer refuses. The p tag before it is answered false
    // and passes.
    a->change = [](token& t) { return t.type == token_type::character; };
    try {
        run(u"<p>x", a);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "html::serialize_token serialization of this type of token is not supported");
    }
    // The adapter was made outside the try block, so its count can be read after the error. The
    // builder did not get as far as the tail.
    EXPECT_EQ(a->eof_calls, 0);
}

TEST(tree_builder, tokenizer_errors_keep_what_was_written)
{
    // U+0085 is refused while the text after the i tag is being read. That text token is never
    // finished, so its c is not written, but the three tokens before it already are.
    auto in = std::make_shared<input>();
    in->buffer = std::make_shared<std::u16string>(u"<p>ab<i>c\u0085d");
    std::shared_ptr<std::string> destination;
    auto out = protocol::html::output_factory::create(html_test::codecs(), {L"utf-8", 0}, destination);
    tree_builder builder(in, out);
    EXPECT_THROW(builder.build(nullptr), std::runtime_error);
    EXPECT_EQ(*destination, "<p>ab<i>");
}

TEST(tree_builder, raw_text_elements_switch_the_tokenizer)
{
    struct row {
        std::u16string page;
        std::vector<std::string> tokens;
    };
    // The lists show what the adapter is offered, not what ends up in the tree: a frameset tag
    // that the builder ignores is still listed. Inside a frameset, script does not switch the
    // tokenizer, so a tag in its content is reported as a tag. The carriage return in the white
    // space row appears as a line feed.
    const std::vector<row> rows = {
        {u"<title><b>x</b></title><b>", {"S:title", "C:<b>x</b>", "E:title", "S:b"}},
        {u"<script>if (a<b) x();</script><p>", {"S:script", "C:if (a<b) x();", "E:script", "S:p"}},
        {u"<p><plaintext>a</plaintext><b>", {"S:p", "S:plaintext", "C:a</plaintext><b>"}},
        {u"<head></head><frameset><script>a<b>c</script>",
         {"S:head", "E:head", "S:frameset", "S:script", "C:a", "S:b", "C:c", "E:script"}},
        // ASCII white space between head and frameset is ignored ...
        {u"<head></head> \t\n\f\r<frameset><script>a<b>",
         {"S:head", "E:head", "C: \t\n\f\n", "S:frameset", "S:script", "C:a", "S:b"}},
        // ... other space characters are text, which opens the body, where
        // frameset is ignored and script is raw text again.
        {u"<head></head>\u2003<frameset><script>a<b>",
         {"S:head", "E:head", "C:?", "S:frameset", "S:script", "C:a<b>"}},
        {u"<textarea></p></textarea>", {"S:textarea", "C:</p>", "E:textarea"}},
        {u"<body><xmp><b></xmp><iframe><b></iframe><noembed><b></noembed>",
         {"S:body", "S:xmp", "C:<b>", "E:xmp", "S:iframe", "C:<b>", "E:iframe", "S:noembed", "C:<b>",
          "E:noembed"}},
        {u"<noscript><b></noscript><style>a<b</style>",
         {"S:noscript", "C:<b>", "E:noscript", "S:style", "C:a<b", "E:style"}},
        {u"<html></html><script>a<b>", {"S:html", "E:html", "S:script", "C:a<b>"}},
        {u"<frameset></frameset></html><noframes><b></noframes>",
         {"S:frameset", "E:frameset", "E:html", "S:noframes", "C:<b>", "E:noframes"}},
    };
    for (const auto& r : rows) {
        auto a = std::make_shared<recording_adapter>();
        // Only the recorded tokens matter here, so the result is dropped.
        run(r.page, a);
        EXPECT_EQ(a->seen, r.tokens) << html_test::narrow(r.page);
    }
}

TEST(tree_builder, insertion_modes)
{
    using mode = tree_builder::insertion_mode;
    // Each mode is the one left after the whole page. A lone p tag passes through the modes before
    // the body by itself and ends in_body. An open title stays in text, and its end tag returns to
    // the mode that was active before, in_head.
    const std::vector<std::pair<std::u16string, mode>> rows = {
        {u"", mode::initial},
        {u"<!DOCTYPE html>", mode::before_html},
        {u"<html>", mode::before_head},
        {u"<head>", mode::in_head},
        {u"<head><title>x", mode::text},
        {u"<head><title>x</title>", mode::in_head},
        {u"<head></head>", mode::after_head},
        {u"<head></head><link><script></script>", mode::after_head},
        {u"<p>", mode::in_body},
        {u"<body></body>", mode::after_body},
        {u"<body></body></html>", mode::after_after_body},
        {u"<body></body></html><p>", mode::in_body},
        {u"<frameset>", mode::in_frameset},
        {u"<frameset></frameset>", mode::after_frameset},
        {u"<frameset></frameset></html>", mode::after_after_frameset},
    };
    for (const auto& [page, expected] : rows)
        EXPECT_EQ(run(page, nullptr).mode, expected) << html_test::narrow(page);
}

TEST(tree_builder, a_lone_unfinished_tag_reaches_no_adapter)
{
    auto a = std::make_shared<recording_adapter>();
    const auto r = run(u"<a href=", a);
    // The tokenizer gives only an end token for this page, with a range over all eight units. That
    // range is how the unfinished tag still gets into the output.
    EXPECT_TRUE(a->seen.empty());
    EXPECT_EQ(r.page, "<a href=");
}

} // namespace
