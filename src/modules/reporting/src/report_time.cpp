/*
 * Converts points in time to text and dates back to points in time. A ReportTime holds whole
 * seconds since 1970, a nanosecond part and a flag for UTC or local time; broken_down() turns it
 * into calendar fields, and the formatting methods build on that. ParseDate goes the other way,
 * accepts only real calendar days and yields midnight UTC, and Date::FromJson wraps it for JSON
 * values.
 */
#include "reporting/report_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace reporting {

namespace {

struct Broken {
    std::tm tm{};
    long offset = 0; // seconds east of UTC
    std::string zone;
};

// For UTC the offset keeps its initial 0. For local time the offset and zone name are those in
// force at that instant, so they change with summer time.
Broken broken_down(const ReportTime& point)
{
    Broken out;
    const std::time_t seconds = static_cast<std::time_t>(point.Seconds);
    if (point.Utc) {
        ::gmtime_r(&seconds, &out.tm);
        out.zone = "UTC";
    } else {
        ::localtime_r(&seconds, &out.tm);
        out.offset = out.tm.tm_gmtoff;
        out.zone = out.tm.tm_zone ? out.tm.tm_zone : "";
    }
    return out;
}

// strftime returns 0 when the result does not fit, which gives an empty string here; a longer
// pattern needs a larger buffer.
std::string format_tm(const std::tm& tm, const char* pattern)
{
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, pattern, &tm);
    return std::string(text, length);
}

// The sign is taken apart from the size, since dividing -1800 by 3600 would give 0 and lose it. An
// offset of 19800 becomes 330 minutes and so +05:30, or +0530 without the colon. Odd seconds are
// dropped.
std::string offset_text(long offset, bool colon)
{
    const char sign = offset < 0 ? '-' : '+';
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    // Room for any long, so the optimiser sees no truncation.
    char text[48];
    std::snprintf(text, sizeof text, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, minutes / 60,
                  minutes % 60);
    return text;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table.
int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

} // namespace

ReportTime ReportTime::FromClock(std::chrono::system_clock::time_point point, bool utc)
{
    const auto since = point.time_since_epoch();
    // floor rounds down even before 1970, which keeps the nanoseconds between 0 and 999999999: a
    // quarter second before the epoch is second -1 plus 750000000.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return {seconds.count(), static_cast<std::int32_t>(nanos.count()), utc};
}

std::string ReportTime::String() const
{
    const Broken parts = broken_down(*this);
    std::string text = format_tm(parts.tm, "%Y-%m-%d %H:%M:%S");
    if (Nanoseconds != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%09d", Nanoseconds);
        std::string digits = fraction;
        // 500000000 becomes ".500000000" and then ".5". The loop stops at a nonzero digit, which
        // the test above guarantees.
        while (digits.back() == '0')
            digits.pop_back();
        text += digits;
    }
    return text + " " + offset_text(parts.offset, false) + " " + parts.zone;
}

std::string ReportTime::DateText() const
{
    // Years before 1000 keep four digits, as the zero day 0001-01-01 does.
    const auto tm = broken_down(*this).tm;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buffer;
}

std::string ReportTime::Rfc3339() const
{
    const Broken parts = broken_down(*this);
    return format_tm(parts.tm, "%Y-%m-%dT%H:%M:%S") +
           (parts.offset == 0 ? "Z" : offset_text(parts.offset, true));
}

common::Result<ReportTime> ParseDate(const std::string& text)
{
    const common::Error malformed("parsing time \"" + text + "\" as \"YYYY-MM-DD\": cannot parse");
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return {{}, malformed};
    // The digits are checked first so that std::stoi below cannot throw or accept a sign or space.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return {{}, malformed};
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    if (month < 1 || month > 12)
        return {{}, common::Error("parsing time \"" + text + "\": month out of range")};
    // The month check has to come first, as days_in_month relies on it. "2023-02-29" fails here,
    // "2024-02-29" passes.
    if (day < 1 || day > days_in_month(year, month))
        return {{}, common::Error("parsing time \"" + text + "\": day out of range")};
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
    return ReportTime{static_cast<std::int64_t>(::timegm(&tm)), 0, true};
}

// `Time` changes only when the whole value parsed.
common::Error Date::FromJson(const common::Json& document)
{
    if (!document.is_string())
        return common::Error("parsing time " +
                             document.dump(-1, ' ', false, common::Json::error_handler_t::replace) +
                             " as \"YYYY-MM-DD\": not a quoted date");
    auto parsed = ParseDate(document.get<std::string>());
    if (parsed.error)
        return parsed.error;
    Time = parsed.value;
    return {};
}

} // namespace reporting
