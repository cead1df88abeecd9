#include "providers/users.h"

#include "providers/domains.h"
#include "providers/total.h"
#include "templates/client_run.h"
#include "templates/families.h"
#include "templates/item_reports.h"

#include <algorithm>

namespace reporting {

namespace {

// A group's list, empty when the group has no rows.
template <typename Record>
std::vector<Record> groupOf(const Grouped<Record>& groups, const GroupKey& key)
{
    const auto found = groups.find(key);
    return found == groups.end() ? std::vector<Record>{} : found->second;
}

// The run of runClientReport for users with each level for all the listed
// users at once; the files are the same.
common::Error runUsersGrouped(const BaseReporter& base, const std::string& outputDir,
                              const std::string& filter, const std::string& listOrder,
                              const std::string& ipsOrder, const ClientOrders& order)
{
    auto totals = TotalDataProvider(base).loadHitsAndSize();
    if (totals.error)
        return totals.error;
    auto list = usersDataProvider(base, base.recordLimit, filter).loadUserList(totals.value, listOrder);
    if (list.error)
        return list.error;
    if (auto error = dump(outputDir, "users", list.value))
        return error;
    base.updateProgress(5);
    if (list.value.empty()) {
        base.finishProgress();
        return {};
    }
    std::vector<std::int64_t> ids;
    std::map<GroupKey, hitsAndSize> user_totals;
    for (const auto& user : list.value) {
        ids.push_back(user.Id);
        user_totals[{user.Id}] = {user.Hits, user.Size};
    }
    const auto of_user = [&](const GroupKey& key) { return user_totals[{key[0]}]; };
    const userGroupsDataProvider users(base, base.drillDownLimit, filter);
    const std::vector<GroupScope> scopes{GroupScope{}.with("user_name_id", idsIn("user_name_id", ids))};
    // A failed level before the domains stops the run, as one user's would.
    auto ips = users.loadIps(scopes, ipsOrder);
    if (ips.error)
        return ips.error;
    auto hours = users.loadHours(scopes, order.hours);
    if (hours.error)
        return hours.error;
    auto days = users.loadDays(scopes, order.dates);
    if (days.error)
        return days.error;
    auto categories = users.loadCategories({userGroupsDataProvider::categoryScope(ids)}, order.categories);
    if (categories.error)
        return categories.error;
    rateGroups(ips.value, of_user);
    rateGroups(hours.value, of_user);
    rateGroups(days.value, of_user);
    rateGroups(categories.value, of_user);

    // The domains of every user, then the URLs and hours of each (user,
    // domain). A failed level leaves those files out for every user and the
    // run ends non-zero.
    common::Error levels_failed;
    auto domains = users.loadDomains(scopes, order.domains);
    Grouped<DomainUrlInfo> urls;
    Grouped<DomainHourlyInfo> domain_hours;
    if (domains.error) {
        levels_failed = domains.error;
    } else {
        rateGroups(domains.value, of_user);
        std::vector<std::int64_t> tlds;
        for (const auto& [key, listed] : domains.value)
            for (const auto& domain : listed)
                tlds.push_back(domain.Id);
        std::sort(tlds.begin(), tlds.end());
        tlds.erase(std::unique(tlds.begin(), tlds.end()), tlds.end());
        const std::vector<GroupScope> pairs{scopes[0].with("tld_id", idsIn("tld_id", tlds))};
        auto loaded_urls =
            tlds.empty() ? common::Result<Grouped<DomainUrlInfo>>{} : users.loadUrls(pairs, order.urls);
        auto loaded_hours =
            tlds.empty() || loaded_urls.error
                ? common::Result<Grouped<DomainHourlyInfo>>{}
                : domainGroupsDataProvider(base, base.drillDownLimit, filter).loadHours(pairs, order.hours);
        levels_failed = loaded_urls.error ? loaded_urls.error : loaded_hours.error;
        urls = std::move(loaded_urls.value);
        domain_hours = std::move(loaded_hours.value);
    }
    common::Error domains_failed = levels_failed;

    const double step = 95.0 / static_cast<double>(list.value.size());
    for (const auto& user : list.value) {
        auto folder = makeFolder(outputDir, std::to_string(user.Id));
        if (folder.error)
            return folder.error;
        (void)dump(folder.value, "detailed", user); // write failures are logged by dump
        (void)dump(folder.value, "ips", groupOf(ips.value, {user.Id}));
        (void)dump(folder.value, "hours", groupOf(hours.value, {user.Id}));
        (void)dump(folder.value, "days", groupOf(days.value, {user.Id}));
        (void)dump(folder.value, "categories", groupOf(categories.value, {user.Id}));
        if (!levels_failed) {
            const auto listed = groupOf(domains.value, {user.Id});
            (void)dump(folder.value, "domains", listed);
            auto domains_folder = makeFolder(folder.value, "domains");
            if (domains_folder.error && !domains_failed)
                domains_failed = domains_folder.error;
            for (const auto& domain : domains_folder.error ? DomainInfos{} : listed) {
                auto domain_folder = makeFolder(domains_folder.value, std::to_string(domain.Id));
                if (domain_folder.error) {
                    if (!domains_failed)
                        domains_failed = domain_folder.error;
                    break;
                }
                auto rated = [&](auto rows) {
                    for (auto& row : rows) {
                        row.HitsRate = Rate(row.Hits, domain.Hits);
                        row.SizeRate = Rate(row.Size, domain.Size);
                    }
                    return rows;
                };
                (void)dump(domain_folder.value, "urls", rated(groupOf(urls, {user.Id, domain.Id})));
                (void)dump(domain_folder.value, "hours", rated(groupOf(domain_hours, {user.Id, domain.Id})));
            }
        }
        base.updateProgress(step);
    }
    if (domains_failed)
        return domains_failed;
    base.finishProgress();
    return {};
}

} // namespace

common::Error usersOverallReport::initialize(const BaseReporter& base, const Params&)
{
    reporter_ = base;
    _hoursOrder = "hour";
    _datesOrder = "date";
    if (order == "requests") {
        _userListOrder = _ipsOrder = _categoriesOrder = _domainsOrder = _urlsOrder = "hits desc";
    } else if (order == "bandwidth") {
        _userListOrder = _ipsOrder = _categoriesOrder = _domainsOrder = _urlsOrder = "size desc";
    } else if (order == "domains") {
        _userListOrder = _ipsOrder = "tlds desc";
        _categoriesOrder = "monitor_categories.value";
        _domainsOrder = _urlsOrder = "hits desc";
    } else {
        return invalidOrdering(order);
    }
    return {};
}

common::Error usersOverallReport::run(const std::string& outputDir)
{
    const ClientOrders orders{_hoursOrder, _datesOrder, _categoriesOrder, _domainsOrder, _urlsOrder};
    if (groupedDrillDown)
        return runUsersGrouped(reporter_, outputDir, filter, _userListOrder, _ipsOrder, orders);
    return runClientReport(
        reporter_, outputDir, filter, "users", "user_name_id", orders,
        [&](const hitsAndSizeByDate& totals) {
            return usersDataProvider(reporter_, reporter_.recordLimit, filter)
                .loadUserList(totals, _userListOrder);
        },
        [&](const ClientInfo& user) {
            return userDataProvider(reporter_, reporter_.drillDownLimit, user.Id, user.Value,
                                    {user.Hits, user.Size}, filter);
        },
        [&](const userDataProvider& provider, const std::string& folder) -> common::Error {
            auto ips = provider.loadIps(_ipsOrder);
            if (ips.error)
                return ips.error;
            (void)dump(folder, "ips", ips.value);
            return {};
        });
}

common::Error usersSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    order = "domains";
    if (auto error = usersOverallReport::initialize(base, params))
        return error;
    usersOverallReport::filter = filter;
    return appendLimitingFilter(base, params, usersOverallReport::filter);
}

TemplateTypes userTemplateTypes()
{
    return {
        {"usersOverallReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<usersOverallReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
        {"usersSpecificReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<usersSpecificReport>();
             made->filter = presets.filter;
             return made;
         }},
    };
}

} // namespace reporting
