#pragma once

#include "common/daemon_application.h"
#include "common/folders.h"
#include "common/logging.h"
#include "common/signals.h"
#include "hvmgrd/modules.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hvmgrd {

// The components that log, each under its own name, all into hvmgrd.log.
const std::vector<std::string>& LoggerNames();

std::string LogPath(const common::Folders& folders);

// Reads hvmgrd.json, creates (mode 0640) or truncates the log file and makes
// it the one output of every component's logger at the configured level.
// On failure nothing is logged and the error's text is the line to print
// before the process ends: the log keeps its old content when the
// configuration is at fault.
common::Result<std::shared_ptr<common::LogFile>> PrepareLogging(const std::string& log_path,
                                                                const common::Folders& folders);

// The modules of one run: monitoring, the REST server and the scheduler.
common::Result<Modules> NewModules(const common::Folders& folders);

using ModuleFactory = std::function<common::Result<Modules>(const common::Folders&)>;

// Start-up after the command line, and the main loop that reloads on
// request. A mistake in hvmgrd.json found at reload is logged and printed.
class Application : public common::DaemonApplication {
public:
    static constexpr int exit_failure = 1;

    Application(common::Folders folders, common::BuildIdentity identity,
                ModuleFactory new_modules = NewModules,
                std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500));
};

} // namespace hvmgrd
