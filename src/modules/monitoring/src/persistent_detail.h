#pragma once

// Internals shared by the files of the persistent store (persistent*.cpp).

#include "common/logging.h"
#include "monitoring/persistent.h"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace monitoring::persistent_detail {

inline common::Logger& log()
{
    return common::GetLogger("monitoring");
}

enum Table : std::size_t {
    Server,
    Message,
    UserIp,
    UserName,
    Member,
    UserEui,
    UserAgent,
    Policy,
    ContentType,
    Level,
    Verdict,
    Method,
    ModuleTable,
    Param1,
    Param2,
    Scheme,
    Tld,
    Path,
    Query,
    Categories,
    Hosts,
};

inline const char* const insert_event_head =
    "INSERT INTO monitor_event (iid, timestamp, date, time, hour, server_id, message_id, user_ip_id, "
    "user_name_id, "
    "member_id, user_eui_id, user_agent_id, size, size_approx, trusted, policy_id, content_type_id, "
    "level_id, "
    "verdict_id, offensive, unproductive, method_id, module_id, param1_id, param2_id, scheme_id, host_id, "
    "tld_id, "
    "path_id, query_id, ref_scheme_id, ref_host_id, categoryflags, scanflags) VALUES ";

// MySQL: rows per statement of the batch-wide look-ups and inserts, and
// events per array of rows (about 150 kB, well under a server packet).
constexpr std::size_t chunk_rows = 512;
constexpr std::size_t lookup_rows = 1024;
constexpr std::size_t event_rows = 512;
// SQLite: values of earlier batches kept per table, at most.
constexpr std::size_t known_limit = 50000;

inline std::string_view cut(std::string_view value, std::size_t table)
{
    return sqldb::CutUtf8(value, value_tables[table].Limit);
}

// 00:00 UTC of the record's day in its own zone.
inline sqldb::Time day_of(const SurfingRecord& record)
{
    auto parsed = sqldb::ParseTime(record.Date);
    if (!parsed.error)
        return parsed.value;
    const auto local = std::chrono::seconds(record.Timestamp + record.ZoneOffset);
    return std::chrono::floor<std::chrono::days>(sqldb::Time(local));
}

inline bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

} // namespace monitoring::persistent_detail
