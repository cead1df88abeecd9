#pragma once

#include "common/error.h"
#include "engines/category_names.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace monitoring {

// One activity event as the filter daemon wrote it, codes still numbers.
struct MonitoringEvent {
    std::int64_t Timestamp = 0; // seconds since 1970-01-01 UTC
    std::int64_t Iid = 0;
    std::int64_t Message = 0;
    std::int64_t Size = 0;
    std::int64_t Size_approx = 0;
    std::int64_t Duration = 0; // milliseconds
    std::int64_t Flags = 0;    // the policy's scan switches (history::scan_flags)
    std::uint64_t Categories = 0;
    std::int64_t Trusted = 0;
    std::int64_t Timing = 0;
    std::int64_t Level = 0;
    std::int64_t Verdict = 0;
    std::int64_t Method = 0;
    std::int64_t Mtime = 0;
    std::int64_t Module = 0; // module id
    std::string User_ip;
    std::string User_name;
    std::string User_agent;
    std::string Policy;
    std::string Host;
    std::string Url;
    std::string Referer;
    std::string Content_type;
    std::string Param1;
    std::string Param2;
    std::string Member;
    std::string User_eui;

    bool operator==(const MonitoringEvent&) const = default;

    // Whether the time stamp names a day every sink can write, in any zone:
    // from 1970-01-01 to 9999-12-30 UTC.
    bool TimestampInRange() const;

    // Decodes one event object (the rules of ArrayOfEvents::UnmarshalJSON).
    common::Error UnmarshalJSON(std::string_view text);

    std::string_view ParseMessage() const;
    std::string_view ParseLevel() const;
    std::string_view ParseVerdict() const;
    std::string_view ParseMethod() const;
    std::string_view ParseModule() const;
    std::string_view ParseContentType() const;
    // Always the seven names "adult", "categories", "custom", "file",
    // "adblock", "privacy" and "http".
    std::map<std::string, bool> ParseFlags() const;
    // Category names in bit order.
    std::vector<std::string> ParseCategories() const;
    bool ParseOffensive() const;
    bool ParseUnproductive() const;
    // The registered domain of the URL's host (see the source for the rule).
    std::string GetTld(std::string_view url) const;
    void Print() const;
};

// The events of one event file, in file order.
struct ArrayOfEvents {
    std::vector<MonitoringEvent> Events;

    // Decodes a whole event file: one JSON object whose "events" key (any
    // ASCII case) holds null or an array of event objects. Keys compare
    // without regard to ASCII case; unknown keys are skipped with their
    // values; integers must be whole numbers in range, texts strings, either
    // may be null. Bytes after the closing brace are not examined. On an
    // error the events decoded so far are left in `Events` but must not be used.
    common::Error UnmarshalJSON(std::string_view text);
};

// Reads the next bytes of an event file into `into` (at most `size`): how
// many, 0 at its end.
using EventByteSource = std::function<common::Result<std::size_t>(char* into, std::size_t size)>;

// What a decoded event file hands on, in file order: each "events" key as
// it begins (numbered from 0; the last one is the file's list, so a handler
// that keeps events drops them at each new key), and each event of it, which
// the handler may move from.
struct EventStreamHandlers {
    std::function<void(std::size_t list)> List;
    std::function<void(std::size_t list, MonitoringEvent& event)> Event;
};

// Decodes an event file read through `source` by the rules of
// ArrayOfEvents::UnmarshalJSON, with the same errors, holding only the event
// being decoded and a window of bytes from its start: memory stays bounded
// by the largest event, whatever the size of the file. `peak`, when given,
// gets the largest window held, in bytes. A failure of `source` is the
// answer's error.
common::Error DecodeEventStream(const EventByteSource& source, const EventStreamHandlers& handlers,
                                std::size_t* peak = nullptr);

// Bit i (1 to 53) of the category mask names the i-th category, in
// alphabetical order; bit 0 and bits 54 to 63 name nothing.
inline constexpr const auto& category_names = categories::names_by_bit;
std::uint64_t CategoryBit(std::size_t index); // 2 to the power (index + 1)
// The categories that make an event unproductive, as a mask.
extern const std::uint64_t unproductive_categories;

} // namespace monitoring
