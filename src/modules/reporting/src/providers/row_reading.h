#pragma once

// Pieces the item providers share: the four sums every aggregation selects,
// reading them into a record, and a loader that leaves out the rows it
// cannot read instead of dropping the whole list.

#include "reporting/engine.h"

#include <utility>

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
    for (auto* field : {&record.Hits, &record.Offensive, &record.Unproductive, &record.Size})
        if (auto error = readInto(rows.Int(first++), *field))
            return error;
    record.HitsRate = Rate(record.Hits, total.hits);
    record.SizeRate = Rate(record.Size, total.size);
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

// A URL row: host, path and query as plain texts (NULL cannot be read),
// then the four sums.
inline common::Error readUrl(Rows& rows, DomainUrlInfo& r, const hitsAndSize& total)
{
    for (auto [column, field] : {std::pair{0, &r.Host}, std::pair{1, &r.Path}, std::pair{2, &r.Query}})
        if (auto error = readInto(rows.Text(column), *field))
            return error;
    return readSums(rows, 3, r, total);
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

// As loadRecords, but a row that cannot be read is logged and left out, and
// reading goes on with the next one.
template <typename Record, typename Fill>
common::Result<std::vector<Record>> loadRecordsSkipping(const ProviderBase& provider, const std::string& name,
                                                        std::initializer_list<QueryArg> args,
                                                        const LoadMessages& messages, Fill&& fill)
{
    auto rows = provider.run(name, args, messages.query);
    if (rows.error)
        return {{}, rows.error};
    std::vector<Record> out;
    for (bool first = true;; first = false) {
        auto more = rows.value->Next();
        if (more.error) {
            reportLog().Error(first ? messages.query : messages.after, more.error);
            return {{}, more.error};
        }
        if (!more.value)
            break;
        Record record{};
        if (auto error = fill(*rows.value, record)) {
            reportLog().Error(messages.row, error);
            continue;
        }
        out.push_back(std::move(record));
    }
    return out;
}

} // namespace reporting
