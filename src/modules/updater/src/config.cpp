/*
 * Builds the run's configuration from JSON files under the Etc and Var folders. NewConfig insists
 * on a host and a credential and returns an error naming the settings file when either is empty.
 * The sharing choices and the counters are optional: when they can't be read, the run goes on with
 * false flags and zeros.
 */
#include "updater/config.h"

#include "updater/log.h"

#include <sys/stat.h>

namespace updater {

std::string Stats::ToString() const
{
    return std::to_string(Hits) + "-" + std::to_string(Hosts) + "-" + std::to_string(Users) + "-" +
           std::to_string(Ips);
}

Stats ConstructStats(const common::Folders& folders)
{
    Stats read;
    // A fresh Stats drops counters decoded before the failure, so a broken report counts as
    // 0-0-0-0 and not as a mix.
    if (common::Deserialize(folders.Var + "/db/report.json", read))
        return Stats{};
    return read;
}

std::string SharingPath(const common::Folders& folders)
{
    return folders.Etc + "/node/sharing.json";
}

TelemetryInfo ReadTelemetryInfo(const common::Folders& folders)
{
    TelemetryInfo info;
    // A decoding failure keeps whatever was decoded before it; the rest stays false.
    (void)common::Deserialize(SharingPath(folders), info);
    return info;
}

std::string ServerSettingsPath(const common::Folders& folders)
{
    return folders.Etc + "/node/definitions_server.json";
}

common::Result<Config> NewConfig(const common::BuildIdentity& identity, const common::Folders& folders)
{
    Config config;
    config.Folders = folders;
    config.Info = BuildInfo{identity.Version, identity.Platform, identity.Distribution, identity.System};

    const std::string path = ServerSettingsPath(folders);
    ServerSettings settings;
    if (auto error = common::Deserialize(path, settings))
        return {config, common::Error("cannot read the definitions server settings: " + error.message())};
    if (settings.Host.empty())
        return {config, common::Error("no definitions server host (\"host\") is set in " + path)};
    if (settings.Credential.empty())
        return {config, common::Error("no definitions server credential (\"credential\") is set in " + path)};
    struct stat info {};
    // Only the read bit for others matters: mode 0644 warns, 0640 does not. The run goes on either
    // way, and a failed stat just skips the check.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0)
        Log("WARNING: %s holds the definitions server credential and can be read by every account; make it "
            "readable by the product group only (chmod o-r)",
            path);

    config.Host = settings.Host;
    config.Credential = settings.Credential;
    config.Website = settings.Website.empty() ? "https://" + settings.Host + "/" : settings.Website;
    // The usage counters leave the host only with the administrator's consent.
    if (ReadTelemetryInfo(folders).UploadTelemetryBasic)
        config.Counters = ConstructStats(folders);
    return config;
}

} // namespace updater
