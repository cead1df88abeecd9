#pragma once

#include "ldap/options.h"
#include "ldap/resolver.h"

#include <memory>
#include <set>

namespace protocol::ldap {

// The directory of one configuration: what the policy engine's group lookups
// connect to.
class idomain {
public:
    virtual ~idomain() = default;
    virtual const options& get_options() const = 0;
    // A resolver, with an empty cache of its own, for one policy's groups.
    // No network traffic until it is asked.
    virtual std::shared_ptr<iresolver> get_resolver(const std::set<group>& groups) = 0;
};

// The LDAP client library's process-wide state, set up once at start.
class library {
public:
    virtual ~library() = default;
    // A domain holding its own copy of the options; no network traffic.
    virtual std::shared_ptr<idomain> get_domain(const options& opts) = 0;
};

class library_factory {
public:
    // Reads the restart option and, for LDAPS (type 2), demands a valid server
    // certificate and sets the CA file, process-wide. Every LDAPS connection
    // sets both again on its own handle. Throws std::runtime_error.
    static std::shared_ptr<library> init_openldap(const connection_info& info);
};

} // namespace protocol::ldap
