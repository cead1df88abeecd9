#pragma once

// What the category and policy templates share: the orderings a template's
// order word gives, and the tree each listed item gets: its entry, its users
// with their domains, URLs and hours, and its addresses, hours and days.

#include "providers/grouped.h"
#include "providers/users.h"
#include "reporting/engine.h"

#include <algorithm>
#include <functional>

namespace reporting {

struct ItemOrders {
    std::string list;
    std::string domains;
    std::string users;
    std::string urls;
    std::string ips;
    std::string hours;
    std::string dates;
};

// The orderings of "requests", "bandwidth", "users" or "ips"; any other word
// fails with "Invalid ordering in query '<order>'".
common::Error itemOrders(const std::string& order, ItemOrders& out);

// A step that failed after the list was written: the run goes on with what
// it can still make and ends with the first such error.
struct StepFailures {
    common::Error first;
    void note(common::Error error)
    {
        if (error && !first)
            first = std::move(error);
    }
};

// `<parent>/<name>`, made when missing; a failure is logged as critical.
common::Result<std::string> makeFolder(const std::string& parent, const std::string& name);

// The users of one item and, below `<itemFolder>/users/<userId>`, each user's
// domains (from `userDomains`), their URLs and the user's hours, one query
// per user and per domain.
struct UserTree {
    const BaseReporter& base;
    const ItemOrders& orders;
    std::string userFilter;
    // Loads a user's domains within the item with the given user provider.
    std::function<common::Result<DomainInfos>(const userDataProvider&)> userDomains;

    struct User {
        std::int64_t id;
        std::string value;
        hitsAndSize total;
    };

    template <typename Users>
    void write(const std::string& itemFolder, const Users& users, StepFailures& failures) const
    {
        (void)dump(itemFolder, "users", users);
        std::vector<User> listed;
        for (const auto& user : users)
            listed.push_back({user.Id, user.Value, {user.Hits, user.Size}});
        writeUsers(itemFolder, listed, failures);
    }

private:
    void writeUsers(const std::string& itemFolder, const std::vector<User>& users,
                    StepFailures& failures) const;
};

// Steps 3 on of a run, once the list is written: 5 to the progress, then
// for each entry its folder `<id>` with the entry, its users' tree (user
// filter and domains from `userTree`), its addresses, hours and days, and
// its share of the other 95. The progress is finished only when every step
// worked; the first failure is returned.
template <typename ItemProvider, typename Entries, typename MakeUserTree>
common::Error writeItems(const BaseReporter& base, const std::string& outputDir, const Entries& list,
                         const ItemOrders& orders, const std::string& filter, MakeUserTree&& userTree)
{
    base.updateProgress(5);
    StepFailures failures;
    const double step = list.empty() ? 0 : 95.0 / static_cast<double>(list.size());
    for (const auto& entry : list) {
        const ItemProvider item(base, base.drillDownLimit, entry.Id, entry.Value, {entry.Hits, entry.Size},
                                filter);
        auto folder = makeFolder(outputDir, std::to_string(entry.Id));
        if (folder.error) {
            failures.note(folder.error);
            continue;
        }
        (void)dump(folder.value, "detailed", entry); // logged by dump; the run goes on
        auto users = item.loadUsers(orders.users);
        if (users.error)
            failures.note(users.error);
        else
            userTree(entry).write(folder.value, users.value, failures);
        auto write = [&](const char* name, auto loaded) {
            if (loaded.error)
                failures.note(loaded.error);
            else
                (void)dump(folder.value, name, loaded.value);
        };
        write("ips", item.loadIps(orders.ips));
        write("hours", item.loadHours(orders.hours));
        write("days", item.loadDays(orders.dates));
        base.updateProgress(step);
    }
    if (!failures.first)
        base.finishProgress();
    return failures.first;
}

// The same tree as writeItems, each level for all the entries at once:
// `Groups` (built from the base, the drill-down limit, the listed ids and
// the filter) gives the entries' users, addresses, hours and days and the
// scopes of their events; the users' domains, hours and URLs follow from
// those scopes. With `usersWithinItem` a user's hours and URLs stay within
// the entry (policies); otherwise they cover all of the user's traffic
// (categories), as the single-entry tree reads them.
template <typename Groups, typename Entries>
common::Error writeItemsGrouped(const BaseReporter& base, const std::string& outputDir, const Entries& list,
                                const ItemOrders& orders, const std::string& filter, bool usersWithinItem)
{
    base.updateProgress(5);
    StepFailures failures;
    if (list.empty()) {
        base.finishProgress();
        return {};
    }
    const double step = 95.0 / static_cast<double>(list.size());
    std::vector<std::int64_t> ids;
    std::map<GroupKey, hitsAndSize> item_totals;
    for (const auto& entry : list) {
        ids.push_back(entry.Id);
        item_totals[{entry.Id}] = {entry.Hits, entry.Size};
    }
    const Groups groups(base, base.drillDownLimit, ids, filter);
    const auto of_item = [&](const GroupKey& key) { return item_totals[key]; };
    // A failed level is noted once and leaves its files out for every entry.
    auto level = [&](auto loaded) {
        if (loaded.error)
            failures.note(loaded.error);
        else
            rateGroups(loaded.value, of_item);
        return loaded;
    };
    auto users = level(groups.loadUsers(orders.users));
    auto ips = level(groups.loadIps(orders.ips));
    auto hours = level(groups.loadHours(orders.hours));
    auto days = level(groups.loadDays(orders.dates));

    // Every listed user of every entry, with the user's traffic in the entry.
    std::vector<std::int64_t> user_ids;
    std::map<GroupKey, hitsAndSize> user_totals;
    for (const auto& [key, listed] : users.value)
        for (const auto& user : listed) {
            user_ids.push_back(user.Id);
            user_totals[{key[0], user.Id}] = {user.Hits, user.Size};
        }
    std::sort(user_ids.begin(), user_ids.end());
    user_ids.erase(std::unique(user_ids.begin(), user_ids.end()), user_ids.end());
    // The key of a user's (and a user's domain's) group without the entry
    // when the user's rows cover all of the user's traffic.
    const auto user_key = [&](std::int64_t item, std::int64_t user) {
        return usersWithinItem ? GroupKey{item, user} : GroupKey{user};
    };
    Grouped<DomainInfo> domains;
    Grouped<UserHourlyInfo> user_hours;
    Grouped<DomainUrlInfo> urls;
    // Without listed users these levels have nothing to load and no files.
    bool have_domains = true, have_hours = true, have_urls = true;
    if (!users.error && !user_ids.empty()) {
        const userGroupsDataProvider of_users(base, base.drillDownLimit, filter);
        const auto with_users = idsIn("user_name_id", user_ids);
        std::vector<GroupScope> in_items, whole;
        for (const auto& scope : groups.scopes)
            in_items.push_back(scope.with("user_name_id", with_users));
        if (usersWithinItem)
            whole = in_items;
        else
            whole.push_back(GroupScope{}.with("user_name_id", with_users));
        auto loaded_domains = usersWithinItem ? of_users.loadDomains(in_items, orders.domains)
                                              : of_users.loadCategoryDomains(in_items, orders.domains);
        if (loaded_domains.error) {
            failures.note(loaded_domains.error);
            have_domains = false;
        } else {
            domains = std::move(loaded_domains.value);
            rateGroups(domains, [&](const GroupKey& key) { return user_totals[key]; });
            std::vector<std::int64_t> tld_ids;
            for (const auto& [key, listed] : domains)
                for (const auto& domain : listed)
                    tld_ids.push_back(domain.Id);
            std::sort(tld_ids.begin(), tld_ids.end());
            tld_ids.erase(std::unique(tld_ids.begin(), tld_ids.end()), tld_ids.end());
            if (!tld_ids.empty()) {
                std::vector<GroupScope> url_scopes;
                for (const auto& scope : whole)
                    url_scopes.push_back(scope.with("tld_id", idsIn("tld_id", tld_ids)));
                auto loaded_urls = of_users.loadUrls(url_scopes, orders.urls);
                if (loaded_urls.error) {
                    failures.note(loaded_urls.error);
                    have_urls = false;
                } else {
                    urls = std::move(loaded_urls.value);
                }
            }
        }
        auto loaded_hours = of_users.loadHours(whole, orders.hours);
        if (loaded_hours.error) {
            failures.note(loaded_hours.error);
            have_hours = false;
        } else {
            user_hours = std::move(loaded_hours.value);
        }
    }

    const auto group = [](auto& groups, const GroupKey& key) {
        using List = typename std::decay_t<decltype(groups)>::mapped_type;
        const auto found = groups.find(key);
        return found == groups.end() ? List{} : found->second;
    };
    // A user's domains within the entry, each with the user's URLs on it.
    const auto write_domains = [&](const std::string& user_folder, std::int64_t item, const auto& user) {
        if (!have_domains)
            return;
        const auto listed = group(domains, {item, user.Id});
        (void)dump(user_folder, "domains", listed);
        auto domains_folder = makeFolder(user_folder, "domains");
        if (domains_folder.error)
            return failures.note(domains_folder.error);
        for (const auto& domain : listed) {
            auto domain_folder = makeFolder(domains_folder.value, std::to_string(domain.Id));
            if (domain_folder.error) {
                failures.note(domain_folder.error);
                continue;
            }
            if (!have_urls)
                continue;
            auto key = user_key(item, user.Id);
            key.push_back(domain.Id);
            auto domain_urls = group(urls, key);
            for (auto& url : domain_urls) {
                url.HitsRate = Rate(url.Hits, domain.Hits);
                url.SizeRate = Rate(url.Size, domain.Size);
            }
            (void)dump(domain_folder.value, "urls", domain_urls);
        }
    };
    for (const auto& entry : list) {
        auto folder = makeFolder(outputDir, std::to_string(entry.Id));
        if (folder.error) {
            failures.note(folder.error);
            continue;
        }
        (void)dump(folder.value, "detailed", entry); // logged by dump; the run goes on
        if (!users.error) {
            const auto listed = group(users.value, {entry.Id});
            (void)dump(folder.value, "users", listed);
            auto users_folder = makeFolder(folder.value, "users");
            if (users_folder.error) {
                failures.note(users_folder.error);
            } else {
                for (const auto& user : listed) {
                    auto user_folder = makeFolder(users_folder.value, std::to_string(user.Id));
                    if (user_folder.error) {
                        failures.note(user_folder.error);
                        continue;
                    }
                    write_domains(user_folder.value, entry.Id, user);
                    if (!have_hours)
                        continue;
                    auto hours_of_user = group(user_hours, user_key(entry.Id, user.Id));
                    for (auto& hour : hours_of_user) {
                        hour.HitsRate = Rate(hour.Hits, user.Hits);
                        hour.SizeRate = Rate(hour.Size, user.Size);
                    }
                    (void)dump(user_folder.value, "hours", hours_of_user);
                }
            }
        }
        if (!ips.error)
            (void)dump(folder.value, "ips", group(ips.value, {entry.Id}));
        if (!hours.error)
            (void)dump(folder.value, "hours", group(hours.value, {entry.Id}));
        if (!days.error)
            (void)dump(folder.value, "days", group(days.value, {entry.Id}));
        base.updateProgress(step);
    }
    if (!failures.first)
        base.finishProgress();
    return failures.first;
}

} // namespace reporting
