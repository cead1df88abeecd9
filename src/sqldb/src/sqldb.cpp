/*
 * Holds the code that both database drivers share. Time values become text on the way in through
 * FormatTime and are read back by ParseTime. The Statement helpers are built on the driver's own
 * Reset, Bind and Step, in that order, so a prepared statement can be run again with new values.
 * Open picks the driver by name, and MaskSource hides the password of a source string.
 */
#include "sqldb/sqldb.h"

#include "driver.h"

#include <cstdio>

namespace sqldb {

std::string FormatTime(Time time)
{
    // Rounding down rather than toward zero keeps the rest of the day non-negative before 1970:
    // one second before the epoch gives 1969-12-31 and 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{time - day};
    // Every event binds one: digits by hand for the years that have four.
    const int year = int(ymd.year());
    if (year >= 0 && year <= 9999) {
        std::string text = "0000-00-00 00:00:00";
        // Fills from the last digit backwards, so short values keep their leading zero: put(5, 7,
        // 2) writes '7' at index 6 and '0' at index 5.
        auto put = [&](std::size_t at, unsigned value, int digits) {
            for (int i = digits - 1; i >= 0; --i, value /= 10)
                text[at + std::size_t(i)] = char('0' + value % 10);
        };
        put(0, unsigned(year), 4);
        put(5, unsigned(ymd.month()), 2);
        put(8, unsigned(ymd.day()), 2);
        put(11, unsigned(hms.hours().count()), 2);
        put(14, unsigned(hms.minutes().count()), 2);
        put(17, unsigned(hms.seconds().count()), 2);
        return text;
    }
    // Room for any value of each field, so the compiler can prove nothing is cut.
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                  long(hms.minutes().count()), long(hms.seconds().count()));
    return text;
}

common::Result<Time> ParseTime(std::string_view text)
{
    // Reads exactly count digits and fails, rather than reading past the end, when the text is too
    // short.
    auto digits = [&](std::size_t at, std::size_t count, int& out) {
        if (at + count > text.size())
            return false;
        out = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The size test must come before text[4] and text[7] are read. A text of exactly 10 characters
    // is a plain date, and its time stays 00:00:00.
    bool ok = digits(0, 4, y) && text.size() >= 10 && text[4] == '-' && digits(5, 2, mo) && text[7] == '-' &&
              digits(8, 2, d);
    if (ok && text.size() > 10) {
        ok = (text[10] == ' ' || text[10] == 'T') && digits(11, 2, h) && text.size() >= 19 &&
             text[13] == ':' && digits(14, 2, mi) && text[16] == ':' && digits(17, 2, s);
        // Fractions of a second and a trailing "Z" are allowed and ignored.
        for (std::size_t i = 19; ok && i < text.size(); ++i)
            ok = text[i] == 'Z' || text[i] == '.' || (text[i] >= '0' && text[i] <= '9');
    }
    // Built even when parsing failed, which is harmless because ok is tested first. ymd.ok()
    // refuses days the calendar lacks, such as 2023-02-30.
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                          std::chrono::day(unsigned(d))};
    if (!ok || !ymd.ok())
        return {Time{}, common::Error("cannot read '" + std::string(text) + "' as a date-time")};
    return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s);
}

// Runs the statement to its end and drops any rows it yields. Parameters are numbered from 1.
common::Error Statement::Exec(std::span<const Param> params)
{
    Reset();
    int index = 1;
    for (const auto& param : params)
        if (auto error = Bind(index++, param))
            return error;
    while (true) {
        auto step = Step();
        if (step.error)
            return step.error;
        if (!step.value)
            return {};
    }
}

// Runs the statement once per group of width parameters: 6 parameters with width 3 make two runs,
// starting at 0 and 3. An empty span succeeds without running anything. A failure stops the loop,
// and no transaction is opened here, so undoing earlier rows is up to the caller.
common::Error Statement::ExecRows(std::span<const Param> params, std::size_t width)
{
    if (width == 0 || params.size() % width != 0)
        return common::Error("rows of " + std::to_string(width) + " parameters expected, got " +
                             std::to_string(params.size()));
    for (std::size_t first = 0; first < params.size(); first += width)
        if (auto error = Exec(params.subspan(first, width)))
            return error;
    return {};
}

// Takes just the first step: true means a row is ready to read, and further rows come from calling
// Step. Text parameters must outlive that stepping, since the SQLite driver binds them without a
// copy.
common::Result<bool> Statement::Query(std::initializer_list<Param> params)
{
    Reset();
    int index = 1;
    for (const auto& param : params)
        if (auto error = Bind(index++, param))
            return {false, error};
    return Step();
}

common::Result<std::unique_ptr<Connection>> Open(std::string_view driver, const std::string& source,
                                                 const Options& options)
{
    if (driver == "sqlite3")
        return detail::OpenSqlite(source);
    if (driver == "mysql")
        return detail::OpenMysql(source, options);
    return {nullptr, common::Error("Unsupported driver " + std::string(driver))};
}

std::string MaskSource(std::string_view driver, std::string_view source)
{
    if (driver != "mysql")
        return std::string(source);
    // When the source cannot be parsed, the place of the password is unknown, so the whole text is
    // hidden.
    auto parts = detail::ParseMysqlSource(std::string(source));
    if (!parts)
        return "****";
    std::string masked = parts->user + ":****@" + std::string(source.substr(parts->at + 1));
    return masked;
}

// The limit counts bytes, not characters. For "aé" (3 bytes) and limit 2, text[2] is a
// continuation byte, so end moves back to 1 and "a" remains. The result points into the caller's
// text.
std::string_view CutUtf8(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Back off over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace sqldb
