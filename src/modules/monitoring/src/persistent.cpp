#include "monitoring/persistent.h"

#include "common/logging.h"
#include "elapsed.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <sys/stat.h>

namespace monitoring {

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

enum Table : std::size_t {
    Server,
    Message,
    UserIp,
    UserName,
    Member,
    UserEui,
    UserAgent,
    Policy,
    ContentType,
    Level,
    Verdict,
    Method,
    ModuleTable,
    Param1,
    Param2,
    Scheme,
    Tld,
    Path,
    Query,
    Categories,
    Hosts,
};

const char* const insert_event_head =
    "INSERT INTO monitor_event (iid, timestamp, date, time, hour, server_id, message_id, user_ip_id, "
    "user_name_id, "
    "member_id, user_eui_id, user_agent_id, size, size_approx, trusted, policy_id, content_type_id, "
    "level_id, "
    "verdict_id, offensive, unproductive, method_id, module_id, param1_id, param2_id, scheme_id, host_id, "
    "tld_id, "
    "path_id, query_id, ref_scheme_id, ref_host_id, categoryflags, scanflags) VALUES ";

// MySQL: rows per statement of the batch-wide look-ups and inserts, and
// events per array of rows (about 150 kB, well under a server packet).
constexpr std::size_t chunk_rows = 512;
constexpr std::size_t lookup_rows = 1024;
constexpr std::size_t event_rows = 512;
// SQLite: values of earlier batches kept per table, at most.
constexpr std::size_t known_limit = 50000;

std::string_view cut(std::string_view value, std::size_t table)
{
    return sqldb::CutUtf8(value, value_tables[table].Limit);
}

// 00:00 UTC of the record's day in its own zone.
sqldb::Time day_of(const SurfingRecord& record)
{
    auto parsed = sqldb::ParseTime(record.Date);
    if (!parsed.error)
        return parsed.value;
    const auto local = std::chrono::seconds(record.Timestamp + record.ZoneOffset);
    return std::chrono::floor<std::chrono::days>(sqldb::Time(local));
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

} // namespace

bool shouldPreserveQuery(const SurfingRecord& r)
{
    if ((contains(r.Tld, "google.") || contains(r.Tld, "bing.") || contains(r.Tld, "duckduckgo.")) &&
        contains(r.Query, "q="))
        return true;
    if (contains(r.Tld, "youtube.com") && contains(r.Query, "v="))
        return true;
    return contains(r.Tld, "yahoo.") && contains(r.Query, "p=");
}

std::vector<const SurfingRecord*> filterPersistentEvents(std::int64_t mask,
                                                         const std::vector<SurfingRecord>& records)
{
    std::vector<const SurfingRecord*> kept;
    kept.reserve(records.size());
    for (const auto& r : records) {
        if (shouldPreserveQuery(r)) {
            kept.push_back(&r);
            continue;
        }
        if (r.ModuleId == 2 && r.Message == "request" && r.Method != "CONNECT")
            continue;
        if ((r.ModuleId & mask) != 0)
            kept.push_back(&r);
    }
    return kept;
}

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
    forget_known();
}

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
    if (!committed_ || version.value != lastDataVersion_)
        forget_known();
    lastDataVersion_ = version.value;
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
    fileTable_ = false;
    auto db = std::move(db_);
    if (auto error = db->Close()) {
        log().Error("Cannot close the database '%s'", error);
        return error;
    }
    log().Info("Database connection successfully closed");
    return {};
}

common::Result<sqldb::Statement*> SqlPersistent::many(Many kind, std::size_t table, std::size_t rows)
{
    auto& slot = many_[{kind, table, rows}];
    if (slot)
        return slot.get();
    auto marks = [rows](std::size_t per_row) {
        std::string row = "(?";
        for (std::size_t i = 1; i < per_row; ++i)
            row += ", ?";
        row += ")";
        std::string out = row;
        for (std::size_t i = 1; i < rows; ++i)
            out += ", " + row;
        return out;
    };
    auto list = [rows] {
        std::string out = "?";
        for (std::size_t i = 1; i < rows; ++i)
            out += ", ?";
        return out;
    };
    const std::string name = table < value_tables.size() ? std::string(value_tables[table].Name) : "";
    // MySQL sends the new rows' ids back with the insert, which saves a
    // round trip; SQLite finds them faster by a second look-up.
    const std::string returning = remote() ? " RETURNING id, value" : "";
    std::string sql;
    switch (kind) {
    case Many::Get:
        sql = "SELECT id, value, stamp FROM " + name + " WHERE value IN (" + list() + ")";
        break;
    case Many::Insert:
        sql = "INSERT INTO " + name + " (value, stamp) VALUES " + marks(2) + returning;
        break;
    case Many::HostGet:
        sql = "SELECT id, value, stamp, flags FROM monitor_host WHERE value IN (" + list() + ")";
        break;
    case Many::HostInsert:
        sql = "INSERT INTO monitor_host (value, stamp, flags, category1, category2, category3, category4, "
              "category5, "
              "category6, category7, category8) VALUES " +
              marks(11) + returning;
        break;
    }
    auto made = db_->Prepare(sql);
    if (made.error)
        return {nullptr, made.error};
    slot = std::move(made.value);
    return slot.get();
}

common::Error SqlPersistent::in_chunks(
    Many kind, std::size_t table, std::size_t count,
    const std::function<common::Error(sqldb::Statement&, std::size_t, std::size_t)>& bind,
    const std::function<common::Error(sqldb::Statement&)>& row)
{
    std::size_t first = 0;
    const std::size_t largest = kind == Many::Get || kind == Many::HostGet ? lookup_rows : chunk_rows;
    while (first < count) {
        std::size_t n = largest;
        while (n > count - first)
            n /= 2;
        auto statement = many(kind, table, n);
        if (statement.error)
            return statement.error;
        auto& s = *statement.value;
        s.Reset();
        if (auto error = bind(s, first, n))
            return error;
        while (true) {
            auto step = s.Step();
            if (step.error) {
                s.Reset();
                return step.error;
            }
            if (!step.value)
                break;
            if (row)
                if (auto error = row(s)) {
                    s.Reset();
                    return error;
                }
        }
        s.Reset();
        first += n;
    }
    return {};
}

common::Error SqlPersistent::lookup(Many kind, std::size_t table, const std::vector<std::string_view>& values,
                                    const Found& found)
{
    const bool host = kind == Many::HostGet;
    if (!remote()) {
        // SQLite answers in-process: one indexed look-up per value costs
        // less than building and walking an index of an IN list first.
        auto& s = host ? *hostGet_ : *get_[table];
        for (const auto value : values) {
            auto row = s.Query({value});
            if (row.error) {
                s.Reset();
                return row.error;
            }
            if (!row.value)
                continue;
            auto id = s.Int(0);
            auto stamp = s.Timestamp(1);
            auto flags = host ? s.Int(2) : common::Result<std::int64_t>(0);
            s.Reset();
            for (auto* error : {&id.error, &stamp.error, &flags.error})
                if (*error)
                    return *error;
            found(value, id.value, stamp.value, std::uint64_t(flags.value));
        }
        return {};
    }
    // Whole chunks of lookup_rows, then one statement of the next power of
    // two for the rest: the unused places repeat a value, which IN does not
    // mind, so a batch costs one round trip per lookup_rows values while a
    // table with a single value does not bind a thousand places.
    const std::size_t rest = values.size() % lookup_rows;
    std::size_t padded = rest == 0 ? 0 : 1;
    while (padded < rest)
        padded *= 2;
    return in_chunks(
        kind, table, values.size() - rest + padded,
        [&](sqldb::Statement& s, std::size_t first, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t at = first + i < values.size() ? first + i : first;
                if (auto error = s.Bind(int(i + 1), values[at]))
                    return error;
            }
            return common::Error();
        },
        [&](sqldb::Statement& s) {
            auto id = s.Int(0);
            auto value = s.TextView(1);
            auto stamp = s.Timestamp(2);
            auto flags = host ? s.Int(3) : common::Result<std::int64_t>(0);
            for (auto* error : {&id.error, &value.error, &stamp.error, &flags.error})
                if (*error)
                    return *error;
            found(value.value, id.value, stamp.value, std::uint64_t(flags.value));
            return common::Error();
        });
}

common::Error SqlPersistent::insertUniqueValues(std::size_t table, DayMap& values)
{
    const std::string_view name(value_tables[table].Name);
    auto& cache = cache_[table];
    std::vector<std::string_view> wanted, unknown;
    std::vector<Slot*> slots;
    for (auto& [value, slot] : values) {
        const auto hit = cache.find(value);
        if (hit != cache.end()) {
            slot.id = hit->second;
            continue;
        }
        if (const auto* stored = known(table, value)) {
            slot.found = true;
            slot.id = stored->id;
            slot.stamp = stored->stamp;
        } else {
            unknown.push_back(value);
        }
        wanted.push_back(value);
        slots.push_back(&slot);
    }
    if (wanted.empty())
        return {};
    // One look-up of the batch's values, then one insert of the new ones.
    auto take = [&](std::string_view value, std::int64_t id, sqldb::Time stamp, std::uint64_t) {
        const auto at = values.find(value);
        if (at == values.end())
            return;
        at->second.found = true;
        at->second.id = id;
        at->second.stamp = stamp;
    };
    if (!unknown.empty())
        if (auto error = lookup(Many::Get, table, unknown, take))
            return common::Error("Could not get value '" + std::string(unknown.front()) + "' from table '" +
                                 std::string(name) + "', reason '" + error.message() + "'");
    std::vector<std::string_view> missing;
    std::vector<Slot*> missing_slots;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        Slot& slot = *slots[k];
        if (!slot.found) {
            missing.push_back(wanted[k]);
            missing_slots.push_back(&slot);
            continue;
        }
        if (slot.stamp < slot.day) {
            if (auto error = update_[table]->Exec({slot.day, slot.id}))
                return common::Error("Value '" + std::string(wanted[k]) + "' was not update in table '" +
                                     std::string(name) + "', reason '" + error.message() + "'");
            slot.stamp = slot.day;
        }
        cache.emplace(wanted[k], slot.id);
        keep_known(table, wanted[k], {slot.id, slot.stamp, 0});
    }
    if (missing.empty())
        return {};
    common::Error inserted;
    if (!remote()) {
        // SQLite: one prepared row per value, its id read back at once.
        for (std::size_t k = 0; k < missing.size() && !inserted; ++k) {
            inserted = insert_[table]->Exec({missing[k], missing_slots[k]->day});
            if (inserted)
                break;
            auto id = insert_[table]->LastInsertId();
            inserted = id.error;
            missing_slots[k]->id = id.value;
            cache.emplace(missing[k], id.value);
            keep_known(table, missing[k], {id.value, missing_slots[k]->day, 0});
        }
    } else {
        // MariaDB: many rows per statement, the ids sent back with them.
        inserted = in_chunks(
            Many::Insert, table, missing.size(),
            [&](sqldb::Statement& s, std::size_t first, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (auto error = s.Bind(int(2 * i + 1), missing[first + i]))
                        return error;
                    if (auto error = s.Bind(int(2 * i + 2), missing_slots[first + i]->day))
                        return error;
                }
                return common::Error();
            },
            [&](sqldb::Statement& s) { return remember(s, table, &values, nullptr); });
    }
    if (inserted)
        return common::Error("Value '" + std::string(missing.front()) + "' was not inserted in table '" +
                             std::string(name) + "', reason '" + inserted.message() + "'");
    for (std::size_t k = 0; k < missing.size(); ++k)
        if (missing_slots[k]->id < 0)
            return common::Error("Value '" + std::string(missing[k]) + "' was not inserted in table '" +
                                 std::string(name) + "', reason 'not found after the insert'");
    return {};
}

common::Error SqlPersistent::remember(sqldb::Statement& s, std::size_t table, DayMap* values, HostMap* hosts)
{
    auto id = s.Int(0);
    if (id.error)
        return id.error;
    auto value = s.TextView(1);
    if (value.error)
        return value.error;
    if (values != nullptr) {
        const auto at = values->find(value.value);
        if (at != values->end()) {
            at->second.id = id.value;
            cache_[table].emplace(at->first, id.value);
        }
    } else if (hosts != nullptr) {
        const auto at = hosts->find(value.value);
        if (at != hosts->end()) {
            at->second.id = id.value;
            cache_[table].emplace(at->first, id.value);
        }
    }
    return {};
}

common::Error SqlPersistent::insertValues(std::size_t table, std::size_t count, const Value& value,
                                          DayMap& values, std::vector<const Slot*>* slots)
{
    // A new map for every column: its order is the order new values get
    // their ids in.
    values = DayMap();
    if (slots != nullptr)
        slots->resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto [it, added] = values.try_emplace(cut(value(i), table), Slot{days_[i]});
        if (!added && it->second.day < days_[i])
            it->second.day = days_[i];
        if (slots != nullptr)
            (*slots)[i] = &it->second;
    }
    return insertUniqueValues(table, values);
}

common::Error SqlPersistent::insertValueArray(std::size_t table, const Records& records)
{
    DayMap values;
    for (const auto* r : records)
        for (const auto& name : r->Categories)
            values.try_emplace(name, Slot{invalidDate});
    return insertUniqueValues(table, values);
}

common::Error SqlPersistent::InsertUsers(const std::vector<SurfingRecord>& records)
{
    days_.resize(records.size());
    const std::size_t first = names_.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        days_[i] = day_of(records[i]);
        names_.push_back(normalizer_.Normalize(records[i].User_name));
    }
    DayMap values;
    if (auto error = insertValues(
            UserIp, records.size(), [&](std::size_t i) { return std::string_view(records[i].User_ip); },
            values, nullptr))
        return error;
    return insertValues(
        UserName, records.size(), [&](std::size_t i) { return std::string_view(names_[first + i]); }, values,
        nullptr);
}

common::Error SqlPersistent::InsertRecords(const Records& records, const Extractor& path,
                                           const Extractor& query)
{
    days_.resize(records.size());
    users_.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        days_[i] = day_of(*records[i]);
        users_[i] = normalizer_.Normalize(records[i]->User_name);
    }
    auto values = [&](Column column, std::size_t table, const Value& value) {
        return insertValues(table, records.size(), value, columns_[column], &slots_[column]);
    };
    auto field = [&](Column column, std::size_t table, std::string SurfingRecord::*member) {
        return values(column, table, [&](std::size_t i) { return std::string_view(records[i]->*member); });
    };
    common::Error error;
    (error = field(ServerCol, Server, &SurfingRecord::Server)) ||
        (error = field(LevelCol, Level, &SurfingRecord::Level)) ||
        (error = field(MessageCol, Message, &SurfingRecord::Message)) ||
        (error = field(PolicyCol, Policy, &SurfingRecord::Policy)) ||
        (error = field(VerdictCol, Verdict, &SurfingRecord::Verdict)) ||
        (error = field(ModuleCol, ModuleTable, &SurfingRecord::Module)) ||
        (error = field(SchemeCol, Scheme, &SurfingRecord::Scheme)) ||
        (error = field(RefSchemeCol, Scheme, &SurfingRecord::Ref_scheme)) ||
        (error = field(MethodCol, Method, &SurfingRecord::Method)) ||
        (error = field(UserEuiCol, UserEui, &SurfingRecord::User_eui)) ||
        (error = field(MemberCol, Member, &SurfingRecord::Member)) ||
        (error = field(UserAgentCol, UserAgent, &SurfingRecord::User_agent)) ||
        (error = field(TldCol, Tld, &SurfingRecord::Tld)) ||
        (error = values(PathCol, Path, [&](std::size_t i) { return path(*records[i]); })) ||
        (error = values(QueryCol, Query, [&](std::size_t i) { return query(*records[i]); })) ||
        (error = insertValueArray(Categories, records)) ||
        (error = field(ContentTypeCol, ContentType, &SurfingRecord::Content_type)) ||
        (error = field(Param1Col, Param1, &SurfingRecord::Param1)) ||
        (error = field(Param2Col, Param2, &SurfingRecord::Param2)) || (error = insertHostValues(records)) ||
        (error = bulkInsertEvents(records, path, query));
    return error;
}

common::Error SqlPersistent::insertHostValues(const Records& records)
{
    hosts_ = HostMap();
    hostSlots_.resize(records.size());
    refHostSlots_.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = *records[i];
        const auto day = days_[i];
        const auto host = sqldb::CutUtf8(r.Host, host_limit);
        auto& page = hosts_[host];
        page.info.host = host;
        if (page.info.date < day)
            page.info.date = day;
        if (!page.info.page || page.info.page_date < day) {
            page.info.page = true;
            page.info.page_date = day;
            page.info.flags = r.CategoryFlags;
            page.info.categories = &r.Categories;
        }
        hostSlots_[i] = &page;
        refHostSlots_[i] = &page;
        if (r.Ref_host != r.Host) {
            // A referrer only gets its row and its stamp: the categories of
            // the page it led to are not its own.
            const auto referrer = sqldb::CutUtf8(r.Ref_host, host_limit);
            auto& ref = hosts_[referrer];
            ref.info.host = referrer;
            if (ref.info.date < day)
                ref.info.date = day;
            refHostSlots_[i] = &ref;
        }
    }
    return insertUniqueHosts(hosts_);
}

common::Error SqlPersistent::insertUniqueHosts(HostMap& hosts)
{
    auto& cache = cache_[Hosts];
    std::vector<std::string_view> wanted, unknown;
    std::vector<HostSlot*> slots;
    for (auto& [name, slot] : hosts) {
        const auto hit = cache.find(name);
        if (hit != cache.end()) {
            slot.id = hit->second;
            continue;
        }
        if (const auto* stored = known(Hosts, name)) {
            slot.found = true;
            slot.id = stored->id;
            slot.stamp = stored->stamp;
            slot.stored_flags = stored->flags;
        } else {
            unknown.push_back(name);
        }
        wanted.push_back(name);
        slots.push_back(&slot);
    }
    if (wanted.empty())
        return {};
    auto take = [&](std::string_view value, std::int64_t id, sqldb::Time stamp, std::uint64_t flags) {
        const auto at = hosts.find(value);
        if (at == hosts.end())
            return;
        at->second.found = true;
        at->second.id = id;
        at->second.stamp = stamp;
        at->second.stored_flags = flags;
    };
    if (!unknown.empty())
        if (auto error = lookup(Many::HostGet, Hosts, unknown, take))
            return common::Error("Could not get value '" + std::string(unknown.front()) +
                                 "' from table 'monitor_host', reason '" + error.message() + "'");
    std::vector<HostSlot*> missing;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        HostSlot& slot = *slots[k];
        if (!slot.found) {
            missing.push_back(&slot);
            continue;
        }
        if (auto error = refreshHost(slot.info, slot.id, slot.stamp, slot.stored_flags))
            return error;
        cache.emplace(wanted[k], slot.id);
        keep_known(Hosts, wanted[k], {slot.id, slot.stamp, slot.stored_flags});
    }
    if (missing.empty())
        return {};
    auto bind_host = [&](sqldb::Statement& s, int at, const HostInfo& info) {
        common::Error error;
        (error = s.Bind(at + 1, info.host)) || (error = s.Bind(at + 2, info.date)) ||
            (error = s.Bind(at + 3, info.page ? std::int64_t(info.flags) : std::int64_t(0)));
        for (std::size_t c = 0; c < 8 && !error; ++c)
            error = s.Bind(at + 4 + int(c), category_id(info, c));
        return error;
    };
    common::Error inserted;
    if (!remote()) {
        // SQLite: one prepared row per host, its id read back at once.
        for (auto* slot : missing) {
            hostInsert_->Reset();
            if ((inserted = bind_host(*hostInsert_, 0, slot->info)))
                break;
            auto step = hostInsert_->Step();
            hostInsert_->Reset();
            if ((inserted = step.error))
                break;
            auto id = hostInsert_->LastInsertId();
            if ((inserted = id.error))
                break;
            slot->id = id.value;
            cache.emplace(slot->info.host, id.value);
            keep_known(Hosts, slot->info.host,
                       {id.value, slot->info.date, slot->info.page ? slot->info.flags : std::uint64_t(0)});
        }
    } else {
        // MariaDB: many rows per statement, the ids sent back with them.
        inserted = in_chunks(
            Many::HostInsert, Hosts, missing.size(),
            [&](sqldb::Statement& s, std::size_t first, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i)
                    if (auto error = bind_host(s, int(11 * i), missing[first + i]->info))
                        return error;
                return common::Error();
            },
            [&](sqldb::Statement& s) { return remember(s, Hosts, nullptr, &hosts); });
    }
    if (inserted)
        return common::Error("Value '" + std::string(missing.front()->info.host) +
                             "' was not inserted in table 'monitor_host', reason '" + inserted.message() +
                             "'");
    for (const auto* slot : missing)
        if (slot->id < 0)
            return common::Error(
                "Value '" + std::string(slot->info.host) +
                "' was not inserted in table 'monitor_host', reason 'not found after the insert'");
    return {};
}

sqldb::Param SqlPersistent::category_id(const HostInfo& info, std::size_t i) const
{
    if (!info.page || info.categories == nullptr || i >= info.categories->size())
        return sqldb::Null{};
    const auto found = cache_[Categories].find(std::string_view((*info.categories)[i]));
    if (found == cache_[Categories].end())
        return sqldb::Null{};
    return found->second;
}

common::Error SqlPersistent::refreshHost(const HostInfo& info, std::int64_t id, sqldb::Time& stamp,
                                         std::uint64_t& flags)
{
    if (info.page && flags != info.flags && !(info.page_date < stamp)) {
        const sqldb::Time day = std::max(info.date, stamp);
        if (auto error =
                hostUpdate_->Exec({day, std::int64_t(info.flags), category_id(info, 0), category_id(info, 1),
                                   category_id(info, 2), category_id(info, 3), category_id(info, 4),
                                   category_id(info, 5), category_id(info, 6), category_id(info, 7), id}))
            return common::Error("Categories '" + std::string(info.host) +
                                 "' was not updated in table 'monitor_host', reason '" + error.message() +
                                 "'");
        stamp = day;
        flags = info.flags;
        return {};
    }
    if (stamp < info.date) {
        if (auto error = hostStamp_->Exec({info.date, id}))
            return common::Error("Stamp '" + std::string(info.host) +
                                 "' was not updated in table 'monitor_host', reason '" + error.message() +
                                 "'");
        stamp = info.date;
    }
    return {};
}

std::int64_t SqlPersistent::id_of(std::size_t table, std::string_view value) const
{
    const auto found = cache_[table].find(value);
    return found == cache_[table].end() ? -1 : found->second;
}

common::Error SqlPersistent::bulkInsertEvents(const Records& records, const Extractor&, const Extractor&)
{
    constexpr std::size_t width = 34;
    eventParams_.clear();
    eventParams_.reserve(records.size() * width);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = *records[i];
        auto id = [&](Column column) { return slots_[column][i]->id; };
        const sqldb::Param row[] = {
            r.Iid,
            sqldb::Time(std::chrono::seconds(r.Timestamp)),
            std::string_view(r.Date),
            std::string_view(r.Time),
            std::int64_t(r.Hour),
            id(ServerCol),
            id(MessageCol),
            id_of(UserIp, cut(r.User_ip, UserIp)),
            id_of(UserName, cut(users_[i], UserName)),
            id(MemberCol),
            id(UserEuiCol),
            id(UserAgentCol),
            r.Size,
            r.Size_approx,
            r.Trusted,
            id(PolicyCol),
            id(ContentTypeCol),
            id(LevelCol),
            id(VerdictCol),
            std::int64_t(r.Offensive ? 1 : 0),
            std::int64_t(r.Unproductive ? 1 : 0),
            id(MethodCol),
            id(ModuleCol),
            id(Param1Col),
            id(Param2Col),
            id(SchemeCol),
            hostSlots_[i]->id,
            id(TldCol),
            id(PathCol),
            id(QueryCol),
            id(RefSchemeCol),
            refHostSlots_[i]->id,
            std::int64_t(r.CategoryFlags),
            r.ScanFlags,
        };
        static_assert(std::size(row) == width);
        eventParams_.insert(eventParams_.end(), std::begin(row), std::end(row));
    }
    common::Error inserted;
    // One prepared row: SQLite runs it once per event, which is cheaper
    // than one statement of hundreds of rows; MariaDB takes the rows as an
    // array, one round trip per event_rows events.
    for (std::size_t first = 0; first < records.size() && !inserted; first += event_rows) {
        const std::size_t n = std::min(event_rows, records.size() - first);
        inserted = eventInsert_->ExecRows(
            std::span<const sqldb::Param>(eventParams_).subspan(first * width, n * width), width);
    }
    if (inserted)
        return common::Error("Event was not inserted in table 'monitor_event', reason '" +
                             inserted.message() + "'");
    return {};
}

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

common::Error SqlPersistent::RecordFile(std::string_view name, std::string_view digest, std::int64_t events,
                                        bool known)
{
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (known)
        return fileUpdate_->Exec({events, sqldb::Time(now), name, digest});
    return fileInsert_->Exec({name, digest, events, sqldb::Time(now)});
}

std::string PersistentSource(const std::string& var, const PersistentConfig& config)
{
    if (config.Active == "mysql") {
        const auto& m = config.MySQL;
        std::string text = m.User + ":" + m.Password + "@" + m.Protocol + "(" + m.Host + ":" +
                           std::to_string(m.Port) + ")/" + m.Name;
        if (!m.Params.empty())
            text += "?" + m.Params;
        return text;
    }
    if (config.Active == "sqlite3")
        return var + "/db/monitor.sqlite";
    return "";
}

PersistentSink::PersistentSink(const std::string& var, PersistentConfig config, BatchQueue& input,
                               bool normalize_names, WaitGroup& finish, Acknowledge acknowledge)
    : config_(std::move(config)), input_(input), finish_(finish), acknowledge_(std::move(acknowledge)),
      modules_(config_.ReadModules()), connectionString_(PersistentSource(var, config_)),
      persistent_(std::make_unique<SqlPersistent>(config_.Active, connectionString_, normalize_names)),
      store_path_(config_.StorePath), store_query_(config_.StoreQuery)
{
    log().Info("Persistent sink created.");
}

PersistentSink::~PersistentSink()
{
    Join();
}

void PersistentSink::Start()
{
    log().Info("Starting persistent sink...");
    finish_.Add(1);
    thread_ = std::thread([this] { run(); });
    log().Info("Persistent sink started");
}

void PersistentSink::Join()
{
    if (thread_.joinable())
        thread_.join();
}

bool PersistentSink::Handle(const Batch& batch)
{
    const auto count = batch.Records.size();
    // A failure that goes on is logged once; the event source reports the
    // files that wait for the store once a minute.
    const auto level = [&](common::LogLevel first) { return failing_ ? common::LogLevel::Debug : first; };
    auto keep_on_disk = [&] {
        if (!config_.Enable) {
            // A disabled store keeps nothing waiting for it.
            log().Log(level(common::LogLevel::Warning), "Dropping %d events", {common::LogArg(count)});
            failing_ = true;
            return true;
        }
        log().Log(level(common::LogLevel::Warning),
                  "Could not store %d events; their event files stay for the next turn",
                  {common::LogArg(count)});
        failing_ = true;
        return false;
    };
    if (!connected_) {
        log().Info("Trying to connect to the database...");
        if (!persistent_->TryToConnect(failing_)) {
            // Without a backend nothing could ever store the batch; keeping
            // its files would only fill the folder.
            if (config_.Active != "sqlite3" && config_.Active != "mysql") {
                log().Warning("Dropping %d events", count);
                return true;
            }
            return keep_on_disk();
        }
        log().Info("Database connected");
        connected_ = true;
    }
    const auto start = std::chrono::steady_clock::now();
    auto disconnect = [&] {
        static_cast<void>(persistent_->Close()); // dropped after a failure already logged
        connected_ = false;
    };
    if (auto error = persistent_->Begin()) {
        log().Log(level(common::LogLevel::Error), "Could not start the persistent transaction, reason '%s'",
                  {common::LogArg(error)});
        disconnect();
        return keep_on_disk();
    }
    auto roll_back = [&] {
        if (auto error = persistent_->Rollback()) {
            log().Error("Could not rollback persistent transaction, reason '%s'", error);
            disconnect();
        }
    };

    // What the store holds of the batch's files already (a file read again
    // after a crash that came between a commit and the file's removal) is
    // skipped, and the rest recorded in the same transaction.
    struct Progress {
        std::int64_t stored = 0;
        std::int64_t now = 0;
    };
    std::map<std::pair<std::string_view, std::string_view>, Progress> files;
    std::vector<std::int64_t> from(batch.Files.size());
    bool skipping = false;
    for (std::size_t p = 0; p < batch.Files.size(); ++p) {
        const auto& piece = batch.Files[p];
        const auto key = std::make_pair(std::string_view(piece.Name), std::string_view(piece.Digest));
        auto found = files.find(key);
        if (found == files.end()) {
            auto stored = persistent_->StoredEvents(piece.Name, piece.Digest);
            if (stored.error) {
                log().Error("Could not insert persistent transaction (files), reason '%s'", stored.error);
                roll_back();
                return keep_on_disk();
            }
            found = files.emplace(key, Progress{stored.value, stored.value}).first;
        }
        auto& file = found->second;
        const auto first = std::int64_t(piece.First), end = std::int64_t(piece.First + piece.Count);
        // Events before from[p] are stored; a piece after a gap (an earlier
        // piece was not stored) waits until the file is read again.
        from[p] = file.now < first ? end : std::max(file.now, first);
        skipping = skipping || from[p] > first;
        if (file.now >= first)
            file.now = std::max(file.now, end);
    }
    std::vector<SurfingRecord> fresh;
    if (skipping) {
        for (std::size_t p = 0; p < batch.Files.size(); ++p)
            for (std::size_t r = batch.Files[p].Begin; r < batch.Files[p].End; ++r)
                if (std::int64_t(batch.EventIndex[r]) >= from[p])
                    fresh.push_back(batch.Records[r]);
        log().Info("Skipping %d events stored before", count - fresh.size());
    }
    const auto& records_in = skipping ? fresh : batch.Records;

    if (auto error = persistent_->InsertUsers(records_in)) {
        log().Error("Could not insert persistent transaction (users), reason '%s'", error);
        roll_back();
        return keep_on_disk();
    }
    const auto records = filterPersistentEvents(modules_, records_in);
    if (config_.Enable && !records.empty()) {
        const SqlPersistent::Extractor path =
            store_path_
                ? SqlPersistent::Extractor([](const SurfingRecord& r) { return sqldb::CutUtf8(r.Path, 254); })
                : SqlPersistent::Extractor([](const SurfingRecord&) { return std::string_view(); });
        const bool all_queries = store_query_;
        const SqlPersistent::Extractor query = [all_queries](const SurfingRecord& r) {
            if (all_queries || shouldPreserveQuery(r))
                return sqldb::CutUtf8(r.Query, 2048);
            return std::string_view();
        };
        if (auto error = persistent_->InsertRecords(records, path, query)) {
            log().Error("Could not insert persistent transaction, reason '%s'", error);
            roll_back();
            return keep_on_disk();
        }
    } else {
        log().Debug("Skipping all persistent events out of %d events.", count);
    }
    for (const auto& [key, file] : files) {
        if (file.now == file.stored)
            continue;
        if (auto error = persistent_->RecordFile(key.first, key.second, file.now, file.stored > 0)) {
            log().Error("Could not insert persistent transaction (files), reason '%s'", error);
            roll_back();
            return keep_on_disk();
        }
    }
    if (auto error = persistent_->Commit()) {
        log().Log(level(common::LogLevel::Warning),
                  "Could not commit persistent transaction, reason '%s'. Closing the database connection and "
                  "trying to connect again.",
                  {common::LogArg(error)});
        disconnect();
        return keep_on_disk();
    }
    failing_ = false;
    log().Debug("Persistent transaction: wrote %d records in %s",
                config_.Enable ? records.size() : std::size_t(0), since(start));
    return true;
}

void PersistentSink::run()
{
    while (auto batch = input_.Receive()) {
        const bool stored = Handle(**batch);
        if (acknowledge_)
            acknowledge_(**batch, stored);
    }
    if (connected_)
        static_cast<void>(persistent_->Close()); // every batch was stored or kept on disk
    connected_ = false;
    finish_.Done();
    log().Info("Persisted sink stopped");
}

std::unique_ptr<PersistentSink> NewPersistentSink(const std::string& var, const PersistentConfig& config,
                                                  BatchQueue& input, bool normalize_names, WaitGroup& finish,
                                                  Acknowledge acknowledge)
{
    return std::make_unique<PersistentSink>(var, config, input, normalize_names, finish,
                                            std::move(acknowledge));
}

void WarnIfReadableByOthers(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0)
        log().Warning("The file '%s' holds the database password and can be read by every account; make it "
                      "readable by the product account only (chmod o-r)",
                      path);
}

} // namespace monitoring
