/*
 * Keeps cleaned videos in memory, each with an expiry time, and mirrors them to one JSON file. The
 * constructor seeds the list from that file; Add appends and tries a save, which is skipped within
 * save_interval of the last one, while Flush saves regardless. entries_ holds the videos in order
 * and first_ maps an id to the position of its first entry, so index() has to run whenever
 * positions shift. Find, Size, Add and Flush take lock_; save and index take none and rely on
 * their caller. Expiry is checked only in save, so an expired entry still answers until then.
 */
#include "hvytgd/cache.h"

#include "common/files.h"
#include "lookupd/log.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <set>

namespace hvytgd {

namespace {

// The members of the API's Video resource.
const std::set<std::string, std::less<>>& video_members()
{
    // Built once, on the first call. CleanVideo applies these names to the top level only; members
    // nested inside a snippet are not checked against them.
    static const std::set<std::string, std::less<>> names{"kind",
                                                          "etag",
                                                          "id",
                                                          "snippet",
                                                          "contentDetails",
                                                          "status",
                                                          "statistics",
                                                          "player",
                                                          "topicDetails",
                                                          "recordingDetails",
                                                          "fileDetails",
                                                          "processingDetails",
                                                          "suggestions",
                                                          "liveStreamingDetails",
                                                          "localizations",
                                                          "paidProductPlacementDetails"};
    return names;
}

// Null, "", {} and [] count as empty. Numbers and booleans do not, so a 0 or a false is kept.
bool empty_value(const common::Json& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           ((value.is_object() || value.is_array()) && value.empty());
}

// Works from the inside out: a child is cleaned before it is judged, so an object that loses its
// last member goes too. For example {"a":{"b":""},"c":1} becomes {"c":1}.
common::Json drop_empty(const common::Json& value)
{
    if (value.is_object()) {
        common::Json out = common::Json::object();
        for (const auto& [key, item] : value.items()) {
            auto kept = drop_empty(item);
            if (!empty_value(kept))
                out[key] = std::move(kept);
        }
        return out;
    }
    if (value.is_array()) {
        common::Json out = common::Json::array();
        // Array items are cleaned but never removed, so the others keep their positions: ["","x"]
        // stays as it is.
        for (const auto& item : value)
            out.push_back(drop_empty(item));
        return out;
    }
    return value;
}

} // namespace

// Filters the top-level members first, then drops the empty ones at every object level. Anything
// but an object gives {}, which has no id and so can't be found in the cache. Cleaning a cleaned
// video changes nothing, so seeded entries may pass through here again.
common::Json CleanVideo(const common::Json& video)
{
    common::Json out = common::Json::object();
    if (!video.is_object())
        return out;
    for (const auto& [key, item] : video.items())
        if (video_members().count(key) != 0)
            out[key] = item;
    return drop_empty(out);
}

// Writes local time with its UTC offset, in the form ParseExpires reads back to the same instant.
std::string FormatExpires(Clock::time_point when)
{
    const auto since = when.time_since_epoch();
    // floor, not a cast toward zero, keeps the fraction positive before 1970: -0.5 s splits into
    // -1 s and 500000000 ns.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    const std::time_t t = seconds.count();
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = text;
    if (nanos != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        std::string f = fraction;
        // 500000000 ns prints as ".500000000" and is cut to ".5". The loop stops before the point
        // because nanos is not zero here.
        while (f.back() == '0')
            f.pop_back();
        out += f;
    }
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        // The sign is split off first, so that division and remainder work on a positive number:
        // -16200 gives 4 hours and 1800 s, written "-04:30".
        const long magnitude = offset < 0 ? -offset : offset;
        char zone[48];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                      (magnitude % 3600) / 60);
        out += zone;
    }
    return out;
}

common::Result<Clock::time_point> ParseExpires(const std::string& text)
{
    const common::Error bad("parsing time \"" + text + "\" as RFC 3339: bad form");
    int year, month, day, hour, minute, second, consumed = 0;
    // %d also accepts fewer digits than its width, so the count of six alone is not enough.
    // Requiring 19 consumed characters turns down "2024-3-5T10:00:00", which matches all six
    // numbers in 17.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6 ||
        consumed != 19)
        return {{}, bad};
    std::size_t at = 19;
    long long nanos = 0;
    if (at < text.size() && text[at] == '.') {
        int digits = 0;
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the ninth are read but ignored, since nanos holds no finer part.
            if (digits < 9) {
                nanos = nanos * 10 + (text[at] - '0');
                ++digits;
            }
            ++at;
        }
        if (digits == 0)
            return {{}, bad};
        // Scales a short fraction up to nanoseconds: ".5" gives 5 with one digit, then eight
        // multiplications make 500000000.
        for (; digits < 9; ++digits)
            nanos *= 10;
    }
    long offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        // The length test comes first: it keeps the reads of text[at] and text[at + 3] inside the
        // string, and makes the offset the last thing in the text.
        ++at;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int hours = 0, minutes = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &hours, &minutes) != 2)
            return {{}, bad};
        offset = (hours * 3600L + minutes * 60L) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return {{}, bad};
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (at != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return {{}, bad};
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // The fields are local to the written offset, so subtracting it gives UTC: 12:00 at +02:00 is
    // 12:00 minus 7200 s, or 10:00.
    const std::time_t t = ::timegm(&utc) - offset;
    // The clock counts nanoseconds in 64 bits, up to the year 2262.
    constexpr std::time_t last_second = 9'000'000'000;
    // Has to come before the conversion below, where seconds become nanoseconds and a date such as
    // 2999 would overflow. Such a date is clamped and its fraction dropped.
    if (t > last_second)
        return Clock::time_point(std::chrono::seconds(last_second));
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t) +
                                                                         std::chrono::nanoseconds(nanos)));
}

// A seed that can't be read or decoded is not fatal: it is logged and the cache starts empty. No
// lock is taken, as no other thread can know the object yet.
Cache::Cache(std::string seedfile, std::int64_t expires_seconds)
    : seedfile_(std::move(seedfile)), expires_(expires_seconds)
{
    auto decode = [this]() -> common::Error {
        auto text = common::ReadWholeFile(seedfile_);
        if (text.error)
            return text.error;
        auto document = common::ParseJson(text.value);
        if (document.error)
            return document.error;
        if (!document.value.is_array())
            return common::Error("cannot decode JSON into a list of cache entries");
        // Entries gather in a local list and reach entries_ only when all of them decode, so one
        // bad entry rejects the whole file rather than leaving half of it loaded.
        std::vector<CacheEntry> seeded;
        for (const auto& item : document.value) {
            if (!item.is_object())
                return common::Error("cannot decode JSON into a cache entry");
            CacheEntry entry;
            if (const auto video = item.find("Video"); video != item.end())
                entry.Video = CleanVideo(*video);
            if (const auto expires = item.find("Expires"); expires != item.end()) {
                if (!expires->is_string())
                    return common::Error("cannot decode JSON into the entry's expiry time");
                auto when = ParseExpires(expires->get<std::string>());
                if (when.error)
                    return when.error;
                entry.Expires = when.value;
            }
            seeded.push_back(std::move(entry));
        }
        entries_ = std::move(seeded);
        index();
        return {};
    };
    if (auto error = decode())
        lookupd::Log("Warning: cannot seed cache with videos from file %v, error: %v\n", seedfile_, error);
    lookupd::Log("Read %v cached video entries from file %v\n", entries_.size(), seedfile_);
}

std::size_t Cache::Size() const
{
    std::lock_guard lock(lock_);
    return entries_.size();
}

namespace {

// The pointer refers to the string inside `video`, so it is good only while that value is neither
// changed nor moved. A missing or non-string id gives null.
const std::string* id_of(const common::Json& video)
{
    const auto found = video.find("id");
    return found != video.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

} // namespace

// Rebuilds the map from scratch. emplace does not overwrite, so among equal ids the lowest
// position wins; entries without an id stay in entries_ but can't be found.
void Cache::index()
{
    first_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (const auto* id = id_of(entries_[i].Video))
            first_.emplace(*id, i);
}

common::Result<common::Json> Cache::Find(const std::string& id) const
{
    std::lock_guard lock(lock_);
    if (const auto found = first_.find(id); found != first_.end())
        return entries_[found->second].Video;
    return {{}, common::Error("Video not found by ID")};
}

// A repeated id is still appended. It stays hidden behind the first entry until that one expires
// and a save rebuilds the index.
void Cache::Add(const common::Json& video)
{
    lookupd::Log("Adding video with ID %v to cache...\n",
                 video.contains("id") && video["id"].is_string() ? video["id"].get<std::string>() : "");
    std::lock_guard lock(lock_);
    entries_.push_back({CleanVideo(video), Clock::now() + expires_});
    // An id already cached keeps its first entry.
    if (const auto* id = id_of(entries_.back().Video))
        first_.emplace(*id, entries_.size() - 1);
    lookupd::Log("Cache contains %v entries now.\n", entries_.size());
    if (auto error = save(false))
        lookupd::Log("Cannot persist cache into file %v, error: %v\n", seedfile_, error);
}

common::Error Cache::Flush()
{
    std::lock_guard lock(lock_);
    auto error = save(true);
    if (error)
        lookupd::Log("Cannot persist cache into file %v, error: %v\n", seedfile_, error);
    return error;
}

// Drops expired entries, then writes the rest. Needs lock_ held. When the interval has not passed
// it does neither and reports no error.
common::Error Cache::save(bool force)
{
    if (!force && Clock::now() < lastsave_ + save_interval) {
        lookupd::Log("Too early to write cache to disk.\n");
        return {};
    }
    std::vector<CacheEntry> kept;
    for (auto& entry : entries_)
        if (entry.Expires > Clock::now())
            kept.push_back(std::move(entry));
    entries_ = std::move(kept);
    // Dropping entries shifts the positions: if entry 0 has expired, the one at 1 moves to 0, and
    // the old map would point at the wrong video.
    index();
    common::Json document = common::Json::array();
    for (const auto& entry : entries_)
        document.push_back(common::Json{{"Video", entry.Video}, {"Expires", FormatExpires(entry.Expires)}});
    auto text = common::DumpJson(document, -1);
    if (text.error)
        return text.error;
    // The previous file stays whole as ".bak", and a reader never finds the
    // file missing: the new one is renamed over it.
    if (auto error = common::WriteFileAtomically(seedfile_, text.value, true))
        return error;
    // Set only after a successful write, so a failed save is tried again at the next Add instead
    // of waiting out the interval.
    lastsave_ = Clock::now();
    lookupd::Log("Cache persisted on disk into file %v.\n", seedfile_);
    return {};
}

} // namespace hvytgd
