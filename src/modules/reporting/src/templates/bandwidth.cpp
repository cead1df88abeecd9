/*
 * Builds traffic reports over time, either per day with the hours of each day or per hour of the
 * day. A factory fills in the preset order and filter, then initialize must run before run, since
 * it stores the base reporter, checks the order and sets the list orders. The specific variants
 * reuse the overall run and only extend the filter. That filter also decides whether the period's
 * totals are loaded by a separate query or come from the listed entries.
 */
#include "templates/bandwidth.h"

#include "common/files.h"
#include "common/logging.h"
#include "engine/limiting_filter.h"
#include "providers/days.h"
#include "providers/total.h"
#include "templates/families.h"

#include <optional>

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
    // The filter is extended only after the limiting part was built without error. It is appended
    // rather than replaced, so the preset conditions stay, and a second initialize on one object
    // would add the terms again.
    auto limiting = createLimitingFilter(base, params);
    if (limiting.error)
        return limiting.error;
    filter += limiting.value;
    return {};
}

// The totals are the unfiltered per-day sums. With no filter a report's
// lists read every event of the period, so their own sums are the totals and
// nothing is loaded apart: an empty value, and the sums are logged as the
// total provider logs them once the list is read.
common::Result<std::optional<hitsAndSizeByDate>> totals_apart(const BaseReporter& base,
                                                              const std::string& filter)
{
    if (filter.empty())
        return std::optional<hitsAndSizeByDate>();
    auto loaded = TotalDataProvider(base).loadHitsAndSize();
    if (loaded.error)
        return {{}, loaded.error};
    return std::optional<hitsAndSizeByDate>(std::move(loaded.value));
}

template <typename Records>
void log_read_totals(const std::optional<hitsAndSizeByDate>& totals, const Records& records)
{
    if (totals)
        return;
    // Two records with 3 and 4 hits and sizes 100 and 50 are logged as 7 hits and size 150.
    // logTotals takes the size first.
    hitsAndSize read;
    for (const auto& record : records) {
        read.hits += record.Hits;
        read.size += record.Size;
    }
    logTotals(read.size, read.hits);
}

} // namespace

common::Error daysBandwidthOverallReport::initialize(const BaseReporter& base, const Params&)
{
    reporter_ = base;
    // Bandwidth is the only order accepted; an empty preset is refused too.
    if (order != "bandwidth")
        return invalid_ordering(order);
    // Both lists come out in time order.
    _hoursOrder = "hour";
    _datesOrder = "date";
    return {};
}

common::Error daysBandwidthOverallReport::run(const std::string& outputDir)
{
    // Both lists are read in one pass, in the time order that _datesOrder
    // and _hoursOrder give.
    auto totals = totals_apart(reporter_, filter);
    if (totals.error)
        return totals.error;
    const daysDataProvider days(reporter_, reporter_.recordLimit, filter);
    // A null pointer tells the provider that no separate totals were loaded. Otherwise it points
    // into the optional, which lives until run returns.
    auto list = days.loadDaysWithHours(totals.value ? &*totals.value : nullptr);
    if (list.error)
        return list.error;
    // The "days" file holds the days alone, so they are copied out of the pairs; the hours go to
    // each day's own folder below.
    DayInfos day_list;
    day_list.reserve(list.value.size());
    for (const auto& entry : list.value)
        day_list.push_back(entry.day);
    log_read_totals(totals.value, day_list);
    // A failed write of the main list ends the run, while failed writes inside the day folders do
    // not.
    if (auto error = dump(outputDir, "days", day_list))
        return error;
    reporter_.updateProgress(5);
    // The first 5 percent covers loading and the list, and the days share the other 95. With 19
    // days each adds 5, which ends at 100; an empty list takes 0 to avoid dividing by zero.
    const double step = list.value.empty() ? 0 : 95.0 / static_cast<double>(list.value.size());
    for (const auto& [day, hours] : list.value) {
        const std::string date = day.Date.String();
        // Each day gets a folder named after its date, and failing to make one stops the run with
        // the later days unwritten.
        auto folder = common::MakeDirectoryIfNotExists(outputDir, date);
        if (folder.error) {
            reportLog().Critical("Cannot create directory '%s', '%s'", folder.value, folder.error);
            return folder.error;
        }
        (void)dump(folder.value, "detailed", day); // logged by dump; the run goes on
        (void)dump(folder.value, "hours", hours);
        reporter_.updateProgress(step);
    }
    reporter_.finishProgress();
    return {};
}

common::Error daysBandwidthSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    // This class declares its own order, which hides the inherited one, and the factory sets only
    // the derived member. Without the copy the overall initialize would see an empty order and
    // refuse it. The filter is inherited and needs no copy.
    daysBandwidthOverallReport::order = order;
    if (auto error = daysBandwidthOverallReport::initialize(base, params))
        return error;
    // The narrowing comes last, so a refused order leaves the filter untouched.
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
    // One pass, in the hour order that _hoursOrder gives.
    auto totals = totals_apart(reporter_, filter);
    if (totals.error)
        return totals.error;
    // Progress moves before the query here, as the single list has no per-entry steps;
    // finishProgress does the rest after the write.
    reporter_.updateProgress(5);
    const daysDataProvider days(reporter_, reporter_.recordLimit, filter);
    auto list = days.loadHoursInOnePass(totals.value ? &*totals.value : nullptr);
    if (list.error)
        return list.error;
    // The read sums are logged before the write, so they appear even if the dump fails.
    log_read_totals(totals.value, list.value);
    if (auto error = dump(outputDir, "hours", list.value))
        return error;
    reporter_.finishProgress();
    return {};
}

common::Error hoursBandwidthSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    // As in the daily variant, the hidden base member must be filled before the overall check
    // reads it.
    hoursBandwidthOverallReport::order = order;
    if (auto error = hoursBandwidthOverallReport::initialize(base, params))
        return error;
    return narrow(base, params, filter);
}

TemplateTypes bandwidthTemplateTypes()
{
    // Each entry maps a template name to a function that makes a fresh report, so no state passes
    // between runs. The presets only fill fields; an unsupported order is reported later by
    // initialize.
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
             // The static type is the derived class, so order below is its own member and not the
             // one the overall run checks.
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
