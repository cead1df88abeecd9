/*
 * Turns lists of names into the database ids of those that occur in the reporter's period. The
 * public functions differ only in the constant row of SQL and log texts they pass to lookup, which
 * writes one placeholder per name into that SQL and runs it with the names bound. The ids come
 * back in no set order and without their names, so a caller cannot pair them by position.
 */
#include "providers/id_lookups.h"

#include "common/logging.h"

namespace reporting {

namespace {

// "?, ?, ?": one bound parameter per name.
std::string placeholders(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += i == 0 ? "?" : ", ?";
    return out;
}

struct Lookup {
    const char* name;
    const char* sql; // {{NAMES}} stands for the bound list
    LoadMessages messages;
    const char* mismatch;
};

// The names are narrowed first and then joined to the events, so a domain without events in the
// period gives no id. Only column 0 is read.
const Lookup domain_ids = {
    "domainIds",
    "SELECT DISTINCT tld_id, filtered.value FROM (SELECT id, value FROM monitor_tld WHERE value IN "
    "({{NAMES}})) "
    "AS filtered JOIN monitor_event ON filtered.id = tld_id WHERE date >= '%s' AND date <= '%s'",
    {"Error loading domain ids '%s'", "Error during loading domain ids '%s'",
     "Error after loading domain ids '%s'"},
    "Size of domain names '%d' does not match domain ids '%d'."};

const Lookup user_ids = {
    "userIds",
    "SELECT DISTINCT user_name_id FROM (SELECT DISTINCT id FROM monitor_username WHERE value IN ({{NAMES}})) "
    "AS filtered JOIN monitor_event ON filtered.id = user_name_id WHERE date >= '%s' AND date <= '%s'",
    {"Error loading user ids '%s'", "Error during loading user ids '%s'",
     "Error after loading user ids '%s'"},
    "Size of user names '%d' does not match retrieve user ids '%d', some users were not found."};

// Here the ids seen in the period come first and the names filter them. The dates then precede the
// names in the text, which is fine because dates are formatted in while names are bound.
const Lookup policy_ids = {"policyIds",
                           "SELECT policy_id FROM (SELECT DISTINCT policy_id FROM monitor_event WHERE date "
                           ">= '%s' AND date <= '%s') "
                           "AS filtered JOIN monitor_policy ON monitor_policy.id = policy_id WHERE "
                           "monitor_policy.value IN ({{NAMES}})",
                           {"Error loading policy ids '%s'", "Error during loading policy ids '%s'",
                            "Error after loading policy ids '%s'"},
                           "Size of policy names '%d' does not match policy ids '%d'."};

const Lookup ip_ids = {
    "ipIds",
    "SELECT user_ip_id FROM (SELECT DISTINCT user_ip_id FROM monitor_event WHERE date >= '%s' AND date <= "
    "'%s') "
    "AS filtered JOIN monitor_userip ON monitor_userip.id = user_ip_id WHERE monitor_userip.value IN "
    "({{NAMES}})",
    {"Error loading ip ids '%s'", "Error during loading ip ids '%s'", "Error after loading ip ids '%s'"},
    "Size of ip names '%d' does not match ip ids '%d'."};

common::Result<Ids> lookup(const BaseReporter& base, const Lookup& how, std::vector<std::string> names)
{
    // Taken before the padding below, so an empty request is compared as 0 and not as 1.
    const std::size_t asked = names.size();
    if (names.empty())
        names.emplace_back(); // IN () is no SQL
    std::string sql = how.sql;
    // The 9 is the length of the marker; only its first occurrence is replaced, so a row's SQL
    // must hold it once.
    sql.replace(sql.find("{{NAMES}}"), 9, placeholders(names.size()));
    const ProviderBase provider(base, {{how.name, sql}}, base.recordLimit, "");
    std::vector<sqldb::Param> bound;
    // The views point into names, this function's own copy, which must not change until the load
    // is done.
    for (const auto& name : names)
        bound.emplace_back(std::string_view(name));
    auto ids = loadRecords<std::int64_t>(
        provider, how.name, {provider.start, provider.end}, how.messages,
        [](Rows& rows, std::int64_t& id) { return readInto(rows.Int(0), id); }, bound);
    // Three names and two ids log 3 and 2; a name listed twice can also cause this. The ids are
    // returned either way.
    if (!ids.error && ids.value.size() != asked)
        reportLog().Warning(how.mismatch, asked, ids.value.size());
    return ids;
}

} // namespace

common::Result<Ids> getDomainIds(const BaseReporter& base, const std::vector<std::string>& names)
{
    return lookup(base, domain_ids, names);
}

common::Result<Ids> getUserIds(const BaseReporter& base, const std::vector<std::string>& names)
{
    return lookup(base, user_ids, names);
}

common::Result<Ids> getPolicyIds(const BaseReporter& base, const std::vector<std::string>& names)
{
    return lookup(base, policy_ids, names);
}

common::Result<Ids> getIpIds(const BaseReporter& base, const std::vector<std::string>& names)
{
    return lookup(base, ip_ids, names);
}

} // namespace reporting
