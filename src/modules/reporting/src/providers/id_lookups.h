#pragma once

// Names a report job lists, turned into database ids of the values seen in
// the period. The names reach SQL only as bound parameters.

#include "reporting/engine.h"

#include <string>
#include <vector>

namespace reporting {

using Ids = std::vector<std::int64_t>;

common::Result<Ids> getDomainIds(const BaseReporter& base, const std::vector<std::string>& names);
common::Result<Ids> getUserIds(const BaseReporter& base, const std::vector<std::string>& names);
common::Result<Ids> getPolicyIds(const BaseReporter& base, const std::vector<std::string>& names);
common::Result<Ids> getIpIds(const BaseReporter& base, const std::vector<std::string>& names);

} // namespace reporting
