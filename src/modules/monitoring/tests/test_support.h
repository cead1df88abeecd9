/*
 * Gives the monitoring tests their surroundings: files on disk, a captured log, a fixed time zone,
 * sample events and a bounded wait. CapturedLog installs its own output for the "monitoring"
 * logger, and that output reduces each line to level and message for the query methods.
 * sample_event makes one event, events makes a run of them, and event_file turns such a list into
 * the text that write_file can store.
 */
#pragma once

#include "common/logging.h"
#include "history/event.h"
#include "history/event_convertor.h"
#include "hv_test/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace monitoring_test {

namespace fs = std::filesystem;

// A fresh folder for one test, removed afterwards.
using TempDir = hv_test::temp_dir;

inline void write_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so check for existence where the
// difference matters.
inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The monitoring logger's lines as "LEVEL message", from construction on.
class CapturedLog {
public:
    explicit CapturedLog(common::LogLevel level = common::LogLevel::Debug)
        : output_(std::make_shared<Output>())
    {
        common::ConfigureLogging(output_, {"monitoring"}, level);
    }
    // Resets logging to no output and level Info, not to what was set before, so captures must not
    // be nested.
    ~CapturedLog() { common::ConfigureLogging(nullptr, {}, common::LogLevel::Info); }

    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(output_->mutex);
        return output_->lines;
    }
    std::vector<std::string> messages_at(const std::string& level) const
    {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.rfind(level + " ", 0) == 0)
                out.push_back(line.substr(level.size() + 1));
        return out;
    }
    bool contains(const std::string& line) const
    {
        for (const auto& l : lines())
            if (l == line)
                return true;
        return false;
    }

private:
    struct Output final : common::LogOutput {
        void Write(std::string_view line) override
        {
            // "[time] [module] [LEVEL] message\n"
            std::string text(line);
            // The first "] [" ends the time and the second ends the module, so the level starts
            // three characters after the second. For "[t] [m] [INFO] hi\n" level_start is 9 and
            // level_end 13, and the message length is 18 - 13 - 3 = 2, which leaves "hi" without
            // the newline.
            const auto module_end = text.find("] [", 0);
            const auto level_start = text.find("] [", module_end + 3) + 3;
            const auto level_end = text.find("] ", level_start);
            std::string entry = text.substr(level_start, level_end - level_start) + " " +
                                text.substr(level_end + 2, text.size() - level_end - 3);
            std::lock_guard lock(mutex);
            lines.push_back(std::move(entry));
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Output> output_;
};

// tzset makes the C library take up the new TZ value. The change holds for the whole process, so
// call it while no other thread uses the environment.
inline void use_utc()
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// An event as the filter daemon would write it.
inline history::event sample_event(std::uint64_t iid = 1)
{
    history::event e;
    e.timestamp = 1700000000;
    e.iid = iid;
    e.message = 2;
    e.size = 10;
    e.size_approx = 0;
    e.duration = 15;
    e.flags = 63;
    e.categories = 0;
    e.timing = 7;
    e.level = 1;
    e.verdict = 0;
    e.method = 1;
    e.mtime = 3;
    e.module = 0x400;
    e.user_ip = "10.0.0.5";
    e.user_name = "alice";
    e.policy = "default";
    e.member = "staff";
    e.host = "www.example.co.uk";
    e.url = "http://www.example.co.uk/a/b.html?x=1";
    e.param1 = "allowed";
    return e;
}

// The text the filter daemon's writer makes of `events`.
inline std::string event_file(const std::list<history::event>& events)
{
    std::string text;
    history::event_convertor::to_json(events, text);
    return text;
}

} // namespace monitoring_test

namespace monitoring_test {

// Polls `done` until it holds or `limit` passes; the result of the last try.
template <typename Predicate>
bool wait_for(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Past the deadline the predicate gets one last try, so a condition that came true during
        // the final sleep still counts. Even a limit of zero calls it at least once.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// `count` events, the i-th with iid first_iid + i.
inline std::list<history::event> events(std::size_t count, std::uint64_t first_iid = 1)
{
    std::list<history::event> list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(sample_event(first_iid + i));
    return list;
}

} // namespace monitoring_test
