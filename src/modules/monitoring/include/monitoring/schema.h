#pragma once

#include "sqldb/sqldb.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace monitoring {

// A value table of the persistent store and the longest value it keeps.
struct ValueTable {
    std::string_view Name;
    std::size_t Limit; // bytes; 0: no cut
};

inline constexpr std::array<ValueTable, 20> value_tables = {{
    {"monitor_server", 254},    {"monitor_message", 16},   {"monitor_userip", 64},
    {"monitor_username", 64},   {"monitor_member", 64},    {"monitor_usereui", 64},
    {"monitor_useragent", 256}, {"monitor_policy", 64},    {"monitor_contenttype", 64},
    {"monitor_level", 64},      {"monitor_verdict", 64},   {"monitor_method", 64},
    {"monitor_module", 64},     {"monitor_param1", 64},    {"monitor_param2", 254},
    {"monitor_scheme", 16},     {"monitor_tld", 254},      {"monitor_path", 254},
    {"monitor_query", 2048},    {"monitor_categories", 0},
}};

// Hosts are kept up to this many bytes.
inline constexpr std::size_t host_limit = 254;

// The statements that create the persistent store's tables and indexes
// where they are missing, one statement per entry.
std::vector<std::string> SchemaStatements(sqldb::Driver driver);

// The table of the event files whose events are stored (name, digest and
// how many of its events), which makes storing exactly once: a file read
// again after a crash adds only what is not stored yet. SchemaStatements
// holds them too; the writer also makes it where it is missing.
std::vector<std::string> FileRecordStatements(sqldb::Driver driver);

// The statements that remove events older than `keep_from` and the values
// and hosts no kept event refers to any more.
std::vector<std::string> PurgeStatements(sqldb::Driver driver, sqldb::Time keep_from);

} // namespace monitoring
