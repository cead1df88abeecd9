#pragma once

#include "providers/item_loader.h"
#include "reporting/engine.h"

namespace reporting {

// The registrable domains visited in the period, with their traffic.
struct domainsDataProvider : ProviderBase {
    domainsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<DomainInfos> loadDomainList(const hitsAndSizeByDate& total,
                                               const std::string& ordering) const;
    // The ids of the named domains seen in the period (the filter plays no
    // part); the names are bound, never written into the query.
    common::Result<std::vector<std::int64_t>> getDomainIds(const std::vector<std::string>& names) const;
};

// The traffic of one domain by user, address, day, hour and URL; rates are
// shares of the domain's `total` as the caller listed it.
struct domainDataProvider : ItemProviderBase {
    domainDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t id, std::string value,
                       hitsAndSize total, std::string filter);

    common::Result<DomainClientInfos> loadUsers(const std::string& ordering) const;
    common::Result<DomainClientInfos> loadIps(const std::string& ordering) const;
    common::Result<DomainDailyInfos> loadDays(const std::string& ordering) const;
    common::Result<DomainHourlyInfos> loadHours(const std::string& ordering) const;
    common::Result<DomainUrlInfos> loadUrls(const std::string& ordering) const;
};

// The hours of many domains at once, each scope's last key the domain;
// rates are left to the caller.
struct domainGroupsDataProvider : GroupsProviderBase {

    domainGroupsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<Grouped<DomainHourlyInfo>> loadHours(const std::vector<GroupScope>& scopes,
                                                        const std::string& ordering) const;
};

} // namespace reporting
