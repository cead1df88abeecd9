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
#include <deque>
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
    std::string_view host;   // the cut name, in the batch's records
    sqldb::Time date{};      // latest day the host was seen on, either way
    bool page = false;       // seen as the host of a request
    sqldb::Time page_date{}; // day of the request whose categories are kept
    std::uint64_t flags = 0;
    const std::vector<std::string>* categories = nullptr; // of that request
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
    // `quiet`: a failure repeats one already reported, so it is logged at
    // debug level only.
    bool TryToConnect(bool quiet = false);
    common::Error Begin();
    common::Error Commit();
    common::Error Rollback();
    common::Error Close();
    bool Connected() const { return db_ != nullptr; }

    // Within a transaction; the records must live until it ends (the
    // transaction's ids are kept by their values, without copies).
    common::Error InsertUsers(const std::vector<SurfingRecord>& records);
    common::Error InsertRecords(const std::vector<const SurfingRecord*>& records, const Extractor& path,
                                const Extractor& query);
    // Within a transaction: how many events of the event file `name` with
    // contents `digest` the store holds (0 for a file it has not met), and
    // that it now holds `events` of them (`known`: it held some before).
    common::Result<std::int64_t> StoredEvents(std::string_view name, std::string_view digest);
    common::Error RecordFile(std::string_view name, std::string_view digest, std::int64_t events, bool known);

    // The data source as logs may show it.
    std::string MaskedSource() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    // Keys are views into the batch (records, normalised names), which
    // outlives the transaction's use of them.
    using IdMap = std::unordered_map<std::string_view, std::int64_t, Hash, std::equal_to<>>;
    // One distinct value of a column in the batch.
    struct Slot {
        sqldb::Time day;      // latest day it occurs on
        std::int64_t id = -1; // its row, once known
        bool found = false;   // stored before this batch
        sqldb::Time stamp{};  // its stored stamp, when found
    };
    using DayMap = std::unordered_map<std::string_view, Slot, Hash, std::equal_to<>>;
    struct HostSlot {
        HostInfo info;
        std::int64_t id = -1; // its row, once known
        bool found = false;   // stored before this batch
        sqldb::Time stamp{};  // its stored stamp and flags, when found
        std::uint64_t stored_flags = 0;
    };
    using HostMap = std::unordered_map<std::string_view, HostSlot, Hash, std::equal_to<>>;
    using Records = std::vector<const SurfingRecord*>;
    using Value = std::function<std::string_view(std::size_t)>; // value of the i-th record
    // The event columns whose ids come from a value table of the batch.
    enum Column : std::size_t {
        ServerCol,
        MessageCol,
        MemberCol,
        UserEuiCol,
        UserAgentCol,
        PolicyCol,
        ContentTypeCol,
        LevelCol,
        VerdictCol,
        MethodCol,
        ModuleCol,
        Param1Col,
        Param2Col,
        SchemeCol,
        TldCol,
        PathCol,
        QueryCol,
        RefSchemeCol,
        Columns
    };

    common::Error prepareDb();
    common::Error prepareTransactionQueries();
    void closeTransactionQueries();
    // Gives every distinct value of the column its row; `slots`, when given,
    // gets each record's slot in `values`.
    common::Error insertValues(std::size_t table, std::size_t count, const Value& value, DayMap& values,
                               std::vector<const Slot*>* slots);
    common::Error insertValueArray(std::size_t table, const Records& records);
    common::Error insertUniqueValues(std::size_t table, DayMap& values);
    common::Error insertHostValues(const Records& records);
    common::Error insertUniqueHosts(HostMap& hosts);
    sqldb::Param category_id(const HostInfo& host, std::size_t i) const;
    // Brings a stored host's stamp and flags up to the batch; `stamp` and
    // `flags` are the stored ones before and after.
    common::Error refreshHost(const HostInfo& host, std::int64_t id, sqldb::Time& stamp,
                              std::uint64_t& flags);

    // Statements over `rows` values or rows at once, made on first use.
    enum class Many { Get, Insert, HostGet, HostInsert };
    common::Result<sqldb::Statement*> many(Many kind, std::size_t table, std::size_t rows);
    // Runs `kind` over `count` rows in chunks of falling powers of two; `bind`
    // binds the rows [first, first + n) of a chunk, `row` reads each result row.
    common::Error
    in_chunks(Many kind, std::size_t table, std::size_t count,
              const std::function<common::Error(sqldb::Statement&, std::size_t first, std::size_t n)>& bind,
              const std::function<common::Error(sqldb::Statement&)>& row);
    // Runs the look-up of `values` and calls `found` with each stored row's
    // value, id, stamp and flags (0 outside hosts).
    using Found = std::function<void(std::string_view, std::int64_t, sqldb::Time, std::uint64_t)>;
    common::Error lookup(Many kind, std::size_t table, const std::vector<std::string_view>& values,
                         const Found& found);
    common::Error bulkInsertEvents(const Records& records, const Extractor& path, const Extractor& query);
    std::int64_t id_of(std::size_t table, std::string_view value) const;
    // MySQL: every statement is a round trip, so the writer sends many
    // values or rows at once; SQLite runs in-process, one row at a time.
    bool remote() const { return db_->Kind() == sqldb::Driver::Mysql; }
    // Keeps the id of a row an insert returned (id, value) in `values` or
    // `hosts` and the cache.
    common::Error remember(sqldb::Statement& s, std::size_t table, DayMap* values, HostMap* hosts);

    const std::string driverName_;
    const std::string dataSourceName_;
    common::Normalizer normalizer_;
    std::unique_ptr<sqldb::Connection> db_;
    bool currentTx_ = false;
    bool prepared_ = false;

    std::array<std::unique_ptr<sqldb::Statement>, value_tables.size()> insert_, get_, update_;
    std::unique_ptr<sqldb::Statement> hostInsert_, hostGet_, hostUpdate_, hostStamp_, eventInsert_;
    std::unique_ptr<sqldb::Statement> fileGet_, fileInsert_, fileUpdate_;
    // The file table was made sure of on this connection.
    bool fileTable_ = false;
    std::map<std::tuple<Many, std::size_t, std::size_t>, std::unique_ptr<sqldb::Statement>> many_;
    // Per transaction: table to value to id; hosts last.
    std::array<IdMap, value_tables.size() + 1> cache_;

    // SQLite: the values and hosts of earlier batches as they are stored,
    // so a batch looks up only values it has not met before. Kept while
    // every transaction since committed and no other connection changed the
    // file (the database tool's purge deletes rows): PRAGMA data_version
    // tells, read at each Begin. Bounded per table.
    struct Known {
        std::int64_t id;
        sqldb::Time stamp;
        std::uint64_t flags;
    };
    using KnownMap = std::unordered_map<std::string, Known, Hash, std::equal_to<>>;
    const Known* known(std::size_t table, std::string_view value) const;
    void keep_known(std::size_t table, std::string_view value, const Known& stored);
    void forget_known();
    common::Error check_known();
    std::array<KnownMap, value_tables.size() + 1> known_;
    std::unique_ptr<sqldb::Statement> dataVersion_;
    std::int64_t lastDataVersion_ = -1;
    bool committed_ = false; // the last transaction committed

    // Per batch: each record's day and normalised user name; the names of
    // InsertUsers stay until the transaction ends (the cache points to them).
    std::vector<sqldb::Time> days_;
    std::vector<std::string> users_;
    std::deque<std::string> names_;
    // Per batch: the distinct values of each event column and each record's
    // slot in them; the hosts of the batch.
    std::array<DayMap, Columns> columns_;
    std::array<std::vector<const Slot*>, Columns> slots_;
    HostMap hosts_;
    std::vector<const HostSlot*> hostSlots_, refHostSlots_;
    std::vector<sqldb::Param> eventParams_;
};

// Called once per batch: done with it (committed, or no backend that could
// ever store it) or not (its files stay for the next turn).
using Acknowledge = std::function<void(const Batch&, bool stored)>;

// Writes the batches of the persistent stage into the persistent store, one
// transaction each, with the record of the event files they came from: the
// events of a file the store holds already are skipped. A batch it cannot
// store is handed back unstored, so its files stay for the next turn; with
// the store disabled (`enable` off) nothing is kept for it and such a batch
// is dropped.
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
    // The last batch failed: a failure that goes on is reported once (the
    // event source reports the files that wait).
    bool failing_ = false;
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
