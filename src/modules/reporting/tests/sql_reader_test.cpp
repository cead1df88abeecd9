/*
 * Fills a monitoring store with known records and checks what the SQL reader gives back for the
 * texts of a request: which rows, in which order, or which error. Records are written in one
 * transaction while the store's mutex is held, and the reader shares that store and queries it
 * later. The store must be open before a reader can be made from it. Further tests cover closed
 * stores, the cutting of long texts and reads beside a writing thread.
 */
#include "common/logging.h"
#include "reporting/sql_reader.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace reporting {
namespace {

using monitoring::SqlRealtime;
using monitoring::SurfingRecord;

// Log sink kept in memory. The mutex is needed because the reader and the writing thread of
// ReadsWhileIngesting may log at the same time.
class Lines final : public common::LogOutput {
public:
    void Write(std::string_view line) override
    {
        std::lock_guard lock(mutex_);
        text_ += line;
    }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

SurfingRecord record(std::int64_t iid, std::int64_t timestamp, std::string host, std::string user,
                     std::int64_t size)
{
    SurfingRecord r;
    r.Iid = iid;
    r.Timestamp = timestamp;
    r.Date = "2023-01-02";
    r.Time = "03:04:05";
    r.Hour = 3;
    r.Server = "node1";
    r.Message = "REQMOD";
    r.User_ip = "10.0.0." + std::to_string(iid % 250);
    r.User_name = user;
    r.Member = "staff";
    r.User_eui = "-";
    r.User_agent = "curl/8";
    r.Size = size;
    r.Policy = "default";
    r.Module = "categories";
    r.Level = "headers";
    r.Verdict = "block";
    r.Method = "GET";
    r.Scheme = "http";
    r.Host = host;
    r.Tld = host;
    r.Path = "/p";
    r.Query = "q=1";
    r.Ref_scheme = "https";
    r.Ref_host = "ref.example";
    r.Ref_path = "/from";
    // Bit 52 does not fit into 32 bits, so a narrowing anywhere between store and JSON would show.
    r.CategoryFlags = 1ull << 52;
    r.ScanFlags = 3;
    r.Offensive = true;
    return r;
}

// The store takes path, query and referrer path through these functions; here each is handed over
// whole.
const SqlRealtime::Extractors all_parts{
    [](const SurfingRecord& r) { return r.Path; },
    [](const SurfingRecord& r) { return r.Query; },
    [](const SurfingRecord& r) { return r.Ref_path; },
};

// Writes all records as one batch. A failed ASSERT leaves this function only, not the calling
// test.
void insert(SqlRealtime& store, const std::vector<SurfingRecord>& records)
{
    std::vector<const SurfingRecord*> pointers;
    // The pointers refer to the caller's vector, which outlives the calls below.
    for (const auto& r : records)
        pointers.push_back(&r);
    // Held from Begin to Commit, so no other holder of the mutex can act on a half-written batch.
    std::lock_guard lock(store.Mutex);
    ASSERT_FALSE(store.Begin());
    ASSERT_FALSE(store.InsertRecords(pointers, all_parts));
    ASSERT_FALSE(store.Commit());
}

// Keeps the row order, so comparing the result checks sorting as well as selection.
std::vector<std::int64_t> iids(const std::vector<SurfingRecord>& records)
{
    std::vector<std::int64_t> out;
    for (const auto& r : records)
        out.push_back(r.Iid);
    return out;
}

class Reader : public testing::Test {
protected:
    void SetUp() override
    {
        // Debug level is needed for the checks on the logged query and on the number of items
        // found.
        common::ConfigureLogging(lines_, {"reporting", "monitoring"}, common::LogLevel::Debug);
        ASSERT_FALSE(store_->Open());
        // Records 2 and 4 share timestamp 1002 to show how ties are sorted, record 3 is out of
        // time order, and "o'brien" brings a quote into the data.
        insert(*store_, {
                            record(1, 1000, "alpha.example", "alice", 30),
                            record(2, 1002, "beta.example", "bob", 10),
                            record(3, 1001, "alpha.example", "carol", 20),
                            record(4, 1002, "gamma.example", "o'brien", 40),
                        });
        auto made = NewSqlReader(store_);
        ASSERT_FALSE(made.error);
        reader_ = made.value;
    }
    // The log set-up outlives the fixture, so its sink is taken out again.
    void TearDown() override { common::ConfigureLogging(nullptr, {}, common::LogLevel::Info); }

    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    std::shared_ptr<SqlRealtime> store_ = std::make_shared<SqlRealtime>(common::Normalizer(false));
    std::shared_ptr<SqlReader> reader_;
};

TEST_F(Reader, QueriesByRequestTable)
{
    struct Case {
        std::string where, order_by, limit, direction;
        std::string error;
        std::vector<std::int64_t> iids;
    };
    // A limit must be a whole number: "+2" is 2, "-1" means no limit and "0" no rows. Ties follow
    // the direction: with timestamp 1002 shared, DESC gives 4 before 2 and asc 2 before 4. "url"
    // with limit "x" reports the column, so that is checked first. The text "3" finds iid 3 alone
    // although each record has Hour 3, so the hour is not searched; "%" is a wildcard. Quotes in
    // the search text are plain data.
    const std::vector<Case> cases = {
        {"", "", "", "", "Invalid limit", {}},
        {"", "", "ten", "", "Invalid limit", {}},
        {"", "", "1.5", "", "Invalid limit", {}},
        {"", "", "10", "", "", {1, 2, 3, 4}},
        {"", "", "+2", "", "", {1, 2}},
        {"", "", "-1", "", "", {1, 2, 3, 4}},
        {"", "", "0", "", "", {}},
        {"", "timestamp", "50", "DESC", "", {4, 2, 3, 1}},
        {"", "timestamp", "50", "asc", "", {1, 3, 2, 4}},
        {"", "size", "10", "desc", "", {4, 1, 3, 2}},
        {"", "size", "10", "", "", {2, 3, 1, 4}},
        {"", "url", "10", "", "Unsupported column name 'url'", {}},
        {"", "url", "x", "", "Unsupported column name 'url'", {}},
        {"", "size", "10", "sideways", "Unsupported sort direction 'sideways'", {}},
        {"",
         "host; DROP TABLE monitor_event",
         "10",
         "",
         "Unsupported column name 'host; DROP TABLE monitor_event'",
         {}},
        {"alpha%", "iid", "10", "", "", {1, 3}},
        {"alpha.example", "iid", "10", "", "", {1, 3}},
        {"3", "", "10", "", "", {3}},
        {"10.0.0.%", "iid", "10", "desc", "", {4, 3, 2, 1}},
        {"o'brien", "", "10", "", "", {4}},
        {"' OR 1=1 --", "", "10", "", "", {}},
        {"nobody", "", "10", "", "", {}},
    };
    for (const auto& c : cases) {
        auto got = reader_->GetLastItems(c.where, c.order_by, c.limit, c.direction);
        const auto label = c.where + "|" + c.order_by + "|" + c.limit + "|" + c.direction;
        // An error without a message stands for success, so one comparison serves good and bad
        // cases; refused requests must also bring no rows.
        EXPECT_EQ(got.error.message(), c.error) << label;
        EXPECT_EQ(iids(got.value), c.iids) << label;
    }
    // The caller gets the short "Invalid limit"; the detail goes to the log.
    EXPECT_NE(
        lines_->text().find("[reporting] [ERROR] Cannot convert limit to integer 'parsing \"ten\": invalid "
                            "syntax'\n"),
        std::string::npos);
    EXPECT_NE(lines_->text().find("[reporting] [DEBUG] RAF QUERY 'SELECT id, iid,"), std::string::npos);
    // The table still holds its rows after the hostile texts.
    EXPECT_EQ(reader_->GetLastItems("", "", "-1", "").value.size(), 4u);
}

TEST_F(Reader, RowsComeBackAsRecords)
{
    auto got = reader_->GetLastItems("beta%", "", "1", "");
    ASSERT_FALSE(got.error);
    ASSERT_EQ(got.value.size(), 1u);
    const auto json = got.value.front().ToJson();
    EXPECT_EQ(json["iid"], 2);
    EXPECT_EQ(json["host"], "beta.example");
    EXPECT_EQ(json["user_name"], "bob");
    EXPECT_EQ(json["offensive"], true);
    // record() leaves this flag alone, so it shows the default.
    EXPECT_EQ(json["unproductive"], false);
    EXPECT_EQ(json["categoryflags"], 1ull << 52);
    EXPECT_EQ(json["ref_path"], "/from");
    EXPECT_EQ(json["query"], "q=1");
    // Number of keys and first key are pinned, so adding or moving a column means changing this
    // test.
    EXPECT_EQ(json.size(), 36u);
    EXPECT_EQ(json.begin().key(), "server");
}

TEST_F(Reader, EmptyAndClosedStores)
{
    auto empty_store = std::make_shared<SqlRealtime>(common::Normalizer(false));
    // No reader is handed out for a store that was not opened, whereas an open store without rows
    // is no error.
    EXPECT_EQ(NewSqlReader(empty_store).error.message(), "database is closed");
    ASSERT_FALSE(empty_store->Open());
    auto reader = NewSqlReader(empty_store);
    ASSERT_FALSE(reader.error);
    auto none = reader.value->GetLastItems("", "timestamp", "10", "");
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.value.empty());
    EXPECT_NE(lines_->text().find("[reporting] [DEBUG] 0 number of runtime items found\n"),
              std::string::npos);

    // A reader kept past a reload finds its store closed.
    {
        // Closing is done under the store's mutex like writing; the inner block releases it before
        // the reader is used again.
        std::lock_guard lock(store_->Mutex);
        ASSERT_FALSE(store_->Close());
    }
    EXPECT_EQ(reader_->GetLastItems("", "", "10", "").error.message(), "database is closed");
}

TEST_F(Reader, StoreCutsTextsWithoutSplittingCharacters)
{
    auto long_host = record(9, 2000, std::string(300, 'h'), "dave", 1);
    long_host.Query = std::string(3000, 'q');
    long_host.Policy = std::string(62, 'p') + "\xc3\xa9"; // two-byte character across the cut at 63
    insert(*store_, {long_host});
    auto got = reader_->GetLastItems("9", "", "1", "");
    ASSERT_EQ(got.value.size(), 1u);
    EXPECT_EQ(got.value[0].Host, std::string(253, 'h'));
    EXPECT_EQ(got.value[0].Query, std::string(254, 'q'));
    // The text has 62 + 2 = 64 bytes. A cut at 63 would keep half of the last character, so the
    // whole character goes and 62 bytes stay.
    EXPECT_EQ(got.value[0].Policy, std::string(62, 'p'));
}

// Readers running while batches are written never see part of a batch.
TEST_F(Reader, ReadsWhileIngesting)
{
    constexpr int batch_size = 50;
    // Has to be a multiple of batch_size: 500 rows are ten whole batches, while 520 would make the
    // purge cut through one and break the count below.
    constexpr int kept_rows = 500;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The batch number serves as iid of its rows, which lets the reading side count rows per
        // batch.
        for (int batch = 100; batch < 160; ++batch) {
            std::vector<SurfingRecord> records;
            for (int i = 0; i < batch_size; ++i)
                records.push_back(record(batch, 5000 + batch, "w.example", "writer", i));
            insert(*store_, records);
            // insert() takes and releases the same mutex, so the lock for the purge is taken after
            // it.
            std::lock_guard lock(store_->Mutex);
            ASSERT_FALSE(store_->PurgeCount(kept_rows));
        }
        done = true;
    });
    int reads = 0;
    // At least ten reads are made even if the writer is done early.
    while (!done || reads < 10) {
        auto got = reader_->GetLastItems("w.example", "timestamp", "-1", "desc");
        ASSERT_FALSE(got.error) << got.error.message();
        std::map<std::int64_t, int> per_batch;
        for (const auto& r : got.value)
            ++per_batch[r.Iid];
        for (const auto& [batch, count] : per_batch)
            ASSERT_EQ(count, batch_size) << "batch " << batch;
        // Between a commit and its purge the table may hold one batch more, 550 rows.
        ASSERT_LE(got.value.size(), static_cast<std::size_t>(kept_rows + batch_size));
        for (std::size_t i = 1; i < got.value.size(); ++i)
            ASSERT_GE(got.value[i - 1].Timestamp, got.value[i].Timestamp);
        ++reads;
    }
    writer.join();
    // After the join the last purge is done, leaving the ten newest batches.
    EXPECT_EQ(reader_->GetLastItems("w.example", "", "-1", "").value.size(),
              static_cast<std::size_t>(kept_rows));
}

} // namespace
} // namespace reporting
