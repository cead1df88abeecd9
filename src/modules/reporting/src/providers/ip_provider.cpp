#include "providers/ip_provider.h"

#include "providers/host_categories.h"
#include "providers/id_lookups.h"
#include "providers/row_reading.h"

namespace reporting {

namespace {

#define SUMS HV_REPORT_FOUR_SUMS
#define PERIOD HV_REPORT_PERIOD

const QueryMap ips_queries = {
    {"ipList", "SELECT monitor_userip.value as user_ip, filtered.* FROM (SELECT user_ip_id, " SUMS
               ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds FROM monitor_event "
               "WHERE " PERIOD " {{EVENT_FILTER}} GROUP BY user_ip_id) AS filtered JOIN monitor_userip ON "
               "monitor_userip.id = user_ip_id "
               "ORDER BY %s LIMIT {{LMT}}"},
};

const QueryMap ip_queries = {
    {"ipUsers",
     "SELECT monitor_username.value as user_name, filtered.* FROM (SELECT user_name_id, " SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds FROM monitor_event "
     "WHERE " PERIOD
     " and user_ip_id = %d {{EVENT_FILTER}} GROUP BY user_name_id) AS filtered JOIN monitor_username ON "
     "user_name_id = monitor_username.id ORDER BY %s LIMIT {{LMT}}"},
    {"ipDays",
     "SELECT date, " SUMS ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, "
     "COUNT(DISTINCT tld_id) AS tlds FROM monitor_event WHERE " PERIOD
     " and user_ip_id = %d {{EVENT_FILTER}} GROUP BY date ORDER BY %s"},
    {"ipHours",
     "SELECT hour, " SUMS ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, "
     "COUNT(DISTINCT tld_id) AS tlds FROM monitor_event WHERE " PERIOD
     " and user_ip_id = %d {{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
    {"ipDomains", "SELECT monitor_tld.value as tld, filtered.* FROM (SELECT tld_id, " SUMS
                  ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts FROM "
                  "monitor_event WHERE " PERIOD " and user_ip_id = %d {{EVENT_FILTER}} GROUP BY tld_id) AS "
                  "filtered JOIN monitor_tld ON monitor_tld.id = "
                  "tld_id ORDER BY %s LIMIT {{LMT}}"},
    {"ipCategories",
     "SELECT monitor_categories.value category, COUNT(monitor_event.id) hits, SUM(offensive) offensive, "
     "SUM(unproductive) unproductive, SUM(size_approx) size FROM monitor_event "
     "JOIN " HV_ALL_HOST_CATEGORIES " ON monitor_event.host_id = hostToCategory.host LEFT JOIN "
     "monitor_categories ON hostToCategory.category "
     "= monitor_categories.id WHERE " PERIOD " and monitor_event.user_ip_id = %d {{EVENT_FILTER}} GROUP BY "
     "monitor_categories.id ORDER BY %s LIMIT {{LMT}}"},
};

#undef SUMS
#undef PERIOD

template <typename Record>
common::Error read_daily(Rows& rows, Record& r, const hitsAndSize& total)
{
    if (auto error = readSums(rows, 1, r, total))
        return error;
    return readInts(rows, 5, {&r.Policies, &r.Hosts, &r.Domains});
}

} // namespace

ipsDataProvider::ipsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, ips_queries, limit, std::move(filter))
{
}

common::Result<std::vector<std::int64_t>> ipsDataProvider::getIpIds(const std::vector<std::string>& ips) const
{
    return reporting::getIpIds(*this, ips);
}

common::Result<ClientInfos> ipsDataProvider::loadIpList(const hitsAndSizeByDate& total,
                                                        const std::string& ordering) const
{
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<ClientInfo>(*this, "ipList", {start, end, ordering},
                                   {"Error loading ip list '%s'", "Error during loading ip list '%s'",
                                    "Error after loading ip list '%s'"},
                                   [&](Rows& rows, ClientInfo& r) -> common::Error {
                                       if (auto error = readInto(rows.Name(0), r.Value))
                                           return error;
                                       if (auto error = readInto(rows.Int(1), r.Id))
                                           return error;
                                       if (auto error = readSums(rows, 2, r, whole))
                                           return error;
                                       return readInts(rows, 6, {&r.Policies, &r.Domains});
                                   });
}

ipDataProvider::ipDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t address,
                               std::string text, hitsAndSize own, std::string filter)
    : ProviderBase(reporter, ip_queries, limit, std::move(filter)), id(address), value(std::move(text)),
      total(own)
{
}

common::Result<ClientInfos> ipDataProvider::loadUsers(const std::string& ordering) const
{
    return loadRecordsSkipping<ClientInfo>(*this, "ipUsers", {start, end, id, ordering},
                                           {"Cannot load users for ip '%s'",
                                            "Error during loading users for ip '%s'",
                                            "Error after loading users for ip '%s'"},
                                           [&](Rows& rows, ClientInfo& r) -> common::Error {
                                               if (auto error = readInto(rows.Name(0), r.Value))
                                                   return error;
                                               if (auto error = readInto(rows.Int(1), r.Id))
                                                   return error;
                                               if (auto error = readSums(rows, 2, r, total))
                                                   return error;
                                               std::int64_t tlds = 0; // serves the ordering only
                                               return readInts(rows, 6, {&r.Policies, &tlds});
                                           });
}

common::Result<UserDailyInfos> ipDataProvider::loadDays(const std::string& ordering) const
{
    return loadRecords<UserDailyInfo>(*this, "ipDays", {start, end, id, ordering},
                                      {"Cannot load ip days '%s'", "Error during loading ip days '%s'",
                                       "Error after reading ip daily report '%s'"},
                                      [&](Rows& rows, UserDailyInfo& r) -> common::Error {
                                          if (auto error = readInto(rows.Day(0), r.Date))
                                              return error;
                                          return read_daily(rows, r, total);
                                      });
}

common::Result<UserHourlyInfos> ipDataProvider::loadHours(const std::string& ordering) const
{
    return loadRecords<UserHourlyInfo>(*this, "ipHours", {start, end, id, ordering},
                                       {"Cannot load ip hours '%s'", "Error during loading ip hours '%s'",
                                        "Error after loading ip hours '%s'"},
                                       [&](Rows& rows, UserHourlyInfo& r) -> common::Error {
                                           if (auto error = readInto(rows.Int(0), r.Hour))
                                               return error;
                                           return read_daily(rows, r, total);
                                       });
}

common::Result<DomainInfos> ipDataProvider::loadDomains(const std::string& ordering) const
{
    return loadRecords<DomainInfo>(*this, "ipDomains", {start, end, id, ordering},
                                   {"Cannot load domains for ip '%s'",
                                    "Error during reading domain for ip '%s'",
                                    "Error after reading domain for ip '%s'"},
                                   [&](Rows& rows, DomainInfo& r) -> common::Error {
                                       if (auto error = readInto(rows.Name(0), r.Value))
                                           return error;
                                       if (auto error = readInto(rows.Int(1), r.Id))
                                           return error;
                                       if (auto error = readSums(rows, 2, r, total))
                                           return error;
                                       return readInts(rows, 6, {&r.Policies, &r.Hosts});
                                   });
}

common::Result<UserCategoryInfos> ipDataProvider::loadCategories(const std::string& ordering) const
{
    return loadRecordsSkipping<UserCategoryInfo>(
        *this, "ipCategories", {start, end, id, ordering},
        {"Cannot load categories for ip '%s'", "Error during reading categories for ip '%s'",
         "Error after reading categories for ip '%s'"},
        [&](Rows& rows, UserCategoryInfo& r) -> common::Error {
            if (auto error = readInto(categoryName(rows, 0), r.Value))
                return error;
            return readSums(rows, 1, r, total);
        });
}

} // namespace reporting
