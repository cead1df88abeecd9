#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/module.h"
#include "common/signals.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common {

// The level every component logs at for a daemon's `logging` number:
// 0 debug, 2 warning, 3 error, anything else info.
LogLevel LevelFromLogging(std::int64_t logging);

// The configuration one run of the modules is built from, logged whole once
// it is read.
template <class Config>
Result<Config> LoggedModuleConfig(Result<Config> config, Logger& log)
{
    if (!config.error)
        log.Info("Successfully deserialized module configuration file '%s'",
                 Verbatim{PrettyJson(config.value)});
    return config;
}

// Reads the daemon's configuration file for the level its components log at.
using LevelReader = std::function<Result<LogLevel>(const Folders&)>;
using ModuleFactory = std::function<Result<Modules>(const Folders&)>;

// Reads the configuration, creates (mode 0640) or truncates the log file and
// makes it the one output of the named loggers at the configured level. On
// failure nothing is logged and the error's text is the line to print before
// the process ends: the log keeps its old content when the configuration is
// at fault.
Result<std::shared_ptr<LogFile>> PrepareDaemonLogging(const std::string& log_path,
                                                      const std::vector<std::string>& logger_names,
                                                      const LevelReader& read_level, const Folders& folders);

// What sets one daemon apart from another in its start-up and reload loop.
struct DaemonSetup {
    // The daemon's own logger, and every logger that writes into its log.
    std::string Logger;
    std::vector<std::string> LoggerNames;
    // The product name in the starting, started and stopped lines.
    std::string Product;
    std::string LogPath;
    LevelReader ReadLevel;
    ModuleFactory NewModules;
    // Exit status for an unusable configuration or log file, and for modules
    // that cannot be built or started.
    int ExitConfig = 1;
    int ExitModules = 1;
    // Failures at start are also printed on stderr.
    bool TellStartFailures = false;
    // Failures at reload are also printed on stderr, and a mistake in the
    // configuration is logged before the log is closed.
    bool TellReloadFailures = false;
    // Modules that failed to start are stopped before the daemon ends.
    bool StopFailedModules = false;
};

// Start-up after the command line, and the main loop that polls the signal
// flags and reloads the modules with a fresh log on request.
class DaemonApplication {
public:
    DaemonApplication(Folders folders, BuildIdentity identity, DaemonSetup setup,
                      std::chrono::milliseconds poll_interval);
    ~DaemonApplication();
    DaemonApplication(const DaemonApplication&) = delete;
    DaemonApplication& operator=(const DaemonApplication&) = delete;

    // Opens the log, builds and starts the modules. Returns the exit status
    // when the daemon cannot run.
    std::optional<int> Start();

    // Polls the signal flags until an exit is asked for or a reload fails;
    // returns the exit status.
    int Run(Signals& signals);

private:
    // Stops the modules and builds and starts a new set with a fresh log.
    // Returns the exit status when the daemon must end.
    std::optional<int> reload();
    std::optional<int> open_log();
    std::optional<int> start_modules(const char* start_failed, bool tell);
    void close_log();
    Logger& log() const;

    Folders folders_;
    BuildIdentity identity_;
    DaemonSetup setup_;
    std::chrono::milliseconds poll_interval_;
    std::shared_ptr<LogFile> log_file_;
    Modules modules_;
};

} // namespace common
