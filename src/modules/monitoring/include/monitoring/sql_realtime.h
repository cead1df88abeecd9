#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/normalizer.h"
#include "monitoring/surfing_record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace monitoring {

// The in-memory store of recent events: one private in-memory SQLite
// database with the table monitor_event. Every use of Db, by the writer and
// by the REST reader, holds Mutex; a closed store has no Db.
class SqlRealtime {
public:
    explicit SqlRealtime(common::Normalizer normalizer);
    ~SqlRealtime();
    SqlRealtime(const SqlRealtime&) = delete;
    SqlRealtime& operator=(const SqlRealtime&) = delete;

    // What the path, query and referrer-path columns get from a record.
    struct Extractors {
        std::function<std::string(const SurfingRecord&)> path;
        std::function<std::string(const SurfingRecord&)> query;
        std::function<std::string(const SurfingRecord&)> ref_path;
    };

    // The operations below expect the caller to hold Mutex.

    // Opens the database, creates the table and prepares the statements.
    common::Error Open();
    common::Error Begin();
    common::Error Commit();
    common::Error Rollback();
    common::Error Close();
    // Inserts within the current transaction; the first failure ends it.
    common::Error InsertRecords(const std::vector<const SurfingRecord*>& records, const Extractors& extractors);
    // Keeps the n rows with the highest ids.
    common::Error PurgeCount(std::int64_t n);

    // The handle, none while closed.
    sqlite3* Db = nullptr;
    std::mutex Mutex;

private:
    common::Error exec(const char* sql);
    void finalize();

    bool in_transaction_ = false;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* purger_ = nullptr;
    common::Normalizer normalizer_;
};

// Cuts a text to at most `bytes` bytes without splitting a UTF-8 character.
std::string CutText(const std::string& text, std::size_t bytes);

} // namespace monitoring
