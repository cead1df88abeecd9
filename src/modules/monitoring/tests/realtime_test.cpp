/*
 * Runs the in-memory sink against a real SQLite store and judges it by the rows of monitor_event
 * and by the captured log. Each test opens the store, fills batches by hand and calls Handle
 * directly, so no task or queue traffic is involved. The rows are then read back through texts,
 * which count and column build on. These helpers lock the store's mutex themselves, so the tests
 * call them without holding it.
 */
#include "monitoring/realtime.h"
#include "store_support.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using monitoring::Batch;
using monitoring::InMemorySink;
using monitoring::RealTimeConfig;
using monitoring::SqlRealtime;
using monitoring_test::record;

// Column 0 of every row of `sql`, as text.
std::vector<std::string> texts(SqlRealtime& store, const std::string& sql)
{
    std::lock_guard lock(store.Mutex);
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    // A failed prepare comes back as a single "error: " row, so a comparison shows SQLite's
    // message, and count, which parses row 0 as a number, throws instead of passing.
    if (sqlite3_prepare_v2(store.Db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return {"error: " + std::string(sqlite3_errmsg(store.Db))};
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // The pointer is null for an SQL NULL and is valid only until the next step, so the text
        // is copied here at once.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        out.emplace_back(text != nullptr ? text : "NULL");
    }
    sqlite3_finalize(statement);
    return out;
}

common::Error open(SqlRealtime& store)
{
    std::lock_guard lock(store.Mutex);
    return store.Open();
}

struct Realtime : ::testing::Test {
    monitoring_test::CapturedLog log;
    SqlRealtime store{common::Normalizer(true)};
    monitoring::BatchQueue queue{2};
    monitoring::WaitGroup finish;

    // A limit of 0 makes the sink fall back to default_realtime_limit.
    static RealTimeConfig config(std::int64_t limit = 0)
    {
        RealTimeConfig c;
        c.Enable = true;
        c.StoreCategories = true;
        c.CountLimit = limit;
        return c;
    }

    std::int64_t count() { return std::stoll(texts(store, "SELECT COUNT(*) FROM monitor_event").at(0)); }

    // Column `column` of the rows by id.
    std::vector<std::string> column(const std::string& column)
    {
        // Ids rise with each insert, so front and back are the first and last row written.
        return texts(store, "SELECT " + column + " FROM monitor_event ORDER BY id");
    }
};

TEST_F(Realtime, DisabledOrUnselectedBatchesLeaveTheTableEmpty)
{
    ASSERT_FALSE(open(store));
    auto off = config();
    off.Enable = false;
    InMemorySink disabled(store, off, queue, finish);
    Batch batch;
    batch.Records = {record(1), record(2)};
    disabled.Handle(batch, true, true);
    EXPECT_EQ(count(), 0);

    auto none = config();
    // The records of record() count as categorised, so storing only clean ones skips both of them.
    none.StoreCategories = false;
    none.StoreClean = true;
    InMemorySink unselected(store, none, queue, finish);
    unselected.Handle(batch, true, true);
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(log.contains("DEBUG Skipping all in memory events out of 2 events."));
}

TEST_F(Realtime, KeepsTheLatestRecordsUpToTheLimit)
{
    ASSERT_FALSE(open(store));
    InMemorySink sink(store, config(100), queue, finish);
    // Three batches; the timestamps of the second one run backwards, so
    // the cut must go by time, not by position.
    std::int64_t iid = 0;
    for (int b = 0; b < 3; ++b) {
        Batch batch;
        for (int i = 0; i < 250; ++i) {
            ++iid;
            // Batch 1 runs from 1699964200 down to 1699963951, later than anything in batch 2. The
            // table still ends with batch 2's rows, so the limit picks by time within a batch,
            // while a new batch displaces the rows of older ones.
            const std::int64_t ts = b == 1 ? 1699963200 + 1000 - i : 1699963200 + i;
            batch.Records.push_back(record(iid, "h", "2023-11-14", ts));
        }
        sink.Handle(batch, false, false);
        EXPECT_EQ(count(), 100);
    }
    // The last batch's latest 100: iids 651 to 750, each written once.
    const auto iids = column("iid");
    ASSERT_EQ(iids.size(), 100u);
    EXPECT_EQ(iids.front(), "651");
    EXPECT_EQ(iids.back(), "750");
    const auto ids = column("id");
    // Three times 100, not three times 250: the ids show that the cut comes before the insert and
    // is not a later delete.
    EXPECT_EQ(ids.back(), "300"); // 100 rows written per batch

    // The second batch kept its 100 earliest positions (latest times).
    SqlRealtime other{common::Normalizer(false)};
    ASSERT_FALSE(open(other));
    monitoring::BatchQueue q2{2};
    InMemorySink second(other, config(100), q2, finish);
    Batch backwards;
    // iid 1 gets the latest time, 1699964200, and iid 100 gets 1699964101. Keeping the last
    // positions instead would give "151 250 100".
    for (int i = 0; i < 250; ++i)
        backwards.Records.push_back(record(i + 1, "h", "2023-11-14", 1699963200 + 1000 - i));
    second.Handle(backwards, false, false);
    EXPECT_EQ(texts(other, "SELECT MIN(iid) || ' ' || MAX(iid) || ' ' || COUNT(*) FROM monitor_event"),
              std::vector<std::string>{"1 100 100"});
}

TEST_F(Realtime, CutsTextsAndLeavesOutPathsAndQueriesWhenAsked)
{
    ASSERT_FALSE(open(store));
    InMemorySink sink(store, config(), queue, finish);
    EXPECT_EQ(sink.Limit(), monitoring::default_realtime_limit);
    auto r = record(1, std::string(300, 'h'));
    r.Query = std::string(3000, 'q');
    r.Path = "/" + std::string(300, 'p');
    r.Ref_path = "/ref";
    // A two-byte character across the 63-byte cut is left out whole.
    r.Policy = std::string(62, 'p') + "\xC3\xA9";
    Batch batch;
    batch.Records = {r};
    sink.Handle(batch, true, true);
    sink.Handle(batch, false, false);

    // One row per Handle call. The two flags change only query, path and ref_path between the
    // rows; host and policy are cut alike in both.
    EXPECT_EQ(column("host"), (std::vector<std::string>{std::string(253, 'h'), std::string(253, 'h')}));
    EXPECT_EQ(column("query"), (std::vector<std::string>{std::string(254, 'q'), ""}));
    EXPECT_EQ(column("path"), (std::vector<std::string>{("/" + std::string(300, 'p')).substr(0, 253), ""}));
    EXPECT_EQ(column("ref_path"), (std::vector<std::string>{"/ref", ""}));
    EXPECT_EQ(column("policy"), (std::vector<std::string>{std::string(62, 'p'), std::string(62, 'p')}));
    EXPECT_EQ(column("user_name")[0], "alice"); // normalised
    EXPECT_EQ(column("date")[0], "2023-11-14");
    EXPECT_EQ(column("categoryflags")[0], "32");
}

TEST_F(Realtime, AFullDatabaseIsReportedAtDebugAndTheBatchIsLost)
{
    ASSERT_FALSE(open(store));
    {
        std::lock_guard lock(store.Mutex);
        // Set after Open, so the table already exists. The hosts alone take 200 times 200, or
        // 40000 bytes, while 8 pages of SQLite's default 4096 bytes hold 32768.
        ASSERT_EQ(sqlite3_exec(store.Db, "PRAGMA max_page_count = 8", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    InMemorySink sink(store, config(), queue, finish);
    Batch batch;
    for (int i = 0; i < 200; ++i)
        batch.Records.push_back(record(i, std::string(200, 'h')));
    sink.Handle(batch, true, true);
    // The batch is one transaction, so the rows that fitted before the failure are gone as well.
    EXPECT_EQ(count(), 0);
    bool debug = false;
    for (const auto& line : log.messages_at("DEBUG"))
        debug = debug || line.rfind("Cannot insert in memory transaction: 'Event was not inserted", 0) == 0;
    EXPECT_TRUE(debug);
    for (const auto& line : log.messages_at("ERROR"))
        EXPECT_EQ(line.rfind("Cannot insert in memory transaction", 0), std::string::npos) << line;
    EXPECT_TRUE(log.contains("WARNING Lost 200 in memory events"));
    // The store stays usable for the next batch.
    Batch small;
    small.Records = {record(1)};
    sink.Handle(small, true, true);
    EXPECT_EQ(count(), 1);
}

} // namespace
