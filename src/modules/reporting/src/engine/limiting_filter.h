#pragma once

#include "reporting/engine.h"

namespace reporting {

// The SQL condition that narrows a report to the domains, users, policies
// and client addresses a job lists (include_domains, include_users,
// include_policies, include_ips): " and tld_id in (...)" and the like, or
// " and NULL = NULL" for a list none of whose names was seen. Empty when no
// list is given.
common::Result<std::string> createLimitingFilter(const BaseReporter& base, const Params& params);

} // namespace reporting
