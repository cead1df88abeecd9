#pragma once

#include <ldap.h>
#include <string>

namespace protocol::ldap::detail {

// The two pieces every failure message of this library is built from.
inline std::string code(int rc)
{
    return std::to_string(rc);
}

inline std::string reason(int rc)
{
    return ", '" + std::string(ldap_err2string(rc)) + "'";
}

} // namespace protocol::ldap::detail
