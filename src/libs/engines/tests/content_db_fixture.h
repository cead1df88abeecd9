#pragma once

#include <cstdlib>

// Writes small file-type databases for tests.

#include <filesystem>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace content_test {

// One row of file_type; nullopt stores NULL.
struct row {
    std::optional<std::string> id, name, extensions, patterns, strings;
};

// The folders this test program made, removed when it ends. Tests hand the
// paths on as plain texts (engines may reopen them at any time), so the
// folders outlive each test and go at exit, whether the tests passed, failed
// an assertion or threw.
class temp_folders {
public:
    static temp_folders& get()
    {
        static temp_folders folders;
        return folders;
    }

    std::string make()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hv-content-XXXXXX").string();
        std::lock_guard lock(lock_);
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        made_.push_back(pattern);
        return pattern;
    }

    ~temp_folders()
    {
        for (const auto& folder : made_) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

private:
    temp_folders() = default;

    std::mutex lock_;
    std::vector<std::string> made_;
};

// A new folder each call: a process id is reused by later test runs, so a
// name built from it can meet an old database.
inline std::string temp_path(const std::string& stem)
{
    return (std::filesystem::path(temp_folders::get().make()) / stem).string();
}

inline void exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

// A database at a fresh path whose schema is `create` and whose table
// file_type (when the schema has one) holds `rows` in order.
inline std::string make_db(const std::vector<row>& rows,
                           const std::string& create = "CREATE TABLE file_type (id TEXT, name TEXT, "
                                                       "extensions TEXT, patterns TEXT, strings TEXT)")
{
    const auto path = temp_path("content.sqlite");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    exec(db, create);
    sqlite3_stmt* insert = nullptr;
    if (!rows.empty() && sqlite3_prepare_v2(db, "INSERT INTO file_type VALUES (?, ?, ?, ?, ?)", -1, &insert,
                                            nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    for (const auto& r : rows) {
        int column = 1;
        for (const auto* v : {&r.id, &r.name, &r.extensions, &r.patterns, &r.strings}) {
            if (*v)
                sqlite3_bind_text(insert, column, (*v)->data(), static_cast<int>((*v)->size()),
                                  SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(insert, column);
            ++column;
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return path;
}

// A pattern row: id, extensions, patterns.
inline row binary(std::string id, std::string extensions, std::string patterns)
{
    return {std::move(id), "", std::move(extensions), std::move(patterns), ""};
}

// A text row: id, extensions, strings.
inline row text(std::string id, std::string extensions, std::string strings)
{
    return {std::move(id), "", std::move(extensions), "", std::move(strings)};
}

inline std::string fixture_db()
{
    return std::string(HV_FIXTURES_DIR) + "/spool_sample/files/content.sqlite";
}

} // namespace content_test
