/*
 * Records how much CPU time the process has used, at intervals, from a background thread. Start
 * opens the file and gives the descriptor to the object, whose constructor launches the thread.
 * The destructor sets the stop flag, wakes and joins the thread, and only then closes the
 * descriptor it writes to.
 */
#include "common/cpu_profile.h"

#include "common/files.h"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace common {

namespace {

std::int64_t milliseconds(const timeval& time)
{
    // Parts of a millisecond are dropped: 1 s and 2999 us give 1002.
    return time.tv_sec * 1000LL + time.tv_usec / 1000;
}

} // namespace

Result<std::unique_ptr<CpuProfile>> CpuProfile::Start(const std::string& path)
{
    auto fd = OpenForWriting(path, 0640, false);
    if (fd.error)
        return {nullptr, fd.error};
    return {std::make_unique<CpuProfile>(fd.value), {}};
}

// The thread may run before the constructor ends, so the members it uses must be declared ahead of
// sampler_.
CpuProfile::CpuProfile(int fd) : fd_(fd), sampler_([this] { sample_until_stopped(); }) {}

CpuProfile::~CpuProfile()
{
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    sampler_.join();
    ::close(fd_);
}

void CpuProfile::sample_until_stopped()
{
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock guard(lock_);
    while (true) {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Three 64-bit numbers need at most 63 bytes with their separators, so the line is never
        // cut and `length` matches what the buffer holds.
        char line[96];
        const int length =
            std::snprintf(line, sizeof line, "%lld %lld %lld\n", static_cast<long long>(elapsed.count()),
                          static_cast<long long>(milliseconds(usage.ru_utime)),
                          static_cast<long long>(milliseconds(usage.ru_stime)));
        [[maybe_unused]] const auto wrote = ::write(fd_, line, static_cast<std::size_t>(length));
        // The lock is released while waiting, which lets the destructor set stop_. The condition
        // is tested before the wait too, so an early stop is not missed.
        if (wake_.wait_for(guard, std::chrono::milliseconds(100), [this] { return stop_; }))
            return;
    }
}

} // namespace common
