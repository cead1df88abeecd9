/*
 * Tests Browser from the outside against an in-process service, with a database file in a
 * temporary folder. The service answers list updates and full-hash requests and counts the latter,
 * so a test can tell whether an answer came from the database, a cache or the service. The tests
 * cover the order in which those sources decide, the reload from file, lookups during updates, and
 * the parsing of durations.
 */
#include "hv_test/temp_dir.h"
#include "safebrowsing/browser.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace safebrowsing {
namespace {

// A stand-in service: one malware list holding the prefixes of `listed` and
// of `collision` (whose full hash the service does not list).
struct Service {
    std::string listed = Sha256("evil.test/");
    std::string collision = Sha256("innocent.test/");
    // Atomic because lookups on several threads can call the service at once; the other members
    // are only read there.
    std::atomic<int> finds{0};
    std::string cache_duration = "300s";

    common::Result<std::string> operator()(const std::string& method, const std::string& body)
    {
        if (method == "fullHashes:find") {
            ++finds;
            common::Json answer{{"negativeCacheDuration", "300s"}};
            // The request carries prefixes in Base64, so a text search is enough to see whether
            // the listed one was asked for. For the colliding prefix the answer has no matches,
            // just the negative cache time.
            if (body.find(Base64Encode(listed.substr(0, 4))) != std::string::npos)
                answer["matches"] = {{{"threatType", "MALWARE"},
                                      {"platformType", "ANY_PLATFORM"},
                                      {"threatEntryType", "URL"},
                                      {"threat", {{"hash", Base64Encode(listed)}}},
                                      {"cacheDuration", cache_duration}}};
            return answer.dump();
        }
        auto prefixes = std::vector<std::string>{listed.substr(0, 4), collision.substr(0, 4)};
        // The database sorts prefixes before it takes the checksum, so the digest sent here has to
        // cover them in the same order.
        std::sort(prefixes.begin(), prefixes.end());
        const auto joined = prefixes[0] + prefixes[1];
        return common::Json{
            {"listUpdateResponses",
             {{{"threatType", "MALWARE"},
               {"platformType", "ANY_PLATFORM"},
               {"threatEntryType", "URL"},
               {"responseType", "FULL_UPDATE"},
               {"additions", {{{"rawHashes", {{"prefixSize", 4}, {"rawHashes", Base64Encode(joined)}}}}}},
               {"newClientState", Base64Encode("1")},
               {"checksum", {{"sha256", Base64Encode(Sha256(joined))}}}}}},
            {"minimumWaitDuration", "3600s"}}
            .dump();
    }
};

// The browser keeps a reference to the service through Send. Callers therefore declare the folder
// and the service before the browser, so that it is destroyed first.
std::unique_ptr<Browser> make(const hv_test::temp_dir& dir, Service& service)
{
    Config config;
    config.APIKey = "key";
    // MALWARE, ANY_PLATFORM and URL as numbers, matching the names the service sends; otherwise
    // the update would be refused as not asked for.
    config.ThreatLists = {{1, 6, 1}};
    config.DBPath = dir.file("spool/db4");
    config.Send = [&service](const std::string& m, const std::string& b) { return service(m, b); };
    auto browser = Browser::New(config);
    EXPECT_FALSE(browser.error);
    // Waits until Status reports no error, so that tests start with the lists loaded.
    while (browser.value->Status().second)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::move(browser.value);
}

TEST(BrowserTest, DatabaseThenServiceThenCachesDecide)
{
    hv_test::temp_dir dir;
    Service service;
    auto browser = make(dir, service);
    struct Row {
        const char* url;
        std::size_t threats;
        // Total calls so far, not calls for this row: it stays at 1 when the third row is answered
        // from cache. The rows build on one another and must keep their order.
        int finds;
    };
    const Row rows[] = {
        {"http://fine.test/", 0, 0},      // no prefix: the database answers
        {"http://evil.test/a/b?c", 1, 1}, // prefix hit: the service confirms
        {"http://EVIL.test/other", 1, 1}, // the positive cache answers
        {"http://innocent.test/", 0, 2},  // prefix hit the service does not list
        {"http://innocent.test/x", 0, 2}, // the negative cache answers
    };
    for (const auto& row : rows) {
        auto found = browser->LookupURLs({row.url});
        ASSERT_FALSE(found.error) << row.url;
        ASSERT_EQ(found.value[0].size(), row.threats) << row.url;
        if (row.threats) {
            EXPECT_EQ(found.value[0][0].Pattern, "evil.test/");
        }
        EXPECT_EQ(service.finds, row.finds) << row.url;
    }
    const auto [stats, error] = browser->Status();
    EXPECT_FALSE(error);
    // The five rows split into one answer from the database, two that needed the service and two
    // from the caches.
    EXPECT_EQ(stats.QueriesByDatabase, 1u);
    EXPECT_EQ(stats.QueriesByAPI, 2u);
    EXPECT_EQ(stats.QueriesByCache, 2u);
    EXPECT_EQ(stats.QueriesFail, 0u);

    // The database comes back from its file: ready before any update.
    browser->Close();
    Config config;
    config.APIKey = "key";
    config.ThreatLists = {{1, 6, 1}};
    config.DBPath = dir.file("spool/db4");
    // With a service that always fails, an answer without error has to come from the loaded file
    // alone.
    config.Send = [](const std::string&, const std::string&) {
        return common::Result<std::string>({}, common::Error("offline"));
    };
    auto again = Browser::New(config);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(again.value->LookupURLs({"http://fine.test/"}).value[0].size(), 0u);
    // The prefix is in the file, but the confirmed match of the first browser is not carried over,
    // so this lookup must ask the service and reports its error.
    EXPECT_EQ(again.value->LookupURLs({"http://evil.test/"}).error.message(), "offline");
}

// Lookups on many threads while the lists are updated give the answers one
// thread gets alone.
TEST(BrowserTest, ConcurrentLookupsDuringUpdatesAnswerAsOneThreadDoes)
{
    hv_test::temp_dir dir;
    Service service;
    auto browser = make(dir, service);
    const std::vector<std::string> urls{"http://evil.test/x", "http://fine.test/", "http://innocent.test/",
                                        "http://a.b.evil.test/deep/path?q=1"};
    std::vector<std::size_t> expected;
    for (const auto& url : urls)
        expected.push_back(browser->LookupURLs({url}).value[0].size());
    // The last URL counts as a threat because its host is shortened to evil.test and its path to
    // "/", which together form the listed expression.
    EXPECT_EQ(expected, (std::vector<std::size_t>{1, 0, 0, 1}));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Threads start at different URLs through t + i, so different lookups overlap. The number t is
    // captured by value because the loop goes on changing it.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const auto n = static_cast<std::size_t>(t + i) % urls.size();
                auto found = browser->LookupURLs({urls[n]});
                if (found.error || found.value[0].size() != expected[n])
                    ++wrong;
            }
        });
    // EXPECT rather than ASSERT matters here: an early return would destroy threads not yet
    // joined, which ends the program.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(browser->UpdateNow());
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(BrowserTest, DurationsAsTheApiWritesThem)
{
    EXPECT_EQ(ParseDuration("593.440s").value, std::chrono::milliseconds(593440));
    EXPECT_EQ(ParseDuration("300s").value, std::chrono::seconds(300));
    EXPECT_EQ(ParseDuration("0.000000001s").value, std::chrono::nanoseconds(1));
    // Refused are texts without digits or without a final "s", negative values, and fractions of
    // more than nine digits, which would be finer than a nanosecond.
    for (const char* bad : {"", "s", "1", "1.s1", "-1s", "1.0000000001s", "abc"})
        EXPECT_TRUE(ParseDuration(bad).error) << bad;
}

} // namespace
} // namespace safebrowsing
