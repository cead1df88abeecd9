/*
 * Builds the domain reports: the list of the period's domains, one domain's users, addresses,
 * days, hours and URLs, and the hours of many domains at once. Most levels are described by an
 * ItemLoader constant that ties a query's name to its messages, its handling of bad rows and its
 * row reader, and the providers' methods hand that constant to the inherited load(). The hours
 * loader serves both the single-domain and the grouped provider, so their rows are read alike.
 * URLs go through loadRecords directly, as their messages carry the domain's id.
 */
#include "providers/domains.h"

#include "providers/id_lookups.h"
#include "providers/item_loader.h"

namespace reporting {

namespace {

// Outer queries refer to these aliases as filtered.hits and so on, and the readers take the four
// columns by position, so both names and order matter.
#define HV_SUMS                                                                                              \
    "COUNT(id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, SUM(size_approx) "   \
    "AS "                                                                                                    \
    "size"
// Its placeholders take the period's first and last day, then the domain's id. The trailing space
// is needed because the next literal, GROUP BY, is glued on directly.
#define HV_OF_DOMAIN "WHERE date >= '%s' AND date <= '%s' AND tld_id = %d {{EVENT_FILTER}} "
// read_period takes these four by position from column 5, so its list of fields has to keep this
// order.
#define HV_COUNTS                                                                                            \
    "COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT "          \
    "user_ip_id) AS ips, COUNT(DISTINCT host_id) AS hosts"
// The arguments have to be string literals, as they are joined into the text by concatenation.
// Both uses give the same row shape, name, id, four sums and policies, which lets the user and
// address loaders share readClient. An id without a row in the joined table drops out.
#define HV_CLIENTS(column, table, alias)                                                                     \
    "SELECT " table ".value AS " alias ", filtered.* FROM (SELECT " column ", " HV_SUMS                      \
    ", COUNT(DISTINCT policy_id) AS policies FROM monitor_event " HV_OF_DOMAIN "GROUP BY " column            \
    ") AS filtered JOIN " table " ON " column " = " table ".id ORDER BY %s LIMIT {{LMT}}"

// URLs that tie on the ordering come in the order of their texts, so a
// report is the same whichever plan the database picks.
#define HV_URL_TIES "monitor_host.value, monitor_path.value, monitor_query.value"

// Ips stand before users here, unlike in HV_COUNTS; loadDomainList lists its fields in this order
// too.
const QueryMap list_queries = {
    {"domainList",
     "SELECT monitor_tld.value AS tld, filtered.* FROM (SELECT tld_id, " HV_SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT "
     "user_name_id) "
     "AS users, COUNT(DISTINCT host_id) AS hosts FROM monitor_event WHERE date >= '%s' AND date <= '%s' "
     "{{EVENT_FILTER}} GROUP BY tld_id) AS filtered JOIN monitor_tld ON monitor_tld.id = tld_id ORDER BY %s "
     "LIMIT {{LMT}}"},
};

// In domainUrls the ties are sorted before the LIMIT, so they also settle which rows survive it:
// with a limit of 2 and three URLs of 5 hits each, ordered by hits, the first two by host, path
// and query are kept.
const QueryMap item_queries = {
    {"domainUsers", HV_CLIENTS("user_name_id", "monitor_username", "user_name")},
    {"domainIps", HV_CLIENTS("user_ip_id", "monitor_userip", "user_ip")},
    {"domainDays", "SELECT date, " HV_SUMS ", " HV_COUNTS " FROM monitor_event " HV_OF_DOMAIN
                   "GROUP BY date ORDER BY %s LIMIT {{LMT}}"},
    {"domainHours", "SELECT hour, " HV_SUMS ", " HV_COUNTS " FROM monitor_event " HV_OF_DOMAIN
                    "GROUP BY hour ORDER BY %s LIMIT {{LMT}}"},
    {"domainUrls",
     "SELECT monitor_host.value, monitor_path.value, monitor_query.value, filtered.hits, filtered.offensive, "
     "filtered.unproductive, filtered.size FROM (SELECT path_id, query_id, host_id, " HV_SUMS
     ", COUNT(DISTINCT user_name_id) as users, COUNT(DISTINCT user_ip_id) as ips FROM "
     "monitor_event " HV_OF_DOMAIN
     "GROUP BY host_id, path_id, query_id) AS filtered JOIN monitor_path ON monitor_path.id=filtered.path_id "
     "JOIN monitor_query ON monitor_query.id=filtered.query_id JOIN monitor_host ON "
     "monitor_host.id=filtered.host_id ORDER BY %s, " HV_URL_TIES " LIMIT {{LMT}}"},
};

// The hours of many domains at once, cut at the limit as "domainHours" is.
const GroupedLevel grouped_hours{
    true,
    "filtered.hour, filtered.hits, filtered.offensive, filtered.unproductive, "
    "filtered.size, filtered.policies, filtered.users, filtered.ips, filtered.hosts",
    "hour",
    "hour, " HV_SUMS ", " HV_COUNTS,
    "",
    "filtered.hour"};

#undef HV_SUMS
#undef HV_OF_DOMAIN
#undef HV_COUNTS
#undef HV_CLIENTS
#undef HV_URL_TIES

// The four sums from column 1, then policies, users, ips, hosts.
template <typename Record>
common::Error read_period(Rows& rows, Record& record)
{
    // The chain stops at the first failure and `error` then holds it. The sums fill columns 1 to
    // 4, so the counts start at 5. Daily and hourly records both come through here, and both have
    // their counts named through the fields of DomainDailyInfo.
    common::Error error;
    (error = readSums(rows, 1, record)) ||
        (error = readCounts<DomainDailyInfo>(rows, 5, record,
                                             {&DomainDailyInfo::Policies, &DomainDailyInfo::Users,
                                              &DomainDailyInfo::Ips, &DomainDailyInfo::Hosts}));
    return error;
}

// No template asks for these levels of many domains at once.
const ItemLoader<DomainClientInfo> users_loader{"domainUsers",
                                                {},
                                                {"Cannot load domain users '%s'",
                                                 "Error during reading domain users '%s'",
                                                 "Error after reading domain users '%s'"},
                                                BadRow::EndsLoad,
                                                readClient};
// A bad row is skipped here, where the other loaders let it end the load: one unreadable address
// costs its own row and not the whole list.
const ItemLoader<DomainClientInfo> ips_loader{"domainIps",
                                              {},
                                              {"Cannot load domain ips '%s'",
                                               "Error during loading domain ips '%s'",
                                               "Error after loading domain ips '%s'"},
                                              BadRow::Skipped,
                                              readClient};
const ItemLoader<DomainDailyInfo> days_loader{"domainDays",
                                              {},
                                              {"Cannot load domain days '%s'",
                                               "Error during reading domain days '%s'",
                                               "Error after loading domain daily '%s'"},
                                              BadRow::EndsLoad,
                                              readDayRow<DomainDailyInfo, read_period<DomainDailyInfo>>};
// The one loader here with a grouped level. Grouped rows lead with their keys, and loadGrouped
// moves the start past them: with two keys the hour is at result column 2, but the reader still
// finds it at 0.
const ItemLoader<DomainHourlyInfo> hours_loader{"domainHours",
                                                grouped_hours,
                                                {"Cannot load domain hours '%s'",
                                                 "Error during loading domain hours '%s'",
                                                 "Error after loading domain hours '%s'"},
                                                BadRow::EndsLoad,
                                                readHourRow<DomainHourlyInfo, read_period<DomainHourlyInfo>>};

} // namespace

// Host, path, query (plain texts: NULL is an error) and the four sums.
common::Error readUrl(Rows& rows, DomainUrlInfo& record, const hitsAndSize& total)
{
    common::Error error;
    (error = readInto(rows.Text(0), record.Host)) || (error = readInto(rows.Text(1), record.Path)) ||
        (error = readInto(rows.Text(2), record.Query)) || (error = readSums(rows, 3, record));
    // Comes after the reads because the rates need the record's hits and size.
    rateAgainst(record, total);
    return error;
}

domainsDataProvider::domainsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, list_queries, limit, std::move(filter))
{
}

common::Result<DomainInfos> domainsDataProvider::loadDomainList(const hitsAndSizeByDate& total,
                                                                const std::string& ordering) const
{
    // The four fields follow the query's last four columns; only their position ties a count to
    // its field.
    return loadNamedList<DomainInfo>(
        *this, "domainList", ordering, total,
        {"Error loading domain list '%s'", "Error during loading domain list '%s'",
         "Error after loading domain list '%s'"},
        {&DomainInfo::Policies, &DomainInfo::Ips, &DomainInfo::Users, &DomainInfo::Hosts});
}

common::Result<std::vector<std::int64_t>>
domainsDataProvider::getDomainIds(const std::vector<std::string>& names) const
{
    // The qualifier is needed: a bare getDomainIds would find this member, which hides the
    // function of the namespace.
    return reporting::getDomainIds(*this, names);
}

domainDataProvider::domainDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t domain,
                                       std::string name, hitsAndSize sums, std::string filter)
    : ItemProviderBase(reporter, item_queries, limit, domain, std::move(name), sums, std::move(filter))
{
}

common::Result<DomainClientInfos> domainDataProvider::loadUsers(const std::string& ordering) const
{
    return load(users_loader, ordering);
}

common::Result<DomainClientInfos> domainDataProvider::loadIps(const std::string& ordering) const
{
    return load(ips_loader, ordering);
}

common::Result<DomainDailyInfos> domainDataProvider::loadDays(const std::string& ordering) const
{
    return load(days_loader, ordering);
}

common::Result<DomainHourlyInfos> domainDataProvider::loadHours(const std::string& ordering) const
{
    return load(hours_loader, ordering);
}

domainGroupsDataProvider::domainGroupsDataProvider(const BaseReporter& reporter, std::int64_t drillDown,
                                                   std::string eventFilter)
    : GroupsProviderBase(reporter, drillDown, std::move(eventFilter))
{
}

common::Result<Grouped<DomainHourlyInfo>>
domainGroupsDataProvider::loadHours(const std::vector<GroupScope>& scopes, const std::string& ordering) const
{
    // Takes the loader a single domain uses, so the hours have the same fields either way; once
    // each group's total is known, rateGroups in grouped.h can set the rates.
    return load(scopes, hours_loader, ordering);
}

common::Result<DomainUrlInfos> domainDataProvider::loadUrls(const std::string& ordering) const
{
    // The messages name the domain's id; the error's text fills the "%s".
    const std::string failed = FillQuery("Cannot load urls for domain '%d', '%s'", {id});
    // FillQuery gets one value for two placeholders: with id 12 the text reads "domain '12',
    // '%s'", the second being left for the load.
    const std::string row = FillQuery("Error during loading urls for domain '%d', '%s'", {id});
    const std::string after = FillQuery("Error after loading urls for domain '%d', '%s'", {id});
    // The messages are passed as bare pointers into the three strings, which therefore have to
    // live until loadRecords returns.
    return loadRecords<DomainUrlInfo>(
        *this, "domainUrls", {start, end, id, ordering}, {failed.c_str(), row.c_str(), after.c_str()},
        [&](Rows& rows, DomainUrlInfo& record) { return readUrl(rows, record, total); });
}

} // namespace reporting
