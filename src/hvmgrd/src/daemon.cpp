#include "hvmgrd/daemon.h"

#include "controllers/routes.h"
#include "hvmgrd/config.h"
#include "monitoring/controller.h"
#include "monitoring/sql_realtime.h"
#include "scheduler/controller.h"
#include "service/rest_server.h"

#include <cstdlib>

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

namespace {

common::Result<common::LogLevel> ReadLevel(const common::Folders& folders)
{
    auto config = NewConfig(folders);
    if (config.error)
        return {{}, config.error};
    return LevelFromLogging(config.value.Logging);
}

} // namespace

common::Result<std::shared_ptr<common::LogFile>> PrepareLogging(const std::string& log_path,
                                                                const common::Folders& folders)
{
    return common::PrepareDaemonLogging(log_path, LoggerNames(), ReadLevel, folders);
}

common::Result<Modules> NewModules(const common::Folders& folders)
{
    auto config = common::LoggedModuleConfig(NewConfig(folders), main_log());
    if (config.error)
        return {{}, config.error};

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

namespace {

common::DaemonSetup Setup(const common::Folders& folders, ModuleFactory new_modules)
{
    common::DaemonSetup setup;
    setup.Logger = "hvmgrd";
    setup.LoggerNames = LoggerNames();
    setup.Product = "Vorquell Halvetra Manager";
    setup.LogPath = LogPath(folders);
    setup.ReadLevel = ReadLevel;
    setup.NewModules = [new_modules = std::move(new_modules)](
                           const common::Folders& folders) -> common::Result<common::Modules> {
        auto created = new_modules(folders);
        return {std::move(created.value), created.error};
    };
    setup.ExitConfig = Application::exit_failure;
    setup.ExitModules = Application::exit_failure;
    setup.TellReloadFailures = true;
    return setup;
}

} // namespace

Application::Application(common::Folders folders, common::BuildIdentity identity, ModuleFactory new_modules,
                         std::chrono::milliseconds poll_interval)
    : common::DaemonApplication(folders, std::move(identity), Setup(folders, std::move(new_modules)),
                                poll_interval)
{
}

} // namespace hvmgrd
