#include "common/signals.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace common {

namespace {

// Write ends of the watchers' pipes. The handler may only make
// async-signal-safe calls, so it reads plain atomics and writes one byte.
constexpr std::size_t max_watchers = 8;
std::array<std::atomic<int>, max_watchers> watcher_fds{};

constexpr char stop_byte = 'T';
constexpr char reload_byte = 'H';

extern "C" void on_signal(int signal_number)
{
    const int saved_errno = errno;
    const char byte = signal_number == SIGHUP ? reload_byte : stop_byte;
    for (auto& fd : watcher_fds) {
        const int target = fd.load(std::memory_order_relaxed);
        // A full pipe drops the signal, as a full one-place queue would.
        if (target > 0) [[maybe_unused]]
            auto written = ::write(target, &byte, 1);
    }
    errno = saved_errno;
}

void install_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
            ::sigaction(signal_number, &action, nullptr);
    });
}

void watch(std::shared_ptr<Signals> signals, int read_fd)
{
    char buffer[64];
    while (true) {
        const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        bool stop = false;
        for (ssize_t i = 0; i < got; ++i)
            stop = stop || buffer[i] == stop_byte;
        if (stop) {
            signals->NeedExit = true;
            return;
        }
        signals->NeedReload = true;
    }
}

} // namespace

std::shared_ptr<Signals> NewSignals()
{
    auto signals = std::make_shared<Signals>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return signals; // no watcher: the signals keep their default effect
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    bool registered = false;
    for (auto& slot : watcher_fds) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, fds[1])) {
            registered = true;
            break;
        }
    }
    if (!registered) {
        ::close(fds[0]);
        ::close(fds[1]);
        return signals;
    }
    install_handlers();
    // The pipe stays open after the watcher ends: later signals fill it and
    // are then dropped, so they never reach their default action again.
    std::thread(watch, signals, fds[0]).detach();
    return signals;
}

} // namespace common
