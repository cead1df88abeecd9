/*
 * Carries a log statement from its severity check to the registered sinks. record_factory hands
 * out a record only if the level passes the minimum, the caller streams text into it, and the
 * record's destructor passes the result to logger::write, which calls the sinks in the order they
 * were added. The settings and the sink list are process-wide, each behind its own mutex. A
 * message completed while no sink is registered is dropped.
 */
#include "kernel_daemon/zrlog.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <syslog.h>
#include <vector>

namespace zrlog {
namespace {

// Guards the two settings below; the sink list has its own lock.
std::mutex g_cs;
severity_level g_min_level = severity_level::debug;
bool g_fileinfo = false;

std::mutex g_sinks_cs;
std::vector<std::shared_ptr<isink>> g_sinks;

int syslog_priority(severity_level level)
{
    switch (level) {
    case severity_level::debug:
        return LOG_DEBUG;
    case severity_level::info:
        return LOG_INFO;
    case severity_level::warning:
        return LOG_WARNING;
    default:
        return LOG_ERR;
    }
}

} // namespace

stream& stream::operator<<(const fileinfo& info)
{
    if (need_fileinfo_)
        buffer_ << ' ' << info.path;
    return *this;
}

stream& stream::operator<<(const lineinfo& info)
{
    if (need_fileinfo_)
        buffer_ << '(' << info.line << ')';
    return *this;
}

record::record(severity_level lvl, bool need_fileinfo) : stream(need_fileinfo), level(lvl) {}

// Runs when the last handle goes, which for the logging macros is the end of the statement. An
// exception leaving a destructor would end the process, hence the catch-all.
record::~record()
{
    try {
        logger::write(level, stream.str());
    } catch (...) {
        // A logging failure never reaches the code that logged.
    }
}

void record_factory::set_mininum_severity(severity_level level)
{
    std::lock_guard lock(g_cs);
    g_min_level = level;
}

void record_factory::set_need_fileinfo(bool on)
{
    std::lock_guard lock(g_cs);
    g_fileinfo = on;
}

std::shared_ptr<record> record_factory::create_record(severity_level level)
{
    severity_level minimum;
    bool need_fileinfo;
    {
        std::lock_guard lock(g_cs);
        minimum = g_min_level;
        need_fileinfo = g_fileinfo;
    }
    // With the minimum at warning (2), info (1) gets an empty handle and error (3) gets a record.
    if (static_cast<std::int32_t>(level) < static_cast<std::int32_t>(minimum))
        return {};
    return std::make_shared<record>(level, need_fileinfo);
}

std::shared_ptr<isink> sink_factory::create_file_sink(const std::string& path)
{
    return std::make_shared<file_sink>(path);
}

std::shared_ptr<isink> sink_factory::create_syslog_sink(const std::string& ident)
{
    return std::make_shared<syslog_sink>(ident);
}

void logger::add_sink(std::shared_ptr<isink> sink)
{
    std::lock_guard lock(g_sinks_cs);
    g_sinks.push_back(std::move(sink));
}

void logger::clear_sinks()
{
    std::lock_guard lock(g_sinks_cs);
    g_sinks.clear();
}

void logger::write(severity_level level, const std::string& message)
{
    // Writing from a copy keeps the lock short, so a slow sink does not hold up add_sink, and the
    // shared pointers keep a sink alive if clear_sinks runs meanwhile.
    std::vector<std::shared_ptr<isink>> sinks;
    try {
        std::lock_guard lock(g_sinks_cs);
        sinks = g_sinks;
    } catch (...) {
        return;
    }
    for (const auto& sink : sinks) {
        try {
            sink->write(level, message);
        } catch (...) {
            // One failing sink must not starve the others.
        }
    }
}

const char* level_word(severity_level level)
{
    switch (level) {
    case severity_level::debug:
        return "debg";
    case severity_level::info:
        return "info";
    case severity_level::warning:
        return "warn";
    default:
        return "erro";
    }
}

std::string format_local_time(std::int64_t seconds_since_epoch)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr)
        throw std::runtime_error("zrlog::file_sink::write - cannot convert local time");
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so 116 and 2 print as 2016 and Mar.
    std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

file_sink::file_sink(std::string path) : path_(std::move(path)) {}

void file_sink::write(severity_level level, const std::string& message)
{
    const std::string when = format_local_time(std::time(nullptr));
    std::string line;
    line.reserve(message.size() + 32);
    line.append("[").append(when).append("] [").append(level_word(level)).append("]");
    // No separator is added because the macros stream a space before the text: "[2016-Mar-09
    // 14:03:07] [warn] a.cpp(12) text" with file info on.
    line.append(message).push_back('\n');

    // Held from open to close, so threads sharing this sink cannot mix their lines.
    std::lock_guard lock(cs_);
    std::FILE* file = std::fopen(path_.c_str(), "a");
    if (file == nullptr)
        return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    std::fclose(file);
}

syslog_sink::syslog_sink(std::string ident) : ident_(std::move(ident))
{
    ::openlog(ident_.c_str(), LOG_PID, 0);
}

syslog_sink::~syslog_sink()
{
    ::closelog();
}

// The message goes in as an argument, not as the format, so a percent sign in it is logged
// literally.
void syslog_sink::write(severity_level level, const std::string& message)
{
    ::syslog(LOG_DAEMON | syslog_priority(level), "%s", message.c_str());
}

} // namespace zrlog
