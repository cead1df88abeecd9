#pragma once

// Domains (registrable domains of the requested hosts) of the period with
// their traffic, and the traffic of one domain by user, address, day, hour
// and URL.

#include "reporting/engine.h"

namespace reporting {

struct domainsDataProvider : ProviderBase {
    domainsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<DomainInfos> loadDomainList(const hitsAndSizeByDate& total,
                                               const std::string& ordering) const;
};

// Rates of its rows are shares of the domain's own traffic (`total`).
struct domainDataProvider : ProviderBase {
    std::int64_t id = 0;
    std::string value;
    hitsAndSize total;

    domainDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t id, std::string value,
                       hitsAndSize total, std::string filter);

    common::Result<DomainClientInfos> loadUsers(const std::string& ordering) const;
    common::Result<DomainClientInfos> loadIps(const std::string& ordering) const;
    common::Result<DomainDailyInfos> loadDays(const std::string& ordering) const;
    common::Result<DomainHourlyInfos> loadHours(const std::string& ordering) const;
    common::Result<DomainUrlInfos> loadUrls(const std::string& ordering) const;
};

} // namespace reporting
