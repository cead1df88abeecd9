#include "reporting/report_folders.h"
#include "test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace reporting_test;
using namespace std::chrono_literals;

// A missing file reads as an empty string, just like an empty one; tests that need the difference
// ask fs::exists.
std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat looks at the entry itself, so a link is not followed. The mask drops the file type and
// keeps the permission bits: 0100644 becomes 0644.
mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Tests fetch "daily" by its position 0, so it must stay first. From "../escape" on, the jobs
// exist to be refused: they are in the configuration, so it is not a failed lookup that stops
// them. The raw literal keeps the backslash in "tab\tname" and the JSON parser turns it into a
// real tab.
const char* const jobs_json = R"({"smtp_user": {"password": "pw"}, "jobs": [
  {"name": "daily", "template": "top-domains", "comments": "c",
   "schedule": {"min": "30", "hour": "2", "dom": "*", "month": "*", "dow": "*", "type": "automatic"},
   "params": {"timeframe_type": "from_to", "timeframe_from": "2024-03-01", "timeframe_to": "2024-03-05",
              "limit_n_entries": 10}},
  {"name": "Weekly report 1.0_a-b", "template": "squid-user-activity",
   "params": {"timeframe_type": "last_n_days", "timeframe_value": 7, "include_current": true}},
  {"name": "broken interval", "template": "top-users", "params": {"timeframe_type": "from_to"}},
  {"name": "../escape", "template": "t", "params": {"timeframe_type": "last_n_days", "timeframe_value": 1}},
  {"name": "", "template": "t", "params": {"timeframe_type": "last_n_days", "timeframe_value": 1}},
  {"name": "..", "template": "t", "params": {"timeframe_type": "last_n_days", "timeframe_value": 1}},
  {"name": "linked", "template": "t", "params": {"timeframe_type": "last_n_days", "timeframe_value": 1}},
  {"name": "0123456789012345678901234567890123456789012345678901234567890123456789", "template": "t",
   "params": {"timeframe_type": "last_n_days", "timeframe_value": 1}},
  {"name": "tab\tname", "template": "t", "params": {"timeframe_type": "last_n_days", "timeframe_value": 1}}
]})";

class ReportFolders : public testing::Test {
protected:
    void SetUp() override
    {
        UseBerlinTime();
        // Process id and test name together keep test processes that run side by side out of each
        // other's trees.
        root = fs::temp_directory_path() / ("reporting-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "etc/traffic");
        fs::create_directories(root / "bin");
        // var/reports is left out on purpose: ListingTable expects the first listing to create it.
        fs::create_directories(root / "var");
        folders = {(root / "bin").string(), (root / "etc").string(), (root / "var").string(), "linux"};
        // The temporary stream closes at the end of the statement, so the whole text is in the
        // file before a controller reads it.
        std::ofstream(root / "etc/traffic/reports.json") << jobs_json;
        fs::copy_file(fs::path(HV_FIXTURES_DIR) / "report_runner/standin.sh", root / "bin/report");
        // A variable set by one test stays in the process and would change the runner of the next
        // one.
        for (const char* name : {"STANDIN_PROGRESS", "STANDIN_OUTPUT", "STANDIN_WAIT_FOR", "STANDIN_STATUS"})
            ::unsetenv(name);
        log = CaptureLog();
    }
    void TearDown() override
    {
        // A runner told to wait for this file would otherwise hang when its test stopped early at
        // a failed ASSERT.
        std::ofstream(root / "release");
        // Deleting the tree under a live runner would pull away the folder it writes to.
        EXPECT_TRUE(reporting::WaitForReports(30s));
        fs::remove_all(root);
    }

    // Each call builds a new controller, so whatever a test sees across two calls was kept outside
    // the controller object.
    reporting::ReportFolderController controller() const
    {
        return reporting::ReportFolderController(folders);
    }
    fs::path data(const std::string& job) const { return root / "var/reports" / job / "data"; }

    fs::path root;
    common::Folders folders;
    std::shared_ptr<CapturedLog> log;
};

TEST_F(ReportFolders, CreateReportFolderWritesMetaJson)
{
    reporting::SchedulerJob job;
    ASSERT_FALSE(common::DecodeJson(common::Json::parse(jobs_json)["jobs"][0], job));
    ::umask(077);
    // Under the umask of 077 set above, plain creation would give 0700 and 0600 at most. The 250ms
    // must vanish, since builtOn holds whole seconds.
    const auto folder = reporting::CreateReportFolder((root / "var/reports").string(), &job,
                                                      LocalTime(2024, 3, 10, 14, 5, 9) + 250ms);
    ::umask(022);
    // The umask is already back at 022 here, because a failed ASSERT leaves the test at once and
    // would carry 077 into later ones.
    ASSERT_FALSE(folder.error) << folder.error.message();
    EXPECT_EQ(folder.value, (root / "var/reports/daily").string());
    // Comparing the whole text pins the key order and the spelling "Hour", and that empty "email"
    // and "limits" are still written. Berlin is one hour ahead of UTC on 10 March, hence 13:05:09Z
    // beside 14:05:09+01:00.
    EXPECT_EQ(
        read(data("daily") / "meta.json"),
        R"({"id":"daily","name":"daily","start":"2024-03-01","end":"2024-03-05","template":"top-domains",)"
        R"("builtOn":"2024-03-10T13:05:09Z","builtOnLocal":"2024-03-10T14:05:09+01:00","job":{"name":"daily",)"
        R"("comments":"c","template":"top-domains","schedule":{"dom":"*","dow":"*","Hour":"2","min":"30",)"
        R"("month":"*","type":"automatic"},"email":"","params":{"limit_n_entries":10,)"
        R"("timeframe_from":"2024-03-01","timeframe_to":"2024-03-05","timeframe_type":"from_to"},"limits":{}}})");
    EXPECT_EQ(mode_of(root / "var/reports/daily"), 0755);
    EXPECT_EQ(mode_of(data("daily")), 0755);
    EXPECT_EQ(mode_of(data("daily") / "meta.json"), 0644);

    EXPECT_EQ(reporting::CreateReportFolder((root / "var/reports").string(), nullptr).error.message(),
              "Cannot create report folder for a nil job.");
}

// One folder per case: "a" is plain, "b" has progress and a failure, "c" has a progress text that
// is no clean number, "d" has no meta.json and "e" a broken one. The first three are listed; "d"
// and "e" are skipped with a warning.
TEST_F(ReportFolders, ListingTable)
{
    // Missing report directory: made, and the list is empty.
    EXPECT_EQ(controller().GetSerializedReports().value, "[]");
    EXPECT_TRUE(fs::is_directory(root / "var/reports"));

    reporting::SchedulerJob job;
    ASSERT_FALSE(common::DecodeJson(common::Json::parse(jobs_json)["jobs"][0], job));
    const auto now = LocalTime(2024, 3, 10, 14);
    for (const char* name : {"a", "b", "c", "e"}) {
        job.Name = name;
        ASSERT_FALSE(reporting::CreateReportFolder((root / "var/reports").string(), &job, now).error);
    }
    std::ofstream(data("b") / "progress") << "37";
    // The byte 0xff is not valid UTF-8 and could not go into JSON as it is; the listing shows
    // U+FFFD, the bytes ef bf bd, in its place.
    std::ofstream(data("b") / "failed") << "exit status 2oops\xff\n";
    // The trailing newline alone makes the number unusable: "c" is listed with progress 0 and an
    // error is logged, while "37" without it counts for "b".
    std::ofstream(data("c") / "progress") << "37\n";
    fs::create_directories(data("d"));
    // Opening the stream truncates the valid meta.json that the loop above wrote.
    std::ofstream(data("e") / "meta.json") << "{not json";
    std::ofstream(root / "var/reports/stray.txt") << "x";

    const auto listed = controller().GetSerializedReports();
    ASSERT_FALSE(listed.error);
    const auto list = common::Json::parse(listed.value);
    // ASSERT, because the loop below indexes three entries. It also pins their order, a, b, c.
    ASSERT_EQ(list.size(), 3u) << listed.value;
    const std::tuple<std::string, int, std::string> expected[] = {
        {"a", 0, ""}, {"b", 37, "exit status 2oops\xef\xbf\xbd\n"}, {"c", 0, ""}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [name, progress, failed] = expected[i];
        EXPECT_EQ(list[i]["id"], name);
        EXPECT_EQ(list[i]["progress"], progress) << name;
        EXPECT_EQ(list[i]["failed"], failed) << name;
    }
    // The information's eight keys, then the state.
    std::vector<std::string> keys;
    for (const auto& item : list[0].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "start", "end", "template", "builtOn",
                                              "builtOnLocal", "job", "progress", "failed"}));
    EXPECT_EQ(list[0]["start"], "2024-03-01");
    EXPECT_EQ(list[0]["job"]["schedule"]["Hour"], "2");

    const auto text = log->text();
    EXPECT_NE(text.find("[ERROR] Cannot convert the progress status"), std::string::npos);
    EXPECT_NE(text.find("[WARNING] Report file is missing 'stat " + (data("d") / "meta.json").string() +
                        ": No such file or directory'. Skipping directory '" +
                        (root / "var/reports/d").string() + "'"),
              std::string::npos);
    EXPECT_NE(text.find("[WARNING] Report file cannot be deserialized"), std::string::npos);
    // A plain file among the report folders is passed over without a log line.
    EXPECT_EQ(text.find("stray"), std::string::npos);
}

// The job says from_to but gives neither date, so its interval cannot be worked out. That has to
// surface before anything is written: the old meta.json survives and the name is not left marked
// as running.
TEST_F(ReportFolders, InvalidIntervalKeepsTheOldMetaJson)
{
    fs::create_directories(data("broken interval"));
    std::ofstream(data("broken interval") / "meta.json") << "old";
    const auto error = controller().StartReport("broken interval");
    EXPECT_EQ(error.message(),
              "Cannot identify start and end time for the report 'Cannot deserialize from_to "
              "interval.'");
    EXPECT_EQ(read(data("broken interval") / "meta.json"), "old");
    EXPECT_FALSE(reporting::IsReportRunning("broken interval"));
    EXPECT_NE(log->text().find("[CRITICAL] Cannot create report folder 'Cannot identify start and end time"),
              std::string::npos);
}

// Error texts tell the reasons apart: "nope" and "Daily" are not configured, as names are compared
// with case, while the "Invalid job name" ones are configured but unfit as a folder name.
TEST_F(ReportFolders, RefusedJobNames)
{
    fs::create_directories(root / "var/reports");
    fs::create_directories(root / "outside");
    // "linked" is an acceptable name, but its place is taken by a link to a real directory.
    // Following it would put report files into "outside", which must stay empty.
    fs::create_directory_symlink(root / "outside", root / "var/reports/linked");
    const std::pair<std::string, std::string> cases[] = {
        {"nope", "Unknown job name 'nope'"},
        {"Daily", "Unknown job name 'Daily'"},
        {"../escape", "Invalid job name '../escape'"},
        {"", "Invalid job name ''"},
        {"..", "Invalid job name '..'"},
        {"0123456789012345678901234567890123456789012345678901234567890123456789",
         "Invalid job name '0123456789012345678901234567890123456789012345678901234567890123456789'"},
        {"tab\tname", "Invalid job name 'tab\\x09name'"},
        {"linked", "Cannot create directory '" + (root / "var/reports/linked").string() +
                       "', 'linked is not a directory.'"},
    };
    for (const auto& [name, error] : cases)
        EXPECT_EQ(controller().StartReport(name).message(), error) << name;
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    // Joined to var/reports, "../escape" would end up here.
    EXPECT_FALSE(fs::exists(root / "var/escape"));
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(root / "var/reports"))
        made.push_back(entry.path().filename());
    // Just the link made above remains, so no refused start left a folder behind.
    EXPECT_EQ(made, std::vector<std::string>{"linked"});
    // Control bytes of a refused name never reach the log raw.
    EXPECT_NE(log->text().find("[CRITICAL] Invalid job name 'tab\\x09name'"), std::string::npos);
}

TEST_F(ReportFolders, LaunchRunsTheRunnerAndListsItsProgress)
{
    ::setenv("STANDIN_PROGRESS", "42", 1);
    fs::create_directories(data("Weekly report 1.0_a-b"));
    // A failure left by an earlier run must be gone after a new start, or the listing would blame
    // the new run for it.
    std::ofstream(data("Weekly report 1.0_a-b") / "failed") << "exit status 1 from the last run";
    ASSERT_FALSE(controller().StartReport("Weekly report 1.0_a-b"));
    // The files and the listing are settled only once the runner has ended.
    ASSERT_TRUE(reporting::WaitForReports(30s));

    const auto folder = root / "var/reports/Weekly report 1.0_a-b";
    // The script writes one argument per line; the job name with its blanks stays on one line, so
    // it arrived as a single argument.
    EXPECT_EQ(read(data("Weekly report 1.0_a-b") / "args"),
              "-id=Weekly report 1.0_a-b\n-directory=" + folder.string() + "\n");
    EXPECT_FALSE(fs::exists(data("Weekly report 1.0_a-b") / "failed"));
    const auto list = common::Json::parse(controller().GetSerializedReports().value);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["progress"], 42);
    EXPECT_EQ(list[0]["failed"], "");
    EXPECT_EQ(list[0]["template"], "squid-user-activity");
    const auto text = log->text();
    EXPECT_NE(text.find("[INFO] Start report with id 'Weekly report 1.0_a-b'\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] Report 'Weekly report 1.0_a-b' started\n"), std::string::npos);
}

// Covers both sources of the "failed" file: text put together from exit status and output when the
// runner left none, and the runner's own text, which has precedence.
TEST_F(ReportFolders, FailedRunRecordsStatusAndOutput)
{
    ::setenv("STANDIN_STATUS", "2", 1);
    ::setenv("STANDIN_OUTPUT", "cannot open the database", 1);
    ASSERT_FALSE(controller().StartReport("daily"));
    ASSERT_TRUE(reporting::WaitForReports(30s));
    // The output follows the status directly, with no blank or line break between them.
    EXPECT_EQ(read(data("daily") / "failed"), "exit status 2cannot open the database\n");
    EXPECT_EQ(mode_of(data("daily") / "failed"), 0644);
    const auto list = common::Json::parse(controller().GetSerializedReports().value);
    EXPECT_EQ(list[0]["failed"], "exit status 2cannot open the database\n");
    EXPECT_NE(log->text().find("[ERROR] Report 'daily' failed: exit status 2\n"), std::string::npos);

    // A runner that records its own failure keeps it.
    fs::remove(root / "bin/report");
    // "${2#-directory=}" strips the prefix from the second argument, leaving the report folder.
    // This script ignores the STANDIN_ variables still set from above.
    std::ofstream(root / "bin/report")
        << "#!/bin/sh\nprintf 'own words' > \"${2#-directory=}/data/failed\"\nexit 3\n";
    // A file made by a stream has no execute bit, and a runner without one is refused.
    fs::permissions(root / "bin/report", fs::perms(0755));
    ASSERT_FALSE(controller().StartReport("daily"));
    ASSERT_TRUE(reporting::WaitForReports(30s));
    EXPECT_EQ(read(data("daily") / "failed"), "own words");
}

// The runner is held until the "release" file appears, which keeps "daily" running for as long as
// the checks need without any sleep.
TEST_F(ReportFolders, SecondStartOfARunningJobIsRefused)
{
    ::setenv("STANDIN_WAIT_FOR", (root / "release").c_str(), 1);
    ASSERT_FALSE(controller().StartReport("daily"));
    EXPECT_TRUE(reporting::IsReportRunning("daily"));
    // Another controller (the scheduler's, or one from before a reload) sees the same run.
    auto other = reporting::ReportFolderController(folders);
    EXPECT_EQ(other.StartReport("daily").message(), "Report 'daily' is already running");
    // The refusal is per job name: another job may start while "daily" runs.
    EXPECT_FALSE(controller().StartReport("Weekly report 1.0_a-b"));

    std::ofstream(root / "release");
    ASSERT_TRUE(reporting::WaitForReports(30s));
    EXPECT_FALSE(reporting::IsReportRunning("daily"));
    // The name is free again after the run. The "release" file exists by now, so this runner is
    // not held, and tear-down waits for it.
    EXPECT_FALSE(controller().StartReport("daily"));
}

// The faults add up from step to step. At the end both the runner and the configuration are gone
// and the configuration is the one reported, so it is read before the runner is checked.
TEST_F(ReportFolders, StartFailures)
{
    fs::permissions(root / "bin/report", fs::perms(0644));
    EXPECT_EQ(controller().StartReport("daily").message(),
              (root / "bin/report").string() + " is not executable");
    fs::remove(root / "bin/report");
    EXPECT_EQ(controller().StartReport("daily").message(),
              "stat " + (root / "bin/report").string() + ": No such file or directory");
    EXPECT_NE(log->text().find("[CRITICAL] Cannot find the report binary 'stat "), std::string::npos);
    // A start that failed must not keep the name reserved, or later starts would be turned away as
    // already running.
    EXPECT_FALSE(reporting::IsReportRunning("daily"));

    fs::remove(root / "etc/traffic/reports.json");
    EXPECT_EQ(controller().StartReport("daily").message(),
              "open " + (root / "etc/traffic/reports.json").string() + ": No such file or directory");
    EXPECT_NE(log->text().find("[CRITICAL] Cannot access reporting configuration 'open "), std::string::npos);
}

TEST_F(ReportFolders, VerboseRunnerWhenReportingLogsDebug)
{
    // Replaces the capture from set-up, which stops at Info; the runner gets "-verbose" only at
    // debug level.
    log = CaptureLog(common::LogLevel::Debug);
    ASSERT_FALSE(controller().StartReport("daily"));
    ASSERT_TRUE(reporting::WaitForReports(30s));
    EXPECT_EQ(read(data("daily") / "args"),
              "-id=daily\n-directory=" + (root / "var/reports/daily").string() + "\n-verbose\n");
}

// Totals after each step are 5, 5.5, 8.5, 11.1, 99.6 and 109.6. Exactly 5 is not enough to write;
// 5.5 writes "5", 8.5 is too close to that, 11.1 writes "11". Fractions are cut off, and update
// stays at "99" even past 100: the "100" comes from finish.
TEST_F(ReportFolders, ProgressMovesInStepsOfMoreThanFive)
{
    const auto file = root / "progress";
    reporting::Progress progress(file.string());
    const std::pair<double, std::string> steps[] = {{5, ""},     {0.5, "5"},   {3, "5"},
                                                    {2.6, "11"}, {88.5, "99"}, {10, "99"}};
    for (const auto& [amount, shown] : steps) {
        progress.update(amount);
        EXPECT_EQ(fs::exists(file) ? read(file) : "", shown) << amount;
    }
    progress.finish();
    EXPECT_EQ(read(file), "100");
    // With a umask of 022 plain creation would give 0644 at most, so the group's write bit has to
    // be set explicitly.
    EXPECT_EQ(mode_of(file), 0664);
}

// The parent folder is absent, so the file cannot be opened; finish returns normally and the log
// line is what tells of the failure.
TEST_F(ReportFolders, AProgressThatCannotBeWrittenIsLogged)
{
    const auto file = root / "missing-folder" / "progress";
    reporting::Progress progress(file.string());
    progress.finish();
    EXPECT_NE(log->text().find("[ERROR] Cannot write the progress 'open " + file.string() +
                               ": No such file or directory'\n"),
              std::string::npos)
        << log->text();
}

} // namespace
