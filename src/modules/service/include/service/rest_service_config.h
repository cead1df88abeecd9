#pragma once

#include "common/json.h"

#include <cstdint>
#include <tuple>

namespace service {

// The REST server's settings in its owner's file, under "rest_service": its
// own port on 127.0.0.1 and the port of Squid's cache manager.
struct RestServiceConfig {
    std::int64_t Port = 0;
    std::int64_t SquidPort = 0;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("port", &RestServiceConfig::Port),
                               common::Field("squid_port", &RestServiceConfig::SquidPort));
    }
};

} // namespace service
