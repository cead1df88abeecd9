#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

namespace hvytgd {

// The published address of the YouTube Data API v3.
inline constexpr const char* default_endpoint = "https://www.googleapis.com/youtube/v3";

// etc/trelvik/youtube.json.
struct Config {
    std::string APIKey;
    std::int64_t DaemonPort = 18891;
    bool Verbose = false;
    // The cache file; never read from the settings file.
    std::string SeedFile;
    std::int64_t CacheExpiration = 432000;
    // Where the API is asked (tests point it at a local stand-in).
    std::string APIEndpoint = default_endpoint;
    // How long one API request may take, from connecting to the last byte: a
    // service that takes the connection and never answers must not hold a
    // lookup for ever. Never read from the settings file (tests shorten it).
    std::chrono::seconds APITimeout{10};

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("APIKey", &Config::APIKey),
                               common::Field("DaemonPort", &Config::DaemonPort),
                               common::Field("Verbose", &Config::Verbose),
                               common::Field("CacheExpiration", &Config::CacheExpiration),
                               common::Field("APIEndpoint", &Config::APIEndpoint));
    }
};

// Defaults, then the file; logs the record with the key shown only as set or
// not. A file that cannot be read or decoded is the error.
common::Result<Config> NewConfig(const common::BuildIdentity& build);

// The same from an explicit folder set (tests).
common::Result<Config> ReadConfig(const common::Folders& folders);

} // namespace hvytgd
