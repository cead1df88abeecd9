/*
 * Implements the Connection and Statement interfaces on top of SQLite. OpenSqlite creates the
 * database handle and passes it to a connection, whose Prepare hands the same handle to the
 * statements it makes. Statements use it for error texts and the last row id, but the connection
 * closes it. The handle is opened without SQLite's own locking, so a connection and its statements
 * must not be used by two threads at once.
 */
#include "driver.h"

#include <sqlite3.h>

namespace sqldb::detail {

namespace {

// SQLite keeps one message per handle, so this must be called before another call on the same
// handle replaces it.
common::Error sqlite_error(sqlite3* db)
{
    return common::Error(sqlite3_errmsg(db));
}

class SqliteStatement final : public Statement {
public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    // Indexes start at 1, and a statement that has been stepped needs Reset first, or SQLite
    // refuses the bind. Caller's text is bound as SQLITE_STATIC, without a copy, so it must stay
    // alive until the statement has finished running or the parameter is bound again.
    common::Error Bind(int index, const Param& value) override
    {
        int rc = SQLITE_OK;
        if (std::holds_alternative<Null>(value)) {
            rc = sqlite3_bind_null(stmt_, index);
        } else if (auto* number = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(stmt_, index, *number);
        } else if (auto* text = std::get_if<std::string_view>(&value)) {
            // An empty view may have no data pointer, which SQLite would take for NULL.
            rc = sqlite3_bind_text(stmt_, index, text->empty() ? "" : text->data(), int(text->size()),
                                   SQLITE_STATIC);
        } else {
            // This string ends with the block, so SQLITE_TRANSIENT makes SQLite take its own copy.
            const auto formatted = FormatTime(std::get<Time>(value));
            rc = sqlite3_bind_text(stmt_, index, formatted.data(), int(formatted.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            return sqlite_error(db_);
        return {};
    }

    common::Result<bool> Step() override
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // The message is fetched before the reset, which may change the handle's error state. The
        // reset leaves the statement ready for another run.
        common::Error error = sqlite_error(db_);
        sqlite3_reset(stmt_);
        return {false, error};
    }

    // Bound values survive a reset. The return code is ignored because it only repeats the failure
    // of the last step, which Step has already reported.
    void Reset() override { sqlite3_reset(stmt_); }

    // Columns count from 0, unlike the parameters of Bind.
    common::Result<std::int64_t> Int(int column) override
    {
        if (auto error = not_null(column))
            return {0, error};
        return std::int64_t(sqlite3_column_int64(stmt_, column));
    }

    common::Result<std::string> Text(int column) override
    {
        if (auto error = not_null(column))
            return {std::string(), error};
        // sqlite3_column_text must run before sqlite3_column_bytes: it may convert the value to
        // text, and the size then belongs to the converted form. Using the size also keeps zero
        // bytes inside the text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return std::string(text, std::size_t(sqlite3_column_bytes(stmt_, column)));
    }

    // Avoids the copy that Text makes. The view points into SQLite's memory and ends with the next
    // Step, Reset or destruction of the statement, or when the column is converted to another
    // type.
    common::Result<std::string_view> TextView(int column) override
    {
        if (auto error = not_null(column))
            return {std::string_view(), error};
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return std::string_view(text, std::size_t(sqlite3_column_bytes(stmt_, column)));
    }

    // The type is checked before any text is fetched, since a conversion would make it unreliable.
    // An integer 86400 gives 1970-01-02 00:00:00; text goes through ParseTime, whose error is
    // passed on.
    common::Result<Time> Timestamp(int column) override
    {
        if (auto error = not_null(column))
            return {Time{}, error};
        // Stored as text by this layer; seconds since 1970 from elsewhere.
        if (sqlite3_column_type(stmt_, column) == SQLITE_INTEGER)
            return Time(std::chrono::seconds(sqlite3_column_int64(stmt_, column)));
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return ParseTime(std::string_view(text, std::size_t(sqlite3_column_bytes(stmt_, column))));
    }

    bool IsNull(int column) override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

    // The id belongs to the connection, so an insert by another statement on it changes the
    // result. Read it right after the insert.
    common::Result<std::int64_t> LastInsertId() override
    {
        return std::int64_t(sqlite3_last_insert_rowid(db_));
    }

private:
    // Guards the typed readers: SQLite would otherwise turn NULL into 0 for Int and into a null
    // pointer for Text. The range is tested first because SQLite does not define reads of columns
    // outside it.
    common::Error not_null(int column)
    {
        if (column < 0 || column >= sqlite3_column_count(stmt_))
            return common::Error("no column " + std::to_string(column));
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL)
            return common::Error(std::string("column '") + sqlite3_column_name(stmt_, column) + "' is NULL");
        return {};
    }

    // Borrowed from the connection; the statement never closes it.
    sqlite3* db_;
    // Owned, and finalized by the destructor.
    sqlite3_stmt* stmt_;
};

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    // A destructor has nobody to hand a failure to.
    ~SqliteConnection() override { static_cast<void>(Close()); }

    Driver Kind() const override { return Driver::Sqlite; }

    // Runs all statements in sql up to the first failure and discards rows, as no callback is
    // given. The message is allocated by SQLite and has to go back through sqlite3_free, which
    // accepts null.
    common::Error Exec(const std::string& sql) override
    {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            common::Error error(message != nullptr ? message : sqlite3_errmsg(db_));
            sqlite3_free(message);
            return error;
        }
        return {};
    }

    // Compiles the first statement in sql; text after it is ignored because no tail pointer is
    // passed. On failure SQLite leaves stmt null, so there is nothing to finalize.
    common::Result<std::unique_ptr<Statement>> Prepare(const std::string& sql) override
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &stmt, nullptr) != SQLITE_OK)
            return {nullptr, sqlite_error(db_)};
        return std::unique_ptr<Statement>(std::make_unique<SqliteStatement>(db_, stmt));
    }

    common::Error Begin() override { return Exec("BEGIN"); }
    common::Error Commit() override { return Exec("COMMIT"); }
    common::Error Rollback() override { return Exec("ROLLBACK"); }

    common::Error Close() override
    {
        if (db_ == nullptr)
            return {};
        sqlite3* db = db_;
        // Cleared first, so a second Close, or the destructor after an explicit one, does nothing.
        db_ = nullptr;
        // sqlite3_close refuses while statements are still open and leaves the handle valid, so
        // its message can be read. sqlite3_close_v2 then postpones the release until the last
        // statement is finalized, yet the caller still gets the error.
        if (sqlite3_close(db) != SQLITE_OK) {
            common::Error error(sqlite3_errmsg(db));
            sqlite3_close_v2(db);
            return error;
        }
        return {};
    }

private:
    sqlite3* db_;
};

} // namespace

common::Result<std::unique_ptr<Connection>> OpenSqlite(const std::string& source)
{
    sqlite3* db = nullptr;
    // Creates a missing file and accepts "file:" URIs as well as plain paths.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(source.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that carries the message and must be closed;
        // it is null only when memory ran out.
        common::Error error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return {nullptr, error};
    }
    sqlite3_extended_result_codes(db, 0);
    // A second writer (the database tool's purge) waits a while instead of
    // failing at once.
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<Connection>(std::make_unique<SqliteConnection>(db));
}

} // namespace sqldb::detail
