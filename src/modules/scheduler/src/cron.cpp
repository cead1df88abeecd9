/*
 * Turns cron text into one bit mask per time field, searches local calendar time for the next
 * moment that fits the masks, and starts jobs when those moments come. ParseCron builds the masks,
 * CronSchedule::Next searches them, and Cron keeps one next time per added job. Arm has to run
 * after jobs are added, since a job without a next time is skipped; Start calls it before creating
 * the thread. That thread alternates between RunPending and a sleep that Stop can cut short.
 */
#include "scheduler/cron.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace scheduler {

namespace {

// Both limits are inclusive and have to stay within 0 to 63, because each value becomes a bit
// position in a 64-bit mask.
struct FieldRule {
    const char* what;
    int min;
    int max;
    // Names of the values from `min` on, or null.
    const char* const* names;
    int name_count;
};

const char* const month_names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const day_names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Row order is the field order of a spec and has to match the mask table in ParseCron, which also
// relies on day of month being row 3 and day of week row 5. Sunday is 0 only; 7 is refused as
// above the maximum.
const FieldRule rules[] = {
    {"second", 0, 59, nullptr, 0},     {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},       {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, month_names, 12}, {"day of week", 0, 6, day_names, 7},
};

// Returns one piece more than there are separators, so callers can read the first piece even when
// the text is empty. The pieces point into the given text and are valid only as long as it is.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t found = text.find(separator, begin);
        parts.push_back(
            text.substr(begin, found == std::string_view::npos ? std::string_view::npos : found - begin));
        if (found == std::string_view::npos)
            return parts;
        begin = found + 1;
    }
}

bool iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

common::Error parse_number(std::string_view text, int& out)
{
    // At most nine digits keeps the result within 999999999, which fits a 32-bit int, so std::stoi
    // cannot overflow.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return common::Error("failed to parse number '" + std::string(text) + "'");
    out = std::stoi(std::string(text));
    return {};
}

// A name counts from the field's minimum: "mar" has index 2, and 1 + 2 gives 3. Numbers are not
// checked against the field's limits here; parse_item does that for both ends of a range.
common::Error parse_value(std::string_view text, const FieldRule& rule, int& out)
{
    for (int i = 0; i < rule.name_count; ++i) {
        if (iequal(text, rule.names[i])) {
            out = rule.min + i;
            return {};
        }
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return common::Error("failed to parse " + std::string(rule.what) + " value '" + std::string(text) +
                             "'");
    return parse_number(text, out);
}

// One item of a field's list: "*", "?", a value or a range, with an optional step.
common::Error parse_item(std::string_view item, const FieldRule& rule, std::uint64_t& bits, bool& star)
{
    const auto range_and_step = split(item, '/');
    if (range_and_step.size() > 2)
        return common::Error("too many slashes in '" + std::string(item) + "'");
    const std::string_view range = range_and_step[0];
    int low = 0;
    int high = 0;
    bool is_star = false;
    bool is_single = false;
    if (range == "*" || range == "?") {
        low = rule.min;
        high = rule.max;
        is_star = true;
    } else {
        const auto ends = split(range, '-');
        if (ends.size() > 2)
            return common::Error("too many hyphens in '" + std::string(item) + "'");
        if (auto error = parse_value(ends[0], rule, low))
            return error;
        high = low;
        is_single = ends.size() == 1;
        if (!is_single)
            if (auto error = parse_value(ends[1], rule, high))
                return error;
    }
    int step = 1;
    if (range_and_step.size() == 2) {
        if (auto error = parse_number(range_and_step[1], step))
            return error;
        if (step < 1)
            return common::Error("step of zero in '" + std::string(item) + "'");
        // A single value with a step runs to the field's end.
        if (is_single)
            high = rule.max;
    }
    // Together the three checks give min <= low <= high <= max, which keeps the shift below within
    // the mask. Day of month "0" fails the first one.
    if (low < rule.min)
        return common::Error(std::string(rule.what) + " value " + std::to_string(low) + " below " +
                             std::to_string(rule.min) + " in '" + std::string(item) + "'");
    if (high > rule.max)
        return common::Error(std::string(rule.what) + " value " + std::to_string(high) + " above " +
                             std::to_string(rule.max) + " in '" + std::string(item) + "'");
    if (high < low)
        return common::Error("range end before its beginning in '" + std::string(item) + "'");
    // Adds to the bits set by earlier items of the list. For minutes, "10/20" sets 10, 30 and 50,
    // while "10-20/5" sets 10, 15 and 20.
    for (int value = low; value <= high; value += step)
        bits |= std::uint64_t{1} << value;
    star = star || is_star;
    return {};
}

common::Error parse_field(std::string_view field, const FieldRule& rule, std::uint64_t& bits, bool& star)
{
    for (const auto item : split(field, ',')) {
        if (item.empty())
            return common::Error("empty item in " + std::string(rule.what) + " field '" + std::string(field) +
                                 "'");
        if (auto error = parse_item(item, rule, bits, star))
            return error;
    }
    return {};
}

bool has(std::uint64_t bits, int value)
{
    return (bits >> value) & 1;
}

} // namespace

// Seconds come first. With five fields the day of week is the one left out and counts as "*", so
// "0 30 2 * *" means 02:30:00 every day. The first bad field ends parsing with its error.
common::Result<CronSchedule> ParseCron(std::string_view spec)
{
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < spec.size()) {
        while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i])))
            ++i;
        const std::size_t begin = i;
        while (i < spec.size() && !std::isspace(static_cast<unsigned char>(spec[i])))
            ++i;
        if (i > begin)
            fields.push_back(spec.substr(begin, i - begin));
    }
    if (fields.size() == 5)
        fields.push_back("*");
    if (fields.size() != 6)
        return {{},
                common::Error("expected 5 or 6 fields, found " + std::to_string(fields.size()) + ": '" +
                              std::string(spec) + "'")};
    CronSchedule schedule;
    std::uint64_t* bits[] = {&schedule.Second, &schedule.Minute, &schedule.Hour,
                             &schedule.Dom,    &schedule.Month,  &schedule.Dow};
    for (std::size_t f = 0; f < 6; ++f) {
        // Reset for each field, then set if any item of its list is "*" or "?", with or without a
        // step.
        bool star = false;
        if (auto error = parse_field(fields[f], rules[f], *bits[f], star))
            return {{}, error};
        if (f == 3)
            schedule.DomStar = star;
        if (f == 5)
            schedule.DowStar = star;
    }
    return schedule;
}

// Moves from the largest field to the smallest, raising each until its bit is set. When a field
// rolls over to its lowest value, a larger one has changed, so the search starts again from the
// month.
std::optional<TimePoint> CronSchedule::Next(TimePoint after) const
{
    // Drops the fraction and adds one second, so the result is strictly later than the argument
    // and a job that has just fired is not due again at the same second.
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(after)) + 1;
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    // Ends the search for dates that never come, such as 30 February, which would otherwise loop
    // forever.
    const int last_year = tm.tm_year + 5;
    // mktime carries overflowing fields, such as day 32, into the larger ones, and -1 lets it work
    // out daylight saving time for the new date. Reading the result back also refreshes tm_wday,
    // which day_matches needs.
    const auto normalize = [&tm] {
        tm.tm_isdst = -1;
        const std::time_t moved = std::mktime(&tm);
        ::localtime_r(&moved, &tm);
    };
    const auto day_matches = [this, &tm] {
        const bool dom = has(Dom, tm.tm_mday);
        const bool dow = has(Dow, tm.tm_wday);
        return DomStar || DowStar ? dom && dow : dom || dow;
    };
    // Once a field has moved, every smaller field starts from its lowest value.
    bool moved = false;

wrap:
    if (tm.tm_year > last_year)
        return std::nullopt;
    while (!has(Month, tm.tm_mon + 1)) {
        if (!moved) {
            moved = true;
            // Going to day 1 before adding a month matters: 31 January plus one month would
            // normalize into March and skip February.
            tm.tm_mday = 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        }
        tm.tm_mon += 1;
        normalize();
        if (tm.tm_mon == 0)
            goto wrap;
    }
    while (!day_matches()) {
        if (!moved) {
            moved = true;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        }
        tm.tm_mday += 1;
        normalize();
        if (tm.tm_mday == 1)
            goto wrap;
    }
    while (!has(Hour, tm.tm_hour)) {
        if (!moved) {
            moved = true;
            tm.tm_min = tm.tm_sec = 0;
        }
        tm.tm_hour += 1;
        normalize();
        if (tm.tm_hour == 0)
            goto wrap;
    }
    while (!has(Minute, tm.tm_min)) {
        if (!moved) {
            moved = true;
            tm.tm_sec = 0;
        }
        tm.tm_min += 1;
        normalize();
        if (tm.tm_min == 0)
            goto wrap;
    }
    while (!has(Second, tm.tm_sec)) {
        moved = true;
        tm.tm_sec += 1;
        normalize();
        if (tm.tm_sec == 0)
            goto wrap;
    }
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Cron::Cron(Clock now, Launcher launch) : now_(std::move(now)), launch_(std::move(launch))
{
    if (!launch_)
        launch_ = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

Cron::~Cron()
{
    Stop();
}

// Parses before taking the lock, and a bad spec leaves the job list unchanged. The new job has no
// next time until Arm runs.
common::Error Cron::AddFunc(std::string_view spec, std::function<void()> job)
{
    auto schedule = ParseCron(spec);
    if (schedule.error)
        return schedule.error;
    std::lock_guard guard(lock_);
    entries_.push_back({schedule.value, std::move(job), std::nullopt});
    return {};
}

void Cron::Arm()
{
    const TimePoint now = now_();
    std::lock_guard guard(lock_);
    for (auto& entry : entries_)
        entry.next = entry.schedule.Next(now);
}

// Starts every job that is due and returns the earliest next time, or nothing if no job has one.
std::optional<TimePoint> Cron::RunPending()
{
    const TimePoint now = now_();
    std::vector<std::function<void()>> due;
    std::optional<TimePoint> earliest;
    {
        std::lock_guard guard(lock_);
        for (auto& entry : entries_) {
            if (entry.next && *entry.next <= now) {
                due.push_back(entry.job);
                // Counts from the present, not from the missed time, so a job that fell due
                // several times since the last call runs once.
                entry.next = entry.schedule.Next(now);
            }
            if (entry.next && (!earliest || *entry.next < *earliest))
                earliest = entry.next;
        }
    }
    // Launched after the lock is released, because a launcher may run the job right here, and the
    // job could then call AddFunc or take long.
    for (auto& job : due)
        launch_(std::move(job));
    return earliest;
}

// Does nothing while a thread exists. After Stop has joined it, Start can be used again and
// computes the next times afresh.
void Cron::Start()
{
    if (thread_.joinable())
        return;
    Arm();
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
}

// Joins only the loop's thread; jobs that the default launcher put on detached threads may still
// be running afterwards.
void Cron::Stop()
{
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Cron::loop()
{
    std::unique_lock guard(lock_);
    while (!stop_) {
        // RunPending takes lock_ itself, so it has to be free here. Stop may set the flag in that
        // gap, hence the second check after locking again.
        guard.unlock();
        const auto next = RunPending();
        const TimePoint now = now_();
        guard.lock();
        if (stop_)
            break;
        // Wake at least once a minute, so a wall clock set forward or back is
        // followed without waiting out a stale interval.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            next ? *next - now : std::chrono::system_clock::duration(std::chrono::minutes(1)));
        // The lower bound covers a job that fell due since RunPending looked, where the interval
        // is zero or negative.
        wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(60000));
        wake_.wait_for(guard, wait, [this] { return stop_; });
    }
}

} // namespace scheduler
