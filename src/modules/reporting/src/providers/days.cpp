#include "providers/days.h"

#include "common/logging.h"

namespace reporting {

namespace {

#define HV_FOUR_SUMS                                                                                         \
    "COUNT(id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, "                    \
    "SUM(size_approx) AS size, "
#define HV_FIVE_COUNTS                                                                                       \
    "COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, COUNT(DISTINCT tld_id) AS "    \
    "tlds, "                                                                                                 \
    "COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT user_ip_id) AS ips "

const QueryMap days_queries = {
    {"dayList", "SELECT date, " HV_FOUR_SUMS HV_FIVE_COUNTS "FROM monitor_event "
                "WHERE date >= '%s' AND date <= '%s' {{EVENT_FILTER}} GROUP BY date ORDER BY %s"},
    {"hourList", "SELECT hour, " HV_FOUR_SUMS HV_FIVE_COUNTS "FROM monitor_event "
                 "WHERE date >= '%s' AND date <= '%s' {{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
};

const QueryMap day_queries = {
    {"hours", "SELECT hour as hour, " HV_FOUR_SUMS HV_FIVE_COUNTS "FROM monitor_event "
              "WHERE date = '%s' {{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
};

#undef HV_FOUR_SUMS
#undef HV_FIVE_COUNTS

// Columns 1 to 9: the four sums and the five counts, rated against `total`.
common::Error read_sums(Rows& rows, DayInfo& record, const hitsAndSize& total)
{
    common::Error error;
    for (auto [column, field] :
         {std::pair{1, &record.Hits}, std::pair{2, &record.Offensive}, std::pair{3, &record.Unproductive},
          std::pair{4, &record.Size}, std::pair{5, &record.Policies}, std::pair{6, &record.Hosts},
          std::pair{7, &record.Tlds}, std::pair{8, &record.Users}, std::pair{9, &record.Ips}})
        if ((error = readInto(rows.Int(column), *field)))
            return error;
    record.HitsRate = Rate(record.Hits, total.hits);
    record.SizeRate = Rate(record.Size, total.size);
    return {};
}

common::Error read_hour(Rows& rows, HourInfo& record, const hitsAndSize& total)
{
    if (auto error = readInto(rows.Int(0), record.Hour))
        return error;
    return read_sums(rows, record, total);
}

} // namespace

daysDataProvider::daysDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, days_queries, limit, std::move(filter))
{
}

common::Result<DayInfos> daysDataProvider::loadDayList(const hitsAndSizeByDate& total,
                                                       const std::string& ordering) const
{
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<DayInfo>(*this, "dayList", {start, end, ordering},
                                {"Error loading day list '%s'", "Error during loading day list '%s'",
                                 "Error after loading day list '%s'"},
                                [&](Rows& rows, DayInfo& record) -> common::Error {
                                    if (auto error = readInto(rows.Day(0), record.Date))
                                        return error;
                                    return read_sums(rows, record, whole);
                                });
}

common::Result<HourInfos> daysDataProvider::loadHours(const hitsAndSizeByDate& total,
                                                      const std::string& ordering) const
{
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<HourInfo>(
        *this, "hourList", {start, end, ordering},
        {"Error loading hour list '%s'", "Error during loading hour list '%s'",
         "Error after loading hour list '%s'"},
        [&](Rows& rows, HourInfo& record) { return read_hour(rows, record, whole); });
}

dayDataProvider::dayDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string day,
                                 hitsAndSize total, std::string filter)
    : ProviderBase(reporter, day_queries, limit, std::move(filter)), value(std::move(day)), dayTotal(total)
{
}

common::Result<HourInfos> dayDataProvider::loadHours(const std::string& ordering) const
{
    return loadRecords<HourInfo>(
        *this, "hours", {value, ordering},
        {"Cannot load hours '%s'", "Error during loading hours '%s'", "Error after loading hours '%s'"},
        [&](Rows& rows, HourInfo& record) { return read_hour(rows, record, dayTotal); });
}

} // namespace reporting
