#pragma once

// Client addresses of the period with their traffic, and the traffic of one
// address by user, day, hour, domain and category.

#include "providers/item_loader.h"
#include "reporting/engine.h"

namespace reporting {

struct ipsDataProvider : ProviderBase {
    ipsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<std::vector<std::int64_t>> getIpIds(const std::vector<std::string>& ips) const;
    common::Result<ClientInfos> loadIpList(const hitsAndSizeByDate& total, const std::string& ordering) const;
};

// Rates of its rows are shares of the address's own traffic (`total`).
struct ipDataProvider : ItemProviderBase {
    ipDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t id, std::string value,
                   hitsAndSize total, std::string filter);

    common::Result<ClientInfos> loadUsers(const std::string& ordering) const;
    common::Result<UserDailyInfos> loadDays(const std::string& ordering) const;
    common::Result<UserHourlyInfos> loadHours(const std::string& ordering) const;
    common::Result<DomainInfos> loadDomains(const std::string& ordering) const;
    common::Result<UserCategoryInfos> loadCategories(const std::string& ordering) const;
};

// The levels of many addresses at once, keyed by address (each scope's
// first key); rates are left to the caller.
struct ipGroupsDataProvider : GroupsProviderBase {

    ipGroupsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<Grouped<ClientInfo>> loadUsers(const std::vector<GroupScope>& scopes,
                                                  const std::string& ordering) const;
    common::Result<Grouped<UserDailyInfo>> loadDays(const std::vector<GroupScope>& scopes,
                                                    const std::string& ordering) const;
    common::Result<Grouped<UserHourlyInfo>> loadHours(const std::vector<GroupScope>& scopes,
                                                      const std::string& ordering) const;
    common::Result<Grouped<DomainInfo>> loadDomains(const std::vector<GroupScope>& scopes,
                                                    const std::string& ordering) const;
    // The addresses' categories, read over their own scope, categoryScope(ips).
    static GroupScope categoryScope(const std::vector<std::int64_t>& ips);
    common::Result<Grouped<UserCategoryInfo>> loadCategories(const std::vector<GroupScope>& scopes,
                                                             const std::string& ordering) const;
};

} // namespace reporting
