#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace history {

// HTTP method of the recorded request, as the management daemon expects it.
enum class method : std::uint32_t {
    unknown = 0,
    get = 1,
    post = 2,
    head = 3,
    del = 4,
    options = 5,
    put = 6,
    trace = 7,
    connect = 8,
};

// Upper-case method word; "UNKNOWN" for any other value.
std::ostream& operator<<(std::ostream& os, method m);

// One activity record: what one finished ICAP transaction leaves behind.
// Numbers first, then texts; a fresh record is all zero and empty.
struct event {
    std::uint64_t timestamp = 0;   // seconds since the epoch when the record was built
    std::uint64_t iid = 0;         // incident number of the transaction
    std::uint64_t message = 0;     // 1 OPTIONS, 2 REQMOD, 3 RESPMOD, 0 unknown
    std::uint64_t size = 0;        // bytes of the encapsulated body held
    std::uint64_t size_approx = 0; // Content-Length when decided on headers only
    std::uint64_t duration = 0;    // milliseconds from the start of the transaction, at most one hour
    std::uint64_t flags = 0;       // scan flags, bits of history::scan_flags (event_keys.h)
    std::uint64_t categories = 0;  // category mask
    std::uint64_t trusted = 0;     // 0 or 1
    std::uint64_t timing = 0;      // milliseconds spent in the filter
    std::uint64_t level = 0;       // processing step that decided: 1..4, 0 without a processor
    std::uint64_t verdict = 0;     // 0 unmodified, 1 adapted, 2 filter response, 3 waiting
    std::uint64_t method = 0;      // a history::method value
    std::uint64_t mtime = 0;       // milliseconds of the deciding module's check
    std::uint64_t module = 0;      // the deciding module's bit

    std::string user_ip;
    std::string user_name;
    std::string user_eui;
    std::string user_agent;
    std::string policy;
    std::string member;
    std::string host;
    std::string url;
    std::string referer;
    std::string content_type;
    std::string param1;
    std::string param2;

    bool operator==(const event&) const = default;
};

} // namespace history
