#pragma once

#include "config/json.h"
#include "config/replicated.h"
#include "history/options.h"
#include "interceptor_icap/icap_config.h"
#include "ldap/options.h"
#include "policy/policy.h"

#include <cstdint>
#include <list>
#include <string>

namespace cfg {

// Reads the daemon-wide settings, the shared settings and the policy
// folders; holds the install folders. Every operation throws
// std::runtime_error on failure and logs nothing.
class loader {
public:
    loader(std::string bin, std::string etc, std::string var, std::string temp);
    virtual ~loader() = default;

    // Block-page files, product identity and the directory settings.
    void load_daemon(br::response_options& options, protocol::ldap::options& ldap) const;
    // ICAP server settings, authentication labels and the activity mask.
    void load_icap(icap::icap_config& config, history::options& history) const;
    // The br::module_type bits stored by one monitor section.
    void read_modules(const json::object& section, int& mask) const;
    // The settings shared by all policies, from etc/trelvik.
    void load_replicated(replicated& shared) const;
    // One policy per enabled folder of etc/trelvik/policies, appended.
    void load_policies(const replicated& shared, std::list<br::policy>& policies) const;

    std::string path_bin;
    std::string path_etc;
    std::string path_var;
    std::string path_temp;
};

// Largest configuration file a loader reads whole.
inline constexpr std::uint64_t json_file_limit = 1048576;

// Accepts only a name that stays one path component when joined under a
// folder (letters, digits, '.', '_', '-'; not "." or "..").
bool is_plain_name(const std::string& name);

} // namespace cfg
