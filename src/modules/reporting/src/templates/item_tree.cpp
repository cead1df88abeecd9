/*
 * Holds the parts of the item tree that need no template: choosing the sort expressions, making
 * folders, and writing the users below one item. Failures under an item are collected in
 * StepFailures rather than returned, so one bad user or domain does not cost the others their
 * files.
 */
#include "templates/item_tree.h"

#include "common/files.h"
#include "providers/domains.h"
#include "providers/users.h"

namespace reporting {

// Fills the fields by position: list, domains, users, urls, ips, hours, dates. For "ips" the list
// and domains get "ips desc", while users, URLs and addresses sort by their own value. On an
// unknown word out is left untouched.
common::Error itemOrders(const std::string& order, ItemOrders& out)
{
    if (order == "requests")
        out = {"hits desc", "hits desc", "hits desc", "hits desc", "hits desc", "hour", "date"};
    else if (order == "bandwidth")
        out = {"size desc", "size desc", "size desc", "size desc", "size desc", "hour", "date"};
    else if (order == "users" || order == "ips")
        out = {order + " desc",
               order + " desc",
               "monitor_username.value",
               "monitor_path.value",
               "monitor_userip.value",
               "hour",
               "date"};
    else {
        const auto message = common::FormatMessage("Invalid ordering in query '%s'", {order});
        reportLog().Error("%s", message);
        return common::Error(message);
    }
    return {};
}

// The error is passed on as well as logged, so each caller decides whether to stop or to skip that
// folder.
common::Result<std::string> makeFolder(const std::string& parent, const std::string& name)
{
    auto folder = common::MakeDirectoryIfNotExists(parent, name);
    if (folder.error)
        reportLog().Critical("Cannot create directory '%s', '%s'", folder.value, folder.error);
    return folder;
}

// Works in two passes: the first writes each user's domains and hours and queues a URL list for
// each domain folder it could make; the second loads and writes the queued lists.
void UserTree::writeUsers(const std::string& itemFolder, const std::vector<User>& users,
                          StepFailures& failures) const
{
    auto users_folder = makeFolder(itemFolder, "users");
    if (users_folder.error)
        return failures.note(users_folder.error);
    // The URL lists still to load: the user, the domain as listed and its folder.
    struct Pending {
        // The domain is held by value because the list it comes from is gone once the loop moves
        // to the next user.
        std::int64_t user;
        DomainInfo domain;
        std::string folder;
    };
    std::vector<Pending> pending;
    for (const auto& listed : users) {
        auto folder = makeFolder(users_folder.value, std::to_string(listed.id));
        if (folder.error) {
            failures.note(folder.error);
            // With no folder to write to, this user's domains, URLs and hours are skipped
            // together.
            continue;
        }
        const userDataProvider user(base, base.drillDownLimit, listed.id, listed.value, listed.total,
                                    userFilter);
        auto domains = userDomains(user);
        if (domains.error) {
            failures.note(domains.error);
        } else {
            (void)dump(folder.value, "domains", domains.value);
            auto domains_folder = makeFolder(folder.value, "domains");
            if (domains_folder.error) {
                failures.note(domains_folder.error);
            } else {
                for (const auto& domain : domains.value) {
                    auto domain_folder = makeFolder(domains_folder.value, std::to_string(domain.Id));
                    if (domain_folder.error)
                        failures.note(domain_folder.error);
                    else
                        pending.push_back({listed.id, domain, domain_folder.value});
                }
            }
        }
        // Loaded even when the domains failed, since the hours do not depend on them.
        auto hours = user.loadHours(orders.hours);
        if (hours.error)
            failures.note(hours.error);
        else
            (void)dump(folder.value, "hours", hours.value);
    }
    for (const auto& p : pending) {
        // The domain comes from the provider and the user from the added condition: for policy 3
        // and user 7 the filter ends in " and policy_id = 3 and user_name_id = 7", so the URLs
        // stay within both.
        const domainDataProvider urls_of(base, base.drillDownLimit, p.domain.Id, p.domain.Value,
                                         {p.domain.Hits, p.domain.Size},
                                         userFilter + " and user_name_id = " + std::to_string(p.user));
        auto urls = urls_of.loadUrls(orders.urls);
        if (urls.error)
            failures.note(urls.error);
        else
            (void)dump(p.folder, "urls", urls.value);
    }
}

} // namespace reporting
