/*
 * Assembles the sync daemon from its configuration and provides the separate command that issues
 * node certificates. NewModules creates one node table, gives it to both the master server and the
 * REST controller, and returns the modules in the order they run. Setup packs that function, the
 * log settings and the exit statuses into a record for the shared daemon base class, which does
 * the starting and reloading. IssueNode uses none of this and reports through the console and its
 * return value.
 */
#include "hvsyncd/daemon.h"

#include "cluster/certs.h"
#include "cluster/management_client.h"
#include "cluster/management_server.h"
#include "common/files.h"
#include "service/rest_server.h"

#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace hvsyncd {

namespace {

common::Logger& main_log()
{
    return common::GetLogger("syncd");
}

using common::AsModule;

// Tests stand in for sudo and the restart script; the daemon otherwise
// always starts the root-owned script through the host's sudo.
void apply_test_restart_command(cluster::ManagementClient& client)
{
    const char* sudo = std::getenv("HV_CLUSTER_SUDO");
    const char* script = std::getenv("HV_CLUSTER_SCRIPT");
    // A variable that is set but empty counts as unset. With neither in effect the client keeps
    // the command it was built with.
    if ((sudo && *sudo) || (script && *script)) {
        cluster::RestartCommand command;
        // The command replaces the client's as a whole, so when only the script is overridden, the
        // sudo path is filled in from the system settings.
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
    // The indent of -1 gives compact JSON on a single line. The status and headers are set only
    // after encoding has succeeded, so a failure becomes a plain text 500 reply.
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
    auto config = common::LoggedModuleConfig(NewConfig(folders), main_log());
    if (config.error)
        return {{}, config.error};
    // Created anew on each call, so modules built by a reload do not take over the node table of
    // the earlier ones.
    auto nodes = std::make_shared<cluster::Nodes>();
    auto server = cluster::ManagementServer::NewManagementServer(folders, nodes);
    if (server.error)
        return {{}, server.error};
    auto client = cluster::ManagementClient::NewManagementClient(folders);
    if (client.error)
        return {{}, client.error};
    // Done while client.value still owns the client; further down it is moved into the module
    // list.
    apply_test_restart_command(*client.value);

    auto controller = std::make_shared<const ClusterController>(nodes);
    // Factory and route handler each hold the controller by shared pointer, so it and the node
    // table live as long as a route can be called, well after this function has returned.
    auto fabric = [controller]() -> common::Result<std::vector<service::RestRoute>> {
        return std::vector<service::RestRoute>{
            {"GET", "/cluster/nodes",
             [controller](service::Response& response, service::Request& request, const service::Next&) {
                 controller->GetClusterNodes(response, request);
             }}};
    };
    // The order of insertion is the order of both starting and stopping.
    std::vector<std::unique_ptr<Module>> modules;
    modules.push_back(
        AsModule(std::make_unique<service::RestServer>(config.value.RestService.Port, folders, fabric)));
    modules.push_back(AsModule(std::move(server.value)));
    modules.push_back(AsModule(std::move(client.value)));
    return Modules(std::move(modules), "syncd");
}

namespace {

common::DaemonSetup Setup(const common::Folders& folders)
{
    common::DaemonSetup setup;
    setup.Logger = "syncd";
    setup.LoggerNames = {"syncd", "sync", "service"};
    setup.Product = "Vorquell Halvetra Sync";
    setup.LogPath = folders.Var + "/log/hvsyncd.log";
    // Reads the configuration file by itself, apart from the read in NewModules, so a changed
    // level is picked up each time this is called.
    setup.ReadLevel = [](const common::Folders& folders) -> common::Result<common::LogLevel> {
        auto config = NewConfig(folders);
        if (config.error)
            return {{}, config.error};
        return common::LevelFromLogging(config.value.Logging);
    };
    setup.NewModules = NewModules;
    // Distinct statuses let whoever started the daemon tell an unusable configuration or log file
    // (2) from modules that cannot be built or started (1).
    setup.ExitConfig = Application::exit_config;
    setup.ExitModules = Application::exit_modules;
    setup.TellStartFailures = true;
    setup.StopFailedModules = true;
    return setup;
}

} // namespace

// The folders are copied, not moved, because Setup reads them in the same argument list and the
// order in which arguments are evaluated is not fixed.
Application::Application(common::Folders folders, common::BuildIdentity identity,
                         std::chrono::milliseconds poll_interval)
    : common::DaemonApplication(folders, std::move(identity), Setup(folders), poll_interval)
{
}

// Loads the CA, makes the leaf in memory and only then touches the output path, so a bad CA leaves
// an existing file as it was. Every failure prints one line to standard error and returns 1.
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
    // The mode given at opening applies only to a file being created. An existing one would keep
    // its own, perhaps wider, permissions, which is why it is unlinked first.
    auto file = common::OpenForWriting(out, 0600, false);
    if (file.error) {
        std::cerr << file.error.message() << std::endl;
        return 1;
    }
    const auto pem = cluster::CredentialPem(leaf.value);
    // A short write counts as a failure, since part of a PEM file is of no use.
    const bool written = ::write(file.value, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    // Closed before either result is looked at, so the descriptor is released after a failed write
    // too, and an error reported only at closing is not lost.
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
