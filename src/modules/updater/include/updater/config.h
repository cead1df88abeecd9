#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"

#include <cstdint>
#include <string>
#include <tuple>

namespace updater {

// Usage counters that go into the User-Agent, from <var>/db/report.json.
struct Stats {
    std::int64_t Hits = 0;
    std::int64_t Hosts = 0;
    std::int64_t Users = 0;
    std::int64_t Ips = 0;

    // "hits-hosts-users-ips".
    std::string ToString() const;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("hits", &Stats::Hits), common::Field("hosts", &Stats::Hosts),
                               common::Field("users", &Stats::Users), common::Field("ips", &Stats::Ips));
    }
};

// The counters of <var>/db/report.json; all zero when it cannot be read or decoded.
Stats ConstructStats(const common::Folders& folders);

// The administrator's sharing choices, <etc>/node/sharing.json.
struct TelemetryInfo {
    bool UploadRecategorization = false;
    bool UploadTelemetryBasic = false;
    bool UploadTelemetryExtended = false;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(
            common::Field("upload_recategorization", &TelemetryInfo::UploadRecategorization),
            common::Field("upload_telemetry_basic", &TelemetryInfo::UploadTelemetryBasic),
            common::Field("upload_telemetry_extended", &TelemetryInfo::UploadTelemetryExtended));
    }
};

std::string SharingPath(const common::Folders& folders);
// The flags of the sharing file; a missing or broken file leaves them false.
TelemetryInfo ReadTelemetryInfo(const common::Folders& folders);

// Where the definitions server is and how to sign in to it:
// <etc>/node/definitions_server.json, readable by the product group only.
// Nothing here has a built-in value.
struct ServerSettings {
    std::string Host;
    std::string Credential;
    // The product's web site named in the new-version warning.
    std::string Website;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("host", &ServerSettings::Host),
                               common::Field("credential", &ServerSettings::Credential),
                               common::Field("website", &ServerSettings::Website));
    }
};

std::string ServerSettingsPath(const common::Folders& folders);

struct BuildInfo {
    std::string Version;
    std::string Platform;
    std::string Distrib;
    std::string System;
};

// The run's configuration; every component keeps its own copy.
struct Config {
    std::string Scheme = "https";
    std::string Host;
    common::Folders Folders;
    std::string Credential;
    Stats Counters;
    BuildInfo Info;
    std::string Website;

    // Scheme + "://" + Host + path.
    std::string Url(const std::string& path) const { return Scheme + "://" + Host + path; }
};

// Reads the server settings and the counters. A settings file that cannot be
// read, or that lacks the host or the credential, is an error; the counters
// are sent only when the administrator allows basic telemetry (zeros otherwise).
common::Result<Config> NewConfig(const common::BuildIdentity& identity, const common::Folders& folders);

} // namespace updater
