/*
 * Runs one update and turns its outcome into the exit status of the process. The command line is
 * checked first, then the lock is taken, then the configuration is built and the runner started,
 * and a failure at one stage ends the run before the next. The lock stays in main's scope until it
 * returns, so it covers both the configuration and the run.
 */
#include "common/folders.h"
#include "updater/command_line.h"
#include "updater/config.h"
#include "updater/log.h"
#include "updater/runner.h"

#include <iostream>
#include <string>
#include <vector>

using updater::ExitStatus;
using updater::Log;

namespace {

int status(ExitStatus value)
{
    return static_cast<int>(value);
}

int failed(const common::Error& error)
{
    Log("ERROR:");
    Log("ERROR: Updater failed, error: '%s'", error);
    Log("ERROR:");
    return status(ExitStatus::Failed);
}

} // namespace

int main(int argc, char** argv)
{
    const auto identity = common::CurrentBuildIdentity();
    // With argc 0 the range is empty; skipping a program name that is not there would start past
    // its end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto command_line = updater::ParseUpdateCommandLine(argc > 0 ? argv[0] : "update", args);
    if (command_line.exit) {
        std::cerr << command_line.message;
        return status(ExitStatus::BadCommand);
    }

    Log("Welcome to Vorquell Halvetra Updater %s (%s) for %s-%s !", identity.Version, identity.Platform,
        identity.System, identity.Distribution);
    const auto folders = common::ConstructFolders(identity.System);

    // Two runs would share the download folders.
    bool busy = false;
    auto lock = updater::RunLock::Acquire(folders.Var + "/run/update.lock", busy);
    // Checked before lock.error, so a lock held by another run ends as Busy and not as a failure.
    if (busy) {
        Log("Another update is running (it holds %s); this run does nothing",
            folders.Var + "/run/update.lock");
        return status(ExitStatus::Busy);
    }
    if (lock.error)
        return failed(lock.error);

    auto config = updater::NewConfig(identity, folders);
    if (config.error)
        return failed(config.error);
    updater::Runner runner(config.value);
    const auto result = runner.Run(command_line.force);
    if (result.error)
        return failed(result.error);
    Log("SUCCESS:");
    Log("SUCCESS: Updater completed successfully!");
    Log("SUCCESS:");
    return status(result.value ? ExitStatus::Updated : ExitStatus::UpToDate);
}
