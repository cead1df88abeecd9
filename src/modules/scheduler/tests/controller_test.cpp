/*
 * Runs the scheduling controller against real configuration files in a temporary directory, with a
 * clock, launcher, report starter and program runner that the test controls. The fixture writes
 * the files, and each test builds a controller, prepares it and then compares log lines, recorded
 * starts or recorded command lines. Time moves only when a test assigns `now`, and jobs run inside
 * RunPending, so most results can be checked as soon as it returns. The exception is the test that
 * uses the real report controller, which has to wait for the report to finish.
 */
#include "../../reporting/tests/test_support.h"
#include "reporting/report_folders.h"
#include "scheduler/controller.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace reporting_test;
using namespace std::chrono_literals;
using scheduler::TimePoint;

// Each job stands for one outcome. "every" has blanks to trim, "minutely" spells every minute with
// a step, and "manual" is to be skipped. "shifted" and "empty" lack fields, while "bad" has all
// its fields but a minute that the cron parser refuses. "Weekly report" has a space in its name
// and a weekday given by name.
const char* const reports_json = R"({"jobs": [
  {"name": "daily", "template": "top-domains",
   "schedule": {"min": "30", "hour": "2", "dom": "*", "month": "*", "dow": "*", "type": "automatic"}},
  {"name": "every", "template": "top-users",
   "schedule": {"min": " * ", "hour": "*", "dom": "*", "month": "*", "dow": "*\t", "type": "automatic"}},
  {"name": "minutely", "template": "top-users",
   "schedule": {"min": "*/1", "hour": "*", "dom": "*", "month": "*", "dow": "*", "type": "automatic"}},
  {"name": "manual", "template": "top-users",
   "schedule": {"min": "*/1", "hour": "*", "dom": "*", "month": "*", "dow": "*", "type": "manual"}},
  {"name": "shifted", "template": "top-users",
   "schedule": {"min": "0", "hour": "4", "dom": "", "month": "*", "dow": "1", "type": "automatic"}},
  {"name": "empty", "template": "top-users", "schedule": {"type": "automatic"}},
  {"name": "bad", "template": "top-users",
   "schedule": {"min": "61", "hour": "4", "dom": "*", "month": "*", "dow": "*", "type": "automatic"}},
  {"name": "Weekly report", "template": "top-users",
   "schedule": {"min": "45", "hour": "5", "dom": "*", "month": "*", "dow": "sun", "type": "automatic"},
   "params": {"timeframe_type": "last_n_weeks", "timeframe_value": 1, "include_current": true}}
]})";

// The store is disabled but has a purge schedule, so the tests can show that purging is scheduled
// regardless. The password is there to be searched for in the log.
const char* const monitor_json = R"({"update_interval": 1, "persistent": {"enable": false, "active": "mysql",
  "mysql": {"host": "db.local", "port": 3307, "user": "monitor", "password": "db-secret"},
  "purge": 30, "purge_schedule": {"min": "15", "hour": "3", "dom": "*", "month": "*", "dow": "*"}}})";

class Scheduler : public testing::Test {
protected:
    void SetUp() override
    {
        UseBerlinTime();
        // Thirty seconds before Sunday 10 March, so the first one-minute step already crosses
        // midnight.
        now = LocalTime(2024, 3, 9, 23, 59, 30);
        // The process id and test name keep tests that run at the same time out of each other's
        // files.
        root = fs::temp_directory_path() / ("scheduler-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "etc/traffic");
        fs::create_directories(root / "bin");
        fs::create_directories(root / "var");
        folders = {(root / "bin").string(), (root / "etc").string(), (root / "var").string(), "linux"};
        write("reports.json", reports_json);
        write("monitor.json", monitor_json);
        log = CaptureLog();
    }
    // Waits first, because a report still running would be using the directory that is removed
    // next.
    void TearDown() override
    {
        EXPECT_TRUE(reporting::WaitForReports(30s));
        fs::remove_all(root);
    }

    void write(const std::string& name, const std::string& text)
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before anything reads the file. Mode 0640 keeps the file unreadable for other users,
        // which the password warning depends on.
        std::ofstream(root / "etc/traffic" / name) << text;
        fs::permissions(root / "etc/traffic" / name, fs::perms(0640));
    }

    // Stand-ins that record what the jobs do, at the fake time.
    scheduler::Collaborators stand_ins()
    {
        scheduler::Collaborators with;
        with.clock = [this] { return now; };
        // Runs the job on the calling thread, so its effects are visible when RunPending returns
        // and no locking is needed for the records.
        with.launch = [](std::function<void()> job) { job(); };
        // Records the attempt before answering, so "daily" appears in `started` although its start
        // is reported as failed.
        with.start_report = [this](const std::string& name) {
            started[name].push_back(now);
            return name == "daily" ? common::Error("Unknown job name 'daily'") : common::Error();
        };
        // Joins program and arguments with " | ", which shows where each argument ends: one
        // holding a space stays distinct from two arguments. The outcome is whatever exit_with
        // holds at the time of the call, success by default.
        with.run = [this](const std::string& program, const std::vector<std::string>& argv) {
            std::string line = program;
            for (const auto& arg : argv)
                line += " | " + arg;
            commands.push_back(line);
            return common::CommandResult{exit_with, "tool said no\n"};
        };
        return with;
    }

    // Returns the scheduler's own log lines, without what comes before the level.
    std::vector<std::string> scheduler_lines()
    {
        std::vector<std::string> lines;
        std::string text = log->text();
        std::size_t begin = 0;
        while (begin < text.size()) {
            const std::size_t end = text.find('\n', begin);
            const std::string line = text.substr(begin, end - begin);
            const auto tag = line.find("] [scheduler] ");
            // 14 is the length of the tag searched for above, so the kept text begins at the
            // level, such as "[INFO]".
            if (tag != std::string::npos)
                lines.push_back(line.substr(tag + 14));
            begin = end + 1;
        }
        return lines;
    }

    fs::path root;
    common::Folders folders;
    std::shared_ptr<CapturedLog> log;
    TimePoint now; // local times are read once the zone is set
    std::map<std::string, std::vector<TimePoint>> started;
    std::vector<std::string> commands;
    common::Error exit_with;
};

// Compares the whole log in order, so an extra, missing or moved line fails too. One job that
// cannot be registered must not stop the ones after it: "Weekly report" still follows "bad". The
// "bad" job gets two lines, since its schedule is logged before the cron parser refuses minute 61.
TEST_F(Scheduler, RegistersEachJobOrSkipsItWithACriticalLine)
{
    auto controller = scheduler::Controller::NewController(folders, stand_ins());
    ASSERT_FALSE(controller.error) << controller.error.message();
    ASSERT_FALSE(controller.value->Prepare());
    const std::vector<std::string> expected = {
        "[INFO] New scheduling controller created successfully.",
        "[INFO] Scheduling report jobs started",
        "[INFO] Report job 'daily' is scheduled with schedule '0 30 2 * * *'",
        "[WARNING] Too intensive scheduler '0 * * * * *' for job 'every', rescheduling once a day at 24:00.",
        "[INFO] Report job 'every' is scheduled with schedule '0 0 0 * * *'",
        "[WARNING] Too intensive scheduler '0 */1 * * * *' for job 'minutely', rescheduling once a day at "
        "24:00.",
        "[INFO] Report job 'minutely' is scheduled with schedule '0 0 0 * * *'",
        "[INFO] Skipping report job 'manual' as non automatic",
        "[CRITICAL] Cannot register report job 'shifted', reason 'the schedule field 'dom' is empty'",
        "[CRITICAL] Cannot register report job 'empty', reason 'the schedule field 'min' is empty'",
        "[INFO] Report job 'bad' is scheduled with schedule '0 61 4 * * *'",
        "[CRITICAL] Cannot register report job 'bad', reason 'minute value 61 above 59 in '61''",
        "[INFO] Report job 'Weekly report' is scheduled with schedule '0 45 5 * * sun'",
        "[INFO] Scheduling report jobs finished",
        "[INFO] Scheduling monitor jobs started",
        "[INFO] Scheduling last day aggregation",
        "[INFO] Purging job is scheduled with schedule '0 15 3 * * *'",
        "[INFO] Scheduling monitor jobs finished",
    };
    EXPECT_EQ(scheduler_lines(), expected);
    EXPECT_EQ(log->text().find("db-secret"), std::string::npos);
}

// Checks that the decision rests on which minutes are covered and not on the text. "0-29,30-59"
// covers all sixty and is moved to midnight, while "0-58" misses one and is kept.
TEST_F(Scheduler, EveryMinuteIsTooIntensiveHoweverItIsSpelled)
{
    struct Case {
        std::string minutes;
        std::string hours;
        bool rescheduled;
    };
    // The "*" with hour "3" case shows that limiting the hours does not help: every minute within
    // a single hour still counts as too often.
    const std::vector<Case> cases = {
        {"*", "*", true},          {"*/1", "*", true},    {"0-59", "*", true},  {"?", "*", true},
        {"0-29,30-59", "*", true}, {"0-59/1", "*", true}, {"*", "3", true},     {"*/2", "*", false},
        {"0-58", "*", false},      {"1-59", "*", false},  {"0,30", "*", false},
    };
    for (const auto& c : cases) {
        // The same schedule goes into the report job and the purge job, so one pass checks both
        // warnings.
        write("reports.json", R"({"jobs": [{"name": "job", "template": "top-users", "schedule": {"min": ")" +
                                  c.minutes + R"(", "hour": ")" + c.hours +
                                  R"(", "dom": "*", "month": "*", "dow": "*", "type": "automatic"}}]})");
        write(
            "monitor.json",
            R"({"update_interval": 1, "persistent": {"enable": false, "purge": 30, "purge_schedule": {"min": ")" +
                c.minutes + R"(", "hour": ")" + c.hours + R"(", "dom": "*", "month": "*", "dow": "*"}}})");
        // A fresh log for each case, or a warning from an earlier one could satisfy the checks
        // below.
        log = CaptureLog();
        auto controller = scheduler::Controller::NewController(folders, stand_ins());
        ASSERT_FALSE(controller.error) << controller.error.message();
        ASSERT_FALSE(controller.value->Prepare());
        const auto spec = "0 " + c.minutes + " " + c.hours + " * * *";
        const auto lines = scheduler_lines();
        auto has = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        EXPECT_EQ(has("[WARNING] Too intensive scheduler '" + spec +
                      "' for job 'job', rescheduling once a day at 24:00."),
                  c.rescheduled)
            << c.minutes;
        EXPECT_EQ(has("[WARNING] Too intensive purging scheduler '" + spec +
                      "', rescheduling once a day at 24:00."),
                  c.rescheduled)
            << c.minutes;
        // A job moved to midnight has to be logged with the new schedule and any other with its
        // own, so this line is expected in every case.
        EXPECT_EQ(has("[INFO] Report job 'job' is scheduled with schedule '" +
                      (c.rescheduled ? std::string("0 0 0 * * *") : spec) + "'"),
                  true)
            << c.minutes;
    }
}

// Calls RunPending by hand instead of starting the thread, so a whole day passes without waiting.
TEST_F(Scheduler, OneDayOfJobsByTheFakeClock)
{
    auto controller = scheduler::Controller::NewController(folders, stand_ins());
    ASSERT_FALSE(controller.error);
    ASSERT_FALSE(controller.value->Prepare());
    auto* cron = controller.value->croner_for_tests();
    // Sunday 10 March, minute by minute, from just before midnight to just after the next.
    for (int minute = 0; minute <= 24 * 60 + 1; ++minute) {
        now = LocalTime(2024, 3, 9, 23, 59, 30) + std::chrono::minutes(minute);
        cron->RunPending();
    }
    // The clock is always at second 30 when RunPending looks, so a job due at 02:30:00 is recorded
    // at 02:30:30.
    const auto at = [](int day, int hour, int minute) { return LocalTime(2024, 3, day, hour, minute, 30); };
    EXPECT_EQ(started["daily"], std::vector<TimePoint>{at(10, 2, 30)});
    EXPECT_EQ(started["every"], (std::vector<TimePoint>{at(10, 0, 0), at(11, 0, 0)}));
    // Every minute is too often: rescheduled to midnight like "every".
    EXPECT_EQ(started["minutely"], (std::vector<TimePoint>{at(10, 0, 0), at(11, 0, 0)}));
    EXPECT_EQ(started["Weekly report"], std::vector<TimePoint>{at(10, 5, 45)});
    // Uses count because the index operator would insert the missing name and so hide nothing
    // having been recorded.
    for (const char* never : {"manual", "shifted", "empty", "bad"})
        EXPECT_EQ(started.count(never), 0u) << never;
    // The purge runs although the persistent store is off; the password never
    // reaches a command line.
    EXPECT_EQ(
        commands,
        (std::vector<std::string>{
            (root / "bin/report").string() + " | report | -lastday",
            (root / "bin/database").string() +
                " | database | -db | mysql | -host | db.local | -port | 3307 | -user | monitor | -purge",
        }));
    // Looks for single lines here, as the order in which a day's jobs log is not the point of this
    // test.
    const auto lines = scheduler_lines();
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("[INFO] Starting job 'Weekly report' for template 'top-users'"));
    EXPECT_TRUE(has("[INFO] Job 'Weekly report' has been started successfully"));
    EXPECT_TRUE(has("[CRITICAL] Cannot start report job 'daily', reason 'Unknown job name 'daily''"));
    EXPECT_TRUE(has("[INFO] Purging job ran successfully"));
    EXPECT_TRUE(has("[INFO] Ended last day report"));
}

// Calls the job functions directly, without a controller or a schedule, while the program runner
// reports failure.
TEST_F(Scheduler, OutsideProgramsAndTheirFailures)
{
    auto with = stand_ins();
    exit_with = common::Error("exit status 3");
    monitoring::PersistentConfig persistent;
    // The configured name "sqlite3" is expected to reach the program as "sqlite".
    persistent.Active = "sqlite3";
    scheduler::startPurge(with, "/b", persistent);
    // At debug level the second purge is expected to pass -verbose. Replacing the log also drops
    // the lines of the first purge, so the expected list below starts with the second.
    log = CaptureLog(common::LogLevel::Debug);
    scheduler::startPurge(with, "/b", persistent);
    // An unknown store must be logged as an error and run nothing, which is why the expected
    // commands hold only two purges.
    persistent.Active = "postgres";
    scheduler::startPurge(with, "/b", persistent);
    scheduler::startLastDay(with, "/b");
    EXPECT_EQ(commands, (std::vector<std::string>{"/b/database | database | -db | sqlite | -purge",
                                                  "/b/database | database | -db | sqlite | -purge | -verbose",
                                                  "/b/report | report | -lastday"}));
    // The newline in the tool's output has to appear as \x0a, so that output cannot break a log
    // entry into two lines. The last day report logs its end even after a failure.
    const std::vector<std::string> expected = {
        "[INFO] Running purging job...",
        "[CRITICAL] Could not purge the database, error: 'exit status 3', result: 'tool said no\\x0a'",
        "[INFO] Running purging job...",
        "[ERROR] Unknown target for purging 'postgres'.",
        "[INFO] Starting last day report",
        "[CRITICAL] Could not generate last day report, error: 'exit status 3', result: 'tool said no\\x0a'",
        "[INFO] Ended last day report",
    };
    EXPECT_EQ(scheduler_lines(), expected);
}

// Follows a scheduled report through the real report controller to a script placed where the
// report program is expected, and checks that the space in the name survives on the way.
TEST_F(Scheduler, ScheduledReportStartsInProcessWithItsNameUnchanged)
{
    fs::copy_file(fs::path(HV_FIXTURES_DIR) / "report_runner/standin.sh", root / "bin/report");
    ::setenv("STANDIN_PROGRESS", "100", 1);
    auto with = stand_ins();
    with.start_report = nullptr; // the real report controller
    auto controller = scheduler::Controller::NewController(folders, with);
    ASSERT_FALSE(controller.error);
    ASSERT_FALSE(controller.value->Prepare());
    now = LocalTime(2024, 3, 10, 5, 44, 59);
    // Computes the next times again from 05:44:59. Without this, the jobs due earlier that night
    // would still be pending and would run at 05:45 as well, and the list below would hold more
    // than one report.
    controller.value->croner_for_tests()->Arm();
    now = LocalTime(2024, 3, 10, 5, 45, 0);
    controller.value->croner_for_tests()->RunPending();
    // Here the report runs on its own after RunPending returns, so its files can be read only once
    // it has finished.
    ASSERT_TRUE(reporting::WaitForReports(30s));
    const auto data = root / "var/reports/Weekly report/data";
    std::ifstream args(data / "args");
    std::string first;
    std::getline(args, first);
    // The name must arrive as part of one argument, neither split at the space nor quoted.
    EXPECT_EQ(first, "-id=Weekly report");
    const auto list =
        common::Json::parse(reporting::ReportFolderController(folders).GetSerializedReports().value);
    // Stops the test if the list is empty, since the next lines read its first element.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Weekly report");
    EXPECT_EQ(list[0]["progress"], 100);
}

// Covers what building a controller does with its files: the warning about a readable password,
// and the errors for files that are absent.
TEST_F(Scheduler, ConfigurationFilesAtConstruction)
{
    // Warned exactly when a password is set and others can read the file.
    const std::string warning = "[WARNING] '" + (root / "etc/traffic/reports.json").string() +
                                "' holds the SMTP password and can be read by every user of this host";
    const std::string with_password = R"({"smtp_user": {"password": "smtp-secret"}, "jobs": []})";
    const std::string empty_password = R"({"smtp_user": {"password": ""}, "jobs": []})";
    struct Case {
        std::string json;
        fs::perms mode;
        bool warned;
    };
    // The cases change one condition at a time: no password, an empty one, a password in a closed
    // file, and finally a password in a file that others can read, the only one to be warned
    // about.
    for (const auto& c : std::vector<Case>{{reports_json, fs::perms(0644), false},
                                           {empty_password, fs::perms(0644), false},
                                           {with_password, fs::perms(0640), false},
                                           {with_password, fs::perms(0644), true}}) {
        log = CaptureLog();
        write("reports.json", c.json);
        // Has to follow write, which sets the mode back to 0640.
        fs::permissions(root / "etc/traffic/reports.json", c.mode);
        ASSERT_FALSE(scheduler::Controller::NewController(folders, stand_ins()).error);
        EXPECT_EQ(log->text().find(warning) != std::string::npos, c.warned) << c.json;
        EXPECT_EQ(log->text().find("smtp-secret"), std::string::npos);
    }

    // The loop leaves a valid reports.json behind, so only monitor.json can cause this error.
    fs::remove(root / "etc/traffic/monitor.json");
    EXPECT_EQ(scheduler::Controller::NewController(folders, stand_ins()).error.message(),
              "open " + (root / "etc/traffic/monitor.json").string() + ": No such file or directory");
    // Both files are gone now, and the error is expected to name reports.json, which fixes the
    // order in which they are checked.
    fs::remove(root / "etc/traffic/reports.json");
    EXPECT_EQ(scheduler::Controller::NewController(folders, stand_ins()).error.message(),
              "open " + (root / "etc/traffic/reports.json").string() + ": No such file or directory");
}

// The arguments are minute, hour, day of month, month and day of week, and the result gets a
// leading "0" for the seconds. A field of blanks counts as empty once trimmed, and the error names
// it.
TEST(BuildSpecification, TrimsAndRefusesEmptyFields)
{
    EXPECT_EQ(scheduler::BuildSpecification(" 30\t", "\n2", "*", "*", "*").value, "0 30 2 * * *");
    EXPECT_EQ(scheduler::BuildSpecification("0", "4", " ", "*", "1").error.message(),
              "the schedule field 'dom' is empty");
}

} // namespace
