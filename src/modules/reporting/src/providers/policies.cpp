#include "providers/policies.h"

#include "providers/grouped.h"
#include "providers/id_lookups.h"
#include "providers/rows.h"

namespace reporting {

namespace {

#define HV_SUMS                                                                                              \
    "COUNT(id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, SUM(size_approx) "   \
    "AS "                                                                                                    \
    "size"
#define HV_OF_POLICY "WHERE date >= '%s' AND date <= '%s' AND policy_id = %d {{EVENT_FILTER}} "
#define HV_COUNTS                                                                                            \
    "COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT host_id) AS "  \
    "hosts, COUNT(DISTINCT tld_id) AS tlds"
#define HV_CLIENTS(column, table)                                                                            \
    "SELECT " table ".value, filtered.* FROM (SELECT " column ", " HV_SUMS                                   \
    " FROM monitor_event " HV_OF_POLICY "GROUP BY " column ") AS filtered JOIN " table " ON " column         \
    " = " table ".id ORDER BY %s, " column " LIMIT {{LMT}}"
#define HV_GROUPED_CLIENTS(column, table)                                                                    \
    GroupedLevel                                                                                             \
    {                                                                                                        \
        true,                                                                                                \
            table ".value AS hv_value, filtered." column ", filtered.hits, filtered.offensive, "             \
                  "filtered.unproductive, filtered.size",                                                    \
            column, column ", " HV_SUMS, "JOIN " table " ON filtered." column " = " table ".id",             \
            "filtered." column                                                                               \
    }

const QueryMap list_queries = {
    {"policyList",
     "SELECT monitor_policy.value, filtered.* FROM (SELECT policy_id, " HV_SUMS
     ", COUNT(DISTINCT user_ip_id) AS ips, COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT host_id) AS "
     "hosts, COUNT(DISTINCT tld_id) AS domains FROM monitor_event WHERE date >= '%s' AND date <= '%s' "
     "{{EVENT_FILTER}} GROUP BY policy_id) AS filtered JOIN monitor_policy ON monitor_policy.id = policy_id "
     "ORDER BY %s LIMIT {{LMT}}"},
};

const QueryMap item_queries = {
    {"policyDays",
     "SELECT date, " HV_SUMS ", " HV_COUNTS " FROM monitor_event " HV_OF_POLICY "GROUP BY date ORDER BY %s"},
    {"policyHours",
     "SELECT hour, " HV_SUMS ", " HV_COUNTS " FROM monitor_event " HV_OF_POLICY "GROUP BY hour ORDER BY %s"},
    {"policyIps", HV_CLIENTS("user_ip_id", "monitor_userip")},
    {"policyUsers", HV_CLIENTS("user_name_id", "monitor_username")},
};

const GroupedLevel grouped_users = HV_GROUPED_CLIENTS("user_name_id", "monitor_username");
const GroupedLevel grouped_ips = HV_GROUPED_CLIENTS("user_ip_id", "monitor_userip");
const GroupedLevel grouped_days{false, "date, " HV_SUMS ", " HV_COUNTS, "date"};
const GroupedLevel grouped_hours{false, "hour, " HV_SUMS ", " HV_COUNTS, "hour"};

#undef HV_GROUPED_CLIENTS
#undef HV_SUMS
#undef HV_OF_POLICY
#undef HV_COUNTS
#undef HV_CLIENTS

// value, id and the four sums; no policies or domains count.
common::Error read_client(Rows& rows, ClientInfo& record, const hitsAndSize& total)
{
    common::Error error;
    (error = readInto(rows.Name(0), record.Value)) || (error = readInto(rows.Int(1), record.Id)) ||
        (error = readSums(rows, 2, record));
    rateAgainst(record, total);
    return error;
}

// The four sums from column 1, then users, ips, hosts and domains.
template <typename Record>
common::Error read_period(Rows& rows, Record& record, const hitsAndSize& total)
{
    common::Error error;
    (error = readSums(rows, 1, record)) ||
        (error = readCounts<Record>(rows, 5, record,
                                    {&Record::Users, &Record::Ips, &Record::Hosts, &Record::Domains}));
    rateAgainst(record, total);
    return error;
}

} // namespace

policiesDataProvider::policiesDataProvider(const BaseReporter& reporter, std::int64_t limit,
                                           std::string filter)
    : ProviderBase(reporter, list_queries, limit, std::move(filter))
{
}

common::Result<PolicyInfos> policiesDataProvider::loadPolicyList(const hitsAndSizeByDate& total,
                                                                 const std::string& ordering) const
{
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<PolicyInfo>(
        *this, "policyList", {start, end, ordering},
        {"Error loading policy list '%s'", "Error during loading policy list '%s'",
         "Error after loading policy list '%s'"},
        [&](Rows& rows, PolicyInfo& record) {
            common::Error error;
            (error = readInto(rows.Name(0), record.Value)) || (error = readInto(rows.Int(1), record.Id)) ||
                (error = readSums(rows, 2, record)) ||
                (error = readCounts<PolicyInfo>(
                     rows, 6, record,
                     {&PolicyInfo::Ips, &PolicyInfo::Users, &PolicyInfo::Hosts, &PolicyInfo::Domains}));
            rateAgainst(record, whole);
            return error;
        });
}

common::Result<std::vector<std::int64_t>>
policiesDataProvider::getPolicyIds(const std::vector<std::string>& names) const
{
    return reporting::getPolicyIds(*this, names);
}

policyGroupsDataProvider::policyGroupsDataProvider(const BaseReporter& reporter, std::int64_t drillDown,
                                                   const std::vector<std::int64_t>& ids,
                                                   std::string eventFilter)
    : base(reporter), limit(drillDown),
      filter(std::move(eventFilter)), scopes{{"FROM monitor_event ", {"policy_id"}, idsIn("policy_id", ids)}}
{
}

common::Result<Grouped<ClientInfo>> policyGroupsDataProvider::loadUsers(const std::string& ordering) const
{
    return loadGrouped<ClientInfo>(
        base, limit, filter, scopes, grouped_users, ordering,
        {"Cannot load policy users '%s'", "Error during reading policy users '%s'",
         "Error after reading policy users '%s'"},
        BadRow::EndsLoad, [](Rows& rows, ClientInfo& record) { return read_client(rows, record, {}); });
}

common::Result<Grouped<ClientInfo>> policyGroupsDataProvider::loadIps(const std::string& ordering) const
{
    return loadGrouped<ClientInfo>(
        base, limit, filter, scopes, grouped_ips, ordering,
        {"Cannot load policy ips '%s'", "Error during loading policy ips '%s'",
         "Error after loading policy ips '%s'"},
        BadRow::Skipped, [](Rows& rows, ClientInfo& record) { return read_client(rows, record, {}); });
}

common::Result<Grouped<PolicyDailyInfo>> policyGroupsDataProvider::loadDays(const std::string& ordering) const
{
    return loadGrouped<PolicyDailyInfo>(base, limit, filter, scopes, grouped_days, ordering,
                                        {"Cannot load policy days '%s'",
                                         "Error during loading policy days '%s'",
                                         "Error after loading policy daily report '%s'"},
                                        BadRow::EndsLoad, [](Rows& rows, PolicyDailyInfo& record) {
                                            if (auto error = readInto(rows.Day(0), record.Date))
                                                return error;
                                            return read_period(rows, record, {});
                                        });
}

common::Result<Grouped<PolicyHourlyInfo>>
policyGroupsDataProvider::loadHours(const std::string& ordering) const
{
    return loadGrouped<PolicyHourlyInfo>(base, limit, filter, scopes, grouped_hours, ordering,
                                         {"Cannot load policy hours '%s'",
                                          "Error during loading policies hours '%s'",
                                          "Error after loading policies hours '%s'"},
                                         BadRow::EndsLoad, [](Rows& rows, PolicyHourlyInfo& record) {
                                             if (auto error = readInto(rows.Int(0), record.Hour))
                                                 return error;
                                             return read_period(rows, record, {});
                                         });
}

policyDataProvider::policyDataProvider(const BaseReporter& reporter, std::int64_t limit, std::int64_t policy,
                                       std::string name, hitsAndSize sums, std::string filter)
    : ProviderBase(reporter, item_queries, limit, std::move(filter)), id(policy), value(std::move(name)),
      total(sums)
{
}

common::Result<ClientInfos> policyDataProvider::loadUsers(const std::string& ordering) const
{
    return loadRecords<ClientInfo>(
        *this, "policyUsers", {start, end, id, ordering},
        {"Cannot load policy users '%s'", "Error during reading policy users '%s'",
         "Error after reading policy users '%s'"},
        [&](Rows& rows, ClientInfo& record) { return read_client(rows, record, total); });
}

common::Result<ClientInfos> policyDataProvider::loadIps(const std::string& ordering) const
{
    return loadRecordsSkipping<ClientInfo>(
        *this, "policyIps", {start, end, id, ordering},
        {"Cannot load policy ips '%s'", "Error during loading policy ips '%s'",
         "Error after loading policy ips '%s'"},
        [&](Rows& rows, ClientInfo& record) { return read_client(rows, record, total); });
}

common::Result<PolicyDailyInfos> policyDataProvider::loadDays(const std::string& ordering) const
{
    return loadRecords<PolicyDailyInfo>(*this, "policyDays", {start, end, id, ordering},
                                        {"Cannot load policy days '%s'",
                                         "Error during loading policy days '%s'",
                                         "Error after loading policy daily report '%s'"},
                                        [&](Rows& rows, PolicyDailyInfo& record) {
                                            if (auto error = readInto(rows.Day(0), record.Date))
                                                return error;
                                            return read_period(rows, record, total);
                                        });
}

common::Result<PolicyHourlyInfos> policyDataProvider::loadHours(const std::string& ordering) const
{
    return loadRecords<PolicyHourlyInfo>(*this, "policyHours", {start, end, id, ordering},
                                         {"Cannot load policy hours '%s'",
                                          "Error during loading policies hours '%s'",
                                          "Error after loading policies hours '%s'"},
                                         [&](Rows& rows, PolicyHourlyInfo& record) {
                                             if (auto error = readInto(rows.Int(0), record.Hour))
                                                 return error;
                                             return read_period(rows, record, total);
                                         });
}

} // namespace reporting
