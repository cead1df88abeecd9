/*
 * Checks the report runner from its command line to its exit status. Root lays out an install
 * folder with a store and the job settings; a test adds events to the store, calls run() with a
 * fixed clock, and then looks at the status, the log text and the files under var/reports. Exit
 * status, log and files are checked together because a run can fail and still leave most of its
 * output behind.
 */
#include "../test_support.h"
#include "reporting/runner.h"
#include "store_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace reporting {
namespace {

TEST(ReportRunner, CommandLine)
{
    // One or two dashes are accepted, and a value may follow an equals sign or come as the next
    // argument. Without -lastday both -id and -directory are needed, so "-id=a" alone ends with 2,
    // as do an unknown flag and a missing value. Asking for help ends with 0.
    const struct {
        std::vector<std::string> args;
        int status; // -1: runs
        std::string id, directory;
        bool verbose, lastday;
    } cases[] = {
        {{"-id=daily", "-directory=/opt/halvetra/var/reports/daily"},
         -1,
         "daily",
         "/opt/halvetra/var/reports/daily",
         false,
         false},
        {{"--id", "Weekly report", "-directory", "/r", "-verbose"}, -1, "Weekly report", "/r", true, false},
        {{"-lastday"}, -1, "", "", false, true},
        {{"-lastday=false", "-id=a", "-directory=b", "-verbose=true"}, -1, "a", "b", true, false},
        {{"-id=a"}, 2, "", "", false, false},
        {{"-id=a", "-directory=b", "-password=x"}, 2, "", "", false, false},
        {{"-id"}, 2, "", "", false, false},
        {{"-help"}, 0, "", "", false, false},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseRunnerCommandLine("report", c.args);
        const auto& shown = c.args.front();
        // Whenever parsing ends the program, the usage text is part of the message, for help and
        // for errors alike. The options are not compared in that case.
        if (c.status >= 0) {
            EXPECT_TRUE(parsed.exit) << shown;
            EXPECT_EQ(parsed.status, c.status) << shown;
            EXPECT_NE(parsed.message.find("Usage of report:"), std::string::npos) << shown;
            continue;
        }
        EXPECT_FALSE(parsed.exit) << shown << ": " << parsed.message;
        EXPECT_EQ(parsed.options.Id, c.id);
        EXPECT_EQ(parsed.options.Directory, c.directory);
        EXPECT_EQ(parsed.options.Verbose, c.verbose);
        EXPECT_EQ(parsed.options.LastDay, c.lastday);
    }
}

// Report queries over a large MariaDB store may take minutes; the event
// writer's connection (the default) still gives up after a minute.
TEST(ReportRunner, StoreConnectionWaitsLongerThanTheEventWriters)
{
    EXPECT_EQ(sqldb::Options{}.read_timeout, std::chrono::seconds(60));
    // A lower bound, so a longer wait passes; the default above is compared exactly.
    EXPECT_GE(ReportStoreOptions().read_timeout, std::chrono::minutes(30));
}

// An install root with the store in var/db and the given jobs.
struct Root {
    // The path lies inside the store's own temporary folder, which serves as the install root. The
    // constructor takes that folder's name for the other paths.
    reporting_test::Store store{"var/db/monitor.sqlite"};
    common::Folders folders;

    explicit Root(const std::string& jobs)
    {
        const auto base = store.dir().str();
        folders = {base + "/bin", base + "/etc", base + "/var", ""};
        store.dir().write("etc/traffic/monitor.json", R"({"persistent": {"active": "sqlite3"}})");
        // `jobs` is pasted in as it is and has to be a complete JSON array.
        store.dir().write("etc/traffic/reports.json", R"({"jobs": )" + jobs + "}");
    }

    int run(RunnerOptions options, std::string& log)
    {
        std::ostringstream out;
        // The clock is fixed at the morning of March 4, 2024, which makes March 3 yesterday for
        // the last-day runs.
        const int status = RunReports(options, folders, out, reporting_test::LocalTime(2024, 3, 4, 9));
        // The text is replaced on each run, so a test that runs twice sees only the latest log.
        log = out.str();
        return status;
    }
};

// The object of "params" is left open on purpose: callers append "}}]", which closes the
// parameters, the job and the list.
const char* const range = R"("params": {"timeframe_type": "from_to", "timeframe_from": "2024-03-01",
                                        "timeframe_to": "2024-03-03")";

TEST(ReportRunner, AFileThatCannotBeWrittenFailsTheRunAfterTheRest)
{
    Root root(std::string(R"([{"name": "days", "template": "icap-dates-by-bandwidth", )") + range + "}}]");
    root.store.add({.date = "2024-03-01"});
    root.store.add({.date = "2024-03-02"});
    const auto folder = root.folders.Var + "/reports/days";
    // Something that is not a file stands where one day's entry goes.
    std::filesystem::create_directories(folder + "/icap-dates/2024-03-01/detailed.json");
    std::filesystem::create_directories(folder + "/data");
    std::string log;
    EXPECT_EQ(root.run({"days", folder, false, false}, log), 1);
    // The day after the failed one is still written, although the run ends with 1.
    EXPECT_TRUE(std::filesystem::exists(folder + "/icap-dates/2024-03-02/hours.json")) << log;
    EXPECT_NE(log.find("Some files of the report 'days' could not be written"), std::string::npos) << log;
}

TEST(ReportRunner, UnknownJobsAndStoresFail)
{
    Root root(std::string(R"([{"name": "days", "template": "icap-dates-by-bandwidth", )") + range + "}}]");
    std::string log;
    EXPECT_EQ(root.run({"nope", "/nowhere", false, false}, log), 1);
    EXPECT_NE(log.find("[CRITICAL] Unknown job name 'nope'"), std::string::npos) << log;

    // With the file gone, an open that creates missing databases would succeed on an empty store;
    // the last check rules that out.
    std::filesystem::remove(root.store.path());
    EXPECT_EQ(root.run({"days", root.folders.Var + "/reports/days", false, false}, log), 1);
    EXPECT_NE(log.find("[CRITICAL] Cannot open the monitoring database '"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(root.store.path())) << "the runner never makes a store";
}

TEST(ReportRunner, LastDayMakesYesterdaysReportOfTheJobsThatAskForIt)
{
    // Both jobs use the same template, but only the first sets last_day, so only that one may run.
    Root root(std::string(
                  R"([{"name": "hours", "template": "icap-hours-by-bandwidth", "params": {"last_day": true}},
                              {"name": "other", "template": "icap-hours-by-bandwidth", )") +
              range + "}}]");
    // This event is two days before the fixed clock. If the period were wider than yesterday, its
    // hour 7 would add a second row to the list.
    root.store.add({.date = "2024-03-02", .hour = 7});
    root.store.add({.date = "2024-03-03", .hour = 9});
    std::string log;
    // Neither id nor folder is given: the runner picks the jobs itself and writes each to its name
    // with "-lastday" added.
    EXPECT_EQ(root.run({"", "", false, true}, log), 0) << log;
    const auto folder = root.folders.Var + "/reports/hours-lastday";
    std::ifstream hours(folder + "/icap-hours/hours.json");
    const auto list = common::Json::parse(hours);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["hour"], 9);
    std::ifstream meta(folder + "/data/meta.json");
    const auto info = common::Json::parse(meta);
    // Start and end are the same day, since the period covers yesterday alone.
    EXPECT_EQ(info["start"], "2024-03-03");
    EXPECT_EQ(info["end"], "2024-03-03");
    EXPECT_FALSE(std::filesystem::exists(root.folders.Var + "/reports/other-lastday"));
}

} // namespace
} // namespace reporting
