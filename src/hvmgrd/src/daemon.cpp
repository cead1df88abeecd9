#include "hvmgrd/daemon.h"

#include "controllers/routes.h"
#include "hvmgrd/config.h"
#include "monitoring/controller.h"
#include "monitoring/sql_realtime.h"
#include "scheduler/controller.h"
#include "service/rest_server.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace hvmgrd {

namespace {

common::Logger& main_log()
{
    return common::GetLogger("hvmgrd");
}

using common::AsModule;

// Tests point the syslog lines at a daemon of their own.
monitoring::ControllerOptions MonitoringOptions()
{
    monitoring::ControllerOptions options;
    if (const char* socket = std::getenv("HV_SYSLOG_SOCKET"); socket && *socket)
        options.SyslogSockets = {socket};
    return options;
}

} // namespace

const std::vector<std::string>& LoggerNames()
{
    static const std::vector<std::string> names = {"hvmgrd",    "monitoring",  "service",
                                                   "reporting", "squidclient", "scheduler"};
    return names;
}

std::string LogPath(const common::Folders& folders)
{
    return folders.Var + "/log/hvmgrd.log";
}

common::Result<std::shared_ptr<common::LogFile>> PrepareLogging(const std::string& log_path,
                                                                const common::Folders& folders)
{
    auto config = NewConfig(folders);
    if (config.error)
        return {nullptr, common::Error("Exiting. Cannot open configuration: " + config.error.message())};
    const auto level = LevelFromLogging(config.value.Logging);
    auto file = common::LogFile::Open(log_path, 0640, true);
    if (file.error)
        return {nullptr, common::Error("Exiting. Error opening the log file: " + file.error.message())};
    common::ConfigureLogging(file.value, LoggerNames(), level);
    return file;
}

common::Result<Modules> NewModules(const common::Folders& folders)
{
    auto config = NewConfig(folders);
    if (config.error)
        return {{}, config.error};
    main_log().Info("Successfully deserialized module configuration file '%s'",
                    common::Verbatim{common::PrettyJson(config.value)});

    auto controller = monitoring::NewController(folders.Bin, folders.Etc, folders.Var, folders.Distrib,
                                                MonitoringOptions());
    if (controller.error)
        return {{}, controller.error};
    auto jobs = scheduler::Controller::NewController(folders);
    if (jobs.error)
        return {{}, jobs.error};

    // The store of recent events belongs to the monitoring module: its
    // in-memory sink opens it when the module starts, before the REST
    // module's routes reach it.
    auto realtime = controller.value->Realtime();

    std::vector<std::unique_ptr<Module>> modules;
    modules.push_back(AsModule(std::move(controller.value)));
    const auto squid_port = config.value.RestService.SquidPort;
    modules.push_back(AsModule(std::make_unique<service::RestServer>(
        config.value.RestService.Port, folders,
        [folders, realtime, squid_port] { return controllers::NewRoutes(folders, realtime, squid_port); })));
    modules.push_back(AsModule(std::move(jobs.value)));
    return {Modules(std::move(modules)), {}};
}

Application::Application(common::Folders folders, common::BuildIdentity identity, ModuleFactory new_modules,
                         std::chrono::milliseconds poll_interval)
    : folders_(std::move(folders)), identity_(std::move(identity)), new_modules_(std::move(new_modules)),
      poll_interval_(poll_interval)
{
}

Application::~Application()
{
    close_log();
}

void Application::close_log()
{
    // Lines logged while no file is set (work that outlives its module) are lost.
    common::ConfigureLogging(nullptr, {}, common::LogLevel::Info);
    if (log_file_)
        log_file_->Close();
    log_file_.reset();
}

std::optional<int> Application::Start()
{
    auto prepared = PrepareLogging(LogPath(folders_), folders_);
    if (prepared.error) {
        std::cerr << prepared.error.message() << std::endl;
        return exit_failure;
    }
    log_file_ = prepared.value;
    auto& log = main_log();
    log.Info("Vorquell Halvetra Manager %s (%s, %s, %s) is starting...", identity_.Version,
             identity_.Platform, identity_.System, identity_.Distribution);
    log.Info("Running on %v CPUs", std::max(1u, std::thread::hardware_concurrency()));

    auto created = new_modules_(folders_);
    if (created.error) {
        log.Error("Cannot create modules: %s", created.error);
        return exit_failure;
    }
    modules_ = std::move(created.value);
    if (auto error = modules_.Start()) {
        log.Error("Cannot start modules: %s", error);
        return exit_failure;
    }
    log.Info("Vorquell Halvetra Manager %s (%s, %s) is started", identity_.Version, identity_.Platform,
             identity_.Distribution);
    return std::nullopt;
}

std::optional<int> Application::reload()
{
    auto& log = main_log();
    log.Info("Got signal to reload, reloading modules...");
    // A mistake in the daemon's own file is told while its log is still open.
    if (auto config = NewConfig(folders_); config.error) {
        const std::string line = "Exiting. Cannot open configuration: " + config.error.message();
        log.Error("%s", line);
        std::cerr << line << std::endl;
        modules_.Stop();
        return exit_failure;
    }
    modules_.Stop();
    close_log();
    auto prepared = PrepareLogging(LogPath(folders_), folders_);
    if (prepared.error) {
        std::cerr << prepared.error.message() << std::endl;
        return exit_failure;
    }
    log_file_ = prepared.value;
    auto created = new_modules_(folders_);
    if (created.error) {
        log.Error("Cannot create modules: %s", created.error);
        std::cerr << "Cannot create modules: " << created.error.message() << std::endl;
        return exit_failure;
    }
    modules_ = std::move(created.value);
    if (auto error = modules_.Start()) {
        log.Error("Cannot reaload modules: %s", error);
        std::cerr << "Cannot reaload modules: " << error.message() << std::endl;
        return exit_failure;
    }
    return std::nullopt;
}

int Application::Run(common::Signals& signals)
{
    auto& log = main_log();
    int status = 0;
    while (true) {
        if (signals.NeedExit) {
            log.Info("Got signal to exit, exiting...");
            modules_.Stop();
            break;
        }
        if (signals.NeedReload) {
            if (auto failed = reload()) {
                status = *failed;
                // A broken configuration ends the daemon with no log to write to.
                if (!log_file_)
                    return status;
                break;
            }
            signals.NeedReload = false;
            log.Info("Reload completed successfully");
            continue;
        }
        std::this_thread::sleep_for(poll_interval_);
    }
    log.Info("Vorquell Halvetra Manager is stopped");
    close_log();
    return status;
}

} // namespace hvmgrd
