#pragma once

// Column readers the data providers share: the four sums with their rates,
// and a loader that leaves out the rows it cannot read.

#include "reporting/engine.h"

namespace reporting {

// Columns `first` to `first + 3`: hits, offensive, unproductive and size.
template <typename Record>
common::Error readSums(Rows& rows, int first, Record& record)
{
    common::Error error;
    (error = readInto(rows.Int(first), record.Hits)) ||
        (error = readInto(rows.Int(first + 1), record.Offensive)) ||
        (error = readInto(rows.Int(first + 2), record.Unproductive)) ||
        (error = readInto(rows.Int(first + 3), record.Size));
    return error;
}

// The record's shares of `total`.
template <typename Record>
void rateAgainst(Record& record, const hitsAndSize& total)
{
    record.HitsRate = Rate(record.Hits, total.hits);
    record.SizeRate = Rate(record.Size, total.size);
}

// Reads integer columns into fields, in order from column `first`.
template <typename Record>
common::Error readCounts(Rows& rows, int first, Record& record,
                         std::initializer_list<std::int64_t Record::*> fields)
{
    for (auto field : fields)
        if (auto error = readInto(rows.Int(first++), record.*field))
            return error;
    return {};
}

// A URL row: host, path and query (plain texts, so a NULL one makes the row
// unreadable), then the four sums.
common::Error readUrl(Rows& rows, DomainUrlInfo& record, const hitsAndSize& total);

// As loadRecords, but a row that cannot be read is logged with the row
// message and left out, and reading goes on.
template <typename Record, typename Fill>
common::Result<std::vector<Record>> loadRecordsSkipping(const ProviderBase& provider, const std::string& name,
                                                        std::initializer_list<QueryArg> args,
                                                        const LoadMessages& messages, Fill&& fill)
{
    return loadRecords<Record>(provider, name, args, messages, std::forward<Fill>(fill), {}, BadRow::Skipped);
}

} // namespace reporting
