/*
 * Lists the client addresses of a period and breaks their traffic down by user, day, hour, domain
 * and category. The loader constants tie both ways of reading together: ipDataProvider runs a
 * loader's named query from ip_queries for one address, while ipGroupsDataProvider uses the same
 * loader's grouped SQL for many. One fill function reads the rows of both, by column position, so
 * the two SQL texts of a level must select the same columns in the same order. Rates are set after
 * the fill for a single address, but not for the grouped rows.
 */
#include "providers/ip_provider.h"

#include "providers/host_categories.h"
#include "providers/id_lookups.h"
#include "providers/item_loader.h"
#include "providers/row_reading.h"

namespace reporting {

namespace {

#define SUMS HV_REPORT_FOUR_SUMS
#define PERIOD HV_REPORT_PERIOD

// Grouping runs on ids in the inner query, and the names are joined to the finished groups. The
// columns come out as name 0, id 1, sums 2 to 5, policies 6 and tlds 7, which is the layout
// readNamedRow expects.
const QueryMap ips_queries = {
    {"ipList", "SELECT monitor_userip.value as user_ip, filtered.* FROM (SELECT user_ip_id, " SUMS
               ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds FROM monitor_event "
               "WHERE " PERIOD " {{EVENT_FILTER}} GROUP BY user_ip_id) AS filtered JOIN monitor_userip ON "
               "monitor_userip.id = user_ip_id "
               "ORDER BY %s LIMIT {{LMT}}"},
};

// The placeholders must stay in the order period, address id, ordering, because
// ItemProviderBase::load passes its arguments that way. Users, domains and categories add their id
// after the ordering, so that equal rows keep a fixed order and the limit cuts at the same place;
// days and hours have no limit. In ipCategories an event counts once for each category of its
// host: 10 hits on a host with two categories give 10 to both. The LEFT JOIN keeps hosts without a
// category.
const QueryMap ip_queries = {
    {"ipUsers",
     "SELECT monitor_username.value as user_name, filtered.* FROM (SELECT user_name_id, " SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds FROM monitor_event "
     "WHERE " PERIOD
     " and user_ip_id = %d {{EVENT_FILTER}} GROUP BY user_name_id) AS filtered JOIN monitor_username ON "
     "user_name_id = monitor_username.id ORDER BY %s, user_name_id LIMIT {{LMT}}"},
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
                  "tld_id ORDER BY %s, tld_id LIMIT {{LMT}}"},
    {"ipCategories",
     "SELECT monitor_categories.value category, COUNT(monitor_event.id) hits, SUM(offensive) offensive, "
     "SUM(unproductive) unproductive, SUM(size_approx) size FROM monitor_event "
     "JOIN " HV_ALL_HOST_CATEGORIES " ON monitor_event.host_id = hostToCategory.host LEFT JOIN "
     "monitor_categories ON hostToCategory.category "
     "= monitor_categories.id WHERE " PERIOD " and monitor_event.user_ip_id = %d {{EVENT_FILTER}} GROUP BY "
     "monitor_categories.id ORDER BY %s, monitor_categories.id LIMIT {{LMT}}"},
};

#undef SUMS
#undef PERIOD
// Must list the counts in the same order as ipDays and ipHours do, since read_daily takes them by
// position for the grouped rows too.
#define HV_IP_COUNTS                                                                                         \
    "COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, COUNT(DISTINCT tld_id) AS "    \
    "tlds"

// Reads what follows the day or hour in column 0: the sums from columns 1 to 4, then policies,
// hosts and domains from 5 to 7.
template <typename Record>
common::Error read_daily(Rows& rows, Record& r)
{
    if (auto error = readSums(rows, 1, r))
        return error;
    return readInts(rows, 5, {&r.Policies, &r.Hosts, &r.Domains});
}

// name, id, the four sums, policies (the domains count serves the ordering only).
common::Error read_user(Rows& rows, ClientInfo& r)
{
    // The value is dropped, but the column is still read, so a tlds value that cannot be read
    // makes the whole row a bad one.
    std::int64_t tlds = 0;
    if (auto error = readNamedRow<ClientInfo>(rows, r, {&ClientInfo::Policies}))
        return error;
    return readInto(rows.Int(7), tlds);
}

// Policies come from column 6 and hosts from column 7; swapping the two members would still
// compile and exchange the numbers.
common::Error read_domain(Rows& rows, DomainInfo& r)
{
    return readNamedRow<DomainInfo>(rows, r, {&DomainInfo::Policies, &DomainInfo::Hosts});
}

// These rows carry no id, so the sums start at column 1 and not at 2 as in the named rows.
common::Error read_category(Rows& rows, UserCategoryInfo& r)
{
    if (auto error = readInto(categoryName(rows, 0), r.Value))
        return error;
    return readSums(rows, 1, r);
}

// The outer select list repeats the column order of ipUsers, with the tlds count last, because
// read_user fills records from either query. The leading flag is true for the levels whose
// single-address query has a limit, and false for days and hours. A user row that cannot be read
// is left out and the others are kept.
const ItemLoader<ClientInfo> users_loader{
    "ipUsers",
    {true,
     "monitor_username.value AS user_name, filtered.user_name_id, filtered.hits, filtered.offensive, "
     "filtered.unproductive, filtered.size, filtered.policies, filtered.tlds",
     "user_name_id",
     "user_name_id, " HV_REPORT_FOUR_SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds",
     "JOIN monitor_username ON filtered.user_name_id = monitor_username.id", "filtered.user_name_id"},
    {"Cannot load users for ip '%s'", "Error during loading users for ip '%s'",
     "Error after loading users for ip '%s'"},
    BadRow::Skipped,
    read_user};
// The day is itself the value shown, so this level needs no join for a name. readDayRow takes
// column 0 and passes the row on to read_daily for the rest.
const ItemLoader<UserDailyInfo> days_loader{"ipDays",
                                            {false, "date, " HV_REPORT_FOUR_SUMS ", " HV_IP_COUNTS, "date"},
                                            {"Cannot load ip days '%s'", "Error during loading ip days '%s'",
                                             "Error after reading ip daily report '%s'"},
                                            BadRow::EndsLoad,
                                            readDayRow<UserDailyInfo, read_daily<UserDailyInfo>>};
const ItemLoader<UserHourlyInfo> hours_loader{
    "ipHours",
    {false, "hour, " HV_REPORT_FOUR_SUMS ", " HV_IP_COUNTS, "hour"},
    {"Cannot load ip hours '%s'", "Error during loading ip hours '%s'", "Error after loading ip hours '%s'"},
    BadRow::EndsLoad,
    readHourRow<UserHourlyInfo, read_daily<UserHourlyInfo>>};
// Unlike the users, a domain row that cannot be read ends the load.
const ItemLoader<DomainInfo> domains_loader{
    "ipDomains",
    {true,
     "monitor_tld.value AS tld, filtered.tld_id, filtered.hits, filtered.offensive, filtered.unproductive, "
     "filtered.size, filtered.policies, filtered.hosts",
     "tld_id",
     "tld_id, " HV_REPORT_FOUR_SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts",
     "JOIN monitor_tld ON monitor_tld.id = filtered.tld_id", "filtered.tld_id"},
    {"Cannot load domains for ip '%s'", "Error during reading domain for ip '%s'",
     "Error after reading domain for ip '%s'"},
    BadRow::EndsLoad,
    read_domain};
// Over ipGroupsDataProvider::categoryScope; the categories are joined again
// so that an ordering may name monitor_categories.value.
const ItemLoader<UserCategoryInfo> categories_loader{
    "ipCategories",
    {true, "filtered.category, filtered.hits, filtered.offensive, filtered.unproductive, filtered.size",
     "monitor_categories.id",
     "monitor_categories.id AS category_id, monitor_categories.value AS category, COUNT(monitor_event.id) AS "
     "hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, SUM(size_approx) AS size",
     "LEFT JOIN monitor_categories ON monitor_categories.id = filtered.category_id", "filtered.category_id"},
    {"Cannot load categories for ip '%s'", "Error during reading categories for ip '%s'",
     "Error after reading categories for ip '%s'"},
    BadRow::Skipped,
    read_category};

#undef HV_IP_COUNTS

} // namespace

ipsDataProvider::ipsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, ips_queries, limit, std::move(filter))
{
}

// The qualification is needed: inside the class the plain name finds this member and not the free
// function. The lookup builds its own provider with an empty filter, so the filter given to this
// one does not narrow the ids.
common::Result<std::vector<std::int64_t>> ipsDataProvider::getIpIds(const std::vector<std::string>& ips) const
{
    return reporting::getIpIds(*this, ips);
}

// Rates here are shares of the whole period's traffic. The two members at the end stand for
// columns 6 and 7 of ipList, in that order.
common::Result<ClientInfos> ipsDataProvider::loadIpList(const hitsAndSizeByDate& total,
                                                        const std::string& ordering) const
{
    return loadNamedList<ClientInfo>(*this, "ipList", ordering, total,
                                     {"Error loading ip list '%s'", "Error during loading ip list '%s'",
                                      "Error after loading ip list '%s'"},
                                     {&ClientInfo::Policies, &ClientInfo::Domains});
}

// The traffic in own becomes the base for the rates of every list loaded below, so it should cover
// the same period and filter as the rows.
ipDataProvider::ipDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t address,
                               std::string text, hitsAndSize own, std::string filter)
    : ItemProviderBase(reporter, ip_queries, limit, address, std::move(text), own, std::move(filter))
{
}

common::Result<ClientInfos> ipDataProvider::loadUsers(const std::string& ordering) const
{
    return load(users_loader, ordering);
}

common::Result<UserDailyInfos> ipDataProvider::loadDays(const std::string& ordering) const
{
    return load(days_loader, ordering);
}

common::Result<UserHourlyInfos> ipDataProvider::loadHours(const std::string& ordering) const
{
    return load(hours_loader, ordering);
}

common::Result<DomainInfos> ipDataProvider::loadDomains(const std::string& ordering) const
{
    return load(domains_loader, ordering);
}

// The shares can add up to more than the address's total, because a host with several categories
// brings its events to each of them.
common::Result<UserCategoryInfos> ipDataProvider::loadCategories(const std::string& ordering) const
{
    return load(categories_loader, ordering);
}

// The base keeps a reference to the reporter, which must therefore outlive this provider.
ipGroupsDataProvider::ipGroupsDataProvider(const BaseReporter& reporter, std::int64_t drillDown,
                                           std::string eventFilter)
    : GroupsProviderBase(reporter, drillDown, std::move(eventFilter))
{
}

// Brings the category tables into the FROM part, which the inner select of categories_loader needs
// for monitor_categories.id and its value. The address column is written with its table name, both
// as the key and in the id condition.
GroupScope ipGroupsDataProvider::categoryScope(const std::vector<std::int64_t>& ips)
{
    return {"FROM monitor_event JOIN " HV_ALL_HOST_CATEGORIES
            " ON monitor_event.host_id = hostToCategory.host "
            "LEFT JOIN monitor_categories ON hostToCategory.category = monitor_categories.id ",
            {"monitor_event.user_ip_id"},
            idsIn("monitor_event.user_ip_id", ips)};
}

// The address must be the first key of each scope, as the result is keyed by the scopes' keys. The
// rates are still to be set by the caller.
common::Result<Grouped<ClientInfo>> ipGroupsDataProvider::loadUsers(const std::vector<GroupScope>& scopes,
                                                                    const std::string& ordering) const
{
    return load(scopes, users_loader, ordering);
}

common::Result<Grouped<UserDailyInfo>> ipGroupsDataProvider::loadDays(const std::vector<GroupScope>& scopes,
                                                                      const std::string& ordering) const
{
    return load(scopes, days_loader, ordering);
}

common::Result<Grouped<UserHourlyInfo>> ipGroupsDataProvider::loadHours(const std::vector<GroupScope>& scopes,
                                                                        const std::string& ordering) const
{
    return load(scopes, hours_loader, ordering);
}

common::Result<Grouped<DomainInfo>> ipGroupsDataProvider::loadDomains(const std::vector<GroupScope>& scopes,
                                                                      const std::string& ordering) const
{
    return load(scopes, domains_loader, ordering);
}

// The scopes must come from categoryScope or join the same tables; a scope over monitor_event
// alone lacks the columns this loader selects.
common::Result<Grouped<UserCategoryInfo>>
ipGroupsDataProvider::loadCategories(const std::vector<GroupScope>& scopes, const std::string& ordering) const
{
    return load(scopes, categories_loader, ordering);
}

} // namespace reporting
