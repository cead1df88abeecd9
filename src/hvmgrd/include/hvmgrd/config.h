#pragma once

#include "common/daemon_application.h"
#include "common/folders.h"
#include "common/json.h"
#include "common/logging.h"
#include "service/rest_service_config.h"

#include <cstdint>
#include <tuple>

namespace hvmgrd {

using RestServiceConfig = service::RestServiceConfig;

// <Etc>/traffic/hvmgrd.json, read whole each time it is needed.
struct Config {
    RestServiceConfig RestService;
    // 0 debug, 2 warning, 3 error, anything else info.
    std::int64_t Logging = 1;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("rest_service", &Config::RestService),
                               common::Field("logging", &Config::Logging));
    }
};

std::string ConfigPath(const common::Folders& folders);

// The configuration, or the error of reading or decoding it.
common::Result<Config> NewConfig(const common::Folders& folders);

// The level every component logs at for a `logging` number.
using common::LevelFromLogging;

} // namespace hvmgrd
