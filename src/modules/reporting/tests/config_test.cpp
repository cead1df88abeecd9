/*
 * Checks how a scheduled job's fields turn into mail recipients, row limits, on/off switches,
 * dates and a report interval, and how the configuration file is read, written back and logged.
 * Job tests fill a job directly or decode a JSON literal, call one getter and compare the value or
 * the exact error text. A fallback or a failure is also looked up in a captured log, so the
 * capture has to start before the call under test. Interval tests switch to Berlin time first,
 * because the expected strings carry its offsets. The last test works on a real file in a
 * temporary directory.
 */
#include "reporting/config.h"
#include "test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using reporting::SchedulerJob;
using namespace reporting_test;

// Decodes only the params; apart from the fixed name the job keeps its defaults. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. JSON
// that fails to decode is therefore reported with its text, and the test goes on with the job as
// it is.
SchedulerJob job_with(const std::string& params_json)
{
    SchedulerJob job;
    job.Name = "weekly";
    EXPECT_FALSE(common::DecodeJson(common::Json::parse(params_json), job.Params)) << params_json;
    return job;
}

TEST(SchedulerJob, EmailsAreCutAtTheWholeSeparatorOnly)
{
    // The separator is the three characters space, comma, semicolon. A plain comma does not cut,
    // so the third case stays one address, and empty pieces are dropped. Nothing is trimmed: in
    // the last case one of the two spaces before ",;" belongs to the separator and the other stays
    // at the end of the address.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"a@x.org ,;b@y.org", {"a@x.org", "b@y.org"}},
        {"a@x.org, b@y.org", {"a@x.org, b@y.org"}},
        {" ,; ,;a@x.org ,;", {"a@x.org"}},
        {" a@x.org  ,;b", {" a@x.org ", "b"}},
    };
    for (const auto& [email, expected] : cases) {
        SchedulerJob job;
        job.Email = email;
        EXPECT_EQ(job.Emails(), expected) << email;
    }
}

TEST(SchedulerJob, LimitsFallBackTo50WithTheirWarnings)
{
    auto log = CaptureLog();
    // A fraction is cut, not rounded: 10.9 gives 10. Both limits are read before the log is
    // compared with the empty text, since the fallbacks further down do write to it.
    EXPECT_EQ(job_with(R"({"limit_n_entries": 10.9, "limit_n_drilldown": 3})").GetLimit(), 10);
    EXPECT_EQ(job_with(R"({"limit_n_entries": 10.9, "limit_n_drilldown": 3})").GetDrilldownLimit(), 3);
    EXPECT_EQ(log->text(), "");
    // A number inside a string is not accepted as a number and falls back to 50, just as the
    // missing key does on the next line. Each of the two getters has a warning of its own.
    EXPECT_EQ(job_with(R"({"limit_n_entries": "10"})").GetLimit(), 50);
    EXPECT_EQ(job_with("{}").GetDrilldownLimit(), 50);
    const auto text = log->text();
    EXPECT_NE(text.find("[WARNING] Cannot read limit from the report configuration. Limiting to 50\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("[WARNING] Cannot read drilldown limit from the report configuration. Limiting to 50\n"),
        std::string::npos);
}

TEST(SchedulerJob, TemplateAndLimitsSwitches)
{
    // The prefix has to stand at the very start, in lower case and with its hyphen. The bare
    // "squid-" is enough, while "squid" without the hyphen is not.
    const std::pair<std::string, bool> templates[] = {{"squid-", true},
                                                      {"squid-user-activity", true},
                                                      {"squid", false},
                                                      {"Squid-x", false},
                                                      {"top-squid-", false}};
    for (const auto& [name, squid] : templates) {
        SchedulerJob job;
        job.Template = name;
        EXPECT_EQ(job.IsSquidBased(), squid) << name;
    }
    auto job = job_with("{}");
    // A switch is on only for the JSON value true. The string "true", the number 1, an explicit
    // false and the absent key for unauthenticated requests all read as off, without any
    // conversion.
    ASSERT_FALSE(common::DecodeJson(common::Json::parse(R"({"squid_log_directory": "/var/log/squid",
        "include_user_activities": true, "include_denied_requests": "true", "include_bandwidth": false,
        "include_top_domains": 1})"),
                                    job.Limits));
    EXPECT_EQ(job.GetSquidLogDirectory(), "/var/log/squid");
    EXPECT_TRUE(reporting::IsUserActivitiesIncluded(job.Limits));
    EXPECT_FALSE(reporting::IsDeniedRequestsIncluded(job.Limits));
    EXPECT_FALSE(reporting::IsUnauthenticatedRequestsIncluded(job.Limits));
    EXPECT_FALSE(reporting::IsTopDomainsIncluded(job.Limits));
    EXPECT_FALSE(reporting::IsBandwidthIncluded(job.Limits));
    // A key counts as present even when its value is null, and its case matters.
    EXPECT_TRUE(job_with(R"({"x": null})").ParamExists("x"));
    EXPECT_FALSE(job_with(R"({"x": null})").ParamExists("X"));
}

TEST(Date, JsonForm)
{
    // The form is checked apart from the calendar. "2024-02-30" has the right shape and fails on
    // its day, whereas "2024-2-01" lacks a digit and fails on the shape. A value that is not a
    // string is shown in the message as bare JSON, without quotes.
    const std::pair<std::string, std::string> cases[] = {
        {R"("2024-02-29")", ""},
        {R"("2024-02-30")", "parsing time \"2024-02-30\": day out of range"},
        {R"("2023-13-01")", "parsing time \"2023-13-01\": month out of range"},
        {R"("2024-2-01")", "parsing time \"2024-2-01\" as \"YYYY-MM-DD\": cannot parse"},
        {R"("2024-02-01T00:00:00Z")",
         "parsing time \"2024-02-01T00:00:00Z\" as \"YYYY-MM-DD\": cannot parse"},
        {"20240201", "parsing time 20240201 as \"YYYY-MM-DD\": not a quoted date"},
    };
    for (const auto& [json, error] : cases) {
        reporting::Date date;
        EXPECT_EQ(date.FromJson(common::Json::parse(json)).message(), error) << json;
        // Only a date that parses is turned back into JSON. The fixed text below fits because the
        // leap day is the single valid case; a second valid date in the table would need its own
        // expected text.
        if (error.empty()) {
            EXPECT_EQ(date.ToJson(), common::Json::parse(json));
            EXPECT_EQ(date.Time.String(), "2024-02-29 00:00:00 +0000 UTC");
        }
    }
}

// A row with an empty error is judged by its start and end; with an error the two are ignored, and
// the message is checked in the result and in the log.
struct IntervalCase {
    std::string params;
    std::chrono::system_clock::time_point now;
    std::string start;
    std::string end;
    std::string error;
};

TEST(SchedulerJob, GetStartEndTimeTable)
{
    // This comes before the first LocalTime call, so that the moments and the expected CET and
    // CEST texts refer to the same zone.
    UseBerlinTime();
    const auto march10 = LocalTime(2024, 3, 10, 14);
    // Without the current day the end moves back one day, then the start is counted from that end:
    // 10 March gives 9 March, and seven days earlier is 2 March. The value 7.9 counts as 7. With
    // -1 the start lands on 10 March, after the end, and is refused, while equal ends pass. One
    // month before 31 March is 31 February, which becomes 3 March in 2023 and 2 March in the leap
    // year 2024. The from_to dates are midnight UTC, not local time.
    const IntervalCase cases[] = {
        {"{}", march10, "", "", "Cannot deserializer 'timeframe_type'."},
        {R"({"timeframe_type": 3})", march10, "", "", "Cannot deserializer 'timeframe_type'."},
        {R"({"timeframe_type": "last_n_days", "timeframe_value": 7, "include_current": false})", march10,
         "2024-03-02 14:00:00 +0100 CET", "2024-03-09 14:00:00 +0100 CET", ""},
        {R"({"timeframe_type": "last_n_days", "timeframe_value": 7.9, "include_current": true})", march10,
         "2024-03-03 14:00:00 +0100 CET", "2024-03-10 14:00:00 +0100 CET", ""},
        // Across the change to summer time the clock time stays.
        {R"({"timeframe_type": "last_n_days", "timeframe_value": 1, "include_current": true})",
         LocalTime(2024, 3, 31, 12), "2024-03-30 12:00:00 +0100 CET", "2024-03-31 12:00:00 +0200 CEST", ""},
        {R"({"timeframe_type": "last_n_weeks", "timeframe_value": 0, "include_current": false})", march10,
         "2024-03-09 14:00:00 +0100 CET", "2024-03-09 14:00:00 +0100 CET", ""},
        {R"({"timeframe_type": "last_n_weeks", "timeframe_value": 2})", march10,
         "2024-02-24 14:00:00 +0100 CET", "2024-03-09 14:00:00 +0100 CET", ""},
        {R"({"timeframe_type": "last_n_days", "timeframe_value": -1, "include_current": false})", march10, "",
         "",
         "Invalid time interval '2024-03-10 14:00:00 +0100 CET' - '2024-03-09 14:00:00 +0100 CET'. Make sure "
         "start date is earlier than end data."},
        {R"({"timeframe_type": "last_n_days", "include_current": false})", march10, "", "",
         "Cannot deserialize 'timeframe_value'."},
        {R"({"timeframe_type": "last_n_days", "timeframe_value": "7"})", march10, "", "",
         "Cannot deserialize 'timeframe_value'."},
        // A day the target month lacks runs over into the next month.
        {R"({"timeframe_type": "last_n_months", "timeframe_value": 1, "include_current": true})",
         LocalTime(2023, 3, 31, 9), "2023-03-03 09:00:00 +0100 CET", "2023-03-31 09:00:00 +0200 CEST", ""},
        {R"({"timeframe_type": "last_n_months", "timeframe_value": 1, "include_current": true})",
         LocalTime(2024, 3, 31, 9), "2024-03-02 09:00:00 +0100 CET", "2024-03-31 09:00:00 +0200 CEST", ""},
        {R"({"timeframe_type": "from_to", "timeframe_from": "2024-03-01", "timeframe_to": "2024-03-05"})",
         march10, "2024-03-01 00:00:00 +0000 UTC", "2024-03-05 00:00:00 +0000 UTC", ""},
        {R"({"timeframe_type": "from_to", "timeframe_from": "2024-03-05", "timeframe_to": "2024-03-05"})",
         march10, "2024-03-05 00:00:00 +0000 UTC", "2024-03-05 00:00:00 +0000 UTC", ""},
        {R"({"timeframe_type": "from_to", "timeframe_from": "2024-03-05", "timeframe_to": "2024-03-01"})",
         march10, "", "",
         "Invalid time interval '2024-03-05 00:00:00 +0000 UTC' - '2024-03-01 00:00:00 +0000 UTC'. Make sure "
         "start "
         "date is earlier than end data."},
        {R"({"timeframe_type": "from_to", "timeframe_from": "2024-03-01", "timeframe_to": 20240305})",
         march10, "", "", "Cannot deserialize from_to interval."},
        {R"({"timeframe_type": "from_to", "timeframe_from": "2024-02-30", "timeframe_to": "2024-03-05"})",
         march10, "", "",
         "Cannot parse start of the interval. parsing time \"2024-02-30\": day out of range"},
        {R"({"timeframe_type": "from_to", "timeframe_from": "2024-02-01", "timeframe_to": "tomorrow"})",
         march10, "", "",
         "Cannot parse end of the interval. parsing time \"tomorrow\" as \"YYYY-MM-DD\": cannot parse"},
        {R"({"timeframe_type": "yearly", "timeframe_value": 1})", march10, "", "",
         "Invalid timeframe type 'yearly'"},
    };
    for (const auto& c : cases) {
        // The log is captured anew for each row, so a critical line must come from that row's own
        // call.
        auto log = CaptureLog();
        const auto interval = job_with(c.params).GetStartEndTime(c.now);
        EXPECT_EQ(interval.error.message(), c.error) << c.params;
        if (c.error.empty()) {
            EXPECT_EQ(interval.value.Start.String(), c.start) << c.params;
            EXPECT_EQ(interval.value.End.String(), c.end) << c.params;
        } else {
            EXPECT_NE(log->text().find("[CRITICAL] " + c.error + "\n"), std::string::npos) << log->text();
        }
    }
}

TEST(SchedulerJob, MissingIncludeCurrentWarnsAndCountsAsFalse)
{
    UseBerlinTime();
    auto log = CaptureLog();
    // The end goes back a day from 1 March, and zero days leave the start there too. Half past
    // midnight in Berlin is still 29 February in UTC, so dates taken in UTC would read 28 February
    // instead.
    const auto interval = job_with(R"({"timeframe_type": "last_n_days", "timeframe_value": 0})")
                              .GetStartEndTime(LocalTime(2024, 3, 1, 0, 30));
    ASSERT_FALSE(interval.error);
    EXPECT_EQ(interval.value.Start.DateText(), "2024-02-29");
    EXPECT_EQ(interval.value.End.DateText(), "2024-02-29");
    EXPECT_NE(
        log->text().find("[WARNING] Cannot deserializer 'include current' value. Setting it to false.\n"),
        std::string::npos);
}

TEST(NewConfig, ReadsTheFileAndNeverLogsTheSmtpPassword)
{
    // The process id keeps runs that happen at the same time apart, and the removal clears what an
    // earlier process with the same id may have left.
    const fs::path root = fs::temp_directory_path() / ("reporting-config-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "traffic");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // NewConfig opens the file.
    std::ofstream(root / "traffic" / "reports.json") << R"({
      "smtp_user": {"authentication_required": true, "username": "mailer", "password": "s3cret-pw",
                    "smtp_server": "mail.example.org", "port": 587},
      "jobs": [{"name": "daily", "template": "top-domains", "email": "a@x.org",
                "schedule": {"min": "30", "hour": "2", "dom": "*", "month": "*", "dow": "*", "type": "automatic"},
                "params": {"timeframe_type": "last_n_days", "timeframe_value": 1, "b": [1, "x"], "a": {"z": 1, "y": 2}},
                "limits": {"include_bandwidth": true}},
               {"name": "manual", "template": "squid-user-activity"}]
    })";
    auto log = CaptureLog();
    const auto config = reporting::NewConfig({"/bin", root.string(), "/var", "linux"});
    ASSERT_FALSE(config.error) << config.error.message();
    EXPECT_EQ(config.value.SmtpUser.Password, "s3cret-pw");
    EXPECT_EQ(config.value.SmtpUser.Port, 587);
    ASSERT_EQ(config.value.Jobs.size(), 2u);
    EXPECT_EQ(config.value.Jobs[0].Schedule.Hour, "2");
    // The second job has only a name and a template, so absent schedule, params and limits do not
    // fail the load.
    EXPECT_EQ(config.value.Jobs[1].Template, "squid-user-activity");
    // Written out again: "Hour" with its capital, map keys ascending.
    EXPECT_EQ(
        common::EncodeJson(config.value.Jobs[0]).dump(),
        R"({"name":"daily","comments":"","template":"top-domains","schedule":{"dom":"*","dow":"*","Hour":"2",)"
        R"("min":"30","month":"*","type":"automatic"},"email":"a@x.org","params":{"a":{"z":1,"y":2},)"
        R"("b":[1,"x"],"timeframe_type":"last_n_days","timeframe_value":1},"limits":{"include_bandwidth":true}})");
    const auto text = log->text();
    EXPECT_NE(text.find("Reading reports config file: " + (root / "traffic/reports.json").string() + "...\n"),
              std::string::npos);
    EXPECT_NE(text.find("Successfully deserialized configuration file"), std::string::npos);
    EXPECT_NE(text.find("\"username\": \"mailer\""), std::string::npos);
    // The password is decoded into the configuration above but must not reach the log. The key is
    // looked for as well as the value, while the user name shows that the SMTP section was logged
    // at all.
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(text.find("\"password\""), std::string::npos);

    // Opening the stream again replaces the old content. A number where the job's name should be a
    // string must fail the whole load.
    std::ofstream(root / "traffic" / "reports.json") << R"({"jobs": [{"name": 5}]})";
    EXPECT_TRUE(reporting::NewConfig({"/bin", root.string(), "/var", "linux"}).error);
    // Only the file goes and its directory stays, so the expected message is that of a failed
    // open, with the full path.
    fs::remove(root / "traffic" / "reports.json");
    EXPECT_EQ(reporting::NewConfig({"/bin", root.string(), "/var", "linux"}).error.message(),
              "open " + (root / "traffic/reports.json").string() + ": No such file or directory");
    fs::remove_all(root);
}

} // namespace
