#pragma once

#include <cstdint>
#include <string>

namespace protocol::ldap {

struct server_info {
    std::string host;
    std::uint64_t port = 389;
    std::uint64_t timeout = 10;   // seconds; 0 sets no limit on the handle
    std::uint64_t size_limit = 0; // entries; no configuration sets it

    friend bool operator==(const server_info&, const server_info&) = default;
};

struct bind_info {
    std::string user;
    std::string password;
    std::string base_dn;

    friend bool operator==(const bind_info&, const bind_info&) = default;
};

struct connection_info {
    std::int32_t type = 0; // 0 plain LDAP, 2 LDAPS
    std::string ca_file;

    friend bool operator==(const connection_info&, const connection_info&) = default;
};

// The directory settings of the loaded configuration.
struct options {
    server_info dc1;
    server_info dc2;
    bind_info bind;
    connection_info connection;
    std::uint64_t cache_time = 28800; // seconds

    friend bool operator==(const options&, const options&) = default;
};

} // namespace protocol::ldap
