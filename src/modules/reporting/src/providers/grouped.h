#pragma once

// One drill-down level for many items at once. Where a template would ask
// one query per item (per category, per user of a category, per domain of
// such a user), one query groups the rows by the item's keys as well and
// cuts each group at the limit with ROW_NUMBER(), so each group's rows are
// exactly those the query of that item alone gives, in the same order.
// The rows lead with the keys; after them a row reads as the single-item
// row, so the same readers fill the records.

#include "reporting/engine.h"

#include <map>
#include <string_view>
#include <vector>

namespace reporting {

// Where the events of a set of groups come from: the FROM text, the key
// expressions naming an event's group (outermost first), and a condition
// ANDed after the period and before the event filter. Only ids are ever
// written into these texts.
struct GroupScope {
    std::string from = "FROM monitor_event ";
    std::vector<std::string> keys;
    std::string condition;

    // This scope with one more key and condition.
    GroupScope with(std::string key, std::string more) const
    {
        GroupScope out = *this;
        out.keys.push_back(std::move(key));
        out.condition += more;
        return out;
    }
};

// " AND <column> IN (<ids>)"; ids are numbers the store gave.
std::string idsIn(std::string_view column, const std::vector<std::int64_t>& ids);

// One level's query text. Ranked: the aggregation `inner` (its columns
// after the keys), grouped by the keys and `by`, as the derived table
// `filtered`; then `joins`, the row's `columns` as the single-item query
// selects them, and each group cut at the limit in the order
// "<ordering>, <ties>". Not ranked: `columns` grouped by the keys and `by`,
// each group whole, in the ordering.
struct GroupedLevel {
    bool ranked = false;
    std::string_view columns;
    std::string_view by;
    std::string_view inner = {};
    std::string_view joins = {};
    std::string_view ties = {};
};

// The query of `level` over `scope`, ready for FillQuery with the ordering
// and the period's days.
std::string groupedQuery(const GroupScope& scope, const GroupedLevel& level);

using GroupKey = std::vector<std::int64_t>;
template <typename Record>
using Grouped = std::map<GroupKey, std::vector<Record>>;

// Runs `level` over each scope and reads each row, after its keys, with
// `fill` (Rows&, Record&) -> Error into its group's list; a bad row is
// handled as `bad` says, as in the single-item loader. Rates are left to
// the caller, who knows each group's total.
template <typename Record, typename Fill>
common::Result<Grouped<Record>> loadGrouped(const BaseReporter& base, std::int64_t limit,
                                            const std::string& filter, const std::vector<GroupScope>& scopes,
                                            const GroupedLevel& level, const std::string& ordering,
                                            const LoadMessages& messages, BadRow bad, Fill&& fill)
{
    Grouped<Record> out;
    for (const auto& scope : scopes) {
        const ProviderBase provider(base, {{"grouped", groupedQuery(scope, level)}}, limit, filter);
        const auto keys = static_cast<int>(scope.keys.size());
        const auto read = [&](Rows& rows) -> common::Error {
            rows.StartAt(0);
            GroupKey key(scope.keys.size());
            for (int i = 0; i < keys; ++i)
                if (auto failed = readInto(rows.Int(i), key[static_cast<std::size_t>(i)]))
                    return failed;
            rows.StartAt(keys);
            Record record{};
            if (auto failed = fill(rows, record))
                return failed;
            out[key].push_back(std::move(record));
            return {};
        };
        const auto error = level.ranked
                               ? forEachRow(provider, "grouped", {ordering, provider.start, provider.end},
                                            messages, bad, read)
                               : forEachRow(provider, "grouped", {provider.start, provider.end, ordering},
                                            messages, bad, read);
        if (error)
            return {{}, error};
    }
    return out;
}

// Sets the rates of every record against its group's total, which
// `total(key)` gives.
template <typename Record, typename Total>
void rateGroups(Grouped<Record>& groups, Total&& total)
{
    for (auto& [key, records] : groups) {
        const hitsAndSize whole = total(key);
        for (auto& record : records) {
            record.HitsRate = Rate(record.Hits, whole.hits);
            record.SizeRate = Rate(record.Size, whole.size);
        }
    }
}

} // namespace reporting
