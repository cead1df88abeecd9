#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "safebrowsing/browser.h"

#include <cstdint>
#include <string>
#include <tuple>

namespace hvgsbd {

// etc/antivirus/safe_browsing.json.
struct Config {
    std::string APIKey;
    std::int64_t DaemonPort = 0;
    bool Verbose = false;
    bool CheckMalware = false;
    bool CheckSocial = false;
    bool CheckUnwantedSoft = false;
    std::int64_t CacheClean = 0;
    // Where the API is asked (tests point it at a local stand-in).
    std::string APIEndpoint = safebrowsing::default_server;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("api_key", &Config::APIKey),
                               common::Field("daemon_port", &Config::DaemonPort),
                               common::Field("helper_verbose", &Config::Verbose),
                               common::Field("check_malware", &Config::CheckMalware),
                               common::Field("check_social", &Config::CheckSocial),
                               common::Field("check_unwanted_soft", &Config::CheckUnwantedSoft),
                               common::Field("cache_clean", &Config::CacheClean),
                               common::Field("api_endpoint", &Config::APIEndpoint));
    }
};

// Defaults, then the file; logs the record with the key shown only as set or
// not. A file that cannot be read or decoded is the error.
common::Result<Config> NewConfig(const common::BuildIdentity& build);
common::Result<Config> ReadConfig(const common::Folders& folders);

} // namespace hvgsbd
