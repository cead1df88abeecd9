#pragma once

#include "common/json.h"
#include "monitoring/event.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace monitoring {

// One activity event as hvmgrd keeps it: codes as texts, the time split in
// the local zone, URL and referer split. Built once by Init, then only read,
// so several sinks may read one record at the same time.
struct SurfingRecord {
    std::string Server;
    std::int64_t Timestamp = 0; // seconds since 1970-01-01 UTC
    std::string Date;           // local, YYYY-MM-DD
    std::string Time;           // local, hh:mm:ss
    int Hour = 0;               // local, 0 to 23
    std::int64_t Iid = 0;
    std::int64_t Duration = 0;
    std::int64_t Timing = 0;
    std::int64_t Size = 0;
    std::int64_t Size_approx = 0;
    std::map<std::string, bool> Flags;
    std::vector<std::string> Categories;
    std::int64_t Trusted = 0;
    std::string Message;
    std::string User_ip;
    std::string User_name;
    std::string Member;
    std::string User_eui;
    std::string User_agent;
    std::string Policy;
    std::string Content_type;
    std::string Module;
    std::string Level;
    std::string Verdict;
    bool Offensive = false;
    bool Unproductive = false;
    std::string Param1;
    std::string Param2;
    std::int64_t Mtime = 0;
    std::string Host;
    std::string Tld;
    std::string Url;
    std::string Method;
    std::string Scheme;
    std::string Path;
    std::string Query;
    std::string Ref_scheme;
    std::string Ref_host;
    std::string Ref_path;
    std::int64_t ModuleId = 0;
    std::uint64_t CategoryFlags = 0;
    std::int64_t ScanFlags = 0;
    std::string Referer;

    // The zone of Timestamp: offset from UTC in seconds and abbreviation.
    long ZoneOffset = 0;
    std::string ZoneName;

    // Fills the record from an event; never fails (what cannot be parsed
    // stays "INVALID" or falls back).
    void Init(const MonitoringEvent& event, const std::string& server, bool anonymize);

    // The access-log line of 24 fields, ending in a line feed. Control bytes
    // of the event's texts are written as "\xNN", so no event can start a
    // line of its own.
    std::string ToLogString(bool store_path, bool store_query) const;

    // The record's JSON form (keys in field order, Timestamp as RFC 3339).
    common::Json ToJson() const;
};

// The request target of a parsed URL up to its query.
struct Url;
std::string GetEscapedPath(const Url& url);

// The records whose module id shares a bit with `mask`, in their order.
std::vector<const SurfingRecord*> FilterEvents(std::int64_t mask, const std::vector<SurfingRecord>& records);

void FlagToString(std::string_view name, const std::map<std::string, bool>& flags, std::string& buffer,
                  std::string_view separator);
// "adult±,categories±,custom±,adblock±,file±,privacy±,http±".
std::string FlagsToString(const std::map<std::string, bool>& flags);
// The names joined by ",".
std::string CategoriesToString(const std::vector<std::string>& categories);

} // namespace monitoring
