#pragma once

#include "providers/item_loader.h"
#include "reporting/engine.h"

#include <map>

namespace reporting {

// The users seen in the period with their traffic, user ids by name and the
// names of all user ids.
struct usersDataProvider : ProviderBase {
    usersDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<ClientInfos> loadUserList(const hitsAndSizeByDate& total,
                                             const std::string& ordering) const;
    // The ids of the named users seen in the period (the filter plays no
    // part); the names are bound, never written into the query.
    common::Result<std::vector<std::int64_t>> getUserIds(const std::vector<std::string>& names) const;
    common::Result<std::map<std::int64_t, std::string>> getUsers() const;
};

// The traffic of one user by day, hour, address, domain and category, the
// domains of one category and the URLs of one domain; rates are shares of
// the user's `total`.
struct userDataProvider : ItemProviderBase {
    userDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t id, std::string value,
                     hitsAndSize total, std::string filter);

    common::Result<UserDailyInfos> loadDays(const std::string& ordering) const;
    common::Result<UserHourlyInfos> loadHours(const std::string& ordering) const;
    common::Result<ClientInfos> loadIps(const std::string& ordering) const;
    common::Result<DomainInfos> loadDomains(const std::string& ordering) const;
    // `categoryId` 0: the domains of the user's events that carried no category.
    common::Result<DomainInfos> loadCategoryDomains(std::int64_t categoryId,
                                                    const std::string& ordering) const;
    common::Result<DomainUrlInfos> loadDomainUrls(std::int64_t domainId, const std::string& ordering) const;
    common::Result<UserCategoryInfos> loadCategories(const std::string& ordering) const;
};

// The users' levels of many items at once; each scope's last key is the
// user (after it, for URLs, the domain), the keys before it name the item.
// Each group is what userDataProvider (or, for URLs, domainDataProvider
// narrowed to the user) gives in that scope; rates are left to the caller.
struct userGroupsDataProvider : GroupsProviderBase {

    userGroupsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<Grouped<DomainInfo>> loadDomains(const std::vector<GroupScope>& scopes,
                                                    const std::string& ordering) const;
    // As loadDomains, with the messages of a user's domains within a category.
    common::Result<Grouped<DomainInfo>> loadCategoryDomains(const std::vector<GroupScope>& scopes,
                                                            const std::string& ordering) const;
    common::Result<Grouped<UserHourlyInfo>> loadHours(const std::vector<GroupScope>& scopes,
                                                      const std::string& ordering) const;
    common::Result<Grouped<DomainUrlInfo>> loadUrls(const std::vector<GroupScope>& scopes,
                                                    const std::string& ordering) const;
    common::Result<Grouped<UserDailyInfo>> loadDays(const std::vector<GroupScope>& scopes,
                                                    const std::string& ordering) const;
    common::Result<Grouped<ClientInfo>> loadIps(const std::vector<GroupScope>& scopes,
                                                const std::string& ordering) const;
    // The users' categories, read over their own scope, categoryScope(users).
    static GroupScope categoryScope(const std::vector<std::int64_t>& users);
    common::Result<Grouped<UserCategoryInfo>> loadCategories(const std::vector<GroupScope>& scopes,
                                                             const std::string& ordering) const;
};

} // namespace reporting
