#pragma once

#include "cluster/messages.h"
#include "cluster/ssl_client.h"
#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "common/system_settings.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace cluster {

// <etc>/node/cluster_client.json.
struct ManagementClientConfig {
    bool Enabled = false;
    int SyncInterval = 0;
    std::string ServerAddress;
    int ServerPort = 0;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("enabled", &ManagementClientConfig::Enabled),
                               common::Field("sync_interval", &ManagementClientConfig::SyncInterval),
                               common::Field("server_address", &ManagementClientConfig::ServerAddress),
                               common::Field("server_port", &ManagementClientConfig::ServerPort));
    }
};

// The node's own leaf certificate (key, then certificate), issued once by the
// master's administrator; unlike the CA key it never leaves the node.
std::string NodeCertificatePath(const common::Folders& folders);

// The root-owned script that restarts the services after an install; sudo
// lets the product account start it, and only it, without a password.
inline constexpr const char* cluster_script_path = "/usr/lib/halvetra/cluster.sh";

// Where the client finds sudo and the script. The daemon takes both from the
// host; tests hand in stand-ins.
struct RestartCommand {
    std::string SudoPath;
    std::string ScriptPath = cluster_script_path;
};

// The node's module: heartbeats to the master and, when the master announces
// another configuration of the same product version, the install of its
// archive in place of etc and the configuration database.
class ManagementClient {
public:
    static common::Result<std::unique_ptr<ManagementClient>>
    NewManagementClient(const common::Folders& folders);

    ~ManagementClient();

    common::Error Start();
    void Stop();

    // One tick; public for tests, normally run by the client's task.
    void tickerFired();

    // Installs a configuration answer; the steps stop at the first failure.
    common::Error reloadConfiguration(const ConfigCommandStatus& answer);

    const ConfigVersion& InstalledConfig() const { return configVersion_; }
    std::chrono::seconds Interval() const { return interval_; }
    int ConsecutiveErrors() const { return numConsequtiveSslErrors_; }
    bool ClientConnected() const { return sslClient_ && sslClient_->Connected; }

    // Overrides what Start probes (tests).
    void SetRestartCommand(RestartCommand command)
    {
        restart_ = std::move(command);
        restart_given_ = true;
    }
    void SetRequestTimeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

private:
    ManagementClient() = default;
    void run();
    void incrementErrorCounter(const common::Error& error);
    void resetErrorCounter() { numConsequtiveSslErrors_ = 0; }
    void reap_children();

    common::Result<std::string> receiveNewConfig(const std::string& payload);
    common::Result<std::string> decompressNewConfig(const std::string& archive);
    common::Error checkNewConfig(const std::string& folder, const ConfigCommandStatus& answer);
    common::Error substituteNodeConfig(const std::string& folder);
    common::Error substituteDbConfig(const std::string& folder);
    common::Error substituteConfig(const std::string& folder);
    common::Error Restart();

    common::Folders folders_;
    ManagementClientConfig config_;
    ProductVersion productVersion_;
    ConfigVersion configVersion_;
    std::string ip_;
    std::chrono::seconds interval_{3};
    std::chrono::milliseconds request_timeout_{std::chrono::seconds(30)};
    RestartCommand restart_;
    bool restart_given_ = false;

    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread task_;
    std::unique_ptr<SslClient> sslClient_;
    TlsContext tlsConfig_;
    int numConsequtiveSslErrors_ = 0;
    std::vector<pid_t> children_;
};

} // namespace cluster
