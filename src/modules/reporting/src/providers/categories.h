#pragma once

#include "providers/item_loader.h"
#include "reporting/engine.h"

namespace reporting {

// The categories of the hosts visited in the period, with their traffic; one
// row without a category (id 0, value "-") for the hosts that have none.
struct categoriesDataProvider : ProviderBase {
    categoriesDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<CategoryInfos> loadCategoryList(const hitsAndSizeByDate& total,
                                                   const std::string& ordering) const;
};

// The traffic of one category by user, address, day and hour; rates are
// shares of the category's own `total`. Id 0 reads the events that carried
// no category.
struct categoryDataProvider : ItemProviderBase {
    categoryDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t id, std::string value,
                         hitsAndSize total, std::string filter);

    common::Result<DomainClientInfos> loadUsers(const std::string& ordering) const;
    common::Result<DomainClientInfos> loadIps(const std::string& ordering) const;
    common::Result<CategoryDailyInfos> loadDays(const std::string& ordering) const;
    common::Result<CategoryHourlyInfos> loadHours(const std::string& ordering) const;
};

// What categoryDataProvider gives for each of many listed categories, from
// one query per loader (two when id 0 is listed), keyed by category id;
// rates are left to the caller.
struct categoryGroupsDataProvider : GroupsProviderBase {
    // Where the listed categories' events come from, keyed by category.
    std::vector<GroupScope> scopes;

    // Whether the listed categories' events were copied into a temporary
    // table for this provider's life.
    bool copied = false;

    categoryGroupsDataProvider(const BaseReporter& reporter, std::int64_t limit,
                               const std::vector<std::int64_t>& ids, std::string filter);
    ~categoryGroupsDataProvider();
    categoryGroupsDataProvider(const categoryGroupsDataProvider&) = delete;
    categoryGroupsDataProvider& operator=(const categoryGroupsDataProvider&) = delete;

    common::Result<Grouped<DomainClientInfo>> loadUsers(const std::string& ordering) const;
    common::Result<Grouped<DomainClientInfo>> loadIps(const std::string& ordering) const;
    common::Result<Grouped<CategoryDailyInfo>> loadDays(const std::string& ordering) const;
    common::Result<Grouped<CategoryHourlyInfo>> loadHours(const std::string& ordering) const;
};

} // namespace reporting
