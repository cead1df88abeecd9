/*
 * Builds the configuration for a distribution's folders: the seed file path is set under Var, then
 * the JSON file under Etc is deserialized over it, and the outcome is logged.
 */
#include "hvytgd/config.h"

#include "lookupd/frame.h"

namespace hvytgd {

common::Result<Config> ReadConfig(const common::Folders& folders)
{
    Config config;
    config.SeedFile = folders.Var + "/spool/youtube_cache/videos.json";
    const auto error = common::Deserialize(folders.Etc + "/trelvik/youtube.json", config);
    lookupd::LogConfig("{APIKey:" + std::string(lookupd::SetOrNot(config.APIKey)) +
                       " DaemonPort:" + std::to_string(config.DaemonPort) +
                       " Verbose:" + (config.Verbose ? "true" : "false") + " SeedFile:" + config.SeedFile +
                       " CacheExpiration:" + std::to_string(config.CacheExpiration) +
                       " APIEndpoint:" + config.APIEndpoint + "}");
    // The config is returned even when reading failed, so callers have to look at the error.
    return {std::move(config), error};
}

common::Result<Config> NewConfig(const common::BuildIdentity& build)
{
    return ReadConfig(common::ConstructFolders(build.Distribution));
}

} // namespace hvytgd
