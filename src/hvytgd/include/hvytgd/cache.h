#pragma once

#include "common/error.h"
#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace hvytgd {

using Clock = std::chrono::system_clock;

// One cached video: the API's Video resource and when the entry expires.
struct CacheEntry {
    common::Json Video;
    Clock::time_point Expires;
};

// The Video resource with only the members the API defines for it, and no
// empty members at any depth.
common::Json CleanVideo(const common::Json& video);

// RFC 3339 in local time with its offset ("Z" at UTC) and up to nine digits
// of fractional seconds, trailing zeros left out.
std::string FormatExpires(Clock::time_point when);
common::Result<Clock::time_point> ParseExpires(const std::string& text);

// The in-memory video cache with its file. Entries keep their order; ids may
// repeat and lookups take the first.
class Cache {
public:
    static constexpr std::chrono::seconds save_interval{300};

    // Seeds from `seedfile`; a file that cannot be read or decoded gives an
    // empty cache and a warning line. Never fails.
    Cache(std::string seedfile, std::int64_t expires_seconds);

    std::size_t Size() const;
    common::Result<common::Json> Find(const std::string& id) const;
    // Appends the video and saves (at most once per save_interval).
    void Add(const common::Json& video);
    // Saves now, whatever the interval (at stop).
    common::Error Flush();

private:
    common::Error save(bool force);
    // Rebuilds the index of each id's first entry.
    void index();

    mutable std::mutex lock_;
    std::vector<CacheEntry> entries_;
    // Where each id's first entry stands, so a lookup need not walk the list.
    std::unordered_map<std::string, std::size_t> first_;
    std::string seedfile_;
    std::chrono::seconds expires_;
    Clock::time_point lastsave_{};
};

} // namespace hvytgd
