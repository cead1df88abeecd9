#pragma once

#include "ldap/resolver.h"

#include <set>
#include <string>

namespace protocol::ldap {

// A value escaped for an LDAP search filter: '(', ')', '*', '\' and NUL
// become \28, \29, \2a, \5c and \00, so no value can change the filter's
// structure.
std::string escape_filter_value(const std::string& value);

// The filter that finds `user` as a member of `g`: by userPrincipalName or
// sAMAccountName, and memberOf the group (through nested groups too, with
// the in-chain matching rule, when the group is recursive).
std::string membership_filter(const group& g, const user_info& user);

// One domain controller as a resolver asks it.
class server {
public:
    server(server_info info, bind_info bind, connection_info connection, std::set<group> groups);

    // Searches `g` over `conn`; true when the user was found. The filter used
    // is written to `filter`. Search failures pass as exceptions.
    bool is_member(iconnection& conn, const group& g, const user_info& user, std::string& filter) const;

    // One connection, then the groups in order until the first match.
    // Failures come back as codes 2 (time-out) and 3 (any other).
    result lookup(const user_info& user, const connector& connect) const;

    const server_info& get_info() const { return info; }
    // No group to test: a lookup answers "not a member" without traffic.
    bool no_groups() const { return groups.empty(); }

private:
    server_info info;
    bind_info bind;
    connection_info connection;
    std::set<group> groups;
};

} // namespace protocol::ldap
