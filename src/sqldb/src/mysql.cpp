/*
 * Implements connections and prepared statements over MariaDB's C client. OpenMysql only splits
 * and checks the source text; the first call that needs the server connects. Prepare hands out a
 * statement whose Bind stores parameters, whose first Step after a Reset runs it, and whose later
 * steps fetch rows into text buffers that the typed reads parse. ExecRows sends many rows at once
 * where their types allow it. The client library is given raw pointers into the statement's
 * vectors, so these must not move between binding and use.
 */
#include "driver.h"

#include <cstring>
#include <mysql.h>
#include <vector>

namespace sqldb::detail {

std::optional<MysqlSource> ParseMysqlSource(const std::string& source)
{
    // user:password@protocol(address)/name[?params]; the password may hold
    // any character, so the split starts from the address's brackets.
    MysqlSource parts;
    // Each search runs leftwards from the last mark found. In "app:p@ss(1)@tcp(db:3306)/hits?x=1"
    // the last ")/" follows 3306, the "(" before it follows tcp, and the "@" before that is at 11,
    // so the password is "p@ss(1)".
    const auto slash = source.rfind(")/");
    if (slash == std::string::npos)
        return std::nullopt;
    const auto open = source.rfind('(', slash);
    if (open == std::string::npos)
        return std::nullopt;
    const auto at = source.rfind('@', open);
    if (at == std::string::npos)
        return std::nullopt;
    parts.at = at;
    const std::string credentials = source.substr(0, at);
    // The first colon ends the user name, so the password may hold colons but the user name may
    // not. Without a colon, substr takes the whole text as the user and the password stays empty.
    const auto colon = credentials.find(':');
    parts.user = credentials.substr(0, colon);
    if (colon != std::string::npos)
        parts.password = credentials.substr(colon + 1);
    parts.protocol = source.substr(at + 1, open - at - 1);
    parts.address = source.substr(open + 1, slash - open - 1);
    std::string rest = source.substr(slash + 2);
    const auto question = rest.find('?');
    parts.name = rest.substr(0, question);
    if (question != std::string::npos)
        parts.params = rest.substr(question + 1);
    return parts;
}

namespace {

// The text belongs to the latest call on the handle, so build the error before the next call and
// before closing.
common::Error mysql_failure(MYSQL* db)
{
    return common::Error(mysql_error(db));
}
// Errors of statement calls are kept on the statement's own handle, not on the connection.
common::Error stmt_failure(MYSQL_STMT* stmt)
{
    return common::Error(mysql_stmt_error(stmt));
}

// Owns the statement handle and closes it. Parameters are kept on this side and handed to the
// library at each run, which is why they outlast a Reset.
class MysqlStatement final : public Statement {
public:
    explicit MysqlStatement(MYSQL_STMT* stmt) : stmt_(stmt)
    {
        const auto count = mysql_stmt_param_count(stmt_);
        // The size is fixed from here on. A parameter that is never bound is sent as NULL.
        params_.resize(count);
    }
    ~MysqlStatement() override
    {
        if (has_result_)
            mysql_stmt_free_result(stmt_);
        mysql_stmt_close(stmt_);
    }

    common::Error Bind(int index, const Param& value) override
    {
        if (index < 1 || std::size_t(index) > params_.size())
            return common::Error("no parameter " + std::to_string(index));
        auto& param = params_[std::size_t(index - 1)];
        param.null = std::holds_alternative<Null>(value);
        // The slot may still hold an earlier number; without clearing the flag, a text bound now
        // would be sent as that number.
        param.is_int = false;
        if (auto* number = std::get_if<std::int64_t>(&value)) {
            param.is_int = true;
            param.number = *number;
        } else if (auto* text = std::get_if<std::string_view>(&value)) {
            // The text is copied, since the library reads it only when the statement runs.
            param.text.assign(text->data(), text->size());
        } else if (auto* time = std::get_if<Time>(&value)) {
            param.text = FormatTime(*time);
        }
        return {};
    }

    // Turns rows into columns: the value for row r and column c is params[r * width + c], so with
    // a width of 3, row 2 and column 1 come from params[7].
    common::Error ExecRows(std::span<const Param> params, std::size_t width) override
    {
        // The test for zero comes first because the remainder below would otherwise divide by
        // zero. Odd shapes are left to the row-by-row version.
        if (width == 0 || width != params_.size() || params.size() % width != 0)
            return Statement::ExecRows(params, width);
        const std::size_t rows = params.size() / width;
        // One row or none takes the ordinary path, so the array size set below is at least 2.
        if (rows <= 1)
            return Statement::ExecRows(params, width);
        // Column-wise arrays: numbers side by side, texts as pointers to the
        // callers' bytes (they live until this returns), times formatted here.
        Reset();
        bulk_.resize(width);
        binds_.assign(width, MYSQL_BIND{});
        std::size_t times = 0;
        for (const auto& param : params)
            times += std::holds_alternative<Time>(param) ? 1 : 0;
        formatted_.clear();
        // The text arrays keep pointers into these strings. Reserving the exact count keeps
        // push_back from moving them while later times are added.
        formatted_.reserve(times);
        for (std::size_t c = 0; c < width; ++c) {
            auto& column = bulk_[c];
            column.numbers.clear();
            column.texts.clear();
            column.lengths.clear();
            column.indicators.assign(rows, STMT_INDICATOR_NONE);
            // One array has one type, so the whole column is looked at before it is filled. Times
            // count as texts. Nothing has been given to the library yet, so falling back from here
            // leaves no half-made binding.
            bool numbers = false;
            bool texts = false;
            for (std::size_t r = 0; r < rows; ++r) {
                const auto& param = params[r * width + c];
                numbers = numbers || std::holds_alternative<std::int64_t>(param);
                texts = texts || (!std::holds_alternative<std::int64_t>(param) &&
                                  !std::holds_alternative<Null>(param));
            }
            // A column that mixes numbers and texts goes row by row.
            if (numbers && texts)
                return Statement::ExecRows(params, width);
            auto& bind = binds_[c];
            bind.u.indicator = column.indicators.data();
            // A column of nothing but NULLs also comes here: its numbers stay zero and its
            // indicators mark every row as NULL.
            if (!texts) {
                column.numbers.resize(rows);
                for (std::size_t r = 0; r < rows; ++r) {
                    const auto& param = params[r * width + c];
                    if (auto* number = std::get_if<std::int64_t>(&param))
                        column.numbers[r] = *number;
                    else
                        column.indicators[r] = STMT_INDICATOR_NULL;
                }
                bind.buffer_type = MYSQL_TYPE_LONGLONG;
                bind.buffer = column.numbers.data();
                continue;
            }
            column.texts.resize(rows);
            column.lengths.resize(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                const auto& param = params[r * width + c];
                std::string_view text;
                if (auto* view = std::get_if<std::string_view>(&param)) {
                    text = *view;
                } else if (auto* time = std::get_if<Time>(&param)) {
                    formatted_.push_back(FormatTime(*time));
                    text = formatted_.back();
                } else {
                    column.indicators[r] = STMT_INDICATOR_NULL;
                }
                // An empty view may hold a null pointer, so the library gets a valid one with
                // length 0 instead. NULL rows pass through here too.
                column.texts[r] = text.empty() ? "" : text.data();
                column.lengths[r] = static_cast<unsigned long>(text.size());
            }
            bind.buffer_type = MYSQL_TYPE_STRING;
            // For an array of strings the buffer is a list of pointers, with one length for each
            // row.
            bind.buffer = column.texts.data();
            bind.length = column.lengths.data();
        }
        unsigned int size = static_cast<unsigned int>(rows);
        common::Error error;
        // The first call that fails skips the rest, and its error is taken before the call below
        // can replace it.
        if (mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
            mysql_stmt_bind_param(stmt_, binds_.data()) != 0 || mysql_stmt_execute(stmt_) != 0)
            error = stmt_failure(stmt_);
        // Later runs bind one row again.
        size = 0;
        mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &size);
        // These binds point at the caller's texts, which need not live past this call.
        binds_.clear();
        return error;
    }

    common::Result<bool> Step() override
    {
        if (!executed_) {
            // Set before the run, so a statement that failed is not sent again by the next Step:
            // that one returns false until a Reset.
            executed_ = true;
            if (auto error = execute())
                return {false, error};
            if (!has_result_)
                return false;
        }
        if (!has_result_)
            return false;
        // Gives 0 for a row, 1 for an error, and separate codes for the end of the rows and for
        // values that did not fit.
        const int rc = mysql_stmt_fetch(stmt_);
        if (rc == MYSQL_NO_DATA)
            return false;
        if (rc == 1)
            return {false, stmt_failure(stmt_)};
        if (rc == MYSQL_DATA_TRUNCATED) {
            // A 200-byte value in a 64-byte buffer reports its length as 200. The buffer grows to
            // that size and this one column is fetched again from offset 0, while the row stays
            // current.
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                auto& column = columns_[i];
                if (column.null || column.length <= column.buffer.size())
                    continue;
                column.buffer.resize(column.length);
                // Resizing can move the buffer, so both the pointer and the size have to be
                // renewed.
                result_binds_[i].buffer = column.buffer.data();
                result_binds_[i].buffer_length = column.buffer.size();
                if (mysql_stmt_fetch_column(stmt_, &result_binds_[i], unsigned(i), 0) != 0)
                    return {false, stmt_failure(stmt_)};
            }
            // The library keeps its own copy of the result binds: hand it
            // the grown buffers, or the next row lands in freed ones.
            if (mysql_stmt_bind_result(stmt_, result_binds_.data()) != 0)
                return {false, stmt_failure(stmt_)};
        }
        return true;
    }

    // Read when the statement runs, so rows already being stepped through are not affected. Reset
    // does not clear it.
    void StreamRows() override { stream_ = true; }

    void Reset() override
    {
        // For streamed rows this also discards those not read yet, which frees the connection for
        // other statements.
        if (has_result_)
            mysql_stmt_free_result(stmt_);
        has_result_ = false;
        executed_ = false;
    }

    common::Result<std::int64_t> Int(int column) override
    {
        auto text = value(column);
        if (text.error)
            return {0, text.error};
        // strtoll reports overflow through errno and does not clear an older value there.
        errno = 0;
        char* end = nullptr;
        // The view has no NUL at its end, which strtoll needs.
        const std::string copy(text.value);
        const long long number = std::strtoll(copy.c_str(), &end, 10);
        // Overflow and unreadable text both come here. "12.50" stops at the dot in both
        // conversions and ends as an error.
        if (copy.empty() || *end != '\0' || errno != 0) {
            // Unsigned 64-bit values above the signed range come back whole.
            const unsigned long long big = std::strtoull(copy.c_str(), &end, 10);
            if (copy.empty() || *end != '\0')
                return {0, common::Error("cannot read '" + copy + "' as an integer")};
            // The 64 bits are kept, so 18446744073709551615 comes back as -1 and a caller has to
            // cast it to unsigned to get the value.
            return std::int64_t(big);
        }
        return std::int64_t(number);
    }

    common::Result<std::string> Text(int column) override
    {
        auto text = value(column);
        return {std::string(text.value), text.error};
    }

    common::Result<std::string_view> TextView(int column) override { return value(column); }

    common::Result<Time> Timestamp(int column) override
    {
        auto text = value(column);
        if (text.error)
            return {Time{}, text.error};
        return ParseTime(text.value);
    }

    bool IsNull(int column) override
    {
        // A column out of range answers false here; reading it through Int or Text then gives the
        // error.
        return column >= 0 && std::size_t(column) < columns_.size() && columns_[std::size_t(column)].null;
    }

    common::Result<std::int64_t> LastInsertId() override { return std::int64_t(mysql_stmt_insert_id(stmt_)); }

private:
    // Length and is_null live beside the value because the bind holds pointers to them, which the
    // library follows when the statement runs.
    struct Parameter {
        bool null = true;
        bool is_int = false;
        long long number = 0;
        std::string text;
        unsigned long length = 0;
        my_bool is_null = 0;
    };
    struct Column {
        // Braces would make a single char with the value 64 instead of 64 bytes.
        std::vector<char> buffer = std::vector<char>(64);
        // The full length of the value, which can be larger than the buffer.
        unsigned long length = 0;
        my_bool null = 0;
        my_bool error = 0;
    };

    common::Error execute()
    {
        // Built anew for each run, as a Bind in between may have moved a text or changed its type.
        binds_.assign(params_.size(), MYSQL_BIND{});
        for (std::size_t i = 0; i < params_.size(); ++i) {
            auto& param = params_[i];
            auto& bind = binds_[i];
            param.is_null = param.null ? 1 : 0;
            bind.is_null = &param.is_null;
            if (param.is_int) {
                bind.buffer_type = MYSQL_TYPE_LONGLONG;
                bind.buffer = &param.number;
            } else {
                bind.buffer_type = MYSQL_TYPE_STRING;
                bind.buffer = param.text.data();
                param.length = static_cast<unsigned long>(param.text.size());
                bind.buffer_length = param.length;
                bind.length = &param.length;
            }
        }
        if (!binds_.empty() && mysql_stmt_bind_param(stmt_, binds_.data()) != 0)
            return stmt_failure(stmt_);
        if (mysql_stmt_execute(stmt_) != 0)
            return stmt_failure(stmt_);
        MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
        // No metadata means a statement that returns no rows, such as an INSERT; has_result_ stays
        // false and Step reports the end.
        if (meta == nullptr)
            return {};
        const unsigned count = mysql_num_fields(meta);
        mysql_free_result(meta);
        // Must come before the loop: the binds take addresses inside these elements, and a later
        // resize would move them.
        columns_.resize(count);
        result_binds_.assign(count, MYSQL_BIND{});
        for (unsigned i = 0; i < count; ++i) {
            auto& column = columns_[i];
            // A buffer that grew in an earlier run goes back to 64 bytes; Step enlarges it again
            // when a value needs it.
            column.buffer.resize(64);
            auto& bind = result_binds_[i];
            // Every column comes back as its text form and is read by type
            // from there: numbers, dates and texts alike.
            bind.buffer_type = MYSQL_TYPE_STRING;
            bind.buffer = column.buffer.data();
            bind.buffer_length = column.buffer.size();
            bind.length = &column.length;
            bind.is_null = &column.null;
            bind.error = &column.error;
        }
        if (mysql_stmt_bind_result(stmt_, result_binds_.data()) != 0)
            return stmt_failure(stmt_);
        // Storing brings the whole result to the client, so other statements can run while its
        // rows are read. Streaming skips this and leaves the connection busy.
        if (!stream_ && mysql_stmt_store_result(stmt_) != 0)
            return stmt_failure(stmt_);
        // Set last, so that after a failure above neither Step nor the typed reads touch
        // half-prepared columns.
        has_result_ = true;
        return {};
    }

    // The typed reads all pass through here, so the checks for a missing result, a bad column
    // number and NULL are made once.
    common::Result<std::string_view> value(int column)
    {
        if (!has_result_ || column < 0 || std::size_t(column) >= columns_.size())
            return {std::string_view(), common::Error("no column " + std::to_string(column))};
        auto& c = columns_[std::size_t(column)];
        if (c.null)
            return {std::string_view(), common::Error("column " + std::to_string(column) + " is NULL")};
        // Keeps the view inside the buffer even if the reported length is larger.
        const auto length = std::min<std::size_t>(c.length, c.buffer.size());
        return std::string_view(c.buffer.data(), length);
    }

    // Holds one column's arrays until the run is over. Either numbers, or texts with lengths, are
    // filled; indicators has one byte for each row in both cases.
    struct BulkColumn {
        std::vector<long long> numbers;
        std::vector<const char*> texts;
        std::vector<unsigned long> lengths;
        std::vector<char> indicators;
    };

    MYSQL_STMT* stmt_;
    std::vector<BulkColumn> bulk_;
    std::vector<std::string> formatted_;
    std::vector<Parameter> params_;
    bool stream_ = false;
    std::vector<MYSQL_BIND> binds_;
    std::vector<Column> columns_;
    std::vector<MYSQL_BIND> result_binds_;
    // Together with has_result_ this gives the state: both false means ready to run, only this one
    // true means no rows or a failed run, both true means rows can be fetched.
    bool executed_ = false;
    bool has_result_ = false;
};

// The handle is null before the first use and after Close. Each operation calls connect() first,
// so using the object after Close opens a new connection.
class MysqlConnection final : public Connection {
public:
    MysqlConnection(MysqlSource source, const Options& options)
        : source_(std::move(source)), read_timeout_(static_cast<unsigned int>(options.read_timeout.count()))
    {
    }
    // A destructor has nobody to hand a failure to.
    ~MysqlConnection() override { static_cast<void>(Close()); }

    Driver Kind() const override { return Driver::Mysql; }

    common::Error Exec(const std::string& sql) override
    {
        if (auto error = connect())
            return error;
        if (mysql_real_query(db_, sql.data(), sql.size()) != 0)
            return mysql_failure(db_);
        // A result nobody wants must still be taken and freed, or the next command on the
        // connection fails as out of sync.
        if (MYSQL_RES* result = mysql_store_result(db_))
            mysql_free_result(result);
        return {};
    }

    common::Result<std::unique_ptr<Statement>> Prepare(const std::string& sql) override
    {
        if (auto error = connect())
            return {nullptr, error};
        MYSQL_STMT* stmt = mysql_stmt_init(db_);
        if (stmt == nullptr)
            return {nullptr, mysql_failure(db_)};
        if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
            // Built before the close, which frees the handle holding the message.
            common::Error error = stmt_failure(stmt);
            mysql_stmt_close(stmt);
            return {nullptr, error};
        }
        return std::unique_ptr<Statement>(std::make_unique<MysqlStatement>(stmt));
    }

    // The client library has calls for commit and rollback but none for starting a transaction, so
    // this one goes as SQL.
    common::Error Begin() override { return Exec("START TRANSACTION"); }

    common::Error Commit() override
    {
        if (auto error = connect())
            return error;
        if (mysql_commit(db_) != 0)
            return mysql_failure(db_);
        return {};
    }

    common::Error Rollback() override
    {
        if (auto error = connect())
            return error;
        if (mysql_rollback(db_) != 0)
            return mysql_failure(db_);
        return {};
    }

    common::Error Close() override
    {
        if (db_ != nullptr)
            mysql_close(db_);
        // Makes a second Close do nothing, including the one in the destructor. The server rolls
        // back a transaction left open when its connection ends.
        db_ = nullptr;
        return {};
    }

private:
    common::Error connect()
    {
        if (db_ != nullptr)
            return {};
        // Kept in a local until the connection stands, so a failed attempt leaves db_ null and the
        // next call tries again.
        MYSQL* db = mysql_init(nullptr);
        if (db == nullptr)
            return common::Error("out of memory");
        // Byte-exact texts; a server that stops answering fails the caller
        // instead of hanging it.
        mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // Timeouts are in seconds and have to be set between mysql_init and mysql_real_connect to
        // count for this connection.
        unsigned int timeout = 10;
        mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        unsigned int read_timeout = read_timeout_;
        mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
        unsigned int write_timeout = 60;
        mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
        const char* host = nullptr;
        const char* socket = nullptr;
        unsigned int port = 0;
        // Declared out here because host may point into it until the connect call below.
        std::string address_host;
        if (source_.protocol == "unix") {
            socket = source_.address.c_str();
            unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
            mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
        } else {
            const auto colon = source_.address.rfind(':');
            address_host = source_.address.substr(0, colon);
            if (colon != std::string::npos)
                port = unsigned(std::strtoul(source_.address.c_str() + colon + 1, nullptr, 10));
            host = address_host.empty() ? "127.0.0.1" : address_host.c_str();
            // Naming the protocol matters for "localhost", which the library would otherwise reach
            // through a Unix socket.
            unsigned int protocol = MYSQL_PROTOCOL_TCP;
            mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
        }
        if (mysql_real_connect(db, host, source_.user.c_str(), source_.password.c_str(),
                               source_.name.empty() ? nullptr : source_.name.c_str(), port, socket,
                               0) == nullptr) {
            common::Error error = mysql_failure(db);
            mysql_close(db);
            return error;
        }
        db_ = db;
        return {};
    }

    MysqlSource source_;
    unsigned int read_timeout_;
    MYSQL* db_ = nullptr;
};

} // namespace

// No server is contacted here: a malformed source fails at once, an unreachable server only at the
// first use.
common::Result<std::unique_ptr<Connection>> OpenMysql(const std::string& source, const Options& options)
{
    auto parts = ParseMysqlSource(source);
    if (!parts)
        return {nullptr,
                common::Error("cannot read the MySQL data source '" + MaskSource("mysql", source) + "'")};
    // Checked here because connect() treats every protocol other than "unix" as TCP.
    if (parts->protocol != "tcp" && parts->protocol != "unix")
        return {nullptr, common::Error("unsupported MySQL protocol '" + parts->protocol + "'")};
    return std::unique_ptr<Connection>(std::make_unique<MysqlConnection>(std::move(*parts), options));
}

} // namespace sqldb::detail
