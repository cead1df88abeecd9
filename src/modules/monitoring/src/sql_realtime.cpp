/*
 * Keeps events in a private in-memory SQLite table and trims that table by row count. Open builds
 * the schema and the two prepared statements that InsertRecords and PurgeCount reuse, so it has to
 * succeed before either of them works. Begin, Commit and Rollback bracket the writes from outside;
 * InsertRecords starts no transaction of its own. A null Db is the shared sign of a closed store.
 * The handle is opened without SQLite's own locking, so calls on one object must not overlap.
 */
#include "monitoring/sql_realtime.h"

#include "common/logging.h"

#include <sqlite3.h>

namespace monitoring {

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

// SQLite does not enforce varchar lengths, so the limits hold only through the CutText calls in
// InsertRecords. An integer primary key is the rowid itself, which lets inserts leave id out and
// have SQLite number the rows.
constexpr const char* create_table = R"(CREATE TABLE monitor_event (
    id integer NOT NULL PRIMARY KEY,
    iid integer NOT NULL,
    timestamp datetime NOT NULL,
    date date NOT NULL,
    time time NOT NULL,
    hour integer NOT NULL,
    server varchar(254) NOT NULL,
    message varchar(16) NOT NULL,
    user_ip varchar(64) NOT NULL,
    user_name varchar(64) NOT NULL,
    member varchar(64) NOT NULL,
    user_eui varchar(64) NOT NULL,
    user_agent varchar(256) NOT NULL,
    size integer NOT NULL,
    size_approx integer NOT NULL,
    duration integer NOT NULL,
    timing integer NOT NULL,
    trusted integer NOT NULL,
    policy varchar(64) NOT NULL,
    content_type varchar(64) NOT NULL,
    level varchar(64) NOT NULL,
    verdict varchar(64) NOT NULL,
    offensive bool NOT NULL,
    unproductive bool NOT NULL,
    method varchar(64) NOT NULL,
    module varchar(64) NOT NULL,
    param1 varchar(64) NOT NULL,
    param2 varchar(254) NOT NULL,
    mtime integer NOT NULL,
    scheme varchar(16) NOT NULL,
    host varchar(254) NOT NULL,
    tld varchar(254) NOT NULL,
    path varchar(254) NOT NULL,
    query varchar(254) NOT NULL,
    ref_scheme varchar(16) NOT NULL,
    ref_host varchar(254) NOT NULL,
    ref_path varchar(254) NOT NULL,
    categoryflags BIGINT NOT NULL,
    scanflags integer NOT NULL
);)";

// The 38 columns and 38 placeholders must stay in the order in which InsertRecords binds its
// values, since binding is by position alone. A new column needs a bind call at the same place
// there.
constexpr const char* insert_sql = "INSERT INTO monitor_event (iid, timestamp, date, time, hour, server, "
                                   "message, user_ip, user_name, member, "
                                   "user_eui, user_agent, size, size_approx, duration, timing, trusted, "
                                   "policy, content_type, level, verdict, "
                                   "offensive, unproductive, method, module, param1, param2, mtime, scheme, "
                                   "host, tld, path, query, ref_scheme, "
                                   "ref_host, ref_path, categoryflags, scanflags) VALUES "
                                   "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Newest means highest id here, not latest timestamp. With a limit of 2 and ids 1 to 5 the inner
// query yields 5 and 4, so 1, 2 and 3 are deleted.
constexpr const char* purge_sql =
    "DELETE FROM monitor_event WHERE id NOT IN "
    "(SELECT id FROM (SELECT id FROM monitor_event ORDER BY id DESC LIMIT ?) tmp);";

std::string last_error(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : "database is closed";
}

} // namespace

// Cuts to at most the given number of bytes without splitting a UTF-8 character. For "aé" (61 C3
// A9) and a limit of 2, text[2] is the continuation byte A9, so the end moves back to 1 and only
// "a" is left.
std::string CutText(const std::string& text, std::size_t bytes)
{
    // Past this test text[bytes] is a valid index, and the loop below reads it first.
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

SqlRealtime::SqlRealtime(common::Normalizer normalizer) : normalizer_(normalizer) {}

SqlRealtime::~SqlRealtime()
{
    // Statements go before the connection, because sqlite3_close refuses a handle that still has
    // prepared statements.
    finalize();
    if (Db)
        sqlite3_close(Db);
}

// Finalizing a null statement does nothing, and the pointers are nulled afterwards, so this can
// run after a half-finished Open and again from the destructor after Close.
void SqlRealtime::finalize()
{
    sqlite3_finalize(insert_);
    sqlite3_finalize(purger_);
    insert_ = nullptr;
    purger_ = nullptr;
}

// An Error that tests true means failure; the empty one returned at the end means success. Open
// and the transaction methods rely on this in their if statements.
common::Error SqlRealtime::exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(Db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        common::Error error(message ? message : last_error(Db));
        // SQLite allocated the message, so sqlite3_free has to release it, once its text has been
        // copied into the error.
        sqlite3_free(message);
        return error;
    }
    return {};
}

common::Error SqlRealtime::Open()
{
    log().Info("Opening in-memory sqlite connection");
    sqlite3* db = nullptr;
    // The URI flag makes SQLite read "mode=memory" as an option; without it the whole string would
    // be taken as a file name.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2("file:inmemdb?mode=memory", &db, flags, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle. Its message has to be read before the close,
        // and the handle must be closed all the same.
        common::Error error(last_error(db));
        sqlite3_close(db);
        log().Error("Cannot open in-memory connection '%s'", error);
        return error;
    }
    Db = db;
    // Undoes a partial Open, so that Db is null again and the other methods report a closed
    // database. The error comes in by value, with its text already read from the connection that
    // is closed here.
    auto fail = [this](const char* pattern, common::Error error) {
        log().Error(pattern, error);
        finalize();
        sqlite3_close(Db);
        Db = nullptr;
        return error;
    };
    // The page size takes effect only while the database is still empty, so this has to come
    // before the table is created.
    if (auto error = exec("PRAGMA page_size = 1024;"))
        return fail("Cannot set in-memory limits '%s'", error);
    if (auto error = exec(create_table))
        return fail("Cannot create in-memory table '%s'", error);
    // The REST API asks for the latest events by time: without this index
    // every such query sorts the whole table under the store's mutex.
    if (auto error = exec("CREATE INDEX monitor_event_timestamp ON monitor_event (timestamp);"))
        return fail("Cannot create in-memory table '%s'", error);
    log().Info("Prepared in-memory queries");
    if (sqlite3_prepare_v2(Db, insert_sql, -1, &insert_, nullptr) != SQLITE_OK)
        return fail("Could not prepare in-memory insert query '%s'", common::Error(last_error(Db)));
    if (sqlite3_prepare_v2(Db, purge_sql, -1, &purger_, nullptr) != SQLITE_OK)
        return fail("Could not prepare in-memory count purge query '%s'", common::Error(last_error(Db)));
    return {};
}

common::Error SqlRealtime::Begin()
{
    if (!Db)
        return common::Error("database is closed");
    if (auto error = exec("BEGIN"))
        return error;
    in_transaction_ = true;
    return {};
}

// If COMMIT fails, in_transaction_ stays set, so Rollback can still be called.
common::Error SqlRealtime::Commit()
{
    if (!in_transaction_)
        return common::Error("Unexpected nil transaction in commit.");
    if (auto error = exec("COMMIT"))
        return error;
    in_transaction_ = false;
    return {};
}

common::Error SqlRealtime::Rollback()
{
    if (!in_transaction_)
        return common::Error("Current rollback transaction is nil.");
    if (auto error = exec("ROLLBACK"))
        return error;
    in_transaction_ = false;
    return {};
}

common::Error SqlRealtime::Close()
{
    if (!Db)
        return {};
    // Finalizing first lets sqlite3_close succeed, and it leaves no statement that a later call
    // could use on a closed connection.
    finalize();
    sqlite3* db = Db;
    Db = nullptr;
    in_transaction_ = false;
    if (sqlite3_close(db) != SQLITE_OK) {
        common::Error error(last_error(db));
        log().Error("Cannot close the database '%s'", error);
        return error;
    }
    return {};
}

// Inserts the records in order and stops at the first failure. Rows inserted before it stay in the
// open transaction, so the caller needs Rollback to drop them. An empty list succeeds without
// inserting.
common::Error SqlRealtime::InsertRecords(const std::vector<const SurfingRecord*>& records,
                                         const Extractors& extractors)
{
    if (!Db)
        return common::Error("database is closed");
    for (const auto* record : records) {
        const auto& r = *record;
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        int i = 0;
        auto text = [&](const std::string& value) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The strings from CutText are
            // temporaries that are gone by the time sqlite3_step runs.
            sqlite3_bind_text(insert_, ++i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        };
        auto number = [&](std::int64_t value) { sqlite3_bind_int64(insert_, ++i, value); };
        // Each call below takes the next placeholder through ++i, so the order of these lines is
        // the column order of insert_sql.
        number(r.Iid);
        number(r.Timestamp);
        text(r.Date);
        text(r.Time);
        number(r.Hour);
        text(CutText(r.Server, 253));
        text(CutText(r.Message, 15));
        text(CutText(r.User_ip, 63));
        text(CutText(normalizer_.Normalize(r.User_name), 63));
        text(CutText(r.Member, 63));
        text(CutText(r.User_eui, 63));
        text(CutText(r.User_agent, 256));
        number(r.Size);
        number(r.Size_approx);
        number(r.Duration);
        number(r.Timing);
        number(r.Trusted);
        text(CutText(r.Policy, 63));
        text(CutText(r.Content_type, 63));
        text(CutText(r.Level, 63));
        text(CutText(r.Verdict, 63));
        number(r.Offensive ? 1 : 0);
        number(r.Unproductive ? 1 : 0);
        text(CutText(r.Method, 63));
        text(CutText(r.Module, 63));
        text(CutText(r.Param1, 63));
        text(CutText(r.Param2, 253));
        number(r.Mtime);
        text(CutText(r.Scheme, 15));
        text(CutText(r.Host, 253));
        text(CutText(r.Tld, 253));
        // An extractor that is not set stores an empty string, since the column does not accept
        // NULL.
        text(extractors.path ? CutText(CutText(extractors.path(r), 254), 253) : "");
        text(extractors.query ? CutText(CutText(extractors.query(r), 2048), 254) : "");
        text(CutText(r.Ref_scheme, 15));
        text(CutText(r.Ref_host, 253));
        text(extractors.ref_path ? CutText(CutText(extractors.ref_path(r), 254), 253) : "");
        number(static_cast<std::int64_t>(r.CategoryFlags));
        number(r.ScanFlags);
        if (sqlite3_step(insert_) != SQLITE_DONE) {
            const auto reason = common::FormatMessage(
                "Event was not inserted in table 'monitor_event', reason '%s'", {last_error(Db)});
            sqlite3_reset(insert_);
            log().Error("%s", reason);
            return common::Error(reason);
        }
    }
    sqlite3_reset(insert_);
    return {};
}

// Keeps the n rows with the highest ids. Zero empties the table, while a negative n means no limit
// to SQLite and so deletes nothing.
common::Error SqlRealtime::PurgeCount(std::int64_t n)
{
    if (!Db)
        return common::Error("database is closed");
    sqlite3_reset(purger_);
    sqlite3_bind_int64(purger_, 1, n);
    const int status = sqlite3_step(purger_);
    // Resetting right after the step ends the statement's hold on the table; the step's own status
    // was saved for the check below.
    sqlite3_reset(purger_);
    if (status != SQLITE_DONE)
        return common::Error(last_error(Db));
    return {};
}

} // namespace monitoring
