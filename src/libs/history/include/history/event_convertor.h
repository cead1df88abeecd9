#pragma once

#include "history/event.h"
#include "history/packed_events.h"

#include <list>
#include <string>
#include <string_view>

namespace history {

using batch = std::list<event>;

// Renders events as the monitor file's JSON text (read by the management
// daemon) and as a one-line text for people. Stateless; safe from any thread.
class event_convertor {
public:
    // Replaces `out` with the event's JSON object: "{", one line per key
    // (tab, key, ":", value), the last line closed by "}" and a line feed.
    static void to_json(const event& e, std::string& out);
    // Replaces `out` with the whole document: { "events" : [obj, obj]}
    static void to_json(const batch& events, std::string& out);
    // The same document from the writer's packed records.
    static void to_json(const packed_events& events, std::string& out);

    static void to_string(const event& e, std::string& out);
    static void to_string(const batch& events, std::string& out);

    // Appends `value` as a JSON string; an empty value is written as "-".
    // Every byte below 0x20 is escaped, so a stray control byte in a URL or
    // header never makes the whole file unreadable.
    static void wrap(std::string_view value, std::string& out);
    // The same as a fresh string.
    static std::string wrap_string(std::string_view value);
};

} // namespace history
