#pragma once

// The run shared by the user and the client-address reports: the list, then
// per entry its folder, "detailed", one list of the other kind of client
// (addresses of a user, users of an address), hours, days, categories and
// the domains step with each domain's URLs and hours.

#include "providers/domains.h"
#include "providers/total.h"
#include "templates/steps.h"

namespace reporting {

struct ClientOrders {
    std::string hours, dates, categories, domains, urls;
};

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
    auto totals = TotalDataProvider(base).loadHitsAndSize();
    if (totals.error)
        return totals.error;
    auto list = load_list(totals.value);
    if (list.error)
        return list.error;
    if (auto error = dump(outputDir, list_name, list.value))
        return error;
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

} // namespace reporting
