#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace icap {

struct auth_label {
    std::string user_name;
    std::string user_ip;
    std::string user_eui; // hardware address, upper case

    friend bool operator==(const auth_label&, const auth_label&) = default;
};

struct auth_labels {
    bool enabled = false;
    bool resolve_ip_as_user_name = false;
    std::vector<auth_label> items;

    friend bool operator==(const auth_labels&, const auth_labels&) = default;
};

// Worker threads when the settings name none: one per core this process may
// run on (its CPU affinity), or 9 when the system cannot tell.
std::uint64_t default_threads();

// Settings of the ICAP server, fixed at start-up and shared by its
// connections.
struct icap_config {
    std::string server_text;
    std::string address = "127.0.0.1";
    std::string port = "1344";
    std::uint64_t threads = 9;
    std::wstring dump_folder; // empty: no traffic dump
    auth_labels labels;
    std::uint64_t max_unparsed = 524288;
    std::uint64_t max_full_scan = 1048576;
    std::set<std::wstring> hidden_policies;
    std::uint64_t modules = 0; // br::module_type bits stored as activity events

    friend bool operator==(const icap_config&, const icap_config&) = default;
};

} // namespace icap
