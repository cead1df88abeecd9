/*
 * Loads the hits and bytes of each day in the report's period with one grouped query and collects
 * them by date. A failure before the first row returns no totals. A failure later on returns the
 * days read so far together with the error, so a caller has to look at both.
 */
#include "providers/total.h"

#include "common/logging.h"

namespace reporting {

namespace {

const char* const total_query = "SELECT date, COUNT(id) AS hits, SUM(size_approx) AS size FROM monitor_event "
                                "WHERE date >= '%s' AND date <= '%s' GROUP BY date";

} // namespace

TotalDataProvider::TotalDataProvider(const BaseReporter& base) : BaseReporter(base)
{
    // Replaces the queries copied from the base, so this object knows just the one.
    queries = {{"totalHitAndSize", total_query}};
}

common::Result<hitsAndSizeByDate> TotalDataProvider::loadHitsAndSize() const
{
    const std::string start = startDate.String();
    const std::string end = endDate.String();
    auto rows = tracedQuery(FillQuery(queries.at("totalHitAndSize"), {start, end}));
    if (rows.error) {
        reportLog().Error("Cannot query total hits and sizes, '%s'", rows.error);
        return {{}, rows.error};
    }
    hitsAndSizeByDate totals;
    common::Error after;
    // first tells a query that failed at once from one that broke off after some rows.
    for (bool first = true;; first = false) {
        auto more = rows.value->Next();
        if (more.error) {
            if (first) {
                reportLog().Error("Cannot query total hits and sizes, '%s'", more.error);
                return {{}, more.error};
            }
            reportLog().Error("Error after finishing total hits and sizes '%s'", more.error);
            after = more.error;
            break;
        }
        if (!more.value)
            break;
        Date day;
        hitsAndSize sums;
        // The first failed column stops the reading of the rest, and a row that cannot be read
        // discards all the days collected.
        common::Error error = readInto(rows.value->Day(0), day);
        if (!error)
            error = readInto(rows.value->Int(1), sums.hits);
        if (!error)
            error = readInto(rows.value->Int(2), sums.size);
        if (error) {
            reportLog().Error("Error during reading total hits and sizes '%s'", error);
            return {{}, error};
        }
        totals.days[day.String()] = sums;
    }
    logTotals(totals.Size(), totals.Hits());
    return {std::move(totals), after};
}

void logTotals(std::int64_t size, std::int64_t hits)
{
    reportLog().Info("Total size '%d'", size);
    reportLog().Info("Total hits '%d'", hits);
}

} // namespace reporting
