/*
 * Turns the settings of a report job into values the report code can use, and loads the
 * configuration from its file. The settings are loose JSON, so lookups check presence and type
 * first: an unusable limit becomes 50 with a warning, an unusable option becomes false or empty,
 * and an unusable time frame is an error. Nothing is cached, so a getter reads its map again on
 * each call and may warn again.
 */
#include "reporting/config.h"

#include "common/logging.h"

#include <cmath>
#include <ctime>
#include <sys/stat.h>

namespace reporting {

namespace {

common::Logger& log()
{
    return common::GetLogger("reporting");
}

// A missing key and a value of another type both count as false, so 1 or a quoted "true" does not
// switch an option on.
bool flag(const Limits& limits, const char* key)
{
    const auto found = limits.find(key);
    return found != limits.end() && found->second.is_boolean() && found->second.get<bool>();
}

// The pointer leads into the caller's map and holds only while that entry lives. A key with a JSON
// null gives a pointer to that null, so callers still have to check the type.
const common::Json* param(const Params& params, const char* key)
{
    const auto found = params.find(key);
    return found == params.end() ? nullptr : &found->second;
}

// The number under `key` cut toward zero, or 50 with `warning`.
std::int64_t limit(const Params& params, const char* key, const char* warning)
{
    const common::Json* value = param(params, key);
    if (value && value->is_number()) {
        // The cast drops the fraction: 12.9 gives 12 and -3.7 gives -3. A number such as 1e19
        // falls through to the warning and 50, as a missing key does.
        const double number = value->get<double>();
        // Out-of-range doubles have no integer; keep them to the widest list.
        if (std::isfinite(number) && std::fabs(number) < 9.2e18)
            return static_cast<std::int64_t>(number);
    }
    log().Warning(warning);
    return 50;
}

// Logs the text it returns, so callers need no log line of their own. The message is passed as an
// argument because it can hold configuration text, whose percent signs must not be read as a
// format.
common::Error fail(const std::string& message)
{
    log().Critical("%s", message);
    return common::Error(message);
}

// `point` moved by whole local calendar days and months, keeping its clock
// time; a day the target month lacks runs over into the next month.
common::Result<ReportTime> shift_local(const ReportTime& point, long days, long months)
{
    std::time_t seconds = static_cast<std::time_t>(point.Seconds);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    // Fields may leave their range here, as mktime normalizes them: 5 March 2024 less 7 days is
    // day -2 of March, which becomes 27 February.
    tm.tm_mday -= static_cast<int>(days);
    tm.tm_mon -= static_cast<int>(months);
    // Lets mktime find out whether summer time holds on the target day. With the starting day's
    // flag, a shift across a clock change could come out an hour off.
    tm.tm_isdst = -1;
    const std::time_t moved = std::mktime(&tm);
    if (moved == static_cast<std::time_t>(-1))
        return {point, common::Error("time out of range")};
    return ReportTime{static_cast<std::int64_t>(moved), point.Nanoseconds, false};
}

} // namespace

bool IsUserActivitiesIncluded(const Limits& limits)
{
    return flag(limits, "include_user_activities");
}
bool IsDeniedRequestsIncluded(const Limits& limits)
{
    return flag(limits, "include_denied_requests");
}
bool IsUnauthenticatedRequestsIncluded(const Limits& limits)
{
    return flag(limits, "include_unauthenticated_requests");
}
bool IsTopDomainsIncluded(const Limits& limits)
{
    return flag(limits, "include_top_domains");
}
bool IsBandwidthIncluded(const Limits& limits)
{
    return flag(limits, "include_bandwidth");
}

std::vector<std::string> SchedulerJob::Emails() const
{
    std::vector<std::string> out;
    static const std::string separator = " ,;";
    std::size_t begin = 0;
    while (begin <= Email.size()) {
        const std::size_t found = Email.find(separator, begin);
        const std::size_t end = found == std::string::npos ? Email.size() : found;
        if (end > begin)
            out.push_back(Email.substr(begin, end - begin));
        if (found == std::string::npos)
            break;
        begin = found + separator.size();
    }
    return out;
}

bool SchedulerJob::ParamExists(const std::string& key) const
{
    return Params.count(key) != 0;
}

std::int64_t SchedulerJob::GetLimit() const
{
    return limit(Params, "limit_n_entries",
                 "Cannot read limit from the report configuration. Limiting to 50");
}

std::int64_t SchedulerJob::GetDrilldownLimit() const
{
    return limit(Params, "limit_n_drilldown",
                 "Cannot read drilldown limit from the report configuration. Limiting to 50");
}

// Empty text stands both for a missing key and for a value that is not a string.
std::string SchedulerJob::GetSquidLogDirectory() const
{
    const auto found = Limits.find("squid_log_directory");
    return found != Limits.end() && found->second.is_string() ? found->second.get<std::string>()
                                                              : std::string();
}

bool SchedulerJob::IsSquidBased() const
{
    return Template.size() >= 6 && Template.compare(0, 6, "squid-") == 0;
}

// Relative time frames count back from `now` in local time and keep its clock time, while from_to
// gives two midnights in UTC. With now at 14:00 on 10 March, last_n_days, a value of 7 and
// include_current false, the interval runs from 2 March 14:00 to 9 March 14:00.
common::Result<Interval> SchedulerJob::GetStartEndTime(std::chrono::system_clock::time_point now) const
{
    const common::Json* from = param(Params, "timeframe_from");
    const common::Json* to = param(Params, "timeframe_to");
    const common::Json* value = param(Params, "timeframe_value");
    const common::Json* type = param(Params, "timeframe_type");
    const common::Json* include_current = param(Params, "include_current");
    // A value of the wrong type is treated as absent, so the code below only tests for null.
    if (value && !value->is_number())
        value = nullptr;
    if (include_current && !include_current->is_boolean())
        include_current = nullptr;

    if (!type || !type->is_string())
        return {{}, fail("Cannot deserializer 'timeframe_type'.")};
    const std::string kind = type->get<std::string>();

    Interval interval;
    if (kind == "last_n_days" || kind == "last_n_weeks" || kind == "last_n_months") {
        if (!value)
            return {{}, fail("Cannot deserialize 'timeframe_value'.")};
        bool current = false;
        if (include_current)
            current = include_current->get<bool>();
        else
            log().Warning("Cannot deserializer 'include current' value. Setting it to false.");
        // Far beyond any calendar: the interval is then refused as out of range.
        const double number = std::trunc(value->get<double>());
        // The bound of a million keeps the casts to long here and to int in shift_local from
        // overflowing, even after the factor of 7 for weeks.
        const long n = std::isfinite(number) && std::fabs(number) < 1e6 ? static_cast<long>(number)
                                                                        : (number < 0 ? -1000000L : 1000000L);

        auto end = ReportTime::FromClock(now, false);
        if (!current) {
            auto previous = shift_local(end, 1, 0);
            if (previous.error)
                return {{}, fail(previous.error.message())};
            end = previous.value;
        }
        auto start = kind == "last_n_days"    ? shift_local(end, n, 0)
                     : kind == "last_n_weeks" ? shift_local(end, 7 * n, 0)
                                              : shift_local(end, 0, n);
        if (start.error)
            return {{}, fail("Invalid time interval: " + start.error.message())};
        interval = {start.value, end};
    } else if (kind == "from_to") {
        if (!from || !from->is_string() || !to || !to->is_string())
            return {{}, fail("Cannot deserialize from_to interval.")};
        auto start = ParseDate(from->get<std::string>());
        if (start.error)
            return {{}, fail("Cannot parse start of the interval. " + start.error.message())};
        auto end = ParseDate(to->get<std::string>());
        if (end.error)
            return {{}, fail("Cannot parse end of the interval. " + end.error.message())};
        interval = {start.value, end.value};
    } else {
        return {{}, fail("Invalid timeframe type '" + kind + "'")};
    }

    // Equal ends pass, so a from_to of a single day is accepted. A negative 'timeframe_value' ends
    // here, because it puts the start after the end.
    if (interval.End < interval.Start)
        return {{},
                fail("Invalid time interval '" + interval.Start.String() + "' - '" + interval.End.String() +
                     "'. Make sure start date is earlier than end data.")};
    return interval;
}

std::string ReportsConfigPath(const common::Folders& folders)
{
    return folders.Etc + "/traffic/reports.json";
}

common::Result<SchedulerConfig> NewConfig(const common::Folders& folders)
{
    const std::string path = ReportsConfigPath(folders);
    log().Info("Reading reports config file: %s...", path);
    SchedulerConfig config;
    if (auto error = common::Deserialize(path, config))
        return {{}, error};
    // The SMTP password never reaches the log.
    common::Json shown = common::EncodeJson(config);
    // Only this encoded copy loses the password; `config` keeps it for the caller.
    shown["smtp_user"].erase("password");
    log().Info("Successfully deserialized configuration file '%s' into '%s'", path,
               common::Verbatim{common::PrettyJsonText(shown)});
    return config;
}

// Only warns and leaves the mode alone: 0644 brings the warning, 0640 does not. When stat fails,
// nothing is logged.
void WarnIfReadableByOthers(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH))
        log().Warning("'%s' holds the SMTP password and can be read by every user of this host; "
                      "make it readable by its owner and group only",
                      path);
}

} // namespace reporting
