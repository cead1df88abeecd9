/*
 * Writes the updater's log lines to standard error or to a stream set in its place. Each line is
 * built whole before the lock is taken, so lines from several threads don't mix.
 */
#include "updater/log.h"

#include <atomic>
#include <ctime>
#include <iostream>
#include <mutex>

namespace updater {

namespace {

std::atomic<std::ostream*> stream{nullptr};
std::mutex write_lock;

std::string timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    const auto size = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, size);
}

} // namespace

void LogLine(std::string_view pattern, std::initializer_list<common::LogArg> args)
{
    std::string line = timestamp() + common::FormatMessage(pattern, args) + "\n";
    std::ostream* out = stream.load();
    const std::lock_guard guard(write_lock);
    (out ? *out : std::cerr) << line << std::flush;
}

// The stream is borrowed, so it must outlive its use here.
void SetLogStream(std::ostream* out)
{
    stream.store(out);
}

} // namespace updater
