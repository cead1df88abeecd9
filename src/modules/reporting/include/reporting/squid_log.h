#pragma once

// Squid's access log in its native form, and its import into the tables the
// Squid reports read (squid_monitor_event with monitor_username, monitor_host
// and monitor_resultcode).

#include "common/error.h"
#include "sqldb/sqldb.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace reporting {

// One line of the native log format:
//   time.millis elapsed client code/status bytes method URL user hierarchy/peer type
// The views point into the line.
struct SquidLogLine {
    std::int64_t timestamp = 0; // whole seconds since 1970-01-01 UTC
    std::int64_t duration = 0;  // milliseconds
    std::string_view client;
    std::string_view result; // "TCP_DENIED"
    std::int64_t status = 0; // HTTP status, 0 when there was none
    std::int64_t size = 0;   // bytes sent to the client
    std::string_view method;
    std::string_view url;
    std::string_view user; // "-" without one, as Squid writes it (escaped)
};

// Reads one line (without its line feed). False when the line is not in the
// native form; `out` is then unspecified.
bool ParseSquidLogLine(std::string_view line, SquidLogLine& out);

// The host of a logged URL, "host" of "scheme://user@host:port/path" or of
// "host:port" (CONNECT); empty when the URL names none.
std::string_view SquidUrlHost(std::string_view url);

// A user name as logged: "%xx" escapes decoded.
std::string SquidUserName(std::string_view logged);

struct SquidImportStats {
    std::int64_t imported = 0; // lines stored
    std::int64_t skipped = 0;  // lines that could not be read
    std::int64_t files = 0;    // files that had new lines
};

// Imports the lines of <folder>/access.log and its rotated files
// (access.log.N, access.log.N.gz) that no earlier import stored, oldest
// file first, in one transaction. Each file is known by its first line and
// remembers how many of its bytes were stored, so a line is stored once even
// after the file is rotated or compressed. A line still being written (no
// line feed yet) waits for the next import. Lines that cannot be read are
// counted and skipped, with one warning per import.
common::Result<SquidImportStats> ImportSquidLog(sqldb::Connection& db, const std::string& folder);

} // namespace reporting
