#pragma once

#include "common/error.h"
#include "common/normalizer.h"
#include "monitoring/channel.h"
#include "monitoring/config.h"
#include "monitoring/schema.h"
#include "monitoring/sources.h"
#include "monitoring/surfing_record.h"
#include "sqldb/sqldb.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace monitoring {

// The store's mark for a missing day: 1982-12-25 00:00:00 UTC.
inline constexpr sqldb::Time invalidDate{std::chrono::seconds(409622400)};

// One host of a batch. Only a request to the host itself sets its category
// mask and names; a host seen as a referrer only gets its row and stamp.
struct HostInfo {
    std::string host;
    sqldb::Time date{};      // latest day the host was seen on, either way
    bool page = false;       // seen as the host of a request
    sqldb::Time page_date{}; // day of the request whose categories are kept
    std::uint64_t flags = 0;
    std::vector<std::string> categories;
};

// Whether a record's query is kept even when queries are not stored: the
// searches of the big search engines and the video site's watch pages.
bool shouldPreserveQuery(const SurfingRecord& record);
// The records the persistent store keeps, in batch order.
std::vector<const SurfingRecord*> filterPersistentEvents(std::int64_t mask,
                                                         const std::vector<SurfingRecord>& records);

// The persistent star schema on SQLite or MySQL; one batch per transaction.
class SqlPersistent {
public:
    SqlPersistent(std::string driver, std::string source, bool normalize_names);
    ~SqlPersistent();
    SqlPersistent(const SqlPersistent&) = delete;
    SqlPersistent& operator=(const SqlPersistent&) = delete;

    using Extractor = std::function<std::string_view(const SurfingRecord&)>;

    common::Error Open();
    bool TryToConnect();
    common::Error Begin();
    common::Error Commit();
    common::Error Rollback();
    common::Error Close();
    bool Connected() const { return db_ != nullptr; }

    common::Error InsertUsers(const std::vector<SurfingRecord>& records);
    common::Error InsertRecords(const std::vector<const SurfingRecord*>& records, const Extractor& path,
                                const Extractor& query);

    // The data source as logs may show it.
    std::string MaskedSource() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using IdMap = std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>>;
    using DayMap = std::unordered_map<std::string_view, sqldb::Time, Hash, std::equal_to<>>;
    using Records = std::vector<const SurfingRecord*>;
    using Value = std::function<std::string_view(std::size_t)>; // value of the i-th record

    common::Error prepareDb();
    common::Error prepareTransactionQueries();
    void closeTransactionQueries();
    common::Error insertValues(std::size_t table, std::size_t count, const Value& value);
    common::Error insertValueArray(std::size_t table, const Records& records);
    common::Error insertUniqueValues(std::size_t table, const DayMap& values);
    common::Error insertHostValues(const Records& records);
    common::Error
    insertUniqueHosts(const std::unordered_map<std::string_view, HostInfo, Hash, std::equal_to<>>& hosts);
    sqldb::Param category_id(const HostInfo& host, std::size_t i) const;
    common::Error refreshHost(const HostInfo& host, std::int64_t id, sqldb::Time stamp, std::uint64_t flags);

    // Statements over `rows` values or rows at once, made on first use.
    enum class Many { Get, Insert, HostGet, HostInsert, Event };
    common::Result<sqldb::Statement*> many(Many kind, std::size_t table, std::size_t rows);
    // Runs `kind` over `count` rows in chunks of falling powers of two; `bind`
    // binds the rows [first, first + n) of a chunk, `row` reads each result row.
    common::Error
    in_chunks(Many kind, std::size_t table, std::size_t count,
              const std::function<common::Error(sqldb::Statement&, std::size_t first, std::size_t n)>& bind,
              const std::function<common::Error(sqldb::Statement&)>& row);
    struct Found {
        std::int64_t id;
        sqldb::Time stamp;
        std::uint64_t flags;
    };
    common::Error lookup(Many kind, std::size_t table, const std::vector<std::string_view>& values,
                         std::unordered_map<std::string, Found, Hash, std::equal_to<>>& found);
    common::Error bulkInsertEvents(const Records& records, const Extractor& path, const Extractor& query);
    std::int64_t id_of(std::size_t table, std::string_view value) const;
    bool returns_ids() const { return db_->Kind() == sqldb::Driver::Mysql; }
    // Keeps the id and value of a row an insert returned.
    common::Error remember(sqldb::Statement& s, std::size_t table);

    const std::string driverName_;
    const std::string dataSourceName_;
    common::Normalizer normalizer_;
    std::unique_ptr<sqldb::Connection> db_;
    bool currentTx_ = false;
    bool prepared_ = false;

    std::array<std::unique_ptr<sqldb::Statement>, value_tables.size()> insert_, get_, update_;
    std::unique_ptr<sqldb::Statement> hostInsert_, hostGet_, hostUpdate_, hostStamp_, eventInsert_;
    std::map<std::tuple<Many, std::size_t, std::size_t>, std::unique_ptr<sqldb::Statement>> many_;
    // Per transaction: table to value to id; hosts last.
    std::array<IdMap, value_tables.size() + 1> cache_;

    // Per batch: each record's day and normalised user name.
    std::vector<sqldb::Time> days_;
    std::vector<std::string> users_;
};

// Called once per batch: done with it (committed, or no backend that could
// ever store it) or not (its files stay for the next turn).
using Acknowledge = std::function<void(const Batch&, bool stored)>;

// Writes the batches of the persistent stage into the persistent store, one
// transaction each. A batch it cannot store is handed back unstored, so its
// files stay for the next turn.
class PersistentSink {
public:
    PersistentSink(const std::string& var, PersistentConfig config, BatchQueue& input, bool normalize_names,
                   WaitGroup& finish, Acknowledge acknowledge);
    ~PersistentSink();
    PersistentSink(const PersistentSink&) = delete;
    PersistentSink& operator=(const PersistentSink&) = delete;

    void Start();
    void Join();

    // One batch as the task handles it; true when its files may go.
    bool Handle(const Batch& batch);
    SqlPersistent& Store() { return *persistent_; }

private:
    void run();

    const PersistentConfig config_;
    BatchQueue& input_;
    WaitGroup& finish_;
    Acknowledge acknowledge_;
    const std::int64_t modules_;
    std::string connectionString_;
    std::unique_ptr<SqlPersistent> persistent_;
    bool connected_ = false;
    bool store_path_ = false;
    bool store_query_ = false;
    std::thread thread_;
};

// The data source text of the persistent section: the MySQL connection text
// or <var>/db/monitor.sqlite; empty for any other backend.
std::string PersistentSource(const std::string& var, const PersistentConfig& config);

std::unique_ptr<PersistentSink> NewPersistentSink(const std::string& var, const PersistentConfig& config,
                                                  BatchQueue& input, bool normalize_names, WaitGroup& finish,
                                                  Acknowledge acknowledge);

// Warns when a file holding a password can be read by other accounts.
void WarnIfReadableByOthers(const std::string& path);

} // namespace monitoring
