/*
 * Writes the top client addresses with their drill-down files, handing the shared client runners
 * the parts that are specific to addresses: how to load the list, and how to load the users of an
 * address. initialize must come first, as run passes on the sort expressions it sets. The specific
 * report keeps the same run with a fixed order and a filter narrowed by the job.
 */
#include "providers/ip_provider.h"
#include "templates/client_run.h"
#include "templates/families.h"
#include "templates/item_reports.h"

namespace reporting {

common::Error ipsOverallReport::initialize(const BaseReporter& base, const Params&)
{
    reporter_ = base;
    _hoursOrder = "hour";
    _datesOrder = "date";
    if (order == "requests") {
        _ipListOrder = _usersOrder = _categoriesOrder = _domainsOrder = _urlsOrder = "hits desc";
    } else if (order == "bandwidth") {
        _ipListOrder = _usersOrder = _categoriesOrder = _domainsOrder = _urlsOrder = "size desc";
    } else if (order == "domains") {
        // The list and the users rank by their count of "tlds", while categories, domains and URLs
        // sort by their own value.
        _ipListOrder = _usersOrder = "tlds desc";
        _categoriesOrder = "monitor_categories.value";
        _domainsOrder = "monitor_tld.value";
        _urlsOrder = "monitor_path.value";
    } else {
        return invalidOrdering(order);
    }
    return {};
}

common::Error ipsOverallReport::run(const std::string& outputDir)
{
    // Filled by position from five strings, so a swapped pair would still compile and sort the
    // wrong files.
    const ClientOrders orders{_hoursOrder, _datesOrder, _categoriesOrder, _domainsOrder, _urlsOrder};
    // The default path: users are loaded for a set of scopes in one call. Clearing
    // groupedDrillDown selects the path below, which asks a provider per address.
    if (groupedDrillDown)
        return runClientsGrouped<ipGroupsDataProvider>(
            reporter_, outputDir, filter, "ips", "user_ip_id", "users", orders,
            [&](const hitsAndSizeByDate& totals) {
                return ipsDataProvider(reporter_, reporter_.recordLimit, filter)
                    .loadIpList(totals, _ipListOrder);
            },
            [&](const ipGroupsDataProvider& ips, const std::vector<GroupScope>& scopes) {
                return ips.loadUsers(scopes, _usersOrder);
            });
    return runClientReport(
        reporter_, outputDir, filter, "ips", "user_ip_id", orders,
        [&](const hitsAndSizeByDate& totals) {
            return ipsDataProvider(reporter_, reporter_.recordLimit, filter).loadIpList(totals, _ipListOrder);
        },
        [&](const ClientInfo& address) {
            return ipDataProvider(reporter_, reporter_.drillDownLimit, address.Id, address.Value,
                                  {address.Hits, address.Size}, filter);
        },
        [&](const ipDataProvider& provider, const std::string& folder) -> common::Error {
            // The step that address reports add to the shared run. A failed load goes back to the
            // runner, while a failed write does not.
            auto users = provider.loadUsers(_usersOrder);
            if (users.error)
                return users.error;
            (void)dump(folder, "users", users.value);
            return {};
        });
}

common::Error ipsSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    order = "bandwidth";
    if (auto error = ipsOverallReport::initialize(base, params))
        return error;
    // This class declares its own filter, which hides the inherited one. The maker fills the
    // hiding field but run reads the inherited one, so without this copy a preset such as "and
    // offensive=1" would be lost. Appending to the copy leaves the preset itself unchanged.
    ipsOverallReport::filter = filter;
    return appendLimitingFilter(base, params, ipsOverallReport::filter);
}

TemplateTypes ipTemplateTypes()
{
    return {
        {"ipsOverallReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<ipsOverallReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
        {"ipsSpecificReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<ipsSpecificReport>();
             // Sets the derived class's field, not the one run reads; initialize carries it over.
             made->filter = presets.filter;
             return made;
         }},
    };
}

} // namespace reporting
