#pragma once

// The run shared by the user and the client-address reports: the list, then
// per entry its folder, "detailed", one list of the other kind of client
// (addresses of a user, users of an address), hours, days, categories and
// the domains step with each domain's URLs and hours.

#include "providers/domains.h"
#include "providers/total.h"
#include "providers/users.h"
#include "templates/steps.h"

#include <algorithm>

namespace reporting {

struct ClientOrders {
    std::string hours, dates, categories, domains, urls;
};

// The totals, then the entries `load_list(totals)` gives, written as
// `list_name`; the first failure is returned.
template <typename LoadList>
auto writeList(const BaseReporter& base, const std::string& outputDir, const char* list_name,
               LoadList& load_list) -> decltype(load_list(hitsAndSizeByDate{}))
{
    auto totals = TotalDataProvider(base).loadHitsAndSize();
    if (totals.error)
        return {{}, totals.error};
    auto list = load_list(totals.value);
    if (list.error)
        return list;
    if (auto error = dump(outputDir, list_name, list.value))
        return {{}, error};
    return list;
}

// `load_list(totals)` gives the entries, `make_entry(entry)` the entry's
// provider, and `first_file(provider, folder)` loads and writes the list of
// the other kind of client. `column` names the entry's id in the drill-down
// filter of its domains.
template <typename LoadList, typename MakeEntry, typename FirstFile>
common::Error runClientReport(const BaseReporter& base, const std::string& outputDir,
                              const std::string& filter, const char* list_name, const char* column,
                              const ClientOrders& order, LoadList&& load_list, MakeEntry&& make_entry,
                              FirstFile&& first_file)
{
    auto list = writeList(base, outputDir, list_name, load_list);
    if (list.error)
        return list.error;
    base.updateProgress(5);
    const double step = list.value.empty() ? 0 : 95.0 / static_cast<double>(list.value.size());
    // A failed domains step of one entry leaves the others to be made, and
    // the run still ends as a failure.
    common::Error domains_failed;
    for (const auto& entry : list.value) {
        const auto provider = make_entry(entry);
        auto folder = makeFolder(outputDir, std::to_string(entry.Id));
        if (folder.error)
            return folder.error;
        (void)dump(folder.value, "detailed", entry); // write failures are logged by dump
        if (auto error = first_file(provider, folder.value))
            return error;
        auto hours = provider.loadHours(order.hours);
        if (hours.error)
            return hours.error;
        (void)dump(folder.value, "hours", hours.value);
        auto days = provider.loadDays(order.dates);
        if (days.error)
            return days.error;
        (void)dump(folder.value, "days", days.value);
        auto categories = provider.loadCategories(order.categories);
        if (categories.error)
            return categories.error;
        (void)dump(folder.value, "categories", categories.value);

        auto domains_step = [&]() -> common::Error {
            auto domains = provider.loadDomains(order.domains);
            if (domains.error)
                return domains.error;
            (void)dump(folder.value, "domains", domains.value);
            auto domains_folder = makeFolder(folder.value, "domains");
            if (domains_folder.error)
                return domains_folder.error;
            const std::string narrowed = filter + " and " + column + " = " + std::to_string(entry.Id);
            for (const auto& domain : domains.value) {
                auto domain_folder = makeFolder(domains_folder.value, std::to_string(domain.Id));
                if (domain_folder.error)
                    return domain_folder.error;
                const domainDataProvider of_domain(base, base.drillDownLimit, domain.Id, domain.Value,
                                                   {domain.Hits, domain.Size}, narrowed);
                auto urls = of_domain.loadUrls(order.urls);
                if (urls.error)
                    return urls.error;
                (void)dump(domain_folder.value, "urls", urls.value);
                auto domain_hours = of_domain.loadHours(order.hours);
                if (domain_hours.error)
                    return domain_hours.error;
                (void)dump(domain_folder.value, "hours", domain_hours.value);
            }
            return {};
        };
        if (auto error = domains_step(); error && !domains_failed)
            domains_failed = error;
        base.updateProgress(step);
    }
    if (domains_failed)
        return domains_failed;
    base.finishProgress();
    return {};
}

// A group's list, empty when the group has no rows.
template <typename Record>
std::vector<Record> groupOf(const Grouped<Record>& groups, const GroupKey& key)
{
    const auto found = groups.find(key);
    return found == groups.end() ? std::vector<Record>{} : found->second;
}

// runClientReport with each level for all the listed entries at once; the
// files are the same. `Groups` (built from the base, the drill-down limit
// and the filter) reads the levels of many entries of its kind: hours,
// days, domains and categories (over its own categoryScope), and
// `load_first(groups, scopes)` the list of the other kind of client.
template <typename Groups, typename LoadList, typename LoadFirst>
common::Error runClientsGrouped(const BaseReporter& base, const std::string& outputDir,
                                const std::string& filter, const char* list_name, const char* column,
                                const char* first_name, const ClientOrders& order, LoadList&& load_list,
                                LoadFirst&& load_first)
{
    auto list = writeList(base, outputDir, list_name, load_list);
    if (list.error)
        return list.error;
    base.updateProgress(5);
    if (list.value.empty()) {
        base.finishProgress();
        return {};
    }
    std::vector<std::int64_t> ids;
    std::map<GroupKey, hitsAndSize> entry_totals;
    for (const auto& entry : list.value) {
        ids.push_back(entry.Id);
        entry_totals[{entry.Id}] = {entry.Hits, entry.Size};
    }
    const auto of_entry = [&](const GroupKey& key) { return entry_totals[{key[0]}]; };
    const Groups groups(base, base.drillDownLimit, filter);
    const std::vector<GroupScope> scopes{GroupScope{}.with(column, idsIn(column, ids))};
    // A failed level before the domains stops the run, as one entry's would.
    auto first = load_first(groups, scopes);
    if (first.error)
        return first.error;
    auto hours = groups.loadHours(scopes, order.hours);
    if (hours.error)
        return hours.error;
    auto days = groups.loadDays(scopes, order.dates);
    if (days.error)
        return days.error;
    auto categories = groups.loadCategories({Groups::categoryScope(ids)}, order.categories);
    if (categories.error)
        return categories.error;
    rateGroups(first.value, of_entry);
    rateGroups(hours.value, of_entry);
    rateGroups(days.value, of_entry);
    rateGroups(categories.value, of_entry);

    // The domains of every entry, then the URLs and hours of each (entry,
    // domain). A failed level leaves those files out for every entry and the
    // run ends non-zero.
    common::Error levels_failed;
    auto domains = groups.loadDomains(scopes, order.domains);
    Grouped<DomainUrlInfo> urls;
    Grouped<DomainHourlyInfo> domain_hours;
    if (domains.error) {
        levels_failed = domains.error;
    } else {
        rateGroups(domains.value, of_entry);
        std::vector<std::int64_t> tlds;
        for (const auto& [key, listed] : domains.value)
            for (const auto& domain : listed)
                tlds.push_back(domain.Id);
        std::sort(tlds.begin(), tlds.end());
        tlds.erase(std::unique(tlds.begin(), tlds.end()), tlds.end());
        const std::vector<GroupScope> pairs{scopes[0].with("tld_id", idsIn("tld_id", tlds))};
        auto loaded_urls =
            tlds.empty()
                ? common::Result<Grouped<DomainUrlInfo>>{}
                : userGroupsDataProvider(base, base.drillDownLimit, filter).loadUrls(pairs, order.urls);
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
    for (const auto& entry : list.value) {
        auto folder = makeFolder(outputDir, std::to_string(entry.Id));
        if (folder.error)
            return folder.error;
        (void)dump(folder.value, "detailed", entry); // write failures are logged by dump
        (void)dump(folder.value, first_name, groupOf(first.value, {entry.Id}));
        (void)dump(folder.value, "hours", groupOf(hours.value, {entry.Id}));
        (void)dump(folder.value, "days", groupOf(days.value, {entry.Id}));
        (void)dump(folder.value, "categories", groupOf(categories.value, {entry.Id}));
        if (!levels_failed) {
            const auto listed = groupOf(domains.value, {entry.Id});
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
                (void)dump(domain_folder.value, "urls", rated(groupOf(urls, {entry.Id, domain.Id})));
                (void)dump(domain_folder.value, "hours", rated(groupOf(domain_hours, {entry.Id, domain.Id})));
            }
        }
        base.updateProgress(step);
    }
    if (domains_failed)
        return domains_failed;
    base.finishProgress();
    return {};
}

} // namespace reporting
