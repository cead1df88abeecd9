#pragma once

#include <cstdint>
#include <string>

namespace protocol::ldap {

// One domain controller.
struct server_info {
    std::string host;
    std::uint64_t port = 389;
    std::uint64_t timeout = 10;   // seconds; 0 sets no limit on the handle
    std::uint64_t size_limit = 0; // entries; 0 sets no limit

    friend bool operator==(const server_info&, const server_info&) = default;
};

// The account the lookups bind with, and the base of every search.
struct bind_info {
    std::string user;
    std::string password;
    std::string base_dn;

    friend bool operator==(const bind_info&, const bind_info&) = default;
};

// The transport: 0 plain LDAP, 2 LDAPS verified against ca_file.
struct connection_info {
    std::int32_t type = 0;
    std::string ca_file;

    friend bool operator==(const connection_info&, const connection_info&) = default;
};

// Everything needed to connect to and bind with one server.
struct server_options {
    server_info server;
    bind_info bind;
    connection_info connection;

    friend bool operator==(const server_options&, const server_options&) = default;
};

// The directory settings of one loaded configuration.
struct options {
    server_info dc1;
    server_info dc2;
    bind_info bind;
    connection_info connection;
    std::uint64_t cache_time = 28800; // seconds

    friend bool operator==(const options&, const options&) = default;
};

// True when these settings make a simple bind with a password over plain
// LDAP, which puts the password on the wire unencrypted.
inline bool sends_password_in_clear(const options& o)
{
    return o.connection.type != 2 && !o.bind.password.empty() && (!o.dc1.host.empty() || !o.dc2.host.empty());
}

} // namespace protocol::ldap
