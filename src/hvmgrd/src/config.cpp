#include "hvmgrd/config.h"

namespace hvmgrd {

std::string ConfigPath(const common::Folders& folders)
{
    return folders.Etc + "/traffic/hvmgrd.json";
}

common::Result<Config> NewConfig(const common::Folders& folders)
{
    Config config;
    auto error = common::Deserialize(ConfigPath(folders), config);
    return {config, error};
}

} // namespace hvmgrd
