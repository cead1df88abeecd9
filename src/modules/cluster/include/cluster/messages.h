#pragma once

// What master and nodes share: the two version files, the three messages of
// the cluster API and the master's table of the nodes it has heard from.

#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace cluster {

// <etc>/config.json: the identity of an installation's configuration.
struct ConfigVersion {
    int Version = 0;
    std::int64_t Timestamp = 0;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("version", &ConfigVersion::Version),
                               common::Field("timestamp", &ConfigVersion::Timestamp));
    }
    // "<version>-<timestamp>", as a node reports it.
    std::string IdentityText() const;
    // "<timestamp>-<version>.zip", the master's archive of it.
    std::string ArchiveName() const;
    bool operator==(const ConfigVersion&) const = default;
};

// <etc>/version.json: the product version; master and node sync only when equal.
struct ProductVersion {
    std::string Version;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("version", &ProductVersion::Version));
    }
};

// Body of POST /management/heartbeat.
struct HeartbeatCommand {
    std::string Hostname;
    std::string Ip;
    std::string Version;
    std::string Os;
    std::string ConfigVersion;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("hostname", &HeartbeatCommand::Hostname),
                               common::Field("ip", &HeartbeatCommand::Ip),
                               common::Field("version", &HeartbeatCommand::Version),
                               common::Field("os", &HeartbeatCommand::Os),
                               common::Field("config_version", &HeartbeatCommand::ConfigVersion));
    }
};

// The master's answer to a heartbeat.
struct HeartbeatCommandStatus {
    std::string Version;
    int ConfigVersion = 0;
    std::int64_t ConfigTimestamp = 0;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("version", &HeartbeatCommandStatus::Version),
                               common::Field("config_version", &HeartbeatCommandStatus::ConfigVersion),
                               common::Field("config_timestamp", &HeartbeatCommandStatus::ConfigTimestamp));
    }
};

// The master's answer to GET /management/config; `payload` is the archive in
// standard Base64 with padding.
struct ConfigCommandStatus {
    std::string Version;
    std::string Timestamp;
    std::string Payload;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("version", &ConfigCommandStatus::Version),
                               common::Field("timestamp", &ConfigCommandStatus::Timestamp),
                               common::Field("payload", &ConfigCommandStatus::Payload));
    }
};

// One node as the master last heard from it.
struct NodeInfo {
    std::string Os;
    std::string ConfigVersion;
    std::string Ip;
    std::string Hostname;
    std::string ProductVersion;
    std::int64_t Timestamp = 0;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(
            common::Field("os", &NodeInfo::Os), common::Field("config_version", &NodeInfo::ConfigVersion),
            common::Field("ip", &NodeInfo::Ip), common::Field("hostname", &NodeInfo::Hostname),
            common::Field("product_version", &NodeInfo::ProductVersion),
            common::Field("timestamp", &NodeInfo::Timestamp));
    }
};

// The node table of one generation of modules, keyed by the reported ip;
// entries are replaced whole and never removed.
class Nodes {
public:
    void AddOrUpdateNode(const std::string& os, const std::string& config_version, const std::string& ip,
                         const std::string& hostname, const std::string& product_version,
                         std::int64_t timestamp);
    std::vector<NodeInfo> List() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, NodeInfo> info_;
};

// Reads <etc>/config.json and then <etc>/version.json over their defaults.
common::Error DeserializerConfigAndProductVersion(const common::Folders& folders, ConfigVersion& config,
                                                  ProductVersion& product);

// Standard Base64 with padding, and its strict decoder.
std::string EncodeBase64(std::string_view bytes);
common::Result<std::string> DecodeBase64(std::string_view text);

} // namespace cluster
