#pragma once

#include "reporting/engine.h"

namespace reporting {

// The days of the period with their traffic, and the hours of the day summed
// over the period.
struct daysDataProvider : ProviderBase {
    daysDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<DayInfos> loadDayList(const hitsAndSizeByDate& total, const std::string& ordering) const;
    common::Result<HourInfos> loadHours(const hitsAndSizeByDate& total, const std::string& ordering) const;
};

// The traffic of one day by hour; rates are shares of that day.
struct dayDataProvider : ProviderBase {
    std::string value; // the day, YYYY-MM-DD
    hitsAndSize dayTotal;

    dayDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string value, hitsAndSize total,
                    std::string filter);

    common::Result<HourInfos> loadHours(const std::string& ordering) const;
};

} // namespace reporting
