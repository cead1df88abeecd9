#pragma once

#include "providers/item_loader.h"
#include "reporting/engine.h"

namespace reporting {

// The policies under which traffic passed in the period, with their traffic.
struct policiesDataProvider : ProviderBase {
    policiesDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<PolicyInfos> loadPolicyList(const hitsAndSizeByDate& total,
                                               const std::string& ordering) const;
    // The ids of the named policies seen in the period (the filter plays no
    // part); the names are bound, never written into the query.
    common::Result<std::vector<std::int64_t>> getPolicyIds(const std::vector<std::string>& names) const;
};

// The traffic of one policy by user, address, day and hour; rates are shares
// of the policy's own `total`.
struct policyDataProvider : ItemProviderBase {
    policyDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t id, std::string value,
                       hitsAndSize total, std::string filter);

    common::Result<ClientInfos> loadUsers(const std::string& ordering) const;
    common::Result<ClientInfos> loadIps(const std::string& ordering) const;
    common::Result<PolicyDailyInfos> loadDays(const std::string& ordering) const;
    common::Result<PolicyHourlyInfos> loadHours(const std::string& ordering) const;
};

// What policyDataProvider gives for each of many listed policies, from one
// query per loader, keyed by policy id; rates are left to the caller.
struct policyGroupsDataProvider : GroupsProviderBase {
    // Where the listed policies' events come from, keyed by policy.
    std::vector<GroupScope> scopes;

    policyGroupsDataProvider(const BaseReporter& reporter, std::int64_t limit,
                             const std::vector<std::int64_t>& ids, std::string filter);

    common::Result<Grouped<ClientInfo>> loadUsers(const std::string& ordering) const;
    common::Result<Grouped<ClientInfo>> loadIps(const std::string& ordering) const;
    common::Result<Grouped<PolicyDailyInfo>> loadDays(const std::string& ordering) const;
    common::Result<Grouped<PolicyHourlyInfo>> loadHours(const std::string& ordering) const;
};

} // namespace reporting
