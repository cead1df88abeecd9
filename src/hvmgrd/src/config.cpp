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

common::LogLevel LevelFromLogging(std::int64_t logging)
{
    switch (logging) {
    case 0:
        return common::LogLevel::Debug;
    case 2:
        return common::LogLevel::Warning;
    case 3:
        return common::LogLevel::Error;
    default:
        return common::LogLevel::Info;
    }
}

} // namespace hvmgrd
