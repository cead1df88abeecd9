#pragma once

#include "common/error.h"
#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace reporting {

// A point in time that remembers whether it is shown in UTC or in the
// daemon's local zone: report intervals keep the zone they were made in.
struct ReportTime {
    std::int64_t Seconds = 0;     // since 1970-01-01 UTC
    std::int32_t Nanoseconds = 0; // 0 to 999,999,999
    bool Utc = true;

    static ReportTime FromClock(std::chrono::system_clock::time_point point, bool utc);

    // "2024-03-02 14:00:00.5 +0100 CET": fraction only when not zero.
    std::string String() const;
    // "2024-03-02" in the point's own zone.
    std::string DateText() const;
    // RFC 3339 of the whole second, "Z" for a zero offset.
    std::string Rfc3339() const;

    friend bool operator<(const ReportTime& a, const ReportTime& b)
    {
        return a.Seconds != b.Seconds ? a.Seconds < b.Seconds : a.Nanoseconds < b.Nanoseconds;
    }
};

// Midnight UTC of a day written exactly as YYYY-MM-DD, or the parser's error.
common::Result<ReportTime> ParseDate(const std::string& text);

// A calendar day: a point of which only the day counts. Its JSON form is the
// quoted YYYY-MM-DD; reading one gives midnight UTC of that day.
struct Date {
    ReportTime Time;

    std::string String() const { return Time.DateText(); }
    common::Json ToJson() const { return String(); }
    common::Error FromJson(const common::Json& document);
};

} // namespace reporting
