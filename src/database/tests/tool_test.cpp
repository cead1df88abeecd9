/*
 * Tests the parser against a table of command lines, then runs the tool on real stores. The
 * fixture gives each test its own folder tree, and its helpers write monitor.json, parse and run a
 * command line, and query the result. SQLite tests open the store file directly to insert rows and
 * see what a purge leaves. The MySQL test works against a MariaDB server and follows where the
 * password is taken from and where it must not appear.
 */
#include "database/tool.h"
#include "mariadb_peer.h"
#include "sqldb/sqldb.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A status of -1 marks lines that must parse without asking for an exit; the others must stop with
// that status and a message containing the given part.
TEST(CommandLine, Table)
{
    struct Case {
        std::vector<std::string> args;
        int status; // -1: runs
        const char* message_part;
    } cases[] = {
        {{"-db", "sqlite", "-create"}, -1, ""},
        {{"-db", "sqlite3", "-create"}, -1, ""},
        {{"-db=mysql", "-purge", "-verbose", "-host", "h", "-port", "3307", "-user", "u"}, -1, ""},
        {{"--db", "sqlite", "-create=false", "-purge=true"}, -1, ""},
        {{"-db", "mysql", "-pass", "secret", "-purge"}, 2, "never taken on the command line"},
        {{"-db", "mysql", "-password=secret"}, 2, "never taken on the command line"},
        {{"-db", "postgres"}, 2, "-db must be sqlite or mysql"},
        {{"-create"}, 2, "-db must be sqlite or mysql"},
        {{"-db"}, 2, "flag needs an argument: -db"},
        {{"-db", "sqlite", "-port", "x"}, 2, "invalid value \"x\" for flag -port"},
        {{"-db", "sqlite", "-drop"}, 2, "flag provided but not defined: -drop"},
        {{"-h"}, 0, "Usage of database:"},
    };
    for (const auto& c : cases) {
        const auto parsed = database::ParseCommandLine("database", c.args);
        const std::string line = testing::PrintToString(c.args);
        if (c.status < 0) {
            EXPECT_FALSE(parsed.exit) << line << parsed.message;
        } else {
            EXPECT_TRUE(parsed.exit) << line;
            EXPECT_EQ(parsed.status, c.status) << line;
            EXPECT_NE(parsed.message.find(c.message_part), std::string::npos) << line << parsed.message;
        }
    }
    // The table checks only whether a line is accepted; here the parsed values are checked,
    // including that "=false" turns a switch off and "sqlite3" becomes "sqlite".
    const auto full = database::ParseCommandLine(
        "database", {"-db=mysql", "-purge", "-create=false", "-port", "3307", "-password-fd", "5"});
    EXPECT_TRUE(full.options.Purge);
    EXPECT_FALSE(full.options.Create);
    EXPECT_EQ(full.options.Port, 3307);
    EXPECT_EQ(full.options.PasswordFd, 5);
    EXPECT_EQ(database::ParseCommandLine("database", {"-db", "sqlite3"}).options.Db, "sqlite");
}

// Holds the folder tree and the two streams that stand in for standard output and standard error.
class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart; a tree left by an
        // earlier process with the same id is removed first.
        root = fs::temp_directory_path() / ("hv-database-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "etc" / "traffic");
        folders = {(root / "bin").string(), (root / "etc").string(), (root / "var").string(), "linux"};
    }
    void TearDown() override { fs::remove_all(root); }

    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the tool reads it. The mode is set explicitly because the umask would otherwise affect it,
    // and the tool's warning depends on it.
    void configure(const std::string& json, mode_t mode = 0600)
    {
        const auto path = root / "etc" / "traffic" / "monitor.json";
        std::ofstream(path) << json;
        ::chmod(path.c_str(), mode);
    }

    // Clears both streams first, so they show only the latest run. A command line that asks for an
    // exit is a mistake in the test itself.
    int run(std::vector<std::string> args)
    {
        out.str("");
        err.str("");
        const auto parsed = database::ParseCommandLine("database", args);
        EXPECT_FALSE(parsed.exit) << parsed.message;
        return database::Run(parsed.options, folders, out, err);
    }

    // Gives the first column of the first row as text. Errors and missing rows come back as text
    // too, so they show up in the failed comparison.
    std::string one(sqldb::Connection& db, const std::string& sql)
    {
        auto q = db.Prepare(sql);
        if (q.error)
            return "error: " + q.error.message();
        auto row = q.value->Query({});
        return row.value ? q.value->Text(0).value : "(none)";
    }

    fs::path root;
    common::Folders folders;
    std::ostringstream out, err;
};

TEST_F(Tool, CreatesTheSqliteStoreTwiceAndPurgesOldDays)
{
    configure(R"({"persistent": {"purge": 2}})");
    ASSERT_EQ(run({"-db", "sqlite", "-create"}), 0) << err.str();
    // Creating again on an existing store must succeed, since the statements only add what is
    // missing.
    ASSERT_EQ(run({"-db", "sqlite", "-create", "-verbose"}), 0) << err.str();
    EXPECT_NE(out.str().find("CREATE TABLE IF NOT EXISTS monitor_event"), std::string::npos);

    auto db = sqldb::Open("sqlite3", (root / "var" / "db" / "monitor.sqlite").string());
    ASSERT_FALSE(db.error);
    EXPECT_EQ(one(*db.value, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), "25");
    EXPECT_EQ(
        one(*db.value, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql LIKE '%UNIQUE%'"),
        "23"); // the value tables, hosts, result codes and event files
    // A second row with a value already present is refused.
    ASSERT_FALSE(
        db.value->Exec("INSERT INTO monitor_tld (value, stamp) VALUES ('a.com', '2020-01-01 00:00:00')"));
    // The value alone must be unique: a different stamp does not make the second row acceptable.
    EXPECT_TRUE(
        db.value->Exec("INSERT INTO monitor_tld (value, stamp) VALUES ('a.com', '2021-01-01 00:00:00')"));

    // An old event and its old values go; today's stay, with what they use.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Sixteen bytes hold the ten characters of the date and the final NUL with room to spare.
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    // The two events differ in their date and in tld_id, 1 for a.com and 2 for b.com. Event 2 has
    // a timestamp of 2020 but today's date, so its survival shows that the date column decides.
    // The category's stamp of 1982 lies far before the limit, yet the row must stay.
    ASSERT_FALSE(db.value->Exec(
        std::string("INSERT INTO monitor_tld (value, stamp) VALUES ('b.com', '") + today +
        " 00:00:00');"
        "INSERT INTO monitor_categories (value, stamp) VALUES ('news', '1982-12-25 00:00:00');"
        "INSERT INTO monitor_file (name, digest, events, stamp) VALUES ('old.monitor.p', 'd1', 5, "
        "'2020-01-01 10:00:00'), ('new.monitor.p', 'd2', 5, '" +
        today +
        " 10:00:00');"
        "INSERT INTO monitor_event (iid, timestamp, date, time, hour, server_id, message_id, "
        "user_ip_id, user_name_id, member_id, user_eui_id, user_agent_id, size, size_approx, "
        "trusted, policy_id, content_type_id, level_id, verdict_id, offensive, unproductive, "
        "method_id, module_id, param1_id, param2_id, scheme_id, host_id, tld_id, path_id, "
        "query_id, ref_scheme_id, ref_host_id, categoryflags, scanflags) VALUES "
        "(1, '2020-01-01 10:00:00', '2020-01-01', '10:00:00', 10, 1,1,1,1,1,1,1, 0,0,0, "
        "1,1,1,1, 0,0, 1,1,1,1,1,1,1,1,1,1,1, 0, 0), "
        "(2, '2020-01-01 10:00:00', '" +
        today + "', '10:00:00', 10, 1,1,1,1,1,1,1, 0,0,0, 1,1,1,1, 0,0, 1,1,1,1,1,1,2,1,1,1,1, 0, 0)"));
    // The test's own connection is closed before the tool opens the same store.
    ASSERT_FALSE(db.value->Close());
    ASSERT_EQ(run({"-db", "sqlite", "-purge"}), 0) << err.str();
    db = sqldb::Open("sqlite3", (root / "var" / "db" / "monitor.sqlite").string());
    EXPECT_EQ(one(*db.value, "SELECT group_concat(iid) FROM monitor_event"), "2");
    // a.com has an old stamp and only the purged event used it, so it goes; b.com stays with
    // today's event.
    EXPECT_EQ(one(*db.value, "SELECT group_concat(value) FROM monitor_tld"), "b.com");
    EXPECT_EQ(one(*db.value, "SELECT COUNT(*) FROM monitor_categories"), "1");
    // The record of stored event files goes with their events.
    EXPECT_EQ(one(*db.value, "SELECT group_concat(name) FROM monitor_file"), "new.monitor.p");

    // Zero means keep everything, and the exact comparison shows that nothing else was printed.
    configure(R"({"persistent": {"purge": 0}})");
    ASSERT_EQ(run({"-db", "sqlite", "-purge"}), 0);
    EXPECT_EQ(out.str(), "Nothing to purge: persistent.purge keeps every day\n");
}

TEST_F(Tool, PurgeKeepsExactlyTheConfiguredNumberOfDays)
{
    // purge 3 keeps today and the two days before it, in local days.
    configure(R"({"persistent": {"purge": 3}})");
    ASSERT_EQ(run({"-db", "sqlite", "-create"}), 0) << err.str();
    auto db = sqldb::Open("sqlite3", (root / "var" / "db" / "monitor.sqlite").string());
    ASSERT_FALSE(db.error);
    const std::time_t now = std::time(nullptr);
    std::string rows;
    // Each row's iid is its age in days, from 0 for today to 4, so the ids left after the purge
    // tell directly which days were kept.
    for (int back = 0; back <= 4; ++back) {
        std::tm local{};
        ::localtime_r(&now, &local);
        // The day may drop to zero or below; mktime carries it into the month before, so day 2
        // less 3 in March 2023 becomes 27 February.
        local.tm_mday -= back;
        // Noon stays clear of clock changes around midnight, and -1 lets mktime work out whether
        // summer time applies.
        local.tm_hour = 12;
        local.tm_isdst = -1;
        const std::time_t then = std::mktime(&local);
        ::localtime_r(&then, &local);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &local);
        rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(back) + ", '" + day +
                " 10:00:00', '" + day +
                "', '10:00:00', 10, 1,1,1,1,1,1,1, 0,0,0, 1,1,1,1, 0,0, 1,1,1,1,1,1,1,1,1,1,1, 0, 0)";
    }
    ASSERT_FALSE(
        db.value->Exec("INSERT INTO monitor_event (iid, timestamp, date, time, hour, server_id, message_id, "
                       "user_ip_id, user_name_id, member_id, user_eui_id, user_agent_id, size, size_approx, "
                       "trusted, policy_id, content_type_id, level_id, verdict_id, offensive, unproductive, "
                       "method_id, module_id, param1_id, param2_id, scheme_id, host_id, tld_id, path_id, "
                       "query_id, ref_scheme_id, ref_host_id, categoryflags, scanflags) VALUES " +
                       rows));
    ASSERT_FALSE(db.value->Close());
    ASSERT_EQ(run({"-db", "sqlite", "-purge"}), 0) << err.str();
    db = sqldb::Open("sqlite3", (root / "var" / "db" / "monitor.sqlite").string());
    // The inner query sorts the rows so that the joined text has a predictable order. With a purge
    // of 3, rows 3 and 4 are gone.
    EXPECT_EQ(one(*db.value, "SELECT group_concat(iid) FROM (SELECT iid FROM monitor_event ORDER BY iid)"),
              "0,1,2");
}

TEST_F(Tool, MysqlTakesItsPasswordFromTheFileOrADescriptorAndNeverShowsIt)
{
    HV_REQUIRE_MARIADB(peer);
    // Starting from an empty database makes the table count at the end depend on this test's runs
    // alone.
    ASSERT_TRUE(peer->Admin("DROP DATABASE IF EXISTS monitor"));
    ASSERT_TRUE(peer->Admin("CREATE DATABASE monitor"));
    // The fragment leaves its JSON objects open, so each configuration below can add a password or
    // not before closing them.
    const std::string mysql =
        R"("active": "mysql", "mysql": {"name": "monitor", "user": "hv", "protocol": "tcp",
        "host": "127.0.0.1", "port": )" +
        std::to_string(peer->Port());
    // Mode 0644 lets every account read the file, which together with the stored password must
    // bring the warning.
    configure(R"({"persistent": {"purge": 30, )" + mysql + R"(, "password": ")" + peer->Password() + "\"}}}",
              0644);
    ASSERT_EQ(run({"-db", "mysql", "-create", "-purge", "-verbose"}), 0) << err.str();
    // The verbose output shows the source with the password masked, and the password must not turn
    // up anywhere else in it.
    EXPECT_NE(out.str().find("hv:****@tcp(127.0.0.1:"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find(peer->Password()), std::string::npos);
    EXPECT_NE(err.str().find("can be read by every account"), std::string::npos) << err.str();

    // Without a password in the file, one given on a descriptor serves.
    configure(R"({"persistent": {"purge": 30, )" + mysql + "}}}");
    // The password is written and the writing end closed before the run, because the tool reads
    // the descriptor to its end. One short line fits in the pipe's buffer, so the write does not
    // block.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string line = peer->Password() + "\n";
    ASSERT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size()));
    ::close(fds[1]);
    EXPECT_EQ(run({"-db", "mysql", "-create", "-password-fd", std::to_string(fds[0])}), 0) << err.str();
    ::close(fds[0]);
    // The file now holds no password and has mode 0600, so there is nothing to warn about.
    EXPECT_EQ(err.str(), "");
    // With neither a stored password nor a descriptor the run must fail, and its error text must
    // not reveal the password.
    EXPECT_NE(run({"-db", "mysql", "-create"}), 0);
    EXPECT_EQ(err.str().find(peer->Password()), std::string::npos);

    auto db = sqldb::Open("mysql", peer->Source());
    // The same number of tables as in the SQLite store.
    EXPECT_EQ(one(*db.value, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'monitor'"),
              "25");
}

} // namespace
