// The reports over Squid's own access log: traffic by day and hour, the top
// domains with their users, each user's domains and requests (all, or only
// the unauthenticated ones), and each user's requests that Squid denied.

#include "providers/squid.h"

#include "common/files.h"
#include "common/logging.h"
#include "templates/families.h"
#include "templates/squid.h"

namespace reporting {

namespace {

// {3, 7} gives "3, 7". An empty list gives an empty string, which would leave "in ()" in the SQL,
// so the callers test for that first.
std::string id_list(const std::vector<std::int64_t>& ids)
{
    std::string out;
    for (const auto id : ids) {
        if (!out.empty())
            out += ", ";
        out += std::to_string(id);
    }
    return out;
}

// Ids of the table entries whose names are listed; a name listed twice
// gives its id twice.
std::vector<std::int64_t> matching(const std::vector<std::string>& names, const NameTable& table)
{
    // Ids come in the order of the listed names; a name the table lacks adds nothing. Each name
    // scans the whole table, because the table is keyed by id.
    std::vector<std::int64_t> ids;
    for (const auto& name : names)
        for (const auto& [id, value] : table)
            if (value == name)
                ids.push_back(id);
    return ids;
}

} // namespace

// Each list that is present and not empty adds one condition starting with " and ", so the result
// can be appended to an existing filter. A missing or empty list adds nothing and so does not
// narrow. When some names are known and others are not, the unknown ones are passed over without a
// warning.
common::Result<std::string> createSquidLimitingFilter(const BaseReporter&, const Params& params,
                                                      const NameTable& allDomains, const NameTable& allUsers)
{
    auto users = getStringArray(params, "include_users");
    if (users.error)
        return {{}, users.error};
    auto domains = getStringArray(params, "include_domains");
    if (domains.error)
        return {{}, domains.error};
    std::string filter;
    if (domains.value && !domains.value->empty()) {
        const auto ids = matching(*domains.value, allDomains);
        if (!ids.empty()) {
            filter += " and tld_id in (" + id_list(ids) + ")";
        } else {
            reportLog().Warning(
                "None of the specified domains were found in the database, report will be empty.");
            // In SQL, NULL = NULL yields NULL and not true, so the condition rejects every row.
            // Adding nothing instead would widen the report to all domains.
            filter += " and NULL = NULL";
        }
    }
    if (users.value && !users.value->empty()) {
        const auto ids = matching(*users.value, allUsers);
        if (!ids.empty()) {
            filter += " and user_name_id in (" + id_list(ids) + ")";
        } else {
            reportLog().Warning(
                "None of the specified users were found in the database, report will be empty.");
            filter += " and NULL = NULL";
        }
    }
    return filter;
}

common::Error squidReport::initialize(const BaseReporter& base, const Params& params)
{
    // The job's lists are just stored here. Turning them into ids needs the name tables, which
    // prepare loads.
    reporter_ = base;
    limits = params;
    return {};
}

// The order matters: the names come first because the limiting filter looks ids up in them, and
// the deny id comes before the condition built on it. The filter is appended to, so a second call
// on the same object would repeat the conditions.
common::Error squidReport::prepare(Kind kind)
{
    const squidActivityDataProvider names(reporter_, reporter_.recordLimit, "");
    auto loadedUsers = names.loadUsers();
    if (loadedUsers.error)
        return loadedUsers.error;
    users = std::move(loadedUsers.value);
    auto loadedDomains = names.loadDomains();
    if (loadedDomains.error)
        return loadedDomains.error;
    domains = std::move(loadedDomains.value);
    if (kind == Kind::Denied)
        reporter_.updateProgress(10);
    auto denied = names.denyId();
    if (denied.error)
        return denied.error;
    denyId = denied.value;
    if (kind == Kind::Bandwidth)
        reporter_.updateProgress(70);
    // With no deny id there is nothing to select, so the filter is left as it was.
    // squidDeniedRequestsReport::run tests the same condition and stops before using it.
    if (kind == Kind::Denied && denyId == -1)
        return {};
    auto limiting = createSquidLimitingFilter(reporter_, limits, domains, users);
    if (limiting.error)
        return limiting.error;
    filter += limiting.value;
    // With a deny id of 5, a denied report gets " and resultcode1_id = 5" and the other kinds get
    // " and resultcode1_id != 5". When the id is -1, the other kinds go without this condition.
    if (denyId != -1)
        filter += (kind == Kind::Denied ? " and resultcode1_id = " : " and resultcode1_id != ") +
                  std::to_string(denyId);
    return {};
}

// withError changes just the wording of the log entry; the caller gets the error either way and
// has to stop on it.
common::Result<std::string> squidReport::folder(const std::string& outputDir, const std::string& name,
                                                bool withError) const
{
    auto made = common::MakeDirectoryIfNotExists(outputDir, name);
    if (made.error) {
        if (withError)
            reportLog().Critical("Cannot create directory '%s', '%s'", made.value, made.error);
        else
            reportLog().Critical("Cannot create directory '%s'", made.value);
    }
    return made;
}

common::Error squidBandwidthReport::run(const std::string& outputDir)
{
    if (auto error = prepare(Kind::Bandwidth))
        return error;
    // Built after prepare, which completes the filter passed here.
    const squidActivityDataProvider provider(reporter_, reporter_.recordLimit, filter);
    auto made = folder(outputDir, "bandwidth", false);
    if (made.error)
        return made.error;
    auto list = provider.loadDayAndHourInfo();
    if (list.error)
        return list.error;
    (void)dump(made.value, "bandwidth", list.value); // logged by dump
    reporter_.finishProgress();
    return {};
}

common::Error squidTopDomainsReport::run(const std::string& outputDir)
{
    if (auto error = prepare(Kind::Other))
        return error;
    const squidActivityDataProvider provider(reporter_, reporter_.recordLimit, filter);
    reporter_.updateProgress(50);
    auto made = folder(outputDir, "domains", false);
    if (made.error)
        return made.error;
    // The provider gets both name tables along with the folder, since the rows are selected by
    // tld_id and user_name_id.
    if (auto error = provider.saveUserPerDomain(users, domains, made.value))
        return error;
    reporter_.finishProgress();
    return {};
}

common::Error squidUserActivitiesReport::run(const std::string& outputDir)
{
    if (auto error = prepare(Kind::Other))
        return error;
    const squidActivityDataProvider provider(reporter_, reporter_.recordLimit, filter);
    reporter_.updateProgress(50);
    auto made = folder(outputDir, "users", true);
    if (made.error)
        return made.error;
    if (auto error = provider.saveDomainUrlPerUser(users, domains, made.value))
        return error;
    reporter_.finishProgress();
    return {};
}

common::Error squidDeniedRequestsReport::run(const std::string& outputDir)
{
    reporter_.updateProgress(50);
    if (auto error = prepare(Kind::Denied))
        return error;
    // Nothing can have been denied under an unknown id, so the report ends as a success, without
    // making the "users" folder.
    if (denyId == -1) {
        reporter_.finishProgress();
        return {};
    }
    const squidActivityDataProvider provider(reporter_, reporter_.recordLimit, filter);
    auto made = folder(outputDir, "users", false);
    if (made.error)
        return made.error;
    // The same call as in squidUserActivitiesReport; the deny condition in the filter is what
    // limits the output to denied requests.
    if (auto error = provider.saveDomainUrlPerUser(users, domains, made.value))
        return error;
    reporter_.finishProgress();
    return {};
}

namespace {

// One factory for all four templates, so T needs public order and filter members. The preset
// filter goes in first, and prepare later appends its conditions to it.
template <typename T>
std::unique_ptr<reporter> make(const TemplatePresets& presets)
{
    auto made = std::make_unique<T>();
    made->order = presets.order;
    made->filter = presets.filter;
    return made;
}

} // namespace

TemplateTypes squidTemplateTypes()
{
    return {
        {"squidBandwidthReport", make<squidBandwidthReport>},
        {"squidTopDomainsReport", make<squidTopDomainsReport>},
        {"squidUserActivitiesReport", make<squidUserActivitiesReport>},
        {"squidDeniedRequestsReport", make<squidDeniedRequestsReport>},
    };
}

} // namespace reporting
