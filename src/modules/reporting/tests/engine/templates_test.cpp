/*
 * Checks the template registry as a whole and the bandwidth templates in detail. The registry
 * tests compare the table, the factories and the folder map, which must agree on names. The
 * bandwidth tests add hand-made events to a private store, run a template through the shared
 * helper for 1 to 3 March 2024 and read back the files. Events have to be added before the run,
 * and repeated runs in one test write to the same folder.
 */
#include "../test_support.h"
#include "reporting/registry.h"
#include "reporting/runner.h"
#include "store_fixture.h"
#include "template_run.h"
#include "templates/families.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace reporting {
namespace {

using reporting_test::Event;
using reporting_test::files_under;
using reporting_test::read;
using reporting_test::TemplateRun;

// The three registries have to grow together: a new template changes all the counts of 49, and a
// new type changes the 19.
TEST(TemplateRegistry, EveryNameHasAFolderAndAFactory)
{
    const auto log = reporting_test::CaptureLog();
    ASSERT_EQ(templateTable().size(), 49u);
    ASSERT_EQ(allTemplates().size(), 49u);
    ASSERT_EQ(templateFolders().size(), 49u);
    std::set<std::string_view> types;
    for (const auto& entry : templateTable()) {
        const std::string name(entry.name);
        types.insert(entry.type);
        ASSERT_TRUE(allTemplates().count(name)) << name;
        auto made = allTemplates().at(name)();
        ASSERT_NE(made, nullptr) << name;
        // The first instance is still held here, so the second cannot reuse its address and the
        // comparison is reliable.
        EXPECT_NE(made.get(), allTemplates().at(name)().get()) << "a new instance each time";
        if (!isTemplateBuilt(name)) {
            // A registered template that is not built can still be created; it refuses in
            // initialize, with its name and type in the message.
            auto error = made->initialize(BaseReporter{}, {});
            EXPECT_EQ(error.message(),
                      "Report template '" + name + "' (" + std::string(entry.type) + ") is not built yet");
        }
    }
    EXPECT_EQ(types.size(), 19u);
    // Type and folder names are not template names, so only complete names can be looked up.
    EXPECT_FALSE(allTemplates().count("icap-dates"));
    for (const char* built : {"icap-dates-by-bandwidth", "icap-dates-detailed-by-bandwidth",
                              "icap-hours-by-bandwidth", "icap-hours-detailed-by-bandwidth"})
        EXPECT_TRUE(isTemplateBuilt(built)) << built;
    EXPECT_EQ(templateFolders().at("squid-unauthenticated-requests"), "squid-activities");
    EXPECT_EQ(templateFolders().at("icap-hours-detailed-by-bandwidth"), "icap-hours");
}

// Pins presets that look swapped or uneven, so that tidying them does not silently change reports.
// Filters are compared exactly, including the leading space that some have and others lack.
TEST(TemplateRegistry, PresetsAsTheFilesHaveAlwaysBeenMade)
{
    std::map<std::string, const TemplateEntry*> by_name;
    // Keeps pointers into the table, which relies on templateTable() handing out the same lasting
    // entries.
    for (const auto& entry : templateTable())
        by_name[std::string(entry.name)] = &entry;
    // "by users" orders by requests and "by requests" by users.
    EXPECT_EQ(by_name["icap-domains-top-unproductive-by-users"]->presets.order, "requests");
    EXPECT_EQ(by_name["icap-domains-top-unproductive-by-requests"]->presets.order, "users");
    EXPECT_EQ(by_name["icap-domains-top-blocked-by-ips"]->presets.filter, "and offensive=1");
    EXPECT_EQ(by_name["icap-users-detailed-unproductive-by-domains"]->presets.filter, "and unproductive=1");
    EXPECT_EQ(by_name["squid-unauthenticated-requests"]->presets.filter, " and resultcode2 = 403");
    // Both share one type and are told apart by their presets.
    EXPECT_EQ(by_name["squid-unauthenticated-requests"]->type, by_name["squid-user-activities"]->type);
}

TEST(BandwidthTemplates, DaysMakeADayFolderEachAndFinish)
{
    TemplateRun r;
    r.store.add({.date = "2024-03-01", .hour = 8});
    r.store.add({.date = "2024-03-03", .hour = 20});
    ASSERT_FALSE(r.run("icap-dates-by-bandwidth"));
    // 2 March lies within the period but has no events, so it gets no folder.
    EXPECT_EQ(files_under(r.out.str()),
              (std::set<std::string>{"days.json", "2024-03-01/detailed.json", "2024-03-01/hours.json",
                                     "2024-03-03/detailed.json", "2024-03-03/hours.json", "data/progress"}));
    EXPECT_EQ(read(r.out.file("data/progress")), "100");
    // The fixture stores 10:00:00 as the time of every event, so 20 can only come from the
    // separate hour column.
    EXPECT_EQ(common::Json::parse(read(r.out.file("2024-03-03/hours.json")))[0]["hour"], 20);
}

// No events means an empty JSON array, not a missing file, and progress still ends at 100.
TEST(BandwidthTemplates, AnEmptyPeriodWritesOnlyTheListAndFinishes)
{
    TemplateRun r;
    ASSERT_FALSE(r.run("icap-dates-by-bandwidth"));
    EXPECT_EQ(files_under(r.out.str()), (std::set<std::string>{"days.json", "data/progress"}));
    EXPECT_EQ(read(r.out.file("days.json")), "[]");
    EXPECT_EQ(read(r.out.file("data/progress")), "100");
    ASSERT_FALSE(r.run("icap-hours-by-bandwidth"));
    EXPECT_EQ(read(r.out.file("hours.json")), "[]");
}

TEST(BandwidthTemplates, SpecificTwinsNarrowAndFailOnBadLists)
{
    const auto log = reporting_test::CaptureLog();
    TemplateRun r;
    r.store.add({.date = "2024-03-01", .user = "alice", .size = 30});
    r.store.add({.date = "2024-03-01", .user = "bob", .size = 10});
    ASSERT_FALSE(r.run("icap-hours-detailed-by-bandwidth", R"({"include_users": ["alice"]})"));
    const auto hours = common::Json::parse(read(r.out.file("hours.json")));
    // Both events share the default hour 10, and the filter leaves alice's alone, giving one row.
    // She has 1 of 2 hits, so 50, and 30 of 40 bytes, so 75; rated against the filtered traffic
    // both would be 100.
    ASSERT_EQ(hours.size(), 1u);
    // Rated against all the traffic of the period.
    EXPECT_EQ(hours[0]["hits_rate"], 50);
    EXPECT_EQ(hours[0]["size_rate"], 75);
    // Without lists the twin gives the overall report.
    ASSERT_FALSE(r.run("icap-dates-detailed-by-bandwidth"));
    // Read before the next run, which overwrites days.json in the same folder.
    const auto specific = read(r.out.file("days.json"));
    ASSERT_FALSE(r.run("icap-dates-by-bandwidth"));
    EXPECT_EQ(read(r.out.file("days.json")), specific);
    // A list with a wrong element fails the whole run instead of skipping that element.
    EXPECT_EQ(r.run("icap-dates-detailed-by-bandwidth", R"({"include_ips": [1]})").message(),
              "Invalid 'include_ips' value. A string is expected. Got 'number'.");
}

// Every bandwidth type must refuse another ordering in initialize. An empty BaseReporter without a
// database is enough, since the ordering error is the one reported.
TEST(BandwidthTemplates, OnlyTheBandwidthOrderingIsKnown)
{
    const auto log = reporting_test::CaptureLog();
    const auto types = bandwidthTemplateTypes();
    ASSERT_EQ(types.size(), 4u);
    for (const auto& [type, maker] : types)
        EXPECT_EQ(maker({"requests", ""})->initialize(BaseReporter{}, {}).message(),
                  "Invalid ordering in query 'requests'")
            << type;
}

} // namespace
} // namespace reporting
