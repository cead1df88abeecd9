#pragma once

#include "common/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace scheduler {

using TimePoint = std::chrono::system_clock::time_point;

// A parsed cron specification: one bit per allowed value of each field.
struct CronSchedule {
    std::uint64_t Second = 0;
    std::uint64_t Minute = 0;
    std::uint64_t Hour = 0;
    std::uint64_t Dom = 0;   // bit 1 to 31
    std::uint64_t Month = 0; // bit 1 to 12
    std::uint64_t Dow = 0;   // bit 0 (Sunday) to 6
    // The day field held "*" or "?": a day must then match both day fields;
    // otherwise a day matching either one is taken.
    bool DomStar = false;
    bool DowStar = false;

    // The first whole second after `after`, in local time, that matches; none
    // within five years (a 30 February, say).
    std::optional<TimePoint> Next(TimePoint after) const;
};

// Six fields (second, minute, hour, day of month, month, day of week) or five
// (every day of the week), separated by runs of blanks.
common::Result<CronSchedule> ParseCron(std::string_view spec);

// Runs jobs at the times of their schedules, each on a task of its own.
class Cron {
public:
    using Clock = std::function<TimePoint()>;
    using Launcher = std::function<void(std::function<void()>)>;

    // `now` gives the time; `launch` runs one due job (by default on a
    // detached thread, so jobs never wait for each other).
    explicit Cron(Clock now = std::chrono::system_clock::now, Launcher launch = {});
    ~Cron();
    Cron(const Cron&) = delete;
    Cron& operator=(const Cron&) = delete;

    // Registers `job` under `spec`; an invalid spec is the parser's error.
    common::Error AddFunc(std::string_view spec, std::function<void()> job);

    // Works out every job's next time from the clock and starts the task.
    void Start();
    // Ends the task; no job starts after this. Running jobs go on.
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // Works out every job's next time from the clock (what Start does before
    // its task runs).
    void Arm();
    // Launches every job that is due by the clock and works out its next
    // time; returns the earliest next time. The task calls it; tests drive
    // it with a clock of their own.
    std::optional<TimePoint> RunPending();

private:
    struct Entry {
        CronSchedule schedule;
        std::function<void()> job;
        std::optional<TimePoint> next;
    };

    void loop();

    Clock now_;
    Launcher launch_;
    std::vector<Entry> entries_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace scheduler
