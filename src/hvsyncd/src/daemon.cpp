#include "hvsyncd/daemon.h"

#include "cluster/certs.h"
#include "cluster/management_client.h"
#include "cluster/management_server.h"
#include "common/files.h"
#include "service/rest_server.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace hvsyncd {

namespace {

common::Logger& main_log()
{
    return common::GetLogger("syncd");
}

const std::vector<std::string>& logger_names()
{
    static const std::vector<std::string> names = {"syncd", "sync", "service"};
    return names;
}

common::LogLevel level_from_logging(std::int64_t logging)
{
    switch (logging) {
    case 0:
        return common::LogLevel::Debug;
    case 2:
        return common::LogLevel::Warning;
    case 3:
        return common::LogLevel::Error;
    default:
        return common::LogLevel::Info;
    }
}

using common::AsModule;

// Tests stand in for sudo and the restart script; the daemon otherwise
// always starts the root-owned script through the host's sudo.
void apply_test_restart_command(cluster::ManagementClient& client)
{
    const char* sudo = std::getenv("HV_CLUSTER_SUDO");
    const char* script = std::getenv("HV_CLUSTER_SCRIPT");
    if ((sudo && *sudo) || (script && *script)) {
        cluster::RestartCommand command;
        command.SudoPath = sudo && *sudo ? sudo : common::NewSystemSettings().SudoPath;
        if (script && *script)
            command.ScriptPath = script;
        client.SetRestartCommand(command);
    }
}

} // namespace

common::Result<Config> NewConfig(const common::Folders& folders)
{
    Config config;
    if (auto error = common::Deserialize(folders.Etc + "/node/hvsyncd.json", config))
        return {{}, error};
    return config;
}

void ClusterController::GetClusterNodes(service::Response& response, service::Request&) const
{
    auto body = common::DumpJson(common::EncodeJson(nodes_->List()), -1);
    if (body.error) {
        service::PlainText(response, service::http::status::internal_server_error, body.error.message());
        return;
    }
    response.result(service::http::status::ok);
    response.set(service::http::field::content_type, "application/json");
    response.set(service::http::field::cache_control, "no-cache");
    response.body() = body.value;
}

common::Result<Modules> NewModules(const common::Folders& folders)
{
    auto config = NewConfig(folders);
    if (config.error)
        return {{}, config.error};
    main_log().Info("Successfully deserialized module configuration file '%s'",
                    common::Verbatim{common::PrettyJson(config.value)});
    auto nodes = std::make_shared<cluster::Nodes>();
    auto server = cluster::ManagementServer::NewManagementServer(folders, nodes);
    if (server.error)
        return {{}, server.error};
    auto client = cluster::ManagementClient::NewManagementClient(folders);
    if (client.error)
        return {{}, client.error};
    apply_test_restart_command(*client.value);

    auto controller = std::make_shared<const ClusterController>(nodes);
    auto fabric = [controller]() -> common::Result<std::vector<service::RestRoute>> {
        return std::vector<service::RestRoute>{
            {"GET", "/cluster/nodes",
             [controller](service::Response& response, service::Request& request, const service::Next&) {
                 controller->GetClusterNodes(response, request);
             }}};
    };
    std::vector<std::unique_ptr<Module>> modules;
    modules.push_back(
        AsModule(std::make_unique<service::RestServer>(config.value.RestService.Port, folders, fabric)));
    modules.push_back(AsModule(std::move(server.value)));
    modules.push_back(AsModule(std::move(client.value)));
    return Modules(std::move(modules), "syncd");
}

Application::Application(common::Folders folders, common::BuildIdentity identity,
                         std::chrono::milliseconds poll_interval)
    : folders_(std::move(folders)), identity_(std::move(identity)), poll_interval_(poll_interval)
{
}

Application::~Application()
{
    close_log();
}

void Application::close_log()
{
    common::ConfigureLogging(nullptr, {}, common::LogLevel::Info);
    if (log_file_)
        log_file_->Close();
    log_file_.reset();
}

std::optional<int> Application::prepare_logging()
{
    auto config = NewConfig(folders_);
    if (config.error) {
        std::cerr << "Exiting. Cannot open configuration: " << config.error.message() << std::endl;
        return exit_config;
    }
    auto file = common::LogFile::Open(folders_.Var + "/log/hvsyncd.log", 0640, true);
    if (file.error) {
        std::cerr << "Exiting. Error opening the log file: " << file.error.message() << std::endl;
        return exit_config;
    }
    log_file_ = file.value;
    common::ConfigureLogging(file.value, logger_names(), level_from_logging(config.value.Logging));
    return std::nullopt;
}

std::optional<int> Application::Start()
{
    if (auto failed = prepare_logging())
        return failed;
    auto& log = main_log();
    log.Info("Vorquell Halvetra Sync %s (%s, %s, %s) is starting...", identity_.Version, identity_.Platform,
             identity_.System, identity_.Distribution);
    log.Info("Running on %v CPUs", std::max(1u, std::thread::hardware_concurrency()));
    auto created = NewModules(folders_);
    if (created.error) {
        log.Error("Cannot create modules: %s", created.error);
        std::cerr << "Cannot create modules: " << created.error.message() << std::endl;
        return exit_modules;
    }
    modules_ = std::move(created.value);
    if (auto error = modules_.Start()) {
        log.Error("Cannot start modules: %s", error);
        std::cerr << "Cannot start modules: " << error.message() << std::endl;
        // What did start is stopped, so the process can end in order.
        modules_.Stop();
        return exit_modules;
    }
    log.Info("Vorquell Halvetra Sync %s (%s, %s) is started", identity_.Version, identity_.Platform,
             identity_.Distribution);
    return std::nullopt;
}

std::optional<int> Application::reload()
{
    auto& log = main_log();
    log.Info("Got signal to reload, reloading modules...");
    modules_.Stop();
    modules_ = Modules();
    close_log();
    if (auto failed = prepare_logging())
        return failed;
    auto created = NewModules(folders_);
    if (created.error) {
        log.Error("Cannot create modules: %s", created.error);
        return exit_modules;
    }
    modules_ = std::move(created.value);
    if (auto error = modules_.Start()) {
        log.Error("Cannot reaload modules: %s", error);
        modules_.Stop();
        return exit_modules;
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
    log.Info("Vorquell Halvetra Sync is stopped");
    close_log();
    return status;
}

int IssueNode(const common::Folders& folders, const std::string& out, const std::string& name)
{
    const auto ca_path = folders.Etc + "/myca.pem";
    auto ca = cluster::LoadX509Certificate(ca_path);
    if (ca.error) {
        std::cerr << "Cannot load CA certificate '" << ca.error.message() << "'." << std::endl;
        return 1;
    }
    auto leaf = cluster::MakeLeaf(ca.value, false, {name, {}, {name}});
    if (leaf.error) {
        std::cerr << leaf.error.message() << std::endl;
        return 1;
    }
    // The file holds a private key: readable by its owner alone.
    ::unlink(out.c_str());
    auto file = common::OpenForWriting(out, 0600, false);
    if (file.error) {
        std::cerr << file.error.message() << std::endl;
        return 1;
    }
    const auto pem = cluster::CredentialPem(leaf.value);
    const bool written = ::write(file.value, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    const bool closed = ::close(file.value) == 0;
    if (!written || !closed) {
        std::cerr << "cannot write " << out << std::endl;
        return 1;
    }
    std::cout << "Issued a client certificate for node '" << name << "' into " << out
              << "; install it on the node as etc/node/cluster_node.pem" << std::endl;
    return 0;
}

} // namespace hvsyncd
