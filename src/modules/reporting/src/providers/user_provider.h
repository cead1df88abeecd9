#pragma once

// Users of the period with their traffic and the names of all user ids, and
// the traffic of one user by day, hour, address, domain, category and the
// URLs of one domain.

#include "reporting/engine.h"

#include <map>

namespace reporting {

struct usersDataProvider : ProviderBase {
    usersDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<ClientInfos> loadUserList(const hitsAndSizeByDate& total,
                                             const std::string& ordering) const;
    // Every user id with its name.
    common::Result<std::map<std::int64_t, std::string>> getUsers() const;
};

// Rates of its rows are shares of the user's own traffic (`total`).
struct userDataProvider : ProviderBase {
    std::int64_t id = 0;
    std::string value;
    hitsAndSize total;

    userDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t id, std::string value,
                     hitsAndSize total, std::string filter);

    common::Result<UserDailyInfos> loadDays(const std::string& ordering) const;
    common::Result<UserHourlyInfos> loadHours(const std::string& ordering) const;
    common::Result<ClientInfos> loadIps(const std::string& ordering) const;
    common::Result<DomainInfos> loadDomains(const std::string& ordering) const;
    common::Result<UserCategoryInfos> loadCategories(const std::string& ordering) const;
    common::Result<DomainUrlInfos> loadDomainUrls(std::int64_t domainId, const std::string& ordering) const;
};

} // namespace reporting
