/*
 * Loads the lists of the user reports: usersDataProvider covers all users, userDataProvider one
 * user's days, hours, addresses, domains, categories and urls. Each loader names a query from the
 * maps below, gives its parameters in the order of the placeholders, and passes a lambda that
 * reads one row by column number. Queries and lambdas thus depend on each other: a column added or
 * moved in a SELECT shifts the numbers in its reader. Rates are taken against the whole period for
 * the user list, and against the user's own sums in the single-user lists.
 */
#include "providers/user_provider.h"

#include "providers/row_reading.h"

namespace reporting {

namespace {

// SUMS stands for four columns, so a reader that starts its sums at column 2 goes on at column 6.
// PERIOD takes the first two parameters, start and end. Both short names are undefined again after
// the maps.
#define SUMS HV_REPORT_FOUR_SUMS
#define PERIOD HV_REPORT_PERIOD

// In userList the name is column 0, the id 1, the sums 2 to 5, policies 6 and tlds 7. Grouping and
// summing happen in the inner select, so the name table is joined to one row per user and not to
// each event. The inner join leaves out users whose id has no name row.
const QueryMap users_queries = {
    {"userList",
     "SELECT monitor_username.value as user_name, filtered.* FROM (SELECT user_name_id, " SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds FROM monitor_event "
     "WHERE " PERIOD
     " {{EVENT_FILTER}} GROUP BY user_name_id) AS filtered JOIN monitor_username ON monitor_username.id = "
     "user_name_id ORDER BY %s LIMIT {{LMT}}"},
    {"idsToUsers", "SELECT id, value FROM monitor_username"},
};

// The parameters are start, end, the user's id and the ordering; domainUrls takes the domain's id
// between the last two. The ordering lands in ORDER BY, so it must name columns the query in
// question has. Days and hours carry no limit. In userCategories a host that belongs to several
// categories counts in each, so the sums of the list can exceed the user's total, and the LEFT
// JOIN can give a null category name.
const QueryMap user_queries = {
    {"userDays",
     "SELECT date, " SUMS ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, "
     "COUNT(DISTINCT tld_id) AS tlds FROM monitor_event WHERE " PERIOD
     " and user_name_id = %d {{EVENT_FILTER}} GROUP BY date ORDER BY %s"},
    {"userHours",
     "SELECT hour, " SUMS ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, "
     "COUNT(DISTINCT tld_id) AS tlds FROM monitor_event WHERE " PERIOD
     " and user_name_id = %d {{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
    {"userIps",
     "SELECT monitor_userip.value as user_ip, filtered.* FROM (SELECT user_ip_id, " SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT tld_id) AS tlds FROM monitor_event "
     "WHERE " PERIOD
     " and user_name_id = %d {{EVENT_FILTER}} GROUP BY user_ip_id) AS filtered JOIN monitor_userip ON "
     "user_ip_id = monitor_userip.id ORDER BY %s LIMIT {{LMT}}"},
    {"userDomains",
     "SELECT monitor_tld.value as tlds, filtered.* FROM (SELECT tld_id, " SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, COUNT(DISTINCT user_ip_id) "
     "AS ips, COUNT(DISTINCT user_name_id) AS users FROM monitor_event WHERE " PERIOD
     " and user_name_id = %d {{EVENT_FILTER}} GROUP BY tld_id) AS filtered JOIN monitor_tld ON "
     "monitor_tld.id = tld_id ORDER BY %s LIMIT {{LMT}}"},
    {"domainUrls",
     "SELECT monitor_host.value, monitor_path.value, monitor_query.value, filtered.hits, filtered.offensive, "
     "filtered.unproductive, filtered.size FROM (SELECT host_id, path_id, query_id, " SUMS
     ", COUNT(DISTINCT user_name_id) as users, COUNT(DISTINCT user_ip_id) as ips FROM monitor_event "
     "WHERE " PERIOD
     " and user_name_id = %d and tld_id = %d {{EVENT_FILTER}} GROUP BY host_id, path_id, query_id) AS "
     "filtered JOIN monitor_path ON monitor_path.id=filtered.path_id JOIN monitor_query ON "
     "monitor_query.id=filtered.query_id JOIN monitor_host ON monitor_host.id=filtered.host_id ORDER BY %s "
     "LIMIT {{LMT}}"},
    {"userCategories",
     "SELECT monitor_categories.value category, COUNT(monitor_event.id) hits, SUM(offensive) offensive, "
     "SUM(unproductive) unproductive, SUM(size_approx) size, COUNT(DISTINCT tld_id) AS tlds FROM "
     "monitor_event "
     "JOIN " HV_REPORT_HOST_TO_CATEGORY " ON monitor_event.host_id = hostToCategory.host LEFT JOIN "
     "monitor_categories ON hostToCategory.category = monitor_categories.id WHERE " PERIOD
     " and monitor_event.user_name_id = %d {{EVENT_FILTER}} GROUP BY monitor_categories.id ORDER BY %s LIMIT "
     "{{LMT}}"},
};

#undef SUMS
#undef PERIOD

} // namespace

usersDataProvider::usersDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, users_queries, limit, std::move(filter))
{
}

// total is reduced to one pair of sums for the period, against which each user is measured. If a
// user has 50 of 200 hits, the share is a quarter.
common::Result<ClientInfos> usersDataProvider::loadUserList(const hitsAndSizeByDate& total,
                                                            const std::string& ordering) const
{
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<ClientInfo>(*this, "userList", {start, end, ordering},
                                   {"Error loading user list '%s'", "Error during loading user list '%s'",
                                    "Error after loading user list '%s'"},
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

// Returns the names by id for the whole table: the query has neither period, filter nor limit, so
// users without traffic in the period are included.
common::Result<std::map<std::int64_t, std::string>> usersDataProvider::getUsers() const
{
    struct Pair {
        std::int64_t id = 0;
        std::string name;
    };
    auto pairs = loadRecords<Pair>(*this, "idsToUsers", {},
                                   {"Error loading user names and ids '%s'",
                                    "Error during loading user names and ids '%s'",
                                    "Error after loading user names and ids '%s'"},
                                   [](Rows& rows, Pair& p) -> common::Error {
                                       if (auto error = readInto(rows.Int(0), p.id))
                                           return error;
                                       return readInto(rows.Text(1), p.name);
                                   });
    // A partial table is not handed on: after any error the map is empty.
    if (pairs.error)
        return {{}, pairs.error};
    std::map<std::int64_t, std::string> names;
    for (auto& p : pairs.value)
        names[p.id] = std::move(p.name);
    return names;
}

// own holds the user's sums and becomes the base of the shares in the lists below. A day with 50
// of the user's 200 hits is a quarter, however small the user's part in the whole traffic. name
// and filter are taken by value and moved in.
userDataProvider::userDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t user,
                                   std::string name, hitsAndSize own, std::string filter)
    : ProviderBase(reporter, user_queries, limit, std::move(filter)), id(user), value(std::move(name)),
      total(own)
{
}

// The date is column 0, so the sums start at 1 and the three counts at 5, one place earlier than
// in the lists that carry an id.
common::Result<UserDailyInfos> userDataProvider::loadDays(const std::string& ordering) const
{
    return loadRecords<UserDailyInfo>(*this, "userDays", {start, end, id, ordering},
                                      {"Cannot load user days '%s'", "Error during loading user days '%s'",
                                       "Error after reading user daily report '%s'"},
                                      [&](Rows& rows, UserDailyInfo& r) -> common::Error {
                                          if (auto error = readInto(rows.Day(0), r.Date))
                                              return error;
                                          if (auto error = readSums(rows, 1, r, total))
                                              return error;
                                          return readInts(rows, 5, {&r.Policies, &r.Hosts, &r.Domains});
                                      });
}

// One row per hour of the day, added up over the period: in a report of seven days, hour 9 holds
// the traffic of all seven mornings. An hour without events has no row.
common::Result<UserHourlyInfos> userDataProvider::loadHours(const std::string& ordering) const
{
    return loadRecords<UserHourlyInfo>(*this, "userHours", {start, end, id, ordering},
                                       {"Cannot load user hours '%s'", "Error during loading user hours '%s'",
                                        "Error after loading user hours '%s'"},
                                       [&](Rows& rows, UserHourlyInfo& r) -> common::Error {
                                           if (auto error = readInto(rows.Int(0), r.Hour))
                                               return error;
                                           if (auto error = readSums(rows, 1, r, total))
                                               return error;
                                           return readInts(rows, 5, {&r.Policies, &r.Hosts, &r.Domains});
                                       });
}

// Same column layout as the user list, with the address in place of the name. The number of
// domains is selected because an ordering may refer to it.
common::Result<ClientInfos> userDataProvider::loadIps(const std::string& ordering) const
{
    return loadRecordsSkipping<ClientInfo>(*this, "userIps", {start, end, id, ordering},
                                           {"Cannot load user ips '%s'", "Error during loading user ips '%s'",
                                            "Error after loading user ips '%s'"},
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

// Ten columns, 0 to 9, with the counts from 6 on. As the query is tied to one user, the last
// count, of distinct users, is 1 in each row.
common::Result<DomainInfos> userDataProvider::loadDomains(const std::string& ordering) const
{
    return loadRecords<DomainInfo>(*this, "userDomains", {start, end, id, ordering},
                                   {"Cannot load domain users '%s'", "Error during reading domain users '%s'",
                                    "Error after reading domain users '%s'"},
                                   [&](Rows& rows, DomainInfo& r) -> common::Error {
                                       if (auto error = readInto(rows.Name(0), r.Value))
                                           return error;
                                       if (auto error = readInto(rows.Int(1), r.Id))
                                           return error;
                                       if (auto error = readSums(rows, 2, r, total))
                                           return error;
                                       std::int64_t ips = 0, users = 0; // read, not kept
                                       return readInts(rows, 6, {&r.Policies, &r.Hosts, &ips, &users});
                                   });
}

// There is no id column here, so the sums start at 1 and a single count follows at 5. The name is
// read through categoryName() and not through Name() as in the other lists.
common::Result<UserCategoryInfos> userDataProvider::loadCategories(const std::string& ordering) const
{
    return loadRecordsSkipping<UserCategoryInfo>(
        *this, "userCategories", {start, end, id, ordering},
        {"Cannot load user categories '%s'", "Error during reading user categories '%s'",
         "Error after reading user categories '%s'"},
        [&](Rows& rows, UserCategoryInfo& r) -> common::Error {
            if (auto error = readInto(categoryName(rows, 0), r.Value))
                return error;
            if (auto error = readSums(rows, 1, r, total))
                return error;
            std::int64_t tlds = 0;
            return readInts(rows, 5, {&tlds});
        });
}

// Lists the urls one user opened in one domain, a row for each combination of host, path and
// query. The shares are still measured against all of the user's traffic, not against that of the
// domain.
common::Result<DomainUrlInfos> userDataProvider::loadDomainUrls(std::int64_t domainId,
                                                                const std::string& ordering) const
{
    // A named local, so that the message texts last until the load has finished.
    const IdMessages messages("Cannot load user urls for domain '",
                              "Error during loading user urls for domain '",
                              "Error after loading user urls for domain '", domainId);
    // id comes before domainId, as in the WHERE clause. Both are of the same type, so swapping
    // them would compile and quietly select other rows.
    return loadRecords<DomainUrlInfo>(*this, "domainUrls", {start, end, id, domainId, ordering},
                                      messages.messages(),
                                      [&](Rows& rows, DomainUrlInfo& r) { return readUrl(rows, r, total); });
}

} // namespace reporting
