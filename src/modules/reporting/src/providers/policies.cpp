/*
 * Lists the policies of a period and breaks their traffic down by user, address, day and hour. The
 * SQL is put together from shared macros, once as queries for a single policy and once as grouped
 * levels for many, and each loader constant joins the two with one fill function. That function
 * reads by position, so a change to a macro's columns must be matched in the reader.
 * policyDataProvider rates its rows against the policy's own traffic, while
 * policyGroupsDataProvider leaves rates to its caller.
 */
#include "providers/policies.h"

#include "providers/id_lookups.h"
#include "providers/item_loader.h"

namespace reporting {

namespace {

// readSums takes these four by position, so their order is fixed. The bare id is clear only while
// monitor_event is the sole table in the FROM part, which is why the names are joined outside.
#define HV_SUMS                                                                                              \
    "COUNT(id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, SUM(size_approx) "   \
    "AS "                                                                                                    \
    "size"
// Holds the first three placeholders, start, end and policy id; the ordering's must come later in
// the query, as ItemProviderBase::load passes it last.
#define HV_OF_POLICY "WHERE date >= '%s' AND date <= '%s' AND policy_id = %d {{EVENT_FILTER}} "
// The order users, ips, hosts, tlds is the one read_period expects, and it differs from that of
// policyList.
#define HV_COUNTS                                                                                            \
    "COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT host_id) AS "  \
    "hosts, COUNT(DISTINCT tld_id) AS tlds"
// Both arguments must be string literals, since they are joined to the text around them. With
// "user_ip_id" and "monitor_userip" the end reads JOIN monitor_userip ON user_ip_id =
// monitor_userip.id ORDER BY %s, user_ip_id LIMIT {{LMT}}. The id after the ordering settles ties,
// so the limit does not cut equal rows at random.
#define HV_CLIENTS(column, table)                                                                            \
    "SELECT " table ".value, filtered.* FROM (SELECT " column ", " HV_SUMS                                   \
    " FROM monitor_event " HV_OF_POLICY "GROUP BY " column ") AS filtered JOIN " table " ON " column         \
    " = " table ".id ORDER BY %s, " column " LIMIT {{LMT}}"
// The grouped twin of HV_CLIENTS, giving name, id and the four sums in the same order so that
// read_client fits both. HV_SUMS is expanded only where this macro is used, so it must stay
// defined until the last loader.
#define HV_GROUPED_CLIENTS(column, table)                                                                    \
    GroupedLevel                                                                                             \
    {                                                                                                        \
        true,                                                                                                \
            table ".value AS hv_value, filtered." column ", filtered.hits, filtered.offensive, "             \
                  "filtered.unproductive, filtered.size",                                                    \
            column, column ", " HV_SUMS, "JOIN " table " ON filtered." column " = " table ".id",             \
            "filtered." column                                                                               \
    }

// After the name, the id and the sums, columns 6 to 9 hold ips, users, hosts and domains. Ips come
// before users here, unlike in HV_COUNTS, and loadPolicyList names its members to match.
const QueryMap list_queries = {
    {"policyList",
     "SELECT monitor_policy.value, filtered.* FROM (SELECT policy_id, " HV_SUMS
     ", COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT host_id) AS "
     "hosts, COUNT(DISTINCT tld_id) AS domains FROM monitor_event WHERE date >= '%s' AND date <= '%s' "
     "{{EVENT_FILTER}} GROUP BY policy_id) AS filtered JOIN monitor_policy ON monitor_policy.id = policy_id "
     "ORDER BY %s LIMIT {{LMT}}"},
};

// Days and hours have no limit, as they are bounded by the period and by the hours of a day. The
// address and user lists are cut after sorting.
const QueryMap item_queries = {
    {"policyDays",
     "SELECT date, " HV_SUMS ", " HV_COUNTS " FROM monitor_event " HV_OF_POLICY "GROUP BY date ORDER BY %s"},
    {"policyHours",
     "SELECT hour, " HV_SUMS ", " HV_COUNTS " FROM monitor_event " HV_OF_POLICY "GROUP BY hour ORDER BY %s"},
    {"policyIps", HV_CLIENTS("user_ip_id", "monitor_userip")},
    {"policyUsers", HV_CLIENTS("user_name_id", "monitor_username")},
};

// value, id and the four sums; no policies or domains count.
common::Error read_client(Rows& rows, ClientInfo& record)
{
    // The empty list means that reading stops after column 5, so the record's counts are not set
    // here.
    return readNamedRow<ClientInfo>(rows, record, {});
}

// The four sums from column 1, then users, ips, hosts and domains.
template <typename Record>
common::Error read_period(Rows& rows, Record& record)
{
    // Each || goes on to the next read only while error is unset, so the first failure is the one
    // returned and later columns are not touched. The counts take columns 5 to 8.
    common::Error error;
    (error = readSums(rows, 1, record)) ||
        (error = readCounts<Record>(rows, 5, record,
                                    {&Record::Users, &Record::Ips, &Record::Hosts, &Record::Domains}));
    return error;
}

// A user row that cannot be read ends the load, whereas ips_loader leaves such a row out and goes
// on.
const ItemLoader<ClientInfo> users_loader{"policyUsers",
                                          HV_GROUPED_CLIENTS("user_name_id", "monitor_username"),
                                          {"Cannot load policy users '%s'",
                                           "Error during reading policy users '%s'",
                                           "Error after reading policy users '%s'"},
                                          BadRow::EndsLoad,
                                          read_client};
const ItemLoader<ClientInfo> ips_loader{"policyIps",
                                        HV_GROUPED_CLIENTS("user_ip_id", "monitor_userip"),
                                        {"Cannot load policy ips '%s'",
                                         "Error during loading policy ips '%s'",
                                         "Error after loading policy ips '%s'"},
                                        BadRow::Skipped,
                                        read_client};
// The grouped select repeats the columns of policyDays: the date at 0 for readDayRow, then sums
// and counts for read_period. No join is needed, as the date is no id.
const ItemLoader<PolicyDailyInfo> days_loader{"policyDays",
                                              {false, "date, " HV_SUMS ", " HV_COUNTS, "date"},
                                              {"Cannot load policy days '%s'",
                                               "Error during loading policy days '%s'",
                                               "Error after loading policy daily report '%s'"},
                                              BadRow::EndsLoad,
                                              readDayRow<PolicyDailyInfo, read_period<PolicyDailyInfo>>};
const ItemLoader<PolicyHourlyInfo> hours_loader{"policyHours",
                                                {false, "hour, " HV_SUMS ", " HV_COUNTS, "hour"},
                                                {"Cannot load policy hours '%s'",
                                                 "Error during loading policies hours '%s'",
                                                 "Error after loading policies hours '%s'"},
                                                BadRow::EndsLoad,
                                                readHourRow<PolicyHourlyInfo, read_period<PolicyHourlyInfo>>};

#undef HV_GROUPED_CLIENTS
#undef HV_SUMS
#undef HV_OF_POLICY
#undef HV_COUNTS
#undef HV_CLIENTS

} // namespace

policiesDataProvider::policiesDataProvider(const BaseReporter& reporter, std::int64_t limit,
                                           std::string filter)
    : ProviderBase(reporter, list_queries, limit, std::move(filter))
{
}

common::Result<PolicyInfos> policiesDataProvider::loadPolicyList(const hitsAndSizeByDate& total,
                                                                 const std::string& ordering) const
{
    // The members are matched to columns 6 to 9 by position alone. All have the same type, so a
    // wrong order would compile and put the users count under addresses.
    return loadNamedList<PolicyInfo>(
        *this, "policyList", ordering, total,
        {"Error loading policy list '%s'", "Error during loading policy list '%s'",
         "Error after loading policy list '%s'"},
        {&PolicyInfo::Ips, &PolicyInfo::Users, &PolicyInfo::Hosts, &PolicyInfo::Domains});
}

// Qualified because the member hides the free function of the same name.
common::Result<std::vector<std::int64_t>>
policiesDataProvider::getPolicyIds(const std::vector<std::string>& names) const
{
    return reporting::getPolicyIds(*this, names);
}

// The single scope is built once here, so each load below covers the same policies and needs only
// an ordering. The results are keyed by policy_id. The reporter is held by reference and must
// outlive this object.
policyGroupsDataProvider::policyGroupsDataProvider(const BaseReporter& reporter, std::int64_t drillDown,
                                                   const std::vector<std::int64_t>& ids,
                                                   std::string eventFilter)
    : GroupsProviderBase(reporter, drillDown, std::move(eventFilter)), scopes{{"FROM monitor_event ",
                                                                               {"policy_id"},
                                                                               idsIn("policy_id", ids)}}
{
}

common::Result<Grouped<ClientInfo>> policyGroupsDataProvider::loadUsers(const std::string& ordering) const
{
    return load(scopes, users_loader, ordering);
}

common::Result<Grouped<ClientInfo>> policyGroupsDataProvider::loadIps(const std::string& ordering) const
{
    return load(scopes, ips_loader, ordering);
}

common::Result<Grouped<PolicyDailyInfo>> policyGroupsDataProvider::loadDays(const std::string& ordering) const
{
    return load(scopes, days_loader, ordering);
}

common::Result<Grouped<PolicyHourlyInfo>>
policyGroupsDataProvider::loadHours(const std::string& ordering) const
{
    return load(scopes, hours_loader, ordering);
}

// The sums passed in are what each row's rates are measured against: a user with 50 of the
// policy's 200 hits has a quarter of them.
policyDataProvider::policyDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t policy,
                                       std::string name, hitsAndSize sums, std::string filter)
    : ItemProviderBase(reporter, item_queries, limit, policy, std::move(name), sums, std::move(filter))
{
}

// Uses the same loader as the grouped load, but takes the SQL stored under "policyUsers" in
// item_queries; a loader whose query name is not a key there would find no query.
common::Result<ClientInfos> policyDataProvider::loadUsers(const std::string& ordering) const
{
    return load(users_loader, ordering);
}

common::Result<ClientInfos> policyDataProvider::loadIps(const std::string& ordering) const
{
    return load(ips_loader, ordering);
}

common::Result<PolicyDailyInfos> policyDataProvider::loadDays(const std::string& ordering) const
{
    return load(days_loader, ordering);
}

common::Result<PolicyHourlyInfos> policyDataProvider::loadHours(const std::string& ordering) const
{
    return load(hours_loader, ordering);
}

} // namespace reporting
