/*
 * Builds the SQL that sums events per user, and one user's events by day, hour, address, domain,
 * category or URL, and turns the result rows into report records. A loader ties a query name to
 * its grouped form, messages, bad-row policy and row reader, so the one-user and many-user
 * providers share a column layout. One-user calls fill printf-style placeholders with the period,
 * the user id and the ordering; grouped calls pass scopes instead. Readers take columns by
 * position, so a select list and its reader have to change together.
 */
#include "providers/users.h"

#include "providers/host_categories.h"
#include "providers/id_lookups.h"
#include "providers/item_loader.h"

namespace reporting {

namespace {

// The readers rely on this order: hits, offensive, unproductive, size. The id is unqualified, so
// this form suits a FROM that holds monitor_event alone.
#define HV_SUMS                                                                                              \
    "COUNT(id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, SUM(size_approx) "   \
    "AS "                                                                                                    \
    "size"
// The same four columns with the event id qualified: a joined table such as monitor_categories has
// an id too, and a plain COUNT(id) would be ambiguous there.
#define HV_EVENT_SUMS                                                                                        \
    "COUNT(monitor_event.id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, "      \
    "SUM(size_approx) AS size"
// Takes three arguments in this order: first date, last date (both included) and user id. The
// trailing space lets a further AND condition or the filter follow directly.
#define HV_OF_USER "WHERE date >= '%s' AND date <= '%s' AND user_name_id = %d "
#define HV_PERIOD_COUNTS                                                                                     \
    "COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, COUNT(DISTINCT tld_id) AS "    \
    "tlds"
// Arguments are filled from left to right, so placeholders inside `from` come before the dates,
// and those inside `condition` come between the user id and the ordering. Events are grouped by
// tld_id first, and the name is joined to the finished groups. The trailing tld_id settles ties in
// the ordering, so the LIMIT cuts equal rows in a repeatable way.
#define HV_DOMAINS(sums, from, condition)                                                                    \
    "SELECT monitor_tld.value AS tlds, filtered.* FROM (SELECT tld_id, " sums                                \
    ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, COUNT(DISTINCT user_ip_id) " \
    "AS "                                                                                                    \
    "ips, COUNT(DISTINCT user_name_id) AS users " from HV_OF_USER condition                                  \
    "{{EVENT_FILTER}} GROUP BY tld_id) "                                                                     \
    "AS filtered JOIN monitor_tld ON monitor_tld.id = tld_id ORDER BY %s, tld_id LIMIT {{LMT}}"

// In userList, filtered.* begins with user_name_id, which puts the name in column 0, the id in 1,
// the sums in 2 to 5, policies in 6 and tlds in 7.
const QueryMap list_queries = {
    {"userList",
     "SELECT monitor_username.value AS user_name, filtered.* FROM (SELECT user_name_id, " HV_SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds FROM monitor_event WHERE date "
     ">= "
     "'%s' AND date <= '%s' {{EVENT_FILTER}} GROUP BY user_name_id) AS filtered JOIN monitor_username ON "
     "monitor_username.id = user_name_id ORDER BY %s LIMIT {{LMT}}"},
    {"idsToUsers", "SELECT id, value FROM monitor_username"},
};

// Days and hours have no {{LMT}} and come back whole; the other lists are cut by it. In
// userCategories events are joined by host, so an event whose host matches several categories
// counts under several rows, and the hits can add up to more than the user's total. Its LEFT JOIN
// keeps hosts whose category has no row in monitor_categories; they form one group with a null
// name. domainUrls takes the domain id as its fourth argument, before the ordering.
const QueryMap item_queries = {
    {"userDays", "SELECT date, " HV_SUMS ", " HV_PERIOD_COUNTS " FROM monitor_event " HV_OF_USER
                 "{{EVENT_FILTER}} GROUP BY date ORDER BY %s"},
    {"userHours", "SELECT hour, " HV_SUMS ", " HV_PERIOD_COUNTS " FROM monitor_event " HV_OF_USER
                  "{{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
    {"userIps",
     "SELECT monitor_userip.value AS user_ip, filtered.* FROM (SELECT user_ip_id, " HV_SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds FROM monitor_event " HV_OF_USER
     "{{EVENT_FILTER}} GROUP BY user_ip_id) AS filtered JOIN monitor_userip ON user_ip_id = "
     "monitor_userip.id ORDER BY %s, user_ip_id LIMIT {{LMT}}"},
    {"userDomains", HV_DOMAINS(HV_SUMS, "FROM monitor_event ", "")},
    {"userCategoryDomains",
     HV_DOMAINS(HV_EVENT_SUMS,
                "FROM " HV_HOSTS_OF_CATEGORY
                " CROSS JOIN monitor_event ON hostToCategory.host = monitor_event.host_id ",
                "")},
    {"userCategoryDomainsNull", HV_DOMAINS(HV_EVENT_SUMS, "FROM monitor_event ", "AND categoryflags = %d ")},
    {"domainUrls",
     "SELECT monitor_host.value, monitor_path.value, monitor_query.value, filtered.hits, filtered.offensive, "
     "filtered.unproductive, filtered.size FROM (SELECT host_id, path_id, query_id, " HV_SUMS
     ", COUNT(DISTINCT user_name_id) as users, COUNT(DISTINCT user_ip_id) as ips FROM "
     "monitor_event " HV_OF_USER
     "AND tld_id = %d {{EVENT_FILTER}} GROUP BY host_id, path_id, query_id) AS filtered JOIN monitor_path ON "
     "monitor_path.id=filtered.path_id JOIN monitor_query ON monitor_query.id=filtered.query_id JOIN "
     "monitor_host ON monitor_host.id=filtered.host_id ORDER BY %s LIMIT {{LMT}}"},
    {"userCategories",
     "SELECT monitor_categories.value category, COUNT(monitor_event.id) hits, SUM(offensive) offensive, "
     "SUM(unproductive) unproductive, SUM(size_approx) size, COUNT(DISTINCT tld_id) AS tlds FROM "
     "monitor_event "
     "JOIN " HV_ALL_HOST_CATEGORIES " ON hostToCategory.host = monitor_event.host_id LEFT JOIN "
     "monitor_categories ON hostToCategory.category = monitor_categories.id WHERE date >= '%s' AND date <= "
     "'%s' AND monitor_event.user_name_id = %d {{EVENT_FILTER}} GROUP BY monitor_categories.id ORDER BY %s, "
     "monitor_categories.id LIMIT {{LMT}}"},
};

// The grouped twins of "userDomains" (and its category forms), "userHours"
// and "domainUrls"; every group is one user's within its scope.
const GroupedLevel grouped_domains{
    true,
    "monitor_tld.value AS tlds, filtered.tld_id, filtered.hits, filtered.offensive, filtered.unproductive, "
    "filtered.size, filtered.policies, filtered.hosts",
    "tld_id",
    "tld_id, " HV_EVENT_SUMS ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, "
    "COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT user_name_id) AS users",
    "JOIN monitor_tld ON monitor_tld.id = filtered.tld_id",
    "filtered.tld_id"};
// Hours and days need no name lookup, so the key column itself opens the row, followed by the four
// sums and the three counts, as in userHours and userDays.
const GroupedLevel grouped_hours{false, "hour, " HV_EVENT_SUMS ", " HV_PERIOD_COUNTS, "hour"};
const GroupedLevel grouped_days{false, "date, " HV_EVENT_SUMS ", " HV_PERIOD_COUNTS, "date"};
// The outer list repeats the column order of userIps by hand: address, id, sums, policies, tlds.
// read_ip serves both queries, so a column inserted in one has to be inserted at the same place in
// the other.
const GroupedLevel grouped_ips{true,
                               "monitor_userip.value AS user_ip, filtered.user_ip_id, filtered.hits, "
                               "filtered.offensive, filtered.unproductive, filtered.size, filtered.policies, "
                               "filtered.tlds",
                               "user_ip_id",
                               "user_ip_id, " HV_EVENT_SUMS
                               ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds",
                               "JOIN monitor_userip ON filtered.user_ip_id = monitor_userip.id",
                               "filtered.user_ip_id"};
// Over userGroupsDataProvider::categoryScope; the categories are joined
// again so that an ordering may name monitor_categories.value.
const GroupedLevel grouped_categories{
    true,
    "filtered.category, filtered.hits, filtered.offensive, filtered.unproductive, filtered.size, "
    "filtered.tlds",
    "monitor_categories.id",
    "monitor_categories.id AS category_id, monitor_categories.value AS category, " HV_EVENT_SUMS
    ", COUNT(DISTINCT tld_id) AS tlds",
    "LEFT JOIN monitor_categories ON monitor_categories.id = filtered.category_id",
    "filtered.category_id"};
// Host, path and query fill columns 0 to 2 and the sums 3 to 6, as in domainUrls, which lets
// readUrl serve both. Unlike there, users and ips are not computed, so an ordering for grouped
// URLs cannot name them.
const GroupedLevel grouped_urls{
    true,
    "monitor_host.value AS host, monitor_path.value AS path, monitor_query.value AS query, filtered.hits, "
    "filtered.offensive, filtered.unproductive, filtered.size",
    "host_id, path_id, query_id",
    "host_id, path_id, query_id, " HV_EVENT_SUMS,
    "JOIN monitor_path ON monitor_path.id = filtered.path_id JOIN monitor_query ON monitor_query.id = "
    "filtered.query_id JOIN monitor_host ON monitor_host.id = filtered.host_id",
    "monitor_host.value, monitor_path.value, monitor_query.value"};

#undef HV_SUMS
#undef HV_EVENT_SUMS
#undef HV_OF_USER
#undef HV_PERIOD_COUNTS
#undef HV_DOMAINS

// The four sums from column 1, then policies, hosts and domains.
template <typename Record>
common::Error read_period(Rows& rows, Record& record)
{
    // The chain stops at the first failed read, because a set error tests true; the record may
    // then be half filled. For an hours row 13, 40, 2, 5, 9000, 3, 12, 8 the sums are 40, 2, 5 and
    // 9000, followed by policies 3, hosts 12 and domains 8; the hour in column 0 is not read here.
    common::Error error;
    (error = readSums(rows, 1, record)) ||
        (error = readCounts<Record>(rows, 5, record, {&Record::Policies, &Record::Hosts, &Record::Domains}));
    return error;
}

// tlds, tld_id, the four sums, policies and hosts (ips and users not kept).
common::Error read_domain(Rows& rows, DomainInfo& record)
{
    // The positions hold for userDomains, where filtered.* begins with tld_id, and for
    // grouped_domains. A column put before the counts in either query would shift them unnoticed,
    // since its neighbours are integers too.
    common::Error error;
    (error = readInto(rows.Name(0), record.Value)) || (error = readInto(rows.Int(1), record.Id)) ||
        (error = readSums(rows, 2, record)) ||
        (error = readCounts<DomainInfo>(rows, 6, record, {&DomainInfo::Policies, &DomainInfo::Hosts}));
    return error;
}

// value, id, the four sums, policies (the domains count is read, not kept).
common::Error read_ip(Rows& rows, ClientInfo& record)
{
    // Though the count is dropped, a column 7 that cannot be read as an integer still fails the
    // row.
    std::int64_t tlds = 0;
    if (auto error = readNamedRow<ClientInfo>(rows, record, {&ClientInfo::Policies}))
        return error;
    return readInto(rows.Int(7), tlds);
}

// A missing category reads "-"; an empty name stays empty.
common::Error read_category(Rows& rows, UserCategoryInfo& record)
{
    // The null name comes from the LEFT JOIN on monitor_categories, so it is tested before the
    // column is read as text. The sums start at column 1, not 2, because this layout has no id
    // column.
    common::Error error;
    std::int64_t tlds = 0;
    (error = readInto(rows.IsNull(0) ? common::Result<std::string>{std::string(1, '-')} : rows.Text(0),
                      record.Value)) ||
        (error = readSums(rows, 1, record)) || (error = readInto(rows.Int(5), tlds));
    return error;
}

common::Error read_url(Rows& rows, DomainUrlInfo& record)
{
    // The total is left empty because one grouped result mixes users with different totals;
    // loadDomainUrls passes the user's own total to readUrl instead.
    return readUrl(rows, record, {});
}

// The fields are the one-user query, the grouped level, the three messages (query failed, row
// failed, error after the rows), what a bad row does, and the reader. read_period covers the
// columns after the key, and readDayRow wraps it for the day itself. Loaders have to stay below
// the grouped levels and readers they name.
const ItemLoader<UserDailyInfo> days_loader{"userDays",
                                            grouped_days,
                                            {"Cannot load user days '%s'",
                                             "Error during loading user days '%s'",
                                             "Error after reading user daily report '%s'"},
                                            BadRow::EndsLoad,
                                            readDayRow<UserDailyInfo, read_period<UserDailyInfo>>};
const ItemLoader<UserHourlyInfo> hours_loader{"userHours",
                                              grouped_hours,
                                              {"Cannot load user hours '%s'",
                                               "Error during loading user hours '%s'",
                                               "Error after loading user hours '%s'"},
                                              BadRow::EndsLoad,
                                              readHourRow<UserHourlyInfo, read_period<UserHourlyInfo>>};
// An address row that cannot be read is left out and the rest are still reported, as with
// categories; for days, hours, domains and URLs a bad row ends the load.
const ItemLoader<ClientInfo> ips_loader{
    "userIps",
    grouped_ips,
    {"Cannot load user ips '%s'", "Error during loading user ips '%s'", "Error after loading user ips '%s'"},
    BadRow::Skipped,
    read_ip};
const ItemLoader<DomainInfo> domains_loader{"userDomains",
                                            grouped_domains,
                                            {"Cannot load domain users '%s'",
                                             "Error during reading domain users '%s'",
                                             "Error after reading domain users '%s'"},
                                            BadRow::EndsLoad,
                                            read_domain};
// Shares its level and reader with domains_loader, since both queries come from HV_DOMAINS and
// give the same columns. loadCategoryDomains replaces the query name when there is no category.
const ItemLoader<DomainInfo> category_domains_loader{"userCategoryDomains",
                                                     grouped_domains,
                                                     {"Cannot load category domain users '%s'",
                                                      "Error during reading domain users '%s'",
                                                      "Error after reading domain users '%s'"},
                                                     BadRow::EndsLoad,
                                                     read_domain};
const ItemLoader<UserCategoryInfo> categories_loader{"userCategories",
                                                     grouped_categories,
                                                     {"Cannot load user categories '%s'",
                                                      "Error during reading user categories '%s'",
                                                      "Error after reading user categories '%s'"},
                                                     BadRow::Skipped,
                                                     read_category};
// The URL lists of (user, domain) pairs; one user's is "domainUrls".
const ItemLoader<DomainUrlInfo> urls_loader{"domainUrls",
                                            grouped_urls,
                                            {"Cannot load the urls of users '%s'",
                                             "Error during loading the urls of users '%s'",
                                             "Error after loading the urls of users '%s'"},
                                            BadRow::EndsLoad,
                                            read_url};

} // namespace

userGroupsDataProvider::userGroupsDataProvider(const BaseReporter& reporter, std::int64_t drillDown,
                                               std::string eventFilter)
    : GroupsProviderBase(reporter, drillDown, std::move(eventFilter))
{
}

// The scopes decide which events count and by which keys they are grouped; the loader adds the
// columns within a group. The other load methods of this provider differ in their loader.
common::Result<Grouped<DomainInfo>> userGroupsDataProvider::loadDomains(const std::vector<GroupScope>& scopes,
                                                                        const std::string& ordering) const
{
    return load(scopes, domains_loader, ordering);
}

common::Result<Grouped<DomainInfo>>
userGroupsDataProvider::loadCategoryDomains(const std::vector<GroupScope>& scopes,
                                            const std::string& ordering) const
{
    return load(scopes, category_domains_loader, ordering);
}

common::Result<Grouped<UserHourlyInfo>>
userGroupsDataProvider::loadHours(const std::vector<GroupScope>& scopes, const std::string& ordering) const
{
    return load(scopes, hours_loader, ordering);
}

common::Result<Grouped<UserDailyInfo>> userGroupsDataProvider::loadDays(const std::vector<GroupScope>& scopes,
                                                                        const std::string& ordering) const
{
    return load(scopes, days_loader, ordering);
}

common::Result<Grouped<ClientInfo>> userGroupsDataProvider::loadIps(const std::vector<GroupScope>& scopes,
                                                                    const std::string& ordering) const
{
    return load(scopes, ips_loader, ordering);
}

GroupScope userGroupsDataProvider::categoryScope(const std::vector<std::int64_t>& users)
{
    // The FROM text has to supply monitor_categories, because grouped_categories groups by its id
    // and selects its value inside the scope; loadCategories cannot work over a scope without that
    // join. The host join matches userCategories, so an event again counts under several
    // categories of its host.
    return {"FROM monitor_event JOIN " HV_ALL_HOST_CATEGORIES
            " ON hostToCategory.host = monitor_event.host_id "
            "LEFT JOIN monitor_categories ON hostToCategory.category = monitor_categories.id ",
            {"monitor_event.user_name_id"},
            idsIn("monitor_event.user_name_id", users)};
}

common::Result<Grouped<UserCategoryInfo>>
userGroupsDataProvider::loadCategories(const std::vector<GroupScope>& scopes,
                                       const std::string& ordering) const
{
    return load(scopes, categories_loader, ordering);
}

common::Result<Grouped<DomainUrlInfo>> userGroupsDataProvider::loadUrls(const std::vector<GroupScope>& scopes,
                                                                        const std::string& ordering) const
{
    // The domain has to come from the scope: grouped_urls groups by host, path and query and has
    // no domain column of its own.
    return load(scopes, urls_loader, ordering);
}

usersDataProvider::usersDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, list_queries, limit, std::move(filter))
{
}

common::Result<ClientInfos> usersDataProvider::loadUserList(const hitsAndSizeByDate& total,
                                                            const std::string& ordering) const
{
    // The members at the end follow the query's columns 6 and 7. Swapping them would still compile
    // and would exchange the two counts.
    return loadNamedList<ClientInfo>(*this, "userList", ordering, total,
                                     {"Error loading user list '%s'", "Error during loading user list '%s'",
                                      "Error after loading user list '%s'"},
                                     {&ClientInfo::Policies, &ClientInfo::Domains});
}

common::Result<std::vector<std::int64_t>>
usersDataProvider::getUserIds(const std::vector<std::string>& names) const
{
    // The qualifier is needed: inside this method the plain name finds the member itself, which
    // hides the free function and takes no provider argument.
    return reporting::getUserIds(*this, names);
}

common::Result<std::map<std::int64_t, std::string>> usersDataProvider::getUsers() const
{
    using Pair = std::pair<std::int64_t, std::string>;
    // No arguments are given because idsToUsers has no placeholders. Neither period, filter nor
    // limit narrows it, so users without events in the period are included.
    auto pairs = loadRecords<Pair>(
        *this, "idsToUsers", {},
        {"Error loading user names and ids '%s'", "Error during loading user names and ids '%s'",
         "Error after loading user names and ids '%s'"},
        [](Rows& rows, Pair& pair) {
            common::Error error;
            (error = readInto(rows.Int(0), pair.first)) || (error = readInto(rows.Text(1), pair.second));
            return error;
        });
    if (pairs.error)
        return {{}, pairs.error};
    return std::map<std::int64_t, std::string>(pairs.value.begin(), pairs.value.end());
}

userDataProvider::userDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t user,
                                   std::string name, hitsAndSize sums, std::string filter)
    : ItemProviderBase(reporter, item_queries, limit, user, std::move(name), sums, std::move(filter))
{
}

common::Result<UserDailyInfos> userDataProvider::loadDays(const std::string& ordering) const
{
    // userDays has four placeholders: two dates, the user id and the ordering. Queries with
    // further ones need their own argument list, as in loadCategoryDomains and loadDomainUrls.
    return load(days_loader, ordering);
}

common::Result<UserHourlyInfos> userDataProvider::loadHours(const std::string& ordering) const
{
    return load(hours_loader, ordering);
}

common::Result<ClientInfos> userDataProvider::loadIps(const std::string& ordering) const
{
    return load(ips_loader, ordering);
}

common::Result<DomainInfos> userDataProvider::loadDomains(const std::string& ordering) const
{
    return load(domains_loader, ordering);
}

common::Result<DomainInfos> userDataProvider::loadCategoryDomains(std::int64_t categoryId,
                                                                  const std::string& ordering) const
{
    // Category 0 has no hosts to join, so the query tests the event's own categoryflags against
    // the 0 passed as fourth argument. Loader, reader and messages stay the same; the last
    // argument names the query to run instead.
    if (categoryId == 0)
        return loadItem(*this, category_domains_loader, {start, end, id, std::int64_t(0), ordering}, total,
                        "userCategoryDomainsNull");
    const std::int64_t c = categoryId;
    // The category id fills the eight placeholders of HV_HOSTS_OF_CATEGORY, which stand in the
    // FROM part and so come before the dates. For category 7 the list is eight 7s, then start,
    // end, user id and ordering. If that macro gains or loses a placeholder, this list has to
    // follow, or later arguments land in the wrong places.
    return loadItem(*this, category_domains_loader, {c, c, c, c, c, c, c, c, start, end, id, ordering},
                    total);
}

common::Result<DomainUrlInfos> userDataProvider::loadDomainUrls(std::int64_t domainId,
                                                                const std::string& ordering) const
{
    // The messages name the domain's id; the error's text fills the "%s".
    const std::string failed = FillQuery("Cannot load user urls for domain '%d', '%s'", {domainId});
    // One argument for two placeholders is intended: for domain 42 the text becomes "... for
    // domain '42', '%s'", which keeps its last placeholder for the error.
    const std::string row = FillQuery("Error during loading user urls for domain '%d', '%s'", {domainId});
    const std::string after = FillQuery("Error after loading user urls for domain '%d', '%s'", {domainId});
    // Does not go through urls_loader, whose reader has no total and whose messages lack the
    // domain. The c_str pointers refer to the three local strings, which live until this call
    // returns; the lambda likewise borrows the provider's total.
    return loadRecords<DomainUrlInfo>(
        *this, "domainUrls", {start, end, id, domainId, ordering},
        {failed.c_str(), row.c_str(), after.c_str()},
        [&](Rows& rows, DomainUrlInfo& record) { return readUrl(rows, record, total); });
}

common::Result<UserCategoryInfos> userDataProvider::loadCategories(const std::string& ordering) const
{
    return load(categories_loader, ordering);
}

} // namespace reporting
