/*
 * Reports the top categories by traffic and writes a drill-down tree below the list. The preset
 * order is turned into per-level orders by initialize, which run then uses for the list and each
 * level. The totals are loaded first because the category list needs them, and the tree is written
 * by either a grouped or a per-category route. The specific variant fixes the order and extends
 * the filter, then shares the same run.
 */
#include "templates/categories.h"

#include "engine/limiting_filter.h"
#include "providers/categories.h"
#include "providers/total.h"
#include "providers/users.h"
#include "templates/families.h"

namespace reporting {

common::Error categoriesOverallReport::initialize(const BaseReporter& base, const Params&)
{
    reporter_ = base;
    // An error from the order lookup is returned as it is, so run should follow only a successful
    // initialize.
    return itemOrders(order, orders_);
}

common::Error categoriesOverallReport::run(const std::string& outputDir)
{
    auto totals = TotalDataProvider(reporter_).loadHitsAndSize();
    if (totals.error)
        return totals.error;
    const categoriesDataProvider categories(reporter_, reporter_.recordLimit, filter);
    auto list = categories.loadCategoryList(totals.value, orders_.list);
    if (list.error)
        return list.error;
    if (auto error = dump(outputDir, "categories", list.value))
        return error;
    // A user's hours cover all of the user's traffic, whatever the category.
    if (groupedDrillDown)
        return writeItemsGrouped<categoryGroupsDataProvider>(reporter_, outputDir, list.value, orders_,
                                                             filter, false);
    // This route makes a provider for each category in turn. The inner lambda leaves with the
    // returned UserTree, so it copies the category's id instead of referring to the parameter.
    return writeItems<categoryDataProvider>(
        reporter_, outputDir, list.value, orders_, filter, [&](const CategoryInfo& category) {
            return UserTree{reporter_, orders_, filter, [&, id = category.Id](const userDataProvider& user) {
                                return user.loadCategoryDomains(id, orders_.domains);
                            }};
        });
}

common::Error categoriesSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    // The preset order is overwritten before the overall initialize reads it. There is no second
    // order member here, so no copy to the base is needed.
    order = "bandwidth";
    if (auto error = categoriesOverallReport::initialize(base, params))
        return error;
    auto limiting = createLimitingFilter(base, params);
    if (limiting.error)
        return limiting.error;
    // The limiting terms join the preset filter, which both the list and the drill-down receive;
    // the totals are loaded without it.
    filter += limiting.value;
    return {};
}

TemplateTypes categoryTemplateTypes()
{
    return {
        {"categoriesOverallReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<categoriesOverallReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
        {"categoriesSpecificReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<categoriesSpecificReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
    };
}

} // namespace reporting
