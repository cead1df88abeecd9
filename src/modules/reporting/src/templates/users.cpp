/*
 * Builds the reports on users' traffic, either for everyone or narrowed by the job's lists.
 * initialize turns the requested order into one sort expression for each section, and run passes
 * these to the shared client report code together with callbacks that load the users and their
 * addresses. The specific report fixes its order and then reuses the overall initialize.
 */
#include "providers/users.h"

#include "templates/client_run.h"
#include "templates/families.h"
#include "templates/item_reports.h"

namespace reporting {

// Refuses an order other than "requests", "bandwidth" or "domains". The job's parameters are not
// read here, so the limiting filter is added by usersSpecificReport alone.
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
        // Domain counts rank just users and addresses here; domains and urls fall back to hits.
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
    // Both branches load the same user list. The grouped one loads addresses for many scopes in
    // one call, the other for one user at a time.
    if (groupedDrillDown)
        return runClientsGrouped<userGroupsDataProvider>(
            reporter_, outputDir, filter, "users", "user_name_id", "ips", orders,
            [&](const hitsAndSizeByDate& totals) {
                return usersDataProvider(reporter_, reporter_.recordLimit, filter)
                    .loadUserList(totals, _userListOrder);
            },
            [&](const userGroupsDataProvider& users, const std::vector<GroupScope>& scopes) {
                return users.loadIps(scopes, _ipsOrder);
            });
    return runClientReport(
        reporter_, outputDir, filter, "users", "user_name_id", orders,
        [&](const hitsAndSizeByDate& totals) {
            return usersDataProvider(reporter_, reporter_.recordLimit, filter)
                .loadUserList(totals, _userListOrder);
        },
        [&](const ClientInfo& user) {
            // The list is capped by recordLimit, each user's details by drillDownLimit.
            return userDataProvider(reporter_, reporter_.drillDownLimit, user.Id, user.Value,
                                    {user.Hits, user.Size}, filter);
        },
        [&](const userDataProvider& provider, const std::string& folder) -> common::Error {
            // A failed load ends the report, but a failed dump of the addresses does not.
            auto ips = provider.loadIps(_ipsOrder);
            if (ips.error)
                return ips.error;
            (void)dump(folder, "ips", ips.value);
            return {};
        });
}

common::Error usersSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    // Set before the call below, which picks the sort expressions from it.
    order = "domains";
    if (auto error = usersOverallReport::initialize(base, params))
        return error;
    usersOverallReport::filter = filter;
    // Appended after the assignment above, to the filter that usersOverallReport::run hands to its
    // providers.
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
