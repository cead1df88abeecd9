/*
 * Writes the top policies and, through the shared item tree, the users, addresses, hours and days
 * of each. initialize stores the reporter and the sort expressions; run loads the totals, then the
 * list, writes it and leaves the rest to writeItemsGrouped or writeItems. Up to the list an error
 * ends the run at once; below it the tree goes on and returns the first failure.
 */
#include "templates/policies.h"

#include "providers/policies.h"
#include "providers/total.h"
#include "providers/users.h"
#include "templates/families.h"

namespace reporting {

common::Error policiesOverallReport::initialize(const BaseReporter& base, const Params&)
{
    reporter_ = base;
    return itemOrders(order, orders_);
}

common::Error policiesOverallReport::run(const std::string& outputDir)
{
    auto totals = TotalDataProvider(reporter_).loadHitsAndSize();
    if (totals.error)
        return totals.error;
    const policiesDataProvider policies(reporter_, reporter_.recordLimit, filter);
    auto list = policies.loadPolicyList(totals.value, orders_.list);
    if (list.error)
        return list.error;
    if (auto error = dump(outputDir, "policies", list.value))
        return error;
    // Below a policy everything, the users' hours too, stays within it.
    if (groupedDrillDown)
        return writeItemsGrouped<policyGroupsDataProvider>(reporter_, outputDir, list.value, orders_, filter,
                                                           true);
    // Reached when groupedDrillDown is cleared; it loads each policy's levels separately.
    return writeItems<policyDataProvider>(
        reporter_, outputDir, list.value, orders_, filter, [&](const PolicyInfo& policy) {
            // The condition keeps the user's domains, hours and URLs inside the policy, for
            // example " and policy_id = 3". The tree refers to reporter_ and orders_ without
            // copying them; both are members and outlast it.
            return UserTree{reporter_, orders_, filter + " and policy_id = " + std::to_string(policy.Id),
                            [&](const userDataProvider& user) { return user.loadDomains(orders_.domains); }};
        });
}

TemplateTypes policyTemplateTypes()
{
    return {
        {"policiesOverallReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<policiesOverallReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
    };
}

} // namespace reporting
