/*
 * Connects to a SQLite or MySQL store and wraps each batch of events in a transaction.
 * TryToConnect opens the connection and checks that the tables exist; Begin then starts a
 * transaction, prepares the statements on first use and checks whether values remembered from
 * earlier batches still hold. Commit or Rollback ends it, and StoredEvents and RecordFile need the
 * statements that Begin prepared. The committed_ flag and the last data version together decide
 * whether remembered ids may outlive their transaction.
 */
#include "monitoring/persistent.h"

#include "persistent_detail.h"

#include <algorithm>
#include <map>

// The SQL store: connection, transactions, the values known from earlier
// batches, and the record of which event files are stored.

namespace monitoring {

using namespace persistent_detail;

SqlPersistent::SqlPersistent(std::string driver, std::string source, bool normalize_names)
    : driverName_(std::move(driver)), dataSourceName_(std::move(source)), normalizer_(normalize_names)
{
}

SqlPersistent::~SqlPersistent()
{
    closeTransactionQueries();
    if (db_)
        static_cast<void>(db_->Close()); // nobody to tell in a destructor
}

std::string SqlPersistent::MaskedSource() const
{
    return sqldb::MaskSource(driverName_, dataSourceName_);
}

common::Error SqlPersistent::Open()
{
    log().Info("Opening connection");
    log().Info("Driver name '%s'", driverName_);
    log().Debug("Data source name '%s'", MaskedSource());
    auto db = sqldb::Open(driverName_, dataSourceName_);
    if (db.error)
        return db.error;
    db_ = std::move(db.value);
    return {};
}

// Opens and prepares as one step: a connection whose preparation fails is closed again, so no
// half-ready one is left behind. With quiet set, both failures are logged at debug level, while a
// failed close is still an error.
bool SqlPersistent::TryToConnect(bool quiet)
{
    const auto level = quiet ? common::LogLevel::Debug : common::LogLevel::Error;
    if (auto error = Open()) {
        log().Log(level, "Cannot connect to the database: %s", {common::LogArg(error)});
        return false;
    }
    if (auto error = prepareDb()) {
        log().Log(level, "Cannot prepare queries: '%s', %s",
                  {common::LogArg(error), common::LogArg(MaskedSource())});
        if (auto closing = Close())
            log().Error("Cannot close database: '%s', %s", closing, MaskedSource());
        return false;
    }
    log().Info("Database connected and queries prepared");
    return true;
}

common::Error SqlPersistent::prepareDb()
{
    log().Info("Preparing db");
    // A write-ahead log appends each commit instead of copying every
    // changed page to a rollback journal first; a committed batch is in the
    // log (handed to the system) before its event files go, as before.
    if (db_->Kind() == sqldb::Driver::Sqlite)
        if (auto error =
                db_->Exec("PRAGMA page_size = 4096; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536; "
                          "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 10000;"))
            return error;
    // A store made without its tables (an empty file, a new database) would
    // fail every batch with the SQL error alone: name the command instead.
    const bool sqlite = db_->Kind() == sqldb::Driver::Sqlite;
    auto probe =
        db_->Prepare(sqlite ? "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'monitor_event';"
                            : "SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() "
                              "AND table_name = 'monitor_event';");
    if (probe.error)
        return probe.error;
    auto found = probe.value->Query({});
    if (found.error)
        return found.error;
    if (!found.value)
        return common::Error(std::string("the store has no tables; create them as the account halvetra with: "
                                         "/opt/halvetra/bin/database -db ") +
                             (sqlite ? "sqlite3" : "mysql") + " -create");
    log().Info("Db prepared");
    return {};
}

common::Error SqlPersistent::prepareTransactionQueries()
{
    // Ids from the last transaction must not carry over: had it been rolled back, they would name
    // rows that do not exist. The clearing therefore stands ahead of the early return for
    // statements already prepared.
    for (auto& map : cache_)
        map.clear();
    names_.clear();
    // Statements live as long as the connection: preparing 65 of them for
    // every batch would cost more than many batches' inserts.
    if (prepared_)
        return {};
    auto prepare = [&](std::unique_ptr<sqldb::Statement>& into, const std::string& sql) {
        auto made = db_->Prepare(sql);
        if (made.error)
            return made.error;
        into = std::move(made.value);
        return common::Error();
    };
    common::Error error;
    // Three statements per value table, at the same index in insert_, get_ and update_. The first
    // error ends both the || chain and the loop.
    for (std::size_t i = 0; i < value_tables.size() && !error; ++i) {
        const std::string name(value_tables[i].Name);
        (error = prepare(insert_[i], "INSERT INTO " + name + " (value, stamp) VALUES (?, ?);")) ||
            (error = prepare(get_[i], "SELECT id, stamp FROM " + name + " WHERE value = ?;")) ||
            (error = prepare(update_[i], "UPDATE " + name + " SET stamp=? WHERE id = ?;"));
    }
    if (!error)
        (error =
             prepare(hostInsert_, "INSERT INTO monitor_host (value, stamp, flags, category1, category2, "
                                  "category3, category4, category5, category6, category7, category8) VALUES "
                                  "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);")) ||
            (error = prepare(hostGet_, "SELECT id, stamp, flags FROM monitor_host WHERE value = ?;")) ||
            (error = prepare(hostStamp_, "UPDATE monitor_host SET stamp=? WHERE id=?;")) ||
            (error =
                 prepare(hostUpdate_, "UPDATE monitor_host SET stamp=?, flags=?, category1=?, category2=?, "
                                      "category3=?, category4=?, category5=?, category6=?, category7=?, "
                                      "category8=? WHERE id=?;")) ||
            (error = prepare(eventInsert_, std::string(insert_event_head) +
                                               "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                               "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")) ||
            (error = prepare(fileGet_, "SELECT events FROM monitor_file WHERE name = ? AND digest = ?;")) ||
            (error =
                 prepare(fileInsert_,
                         "INSERT INTO monitor_file (name, digest, events, stamp) VALUES (?, ?, ?, ?);")) ||
            (error = prepare(fileUpdate_,
                             "UPDATE monitor_file SET events = ?, stamp = ? WHERE name = ? AND digest = ?;"));
    // A partial set is thrown away, so prepared_ is true only with the full set above in place,
    // and the next Begin prepares it afresh.
    if (error) {
        closeTransactionQueries();
        return error;
    }
    prepared_ = true;
    return {};
}

void SqlPersistent::closeTransactionQueries()
{
    for (auto* list : {&insert_, &get_, &update_})
        for (auto& statement : *list)
            statement.reset();
    hostInsert_.reset();
    hostGet_.reset();
    hostUpdate_.reset();
    hostStamp_.reset();
    eventInsert_.reset();
    fileGet_.reset();
    fileInsert_.reset();
    fileUpdate_.reset();
    dataVersion_.reset();
    many_.clear();
    prepared_ = false;
    // The remembered values go too, so a later connection starts without ids read through this
    // one.
    forget_known();
}

// Null means only that the value is not remembered, not that the table lacks it. The pointer
// refers to the map's own entry, so copy what is needed before the next keep_known or
// forget_known.
const SqlPersistent::Known* SqlPersistent::known(std::size_t table, std::string_view value) const
{
    const auto found = known_[table].find(value);
    return found == known_[table].end() ? nullptr : &found->second;
}

void SqlPersistent::keep_known(std::size_t table, std::string_view value, const Known& stored)
{
    if (remote())
        return;
    auto& map = known_[table];
    const auto found = map.find(value);
    if (found != map.end()) {
        found->second = stored;
        return;
    }
    // A full map is emptied rather than trimmed: with 50000 values held, a new one clears them and
    // becomes the only entry. Replacing a held value returns above and does not get here.
    if (map.size() >= known_limit)
        map.clear();
    map.emplace(std::string(value), stored);
}

void SqlPersistent::forget_known()
{
    for (auto& map : known_)
        map.clear();
    lastDataVersion_ = -1;
}

// SQLite's data_version changes when another connection commits, but not on this connection's own
// commits, so an equal number shows that nobody else wrote. committed_ covers the other case:
// values kept during a transaction that was not committed may name rows that do not exist.
common::Error SqlPersistent::check_known()
{
    if (remote())
        return {};
    if (!dataVersion_) {
        auto made = db_->Prepare("PRAGMA data_version");
        if (made.error)
            return made.error;
        dataVersion_ = std::move(made.value);
    }
    // Inside the transaction: a commit by anyone else after this read makes
    // this transaction's first write fail, so the batch is tried again.
    auto row = dataVersion_->Query({});
    common::Result<std::int64_t> version(0);
    if (row.error)
        version.error = row.error;
    else if (!row.value)
        version.error = common::Error("PRAGMA data_version returned no row");
    else
        version = dataVersion_->Int(0);
    dataVersion_->Reset();
    if (version.error) {
        forget_known();
        return version.error;
    }
    // If the last version was 7 and the batch was committed, 7 keeps the values and 8 drops them;
    // without a commit, 7 drops them as well.
    if (!committed_ || version.value != lastDataVersion_)
        forget_known();
    // Set after forget_known, which puts it back to -1.
    lastDataVersion_ = version.value;
    // Stays false until Commit succeeds, so any other end of this transaction makes the next check
    // forget.
    committed_ = false;
    return {};
}

common::Error SqlPersistent::Begin()
{
    if (!db_)
        return common::Error("the database is not connected");
    // A store made before the file table existed gets it here, outside any
    // transaction (MySQL commits around a CREATE).
    if (!fileTable_) {
        for (const auto& sql : FileRecordStatements(db_->Kind()))
            if (auto error = db_->Exec(sql))
                return error;
        fileTable_ = true;
    }
    if (auto error = db_->Begin())
        return error;
    // Set before the steps that can still fail: after such an error the transaction is open and
    // the caller must end it with Rollback.
    currentTx_ = true;
    if (auto error = prepareTransactionQueries())
        return error;
    return check_known();
}

common::Error SqlPersistent::Commit()
{
    if (!currentTx_)
        return common::Error("Unexpected nil transaction in commit.");
    if (auto error = db_->Commit())
        return error;
    // Cleared only on success, so a failed commit can still be followed by Rollback.
    currentTx_ = false;
    committed_ = true;
    return {};
}

common::Error SqlPersistent::Rollback()
{
    if (!currentTx_)
        return common::Error("Current rollback transaction is nil.");
    if (auto error = db_->Rollback())
        return error;
    currentTx_ = false;
    return {};
}

common::Error SqlPersistent::Close()
{
    log().Info("Closing the database connection");
    if (!db_) {
        log().Info("Db handler is null.");
        return {};
    }
    closeTransactionQueries();
    currentTx_ = false;
    // The table check belongs to a connection: the first Begin after reconnecting runs it again.
    fileTable_ = false;
    // Taking the connection out first leaves db_ empty even if closing fails, so Begin then
    // answers that there is no connection.
    auto db = std::move(db_);
    if (auto error = db->Close()) {
        log().Error("Cannot close the database '%s'", error);
        return error;
    }
    log().Info("Database connection successfully closed");
    return {};
}

// Returns 0 when no row matches the name and digest, so 0 alone does not tell a missing row from a
// stored count of 0.
common::Result<std::int64_t> SqlPersistent::StoredEvents(std::string_view name, std::string_view digest)
{
    auto row = fileGet_->Query({name, digest});
    common::Result<std::int64_t> stored(0);
    if (row.error)
        stored.error = row.error;
    else if (row.value)
        stored = fileGet_->Int(0);
    fileGet_->Reset();
    return stored;
}

// known says whether the row exists already: true updates it, false inserts one. The parameter
// orders differ because each list follows the placeholders of its own statement.
common::Error SqlPersistent::RecordFile(std::string_view name, std::string_view digest, std::int64_t events,
                                        bool known)
{
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (known)
        return fileUpdate_->Exec({events, sqldb::Time(now), name, digest});
    return fileInsert_->Exec({name, digest, events, sqldb::Time(now)});
}

} // namespace monitoring
