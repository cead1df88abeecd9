/*
 * Tests the time format and the cache against real files in a temporary folder. The cache tests
 * seed a file, add videos and then compare what Find and Size say with what the file holds, since
 * the two differ between saves. The order of the steps matters: the first save of a cache runs at
 * once and later additions fall within the interval.
 */
#include "common/json.h"
#include "hv_test/temp_dir.h"
#include "hvytgd/cache.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace hvytgd {
namespace {

// Carries one empty member and one unknown member on purpose, so that cleaning has something to
// remove.
common::Json video(const std::string& id)
{
    return common::Json{{"kind", "youtube#video"},
                        {"etag", "e-" + id},
                        {"id", id},
                        {"snippet", {{"channelId", "UC1"}, {"categoryId", "10"}, {"description", ""}}},
                        {"unknownMember", 1}};
}

// Reads the file directly, past the cache, to show what was really saved.
common::Json read_array(const std::string& path)
{
    return common::ParseJson(common::ReadWholeFile(path).value).value;
}

TEST(ExpiresTest, FormatsAndParsesRfc3339)
{
    struct Row {
        const char* text;
        long long seconds;
        long long nanos;
    };
    // The three rows name the same second in different zones: 12:00 at +02:00 and 05:30 at -04:30
    // are both 10:00 UTC. The fractions cover padding (".5") and the smallest step.
    const Row rows[] = {
        {"2024-03-05T10:00:00Z", 1709632800, 0},
        {"2024-03-05T12:00:00.5+02:00", 1709632800, 500000000},
        {"2024-03-05T05:30:00.000000001-04:30", 1709632800, 1},
    };
    for (const auto& row : rows) {
        auto parsed = ParseExpires(row.text);
        ASSERT_FALSE(parsed.error) << row.text;
        const auto since = parsed.value.time_since_epoch();
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(),
                  row.seconds * 1000000000LL + row.nanos)
            << row.text;
        // What is written reads back as the same instant.
        EXPECT_EQ(ParseExpires(FormatExpires(parsed.value)).value, parsed.value) << row.text;
    }
    // In turn: empty text, a space in place of the T, no zone, month 13, and a point without
    // digits.
    for (const char* bad :
         {"", "2024-03-05 10:00:00Z", "2024-03-05T10:00:00", "2024-13-05T10:00:00Z", "2024-03-05T10:00:00.Z"})
        EXPECT_TRUE(ParseExpires(bad).error) << bad;
    // FormatExpires writes local time, so only the missing fraction is checked; the full text
    // would depend on the machine's zone.
    const auto text = FormatExpires(Clock::time_point(std::chrono::seconds(1709632800)));
    EXPECT_EQ(text.find('.'), std::string::npos) << "no fraction when it is zero: " << text;
}

TEST(CacheTest, SeedsKeepsExpiredEntriesUntilTheNextSaveAndWritesAtomically)
{
    hv_test::temp_dir dir;
    const auto file = dir.file("videos.json");
    // One entry is long expired and one lies beyond the clock's range. The second shows that a
    // clamped date still counts as in the future.
    dir.write("videos.json",
              common::Json::array({{{"Video", video("old")}, {"Expires", "2001-01-01T00:00:00Z"}},
                                   {{"Video", video("kept")}, {"Expires", "2999-01-01T00:00:00Z"}}})
                  .dump());
    Cache cache(file, 60);
    // Loading does not filter by expiry, so both entries are there and "old" can still be found.
    EXPECT_EQ(cache.Size(), 2u);
    auto old = cache.Find("old");
    ASSERT_FALSE(old.error);
    EXPECT_FALSE(old.value.contains("unknownMember")) << "members the API does not define are dropped";
    EXPECT_FALSE(old.value["snippet"].contains("description")) << "empty members are left out";
    // Ids are compared exactly, upper and lower case being different.
    EXPECT_EQ(cache.Find("OLD").error.message(), "Video not found by ID");

    cache.Add(video("new"));
    // The first save runs at once: the expired entry is gone, the old file is the backup.
    const auto written = read_array(file);
    // Two seeded entries plus "new" make three; the save drops "old" and keeps the order of the
    // rest.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["Video"]["id"], "kept");
    EXPECT_EQ(written[1]["Video"]["id"], "new");
    EXPECT_EQ(read_array(file + ".bak").size(), 2u);
    EXPECT_EQ(read_array(file + ".bak")[0]["Video"]["id"], "old");
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));
    EXPECT_TRUE(cache.Find("old").error);

    // A second addition within the interval stays in memory only, until the stop.
    cache.Add(video("later"));
    EXPECT_EQ(read_array(file).size(), 2u);
    EXPECT_FALSE(cache.Find("later").error);
    // An error converts to true, so EXPECT_FALSE means that the save succeeded. The file then
    // holds "kept", "new" and "later".
    EXPECT_FALSE(cache.Flush());
    EXPECT_EQ(read_array(file).size(), 3u);
}

TEST(CacheTest, UnreadableSeedGivesAnEmptyCacheAndAFailedSaveIsReportedAndRetried)
{
    hv_test::temp_dir dir;
    // The folder does not exist, so both reading the seed and saving fail until it is created
    // below.
    const auto file = dir.file("missing/videos.json");
    Cache cache(file, 60);
    EXPECT_EQ(cache.Size(), 0u);
    cache.Add(video("a"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(cache.Flush()) << "a save into a missing folder fails";
    std::filesystem::create_directories(dir.file("missing"));
    // The failed save set no save time, so the next addition writes at once.
    cache.Add(video("b"));
    // "a" stayed in memory through two failed saves and is written together with "b".
    EXPECT_EQ(read_array(file).size(), 2u);

    dir.write("bad.json", "{ not json");
    EXPECT_EQ(Cache(dir.file("bad.json"), 60).Size(), 0u);
}

TEST(CacheTest, ZeroLifetimeDropsEverythingAtTheSave)
{
    hv_test::temp_dir dir;
    // With no lifetime an entry expires at the moment it is added. save keeps only expiry times
    // later than now, so the file gets an empty array.
    Cache cache(dir.file("videos.json"), 0);
    cache.Add(video("a"));
    EXPECT_EQ(read_array(dir.file("videos.json")), common::Json::array());
}

} // namespace
} // namespace hvytgd

namespace hvytgd {
namespace {

TEST(CacheTest, RepeatedIdsAnswerWithTheFirstEntryAlsoAfterASave)
{
    hv_test::temp_dir dir;
    auto first = video("same");
    auto second = video("same");
    second["etag"] = "second";
    // The expired entry comes first so that dropping it moves the others: "same" goes from
    // position 1 to 0, which an index left as it was would miss.
    dir.write("videos.json",
              common::Json::array({{{"Video", video("gone")}, {"Expires", "2001-01-01T00:00:00Z"}},
                                   {{"Video", first}, {"Expires", "2200-01-01T00:00:00Z"}},
                                   {{"Video", second}, {"Expires", "2200-01-01T00:00:00Z"}}})
                  .dump());
    Cache cache(dir.file("videos.json"), 60);
    EXPECT_EQ(cache.Find("same").value["etag"], "e-same");
    auto third = video("same");
    third["etag"] = "third";
    cache.Add(third);
    // The save dropped the expired entry before them; the first still wins.
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Find("same").value["etag"], "e-same");
    EXPECT_TRUE(cache.Find("gone").error);
}

} // namespace
} // namespace hvytgd
