/*
 * Pins the shared ground of the report engine: the key order and values of encoded records, the
 * filling of query text, rate arithmetic, JSON output, string-array parameters and the reading of
 * result rows. Most tests call a function on literal input and compare exact text, so a moved
 * field or a reworded message fails here. The last two tests need real rows and therefore open a
 * temporary store. Where a log line is checked, the capture is created before the call that writes
 * it.
 */
#include "../test_support.h"
#include "hv_test/temp_dir.h"
#include "reporting/engine.h"
#include "store_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace reporting {
namespace {

// Joins the member names in the order items() yields them, without sorting, so the result shows
// the order in which an encoder wrote its fields. The comma is put in only once `out` holds
// something: {"a":1,"b":2} gives "a,b".
std::string keys(const common::Json& object)
{
    std::string out;
    for (const auto& [key, value] : object.items())
        out += (out.empty() ? "" : ",") + key;
    return out;
}

// Takes the whole file unchanged, line ends included. A file that cannot be opened gives an empty
// string, so it shows up as a text mismatch in the caller and not as an error of its own.
std::string read(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ReportRecords, JsonKeysInOrder)
{
    // The seven fields that open most records. Records that leave one out or order them
    // differently, such as ClientInfo, spell out their full list below.
    const std::string base = "hits,offensive,unproductive,size,duration,hits_rate,size_rate";
    // Each record is default-constructed, so the lists also prove that zero and empty fields are
    // written: an encoder that skipped them would give a shorter key list.
    const struct {
        const char* record;
        common::Json json;
        std::string expected;
    } cases[] = {
        {"CategoryInfo", common::EncodeJson(CategoryInfo{}),
         base + ",value,id,date,tlds,ips,users,hosts,policies"},
        {"DayInfo (no id)", common::EncodeJson(DayInfo{}),
         base + ",value,date,tlds,ips,users,hosts,policies"},
        {"HourInfo", common::EncodeJson(HourInfo{}), base + ",value,date,tlds,ips,users,hosts,policies,hour"},
        {"DomainClientInfo", common::EncodeJson(DomainClientInfo{}), base + ",value,id,policies"},
        // Its own duration stands once, after domains.
        {"ClientInfo", common::EncodeJson(ClientInfo{}),
         "hits,offensive,unproductive,size,hits_rate,size_rate,value,id,policies,domains,duration"},
        {"DomainDailyInfo", common::EncodeJson(DomainDailyInfo{}), base + ",date,policies,users,ips,hosts"},
        {"DomainHourlyInfo", common::EncodeJson(DomainHourlyInfo{}),
         base + ",date,policies,users,ips,hosts,hour"},
        {"DomainInfo", common::EncodeJson(DomainInfo{}), base + ",date,policies,users,ips,hosts,value,id"},
        {"PolicyInfo", common::EncodeJson(PolicyInfo{}), base + ",value,id,date,domains,ips,users,hosts"},
        {"PolicyDailyInfo", common::EncodeJson(PolicyDailyInfo{}), base + ",date,users,ips,hosts,domains"},
        {"PolicyHourlyInfo", common::EncodeJson(PolicyHourlyInfo{}), base + ",hour,users,hosts,domains,ips"},
        {"UserCategoryInfo", common::EncodeJson(UserCategoryInfo{}), base + ",value,id"},
        {"UserDailyInfo", common::EncodeJson(UserDailyInfo{}), base + ",date,policies,ips,hosts,domains"},
        {"UserHourlyInfo", common::EncodeJson(UserHourlyInfo{}),
         base + ",hour,policies,hosts,domains,ips,users"},
        {"CategoryDailyInfo", common::EncodeJson(CategoryDailyInfo{}),
         base + ",date,policies,users,ips,hosts,domains"},
        {"CategoryHourlyInfo", common::EncodeJson(CategoryHourlyInfo{}),
         base + ",date,policies,users,ips,hosts,domains,hour"},
        {"DomainUrlInfo", common::EncodeJson(DomainUrlInfo{}),
         "id,timestamp,host,path,query,hits,offensive,unproductive,size,hits_rate,size_rate"},
        {"SquidClientInfo", common::EncodeJson(SquidClientInfo{}),
         "id,hits,size,value,duration,days_distribution"},
        {"SquidDayInfo", common::EncodeJson(SquidDayInfo{}), "day,hour,duration,size,domains,users"},
        {"SquidDomainInfo", common::EncodeJson(SquidDomainInfo{}), "hits,users,size,duration,value,id"},
        {"SquidUserDomainUrlInfo", common::EncodeJson(SquidUserDomainUrlInfo{}),
         "host_id,size,timestamp,duration"},
        {"UserQueries", common::EncodeJson(UserQueries{}), "name,queries"},
        {"Video", common::EncodeJson(Video{}), "url,title,timestamp"},
        {"UserVideos", common::EncodeJson(UserVideos{}), "name,videos"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys(c.json), c.expected) << c.record;
}

TEST(ReportRecords, ValuesAsTheFilesCarryThem)
{
    DomainInfo domain;
    domain.Date = Date{ParseDate("2024-03-01").value};
    domain.Value = "alpha.com";
    domain.Id = 7;
    // Comparing the whole text fixes the value types as well: counts, rates and ids are bare
    // integers, the date is a quoted day without a time.
    EXPECT_EQ(common::EncodeJson(domain).dump(),
              R"({"hits":0,"offensive":0,"unproductive":0,"size":0,"duration":0,"hits_rate":0,"size_rate":0,)"
              R"("date":"2024-03-01","policies":0,"users":0,"ips":0,"hosts":0,"value":"alpha.com","id":7})");
    // A date no query fills is the zero day.
    EXPECT_EQ(common::EncodeJson(HourInfo{})["date"], "0001-01-01");
    // An empty list has to be an array; null would be a different document to a reader.
    EXPECT_EQ(common::EncodeJson(DayInfos{}).dump(), "[]");

    TrafficMap map;
    map.Days[2] = std::vector<std::int64_t>(24, 0);
    map.Days[10] = std::vector<std::int64_t>(24, 1);
    // Day numbers become text keys and are ordered as text, so "10" stands before "2" because '1'
    // sorts before '2'.
    EXPECT_EQ(keys(map.ToJson()), "10,2");
    TrafficMap back;
    // FromJson returns an error that tests true on failure, so false here means the map was read.
    ASSERT_FALSE(back.FromJson(map.ToJson()));
    EXPECT_EQ(back.Days, map.Days);
    // A key that is not a day number makes the read fail, even though its list is empty.
    EXPECT_TRUE(back.FromJson(common::Json::parse(R"({"x1":[]})")));
    // Null counts as a map without days: it is no error, and nothing of the earlier round trip
    // remains in `back`.
    EXPECT_FALSE(back.FromJson(nullptr));
    EXPECT_TRUE(back.Days.empty());
}

TEST(ReportFrame, QueryFillingAndMacros)
{
    // Arguments are used up from left to right, %d by an integer and %s by text, while %% takes
    // none and leaves one percent sign. Text goes in bare: the quotes around the dates come from
    // the query, which is what lets the last %s carry an ordering.
    EXPECT_EQ(FillQuery("date >= '%s' AND date <= '%s' AND id = %d LIKE 'a%%' ORDER BY %s",
                        {std::string_view("2024-03-01"), std::string_view("2024-03-03"), std::int64_t(42),
                         std::string_view("hits desc")}),
              "date >= '2024-03-01' AND date <= '2024-03-03' AND id = 42 LIKE 'a%' ORDER BY hits desc");
    // A limit of 0 is written out like any other number, and the filter brings its own leading
    // blank, hence the two blanks after x.
    EXPECT_EQ(ExpandMacros("WHERE x {{EVENT_FILTER}} LIMIT {{LMT}}", 0, " and y=1"),
              "WHERE x  and y=1 LIMIT 0");
    // The limit is put in first, so a "{{LMT}}" inside the filter stays.
    EXPECT_EQ(ExpandMacros("{{EVENT_FILTER}} {{LMT}}", 5, "{{LMT}}"), "{{LMT}} 5");
}

TEST(ReportFrame, RateRule)
{
    // Rates are whole percents cut down, not rounded: 2 of 3 is 66.67 and gives 66. A total of
    // zero gives 0 where a plain division would fail.
    EXPECT_EQ(Rate(1, 3), 33);
    EXPECT_EQ(Rate(2, 3), 66);
    EXPECT_EQ(Rate(5, 0), 0);
    EXPECT_EQ(Rate(3, 3), 100);
}

TEST(ReportFrame, DumpWritesCompactJsonWith0644WhateverTheUmask)
{
    const auto log = reporting_test::CaptureLog();
    hv_test::temp_dir dir("hv-dump");
    // With the mask cleared, nothing takes permission bits away, so 0644 can only come from dump
    // itself. The mask belongs to the whole process and is put back right after the call.
    const mode_t old = ::umask(0);
    EXPECT_FALSE(dump(dir.str(), "days", DayInfos{}));
    ::umask(old);
    EXPECT_EQ(read(dir.file("days.json")), "[]");
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("days.json").c_str(), &info), 0);
    // The mask 07777 drops the file type bits, which st_mode holds next to the permissions.
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // The counter keeps running across calls, so only its growth is compared, not its absolute
    // value.
    const auto failures = dumpFailures();
    EXPECT_TRUE(dump(dir.file("missing"), "days", DayInfos{}));
    EXPECT_EQ(dumpFailures(), failures + 1);
    // The logged path ends in the bare name "days", although the file written on success is
    // days.json.
    EXPECT_NE(
        log->text().find("[ERROR] Cannot write to the output file '" + dir.file("missing") + "/days', '"),
        std::string::npos)
        << log->text();
}

TEST(ReportFrame, DumpObjectWritesJsonLines)
{
    hv_test::temp_dir dir("hv-dump");
    std::FILE* stream = std::fopen(dir.file("detailed").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(dumpObject(stream, SquidDayInfo{}));
    EXPECT_FALSE(dumpObject(stream, SquidDayInfo{1, 2, 3, 4, 5, 6}));
    // The stream is buffered, so it has to be closed before the file is read back.
    std::fclose(stream);
    EXPECT_EQ(read(dir.file("detailed")),
              "{\"day\":0,\"hour\":0,\"duration\":0,\"size\":0,\"domains\":0,\"users\":0}\n"
              "{\"day\":1,\"hour\":2,\"duration\":3,\"size\":4,\"domains\":5,\"users\":6}\n");
}

TEST(ReportFrame, GetStringArray)
{
    const auto log = reporting_test::CaptureLog();
    Params params;
    params["users"] = common::Json::array({"alice", "bob"});
    params["empty"] = common::Json::array();
    params["text"] = "alice";
    params["mixed"] = common::Json::array({"alice", 3});
    auto users = getStringArray(params, "users");
    ASSERT_FALSE(users.error);
    EXPECT_EQ(*users.value, (std::vector<std::string>{"alice", "bob"}));
    // An empty array gives a present but empty list, which differs from an absent parameter.
    EXPECT_TRUE(getStringArray(params, "empty").value->empty());
    // Absence is a third outcome beside a list and an error: neither the error nor the value is
    // set.
    auto absent = getStringArray(params, "absent");
    EXPECT_FALSE(absent.error);
    EXPECT_FALSE(absent.value.has_value());
    EXPECT_EQ(getStringArray(params, "text").error.message(),
              "Invalid 'text' parameter value. Array of strings is expected. Got 'string'.");
    // One element of the wrong type fails the whole parameter; "alice" before it is not returned.
    EXPECT_EQ(getStringArray(params, "mixed").error.message(),
              "Invalid 'mixed' value. A string is expected. Got 'number'.");
    EXPECT_NE(log->text().find("[CRITICAL] Invalid 'mixed' value."), std::string::npos);
}

TEST(ReportFrame, NamesAndIdsAsTheRowsGiveThem)
{
    reporting_test::Store store;
    const auto base = store.base("2024-03-01", "2024-03-01");
    // The query selects constants and reads no table, so it gives exactly one row even though the
    // store has no events.
    const ProviderBase provider(base, {{"names", "SELECT NULL, '', 'x', NULL, 7"}}, 10, "");
    auto rows = provider.run("names", {}, "failed '%s'");
    ASSERT_FALSE(rows.error);
    // Next moves to the first row and has to succeed before a column is read.
    ASSERT_TRUE(rows.value->Next().value);
    EXPECT_EQ(rows.value->Name(0).value, "-");
    EXPECT_EQ(rows.value->Name(1).value, "-");
    EXPECT_EQ(rows.value->Name(2).value, "x");
    EXPECT_EQ(rows.value->NullableId(3).value, 0);
    EXPECT_EQ(rows.value->NullableId(4).value, 7);
    // Int is the strict reader: the same NULL that NullableId turns into 0 is an error here.
    EXPECT_TRUE(rows.value->Int(3).error);
}

TEST(ReportFrame, QueriesAreLoggedAtDebugLevelAndCounted)
{
    // The capture is opened at debug level because the query line is logged at that level.
    const auto log = reporting_test::CaptureLog(common::LogLevel::Debug);
    reporting_test::Store store;
    const auto before = QueryCount();
    auto rows = store.base("2024-03-01", "2024-03-01").tracedQuery("SELECT 1");
    ASSERT_FALSE(rows.error);
    EXPECT_EQ(QueryCount(), before + 1);
    EXPECT_NE(log->text().find("[DEBUG] Executing query 'SELECT 1'"), std::string::npos);
}

} // namespace
} // namespace reporting
