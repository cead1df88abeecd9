#pragma once

#include "cluster/messages.h"
#include "common/daemon_application.h"
#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/module.h"
#include "common/signals.h"
#include "service/rest.h"
#include "service/rest_service_config.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hvsyncd {

// <etc>/node/hvsyncd.json.
struct Config {
    // squid_port is accepted and logged; the sync daemon makes no use of it.
    service::RestServiceConfig RestService;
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

using Module = common::Module;
// The local REST server, the master server and the node client, started in
// that order and stopped in the same order.
using Modules = common::Modules;

common::Result<Modules> NewModules(const common::Folders& folders);

// Start-up after the command line, and the loop that reloads on SIGHUP.
class Application : public common::DaemonApplication {
public:
    // Configuration or log file unusable.
    static constexpr int exit_config = 2;
    // Modules that cannot be built or started.
    static constexpr int exit_modules = 1;

    Application(common::Folders folders, common::BuildIdentity identity,
                std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500));
};

// Issues a node's leaf certificate from the master's CA file into `out`
// (key and certificate, mode 0600). Returns the process's exit status.
int IssueNode(const common::Folders& folders, const std::string& out, const std::string& name);

} // namespace hvsyncd
