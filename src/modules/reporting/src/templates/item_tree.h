#pragma once

// What the category and policy templates share: the orderings a template's
// order word gives, and the tree each listed item gets: its entry, its users
// with their domains, URLs and hours, and its addresses, hours and days.

#include "reporting/engine.h"

#include <functional>

namespace reporting {

struct userDataProvider;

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
// domains (from `userDomains`), their URLs and the user's hours. With
// `groupedUrls` the URL lists of all the item's users come from one query
// instead of one query per user and domain; the files are the same.
struct UserTree {
    const BaseReporter& base;
    const ItemOrders& orders;
    std::string userFilter;
    // Loads a user's domains within the item with the given user provider.
    std::function<common::Result<DomainInfos>(const userDataProvider&)> userDomains;
    bool groupedUrls = true;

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

} // namespace reporting
