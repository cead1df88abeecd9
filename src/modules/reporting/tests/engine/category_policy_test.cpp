/*
 * Runs the category and policy providers, and the report templates built on them, against a small
 * event store whose sums are known, and compares rows, rates and written files. The provider tests
 * take the period's totals first and pass them on, because the rates are shares of them. The
 * template tests fill the store of a TemplateRun, run a report by name and read back its JSON
 * files, whose folders are named by the row ids found in the list file. The last test runs each
 * report with both drill-down methods and demands equal output.
 */
#include "../test_support.h"
#include "providers/categories.h"
#include "providers/policies.h"
#include "providers/total.h"
#include "providers/users.h"
#include "store_fixture.h"
#include "template_run.h"
#include "templates/categories.h"
#include "templates/families.h"
#include "templates/item_reports.h"
#include "templates/policies.h"

#include <gtest/gtest.h>

namespace reporting {
namespace {

using reporting_test::Event;
using reporting_test::files_under;
using reporting_test::read;
using reporting_test::TemplateRun;

// www.alpha.com: news and sport; www.beta.org: news, twice in its slots;
// www.gamma.net: no category.
void fill(reporting_test::Store& store)
{
    // The four events within the period add up to 4 hits and a size of 100 + 300 + 50 + 50 = 500.
    // The expected rates below derive from these numbers, so a changed event shifts them in
    // several tests.
    store.add({.date = "2024-03-01",
               .hour = 9,
               .user = "alice",
               .host = "www.alpha.com",
               .tld = "alpha.com",
               .size = 100,
               .categories = {"news", "sport"}});
    store.add({.date = "2024-03-02",
               .hour = 10,
               .user = "bob",
               .ip = "10.0.0.2",
               .host = "www.alpha.com",
               .tld = "alpha.com",
               .policy = "staff",
               .size = 300,
               .categories = {"news", "sport"}});
    store.add({.date = "2024-03-02",
               .hour = 10,
               .user = "alice",
               .host = "www.beta.org",
               .tld = "beta.org",
               .size = 50,
               .categories = {"news", "news"}});
    // With no categories given, this event is the only source of the row "-".
    store.add({.date = "2024-03-03",
               .hour = 11,
               .user = "carol",
               .ip = "10.0.0.3",
               .host = "www.gamma.net",
               .tld = "gamma.net",
               .policy = "staff",
               .size = 50});
    // Outside the period.
    store.add({.date = "2024-03-04", .user = "alice", .host = "www.gamma.net", .tld = "gamma.net"});
}

TEST(CategoryProviders, EachCategoryOfAHostCountsOnceAndOnlyHostsWithoutAnyAreWithout)
{
    reporting_test::Store store;
    fill(store);
    const auto base = store.base("2024-03-01", "2024-03-03", 1);
    const auto totals = TotalDataProvider(base).loadHitsAndSize().value;
    // The list has no limit, whatever the record limit.
    auto list = categoriesDataProvider(base, 1, "").loadCategoryList(totals, "hits desc");
    ASSERT_FALSE(list.error) << list.error.message();
    ASSERT_EQ(list.value.size(), 3u);
    // Looking rows up by name leaves just one check that depends on the order, the one that news
    // comes first.
    std::map<std::string, CategoryInfo> by_name;
    for (const auto& row : list.value)
        by_name[row.Value] = row;
    EXPECT_EQ(by_name["news"].Hits, 3);
    EXPECT_EQ(by_name["news"].Hosts, 2);
    EXPECT_EQ(by_name["news"].Users, 2);
    EXPECT_EQ(by_name["sport"].Hits, 2);
    EXPECT_EQ(by_name["sport"].Size, 400);
    // 400 of the 500 in size. An event counts in each of its categories, so the rates of the rows
    // may add up to more than 100: by hits news has 75, sport 50 and "-" 25.
    EXPECT_EQ(by_name["sport"].SizeRate, 80);
    // Only the host with no category at all.
    EXPECT_EQ(by_name["-"].Id, 0);
    EXPECT_EQ(by_name["-"].Hits, 1);
    EXPECT_EQ(by_name["-"].Tlds, 1);
    EXPECT_EQ(list.value[0].Value, "news");
    EXPECT_EQ(list.value[0].HitsRate, 75);

    const auto news = by_name["news"];
    // The category's own hits and size are handed over as the totals, so the rates of the
    // drill-down are shares of news and not of all traffic.
    const categoryDataProvider item(base, 1, news.Id, news.Value, {news.Hits, news.Size}, "");
    auto users = item.loadUsers("hits desc");
    ASSERT_FALSE(users.error);
    ASSERT_EQ(users.value.size(), 1u); // the drill-down limit
    EXPECT_EQ(users.value[0].Value, "alice");
    // Alice has 2 of the 3 news hits; 66.67 is cut to 66, not rounded up.
    EXPECT_EQ(users.value[0].HitsRate, 66);
    auto days = item.loadDays("date");
    ASSERT_FALSE(days.error);
    ASSERT_EQ(days.value.size(), 2u); // no limit
    EXPECT_EQ(days.value[1].Date.String(), "2024-03-02");
    // On 2 March bob opened alpha.com and alice beta.org, both in news: two hits and two domains.
    EXPECT_EQ(days.value[1].Hits, 2);
    EXPECT_EQ(days.value[1].Domains, 2);
    auto hours = item.loadHours("hour");
    ASSERT_FALSE(hours.error);
    EXPECT_EQ(hours.value.size(), 2u);

    // Id 0 reads the events without a category mask.
    const categoryDataProvider none(base, 50, 0, "-", {1, 50}, "");
    auto ips = none.loadIps("monitor_userip.value");
    ASSERT_FALSE(ips.error);
    ASSERT_EQ(ips.value.size(), 1u);
    // Carol's event is the only one without a category, so her address has 1 of 1 hits.
    EXPECT_EQ(ips.value[0].Value, "10.0.0.3");
    EXPECT_EQ(ips.value[0].HitsRate, 100);
    // A category no host carries in the period.
    auto nothing = categoryDataProvider(base, 50, 999, "x", {}, "").loadUsers("hits desc");
    // An id that matches nothing gives an empty list and no error.
    ASSERT_FALSE(nothing.error);
    EXPECT_TRUE(nothing.value.empty());

    // A user's domains within a category, and of the events without one.
    const userDataProvider alice(base, 50, users.value[0].Id, "alice", {2, 150}, "");
    // Alice's sport traffic is her one event of size 100. The rate is a share of her own total of
    // 150, which is 66, and not of the 400 of the category.
    auto domains = alice.loadCategoryDomains(by_name["sport"].Id, "size desc");
    ASSERT_FALSE(domains.error);
    ASSERT_EQ(domains.value.size(), 1u);
    EXPECT_EQ(domains.value[0].Value, "alpha.com");
    EXPECT_EQ(domains.value[0].SizeRate, 66);
    auto categories = alice.loadCategories("hits desc, category");
    ASSERT_FALSE(categories.error);
    ASSERT_EQ(categories.value.size(), 2u);
    EXPECT_EQ(categories.value[0].Value, "news");
    EXPECT_EQ(categories.value[0].Hits, 2);
    EXPECT_EQ(categories.value[1].Value, "sport");
}

TEST(PolicyProviders, ListDrillDownAndIds)
{
    const auto log = reporting_test::CaptureLog();
    reporting_test::Store store;
    fill(store);
    const auto base = store.base("2024-03-01", "2024-03-03");
    const auto totals = TotalDataProvider(base).loadHitsAndSize().value;
    const policiesDataProvider policies(base, 50, "");
    auto list = policies.loadPolicyList(totals, "size desc");
    ASSERT_FALSE(list.error);
    ASSERT_EQ(list.value.size(), 2u);
    // Staff holds the events of bob and carol: 300 + 50 = 350, on alpha.com and gamma.net, which
    // is 70 percent of 500.
    EXPECT_EQ(list.value[0].Value, "staff");
    EXPECT_EQ(list.value[0].Size, 350);
    EXPECT_EQ(list.value[0].Domains, 2);
    EXPECT_EQ(list.value[0].SizeRate, 70);
    const auto staff = list.value[0];
    const policyDataProvider item(base, 50, staff.Id, staff.Value, {staff.Hits, staff.Size}, "");
    auto users = item.loadUsers("monitor_username.value");
    ASSERT_FALSE(users.error);
    ASSERT_EQ(users.value.size(), 2u);
    // The ordering by name has no direction and sorts upwards, so bob stands before carol, each
    // with one of the two hits.
    EXPECT_EQ(users.value[0].Value, "bob");
    EXPECT_EQ(users.value[0].HitsRate, 50);
    auto hours = item.loadHours("hour");
    ASSERT_FALSE(hours.error);
    ASSERT_EQ(hours.value.size(), 2u);
    EXPECT_EQ(hours.value[0].Hour, 10);
    // The repeated name gives one id and the unknown one gives none. The warning compares the
    // names as passed, the repeat included, with the ids found: 3 against 1.
    auto ids = policies.getPolicyIds({"staff", "staff", "nobody"});
    ASSERT_FALSE(ids.error);
    EXPECT_EQ(ids.value, std::vector<std::int64_t>{staff.Id});
    EXPECT_NE(log->text().find("[WARNING] Size of policy names '3' does not match policy ids '1'."),
              std::string::npos);
}

TEST(CategoryTemplates, TreeOfIdsWithUsersDomainsUrlsAndHours)
{
    TemplateRun r;
    fill(r.store);
    ASSERT_FALSE(r.run("icap-categories-top-by-requests"));
    const auto list = r.json("categories.json");
    ASSERT_EQ(list.size(), 3u);
    // Ids become known only from the written list, so the folder names are built from it and not
    // fixed in the test.
    const auto news = std::to_string(list[0]["id"].get<std::int64_t>());
    // Each row of the list, the one with id 0 included, must have its own folder with the same
    // five files.
    std::set<std::string> expected = {"categories.json", "data/progress"};
    for (const auto& entry : list) {
        const auto id = std::to_string(entry["id"].get<std::int64_t>());
        for (const char* name : {"detailed.json", "users.json", "ips.json", "hours.json", "days.json"})
            expected.insert(id + "/" + name);
    }
    const auto files = files_under(r.out.str());
    for (const auto& name : expected)
        EXPECT_TRUE(files.count(name)) << name;
    EXPECT_EQ(read(r.out.file("data/progress")), "100");
    // alice's domains within news, their URLs, and her hours over all her traffic.
    const auto users = r.json(news + "/users.json");
    // The folder below is built from this first user, so the test stops here if it is not alice.
    // She leads news with two hits to bob's one.
    ASSERT_EQ(users[0]["value"], "alice");
    const auto alice = news + "/users/" + std::to_string(users[0]["id"].get<std::int64_t>());
    const auto domains = r.json(alice + "/domains.json");
    ASSERT_EQ(domains.size(), 2u);
    // Alice's two domains have one hit each, so whichever comes first has a single URL with all of
    // its hits.
    const auto urls =
        r.json(alice + "/domains/" + std::to_string(domains[0]["id"].get<std::int64_t>()) + "/urls.json");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0]["hits_rate"], 100);
    EXPECT_EQ(r.json(alice + "/hours.json").size(), 2u);
    EXPECT_EQ(r.json("0/detailed.json")["value"], "-");
}

TEST(CategoryTemplates, SpecificListsNarrowAndUnknownNamesGiveAnEmptyReport)
{
    const auto log = reporting_test::CaptureLog();
    TemplateRun r;
    fill(r.store);
    // The unknown name beside bob is dropped and the report is narrowed to bob alone.
    ASSERT_FALSE(r.run("icap-categories-detailed", R"({"include_users": ["bob", "nobody"]})"));
    auto list = r.json("categories.json");
    ASSERT_EQ(list.size(), 2u); // bob's host: news and sport
    EXPECT_EQ(list[0]["hits"], 1);
    // Bob's 300 is divided by the period's 500 and not by the 300 that the filter leaves, hence 60
    // and not 100.
    EXPECT_EQ(list[0]["size_rate"], 60); // a share of all the period's traffic

    TemplateRun unknown;
    fill(unknown.store);
    // When none of the names is known, the filter must not fall away and let all traffic in. The
    // run succeeds, writes an empty list and makes no category folders, and a warning tells why.
    ASSERT_FALSE(unknown.run("icap-categories-detailed", R"({"include_domains": ["nowhere.com"]})"));
    EXPECT_EQ(read(unknown.out.file("categories.json")), "[]");
    EXPECT_EQ(files_under(unknown.out.str()), (std::set<std::string>{"categories.json", "data/progress"}));
    EXPECT_NE(
        log->text().find("[WARNING] None of the specified domains were found in the database, report will "
                         "be empty."),
        std::string::npos);
}

TEST(PolicyTemplates, UsersHoursStayWithinThePolicyAndOrderingsAreChecked)
{
    const auto log = reporting_test::CaptureLog();
    TemplateRun r;
    fill(r.store);
    ASSERT_FALSE(r.run("icap-policies-top-by-users"));
    const auto list = r.json("policies.json");
    ASSERT_EQ(list.size(), 2u);
    for (const auto& policy : list) {
        const auto id = std::to_string(policy["id"].get<std::int64_t>());
        for (const auto& user : r.json(id + "/users.json")) {
            const auto folder = id + "/users/" + std::to_string(user["id"].get<std::int64_t>());
            // The hits of the user's hours must add up to the hits in the user list. An hour query
            // that ignored the period would count alice's event of 4 March and give one too many.
            std::int64_t hits = 0;
            for (const auto& hour : r.json(folder + "/hours.json"))
                hits += hour["hits"].get<std::int64_t>();
            EXPECT_EQ(hits, user["hits"].get<std::int64_t>()) << folder;
        }
    }
    // The ordering is refused by initialize itself, in each policy template and with a default
    // base, so no store is needed.
    for (const auto& [type, maker] : policyTemplateTypes())
        EXPECT_EQ(maker({"domains", ""})->initialize(BaseReporter{}, {}).message(),
                  "Invalid ordering in query 'domains'")
            << type;
}

TEST(CategoryTemplates, AFailedStepAfterTheListFailsTheRunAfterTheRest)
{
    const auto log = reporting_test::CaptureLog();
    TemplateRun r;
    fill(r.store);
    // The policy list can still be loaded without this table, but the addresses of a policy
    // cannot, so the failure falls in the middle of the run.
    r.store.exec("DROP TABLE monitor_userip");
    const auto error = r.run("icap-policies-top-by-bandwidth");
    EXPECT_EQ(error.message(), "no such table: monitor_userip");
    const auto list = r.json("policies.json");
    ASSERT_EQ(list.size(), 2u);
    // The address file is missing while the file of days is there for each policy: one failed step
    // does not stop the others, and its error is still what the run returns.
    for (const auto& policy : list) {
        const auto id = std::to_string(policy["id"].get<std::int64_t>());
        EXPECT_FALSE(std::filesystem::exists(r.out.file(id + "/ips.json")));
        EXPECT_TRUE(std::filesystem::exists(r.out.file(id + "/days.json"))) << id;
    }
    // After a failed step the progress file must not claim a finished report, even though the
    // remaining files were written.
    EXPECT_NE(read(r.out.file("data/progress")), "100");
    EXPECT_NE(log->text().find("[ERROR] Cannot load policy ips 'no such table: monitor_userip'"),
              std::string::npos);
}

TEST(CategoryTemplates, LevelsForAllItemsAtOnceGiveTheSameFilesAsOneQueryPerNode)
{
    // Many users, addresses, domains and URLs that tie on every ordering,
    // cut by a drill-down limit of 2; c1.gamma.net has no category, so the
    // row "-" has a tree of its own.
    auto fill_many = [](reporting_test::Store& store) {
        // The counter rises at each check of the loop condition, the failing one included, and so
        // steers both the number of events and their fields. The first pair starts at 0 and gets
        // three events, with n at 1, 2 and 3 in the body. The check that ends it leaves 4, and
        // from there each pair gets two events and moves n on by 3. Addresses, policies and sizes
        // follow from n, so a change to the loop changes the whole data set.
        int n = 0;
        for (const char* user : {"alice", "bob", "carol", "dave"})
            for (const char* host : {"a1.alpha.com", "a2.alpha.com", "a3.alpha.com", "b1.beta.org",
                                     "b2.beta.org", "c1.gamma.net"})
                for (int repeat = 0; repeat < (n++ % 3) + 1; ++repeat)
                    store.add({.date = "2024-03-0" + std::to_string(repeat % 3 + 1),
                               .hour = repeat,
                               .user = user,
                               .ip = "10.0.0." + std::to_string(n % 3 + 1),
                               .host = host,
                               .tld = host[0] == 'a'   ? "alpha.com"
                                      : host[0] == 'b' ? "beta.org"
                                                       : "gamma.net",
                               .policy = n % 2 ? "default" : "staff",
                               .size = 10 * (n % 4),
                               .categories = host[0] == 'c'   ? std::vector<std::string>{}
                                             : host[1] == '1' ? std::vector<std::string>{"news", "sport"}
                                                              : std::vector<std::string>{"news"}});
    };
    for (const char* name :
         {"icap-categories-top-by-requests", "icap-categories-top-by-users", "icap-policies-top-by-bandwidth",
          "icap-policies-top-by-ips", "icap-users-top-by-requests", "icap-users-top-by-domains",
          "icap-ips-top-by-requests", "icap-ips-top-by-domains"}) {
        // Indexed by the switch: 0 holds the files made with one query per node, 1 those made for
        // all items at once.
        std::map<std::string, std::string> made[2];
        for (const bool grouped : {false, true}) {
            TemplateRun r;
            // The cut at two rows makes ties matter: both methods must break them alike, or they
            // would keep different rows and write different folders.
            r.limit = 2;
            // Each run gets its own store with the same events in the same order, since the paths
            // contain ids and are compared too.
            fill_many(r.store);
            // The hook receives the report as its base class. A cast to another report's class
            // gives null and is skipped, so one hook serves all four kinds.
            r.adjust = [grouped](reporter& report) {
                if (auto* categories = dynamic_cast<categoriesOverallReport*>(&report))
                    categories->groupedDrillDown = grouped;
                if (auto* policies = dynamic_cast<policiesOverallReport*>(&report))
                    policies->groupedDrillDown = grouped;
                if (auto* users = dynamic_cast<usersOverallReport*>(&report))
                    users->groupedDrillDown = grouped;
                if (auto* ips = dynamic_cast<ipsOverallReport*>(&report))
                    ips->groupedDrillDown = grouped;
            };
            ASSERT_FALSE(r.run(name)) << name;
            for (const auto& file : files_under(r.out.str()))
                made[grouped][file] = read(r.out.file(file));
        }
        // Comparing the maps covers the set of paths as well as the text of each file.
        EXPECT_EQ(made[0], made[1]) << name;
        // Two empty trees would also be equal, so this counts the URL lists that hold rows; the
        // comparison adds 1 or 0 per file.
        std::size_t urls = 0;
        for (const auto& [file, text] : made[1])
            urls += file.ends_with("urls.json") && text != "[]";
        EXPECT_GE(urls, 4u) << name;
        if (std::string_view(name).starts_with("icap-categories")) {
            // The path names user 1, who must therefore be among the two users kept for this row,
            // where all four tie with two hits. If the file is missing, the lookup yields an empty
            // text and the check below fails.
            const auto& none = made[1]["0/users/1/domains.json"]; // the row "-"
            EXPECT_NE(none.find("gamma.net"), std::string::npos) << name;
        }
    }
}

} // namespace
} // namespace reporting
