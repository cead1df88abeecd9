#pragma once

#include "engines/content_element.h"

#include <functional>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// Read-only access to the file-type database `content.sqlite`.
namespace vq::content {

class db {
public:
    // Opens `path` read-only (never creates it); throws when it cannot.
    explicit db(const std::string& path);
    ~db();
    db(const db&) = delete;
    db& operator=(const db&) = delete;

    sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

class statement {
public:
    statement(const db& database, const std::string& sql);
    ~statement();
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    // True for a row, false at the normal end; throws on any other answer
    // so a damaged file is never taken for a short one.
    bool step();
    // Column `index` of the current row as text; NULL gives "".
    std::string get_column_as_str(int index) const;

private:
    sqlite3_stmt* handle_ = nullptr;
};

class loader {
public:
    static constexpr const char* sql = "SELECT id, name, extensions, patterns, strings FROM file_type";

    explicit loader(const std::string& path);
    ~loader();

    // Hands every row, in the table's order, to `sink`; throws on the first
    // bad row, so one bad row spoils the whole file.
    void read(const std::function<void(element&&)>& sink);

private:
    std::shared_ptr<db> db_;
    std::shared_ptr<statement> statement_;
};

} // namespace vq::content
