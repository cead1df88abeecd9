/*
 * Runs the URL scanner and the tag scanner over small fixture lists and checks which list answers,
 * with which rule and which kind bit. settings() and request() build the inputs, and the tests
 * that build a scanner successfully or expect a failed kind use a temp folder of their own. Table
 * rows hold the inputs next to the expected answer. The last test takes the answers of one thread
 * as the reference for eight threads sharing a second scanner.
 */
#include "adblock/scanner.h"
#include "list_helpers.h"
#include "real_lists.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using zradb::list_kinds;

// The macro has to expand to a string literal, because it is joined to "/adblock/" by literal
// concatenation.
const std::string fixtures = HV_FIXTURES_DIR "/adblock/";

// Fills only the kinds of bits 0 (ads), 1 (privacy) and 2 (yt_comments), so a test that needs
// another kind sets its file itself.
zradb::config settings(const std::string& temp)
{
    zradb::config c;
    c.temp_folder = temp;
    c.adblock_files = {fixtures + "ads.txt"};
    c.privacy_files = {fixtures + "privacy.txt"};
    c.yt_comments_file = fixtures + "yt_comments.txt";
    return c;
}

zradb::http_message request(const std::string& url, const std::string& referer = "")
{
    zradb::http_message m;
    m.url = url;
    m.referer = referer;
    // Runs last because parse_domains reads the message, so url and referer must already be in
    // place.
    m.host = zradb::item_factory().parse_domains(m).first;
    return m;
}

// The rightmost digit is bit 0, so "11110" switches ads.txt off and "11011" switches
// yt_comments.txt off.
const list_kinds all("11111");

TEST(scanner, empty_temp_folder_fails_both_scanners)
{
    zradb::config c = settings("");
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                zradb::scanner_factory::get_url_scanner(c);
            else
                zradb::scanner_factory::get_tag_scanner(c);
            // FAIL returns from the test at once, so the tag scanner is not tried when the URL
            // scanner builds without an error.
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "engine_impl - temp dir is not set");
        }
    }
}

TEST(scanner, first_enabled_kind_in_bit_order_wins)
{
    // Declared before the scanner so that it is destroyed after it: the scanner still has its
    // folder when it removes its copies.
    adblock_test::temp_dir temp;
    auto scanner = zradb::scanner_factory::get_url_scanner(settings(temp.path().string()));
    // The tracker URL shows the order: with a referer ads.txt answers (mask 1), with bit 0 off or
    // without the referer privacy.txt does (mask 2). The filter expected for the long metrics URL
    // is exactly 64 characters, although the URL goes on after it.
    struct row {
        const char* url;
        const char* referer;
        list_kinds enabled;
        const char* source;
        const char* filter;
        list_kinds matched;
    } rows[] = {
        {"http://tracker.example.test/t.js", "http://site.test/", all, "ads.txt", "||tracker.example.test^",
         1},
        {"http://tracker.example.test/t.js", "http://site.test/", list_kinds("11110"), "privacy.txt",
         "||tracker.example.test^", 2},
        {"http://tracker.example.test/t.js", "", all, "privacy.txt", "||tracker.example.test^", 2},
        {"http://ads.example.test/allowed/x", "", all, "", "", 0},
        {"http://site.test/collect?v=1&tid=UA-1", "", all, "privacy.txt", "/collect?*tid=", 2},
        {"http://metrics.example.test/very/long/path/that/makes/the/filter/text/longer/than/sixty/four/bytes/"
         "x",
         "", all, "privacy.txt", "||metrics.example.test/very/long/path/that/makes/the/filter/text", 2},
        {"http://comments.video.test/c", "", all, "yt_comments.txt", "||comments.video.test^", 4},
        {"http://comments.video.test/c", "", list_kinds("11011"), "", "", 0},
        {"http://ads.example.test/x", "", list_kinds(), "", "", 0},
        // Kinds 3 and 4 have no files: enabled alone they answer nothing.
        {"http://ads.example.test/x", "", list_kinds("11000"), "", "", 0},
    };
    for (const auto& r : rows) {
        // Starts with all bits set, so a row expecting 0 fails if the scan leaves the mask alone
        // when nothing matches.
        list_kinds matched("11111");
        auto answer = scanner->scan(r.enabled, request(r.url, r.referer), matched);
        EXPECT_EQ(answer.first, r.source) << r.url;
        EXPECT_EQ(answer.second, r.filter) << r.url;
        EXPECT_EQ(matched, r.matched) << r.url;
    }
}

TEST(scanner, temporary_copies_exist_while_the_scanner_lives)
{
    adblock_test::temp_dir temp;
    auto scanner = zradb::scanner_factory::get_url_scanner(settings(temp.path().string()));
    std::set<std::string> prefixes;
    for (const auto& e : fs::directory_iterator(temp.path())) {
        auto name = e.path().filename().string();
        // Cuts the last 36 characters and keeps the prefix. For a shorter name the subtraction
        // wraps and substr keeps the whole name, so the comparison below fails instead of reading
        // out of range.
        prefixes.insert(name.substr(0, name.size() - 36));
    }
    // A set merges equal prefixes, so this proves which kinds have copies, not how many files each
    // has.
    EXPECT_EQ(prefixes, (std::set<std::string>{"adblock_", "privacy_", "yt_comments_"}));
    scanner.reset();
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(scanner, failed_kind_releases_the_kinds_built_before_it)
{
    adblock_test::temp_dir temp;
    auto c = settings(temp.path().string());
    // The three kinds from settings() are valid; only this path cannot be opened, which makes the
    // build fail part way.
    c.yt_other_file = "/absent-folder/yt_other.txt";
    EXPECT_THROW(zradb::scanner_factory::get_url_scanner(c), std::runtime_error);
    // The caller never receives a scanner here, so the copies already made must be removed while
    // the exception unwinds.
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_THROW(zradb::scanner_factory::get_tag_scanner(c), std::runtime_error);
}

TEST(scanner, tag_scanner_hides_by_the_first_kind)
{
    adblock_test::temp_dir temp;
    auto scanner = zradb::scanner_factory::get_tag_scanner(settings(temp.path().string()));
    EXPECT_TRUE(fs::is_empty(temp.path())); // element hiding reads the lists in place
    // A hit is expected as 1 with the kind's mask, and the rule as file name, colon, then the id
    // or class. For "comment-box" the mask "00011" leaves bit 2 off and gives 0, while "00100"
    // gives 1 and mask 4.
    struct row {
        const char* host;
        std::vector<std::string> ids, classes;
        list_kinds enabled;
        int expected;
        list_kinds matched;
        const char* rule;
    } rows[] = {
        {"www.site.test", {"top-banner"}, {}, all, 1, 1, "ads.txt:top-banner"},
        {"other.test", {"top-banner"}, {}, all, 0, 0, ""},
        {"other.test", {}, {"ad-slot"}, all, 1, 1, "ads.txt:ad-slot"},
        {"site.test", {}, {"ad-slot"}, all, 0, 0, ""},
        {"shop.site.test", {}, {"promo"}, all, 0, 0, ""},
        {"site.test", {"tracking-frame"}, {}, all, 1, 2, "privacy.txt:tracking-frame"},
        {"video.test", {}, {"comment-box"}, list_kinds("00011"), 0, 0, ""},
        {"video.test", {}, {"comment-box"}, list_kinds("00100"), 1, 4, "yt_comments.txt:comment-box"},
        {"video.test", {}, {}, all, 0, 0, ""},
    };
    for (const auto& r : rows) {
        // Fresh for each row, so the size check below counts the rules of this scan alone.
        zradb::response::additional_info info;
        list_kinds matched("11111");
        // The tag takes classes before ids, the reverse of the row's order. Both are string
        // vectors, so a swap would still compile.
        int answer = scanner->scan(r.enabled, {r.host}, {"div", r.classes, r.ids}, info, matched);
        EXPECT_EQ(answer, r.expected) << r.host;
        EXPECT_EQ(matched, r.matched) << r.host;
        if (r.expected) {
            // ASSERT rather than EXPECT, since indexing an empty vector on the next line would be
            // undefined.
            ASSERT_EQ(info.matched_rules.size(), 1u);
            EXPECT_EQ(info.matched_rules[0], r.rule);
        }
    }
}

// Scans run without a lock: answers on many threads must equal the answers
// of one thread, request by request.
TEST(scanner, concurrent_scans_answer_as_one_thread)
{
    adblock_test::temp_dir temp;
    auto c = settings(temp.path().string());
    // The real lists are added to the fixtures when present; the test compares two runs with each
    // other, so it holds with or without them.
    if (adblock_test::real_lists_present()) {
        c.adblock_files.insert(adblock_test::real_lists_dir() + "/easylist.txt");
        c.privacy_files.insert(adblock_test::real_lists_dir() + "/easyprivacy.txt");
    }
    // Gets 12 hosts x 10 paths x 2 referers = 240 requests.
    std::vector<zradb::http_message> requests;
    const char* hosts[] = {"ads.example.test",
                           "tracker.example.test",
                           "www.site.test",
                           "sync.1rx.io",
                           "www.googletagmanager.com",
                           "ib.adnxs.com",
                           "pixel.example.test",
                           "comments.video.test",
                           "static.hotjar.com",
                           "www.google-analytics.com",
                           "z.moatads.com",
                           "cdn.site.test"};
    const char* paths[] = {
        "/",          "/banner/x.png", "/collect?tid=1", "/ads/a.js",      "/gtm.js?id=1",
        "/allowed/x", "/ut/v3",        "/analytics.js",  "/c/hotjar-1.js", "/pixel.gif?x=1"};
    for (const char* h : hosts)
        for (const char* p : paths)
            for (const char* ref : {"", "http://www.site.test/"})
                requests.push_back(request(std::string("http://") + h + p, ref));

    // Uses the same config as the shared scanner below, so a difference can only come from
    // scanning concurrently.
    auto expected_scanner = zradb::scanner_factory::get_url_scanner(c);
    std::vector<std::pair<std::string, std::string>> expected;
    std::vector<list_kinds> expected_kinds;
    for (const auto& m : requests) {
        list_kinds k;
        expected.push_back(expected_scanner->scan(all, m, k));
        expected_kinds.push_back(k);
    }
    // A fresh scanner, so filters are read and parsed for the first time concurrently.
    auto scanner = zradb::scanner_factory::get_url_scanner(c);
    constexpr int threads = 8;
    // One counter per thread, so no lock is needed. The element type matters: vector<bool> packs
    // its elements and would make these writes race.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it; the rest is captured by reference and must
        // outlive the threads, which the joins below ensure.
        pool.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t i = 0; i < requests.size(); ++i) {
                    // Threads walk the requests in different orders: thread 1 starts at 13, then
                    // 20, then 27. As 7 shares no factor with 240, a round still visits each
                    // request once; a count divisible by 7 would leave requests out.
                    std::size_t at = (i * 7 + static_cast<std::size_t>(t) * 13) % requests.size();
                    list_kinds k;
                    if (scanner->scan(all, requests[at], k) != expected[at] || k != expected_kinds[at])
                        ++mismatches[t];
                }
        });
    }
    // Joining comes before the counters are read, and a thread destroyed while still joinable
    // would end the process.
    for (auto& th : pool)
        th.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

} // namespace
