/*
 * Answers the domain reports from grouping queries over monitor_event: the list of domains, then
 * one domain's users, addresses, days, hours and URLs. A load method names a query of its
 * provider's map, gives the values for the placeholders in the order they stand in the text, and
 * passes a reader that fills a record by column position, so a select list and its reader have to
 * change together. Rates in the list are taken against the period's totals, those of the
 * drill-down against the `total` given to the constructor.
 */
#include "providers/domain_provider.h"

#include "providers/row_reading.h"

namespace reporting {

namespace {

// The readers below count on SUMS being four columns: where the sums start at column 2 the next
// value is read from 6, where they start at 1 it is read from 5.
#define SUMS HV_REPORT_FOUR_SUMS
#define PERIOD HV_REPORT_PERIOD

// Events are grouped by tld_id first and the name is joined to the finished groups. Through
// `filtered.*` the inner select list sets the positions: name 0, tld_id 1, sums 2 to 5, then
// policies, ips, users and hosts at 6 to 9. A group whose id has no row in monitor_tld is dropped
// by the inner join.
const QueryMap domains_queries = {
    {"domainList",
     "SELECT monitor_tld.value as tld, filtered.* FROM (SELECT tld_id, " SUMS
     ", COUNT(DISTINCT policy_id) AS "
     "policies, COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT "
     "host_id) AS hosts FROM monitor_event WHERE " PERIOD " {{EVENT_FILTER}} GROUP BY tld_id) AS filtered "
     "JOIN monitor_tld ON monitor_tld.id = tld_id ORDER BY %s LIMIT {{LMT}}"},
};

// The period comes first in these texts, then the domain's id, then the ordering, which is why the
// loads pass {start, end, id, ordering}. The ordering goes in as SQL text, so it has to name
// columns the query has; in domainUrls it can also name the inner users and ips, which are not
// selected outside.
const QueryMap domain_queries = {
    {"domainUsers",
     "SELECT monitor_username.value as user_name, filtered.* FROM (SELECT user_name_id, " SUMS
     ", COUNT(DISTINCT policy_id) AS policies FROM monitor_event WHERE " PERIOD
     " and tld_id = %d {{EVENT_FILTER}} GROUP BY user_name_id) AS filtered JOIN monitor_username ON "
     "user_name_id = monitor_username.id ORDER BY %s LIMIT {{LMT}}"},
    {"domainIps", "SELECT monitor_userip.value as user_ip, filtered.* FROM (SELECT user_ip_id, " SUMS
                  ", COUNT(DISTINCT policy_id) AS policies FROM monitor_event WHERE " PERIOD
                  " and tld_id = %d {{EVENT_FILTER}} GROUP BY user_ip_id) AS filtered JOIN monitor_userip ON "
                  "user_ip_id = monitor_userip.id ORDER BY %s LIMIT {{LMT}}"},
    {"domainDays",
     "SELECT date, " SUMS ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT user_name_id) AS users, "
     "COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT host_id) AS hosts FROM monitor_event WHERE " PERIOD
     " and tld_id = %d {{EVENT_FILTER}} GROUP BY date ORDER BY %s LIMIT {{LMT}}"},
    {"domainHours",
     "SELECT hour, " SUMS ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT user_name_id) AS users, "
     "COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT host_id) AS hosts FROM monitor_event WHERE " PERIOD
     " and tld_id = %d {{EVENT_FILTER}} GROUP BY hour ORDER BY %s LIMIT {{LMT}}"},
    {"domainUrls",
     "SELECT monitor_host.value, monitor_path.value, monitor_query.value, filtered.hits, filtered.offensive, "
     "filtered.unproductive, filtered.size FROM (SELECT path_id, query_id, host_id, " SUMS
     ", COUNT(DISTINCT user_name_id) as users, COUNT(DISTINCT user_ip_id) as ips FROM monitor_event "
     "WHERE " PERIOD " and tld_id = %d {{EVENT_FILTER}} GROUP BY host_id, path_id, query_id) AS filtered "
     "JOIN monitor_path ON "
     "monitor_path.id=filtered.path_id JOIN monitor_query ON monitor_query.id=filtered.query_id JOIN "
     "monitor_host ON monitor_host.id=filtered.host_id ORDER BY %s LIMIT {{LMT}}"},
};

#undef SUMS
#undef PERIOD

} // namespace

domainsDataProvider::domainsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, domains_queries, limit, std::move(filter))
{
}

common::Result<DomainInfos> domainsDataProvider::loadDomainList(const hitsAndSizeByDate& total,
                                                                const std::string& ordering) const
{
    // Reduced to two sums once, before the rows are read, as they are all rated against the same
    // whole.
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<DomainInfo>(*this, "domainList", {start, end, ordering},
                                   {"Error loading domain list '%s'", "Error during loading domain list '%s'",
                                    "Error after loading domain list '%s'"},
                                   [&](Rows& rows, DomainInfo& r) -> common::Error {
                                       if (auto error = readInto(rows.Name(0), r.Value))
                                           return error;
                                       if (auto error = readInto(rows.Int(1), r.Id))
                                           return error;
                                       if (auto error = readSums(rows, 2, r, whole))
                                           return error;
                                       // Ips before Users here, as in the query; the day and hour
                                       // rows have them the other way round.
                                       return readInts(rows, 6, {&r.Policies, &r.Ips, &r.Users, &r.Hosts});
                                   });
}

// `own` becomes the base of the rates in all the loads below, so it has to cover the same period
// and filter as they do for the rates to be true shares.
domainDataProvider::domainDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t domain,
                                       std::string name, hitsAndSize own, std::string filter)
    : ProviderBase(reporter, domain_queries, limit, std::move(filter)), id(domain), value(std::move(name)),
      total(own)
{
}

namespace {

// Serves both client queries because they select the same shape: name, id, four sums, policies.
// Reading stops at the first column that fails, and the fields after it stay as they were.
template <typename Record>
common::Error read_client(Rows& rows, Record& r, const hitsAndSize& total)
{
    if (auto error = readInto(rows.Name(0), r.Value))
        return error;
    if (auto error = readInto(rows.Int(1), r.Id))
        return error;
    if (auto error = readSums(rows, 2, r, total))
        return error;
    return readInto(rows.Int(6), r.Policies);
}

} // namespace

common::Result<DomainClientInfos> domainDataProvider::loadUsers(const std::string& ordering) const
{
    return loadRecords<DomainClientInfo>(
        *this, "domainUsers", {start, end, id, ordering},
        {"Cannot load domain users '%s'", "Error during reading domain users '%s'",
         "Error after reading domain users '%s'"},
        [&](Rows& rows, DomainClientInfo& r) { return read_client(rows, r, total); });
}

common::Result<DomainClientInfos> domainDataProvider::loadIps(const std::string& ordering) const
{
    // Same reader as loadUsers, but through loadRecordsSkipping, the one load here that does not
    // use loadRecords.
    return loadRecordsSkipping<DomainClientInfo>(
        *this, "domainIps", {start, end, id, ordering},
        {"Cannot load domain ips '%s'", "Error during loading domain ips '%s'",
         "Error after loading domain ips '%s'"},
        [&](Rows& rows, DomainClientInfo& r) { return read_client(rows, r, total); });
}

common::Result<DomainDailyInfos> domainDataProvider::loadDays(const std::string& ordering) const
{
    return loadRecords<DomainDailyInfo>(
        *this, "domainDays", {start, end, id, ordering},
        {"Cannot load domain days '%s'", "Error during reading domain days '%s'",
         "Error after loading domain daily '%s'"},
        [&](Rows& rows, DomainDailyInfo& r) -> common::Error {
            if (auto error = readInto(rows.Day(0), r.Date))
                return error;
            if (auto error = readSums(rows, 1, r, total))
                return error;
            // The counts are distinct within a day: a user seen on two days counts in both rows,
            // so adding up Users over the days can exceed the domain's number of users.
            return readInts(rows, 5, {&r.Policies, &r.Users, &r.Ips, &r.Hosts});
        });
}

// Grouped by hour alone, so the days of the period fall together: over seven days hour 9 is one
// row with the traffic of all seven, and a user seen at 9 on three of them counts once in it.
common::Result<DomainHourlyInfos> domainDataProvider::loadHours(const std::string& ordering) const
{
    return loadRecords<DomainHourlyInfo>(
        *this, "domainHours", {start, end, id, ordering},
        {"Cannot load domain hours '%s'", "Error during loading domain hours '%s'",
         "Error after loading domain hours '%s'"},
        [&](Rows& rows, DomainHourlyInfo& r) -> common::Error {
            if (auto error = readInto(rows.Int(0), r.Hour))
                return error;
            if (auto error = readSums(rows, 1, r, total))
                return error;
            return readInts(rows, 5, {&r.Policies, &r.Users, &r.Ips, &r.Hosts});
        });
}

common::Result<DomainUrlInfos> domainDataProvider::loadUrls(const std::string& ordering) const
{
    // Kept in a local so that it lives until the load that uses its texts has returned.
    const IdMessages messages("Cannot load urls for domain '", "Error during loading urls for domain '",
                              "Error after loading urls for domain '", id);
    return loadRecords<DomainUrlInfo>(*this, "domainUrls", {start, end, id, ordering}, messages.messages(),
                                      [&](Rows& rows, DomainUrlInfo& r) { return readUrl(rows, r, total); });
}

} // namespace reporting
