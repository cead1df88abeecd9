#pragma once

// Pieces the item providers share: the four sums every aggregation selects,
// reading them into a record, and a loader that leaves out the rows it
// cannot read instead of dropping the whole list.

#include "providers/rows.h"
#include "reporting/engine.h"

// Selected as columns n to n+3 of every aggregation.
#define HV_REPORT_FOUR_SUMS                                                                                  \
    "COUNT(id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, "                    \
    "SUM(size_approx) AS size"

// The period: the report's first and last day, both included.
#define HV_REPORT_PERIOD "date >= '%s' and date <= '%s'"

namespace reporting {

// Hits, offensive, unproductive and size from columns `first` on, then the
// rates against `total`.
template <typename Record>
common::Error readSums(Rows& rows, int first, Record& record, const hitsAndSize& total)
{
    if (auto error = readSums(rows, first, record))
        return error;
    rateAgainst(record, total);
    return {};
}

// Reads integer columns into fields, in order, from column `first`.
inline common::Error readInts(Rows& rows, int first, std::initializer_list<std::int64_t*> fields)
{
    for (auto* field : fields)
        if (auto error = readInto(rows.Int(first++), *field))
            return error;
    return {};
}

// A category name: NULL (no category) reads "-", an empty name stays empty.
inline common::Result<std::string> categoryName(Rows& rows, int column)
{
    if (rows.IsNull(column))
        return std::string("-");
    return rows.Text(column);
}

// The three messages of a loader whose texts name an id before the error.
struct IdMessages {
    std::string query, row, after;
    IdMessages(const char* query_head, const char* row_head, const char* after_head, std::int64_t id)
        : query(query_head + std::to_string(id) + "', '%s'"), row(row_head + std::to_string(id) + "', '%s'"),
          after(after_head + std::to_string(id) + "', '%s'")
    {
    }
    LoadMessages messages() const { return {query.c_str(), row.c_str(), after.c_str()}; }
};

} // namespace reporting
