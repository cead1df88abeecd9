/*
 * Reads recent monitoring events from an SQLite table into records, with an optional search text,
 * sort column and row limit. A reader is handed out only after the store has answered a trial
 * query, and it shares ownership of that store. Each request checks its sort and limit arguments
 * before it takes the store's mutex, then prepares, steps and finalizes one statement under that
 * lock. Bad arguments, a closed store and SQLite failures come back as errors in the result.
 */
#include "reporting/sql_reader.h"

#include "common/logging.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>
#include <sqlite3.h>

namespace reporting {

namespace {

common::Logger& log()
{
    return common::GetLogger("reporting");
}

// The sort column is pasted into the SQL text, because a bound parameter cannot name a column. The
// match is exact and case-sensitive, so "Host" is refused while "host" passes.
constexpr std::array<std::string_view, 14> order_columns = {
    "iid",     "timestamp", "level",  "host",    "user_name", "member",   "user_eui",
    "user_ip", "policy",    "module", "verdict", "size",      "duration", "param1",
};

// read_row takes these columns by position, so a column added, removed or moved here needs the
// same change there.
constexpr const char* select_columns = "SELECT id, iid, timestamp, hour, server, message, user_ip, "
                                       "user_name, member, user_eui, user_agent, size, "
                                       "size_approx, duration, timing, trusted, policy, content_type, level, "
                                       "verdict, offensive, unproductive, method, "
                                       "module, param1, param2, mtime, scheme, host, tld, path, query, "
                                       "IFNULL(ref_scheme, ''), IFNULL(ref_host, ''), "
                                       "IFNULL(ref_path, ''), categoryflags, scanflags FROM monitor_event";

// The search text is bound once and compared in every column.
constexpr const char* where_clause =
    " WHERE iid = ?1 OR host LIKE ?1 OR user_name LIKE ?1 OR user_ip LIKE ?1 OR "
    "policy LIKE ?1 OR module LIKE ?1 OR verdict LIKE ?1";

const char* closed_message = "database is closed";

std::string upper(std::string text)
{
    // The lambda takes unsigned char because toupper is undefined for negative values, which plain
    // char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A decimal integer with an optional sign, or the reason it is not one.
common::Result<std::int64_t> parse_limit(const std::string& text)
{
    std::string_view digits = text;
    // from_chars accepts a minus sign but no plus, so one leading plus is dropped by hand: "+7"
    // gives 7.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Syntax is judged before range, so an oversized number with trailing letters counts as
    // invalid syntax. The last test refuses "+-5", which would otherwise parse as -5 once the plus
    // is gone. An empty text or a lone "+" stops at the first test, before digits.front() could be
    // read.
    if (digits.empty() || failure == std::errc::invalid_argument || end != digits.data() + digits.size() ||
        (!text.empty() && text.front() == '+' && digits.front() == '-'))
        return {0, common::Error("parsing \"" + text + "\": invalid syntax")};
    if (failure == std::errc::result_out_of_range)
        return {0, common::Error("parsing \"" + text + "\": value out of range")};
    return value;
}

std::string column_text(sqlite3_stmt* statement, int column)
{
    // The text is fetched before its byte count, so that the count belongs to the UTF-8 form.
    // Using the count keeps embedded zero bytes, and an SQL NULL becomes an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : "";
}

monitoring::SurfingRecord read_row(sqlite3_stmt* s)
{
    monitoring::SurfingRecord r;
    int c = 1; // column 0 is the row id, read and dropped
    // Both helpers advance the shared counter c, so the assignments below must stay in the order
    // of select_columns. A skipped or swapped line would shift values into the wrong fields
    // without an error.
    auto number = [&] { return sqlite3_column_int64(s, c++); };
    auto text = [&] { return column_text(s, c++); };
    r.Iid = number();
    r.Timestamp = number();
    r.Hour = static_cast<int>(number());
    r.Server = text();
    r.Message = text();
    r.User_ip = text();
    r.User_name = text();
    r.Member = text();
    r.User_eui = text();
    r.User_agent = text();
    r.Size = number();
    r.Size_approx = number();
    r.Duration = number();
    r.Timing = number();
    r.Trusted = number();
    r.Policy = text();
    r.Content_type = text();
    r.Level = text();
    r.Verdict = text();
    r.Offensive = number() != 0;
    r.Unproductive = number() != 0;
    r.Method = text();
    r.Module = text();
    r.Param1 = text();
    r.Param2 = text();
    r.Mtime = number();
    r.Scheme = text();
    r.Host = text();
    r.Tld = text();
    r.Path = text();
    r.Query = text();
    r.Ref_scheme = text();
    r.Ref_host = text();
    r.Ref_path = text();
    // SQLite integers are signed, so a mask with the top bit set arrives negative; the cast
    // restores the bits, as with -1 becoming all 64 bits set.
    r.CategoryFlags = static_cast<std::uint64_t>(number());
    r.ScanFlags = number();
    // The time is shown in the local zone of the stored second.
    std::tm local{};
    const auto seconds = static_cast<std::time_t>(r.Timestamp);
    if (localtime_r(&seconds, &local)) {
        r.ZoneOffset = local.tm_gmtoff;
        r.ZoneName = local.tm_zone ? local.tm_zone : "";
    }
    return r;
}

} // namespace

common::Result<std::shared_ptr<SqlReader>> NewSqlReader(std::shared_ptr<monitoring::SqlRealtime> store)
{
    log().Info("Initializing sql reader");
    if (!store)
        return {nullptr, common::Error(closed_message)};
    // Db is tested and used under the same lock, so that code which holds the mutex to close the
    // store cannot do so between the two.
    std::lock_guard lock(store->Mutex);
    if (!store->Db)
        return {nullptr, common::Error(closed_message)};
    char* message = nullptr;
    // The trial query makes an unusable connection fail here rather than at the first request. The
    // message is allocated by SQLite, so the error is built from it before sqlite3_free releases
    // it.
    if (sqlite3_exec(store->Db, "SELECT 1", nullptr, nullptr, &message) != SQLITE_OK) {
        common::Error error(message ? message : "ping failed");
        sqlite3_free(message);
        return {nullptr, error};
    }
    return std::make_shared<SqlReader>(store);
}

common::Result<std::vector<monitoring::SurfingRecord>>
SqlReader::GetLastItems(const std::string& where, const std::string& order_by, const std::string& limit,
                        const std::string& direction) const
{
    std::string sql = select_columns;
    // With LIKE, a % or _ in the search text acts as a wildcard. Without one the whole column
    // value has to match, by default ignoring ASCII case.
    if (!where.empty())
        sql += where_clause;
    // The direction is looked at only when a sort column is given; without one, even an unknown
    // direction is ignored.
    if (!order_by.empty()) {
        if (std::find(order_columns.begin(), order_columns.end(), order_by) == order_columns.end()) {
            const auto message = common::FormatMessage("Unsupported column name '%s'", {order_by});
            log().Error("%s", message);
            return {{}, common::Error(message)};
        }
        // Any letter case is accepted, and an empty direction leaves SQLite's ascending default.
        const auto dir = upper(direction);
        if (!dir.empty() && dir != "ASC" && dir != "DESC") {
            const auto message = common::FormatMessage("Unsupported sort direction '%s'", {direction});
            log().Error("%s", message);
            return {{}, common::Error(message)};
        }
        sql += " ORDER BY " + order_by + (dir.empty() ? "" : " " + dir);
        // Events can share a second, so the row id breaks ties in the same direction. For
        // "timestamp" with "desc" and limit "50" the tail reads ORDER BY timestamp DESC, id DESC
        // LIMIT 50.
        if (order_by == "timestamp")
            sql += ", id" + (dir.empty() ? "" : " " + dir);
    }
    const auto count = parse_limit(limit);
    if (count.error) {
        log().Error("Cannot convert limit to integer '%s'", count.error);
        return {{}, common::Error("Invalid limit")};
    }
    // Zero returns no rows, and SQLite takes a negative limit as no upper bound.
    sql += " LIMIT " + std::to_string(count.value);
    log().Debug("RAF QUERY '%s'", sql);

    // The lock is held until return, so the statement is finalized and sqlite3_errmsg is read
    // before another holder of the mutex can use the connection.
    std::lock_guard lock(store_->Mutex);
    // After a reload the old store may be closed under a reader that a kept
    // connection still reaches.
    if (!store_->Db)
        return {{}, common::Error(closed_message)};
    sqlite3_stmt* statement = nullptr;
    // A failed prepare leaves the statement null, so this early return has nothing to finalize.
    if (sqlite3_prepare_v2(store_->Db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        common::Error error(sqlite3_errmsg(store_->Db));
        log().Warning("Could not read the realtime items '%s'", error);
        return {{}, error};
    }
    // Parameter ?1 exists only when the where clause was added. SQLITE_TRANSIENT makes SQLite keep
    // its own copy of the text.
    if (!where.empty())
        sqlite3_bind_text(statement, 1, where.data(), static_cast<int>(where.size()), SQLITE_TRANSIENT);

    std::vector<monitoring::SurfingRecord> records;
    records.reserve(1024);
    common::Error failure;
    while (true) {
        const int status = sqlite3_step(statement);
        if (status == SQLITE_ROW) {
            records.push_back(read_row(statement));
            continue;
        }
        // A failure part way ends the loop but keeps the rows already read, so a caller can
        // receive records and an error together.
        if (status != SQLITE_DONE) {
            failure = common::Error(sqlite3_errmsg(store_->Db));
            log().Error("Error during reading recordset of realitime analytics %s", failure);
        }
        break;
    }
    sqlite3_finalize(statement);
    log().Debug("%d number of runtime items found", records.size());
    return {std::move(records), failure};
}

} // namespace reporting
