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

// What the provider of one item (a category, domain, policy or user)
// starts from: the provider frame with the item's id, its name as listed
// and its own traffic, against which its rows are rated.
struct ItemProviderBase : ProviderBase {
    std::int64_t id;
    std::string value;
    hitsAndSize total;

    ItemProviderBase(const BaseReporter& reporter, const QueryMap& queries, std::int64_t limit,
                     std::int64_t item, std::string name, hitsAndSize own, std::string filter)
        : ProviderBase(reporter, queries, limit, std::move(filter)), id(item), value(std::move(name)),
          total(own)
    {
    }

    // The loader's rows of this item: its query filled with the period, the
    // id and `ordering`.
    template <typename Record>
    common::Result<std::vector<Record>> load(const ItemLoader<Record>& loader,
                                             const std::string& ordering) const
    {
        return loadItem(*this, loader, {start, end, id, ordering}, total);
    }
};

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

// A row that leads with a name (NULL or empty reads "-") and an id, then the
// four sums, then the integer columns `counts`.
template <typename Record>
common::Error readNamedRow(Rows& rows, Record& record, std::initializer_list<std::int64_t Record::*> counts)
{
    common::Error error;
    (error = readInto(rows.Name(0), record.Value)) || (error = readInto(rows.Int(1), record.Id)) ||
        (error = readSums(rows, 2, record)) || (error = readCounts<Record>(rows, 6, record, counts));
    return error;
}

// A user or an address of an item: name, id, the four sums, policies.
inline common::Error readClient(Rows& rows, DomainClientInfo& record)
{
    return readNamedRow<DomainClientInfo>(rows, record, {&DomainClientInfo::Policies});
}

// A list of the period (its query filled with the period and `ordering`)
// whose rows are named rows with `counts`; rates are shares of all the
// traffic of the period, `total`.
template <typename Record>
common::Result<std::vector<Record>> loadNamedList(const ProviderBase& provider, const char* query,
                                                  const std::string& ordering, const hitsAndSizeByDate& total,
                                                  const LoadMessages& messages,
                                                  std::initializer_list<std::int64_t Record::*> counts)
{
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<Record>(provider, query, {provider.start, provider.end, ordering}, messages,
                               [&](Rows& rows, Record& record) {
                                   auto error = readNamedRow(rows, record, counts);
                                   rateAgainst(record, whole);
                                   return error;
                               });
}

// What the providers of many items at once start from: the frame, the
// drill-down limit and the event filter, and their loads over scopes.
struct GroupsProviderBase {
    const BaseReporter& base;
    std::int64_t limit;
    std::string filter;

    GroupsProviderBase(const BaseReporter& reporter, std::int64_t drillDown, std::string eventFilter)
        : base(reporter), limit(drillDown), filter(std::move(eventFilter))
    {
    }

    template <typename Record>
    common::Result<Grouped<Record>> load(const std::vector<GroupScope>& scopes,
                                         const ItemLoader<Record>& loader, const std::string& ordering) const
    {
        return loadItems(base, limit, filter, scopes, loader, ordering);
    }
};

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
