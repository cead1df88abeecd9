#pragma once

// The monitor event file as both ends see it: the keys of one event object in
// the order the filter daemon writes them, and the bits of its scan flags.
// The writer (history::event_convertor) and the management daemon's reader
// both take the names from here, so the two cannot drift apart.
//
// Self-contained on purpose: the reader links none of the filter daemon's
// libraries, only this header.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace history {

enum class event_key : std::uint8_t {
    timestamp,
    iid,
    duration,
    timing,
    size,
    size_approx,
    flags,
    categories,
    trusted,
    message,
    user_ip,
    user_eui,
    user_name,
    user_agent,
    policy,
    member,
    content_type,
    level,
    verdict,
    module,
    param1,
    param2,
    mtime,
    method,
    host,
    referer,
    url,
};

// Numbers are written as unsigned decimal integers, texts as JSON strings
// ("-" for an empty text).
enum class key_kind : std::uint8_t { number, text };

struct event_key_info {
    event_key key;
    std::string_view name; // lower case, as written
    key_kind kind;
};

inline constexpr std::array<event_key_info, 27> event_keys = {{
    {event_key::timestamp, "timestamp", key_kind::number},
    {event_key::iid, "iid", key_kind::number},
    {event_key::duration, "duration", key_kind::number},
    {event_key::timing, "timing", key_kind::number},
    {event_key::size, "size", key_kind::number},
    {event_key::size_approx, "size_approx", key_kind::number},
    {event_key::flags, "flags", key_kind::number},
    {event_key::categories, "categories", key_kind::number},
    {event_key::trusted, "trusted", key_kind::number},
    {event_key::message, "message", key_kind::number},
    {event_key::user_ip, "user_ip", key_kind::text},
    {event_key::user_eui, "user_eui", key_kind::text},
    {event_key::user_name, "user_name", key_kind::text},
    {event_key::user_agent, "user_agent", key_kind::text},
    {event_key::policy, "policy", key_kind::text},
    {event_key::member, "member", key_kind::text},
    {event_key::content_type, "content_type", key_kind::text},
    {event_key::level, "level", key_kind::number},
    {event_key::verdict, "verdict", key_kind::number},
    {event_key::module, "module", key_kind::number},
    {event_key::param1, "param1", key_kind::text},
    {event_key::param2, "param2", key_kind::text},
    {event_key::mtime, "mtime", key_kind::number},
    {event_key::method, "method", key_kind::number},
    {event_key::host, "host", key_kind::text},
    {event_key::referer, "referer", key_kind::text},
    {event_key::url, "url", key_kind::text},
}};

// The one key of the document: { "events" : [ ... ] }.
inline constexpr std::string_view events_key = "events";

// The key for `name` compared without regard to ASCII case, as the reader
// matches keys; none for a name that is no event key.
constexpr std::optional<event_key> find_event_key(std::string_view name)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& info : event_keys) {
        if (info.name.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = lower(name[i]) == info.name[i];
        if (same)
            return info.key;
    }
    return std::nullopt;
}

// The policy's scan switches in the "flags" number.
namespace scan_flag {
inline constexpr std::uint64_t adult = 1;
inline constexpr std::uint64_t categories = 2;
inline constexpr std::uint64_t file = 4;
inline constexpr std::uint64_t adblock = 8;
inline constexpr std::uint64_t privacy = 16;
inline constexpr std::uint64_t http = 32;
} // namespace scan_flag

struct scan_flag_info {
    std::string_view name;
    std::uint64_t bit;
};

// In bit order.
inline constexpr std::array<scan_flag_info, 6> scan_flags = {{
    {"adult", scan_flag::adult},
    {"categories", scan_flag::categories},
    {"file", scan_flag::file},
    {"adblock", scan_flag::adblock},
    {"privacy", scan_flag::privacy},
    {"http", scan_flag::http},
}};

} // namespace history
