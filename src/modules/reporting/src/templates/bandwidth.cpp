#include "templates/bandwidth.h"

#include "common/files.h"
#include "common/logging.h"
#include "engine/limiting_filter.h"
#include "providers/days.h"
#include "providers/total.h"
#include "templates/families.h"

namespace reporting {

namespace {

common::Error invalid_ordering(const std::string& order)
{
    const auto message = common::FormatMessage("Invalid ordering in query '%s'", {order});
    reportLog().Error("%s", message);
    return common::Error(message);
}

// Appends the job's limiting filter to a specific template's filter.
common::Error narrow(const BaseReporter& base, const Params& params, std::string& filter)
{
    auto limiting = createLimitingFilter(base, params);
    if (limiting.error)
        return limiting.error;
    filter += limiting.value;
    return {};
}

} // namespace

common::Error daysBandwidthOverallReport::initialize(const BaseReporter& base, const Params&)
{
    reporter_ = base;
    if (order != "bandwidth")
        return invalid_ordering(order);
    // Both lists come out in time order.
    _hoursOrder = "hour";
    _datesOrder = "date";
    return {};
}

common::Error daysBandwidthOverallReport::run(const std::string& outputDir)
{
    auto totals = TotalDataProvider(reporter_).loadHitsAndSize();
    if (totals.error)
        return totals.error;
    const daysDataProvider days(reporter_, reporter_.recordLimit, filter);
    auto list = days.loadDayList(totals.value, _datesOrder);
    if (list.error)
        return list.error;
    if (auto error = dump(outputDir, "days", list.value))
        return error;
    reporter_.updateProgress(5);
    const double step = list.value.empty() ? 0 : 95.0 / static_cast<double>(list.value.size());
    for (const auto& day : list.value) {
        const std::string date = day.Date.String();
        const dayDataProvider hours(reporter_, reporter_.drillDownLimit, date, {day.Hits, day.Size}, filter);
        auto folder = common::MakeDirectoryIfNotExists(outputDir, date);
        if (folder.error) {
            reportLog().Critical("Cannot create directory '%s', '%s'", folder.value, folder.error);
            return folder.error;
        }
        (void)dump(folder.value, "detailed", day); // logged by dump; the run goes on
        auto by_hour = hours.loadHours(_hoursOrder);
        if (by_hour.error)
            return by_hour.error;
        (void)dump(folder.value, "hours", by_hour.value);
        reporter_.updateProgress(step);
    }
    reporter_.finishProgress();
    return {};
}

common::Error daysBandwidthSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    daysBandwidthOverallReport::order = order;
    if (auto error = daysBandwidthOverallReport::initialize(base, params))
        return error;
    return narrow(base, params, filter);
}

common::Error hoursBandwidthOverallReport::initialize(const BaseReporter& base, const Params&)
{
    reporter_ = base;
    if (order != "bandwidth")
        return invalid_ordering(order);
    _hoursOrder = "hour";
    return {};
}

common::Error hoursBandwidthOverallReport::run(const std::string& outputDir)
{
    auto totals = TotalDataProvider(reporter_).loadHitsAndSize();
    if (totals.error)
        return totals.error;
    reporter_.updateProgress(5);
    const daysDataProvider days(reporter_, reporter_.recordLimit, filter);
    auto list = days.loadHours(totals.value, _hoursOrder);
    if (list.error)
        return list.error;
    if (auto error = dump(outputDir, "hours", list.value))
        return error;
    reporter_.finishProgress();
    return {};
}

common::Error hoursBandwidthSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    hoursBandwidthOverallReport::order = order;
    if (auto error = hoursBandwidthOverallReport::initialize(base, params))
        return error;
    return narrow(base, params, filter);
}

TemplateTypes bandwidthTemplateTypes()
{
    return {
        {"daysBandwidthOverallReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<daysBandwidthOverallReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
        {"daysBandwidthSpecificReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<daysBandwidthSpecificReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
        {"hoursBandwidthOverallReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<hoursBandwidthOverallReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
        {"hoursBandwidthSpecificReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<hoursBandwidthSpecificReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
    };
}

} // namespace reporting
