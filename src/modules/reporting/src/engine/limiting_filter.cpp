/*
 * Turns the include lists of a job into one string of SQL conditions, each opening with " and " so
 * that it can follow an existing WHERE clause. The lists are first read from the parameters; then
 * each non-empty one has its names looked up as ids and adds its condition. The first error from
 * either step ends the work and is returned.
 */
#include "engine/limiting_filter.h"

#include "common/logging.h"
#include "providers/id_lookups.h"

namespace reporting {

common::Result<std::string> createLimitingFilter(const BaseReporter& base, const Params& params)
{
    struct List {
        const char* key;
        const char* column;
        common::Result<Ids> (*lookup)(const BaseReporter&, const std::vector<std::string>&);
        const char* none_found;
        std::optional<std::vector<std::string>> names;
    };
    List users{"include_users",
               "user_name_id",
               getUserIds,
               "None of the specified users were found in the database, report will be empty.",
               {}};
    List domains{"include_domains",
                 "tld_id",
                 getDomainIds,
                 "None of the specified domains were found in the database, report will be empty.",
                 {}};
    List policies{"include_policies",
                  "policy_id",
                  getPolicyIds,
                  "None of the specified poliicies were found in the database, report will be empty.",
                  {}};
    List ips{"include_ips",
             "user_ip_id",
             getIpIds,
             "None of the specified ips were found in the database, report will be empty.",
             {}};
    for (List* list : {&users, &domains, &policies, &ips}) {
        auto names = getStringArray(params, list->key);
        if (names.error)
            return {{}, names.error};
        list->names = std::move(names.value);
    }
    std::string filter;
    // This order fixes the order of the conditions in the result. An absent or empty list adds
    // nothing, so it does not narrow the report.
    for (List* list : {&domains, &users, &policies, &ips}) {
        if (!list->names || list->names->empty())
            continue;
        auto ids = list->lookup(base, *list->names);
        if (ids.error)
            return {{}, ids.error};
        if (ids.value.empty()) {
            reportLog().Warning(list->none_found);
            // In SQL this comparison is never true, so one unmatched list empties the whole
            // report; adding nothing here would drop the limit instead.
            filter += " and NULL = NULL";
            continue;
        }
        filter += std::string(" and ") + list->column + " in (";
        // Ids 3 and 7 for tld_id give " and tld_id in (3, 7)".
        for (std::size_t i = 0; i < ids.value.size(); ++i)
            filter += (i == 0 ? "" : ", ") + std::to_string(ids.value[i]);
        filter += ")";
    }
    return filter;
}

} // namespace reporting
