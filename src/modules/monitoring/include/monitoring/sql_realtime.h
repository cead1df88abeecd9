#pragma once

#include "common/error.h"
#include "common/normalizer.h"
#include "monitoring/surfing_record.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace monitoring {

// A mutex handed out in the order it was asked for: the writer takes it
// for every batch in a tight loop, and a plain mutex could let it win every
// time while a REST reader waits.
class FairMutex {
public:
    void lock()
    {
        std::unique_lock guard(mutex_);
        const auto ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    bool try_lock()
    {
        std::lock_guard guard(mutex_);
        if (next_ != serving_)
            return false;
        ++next_;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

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
    common::Error InsertRecords(const std::vector<const SurfingRecord*>& records,
                                const Extractors& extractors);
    // Keeps the n rows with the highest ids.
    common::Error PurgeCount(std::int64_t n);

    // The handle, none while closed.
    sqlite3* Db = nullptr;
    FairMutex Mutex;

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
