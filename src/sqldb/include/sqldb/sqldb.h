#pragma once

#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// A thin SQL layer over SQLite 3 and MariaDB's client library: one
// connection, statements prepared on it, parameters bound by position, rows
// stepped through and read by type. Both drivers take the same SQL with "?"
// placeholders.
namespace sqldb {

// A point in time, whole seconds, UTC.
using Time = std::chrono::sys_seconds;

struct Null {};
// One parameter. Texts are not copied: they must live until the statement
// has been stepped.
using Param = std::variant<Null, std::int64_t, std::string_view, Time>;

// "YYYY-MM-DD HH:MM:SS" in UTC, the form both drivers store date-times in.
std::string FormatTime(Time time);
// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS[Z]".
common::Result<Time> ParseTime(std::string_view text);

// A prepared statement; it must not outlive its connection.
class Statement {
public:
    virtual ~Statement() = default;

    // Binds parameter `index` (from 1).
    virtual common::Error Bind(int index, const Param& value) = 0;
    // Runs the statement on the first call after a Reset, then moves to the
    // next row: true while a row is current, false once there is none.
    virtual common::Result<bool> Step() = 0;
    // Makes the statement ready to run again; bindings stay.
    virtual void Reset() = 0;
    // Hands the rows of later runs over as they are stepped through instead
    // of all at once (MySQL otherwise holds a whole result in the client).
    // No other statement may run on the connection until the rows are read
    // to the end or the statement is reset or dropped.
    virtual void StreamRows() {}

    // Typed reads of the current row (columns from 0). NULL is an error.
    virtual common::Result<std::int64_t> Int(int column) = 0;
    virtual common::Result<std::string> Text(int column) = 0;
    // The same without a copy: valid until the next Step or Reset.
    virtual common::Result<std::string_view> TextView(int column) = 0;
    // Date and date-time columns read back as points in time.
    virtual common::Result<Time> Timestamp(int column) = 0;
    virtual bool IsNull(int column) = 0;

    // The id the database assigned to the row this statement last inserted.
    virtual common::Result<std::int64_t> LastInsertId() = 0;

    // Reset, bind `params` in order and run to the end (no rows expected).
    common::Error Exec(std::span<const Param> params);
    common::Error Exec(std::initializer_list<Param> params)
    {
        return Exec(std::span<const Param>(params.begin(), params.size()));
    }
    // Reset, bind and step once: true when a row is current.
    common::Result<bool> Query(std::initializer_list<Param> params);

    // Runs the statement once for each row of `params`: rows of `width`
    // parameters, one after the other, each run as Exec runs one. MySQL
    // sends all rows in one round trip (array binding; needs MariaDB).
    virtual common::Error ExecRows(std::span<const Param> params, std::size_t width);
};

enum class Driver { Sqlite, Mysql };

class Connection {
public:
    virtual ~Connection() = default;

    virtual Driver Kind() const = 0;
    // Runs statements without parameters (SQLite takes several at once,
    // MySQL one).
    virtual common::Error Exec(const std::string& sql) = 0;
    virtual common::Result<std::unique_ptr<Statement>> Prepare(const std::string& sql) = 0;
    virtual common::Error Begin() = 0;
    virtual common::Error Commit() = 0;
    virtual common::Error Rollback() = 0;
    // Ends any open transaction; statements must be gone first.
    virtual common::Error Close() = 0;
};

// How a connection treats a slow server (MySQL only).
struct Options {
    // How long one answer may take before the connection is given up as lost.
    // The event writer keeps the short default so that a server that stops
    // answering fails its batch; report runs ask for far more, as a single
    // report query over a large store can run for minutes.
    std::chrono::seconds read_timeout{60};
};

// Opens a connection. "sqlite3": `source` is a file name or a "file:" URI.
// "mysql": user:password@protocol(address)/name[?params], protocol "tcp"
// (address host:port) or "unix" (address a socket path); the server is first
// reached when the connection is first used. Other driver names fail with
// "Unsupported driver <name>".
common::Result<std::unique_ptr<Connection>> Open(std::string_view driver, const std::string& source,
                                                 const Options& options = {});

// A MySQL data source text with its password replaced by "****"; any other
// text unchanged.
std::string MaskSource(std::string_view driver, std::string_view source);

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 character.
std::string_view CutUtf8(std::string_view text, std::size_t limit);

} // namespace sqldb
