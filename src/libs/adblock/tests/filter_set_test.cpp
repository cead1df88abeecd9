/*
 * Checks that a loaded list finds the right filter for an address, and that its shortcuts change
 * no answer. Filters with a token of at least eight bytes go into an index keyed by a window hash
 * and are read back from the file on first use; the others stay in memory and are tried after the
 * index. Single rules are tested through tables of filters and addresses. The walkers that replace
 * regular expressions are compared with Boost.Regex, and the indexed lookup with a plain search
 * written out here.
 */
#include "adblock/filter_set.h"
#include "list_helpers.h"

#include <array>
#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <random>

namespace {

using adblock_test::load;
using adblock_test::make_item;
using adblock_test::temp_dir;

// The text of the first blocking filter that matches, "" when none.
std::string first_block(adblock_test::loaded_list& l, const zradb::item& it)
{
    // source and text are set on a match; the lists that reach the check below are all written
    // under the name list.txt.
    std::string source, text;
    if (!l.blocks->contains(it, source, text))
        return "";
    EXPECT_EQ(source, "list.txt");
    return text;
}

// An empty referer stands for a request without a referring page.
struct match_case {
    const char* filter;
    const char* url;
    const char* referer;
    bool blocked;
};

TEST(filter_set, matches_anchors_options_and_domains)
{
    // "^" must consume a byte, so "||ads.example.test^" misses an address that ends right after
    // the host. With a referer, the domain option is tested against the referring host; without
    // one, the address's own host takes its place. "[adblock" in lower case and "!" after a blank
    // are ordinary filters, not a header or a comment.
    const match_case cases[] = {
        {"||ads.example.test^", "http://ads.example.test/x", "", true},
        {"||ads.example.test^", "https://www.ads.example.test/", "", true},
        {"||ads.example.test^", "http://cdn.ads.example.test/", "", true},
        {"||ads.example.test^", "http://ads.example.test", "", false},
        {"||ads.example.test^", "http://badads.example.test/", "", false},
        {"||ads.example.test^", "ads.example.test/x", "", true},
        {"||ads.example.test", "http://x.ads.example.test/", "", true},
        {"||ads.example.test", "http://badads.example.test/", "", false},
        {"||ads.example.test", "http://tracker.test/?u=ads.example.test", "", false},
        {"||1rx.io^", "https://sync.1rx.io/usersync", "", true},
        {"||1rx.io^", "https://x1rx.io/", "", false},
        {"|http://ads.", "http://ads.test/", "", true},
        {"|http://ads.", "http://www.test/ads.", "", false},
        {"/adserver/*.gif|", "http://a.test/adserver/x/y.gif", "", true},
        {"/adserver/*.gif|", "http://a.test/adserver/x/y.gif?z", "", false},
        {"swf|", "http://a.test/movie.swf", "", true},
        {"abcdefg|", "http://a.test/abcdefg", "", true},
        {"|http://a.test/*/banner|", "http://a.test/x/banner", "", true},
        {"*", "http://anything.test/", "", true},
        {"|", "http://anything.test/", "", true},
        {"||", "http://anything.test/", "", true},
        {"ad_*_box", "http://a.test/ad_top_box.png", "", true},
        {"ad_*_box", "http://a.test/ad_box", "", false},
        {"/ads/", "http://a.test/ads/x", "", true},
        {"BANNER$IMAGE", "http://a.test/banner.gif", "", true},
        {"banner$image", "http://a.test/banner.js", "", false},
        {"banner$~image", "http://a.test/banner.js", "", true},
        {"banner$image,~script", "http://a.test/banner.css", "", true},
        {"banner$image,~script", "http://a.test/banner.js", "", false},
        {"banner$third-party", "http://ads.other.test/banner", "http://site.test/", true},
        {"banner$third-party", "http://ads.site.test/banner", "http://site.test/", false},
        {"banner$~third-party", "http://ads.other.test/banner", "http://site.test/", false},
        {"banner$~third-party", "http://ads.site.test/banner", "http://site.test/", true},
        {"banner$domain=example.test", "http://cdn.test/banner", "http://www.example.test/", true},
        {"banner$domain=example.test", "http://example.test/banner", "", true},
        {"banner$domain=example.test", "http://cdn.test/banner", "http://badexample.test/", false},
        {"banner$domain=~example.test", "http://cdn.test/banner", "http://example.test/", false},
        {"banner$domain=~example.test", "http://example.test/banner", "http://cdn.test/", false},
        {"banner$domain=~example.test", "http://cdn.test/banner", "http://other.test/", true},
        {"banner$domain=~", "http://cdn.test/banner", "", false},
        {"ads.example.test#@#.banner", "http://x.test/ads.example.test#@#.banner", "", true},
        {" ! x", "http://x.test/ ! x", "", true},
        {"@", "http://x.test/@", "", true},
        {"[adblock", "http://x.test/[adblock", "", true},
    };
    for (const auto& c : cases) {
        // dir is declared before the list so that it is destroyed after it: indexed filters are
        // read from the file during matching, not at load.
        temp_dir dir;
        auto l = load(dir.write("list.txt", std::string(c.filter) + "\n"));
        auto it = make_item(c.url, c.referer);
        // The list holds this one filter, so a non-empty text can come from no other.
        EXPECT_EQ(!first_block(l, it).empty(), c.blocked) << c.filter << " on " << c.url;
    }
}

TEST(filter_set, skips_headers_comments_and_hiding_lines)
{
    temp_dir dir;
    // "[Adblock" marks a header even in the middle of a line, and a bare "@@" has no expression;
    // neither is counted below. The last line has no line end and must still be loaded.
    auto l = load(dir.write("list.txt", "[Adblock Plus 2.0]\r\n"
                                        "! Title: x\r\n"
                                        "\r\n"
                                        "x[Adblock\r\n"
                                        "ads.example.test##.banner\r\n"
                                        "@@\r\n"
                                        "@@||ads.example.test^$script\r\n"
                                        "||ads.example.test^$script\r\n"
                                        "/short/\r\n"
                                        "longtoken-in-the-index"));
    // The length decides the place: "/short/" has seven bytes and fills no window, so it goes to
    // the filters held in memory.
    EXPECT_EQ(l.block_indices.size(), 2u); // the script filter and the last line
    EXPECT_EQ(l.block_filters.size(), 1u); // /short/
    EXPECT_EQ(l.exception_indices.size(), 1u);
    EXPECT_EQ(l.exception_filters.size(), 0u);
    EXPECT_EQ(first_block(l, make_item("http://a.test/short/x")), "/short/");
    EXPECT_EQ(first_block(l, make_item("http://a.test/longtoken-in-the-index")), "longtoken-in-the-index");
    EXPECT_EQ(first_block(l, make_item("http://a.test/ads.example.test##.banner")), "");
    std::string source, text;
    // Blocks and exceptions are separate sets. The text of an exception is reported without its
    // "@@" and without its options.
    EXPECT_TRUE(l.exceptions->contains(make_item("http://ads.example.test/a.js"), source, text));
    EXPECT_EQ(text, "||ads.example.test^");
    // The blocking set still matches the address the exception covers; weighing one against the
    // other is left to the caller.
    EXPECT_EQ(first_block(l, make_item("http://ads.example.test/a.js")), "||ads.example.test^");
}

TEST(filter_set, index_entry_sits_under_its_smallest_window)
{
    temp_dir dir;
    auto l = load(dir.write("list.txt", "||ads.example.test^\n"));
    ASSERT_EQ(l.block_indices.size(), 1u);
    // "." sorts before the letters, so ".example" is the smallest window of the token.
    EXPECT_EQ(l.block_indices[0].hash, zradb::window_hash(".example"));
    EXPECT_FALSE(l.block_indices[0].loaded_filter); // read back on first use
}

TEST(filter_set, index_entry_is_looked_up_by_a_window_it_does_not_share)
{
    // Both keys are ".example"; each entry is looked up by a window of its own.
    temp_dir dir;
    auto l = load(dir.write("list.txt", "||ads.example.test^\n||tag.example.test^\n"));
    ASSERT_EQ(l.block_indices.size(), 2u);
    for (const char* own : {"ads.exam", "tag.exam"}) {
        std::size_t owners = 0;
        for (const auto& entry : l.block_indices) {
            EXPECT_EQ(entry.hash, zradb::window_hash(".example"));
            // An address on another host under example.test also contains ".example", so a key
            // shared by two entries says little; a window found in one entry alone rules the other
            // out sooner.
            EXPECT_NE(entry.lookup_hash, entry.hash);
            // The comparison adds 1 for a matching entry, so owners must end at 1: one entry per
            // window.
            owners += entry.lookup_hash == zradb::window_hash(own);
        }
        EXPECT_EQ(owners, 1u) << own;
    }
}

TEST(filter_set, empty_url_matches_nothing_and_keeps_outputs)
{
    temp_dir dir;
    auto l = load(dir.write("list.txt", "*\n"));
    // An item made this way has an empty url. The list's "*" would match any real address, so the
    // refusal comes from the empty url alone.
    zradb::item it;
    std::string source = "s", text = "t";
    EXPECT_FALSE(l.blocks->contains(it, source, text));
    // The outputs are written on a match and not cleared beforehand.
    EXPECT_EQ(source, "s");
    EXPECT_EQ(text, "t");
}

TEST(filter_set, first_match_in_window_order_wins)
{
    temp_dir dir;
    // The address holds all three texts. The list names the second banner first, but the first
    // banner stands further left in the address and wins. "/ad/" is too short for a window and
    // must not come before an indexed match.
    auto l = load(dir.write("list.txt", "/second-banner-path\n/first-banner-path\n/ad/\n"));
    EXPECT_EQ(first_block(l, make_item("http://a.test/first-banner-path/second-banner-path/ad/")),
              "/first-banner-path");
}

TEST(filter_set, unopenable_list_warns_once_and_blocks_nothing)
{
    auto logger = std::make_shared<adblock_test::recording_logger>();
    auto l = load("/nonexistent/list.txt", logger);
    ASSERT_EQ(logger->messages.size(), 1u);
    // A missing file is logged and not thrown, unlike in the hiding kernel, so the list simply
    // stays empty.
    EXPECT_EQ(logger->messages[0], "ignoring failed input stream /nonexistent/list.txt");
    EXPECT_EQ(first_block(l, make_item("http://a.test/")), "");
    // The source name is cut from the path and doesn't depend on the file being opened.
    EXPECT_EQ(l.loader->get_source_name(), "list.txt");
}

TEST(filter_set, truncated_list_skips_the_candidate)
{
    temp_dir dir;
    auto path = dir.write("list.txt", "/some-long-token-here\n");
    auto l = load(path);
    // The index was built from the full file, but the filter has not been read back yet. Emptying
    // the file now makes that read fail, and the entry must then be skipped instead of matched.
    std::filesystem::resize_file(path, 0);
    EXPECT_EQ(first_block(l, make_item("http://a.test/some-long-token-here")), "");
}

// The pattern walker must answer exactly as the regular expression does.
TEST(filter_set, pattern_walker_agrees_with_the_expression)
{
    // Each filter contains "*" or "^", so none is simple and each has an expression to compare
    // with. Adjacent separators, stars next to anchors and repeated stars are where a walker could
    // part from the expression.
    const char* filters[] = {"||a.test^", "||a*b^c|", "|http*x^", "a^^b", "*a*b*",  "^x^",
                             "||x^|",     "||*.y.",   "|ab*|",    "a*b|", "-ad-*^", "||a.b^*c"};
    const char* addresses[] = {
        "http://a.test/",     "http://www.a.test", "https://x.a.test:1/", "http://a.test",
        "http://b.test/a^^b", "http://x/a/b/",     "http://x.y.test/abc", "http://ab/abx|",
        "http://q.a.b/c",     "http://-ad-./",     "http://.a.test/",     "http://..a.test/",
        "http://x",           "http://www.x/",     "http://a.b.c.y./z"};
    zradb::filter_parser parser("list.txt");
    temp_dir dir;
    for (const char* line : filters) {
        // The list has to be loaded to obtain a filter set; the filter under test is parsed
        // separately and handed straight to match_filter, so the index plays no part.
        auto l = load(dir.write("list.txt", std::string(line) + "\n"));
        zradb::filter f;
        ASSERT_TRUE(parser.parse_expression(line, f));
        ASSERT_FALSE(f.flags & zradb::simple) << line;
        boost::regex expression(f.pattern, boost::regex::perl | boost::regex::icase);
        for (const char* address : addresses) {
            bool expected = boost::regex_search(std::string(address), expression);
            EXPECT_EQ(l.blocks->match_filter(make_item(address), f), expected) << line << " on " << address;
            // The same line sent through the regular expression for an address with a line break.
            std::string broken = std::string(address) + "\n";
            // The url is replaced after the item is made, so the line break reaches match_filter
            // without passing through make_item.
            zradb::item it = make_item("x");
            it.url = broken;
            EXPECT_EQ(l.blocks->match_filter(it, f), boost::regex_search(broken, expression)) << line;
        }
    }
}

// Addresses holding line breaks take another walker; it too must answer as
// the expression does, for random filters and addresses over a small alphabet
// where anchors, stars, separators and line breaks meet often.
TEST(filter_set, line_walker_agrees_with_the_expression)
{
    // The fixed seed and the use of % instead of a library distribution give the same rounds on
    // every platform.
    std::mt19937 rng(13);
    const std::string pattern_bytes = "ab./^*";
    // The lengths are passed explicitly because the second literal contains a NUL, which would
    // otherwise cut it short.
    const std::string address_bytes = std::string("ab./-:A", 7) + std::string("\n\r\f\0\x85", 5);
    zradb::filter_parser parser("list.txt");
    temp_dir dir;
    auto l = load(dir.write("list.txt", "\n"));
    for (int round = 0; round < 3000; ++round) {
        // The empty prefix is listed twice, so about half of the lines start without an anchor.
        std::string line = std::array<const char*, 4>{"", "|", "||", ""}[rng() % 4];
        for (std::size_t n = 1 + rng() % 6; n > 0; --n)
            line += pattern_bytes[rng() % pattern_bytes.size()];
        if (rng() % 3 == 0)
            line += "|";
        zradb::filter f;
        // Simple filters are matched as plain text, so there is no expression to compare them
        // with.
        if (!parser.parse_expression(line, f) || (f.flags & zradb::simple))
            continue;
        boost::regex expression(f.pattern, boost::regex::perl | boost::regex::icase);
        zradb::item it = make_item("x");
        it.url = rng() % 2 ? "http://" : "";
        for (std::size_t n = rng() % 12; n > 0; --n)
            it.url += address_bytes[rng() % address_bytes.size()];
        // The closing line break makes sure each address takes the walker under test, even when no
        // random byte was a line break.
        it.url += '\n';
        std::string address = it.url.rfind("http", 0) == 0 ? it.url : "http://" + it.url;
        EXPECT_EQ(l.blocks->match_filter(it, f), boost::regex_search(address, expression))
            << "filter " << line << " on " << ::testing::PrintToString(address);
    }
}

// A filter with many stars on an address with a line break: the expression's
// backtracking search gives up and reports the filter as failing (or runs
// for minutes on longer addresses); the walker answers at once.
TEST(filter_set, many_stars_on_a_line_break_cost_a_walk)
{
    temp_dir dir;
    auto l = load(dir.write("list.txt", "\n"));
    zradb::filter_parser parser("list.txt");
    zradb::filter f;
    ASSERT_TRUE(parser.parse_expression("/*/*/*/*b*a*b*a*b*b*b|", f));
    zradb::item it = make_item("x");
    // Many slashes, "a"s and "b"s spread over short lines give each star many places to stop, and
    // a backtracking search tries their combinations.
    it.url = "http://x/\n\nba\n/ba\naa\na//\n\n\n\na\n\nb/bbb//aa/\n/a\n/a\naa\na\n/\nb/a\na/\naa/aa\na\nab"
             "\n\n\nbaabaaa//aa/baa\nabbaa\n/aa";
    EXPECT_FALSE(l.blocks->match_filter(it, f));
    // The closing bar needs a "b" at an end; the address ended in "aa" and now ends in "b", which
    // also completes the run of "b"s the filter asks for.
    it.url += "bbbb";
    EXPECT_TRUE(l.blocks->match_filter(it, f));
    // The flag would be set had the expression been run and given up, so this shows the answers
    // came from the walker.
    EXPECT_FALSE(f.regex->reported) << "the filter was reported as failing";
}

} // namespace

namespace {

// The search order written out plainly: every window from the left, every
// entry of that key in index order, then every unindexed filter in order.
std::string plain_search(adblock_test::loaded_list& l, const zradb::item& it)
{
    std::string address = it.url.rfind("http", 0) == 0 ? it.url : "http://" + it.url;
    // Written as start + 8 <= size, the condition can't wrap for addresses shorter than a window;
    // those go straight to the unindexed filters.
    for (std::size_t start = 0; start + 8 <= address.size(); ++start) {
        std::uint64_t h = zradb::window_hash(address.data() + start);
        for (auto& entry : l.block_indices) {
            // Entries are chosen by hash alone and lookup_hash is left out, so a badly chosen
            // lookup window shows up as a difference. get_filter_by fills loaded_filter, which
            // must happen before it is used below.
            if (entry.hash != h || !l.loader->get_filter_by(entry))
                continue;
            if (l.blocks->match_filter(it, *entry.loaded_filter.get()))
                return entry.loaded_filter.get()->text;
        }
    }
    // Reached when no indexed filter matched, so a short filter never wins over an indexed one,
    // wherever it stands in the list.
    for (const auto& f : l.block_filters)
        if (l.blocks->match_filter(it, f))
            return f.text;
    return "";
}

TEST(filter_set, answers_as_the_plain_search_order)
{
    std::string list;
    // The numbers run from 0 to 273 in steps of 7: t7, t14 and t21 exist, t13 and t280 do not. The
    // 40 filters share the windows of ".tracker-host.test", which crowds their keys.
    for (int i = 0; i < 40; ++i)
        list += "||t" + std::to_string(i * 7) + ".tracker-host.test^\n";
    // These filters overlap the numbered ones: an address under t14 with the path /x/ meets two
    // filters, and the order of the search decides which is reported. "-ad-" and "/ads/" are too
    // short for the index.
    list += "/banner/*$image\n||tracker-host.test/pixel\n-ad-\n/ads/\n||t14.tracker-host.test/x/\n";
    list += ".tracker-host.test/*/big-banner\n||cdn.tracker-host.test^$third-party\n";
    temp_dir dir;
    auto l = load(dir.write("list.txt", list));
    // The last address carries t7's host in its query: the index finds the filter by its windows,
    // but the domain anchor must refuse it.
    const char* urls[] = {"http://t14.tracker-host.test/x/y",
                          "http://t13.tracker-host.test/pixel",
                          "http://www.t21.tracker-host.test/",
                          "http://tracker-host.test/pixel.gif",
                          "http://cdn.tracker-host.test/a/big-banner",
                          "http://site.test/banner/x.png",
                          "http://site.test/-ad-/ads/",
                          "http://t280.tracker-host.test/ads/",
                          "http://nothing.test/",
                          "http://a.test/?u=t7.tracker-host.test/"};
    for (const char* url : urls) {
        // The second referer makes the tracker hosts third parties, which brings the $third-party
        // filter for cdn into play.
        for (const char* referer : {"", "http://site.test/"}) {
            auto it = make_item(url, referer);
            // The plain search runs first and reads the filters it meets into the entries, so the
            // lookup after it partly works on filters already loaded.
            std::string expected = plain_search(l, it);
            EXPECT_EQ(first_block(l, it), expected) << url << " from " << referer;
        }
    }
}

} // namespace
