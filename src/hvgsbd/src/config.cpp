#include "hvgsbd/config.h"

#include "lookupd/frame.h"

namespace hvgsbd {

common::Result<Config> ReadConfig(const common::Folders& folders)
{
    Config config;
    const auto error = common::Deserialize(folders.Etc + "/antivirus/safe_browsing.json", config);
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    lookupd::LogConfig(
        "{APIKey:" + std::string(lookupd::SetOrNot(config.APIKey)) +
        " DaemonPort:" + std::to_string(config.DaemonPort) + " Verbose:" + flag(config.Verbose) +
        " CheckMalware:" + flag(config.CheckMalware) + " CheckSocial:" + flag(config.CheckSocial) +
        " CheckUnwantedSoft:" + flag(config.CheckUnwantedSoft) +
        " CacheClean:" + std::to_string(config.CacheClean) + " APIEndpoint:" + config.APIEndpoint + "}");
    return {std::move(config), error};
}

common::Result<Config> NewConfig(const common::BuildIdentity& build)
{
    return ReadConfig(common::ConstructFolders(build.Distribution));
}

} // namespace hvgsbd
