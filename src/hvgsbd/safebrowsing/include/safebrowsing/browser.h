#pragma once

#include "common/error.h"
#include "common/json.h"
#include "safebrowsing/database.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace safebrowsing {

// The published address of the Safe Browsing API v4.
inline constexpr const char* default_server = "https://safebrowsing.googleapis.com/v4";

// Posts a JSON body to "<server>/<method>" and returns the answer's body, or
// the transport's or the service's error. Tests hand in their own.
using Transport =
    std::function<common::Result<std::string>(const std::string& method, const std::string& body)>;

struct Config {
    std::string APIKey;
    std::string ClientID;
    std::string ClientVersion;
    // Empty: the client's default lists (malware, social engineering and
    // unwanted software, on any platform, for URLs).
    std::vector<ThreatDescriptor> ThreatLists;
    std::string DBPath;
    std::string ServerURL = default_server;
    // Between list updates when the service names no minimum wait.
    std::chrono::seconds UpdatePeriod{30 * 60};
    // Of each request to the service; 0 for none.
    std::chrono::seconds RequestTimeout{60};
    // Diagnostic lines; none when empty.
    std::function<void(const std::string&)> Log;
    // Replaces the HTTPS client (tests).
    Transport Send;
};

// One match of a URL: the expression that matched and its list.
struct URLThreat {
    std::string Pattern;
    ThreatDescriptor Threat;
};

struct Stats {
    std::uint64_t QueriesByDatabase = 0;
    std::uint64_t QueriesByCache = 0;
    std::uint64_t QueriesByAPI = 0;
    std::uint64_t QueriesFail = 0;
    // How far the lists are behind their update schedule.
    std::chrono::nanoseconds DatabaseUpdateLag{0};
};

// The Safe Browsing v4 client: the local prefix database (loaded from and
// saved atomically to DBPath), kept current by a background task through
// threatListUpdates:fetch, and full-hash lookups through fullHashes:find
// with their positive and negative cache durations. Safe for concurrent use.
class Browser {
public:
    static common::Result<std::unique_ptr<Browser>> New(Config config);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // For each URL, in order, its matches (none: safe).
    common::Result<std::vector<std::vector<URLThreat>>> LookupURLs(const std::vector<std::string>& urls);

    // The counters and the database's health (empty when it is current).
    std::pair<Stats, common::Error> Status() const;

    // Stops the update task; lookups after it fail.
    void Close();

    // Runs one list update now (tests, start).
    common::Error UpdateNow();

private:
    explicit Browser(Config config);

    common::Result<std::vector<URLThreat>> lookup(const std::string& url);
    void update_loop();
    common::Error update();
    void log(const std::string& line) const;
    common::Json client_info() const;

    Config config_;

    mutable std::shared_mutex db_lock_;
    Database db_;
    bool ready_ = false;

    struct Positive {
        ThreatDescriptor list;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex cache_lock_;
    std::map<std::string, std::vector<Positive>> positive_;
    std::map<std::string, std::chrono::steady_clock::time_point> negative_;
    std::chrono::steady_clock::time_point find_not_before_{};

    std::atomic<std::uint64_t> by_database_{0}, by_cache_{0}, by_api_{0}, failed_{0};

    // One list update at a time: they share the database file's ".new".
    std::mutex update_run_lock_;
    mutable std::mutex update_lock_;
    std::condition_variable wake_;
    std::atomic<bool> closed_{false};
    std::chrono::system_clock::time_point next_update_;
    common::Error update_error_;
    int failures_ = 0;
    std::thread updater_;
};

// "593.440s" as the API writes durations.
common::Result<std::chrono::nanoseconds> ParseDuration(const std::string& text);

} // namespace safebrowsing
