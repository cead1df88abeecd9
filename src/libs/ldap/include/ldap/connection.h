#pragma once

#include "ldap/options.h"

#include <list>
#include <memory>
#include <stdexcept>
#include <string>

namespace protocol::ldap {

// One attribute of a search result entry; values are cut at their first NUL.
struct field {
    std::string name;
    std::list<std::string> values;
};

// One search result entry.
struct entry {
    std::string dn;
    std::list<field> fields;
};

// A search, or a bind, that ran out of time. The resolver reports it apart
// from other failures.
class ldap_search_timeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One bound association with a directory server, used by one thread and
// released (unbound) with its last handle.
class iconnection {
public:
    // One synchronous subtree search below the base DN. Only the attributes
    // this client was tested against may be requested. A missing base DN gives
    // an empty list. Throws ldap_search_timeout when the time limit runs out,
    // std::runtime_error on any other failure.
    virtual std::list<entry> search(const std::string& filter, const std::list<std::string>& attributes) = 0;
    virtual ~iconnection() = default;
};

class connection_factory {
public:
    // Connects and binds (simple bind). Type 0 plain LDAP, type 2 LDAPS.
    // Throws std::runtime_error when the server cannot be reached or refuses
    // the bind, ldap_search_timeout when it does not answer in time.
    static std::shared_ptr<iconnection> get(const server_info& server, const bind_info& bind,
                                            const connection_info& connection);
};

} // namespace protocol::ldap
