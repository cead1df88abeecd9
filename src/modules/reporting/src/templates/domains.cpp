/*
 * Writes a list of the top domains and, in a folder named by each domain's id, the domain's URLs,
 * client addresses, hours, days and users, then each listed user's URLs on that domain. A maker
 * from domainTemplateTypes sets the order word and filter; initialize turns the word into sort
 * expressions, and run hands these to the providers, so the calls must come in that sequence. The
 * specific report inherits run and differs in its fixed order and its longer filter.
 */
#include "providers/domains.h"

#include "providers/total.h"
#include "providers/users.h"
#include "templates/families.h"
#include "templates/item_reports.h"
#include "templates/steps.h"

namespace reporting {

common::Error domainsOverallReport::initialize(const BaseReporter& base, const Params&)
{
    reporter_ = base;
    _hoursOrder = "hour";
    _datesOrder = "date";
    // Hits and size apply at each level, so one expression serves the four lists; hours and days
    // stay chronological whatever the word.
    if (order == "requests") {
        _domainListOrder = _usersOrder = _urlsOrder = _ipsOrder = "hits desc";
    } else if (order == "bandwidth") {
        _domainListOrder = _usersOrder = _urlsOrder = _ipsOrder = "size desc";
    } else if (order == "users" || order == "ips") {
        // The order word doubles as the column name: "users" gives "users desc" and "ips" gives
        // "ips desc". Users and addresses within a domain sort by their own value instead.
        _domainListOrder = _urlsOrder = order + " desc";
        _usersOrder = "monitor_username.value";
        _ipsOrder = "monitor_userip.value";
    } else {
        return invalidOrdering(order);
    }
    return {};
}

common::Error domainsOverallReport::run(const std::string& outputDir)
{
    auto totals = TotalDataProvider(reporter_).loadHitsAndSize();
    if (totals.error)
        return totals.error;
    const domainsDataProvider domains(reporter_, reporter_.recordLimit, filter);
    auto list = domains.loadDomainList(totals.value, _domainListOrder);
    if (list.error)
        return list.error;
    // Without the list the folders below it would have no index, so a failed write ends the run
    // here, unlike the later ones.
    if (auto error = dump(outputDir, "domains", list.value))
        return error;
    reporter_.updateProgress(5);
    // The list counts as 5 and the domains share the other 95: with 4 domains each adds 23.75. The
    // test avoids dividing by zero when nothing was listed.
    const double step = list.value.empty() ? 0 : 95.0 / static_cast<double>(list.value.size());
    for (const auto& domain : list.value) {
        const domainDataProvider provider(reporter_, reporter_.drillDownLimit, domain.Id, domain.Value,
                                          {domain.Hits, domain.Size}, filter);
        // The id names the folder, so the domain's text never becomes part of a path.
        auto folder = makeFolder(outputDir, std::to_string(domain.Id));
        if (folder.error)
            return folder.error;
        // Write failures after the list are logged by dump; the run goes on.
        (void)dump(folder.value, "detailed", domain);
        // A failed load ends the whole run: files already written stay, later domains get no
        // folder, and finishProgress is not reached.
        auto urls = provider.loadUrls(_urlsOrder);
        if (urls.error)
            return urls.error;
        (void)dump(folder.value, "urls", urls.value);
        auto ips = provider.loadIps(_ipsOrder);
        if (ips.error)
            return ips.error;
        (void)dump(folder.value, "ips", ips.value);
        auto hours = provider.loadHours(_hoursOrder);
        if (hours.error)
            return hours.error;
        (void)dump(folder.value, "hours", hours.value);
        auto days = provider.loadDays(_datesOrder);
        if (days.error)
            return days.error;
        (void)dump(folder.value, "days", days.value);
        auto users = provider.loadUsers(_usersOrder);
        if (users.error)
            return users.error;
        (void)dump(folder.value, "users", users.value);
        auto users_folder = makeFolder(folder.value, "users");
        if (users_folder.error)
            return users_folder.error;
        for (const auto& user : users.value) {
            auto user_folder = makeFolder(users_folder.value, std::to_string(user.Id));
            if (user_folder.error)
                return user_folder.error;
            // The provider covers the user's traffic under the report's filter; passing domain.Id
            // to loadDomainUrls narrows it to this domain. This costs one load per listed user of
            // each domain.
            const userDataProvider of_user(reporter_, reporter_.drillDownLimit, user.Id, user.Value,
                                           {user.Hits, user.Size}, filter);
            auto user_urls = of_user.loadDomainUrls(domain.Id, _urlsOrder);
            if (user_urls.error)
                return user_urls.error;
            (void)dump(user_folder.value, "urls", user_urls.value);
        }
        reporter_.updateProgress(step);
    }
    reporter_.finishProgress();
    return {};
}

common::Error domainsSpecificReport::initialize(const BaseReporter& base, const Params& params)
{
    // Set before the base call, which reads it to choose the sort expressions.
    order = "bandwidth";
    if (auto error = domainsOverallReport::initialize(base, params))
        return error;
    // Extends the inherited field that run reads, so the job's limits come on top of the preset
    // condition.
    return appendLimitingFilter(base, params, filter);
}

TemplateTypes domainTemplateTypes()
{
    return {
        {"domainsOverallReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<domainsOverallReport>();
             made->order = presets.order;
             made->filter = presets.filter;
             return made;
         }},
        {"domainsSpecificReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<domainsSpecificReport>();
             // The preset order is not copied, because initialize sets its own.
             made->filter = presets.filter;
             return made;
         }},
    };
}

} // namespace reporting
