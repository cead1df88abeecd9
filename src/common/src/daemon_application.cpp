/*
 * Runs a daemon from start to exit: opens its log, creates and starts its modules, then polls the
 * signal flags until an exit is requested or a reload fails. Each step that can fail returns an
 * empty optional to go on, or the status the process should end with. Start has to succeed before
 * Run, which takes the log and the modules as already set up. A reload takes both down and builds
 * them again with the helpers that Start uses.
 */
#include "common/daemon_application.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace common {

// Only 0, 2 and 3 choose a level of their own; 1 and any other number, negative ones included,
// give Info.
LogLevel LevelFromLogging(std::int64_t logging)
{
    switch (logging) {
    case 0:
        return LogLevel::Debug;
    case 2:
        return LogLevel::Warning;
    case 3:
        return LogLevel::Error;
    default:
        return LogLevel::Info;
    }
}

Result<std::shared_ptr<LogFile>> PrepareDaemonLogging(const std::string& log_path,
                                                      const std::vector<std::string>& logger_names,
                                                      const LevelReader& read_level, const Folders& folders)
{
    // Read before the log is opened, because opening empties the file: a configuration that cannot
    // be read leaves the previous log as it was.
    auto level = read_level(folders);
    if (level.error)
        return {nullptr, Error("Exiting. Cannot open configuration: " + level.error.message())};
    auto file = LogFile::Open(log_path, 0640, true);
    if (file.error)
        return {nullptr, Error("Exiting. Error opening the log file: " + file.error.message())};
    ConfigureLogging(file.value, logger_names, level.value);
    return file;
}

DaemonApplication::DaemonApplication(Folders folders, BuildIdentity identity, DaemonSetup setup,
                                     std::chrono::milliseconds poll_interval)
    : folders_(std::move(folders)), identity_(std::move(identity)), setup_(std::move(setup)),
      poll_interval_(poll_interval)
{
}

DaemonApplication::~DaemonApplication()
{
    close_log();
}

Logger& DaemonApplication::log() const
{
    return GetLogger(setup_.Logger);
}

// Detaches the file from the loggers before closing it. The empty name list leaves their levels
// alone. The reset pointer also tells Run that no log is open, and makes a second call harmless.
void DaemonApplication::close_log()
{
    // Lines logged while no file is set (work that outlives its module) are lost.
    ConfigureLogging(nullptr, {}, LogLevel::Info);
    if (log_file_)
        log_file_->Close();
    log_file_.reset();
}

std::optional<int> DaemonApplication::open_log()
{
    auto prepared = PrepareDaemonLogging(setup_.LogPath, setup_.LoggerNames, setup_.ReadLevel, folders_);
    if (prepared.error) {
        // There is no log to write to at this point, so standard error is the only place for the
        // message.
        std::cerr << prepared.error.message() << std::endl;
        return setup_.ExitConfig;
    }
    log_file_ = prepared.value;
    return std::nullopt;
}

// `start_failed` is the text put before a start error, and `tell` repeats failures on standard
// error besides the log.
std::optional<int> DaemonApplication::start_modules(const char* start_failed, bool tell)
{
    auto& log = this->log();
    auto created = setup_.NewModules(folders_);
    if (created.error) {
        log.Error("Cannot create modules: %s", created.error);
        if (tell)
            std::cerr << "Cannot create modules: " << created.error.message() << std::endl;
        return setup_.ExitModules;
    }
    // Stored before the start, so that modules which did start can still be stopped through
    // modules_ when a later one fails.
    modules_ = std::move(created.value);
    if (auto error = modules_.Start()) {
        log.Error("%s: %s", start_failed, error);
        if (tell)
            std::cerr << start_failed << ": " << error.message() << std::endl;
        // What did start is stopped, so the process can end in order.
        if (setup_.StopFailedModules)
            modules_.Stop();
        return setup_.ExitModules;
    }
    return std::nullopt;
}

std::optional<int> DaemonApplication::Start()
{
    if (auto failed = open_log())
        return failed;
    auto& log = this->log();
    log.Info("%s %s (%s, %s, %s) is starting...", setup_.Product, identity_.Version, identity_.Platform,
             identity_.System, identity_.Distribution);
    // hardware_concurrency may return 0 when the count is unknown; the line then says 1.
    log.Info("Running on %v CPUs", std::max(1u, std::thread::hardware_concurrency()));
    if (auto failed = start_modules("Cannot start modules", setup_.TellStartFailures))
        return failed;
    log.Info("%s %s (%s, %s) is started", setup_.Product, identity_.Version, identity_.Platform,
             identity_.Distribution);
    return std::nullopt;
}

std::optional<int> DaemonApplication::reload()
{
    auto& log = this->log();
    log.Info("Got signal to reload, reloading modules...");
    // A mistake in the daemon's own file is told while its log is still open.
    if (setup_.TellReloadFailures) {
        // Only the error matters here; open_log reads the level again for use. Since log_file_
        // stays set on this path, Run still writes its closing line.
        if (auto level = setup_.ReadLevel(folders_); level.error) {
            const std::string line = "Exiting. Cannot open configuration: " + level.error.message();
            log.Error("%s", line);
            std::cerr << line << std::endl;
            modules_.Stop();
            return setup_.ExitConfig;
        }
    }
    // The order matters: the old modules stop while their log is open, and are let go before the
    // new ones are created.
    modules_.Stop();
    modules_ = Modules();
    close_log();
    if (auto failed = open_log())
        return failed;
    // The misspelling is the line operators and their scripts know.
    return start_modules("Cannot reaload modules", setup_.TellReloadFailures);
}

int DaemonApplication::Run(Signals& signals)
{
    // Stays valid across reloads, because the registry never removes a logger when the file behind
    // it changes.
    auto& log = this->log();
    int status = 0;
    while (true) {
        // Tested first, so an exit wins when both flags are set.
        if (signals.NeedExit) {
            log.Info("Got signal to exit, exiting...");
            modules_.Stop();
            break;
        }
        if (signals.NeedReload) {
            if (auto failed = reload()) {
                // If the modules failed, the log is open again and the loop ends through the
                // closing lines below.
                status = *failed;
                // A broken configuration ends the daemon with no log to write to.
                if (!log_file_)
                    return status;
                break;
            }
            signals.NeedReload = false;
            log.Info("Reload completed successfully");
            // Looks at the flags again without sleeping, so an exit requested during the reload is
            // acted on at once.
            continue;
        }
        std::this_thread::sleep_for(poll_interval_);
    }
    log.Info("%s is stopped", setup_.Product);
    close_log();
    return status;
}

} // namespace common
