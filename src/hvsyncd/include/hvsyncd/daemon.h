#pragma once

#include "cluster/messages.h"
#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/signals.h"
#include "service/rest.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hvsyncd {

struct RestServiceConfig {
    std::int64_t Port = 0;
    // Accepted and logged; the sync daemon makes no use of it.
    std::int64_t SquidPort = 0;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("port", &RestServiceConfig::Port),
                               common::Field("squid_port", &RestServiceConfig::SquidPort));
    }
};

// <etc>/node/hvsyncd.json.
struct Config {
    RestServiceConfig RestService;
    // 0 debug, 2 warning, 3 error, anything else info.
    std::int64_t Logging = 1;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("rest_service", &Config::RestService),
                               common::Field("logging", &Config::Logging));
    }
};

common::Result<Config> NewConfig(const common::Folders& folders);

// Answers GET /cluster/nodes from the node table of one generation.
class ClusterController {
public:
    explicit ClusterController(std::shared_ptr<cluster::Nodes> nodes) : nodes_(std::move(nodes)) {}
    void GetClusterNodes(service::Response& response, service::Request& request) const;

private:
    std::shared_ptr<cluster::Nodes> nodes_;
};

// One part of the daemon's work between Start and Stop.
class Module {
public:
    virtual ~Module() = default;
    virtual common::Error Start() = 0;
    virtual void Stop() = 0;
};

// The local REST server, the master server and the node client, started in
// that order and stopped in the same order.
class Modules {
public:
    Modules() = default;
    explicit Modules(std::vector<std::unique_ptr<Module>> modules) : modules_(std::move(modules)) {}
    common::Error Start();
    void Stop();

private:
    std::vector<std::unique_ptr<Module>> modules_;
};

common::Result<Modules> NewModules(const common::Folders& folders);

// Start-up after the command line, and the loop that reloads on SIGHUP.
class Application {
public:
    // Configuration or log file unusable.
    static constexpr int exit_config = 2;
    // Modules that cannot be built or started.
    static constexpr int exit_modules = 1;

    Application(common::Folders folders, common::BuildIdentity identity,
                std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500));
    ~Application();

    // The exit status when the daemon cannot run.
    std::optional<int> Start();
    int Run(common::Signals& signals);

private:
    std::optional<int> reload();
    std::optional<int> prepare_logging();
    void close_log();

    common::Folders folders_;
    common::BuildIdentity identity_;
    std::chrono::milliseconds poll_interval_;
    std::shared_ptr<common::LogFile> log_file_;
    Modules modules_;
};

// Issues a node's leaf certificate from the master's CA file into `out`
// (key and certificate, mode 0600). Returns the process's exit status.
int IssueNode(const common::Folders& folders, const std::string& out, const std::string& name);

} // namespace hvsyncd
