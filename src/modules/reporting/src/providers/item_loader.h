#pragma once

// The one loader of the item providers: each list they give (a category's
// users, a domain's hours, ...) is a table row naming its query, the same
// rows for many items at once, its log messages, what a row that cannot be
// read does, and how a row fills a record. Rates are set here, against the
// item's total, so the fillers only read columns.

#include "providers/grouped.h"
#include "providers/rows.h"

namespace reporting {

template <typename Record>
struct ItemLoader {
    const char* query;    // the name in the provider's query map
    GroupedLevel grouped; // the rows of many items at once
    LoadMessages messages;
    BadRow bad;
    common::Error (*fill)(Rows&, Record&);
};

// The rows of one item: `query` (the loader's own unless named) filled with
// `args`, with rates against `total`.
template <typename Record>
common::Result<std::vector<Record>> loadItem(const ProviderBase& provider, const ItemLoader<Record>& loader,
                                             std::initializer_list<QueryArg> args, const hitsAndSize& total,
                                             const char* query = nullptr)
{
    return loadRecords<Record>(
        provider, query ? query : loader.query, args, loader.messages,
        [&](Rows& rows, Record& record) {
            auto error = loader.fill(rows, record);
            rateAgainst(record, total);
            return error;
        },
        {}, loader.bad);
}

// The rows of every item in `scopes`, keyed by the scopes' keys; rates are
// the caller's (see rateGroups).
template <typename Record>
common::Result<Grouped<Record>> loadItems(const BaseReporter& base, std::int64_t limit,
                                          const std::string& filter, const std::vector<GroupScope>& scopes,
                                          const ItemLoader<Record>& loader, const std::string& ordering)
{
    return loadGrouped<Record>(base, limit, filter, scopes, loader.grouped, ordering, loader.messages,
                               loader.bad, loader.fill);
}

// Fills a per-day row: the day, then the rest with `more`.
template <typename Record, common::Error (*more)(Rows&, Record&)>
common::Error readDayRow(Rows& rows, Record& record)
{
    if (auto error = readInto(rows.Day(0), record.Date))
        return error;
    return more(rows, record);
}

// Fills a per-hour row: the hour, then the rest with `more`.
template <typename Record, common::Error (*more)(Rows&, Record&)>
common::Error readHourRow(Rows& rows, Record& record)
{
    if (auto error = readInto(rows.Int(0), record.Hour))
        return error;
    return more(rows, record);
}

} // namespace reporting
