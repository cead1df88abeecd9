/*
 * Formats log lines and writes them to standard error, since the helper's replies to Squid go out
 * on standard output. The four level methods pass a label to one write method, which puts time,
 * process id and level before the text and flushes; debug lines need the verbose flag.
 */
#include "hvauth/logger.h"

#include <ctime>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace auth {

namespace {

constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

std::string console_logger::prefix(const std::string& level) const
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        throw std::runtime_error("could not convert calendar time to local time");
    char stamp[32];
    // tm_year counts from 1900 and tm_mon from 0, so month 2 prints Mar.
    std::snprintf(stamp, sizeof stamp, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(stamp) + "| HVAUTH-" + std::to_string(::getpid()) + " [" + level + "] ";
}

void console_logger::write(const std::string& level, const std::string& component,
                           const std::string& message) const
{
    std::cerr << prefix(level) << component << " => " << message << '\n';
    std::cerr.flush();
}

void console_logger::info(const std::string& component, const std::string& message)
{
    // Labels are padded to five characters, so the components line up.
    write("INFO ", component, message);
}

void console_logger::warning(const std::string& component, const std::string& message)
{
    write("WARN ", component, message);
}

void console_logger::error(const std::string& component, const std::string& message)
{
    write("ERROR", component, message);
}

void console_logger::debug(const std::string& component, const std::string& message)
{
    if (verbose_)
        write("DEBUG", component, message);
}

} // namespace auth
