#pragma once

#include "reporting/engine.h"

namespace reporting {

// Per-day hits and sizes of the whole period, the denominators of the rates
// of every top list. The job's filter plays no part: in a narrowed report a
// rate is a share of all the traffic of the period.
struct TotalDataProvider : BaseReporter {
    // A copy of the template's base with the provider's own query.
    explicit TotalDataProvider(const BaseReporter& base);

    common::Result<hitsAndSizeByDate> loadHitsAndSize() const;
};

// Logs the period's totals as loadHitsAndSize does, for a report that takes
// them from its own lists.
void logTotals(std::int64_t size, std::int64_t hits);

} // namespace reporting
