/*
 * Turns the command line into either a message with an exit status or a running daemon. An
 * optional CPU profile starts before the application is built. Start must succeed before Run takes
 * over, and whichever of the two ends the daemon supplies the process's exit status.
 */
#include "common/command_line.h"
#include "common/cpu_profile.h"
#include "common/folders.h"
#include "common/signals.h"
#include "hvmgrd/daemon.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // With argc 0 both iterators equal argv, so the list is empty instead of starting past its
    // end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto command_line = common::ParseDaemonCommandLine(argc > 0 ? argv[0] : "hvmgrd", args);
    if (command_line.exit) {
        std::cerr << command_line.message;
        return command_line.status;
    }

    // Sampling runs until main returns.
    std::unique_ptr<common::CpuProfile> profile;
    if (!command_line.options.CpuProfile.empty()) {
        auto started = common::CpuProfile::Start(command_line.options.CpuProfile);
        if (started.error) {
            std::cerr << started.error.message() << std::endl;
            return hvmgrd::Application::exit_failure;
        }
        profile = std::move(started.value);
    }

    const auto identity = common::CurrentBuildIdentity();
    hvmgrd::Application application(common::ConstructFolders(identity.System), identity);
    if (auto status = application.Start())
        return *status;
    // Only from here on do SIGINT, SIGTERM and SIGHUP become requests.
    auto signals = common::NewSignals();
    return application.Run(*signals);
}
