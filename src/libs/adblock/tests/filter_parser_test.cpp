/*
 * Checks how one line of a filter list becomes a filter: its anchors, its literal or regular
 * expression pattern, its options, and the hashes that file it in an index. parse_expression fills
 * a complete filter, while parse_expression_info records the position and the hashes of the
 * eight-byte windows in the line's tokens. The last test pins the arithmetic of those hashes, on
 * which both the rolling update and the choice of the smallest window depend.
 */
#include "adblock/filter.h"

#include <gtest/gtest.h>

namespace {

using zradb::filter;

// A refused line fails the test but still returns the filter, so the caller's checks run on it as
// well.
filter parse(const std::string& line)
{
    zradb::filter_parser parser("list.txt");
    filter f;
    EXPECT_TRUE(parser.parse_expression(line, f)) << line;
    return f;
}

struct parse_case {
    const char* line;
    std::uint32_t flags;
    const char* pattern;
    const char* text;
};

TEST(filter_parser, builds_patterns_and_anchors)
{
    using namespace zradb;
    const parse_case cases[] = {
        {"||ads.example.test^", domain_anchor,
         R"(^(?:https?://)?(?:www\.)?(?:[-a-zA-Z0-9.]+\.)?ads\.example\.test[^-a-zA-Z0-9.%])",
         "||ads.example.test^"},
        {"/adserver/*.gif|", end_anchor, R"(/adserver/.*\.gif$)", "/adserver/*.gif|"},
        {"|https://banner.", simple | start_anchor, "https://banner.", "|https://banner."},
        {"*/track?*", simple, "/track?", "/track?"},
        {"*", 0, ".*", "*"},
        {"|", simple | start_anchor, "", "|"},
        {"||", simple | domain_anchor, "", "||"},
        {"|||x", simple | domain_anchor, "|x", "|||x"},
        {"a$b(c)+d.e?f[g\\h{i|j}k*^", 0, R"(a\$b\(c\)\+d\.e\?f\[g\\h\{i\|j\}k.*[^-a-zA-Z0-9.%])",
         "a$b(c)+d.e?f[g\\h{i|j}k*^"},
        {"|start*end|", start_anchor | end_anchor, "^start.*end$", "|start*end|"},
        {"\xe4\xbd\xa0/]&=*x", 0, "\xe4\xbd\xa0/]&=.*x", "\xe4\xbd\xa0/]&=*x"},
    };
    for (const auto& c : cases) {
        // The "$" case is an expression only when nothing follows as options.
        zradb::filter_parser parser("list.txt");
        filter f;
        std::string line = c.line;
        // parse_expression would take what follows "$" as options, so this row calls the
        // transformation directly and its flags and text go unchecked.
        if (line.find('$') != std::string::npos) {
            std::string expected = parser.transform_to_posix(line, false, false, false);
            EXPECT_EQ(expected, c.pattern) << line;
            continue;
        }
        ASSERT_TRUE(parser.parse_expression(line, f)) << line;
        EXPECT_EQ(f.flags, c.flags) << line;
        EXPECT_EQ(f.pattern, c.pattern) << line;
        EXPECT_EQ(f.text, c.text) << line;
    }
}

TEST(filter_parser, reads_options)
{
    // A named option becomes true and one with "~" false; an option the line doesn't name stays
    // indeterminate, which lets matching tell "not asked" from "refused".
    auto f = parse("banner$image,~third-party");
    EXPECT_TRUE(f.options.image);
    EXPECT_FALSE(f.options.third_party);
    EXPECT_TRUE(boost::logic::indeterminate(f.options.script));
    EXPECT_TRUE(boost::logic::indeterminate(f.options.document));

    // When an option is named twice, the later mention wins.
    f = parse("banner$image,~image");
    EXPECT_FALSE(f.options.image);

    // Domains are split at "|" and sorted into included and excluded by their "~"; the blank
    // before "script" is dropped.
    f = parse("banner$domain=a.test|~b.a.test|, script");
    EXPECT_EQ(f.options.domains, std::vector<std::string>{"a.test"});
    EXPECT_EQ(f.options.excluded_domains, std::vector<std::string>{"b.a.test"});
    EXPECT_TRUE(f.options.script);

    // A bare "~" is kept as an excluded domain with an empty name, while "domain" without a value
    // below adds nothing.
    f = parse("banner$domain=~");
    EXPECT_TRUE(f.options.domains.empty());
    EXPECT_EQ(f.options.excluded_domains, std::vector<std::string>{""});

    f = parse("banner$domain");
    EXPECT_TRUE(f.options.domains.empty());
    EXPECT_TRUE(f.options.excluded_domains.empty());

    // "thirdparty" is accepted without its hyphen, and a second domain option adds to the first
    // instead of replacing it.
    f = parse("x$object-subrequest,~thirdparty,domain=a.test,domain=~c.test,subdocument,~stylesheet,"
              "xmlhttprequest");
    EXPECT_TRUE(f.options.object_subrequest);
    EXPECT_FALSE(f.options.third_party);
    EXPECT_EQ(f.options.domains, std::vector<std::string>{"a.test"});
    EXPECT_EQ(f.options.excluded_domains, std::vector<std::string>{"c.test"});
    EXPECT_TRUE(f.options.subdocument);
    EXPECT_FALSE(f.options.stylesheet);
    EXPECT_TRUE(f.options.xmlhttprequest);
    EXPECT_FALSE(f.options.match_case);
}

TEST(filter_parser, refuses_unusable_lines)
{
    zradb::filter_parser parser("list.txt");
    std::vector<std::shared_ptr<zradb::expression_info>> list;
    filter f;
    // Each line is refused as a whole: an option the parser doesn't take discards the filter
    // rather than widening it to requests it was not meant for.
    for (const char* line : {"", "banner$popup", "banner$match-case", "ads$$", "$image"}) {
        EXPECT_FALSE(parser.parse_expression_info(line, 0, list)) << line;
    }
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(parser.parse_expression("banner$popup", f));
    EXPECT_FALSE(parser.parse_expression("", f));
    // The empty expression is refused for the index only.
    EXPECT_TRUE(parser.parse_expression("$image", f));
}

TEST(filter_parser, splits_options_at_commas)
{
    zradb::filter_parser parser("list.txt");
    // Five pieces come out of the commas; the empty one and "=x", which has no name, are dropped.
    // Blanks around names and values go, but "~" stays part of the name.
    auto pairs = parser.split_by_comma(" image ,,=x, domain = a.test|b.test ,~script");
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], std::make_pair(std::string("image"), std::string()));
    EXPECT_EQ(pairs[1], std::make_pair(std::string("domain"), std::string("a.test|b.test")));
    EXPECT_EQ(pairs[2], std::make_pair(std::string("~script"), std::string()));
}

// The set drops duplicates and sorts, so its first element is the smallest hash. The arbitrary 42
// shows that the position is stored as given.
std::set<std::uint64_t> hashes_of(const std::string& line)
{
    zradb::filter_parser parser("list.txt");
    std::vector<std::shared_ptr<zradb::expression_info>> list;
    EXPECT_TRUE(parser.parse_expression_info(line, 42, list));
    EXPECT_EQ(list.at(0)->position, 42);
    return {list.at(0)->hashes.begin(), list.at(0)->hashes.end()};
}

TEST(filter_parser, cuts_index_windows_without_anchor_bars)
{
    // Tokens "defghijk" (1 window) and "lmnopqrstu" (3 windows); "abc" is too short.
    EXPECT_EQ(hashes_of("abc*defghijk^lmnopqrstu").size(), 4u);
    EXPECT_TRUE(hashes_of("abcdefg").empty());
    // With the bar the line has eight bytes, but the bar is an anchor and the seven letters left
    // fill no window.
    EXPECT_TRUE(hashes_of("abcdefg|").empty());
    EXPECT_TRUE(hashes_of("||1rx.io^").empty());
    auto h = hashes_of("||ads.example.test^$script");
    EXPECT_EQ(h.size(), 9u); // "ads.example.test" has 16 - 8 + 1 windows
    // "." sorts before letters and digits, so the window starting with it is the smallest of the
    // nine.
    EXPECT_EQ(*h.begin(), zradb::window_hash(".example"));
    EXPECT_EQ(hashes_of("|http://ads.").size(), 4u);
}

TEST(filter_parser, window_hash_rolls_and_orders_like_text)
{
    const std::string text = "http://\xff\x80some.example.test/path";
    std::uint64_t h = zradb::window_hash(text.data());
    for (std::size_t i = 1; i + 8 <= text.size(); ++i) {
        // The window moves from i - 1 to i: byte i - 1 leaves on the left and byte i + 7 enters on
        // the right. The bytes 0xff and 0x80 in the text check that high bytes cancel out exactly.
        h = zradb::roll_hash(h, text[i - 1], text[i + 7]);
        EXPECT_EQ(h, zradb::window_hash(text.data() + i)) << i;
    }
    EXPECT_LT(zradb::window_hash(".example"), zradb::window_hash("ads.exam"));
    // The window is always eight bytes and doesn't end at a NUL. The last byte weighs 1 and the
    // one before it 127, which makes the first byte weigh heaviest in comparisons.
    EXPECT_EQ(zradb::window_hash("\0\0\0\0\0\0\0\x01"), 1u);
    EXPECT_EQ(zradb::window_hash("\0\0\0\0\0\0\x01\0"), 127u);
}

} // namespace
