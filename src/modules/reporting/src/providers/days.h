#pragma once

#include "reporting/engine.h"

namespace reporting {

// A day of the period with its hours.
struct dayWithHours {
    DayInfo day;
    HourInfos hours; // rates are shares of the day
};

// The days of the period with their traffic, and the hours of the day summed
// over the period.
struct daysDataProvider : ProviderBase {
    daysDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    common::Result<DayInfos> loadDayList(const hitsAndSizeByDate& total, const std::string& ordering) const;
    common::Result<HourInfos> loadHours(const hitsAndSizeByDate& total, const std::string& ordering) const;

    // What loadDayList(total, "date") and, for each listed day, the hours of
    // a dayDataProvider ordered by "hour" give, from one pass over the
    // period's events instead of a grouping query per day. Without `total`
    // the rates are shares of the events read: with an empty filter those
    // are the whole traffic of the period, so no separate totals query is
    // needed.
    common::Result<std::vector<dayWithHours>> loadDaysWithHours(const hitsAndSizeByDate* total) const;
    // What loadHours(total, "hour") gives, from one pass; `total` as above.
    common::Result<HourInfos> loadHoursInOnePass(const hitsAndSizeByDate* total) const;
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
