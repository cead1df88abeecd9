/*
 * Reads signature rows from an SQLite database and hands each one to a callback as an element. A
 * loader opens a read-only connection, prepares one statement on it and steps through the result;
 * failures surface as exceptions. The connection has to outlive the statement, which fixes the
 * order in which both are built and torn down.
 */
#include "engines/content_loader.h"

#include <sqlite3.h>
#include <stdexcept>

namespace vq::content {

db::db(const std::string& path)
{
    const int rc = sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READONLY, nullptr);
    // The destructor does not run for an object whose constructor throws, so the handle has to be
    // released before leaving.
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 hands out a connection even when it fails.
        sqlite3_close(handle_);
        handle_ = nullptr;
        throw std::runtime_error("content::db - can not open database " + path + ", error " +
                                 std::to_string(rc));
    }
}

db::~db()
{
    sqlite3_close(handle_);
}

statement::statement(const db& database, const std::string& sql)
{
    const int rc = sqlite3_prepare_v2(database.handle(), sql.c_str(), -1, &handle_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(handle_);
        handle_ = nullptr;
        throw std::runtime_error("content::statement - can not prepare sql statement " + sql + ", error " +
                                 std::to_string(rc));
    }
}

statement::~statement()
{
    sqlite3_finalize(handle_);
}

bool statement::step()
{
    const int rc = sqlite3_step(handle_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw std::runtime_error("content::statement - can not read the next row, error " + std::to_string(rc) +
                             " (" + sqlite3_errstr(rc) + ")");
}

std::string statement::get_column_as_str(int index) const
{
    const int count = sqlite3_column_count(handle_);
    if (index < 0 || index >= count)
        throw std::runtime_error("content::statement - the requested column number " + std::to_string(index) +
                                 " is higher that maximum column number " + std::to_string(count));
    // The text is fetched before its size because fetching may convert the value, and the size
    // must be that of the converted text. An SQL NULL gives a null pointer and becomes an empty
    // string.
    const auto* text = sqlite3_column_text(handle_, index);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(handle_, index)));
}

// Members are initialised in the order of their declaration, so db_ must be declared before
// statement_, which is prepared on it.
loader::loader(const std::string& path)
    : db_(std::make_shared<db>(path)), statement_(std::make_shared<statement>(*db_, sql))
{
}

loader::~loader()
{
    // The statement must be finalised before its connection closes.
    statement_.reset();
    db_.reset();
}

void loader::read(const std::function<void(element&&)>& sink)
{
    // Rows are delivered one at a time, so the sink has already received the earlier ones if a
    // later row throws.
    while (statement_->step()) {
        element e;
        e.id = statement_->get_column_as_str(0);
        element_convertor::string_to_extensions(statement_->get_column_as_str(2), e.extensions);
        element_convertor::string_to_bytes(statement_->get_column_as_str(3), e.patterns);
        element_convertor::string_to_asciistrings(statement_->get_column_as_str(4), e.strings);
        sink(std::move(e));
    }
}

} // namespace vq::content
