#include "common/signals.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace {

bool eventually(const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

// Runs in a child process: the handlers stay installed for the rest of the
// process, and a signal that went wrong would end the test binary itself.
TEST(Signals, HangUpReloadsTerminationExitsAndLaterSignalsAreHarmless)
{
    EXPECT_EXIT(
        {
            auto signals = common::NewSignals();
            if (signals->NeedExit || signals->NeedReload)
                std::_Exit(10);
            std::raise(SIGHUP);
            if (!eventually(signals->NeedReload) || signals->NeedExit)
                std::_Exit(11);
            signals->NeedReload = false;
            std::raise(SIGTERM);
            if (!eventually(signals->NeedExit))
                std::_Exit(12);
            // The watcher has ended: these reach nobody and end nothing.
            for (int i = 0; i < 200; ++i) {
                std::raise(SIGTERM);
                std::raise(SIGINT);
                std::raise(SIGHUP);
            }
            std::_Exit(signals->NeedExit ? 0 : 13);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Signals, InterruptExits)
{
    EXPECT_EXIT(
        {
            auto signals = common::NewSignals();
            std::raise(SIGINT);
            std::_Exit(eventually(signals->NeedExit) && !signals->NeedReload ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
