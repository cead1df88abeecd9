#pragma once

#include "cluster/messages.h"
#include "cluster/tls.h"
#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "service/rest.h"
#include "service/rest_server.h"

#include <cstdint>
#include <memory>
#include <string>

namespace cluster {

// <etc>/node/cluster_server.json.
struct ManagementServerConfig {
    bool Enabled = false;
    std::string ListenAddress;
    int ListenPort = 0;
    // Read and logged with the record; they change nothing.
    std::string CertFile;
    std::string PrivateKeyFile;
    std::string CaFile;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("enabled", &ManagementServerConfig::Enabled),
                               common::Field("listen_address", &ManagementServerConfig::ListenAddress),
                               common::Field("listen_port", &ManagementServerConfig::ListenPort),
                               common::Field("cert_file", &ManagementServerConfig::CertFile),
                               common::Field("private_key_file", &ManagementServerConfig::PrivateKeyFile),
                               common::Field("ca_file", &ManagementServerConfig::CaFile));
    }
};

// Answers GET /management/config with the archive of the announced configuration.
struct ConfigController {
    std::string ConfigurationDirectory;
    std::string CurrentTimestamp;
    std::string CurrentVersion;

    void GetConfig(service::Response& response, service::Request& request) const;
};

// Answers POST /management/heartbeat and records the node.
struct HeartbeatController {
    std::int64_t currentConfigTimestamp = 0;
    int currentConfigVersion = 0;
    std::string productVersion;
    std::shared_ptr<Nodes> nodes;

    void PostHeartBeat(service::Response& response, service::Request& request) const;
};

// The cluster API's routes over the two controllers.
std::vector<service::RestRoute> ManagementRoutes(std::shared_ptr<const ConfigController> config,
                                                 std::shared_ptr<const HeartbeatController> heartbeat);

// The master's module: the cluster API over mutual TLS.
class ManagementServer {
public:
    static common::Result<std::unique_ptr<ManagementServer>>
    NewManagementServer(const common::Folders& folders, std::shared_ptr<Nodes> nodes,
                        service::RestServerSettings limits = {});

    ~ManagementServer();

    // Loads the CA, makes the server certificate and listens before it
    // returns, so a failure of any of them fails the start.
    common::Error Start();
    void Stop();

    // The port listened on (the system's choice for port 0).
    std::uint16_t BoundPort() const { return bound_port_; }

    struct State;

private:
    ManagementServer() = default;

    common::Folders folders_;
    ManagementServerConfig config_;
    std::shared_ptr<Nodes> nodes_;
    ProductVersion product_version_;
    ConfigVersion config_version_;
    service::RestServerSettings limits_;
    std::shared_ptr<State> state_;
    std::uint16_t bound_port_ = 0;
};

} // namespace cluster
