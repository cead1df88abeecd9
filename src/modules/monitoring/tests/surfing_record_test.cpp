/*
 * Checks how a MonitoringEvent becomes a SurfingRecord, and how that record is written as a log
 * line and as JSON. The Record tests start from base_event, change the fields they are about and
 * pass the event through record_of, which runs Init; then they compare the results with exact
 * texts. These depend on the process time zone, so the fixture sets UTC before each test, and it
 * captures what Init logs about a bad URL. FilterEvents is tested on its own, on records that
 * carry just a ModuleId.
 */
#include "monitoring/config.h"
#include "monitoring/surfing_record.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using monitoring::MonitoringEvent;
using monitoring::SurfingRecord;

// The numeric fields are codes that Init translates: module 1024 becomes "categories", level 1
// "headers", verdict 2 "block". The exact lines below rest on these values, so a test alters its
// own copy instead.
MonitoringEvent base_event()
{
    MonitoringEvent e;
    e.Timestamp = 0;
    e.Iid = 12;
    e.Message = 2;
    e.Size = 100;
    e.Size_approx = 200;
    e.Duration = 30;
    // 1 + 2 + 8 is 11, the ScanFlags value expected below; the log line shows the set bits as
    // adult+, categories+ and adblock+ and the unset ones with a minus.
    e.Flags = 1 | 2 | 8;
    e.Categories = (std::uint64_t{1} << 1) | (std::uint64_t{1} << 2);
    e.Timing = 4;
    e.Level = 1;
    e.Verdict = 2;
    e.Method = 1;
    e.Mtime = 6;
    e.Module = 1024;
    e.User_ip = "10.0.0.7";
    e.User_name = "John Smith";
    e.User_agent = "Mozilla/5.0 (X11; Linux)";
    e.Policy = "Main policy";
    e.Member = "All users";
    e.User_eui = "-";
    e.Host = "www.example.co.uk";
    e.Url = "http://www.example.co.uk/dir/page.html?q=1&r=2";
    e.Referer = "https://search.example/results?q=x";
    e.Content_type = "text/html; charset=utf-8";
    e.Param1 = "blocked";
    e.Param2 = "adult content";
    return e;
}

SurfingRecord record_of(const MonitoringEvent& e, bool anonymize = false)
{
    SurfingRecord r;
    r.Init(e, "node1", anonymize);
    return r;
}

class Record : public testing::Test {
protected:
    void SetUp() override { monitoring_test::use_utc(); }
    monitoring_test::CapturedLog log;
};

TEST_F(Record, InitTurnsCodesIntoTexts)
{
    const auto r = record_of(base_event());
    EXPECT_EQ(r.Server, "node1");
    EXPECT_EQ(r.Date, "1970-01-01");
    EXPECT_EQ(r.Time, "00:00:00");
    EXPECT_EQ(r.Hour, 0);
    EXPECT_EQ(r.Message, "request");
    EXPECT_EQ(r.Module, "categories");
    EXPECT_EQ(r.Level, "headers");
    EXPECT_EQ(r.Verdict, "block");
    EXPECT_TRUE(r.Offensive);
    EXPECT_TRUE(r.Unproductive);
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Content_type, "text/html");
    EXPECT_EQ(r.Categories, (std::vector<std::string>{"adult_themes_sexuality", "advertising"}));
    EXPECT_EQ(r.Tld, "example.co.uk");
    EXPECT_EQ(r.Scheme, "http");
    EXPECT_EQ(r.Path, "/dir/page.html");
    EXPECT_EQ(r.Query, "q=1&r=2");
    EXPECT_EQ(r.Ref_scheme, "https");
    EXPECT_EQ(r.Ref_host, "search.example");
    EXPECT_EQ(r.Ref_path, "/results");
    EXPECT_EQ(r.ModuleId, 1024);
    EXPECT_EQ(r.ScanFlags, 11);
    EXPECT_EQ(r.CategoryFlags, 6u);
    EXPECT_EQ(r.User_name, "John Smith");
}

TEST_F(Record, LogLineHasItsTwentyFourFields)
{
    const auto r = record_of(base_event());
    // Spaces part the fields, so those inside names and the user agent become underscores; Param2
    // keeps its own, as "adult content" shows. The referer loses its ?q=x even with both switches
    // on.
    EXPECT_EQ(
        r.ToLogString(true, true),
        "[1970-01-01 00:00:00 +0000 UTC] 12 4/30ms 100 200 "
        "adult+,categories+,custom-,adblock+,file-,privacy-,"
        "http- adult_themes_sexuality,advertising request 10.0.0.7 John_Smith All_users - "
        "Mozilla/5.0_(X11;_Linux) Main_policy headers block categories blocked adult content 6 GET text/html "
        "http://www.example.co.uk/dir/page.html?q=1&r=2 https://search.example/results\n");
    // rfind cuts the line at its last " text/html ", which leaves the two URLs. With paths and
    // queries both off, each shrinks to scheme and host.
    EXPECT_EQ(r.ToLogString(false, false).substr(r.ToLogString(false, false).rfind(" text/html ")),
              " text/html http://www.example.co.uk https://search.example\n");
    EXPECT_EQ(r.ToLogString(true, false).substr(r.ToLogString(true, false).rfind(" text/html ")),
              " text/html http://www.example.co.uk/dir/page.html https://search.example/results\n");
}

TEST_F(Record, EdgeCasesOfTheLine)
{
    struct Case {
        const char* what;
        // Edits a fresh base_event; anonymize then goes to Init, while paths and queries become
        // the two arguments of ToLogString.
        std::function<void(MonitoringEvent&)> change;
        bool anonymize;
        bool paths;
        bool queries;
        std::string line;
    };
    const std::string head =
        "[1970-01-01 00:00:00 +0000 UTC] 12 4/30ms 100 200 adult+,categories+,custom-,adblock+,"
        "file-,privacy-,http- adult_themes_sexuality,advertising request ";
    const Case cases[] = {
        {"anonymised", [](MonitoringEvent&) {}, true, true, false,
         head + "- - All_users - Mozilla/5.0_(X11;_Linux) Main_policy headers block categories blocked adult "
                "content "
                "6 GET text/html http://www.example.co.uk/dir/page.html https://search.example/results\n"},
        {"no categories, empty user name, no referer",
         [](MonitoringEvent& e) {
             // No categories leave an empty field, hence the two spaces after "http-" in the
             // expected line, while emptied texts such as Member and Policy become a dash.
             e.Categories = 0;
             e.User_name = "";
             e.Referer = "-";
             e.Member = "";
             e.Policy = "";
             e.User_agent = "";
             e.User_eui = "";
             e.Param1 = "";
             e.Param2 = "";
             e.Content_type = "";
         },
         false, true, true,
         "[1970-01-01 00:00:00 +0000 UTC] 12 4/30ms 100 200 "
         "adult+,categories+,custom-,adblock+,file-,privacy-,"
         "http-  request 10.0.0.7 10.0.0.7 - - - - headers block categories - - 6 GET - "
         "http://www.example.co.uk/dir/page.html?q=1&r=2 -\n"},
        {"CONNECT without scheme",
         [](MonitoringEvent& e) {
             e.Method = 8;
             e.Url = "secure.example.com:443";
             e.Host = "secure.example.com:443";
             e.Referer = "";
         },
         false, true, true,
         head +
             "10.0.0.7 John_Smith All_users - Mozilla/5.0_(X11;_Linux) Main_policy headers block categories "
             "blocked adult content 6 CONNECT text/html connect://secure.example.com:443/ "
             "INVALID://INVALIDINVALID\n"},
        {"URL that cannot be parsed", [](MonitoringEvent& e) { e.Url = "http://www.example.co.uk/%zz?q"; },
         false, true, true,
         head +
             "10.0.0.7 John_Smith All_users - Mozilla/5.0_(X11;_Linux) Main_policy headers block categories "
             "blocked adult content 6 GET text/html INVALID://www.example.co.ukINVALID?INVALID "
             "https://search.example/results\n"},
        {"control bytes cannot start a line",
         [](MonitoringEvent& e) {
             // The line takes its host from this field, not from Url. CR and LF come out as the
             // texts \x0d and \x0a, so one event stays one line; the space is kept. With paths off
             // and queries on, ?q=1&r=2 follows the host directly.
             e.Host = "h\r\n[1970-01-01] forged";
             e.User_agent = "evil\nagent";
             e.Content_type = "text/\x1b[31m";
             e.Param1 = "tab\there";
             e.Referer = "-";
         },
         false, false, true,
         head + "10.0.0.7 John_Smith All_users - evil\\x0aagent Main_policy headers block categories "
                "tab\\x09here adult content 6 GET text/\\x1b[31m http://h\\x0d\\x0a[1970-01-01] "
                "forged?q=1&r=2 -\n"},
    };
    for (const auto& c : cases) {
        auto e = base_event();
        c.change(e);
        EXPECT_EQ(record_of(e, c.anonymize).ToLogString(c.paths, c.queries), c.line) << c.what;
    }
}

TEST_F(Record, DeleteIsEscapedLikeTheOtherControlBytes)
{
    auto e = base_event();
    e.User_agent = "del\x7fhere";
    e.Param1 = "\x7f";
    // 0x7e is the printable neighbour just below DEL, so it must come through as ~ while 0x7f is
    // escaped.
    e.Content_type = "text/\x7f\x7e";
    const auto line = record_of(e, false).ToLogString(true, true);
    EXPECT_NE(line.find(" del\\x7fhere "), std::string::npos) << line;
    EXPECT_NE(line.find(" \\x7f "), std::string::npos) << line;
    EXPECT_NE(line.find(" text/\\x7f~ "), std::string::npos) << line;
    EXPECT_EQ(line.find('\x7f'), std::string::npos) << line;
}

TEST_F(Record, ConnectAndRefererSplits)
{
    auto e = base_event();
    e.Method = 8;
    e.Url = "secure.example.com:443";
    auto r = record_of(e);
    EXPECT_EQ(r.Scheme, "connect");
    EXPECT_EQ(r.Query, "");
    EXPECT_EQ(r.Path, "/");
    EXPECT_EQ(r.Tld, "example.com");

    e = base_event();
    e.Referer = "-";
    r = record_of(e);
    EXPECT_EQ(r.Ref_scheme, "");
    EXPECT_EQ(r.Ref_host, "");
    EXPECT_EQ(r.Ref_path, "-");

    // A referer that fails to parse is logged as ERROR, the request URL further down as WARNING.
    // contains compares whole lines, so level and reason must both match.
    e.Referer = "http://bad host/";
    r = record_of(e);
    EXPECT_EQ(r.Ref_scheme, "INVALID");
    EXPECT_EQ(r.Ref_host, "INVALID");
    EXPECT_EQ(r.Ref_path, "INVALID");
    EXPECT_TRUE(
        log.contains("ERROR Cannot parse url 'http://bad host/', reason 'parse \"http://bad host/\": invalid "
                     "character \" \" in host name'"));

    e = base_event();
    e.Url = "http://x/%zz";
    r = record_of(e);
    EXPECT_TRUE(
        log.contains("WARNING Cannot parse url 'http://x/%zz', reason 'parse \"http://x/%zz\": invalid URL "
                     "escape \"%zz\"'"));
}

TEST_F(Record, LocalZoneShowsInTheLine)
{
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    auto e = base_event();
    // 22:13:20 plus 5:30 is 27:43:20, so local time is 03:43:20 on the next day, and date, time
    // and hour move together.
    e.Timestamp = 1700000000; // 2023-11-14 22:13:20 UTC
    const auto r = record_of(e);
    EXPECT_EQ(r.Date, "2023-11-15");
    EXPECT_EQ(r.Time, "03:43:20");
    EXPECT_EQ(r.Hour, 3);
    EXPECT_EQ(r.ToLogString(true, true).rfind("[2023-11-15 03:43:20 +0530 IST] 12 ", 0), 0u);
    EXPECT_EQ(r.ToJson()["timestamp"], "2023-11-15T03:43:20+05:30");
    // TZ belongs to the process and would otherwise carry over to later tests that do not use this
    // fixture.
    monitoring_test::use_utc();
}

TEST_F(Record, JsonFormInFieldOrder)
{
    const auto json = record_of(base_event()).ToJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    // The keys are not in alphabetical order, so this also requires a JSON type that keeps the
    // order of insertion.
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "server", "timestamp",   "hour",       "iid",          "duration",      "timing",
                  "size",   "size_approx", "trusted",    "message",      "user_ip",       "user_name",
                  "member", "user_eui",    "user_agent", "policy",       "content_type",  "module",
                  "level",  "verdict",     "offensive",  "unproductive", "param1",        "param2",
                  "mtime",  "host",        "tld",        "method",       "scheme",        "path",
                  "query",  "ref_scheme",  "ref_host",   "ref_path",     "categoryflags", "scanflags"}));
    EXPECT_EQ(json["timestamp"], "1970-01-01T00:00:00Z");
    EXPECT_EQ(json["offensive"], true);
    EXPECT_EQ(json["categoryflags"], 6u);
}

TEST(FilterEvents, KeepsTheRecordsOfTheMask)
{
    std::vector<SurfingRecord> records(5);
    const std::int64_t ids[] = {1024, 4, 2048, 2097152, 2};
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i].ModuleId = ids[i];
    EXPECT_TRUE(monitoring::FilterEvents(0, records).empty());
    // With StoreCategories on, the mask covers 1024, 2048 and 2097152 and leaves out 4 and 2; a
    // mask of zero keeps nothing.
    monitoring::Modules categories;
    categories.StoreCategories = true;
    const auto kept = monitoring::FilterEvents(categories.ReadModules(), records);
    ASSERT_EQ(kept.size(), 3u);
    // The result points into records, in input order, so records must not be resized while kept is
    // in use.
    EXPECT_EQ(kept[0], &records[0]);
    EXPECT_EQ(kept[1], &records[2]);
    EXPECT_EQ(kept[2], &records[3]);
}

} // namespace
