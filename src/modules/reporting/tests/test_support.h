/*
 * Gives tests a log kept in memory and local times in a fixed zone. CaptureLog installs a new sink
 * and returns it for reading. UseBerlinTime has to run before LocalTime, because mktime uses the
 * zone of the process.
 */
#pragma once

#include "common/logging.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reporting_test {

// Collects the lines the loggers write.
class CapturedLog final : public common::LogOutput {
public:
    void Write(std::string_view line) override
    {
        std::lock_guard guard(lock_);
        text_.append(line);
    }
    std::string text()
    {
        std::lock_guard guard(lock_);
        return text_;
    }

private:
    std::mutex lock_;
    std::string text_;
};

inline std::shared_ptr<CapturedLog> CaptureLog(common::LogLevel level = common::LogLevel::Info)
{
    auto log = std::make_shared<CapturedLog>();
    common::ConfigureLogging(log, {"reporting", "scheduler"}, level);
    return log;
}

// Local times below are read in a zone with summer time.
inline void UseBerlinTime()
{
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
}

inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute = 0,
                                                       int second = 0)
{
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide on summer time by the date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

} // namespace reporting_test
