#include "templates/item_tree.h"

#include "common/files.h"
#include "providers/domains.h"
#include "providers/users.h"

namespace reporting {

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

common::Result<std::string> makeFolder(const std::string& parent, const std::string& name)
{
    auto folder = common::MakeDirectoryIfNotExists(parent, name);
    if (folder.error)
        reportLog().Critical("Cannot create directory '%s', '%s'", folder.value, folder.error);
    return folder;
}

void UserTree::writeUser(const std::string& usersFolder, std::int64_t id, const std::string& value,
                         hitsAndSize total, StepFailures& failures) const
{
    auto folder = makeFolder(usersFolder, std::to_string(id));
    if (folder.error)
        return failures.note(folder.error);
    const userDataProvider user(base, base.drillDownLimit, id, value, total, userFilter);
    auto domains = userDomains(user);
    if (domains.error) {
        failures.note(domains.error);
    } else {
        (void)dump(folder.value, "domains", domains.value);
        auto domains_folder = makeFolder(folder.value, "domains");
        if (domains_folder.error) {
            failures.note(domains_folder.error);
        } else {
            const std::string domain_filter = userFilter + " and user_name_id = " + std::to_string(id);
            for (const auto& domain : domains.value) {
                auto domain_folder = makeFolder(domains_folder.value, std::to_string(domain.Id));
                if (domain_folder.error) {
                    failures.note(domain_folder.error);
                    continue;
                }
                const domainDataProvider urls_of(base, base.drillDownLimit, domain.Id, domain.Value,
                                                 {domain.Hits, domain.Size}, domain_filter);
                auto urls = urls_of.loadUrls(orders.urls);
                if (urls.error)
                    failures.note(urls.error);
                else
                    (void)dump(domain_folder.value, "urls", urls.value);
            }
        }
    }
    auto hours = user.loadHours(orders.hours);
    if (hours.error)
        failures.note(hours.error);
    else
        (void)dump(folder.value, "hours", hours.value);
}

} // namespace reporting
