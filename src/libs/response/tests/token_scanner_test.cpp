/*
 * Checks how the token scanner gathers text from a page and how it hides elements that a filter
 * list matches. Most tests hand a scanner to parse(), which runs it through the HTML parser, and
 * then look at what the scanner stored or at the page written back. The hiding tests share one
 * fake list engine between the fixture's scanner and its copies, while the last test loads a real
 * list file. A scanner keeps its findings between calls, so table rows start from a new one or
 * from an unused copy.
 */
#include "html/parser.h"
#include "response/token_scanner.h"
#include "response_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace response_test;

// Lossy on purpose of plain output: each UTF-16 unit from 0x80 up turns into one '?', so a
// surrogate pair gives two.
std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::vector<std::string> texts_of(const br::token_scanner& s)
{
    std::vector<std::string> out;
    for (const auto& t : s.texts) {
        out.push_back(narrow(t));
    }
    return out;
}

// Runs a UTF-8 page through the real parser with the scanner; returns the
// page as written back (the input itself when nothing changed).
std::string parse(const std::shared_ptr<br::token_scanner>& scanner, const std::string& page)
{
    auto parser = protocol::html::parser_factory::create_parser(codecs(), scanner);
    std::string charset;
    std::shared_ptr<std::string> out;
    const bool changed = parser->parse_and_adapt("text/html", "utf-8",
                                                 std::make_shared<const std::string>(page), charset, out);
    // Falls back to the input when the parser reports no change, so a caller can compare with its
    // own page to see that nothing was rewritten.
    return changed && out ? *out : page;
}

// Text collection is off in a new scanner, as the last check of collected_text shows, so it has to
// be switched on here.
std::shared_ptr<br::token_scanner> collecting()
{
    auto s = std::make_shared<br::token_scanner>();
    s->collect_text = true;
    return s;
}

TEST(token_scanner, text_normalisation)
{
    // `before` is what the output already holds, because the payload is appended to it. With
    // splitting on, a run of URL punctuation counts as one blank: "//a%20b" gives "a 20b", since
    // '%' separates and the escape is not decoded.
    const struct {
        std::u16string before;
        std::u16string source;
        bool split;
        std::u16string after;
    } rows[] = {
        {u"", u"  Hello\n\tworld  ", false, u"Hello world"},
        {u"x", u"  y", false, u"x y"}, // leading blanks give a space only after text
        {u"x", u"y", false, u"xy"},
        {u"", u" \t\r\n\f ", false, u""}, // only separators: nothing
        {u"", u"a/b.c-d?e=f", true, u"a b c d e f"},
        {u"", u"a/b.c-d?e=f", false, u"a/b.c-d?e=f"},
        {u"", u"//a%20b&c,d;e:f_g//", true, u"a 20b c d e f g"},
        {u"", u"a\u00a0b", false, u"a\u00a0b"}, // non-ASCII space is text
    };
    for (const auto& row : rows) {
        std::u16string out = row.before;
        br::get_textual_payload(row.source, out, row.split);
        EXPECT_EQ(out, row.after) << narrow(row.source);
    }
    std::vector<std::u16string> words;
    // Words keep their case here ("Box"), although the list engine is later offered them in lower
    // case.
    br::construct_attributes(u"  ad  Box\tbanner\n", words);
    EXPECT_EQ(words, (std::vector<std::u16string>{u"ad", u"Box", u"banner"}));
}

TEST(token_scanner, collected_text)
{
    // Attribute order matters for meta but not for input: a content seen before its name yields
    // nothing, while a hidden input's value is dropped whether type stands before or after it.
    // Skipped script also swallows "tail", and collecting resumes at the next tag.
    const struct {
        const char* name;
        const char* page;
        bool scan_links;
        bool scan_js;
        std::vector<std::string> texts;
    } rows[] = {
        {"paragraph", "<p>  Hello\n\tworld  </p>", false, false, {"Hello world"}},
        {"script skipped, and the text after it too",
         "<p>a<script>var x=1;</script>tail<b>b</b>",
         false,
         false,
         {"a", "b"}},
        {"script collected", "<script>var x</script>", false, true, {"var x"}},
        {"noscript is script", "<noscript>n</noscript>", false, false, {}},
        {"style skipped", "<style>p{}</style><i>i</i>", false, false, {"i"}},
        {"meta name first", "<meta name=description content='A  b'>", false, false, {"A b"}},
        {"meta content first", "<meta content='A b' name=description>", false, false, {}},
        {"meta keywords before description",
         "<meta name=keywords content=k><meta name=description content=d>",
         false,
         false,
         {"k", "d"}},
        {"hidden input", "<input value=secret type=hidden><input type=hidden value=s2>", false, false, {}},
        {"text input", "<input type=text value='  go  '>", false, false, {"go"}},
        {"anchor without links", "<a title='T' href='http://x.test/a-b'>", false, false, {"T"}},
        {"anchor with links",
         "<a title='T' href='http://x.test/a-b'>",
         true,
         false,
         {"T", "http://x.test/a-b"}},
        {"alt, value and item title",
         "<img alt=A><button value=V><div data-context-item-title=D>",
         false,
         false,
         {"A", "V", "D"}},
    };
    for (const auto& row : rows) {
        // Texts pile up in the scanner, so a shared one would carry a row's words into the next.
        auto s = collecting();
        s->scan_links = row.scan_links;
        s->scan_javascript = row.scan_js;
        parse(s, row.page);
        EXPECT_EQ(texts_of(*s), row.texts) << row.name;
    }
    // Links split at URL punctuation when asked.
    auto s = collecting();
    s->scan_links = true;
    // Each run of punctuation becomes a single space, so "://" in the link leaves just one between
    // "http" and "x".
    s->parse_links = true;
    parse(s, "<a href='http://x.test/a-b?q=1'>");
    EXPECT_EQ(texts_of(*s), (std::vector<std::string>{"http x test a b q 1"}));
    // Nothing at all without collect_text.
    auto quiet = std::make_shared<br::token_scanner>();
    parse(quiet, "<p title=t>words</p>");
    EXPECT_TRUE(quiet->texts.empty());
}

// Fixture whose scanner and fake engine are already joined; tests change `lists` to steer matches
// and read back what was offered.
struct hiding : ::testing::Test {
    std::shared_ptr<fake_tag_scanner> lists = std::make_shared<fake_tag_scanner>();
    std::shared_ptr<br::token_scanner> scanner = std::make_shared<br::token_scanner>();

    hiding()
    {
        // Must be lower case: the fake compares exactly, and the scanner offers "AdBox" as
        // "adbox".
        lists->words = {"adbox", "banner"};
        scanner->tag_scanner = lists;
        scanner->enabled_kinds.set(zradb::adblock_kind);
        scanner->page_host = "www.news.test";
    }
};

TEST_F(hiding, offered_words_and_hidden_attributes)
{
    const std::string out = parse(scanner, "<div class='x AdBox' style='color:red' data-k=v>ad</div>"
                                           "<span id=' '>s</span><p>plain</p><IMG ID=Banner>");
    ASSERT_EQ(lists->offered.size(), 2u); // blank id and no attributes: never offered
    EXPECT_EQ(lists->offered[0].name, "div");
    EXPECT_EQ(lists->offered[0].classes, (std::vector<std::string>{"x", "adbox"}));
    EXPECT_EQ(lists->offered[1].name, "img");
    EXPECT_EQ(lists->offered[1].ids, (std::vector<std::string>{"banner"}));
    EXPECT_EQ(lists->hosts[0], "www.news.test");
    // A hidden tag is written anew: lower-case name, quoted values, the old style dropped and the
    // hiding one put last, with the class keeping its case. The untouched span keeps its single
    // quotes. Matched rules follow in page order.
    EXPECT_EQ(out, "<div class=\"x AdBox\" data-k=\"v\" style=\"display:none;\">ad</div>"
                   "<span id=' '>s</span><p>plain</p><img id=\"Banner\" style=\"display:none;\">"
                   "\r\n<!--\r\n\r\nThis HTML was scanned by Halvetra, matched filters:\r\n\r\n"
                   "\teasylist.txt:adbox\r\n\teasylist.txt:banner\r\n\r\n-->\r\n");
}

TEST_F(hiding, mangling)
{
    // A mangled attribute leaves its place and returns after the style, id before class; one that
    // is not mangled stays where it was.
    const struct {
        bool id;
        bool cls;
        const char* expected;
    } rows[] = {
        {false, false, "<div class=\"adbox\" id=\"i\" data-k=\"v\" style=\"display:none;\">"},
        {false, true, "<div id=\"i\" data-k=\"v\" style=\"display:none;\" class=\"hvmangled\">"},
        {true, false, "<div class=\"adbox\" data-k=\"v\" style=\"display:none;\" id=\"hvmangled\">"},
        {true, true, "<div data-k=\"v\" style=\"display:none;\" id=\"hvmangled\" class=\"hvmangled\">"},
    };
    for (const auto& row : rows) {
        // The copy shares the fake engine and keeps the host and enabled kinds; the fixture's
        // scanner has parsed nothing here, so no matches come along.
        auto s = std::make_shared<br::token_scanner>(*scanner);
        s->mangle_id = row.id;
        s->mangle_class = row.cls;
        const std::string out = parse(s, "<div class=adbox style=x id=i data-k=v>");
        // The closing comment begins with a line break, so cutting at the first one leaves the tag
        // alone.
        EXPECT_EQ(out.substr(0, out.find("\r\n")), row.expected);
    }
}

TEST_F(hiding, nothing_hidden_or_nothing_enabled_leaves_the_page)
{
    const std::string page = "<div class=other>x</div>";
    EXPECT_EQ(parse(scanner, page), page);
    auto off = std::make_shared<br::token_scanner>(*scanner);
    off->enabled_kinds.reset();
    // Forgets the tags of the first parse, so that the final check speaks for the disabled scanner
    // only.
    lists->offered.clear();
    EXPECT_EQ(parse(off, "<div class=adbox>x</div>"), "<div class=adbox>x</div>");
    EXPECT_TRUE(lists->offered.empty());
}

TEST(token_scanner, end_comment_cannot_be_closed_by_a_filter)
{
    // Calls eof directly with a hand-made match, so the rule texts can hold anything.
    br::token_scanner s;
    zradb::response::additional_info info;
    info.matched_rules = {"list.txt:a-->b", "list.txt:c--!>d", "list.txt:---", "list.txt:caf\xc3\xa9 \xff"};
    s.matches.push_back(info);
    std::u16string out;
    s.eof(out);
    // 12 is the length of the searched text: eight characters and two CRLF pairs.
    const std::u16string body = out.substr(out.find(u"filters:\r\n\r\n") + 12);
    EXPECT_EQ(body, u"\tlist.txt:a- -&gt;b\r\n\tlist.txt:c- -!&gt;d\r\n\tlist.txt:- - -\r\n"
                    u"\tlist.txt:caf\u00e9 \ufffd\r\n\r\n-->\r\n");
    // The only "--" and ">" left are those of the comment's own frame.
    EXPECT_EQ(out.find(u"-->"), out.size() - 5);
}

TEST(token_scanner, real_hiding_lists)
{
    temp_dir dir;
    zradb::config settings;
    settings.temp_folder = (dir.path() / "tmp").string();
    std::filesystem::create_directories(settings.temp_folder);
    // The first rule applies on any site; the second is tied to news.test, so page_host below has
    // to name that host. Its third '#' starts the id selector.
    settings.adblock_files = {
        dir.write("easylist.txt", "[Adblock Plus 2.0]\n##.adbox\nnews.test###top-ad\n")};
    auto s = std::make_shared<br::token_scanner>();
    s->tag_scanner = zradb::scanner_factory::get_tag_scanner(settings);
    s->enabled_kinds.set(zradb::adblock_kind);
    s->page_host = "news.test";
    const std::string out = parse(s, "<p class=AdBox>a</p><p id=top-ad>b</p>");
    EXPECT_NE(out.find("<p class=\"AdBox\" style=\"display:none;\">a</p>"), std::string::npos) << out;
    EXPECT_NE(out.find("<p id=\"top-ad\" style=\"display:none;\">b</p>"), std::string::npos) << out;
    EXPECT_NE(out.find("easylist.txt:adbox\r\n"), std::string::npos) << out;
    // One entry per hidden tag, here the two paragraphs.
    EXPECT_EQ(s->matches.size(), 2u);
}

} // namespace
