/*
 * Exercises the Squid side of reporting from raw log text to finished report files. Table-driven
 * tests check the line parser and the host and user name helpers on their own. The remaining tests
 * mostly share a fixture that writes log files into a private folder, imports them into a SQLite
 * store and then runs templates by name over the imported rows. That order matters, since the
 * templates see just what an earlier import stored. Expected figures are worked out from one small
 * traffic sample, so changing a sample line shifts ids, sums and counts in several tests at once.
 */
#include "../test_support.h"
#include "reporting/registry.h"
#include "reporting/squid_log.h"
#include "store_fixture.h"
#include "templates/squid.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <zlib.h>

namespace reporting {
namespace {

// A file that cannot be opened reads as an empty string, so a missing report shows up as a
// mismatch in the comparison and not as an exception.
std::string read(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// import reads the file.
void append(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::app) << text;
}

// Paths are relative to the folder and directories are left out, so a test can compare the
// complete output of a run with one set, and an unexpected extra file fails it too.
std::set<std::string> files_under(const std::string& folder)
{
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out.insert(std::filesystem::relative(entry.path(), folder).string());
    return out;
}

// A native line needs ten fields separated by blanks or tabs, and whatever follows the tenth is
// ignored. The fraction of the time is cut, not rounded: 1709251200.999 gives 1709251200. Status
// 000 is valid and becomes 0. The common log format row splits into eleven fields, so counting
// fields would not reject it; its contents have to. The huge size has twenty digits, more than a
// 64-bit integer holds, and must be refused instead of wrapping.
TEST(SquidLogLine, NativeLinesAndMalformedOnes)
{
    struct Row {
        // Printed on failure, as every row goes through the same assertions.
        const char* label;
        const char* line;
        // When this is false the expected values after it are fillers and are not compared.
        bool ok;
        std::int64_t timestamp, duration, status, size;
        const char* result;
        const char* url;
        const char* user;
    };
    const Row rows[] = {
        {"plain",
         "1709251200.123     45 10.0.0.1 TCP_MISS/200 1234 GET http://a.example/x alice HIER_DIRECT/1.2.3.4 "
         "text/html",
         true, 1709251200, 45, 200, 1234, "TCP_MISS", "http://a.example/x", "alice"},
        {"denied, no user",
         "1709251200.999 0 ::1 TCP_DENIED/403 3951 GET http://b.example/ - HIER_NONE/- text/html", true,
         1709251200, 0, 403, 3951, "TCP_DENIED", "http://b.example/", "-"},
        {"connect, tabs",
         "1709251200.000\t7\t10.0.0.2\tTCP_TUNNEL/200\t5000\tCONNECT\tc.example:443\tbob\t"
         "HIER_DIRECT/5.6.7.8\t-",
         true, 1709251200, 7, 200, 5000, "TCP_TUNNEL", "c.example:443", "bob"},
        {"no status", "1709251200 3 10.0.0.1 NONE/000 0 NONE error:invalid-request - HIER_NONE/- -", true,
         1709251200, 3, 0, 0, "NONE", "error:invalid-request", "-"},
        {"extra fields kept out",
         "1709251200.1 3 h TCP_HIT/200 9 GET http://d/ - HIER_NONE/- text/plain extra", true, 1709251200, 3,
         200, 9, "TCP_HIT", "http://d/", "-"},
        {"empty", "", false, 0, 0, 0, 0, "", "", ""},
        {"one field short", "1709251200.1 3 h TCP_HIT/200 9 GET http://d/ - HIER_NONE/-", false, 0, 0, 0, 0,
         "", "", ""},
        {"common log format",
         "127.0.0.1 - - [18/Dec/2026:05:00:00 +0000] \"GET http://d/ HTTP/1.1\" 200 9 TCP_MISS:HIER", false,
         0, 0, 0, 0, "", "", ""},
        {"time not a number", "17092x1200.1 3 h TCP_HIT/200 9 GET http://d/ - HIER_NONE/- -", false, 0, 0, 0,
         0, "", "", ""},
        {"negative elapsed", "1709251200.1 -1 h TCP_HIT/200 9 GET http://d/ - HIER_NONE/- -", false, 0, 0, 0,
         0, "", "", ""},
        {"code without status", "1709251200.1 3 h TCP_HIT 9 GET http://d/ - HIER_NONE/- -", false, 0, 0, 0, 0,
         "", "", ""},
        {"status not a number", "1709251200.1 3 h TCP_HIT/2x0 9 GET http://d/ - HIER_NONE/- -", false, 0, 0,
         0, 0, "", "", ""},
        {"size not a number", "1709251200.1 3 h TCP_HIT/200 nine GET http://d/ - HIER_NONE/- -", false, 0, 0,
         0, 0, "", "", ""},
        {"huge size", "1709251200.1 3 h TCP_HIT/200 99999999999999999999 GET http://d/ - HIER_NONE/- -",
         false, 0, 0, 0, 0, "", "", ""},
        {"hierarchy without slash", "1709251200.1 3 h TCP_HIT/200 9 GET http://d/ - HIER_NONE -", false, 0, 0,
         0, 0, "", "", ""},
    };
    for (const auto& row : rows) {
        SquidLogLine parsed;
        // ASSERT ends the test at the first wrong verdict, because the field checks below mean
        // nothing for a line that was not parsed as expected.
        ASSERT_EQ(ParseSquidLogLine(row.line, parsed), row.ok) << row.label;
        if (!row.ok)
            continue;
        EXPECT_EQ(parsed.timestamp, row.timestamp) << row.label;
        EXPECT_EQ(parsed.duration, row.duration) << row.label;
        EXPECT_EQ(parsed.status, row.status) << row.label;
        EXPECT_EQ(parsed.size, row.size) << row.label;
        EXPECT_EQ(parsed.result, row.result) << row.label;
        EXPECT_EQ(parsed.url, row.url) << row.label;
        EXPECT_EQ(parsed.user, row.user) << row.label;
    }
}

TEST(SquidLogLine, HostsAndUserNames)
{
    const std::pair<const char*, const char*> hosts[] = {
        {"http://www.a.example/path?q=1", "www.a.example"},
        {"http://user:pw@b.example:8080/", "b.example"},
        {"https://c.example", "c.example"},
        {"d.example:443", "d.example"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"http://[2001:db8::2]:80/", "2001:db8::2"},
        {"ftp://e.example/a@b", "e.example"},
        {"error:invalid-request", ""},
        {"/just/a/path", ""},
        {"-", ""},
    };
    for (const auto& [url, host] : hosts)
        EXPECT_EQ(SquidUrlHost(url), host) << url;
    // Percent escapes are decoded, but a cut-off or non-hexadecimal one stays as it was written,
    // so odd names survive unchanged.
    EXPECT_EQ(SquidUserName("john%20smith"), "john smith");
    EXPECT_EQ(SquidUserName("dom%5Cjohn"), "dom\\john");
    EXPECT_EQ(SquidUserName("100%"), "100%");
    EXPECT_EQ(SquidUserName("a%zz"), "a%zz");
}

// 2024-03-01 00:00:00 UTC.
constexpr std::int64_t march1 = 1709251200;

// Builds one complete native line of ten fields. The trailing newline matters, because the
// importer leaves an unfinished last line for later. The fixed .250 fraction must not reach the
// stored whole-second timestamp.
std::string line(std::int64_t at, int elapsed, const char* code, int size, const char* method,
                 const char* url, const char* user)
{
    return std::to_string(at) + ".250 " + std::to_string(elapsed) + " 10.0.0.1 " + code + " " +
           std::to_string(size) + " " + method + " " + url + " " + user +
           " HIER_DIRECT/192.0.2.1 text/html\n";
}

// Logs and reports live in separate temporary folders, so the importer, which is given the whole
// log folder, does not come across report output.
struct SquidStore {
    reporting_test::Store store;
    hv_test::temp_dir logs{"hv-squid-log"};
    hv_test::temp_dir out{"hv-squid-out"};

    std::string log(const std::string& name = "access.log") const { return logs.file(name); }

    // Imports the entire folder, not one file, so rotated and compressed neighbours take part.
    // Calling it again continues from what the store remembers, and the returned figures cover
    // that call alone.
    SquidImportStats import()
    {
        auto done = ImportSquidLog(store.db(), logs.str());
        EXPECT_FALSE(done.error) << done.error.message();
        return done.value;
    }

    // The condition is pasted into the SQL as it is; the default of 1 is true for every row and so
    // counts the whole table.
    std::int64_t count(const std::string& where = "1")
    {
        auto s = store.db().Prepare("SELECT COUNT(*) FROM squid_monitor_event WHERE " + where);
        EXPECT_FALSE(s.error);
        EXPECT_TRUE(s.value->Step().value);
        return s.value->Int(0).value;
    }

    // Runs a template over the fixed period of 1 to 3 March 2024, with `limit` used for both the
    // record and the drill-down limit. An error from initialize ends the call before anything is
    // run. The output folder is not emptied between calls, so files of an earlier run remain
    // unless the next one overwrites them.
    common::Error run(const std::string& name, const char* params_json = "{}", std::int64_t limit = 50)
    {
        Params params;
        // Kept in a named variable because the loop iterates over it; a temporary would be gone
        // before the first pass.
        const auto document = common::Json::parse(params_json);
        for (const auto& [key, value] : document.items())
            params[key] = value;
        auto base = store.base("2024-03-01", "2024-03-03", limit);
        // The progress file sits in this folder, so it has to exist before progress is written.
        std::filesystem::create_directories(out.file("data"));
        base.progress = std::make_shared<Progress>(out.file("data/progress"));
        auto report = allTemplates().at(name)();
        if (auto error = report->initialize(base, params))
            return error;
        return report->run(out.str());
    }

    // The sample traffic: alice on two hosts and on a request without a
    // host, bob tunnelling and denied once, an unauthenticated 403.
    void sample()
    {
        std::ofstream(log())
            << line(march1, 10, "TCP_MISS/200", 1000, "GET", "http://www.alpha.com/a", "alice")
            << line(march1 + 3600, 20, "TCP_MISS/200", 500, "GET", "http://www.beta.org/b", "alice")
            << line(march1 + 90000, 5, "TCP_DENIED/403", 300, "GET", "http://www.beta.org/x", "bob")
            << line(march1 + 100, 7, "TCP_TUNNEL/200", 0, "CONNECT", "www.alpha.com:443", "bob")
            << "this is not a log line\n"
            << line(march1 + 200, 3, "TCP_MISS/403", 200, "GET", "http://WWW.Alpha.com/", "-")
            << line(march1 + 300, 1, "NONE/400", 0, "NONE", "error:invalid-request", "alice");
    }
};

// Follows one log through its life, with the total growing from 6 to 8, 10 and 11 rows. Each step
// relies on the read positions left by the one before, so steps cannot be reordered or removed
// alone.
TEST(SquidLogImport, EachLineOnceThroughAppendsRotationAndCompression)
{
    const auto log = reporting_test::CaptureLog();
    SquidStore s;
    s.sample();
    auto first = s.import();
    EXPECT_EQ(first.imported, 6);
    EXPECT_EQ(first.skipped, 1);
    EXPECT_NE(log->text().find("Skipped 1 line(s) of Squid's access log that are not in its native form; the "
                               "first, in '" +
                               s.log() + "': 'this is not a log line'"),
              std::string::npos);
    // The request without a host is stored under domain id 0, not dropped.
    EXPECT_EQ(s.count("tld_id = 0"), 1);
    EXPECT_EQ(s.count("user_name_id = (SELECT id FROM monitor_username WHERE value = 'alice')"), 3);
    EXPECT_EQ(s.count("tld_id = (SELECT id FROM monitor_host WHERE value = 'www.alpha.com')"), 3);
    EXPECT_EQ(
        s.count("resultcode2 = 403 AND resultcode1_id = (SELECT id FROM monitor_resultcode WHERE value = "
                "'TCP_DENIED') AND size = 300 AND duration = 5 AND timestamp = " +
                std::to_string(march1 + 90000)),
        1);

    // Nothing was added to the file, so a second pass must find no new lines.
    EXPECT_EQ(s.import().imported, 0);
    // A line still being written waits until it is whole.
    append(s.log(),
           line(march1 + 400, 1, "TCP_MISS/200", 1, "GET", "http://c.net/", "carol") + "1709251700.0 2 ");
    EXPECT_EQ(s.import().imported, 1);
    // Supplies the rest of the line whose first two fields were already on disk. It imports as a
    // single row only if the previous pass stopped before the unfinished text.
    append(s.log(), "10.0.0.1 TCP_MISS/200 2 GET http://c.net/ carol HIER_DIRECT/1.1.1.1 -\n");
    EXPECT_EQ(s.import().imported, 1);
    EXPECT_EQ(s.count(), 8);

    // Rotated: the old file keeps its place, the new one is read from its start.
    std::filesystem::rename(s.log(), s.log("access.log.1"));
    std::ofstream(s.log()) << line(march1 + 500, 1, "TCP_MISS/200", 3, "GET", "http://d.net/", "dave");
    append(s.log("access.log.1"), line(march1 + 450, 1, "TCP_MISS/200", 4, "GET", "http://c.net/", "carol"));
    auto rotated = s.import();
    // One line was appended to the renamed file and one written to the new log, so both files
    // contribute.
    EXPECT_EQ(rotated.imported, 2);
    EXPECT_EQ(rotated.files, 2);

    // Compressed later: the same lines, nothing new.
    {
        const std::string plain = read(s.log("access.log.1"));
        gzFile gz = gzopen(s.log("access.log.2.gz").c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        // The compressed copy holds the very bytes of the plain file, including the malformed line
        // from the sample.
        gzwrite(gz, plain.data(), static_cast<unsigned>(plain.size()));
        gzclose(gz);
        std::filesystem::remove(s.log("access.log.1"));
    }
    // Now access.log.1 holds what was access.log a moment ago, so a name alone cannot tell the
    // importer how far a file was read.
    std::filesystem::rename(s.log(), s.log("access.log.1"));
    std::ofstream(s.log()) << line(march1 + 600, 1, "TCP_MISS/200", 5, "GET", "http://e.net/", "erin");
    auto compressed = s.import();
    EXPECT_EQ(compressed.imported, 1);
    // Reading the compressed copy from its start would meet the malformed line again and make this
    // 1.
    EXPECT_EQ(compressed.skipped, 0) << "lines stored before are not read again";
    EXPECT_EQ(s.count(), 11);
}

TEST(SquidLogImport, AFolderItCannotReadFailsWithTheReason)
{
    const auto log = reporting_test::CaptureLog();
    SquidStore s;
    auto done = ImportSquidLog(s.store.db(), s.logs.file("missing"));
    ASSERT_TRUE(done.error);
    EXPECT_NE(done.error.message().find("Cannot read Squid's log folder '" + s.logs.file("missing") + "'"),
              std::string::npos)
        << done.error.message();
    // Nothing half-done stays: the next import works.
    s.sample();
    EXPECT_EQ(s.import().imported, 6);
}

TEST(SquidTemplates, UserActivitiesPerUserAndDomainWithoutTheDenied)
{
    const auto log = reporting_test::CaptureLog();
    SquidStore s;
    s.sample();
    s.import();
    // The umask applies to the whole process. With it cleared, the 0644 checked below must come
    // from the writer itself. It is restored before the first assertion, since a failing ASSERT
    // leaves the test at once.
    const auto old_mask = ::umask(0);
    const auto error = s.run("squid-user-activities");
    ::umask(old_mask);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(files_under(s.out.str()),
              (std::set<std::string>{"data/progress", "users/users.json", "users/1/user.json",
                                     "users/1/detailed", "users/2/user.json", "users/2/detailed",
                                     "users/3/user.json", "users/3/detailed"}));
    EXPECT_EQ(read(s.out.file("data/progress")), "100");
    // alice: the request without a host goes out under id 0 as "-".
    EXPECT_EQ(
        read(s.out.file("users/1/detailed")),
        "{\"domain\":{\"hits\":1,\"users\":0,\"size\":0,\"duration\":1,\"value\":\"-\",\"id\":0},\"records\":"
        "[{\"host_id\":0,\"size\":0,\"timestamp\":1709251500,\"duration\":1}]}\n"
        "{\"domain\":{\"hits\":1,\"users\":0,\"size\":1000,\"duration\":10,\"value\":\"www.alpha.com\","
        "\"id\":"
        "1},\"records\":[{\"host_id\":1,\"size\":1000,\"timestamp\":1709251200,\"duration\":10}]}\n"
        "{\"domain\":{\"hits\":1,\"users\":0,\"size\":500,\"duration\":20,\"value\":\"www.beta.org\",\"id\":"
        "2},"
        "\"records\":[{\"host_id\":2,\"size\":500,\"timestamp\":1709254800,\"duration\":20}]}\n");
    // One slot per hour of the day, holding bytes. The key "0" counts days from the start of the
    // period, so it stands for 1 March.
    std::vector<std::int64_t> hours(24, 0);
    hours[0] = 1000;
    hours[1] = 500;
    // Alice's totals include the request without a host: 1000 + 500 + 0 bytes and 10 + 20 + 1 of
    // duration over 3 hits.
    EXPECT_EQ(common::Json::parse(read(s.out.file("users/1/user.json"))),
              common::Json({{"id", 1},
                            {"hits", 3},
                            {"size", 1500},
                            {"value", "alice"},
                            {"duration", 31},
                            {"days_distribution", {{"0", hours}}}}));
    const auto users = common::Json::parse(read(s.out.file("users/users.json")));
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[1]["value"], "bob");
    EXPECT_EQ(users[1]["hits"], 1) << "the denied request is left out";
    // This user's request has status 403 but code TCP_MISS, and it stays in: what counts as denied
    // is the result code, not the status.
    EXPECT_EQ(users[2]["value"], "-");
    struct stat st {};
    ASSERT_EQ(::stat(s.out.file("users/1/detailed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_FALSE(s.run("squid-unauthenticated-requests"));
    // Two sample lines have status 403, yet one user is listed, and users.json from the previous
    // run is replaced.
    EXPECT_EQ(common::Json::parse(read(s.out.file("users/users.json"))).size(), 1u);
}

TEST(SquidTemplates, DeniedTopDomainsAndBandwidth)
{
    const auto log = reporting_test::CaptureLog();
    SquidStore s;
    s.sample();
    s.import();
    ASSERT_FALSE(s.run("squid-denied-requests"));
    EXPECT_EQ(files_under(s.out.str()), (std::set<std::string>{"data/progress", "users/users.json",
                                                               "users/2/user.json", "users/2/detailed"}));
    std::vector<std::int64_t> hours(24, 0);
    // Bob's 300 denied bytes fall in hour 1 of 2 March, hence day key "1".
    hours[1] = 300;
    EXPECT_EQ(common::Json::parse(read(s.out.file("users/2/user.json")))["days_distribution"],
              common::Json({{"1", hours}}));

    ASSERT_FALSE(s.run("squid-top-domains", "{}", 1));
    const auto domains = common::Json::parse(read(s.out.file("domains/domains.json")));
    // The limit of 1 cuts the list to the largest domain, with 1000 + 0 + 200 bytes and a duration
    // of 10 + 7 + 3. Its detailed file still has all three users, so the limit does not cut those
    // records.
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(domains[0], common::Json({{"hits", 0},
                                        {"users", 0},
                                        {"size", 1200},
                                        {"duration", 20},
                                        {"value", "www.alpha.com"},
                                        {"id", 1}}));
    const auto top = common::Json::parse(read(s.out.file("domains/1/detailed")));
    ASSERT_EQ(top["records"].size(), 3u);
    EXPECT_EQ(top["records"][0]["value"], "alice");
    EXPECT_EQ(top["records"][0]["days_distribution"], common::Json::object());

    // An unknown domain must give an empty list and a warning, not the unfiltered report. The
    // non-empty domains.json of the run above makes the overwrite visible.
    ASSERT_FALSE(s.run("squid-top-domains", R"({"include_users": ["bob"], "include_domains": ["nowhere"]})"));
    EXPECT_EQ(read(s.out.file("domains/domains.json")), "[]");
    EXPECT_NE(
        log->text().find("None of the specified domains were found in the database, report will be empty."),
        std::string::npos);

    ASSERT_FALSE(s.run("squid-bandwidth"));
    const auto bandwidth = common::Json::parse(read(s.out.file("bandwidth/bandwidth.json")));
    ASSERT_EQ(bandwidth.size(), 2u);
    // Day 19783 is march1 divided by 86400, the days since 1970. Hour 0 sums four requests, with a
    // duration of 10 + 7 + 3 + 1, and the request without a host counts as a second domain. The
    // denied request would have added a third row.
    EXPECT_EQ(
        bandwidth[0],
        common::Json(
            {{"day", 19783}, {"hour", 0}, {"duration", 21}, {"size", 1200}, {"domains", 2}, {"users", 3}}));
    EXPECT_EQ(bandwidth[1]["size"], 500);
    EXPECT_EQ(read(s.out.file("data/progress")), "100");
}

// The log has no denied result code at all, so not even an empty users.json appears, yet progress
// must still reach 100.
TEST(SquidTemplates, WithoutADenyCodeTheDeniedReportWritesNothingAndFinishes)
{
    const auto log = reporting_test::CaptureLog();
    SquidStore s;
    std::ofstream(s.log()) << line(march1, 10, "TCP_MISS/200", 1000, "GET", "http://www.alpha.com/a",
                                   "alice");
    s.import();
    ASSERT_FALSE(s.run("squid-denied-requests"));
    EXPECT_EQ(files_under(s.out.str()), (std::set<std::string>{"data/progress"}));
    EXPECT_EQ(read(s.out.file("data/progress")), "100");
}

// The filter is SQL text that starts with " and", ready to follow an existing condition, and is
// empty when no list is given. User ids keep the order and repeats of the request: bob, alice, bob
// gives 2, 1, 2. The two spellings of b.example yield a single id.
TEST(SquidTemplates, LimitingFilterFromTheNameTables)
{
    const auto log = reporting_test::CaptureLog();
    const NameTable users = {{1, "alice"}, {2, "bob"}};
    const NameTable domains = {{5, "a.example"}, {6, "b.example"}};
    auto params = [](const char* json) {
        Params out;
        const auto document = common::Json::parse(json);
        for (const auto& [key, value] : document.items())
            out[key] = value;
        return out;
    };
    EXPECT_EQ(createSquidLimitingFilter({}, params("{}"), domains, users).value, "");
    EXPECT_EQ(createSquidLimitingFilter({}, params(R"({"include_users": ["bob", "alice", "bob"],
                                                      "include_domains": ["b.example", "B.example"]})"),
                                        domains, users)
                  .value,
              " and tld_id in (6) and user_name_id in (2, 1, 2)");
    // No domain matches, and NULL = NULL is not true in SQL, so the condition selects no rows;
    // leaving the part out would select every domain.
    EXPECT_EQ(createSquidLimitingFilter(
                  {}, params(R"({"include_users": ["alice"], "include_domains": ["x"]})"), domains, users)
                  .value,
              " and NULL = NULL and user_name_id in (1)");
    EXPECT_EQ(createSquidLimitingFilter({}, params(R"({"include_users": "alice"})"), domains, users)
                  .error.message(),
              "Invalid 'include_users' parameter value. Array of strings is expected. Got 'string'.");
}

} // namespace
} // namespace reporting
