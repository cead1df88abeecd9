/*
 * Checks the totals, the day and hour lists and the limiting filter against small stores with
 * known events. TotalDataProvider reads the period's hits and sizes first, because
 * daysDataProvider divides by them to get its rates; dayDataProvider is handed the sums of its one
 * day instead. The same lists can be made by grouping queries or in one pass over the events, and
 * both ways have to agree to the last field. A failed read gives an error together with an empty
 * result, never a partial list.
 */
#include "../test_support.h"
#include "engine/limiting_filter.h"
#include "providers/days.h"
#include "providers/id_lookups.h"
#include "providers/total.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace reporting {
namespace {

using reporting_test::Event;

TEST(TotalProvider, PerDayTotalsWithBothBoundsAndWithoutTheFilter)
{
    const auto log = reporting_test::CaptureLog();
    reporting_test::Store store;
    // This event and the last one lie one day outside the period and are large, so a bound that
    // slips shows at once: the size would be 1035 instead of 35.
    store.add({.date = "2024-02-29", .size = 1000});
    store.add({.date = "2024-03-01", .size = 10});
    store.add({.date = "2024-03-01", .user = "bob", .size = 20});
    store.add({.date = "2024-03-03", .size = 5});
    store.add({.date = "2024-03-04", .size = 1000});
    auto totals = TotalDataProvider(store.base("2024-03-01", "2024-03-03")).loadHitsAndSize();
    ASSERT_FALSE(totals.error);
    // March 2 lies inside the period but has no events, so it gets no entry; only March 1 and 3
    // are there.
    EXPECT_EQ(totals.value.days.size(), 2u);
    EXPECT_EQ(totals.value.days["2024-03-01"].hits, 2);
    EXPECT_EQ(totals.value.days["2024-03-01"].size, 30);
    EXPECT_EQ(totals.value.Hits(), 3);
    EXPECT_EQ(totals.value.Size(), 35);
    EXPECT_NE(log->text().find("[INFO] Total size '35'\n"), std::string::npos);
    EXPECT_NE(log->text().find("[INFO] Total hits '3'\n"), std::string::npos);

    // A period without events is a normal result with zero sums, not an error.
    auto none = TotalDataProvider(store.base("2023-01-01", "2023-01-02")).loadHitsAndSize();
    ASSERT_FALSE(none.error);
    EXPECT_EQ(none.value.Hits(), 0);
}

TEST(TotalProvider, AStoreWithoutTablesFailsWithTheReason)
{
    const auto log = reporting_test::CaptureLog();
    reporting_test::Store store;
    store.exec("DROP TABLE monitor_event");
    auto totals = TotalDataProvider(store.base("2024-03-01", "2024-03-03")).loadHitsAndSize();
    // The error carries the store's own words, while the log line puts them behind what was being
    // attempted.
    EXPECT_EQ(totals.error.message(), "no such table: monitor_event");
    EXPECT_NE(log->text().find("[ERROR] Cannot query total hits and sizes, 'no such table: monitor_event'"),
              std::string::npos);
}

TEST(DaysProviders, DayListHoursOfThePeriodAndOfADay)
{
    reporting_test::Store store;
    // The four events add up to 4 hits and a size of 100, so size rates equal sizes: day one has 2
    // hits and 40, day two 2 hits and 60.
    store.add({.date = "2024-03-01", .hour = 9, .size = 30, .offensive = 1});
    store.add(
        {.date = "2024-03-01", .hour = 9, .user = "bob", .ip = "10.0.0.2", .size = 10, .unproductive = 1});
    store.add({.date = "2024-03-02", .hour = 9, .host = "www.beta.org", .tld = "beta.org", .size = 60});
    store.add({.date = "2024-03-02", .hour = 17, .policy = "staff", .size = 0});
    const auto base = store.base("2024-03-01", "2024-03-02");
    auto totals = TotalDataProvider(base).loadHitsAndSize().value;

    // The limit plays no part in these lists.
    const daysDataProvider days(base, 1, "");
    auto list = days.loadDayList(totals, "date");
    ASSERT_FALSE(list.error);
    ASSERT_EQ(list.value.size(), 2u);
    const auto& first = list.value[0];
    EXPECT_EQ(first.Date.String(), "2024-03-01");
    // Two of 4 hits give 50 and 40 of 100 give 40. The last five numbers count distinct values:
    // two users and two addresses, but one host, one domain and one policy.
    EXPECT_EQ((std::vector<std::int64_t>{first.Hits, first.Offensive, first.Unproductive, first.Size,
                                         first.HitsRate, first.SizeRate, first.Users, first.Ips, first.Hosts,
                                         first.Tlds, first.Policies}),
              (std::vector<std::int64_t>{2, 1, 1, 40, 50, 40, 2, 2, 1, 1, 1}));
    // One event of this day has the policy staff and the other the fixture's default, which makes
    // two.
    EXPECT_EQ(list.value[1].Policies, 2);

    auto hours = days.loadHours(totals, "hour");
    ASSERT_FALSE(hours.error);
    ASSERT_EQ(hours.value.size(), 2u);
    EXPECT_EQ(hours.value[0].Hour, 9);
    EXPECT_EQ(hours.value[0].Hits, 3); // the same hour of both days
    // Hour 9 holds 30 and 10 from the first day and 60 from the second, the full 100; the event at
    // 17 has size 0.
    EXPECT_EQ(hours.value[0].SizeRate, 100);
    EXPECT_EQ(hours.value[1].HitsRate, 25);
    // An hour of the whole period belongs to no single day, so its date stays at the zero day.
    EXPECT_EQ(hours.value[1].Date.String(), "0001-01-01");

    // A day's hours are shares of that day; a day of zero size rates 0.
    const dayDataProvider day(base, 1, "2024-03-02", {2, 60}, "");
    auto of_day = day.loadHours("hour");
    ASSERT_FALSE(of_day.error);
    ASSERT_EQ(of_day.value.size(), 2u);
    // The day has 2 hits and a size of 60: hour 9 holds one of the hits, 50 percent, and all of
    // the size.
    EXPECT_EQ(of_day.value[0].HitsRate, 50);
    EXPECT_EQ(of_day.value[0].SizeRate, 100);
    // The events are still listed when the totals passed in are zero; only their rates become 0.
    EXPECT_EQ(dayDataProvider(base, 1, "2024-03-02", {0, 0}, "").loadHours("hour").value[0].HitsRate, 0);
    // A day without events gives an empty list and no error.
    auto empty = dayDataProvider(base, 1, "2024-03-05", {0, 0}, "").loadHours("hour");
    EXPECT_FALSE(empty.error);
    EXPECT_TRUE(empty.value.empty());

    // The filter narrows the lists, not the totals they are rated against.
    auto narrowed = daysDataProvider(base, 1, " and offensive=1").loadDayList(totals, "date");
    ASSERT_EQ(narrowed.value.size(), 1u);
    // One offensive event out of all 4 gives 25; against the filtered events alone it would be
    // 100.
    EXPECT_EQ(narrowed.value[0].HitsRate, 25);
}

// The one-pass loaders the templates use give exactly what the grouping
// queries give: the day list with each day's hours, and the hours of the
// period, with and without a filter, rated against given or read totals.
TEST(DaysProviders, OnePassGivesWhatTheGroupingQueriesGive)
{
    reporting_test::Store store;
    // One transaction around all inserts spares the store a commit for each event.
    store.exec("BEGIN");
    // A fixed start value makes every run insert the same events, so a difference found once can
    // be found again.
    std::uint64_t state = 7;
    // Unsigned arithmetic wraps around by definition, which this generator relies on. The upper
    // bits are used because the low bits of such a generator repeat after short cycles. The result
    // lies between 0 and bound - 1.
    auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % bound);
    };
    // Days outside the period, a day without events inside it, hours out of
    // order, repeated and distinct users, addresses, hosts and policies.
    for (int i = 0; i < 400; ++i) {
        // Days run from 1 to 6 without 4, so the period from 2 to 5 holds events on days 2, 3 and
        // 5, the three days asserted below.
        const int day = 1 + next(6);
        if (day == 4)
            continue;
        // Drawn once and used for host and domain alike, so a host keeps to one domain: 5 gives
        // www5.site2.com under site2.com.
        const int host = next(7);
        // Initializers in braces are evaluated from left to right, so the draws happen in a fixed
        // order. About a third of the events take any hour of the day, the rest crowd into 8 to 11
        // to make hours with many events.
        store.add({.date = "2024-03-0" + std::to_string(day),
                   .hour = next(3) == 0 ? next(24) : 8 + next(4),
                   .user = "user" + std::to_string(next(5)),
                   .ip = "10.0.0." + std::to_string(next(6)),
                   .host = "www" + std::to_string(host) + ".site" + std::to_string(host % 3) + ".com",
                   .tld = "site" + std::to_string(host % 3) + ".com",
                   .policy = "policy" + std::to_string(next(3)),
                   .size = next(10) == 0 ? 0 : next(5000),
                   .offensive = next(5) == 0,
                   .unproductive = next(4) == 0});
    }
    store.exec("COMMIT");
    const auto base = store.base("2024-03-02", "2024-03-05");
    const auto totals = TotalDataProvider(base).loadHitsAndSize().value;
    ASSERT_EQ(totals.days.size(), 3u);
    // Comparing the encoded text covers every written field and the order of the rows at once.
    auto text = [](const auto& value) { return common::EncodeJson(value).dump(); };
    // Filters are appended to an existing condition, so each one that is not empty begins with "
    // and ".
    for (const std::string filter : {"", " and user_name_id in (1, 3)", " and offensive=1"}) {
        SCOPED_TRACE(filter);
        const daysDataProvider days(base, 1, filter);
        auto list = days.loadDayList(totals, "date");
        ASSERT_FALSE(list.error);
        std::vector<HourInfos> day_hours;
        // Each day's hours are rated against the hits and size of that day's row, which a filter
        // has already narrowed, unlike the rates of the days themselves.
        for (const auto& day : list.value)
            day_hours.push_back(dayDataProvider(base, 1, day.Date.String(), {day.Hits, day.Size}, filter)
                                    .loadHours("hour")
                                    .value);
        auto hours = days.loadHours(totals, "hour");
        ASSERT_FALSE(hours.error);

        std::vector<const hitsAndSizeByDate*> given{&totals};
        // Null is tried only without a filter. With one, the events read are a part of the period,
        // so their sums would not match the totals that the expected lists were rated against.
        if (filter.empty())
            given.push_back(nullptr); // the events read are then the totals
        for (const auto* total : given) {
            auto one_pass = days.loadDaysWithHours(total);
            ASSERT_FALSE(one_pass.error);
            // The sizes have to match before the loop, which indexes both lists with the same i.
            ASSERT_EQ(one_pass.value.size(), list.value.size());
            for (std::size_t i = 0; i < list.value.size(); ++i) {
                EXPECT_EQ(text(one_pass.value[i].day), text(list.value[i]));
                EXPECT_EQ(text(one_pass.value[i].hours), text(day_hours[i]));
            }
            auto hours_in_one_pass = days.loadHoursInOnePass(total);
            ASSERT_FALSE(hours_in_one_pass.error);
            EXPECT_EQ(text(hours_in_one_pass.value), text(hours.value));
        }
    }
    auto none = daysDataProvider(store.base("2023-01-01", "2023-01-02"), 1, "").loadDaysWithHours(nullptr);
    ASSERT_FALSE(none.error);
    EXPECT_TRUE(none.value.empty());
}

TEST(DaysProviders, ABadRowDropsTheWholeList)
{
    const auto log = reporting_test::CaptureLog();
    reporting_test::Store store;
    store.add({.date = "2024-03-01"});
    // A NULL where a number is expected.
    store.exec(
        "ALTER TABLE monitor_event RENAME TO stored; CREATE VIEW monitor_event AS SELECT id, date, NULL AS "
        "hour, offensive, unproductive, size_approx, policy_id, host_id, tld_id, user_name_id, user_ip_id "
        "FROM stored");
    // The view gives back the stored row with hour as NULL, so the query itself succeeds and the
    // failure comes while the row is read.
    auto hours = dayDataProvider(store.base("2024-03-01", "2024-03-01"), 1, "2024-03-01", {1, 1}, "")
                     .loadHours("hour");
    EXPECT_TRUE(hours.error);
    EXPECT_TRUE(hours.value.empty());
    EXPECT_NE(log->text().find("[ERROR] Error during loading hours '"), std::string::npos) << log->text();

    const daysDataProvider days(store.base("2024-03-01", "2024-03-01"), 1, "");
    // The one-pass loader reads the hour along with the day, so the bad column fails the day list
    // too.
    auto one_pass = days.loadDaysWithHours(nullptr);
    EXPECT_TRUE(one_pass.error);
    EXPECT_TRUE(one_pass.value.empty());
    EXPECT_NE(log->text().find("[ERROR] Error during loading day list '"), std::string::npos) << log->text();
    auto by_hour = days.loadHoursInOnePass(nullptr);
    EXPECT_TRUE(by_hour.error);
    EXPECT_TRUE(by_hour.value.empty());
    EXPECT_NE(log->text().find("[ERROR] Error during loading hour list '"), std::string::npos) << log->text();
}

TEST(LimitingFilter, ClausesInOrderNamesBoundNotFoundMakesEmpty)
{
    const auto log = reporting_test::CaptureLog();
    reporting_test::Store store;
    // Ids follow the order of first use: alice and her address, domain and policy get 1, those of
    // bob get 2. The expected clauses below rest on this.
    store.add(
        {.date = "2024-03-01", .user = "alice", .ip = "10.0.0.1", .tld = "alpha.com", .policy = "default"});
    store.add({.date = "2024-03-01", .user = "bob", .ip = "10.0.0.2", .tld = "beta.org", .policy = "staff"});
    // Seen only outside the period.
    store.add({.date = "2024-04-01", .user = "carol", .tld = "gamma.net"});
    const auto base = store.base("2024-03-01", "2024-03-31");
    // The parsed document is kept in a variable because items() only refers to it, and a temporary
    // might be gone before the loop ends.
    auto filter = [&](const char* json) {
        Params params;
        const auto document = common::Json::parse(json);
        for (const auto& [key, value] : document.items())
            params[key] = value;
        return createLimitingFilter(base, params);
    };
    // An absent or empty list adds no clause. Unknown names are dropped, but if none is left the
    // clause becomes NULL = NULL, which SQL does not count as true, so the report is empty and not
    // unfiltered. gamma.net counts as unknown because it was seen only after the period. Clauses
    // come as domain, user, policy, address, whatever the order of the parameters.
    const struct {
        const char* params;
        const char* expected;
    } cases[] = {
        {"{}", ""},
        {R"({"include_users": []})", ""},
        {R"({"include_domains": ["beta.org", "nowhere.com"]})", " and tld_id in (2)"},
        {R"({"include_domains": ["gamma.net"]})", " and NULL = NULL"},
        {R"({"include_ips": ["10.0.0.2"]})", " and user_ip_id in (2)"},
        {R"({"include_ips": ["10.0.0.1"], "include_policies": ["staff"], "include_users": ["alice"],
            "include_domains": ["alpha.com"]})",
         " and tld_id in (1) and user_name_id in (1) and policy_id in (2) and user_ip_id in (1)"},
        // A name is a bound value, never SQL.
        {R"({"include_users": ["x') OR 1=1 --", "alice' OR '1'='1"]})", " and NULL = NULL"},
    };
    for (const auto& c : cases) {
        auto made = filter(c.params);
        // Names that are not found are a matter for the log, not an error.
        EXPECT_FALSE(made.error) << c.params << ": " << made.error.message();
        EXPECT_EQ(made.value, c.expected) << c.params;
    }
    EXPECT_NE(
        log->text().find("[WARNING] None of the specified domains were found in the database, report will be "
                         "empty."),
        std::string::npos);
    // Two domains were asked for and one id was found, from the case with nowhere.com.
    EXPECT_NE(log->text().find("[WARNING] Size of domain names '2' does not match domain ids '1'."),
              std::string::npos);
    // A parameter of the wrong type is an error and does not fall back to no filter.
    EXPECT_EQ(filter(R"({"include_policies": "staff"})").error.message(),
              "Invalid 'include_policies' parameter value. Array of strings is expected. Got 'string'.");
}

} // namespace
} // namespace reporting
