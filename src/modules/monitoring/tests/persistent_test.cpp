/*
 * Checks that batches of surfing records end up as rows of a SQL store, once each, through
 * filters, purges, outages and repeated reading of event files. The Persistent cases run against
 * SQLite and MariaDB alike: the fixture makes a fresh schema, a test hands batches to the sink's
 * Handle, and the rows are read back over another connection. Handle returns true when it is done
 * with a batch, even if it dropped or skipped events, and false when the batch has to be offered
 * again. Further tests cover stores that are disabled, unreachable or misconfigured, and one runs
 * the whole controller while its database server is killed and restarted.
 */
#include "hv_test/require_peer.h"
#include "mariadb_peer.h"
#include "monitoring/controller.h"
#include "monitoring/persistent.h"
#include "monitoring/schema.h"
#include "store_support.h"
#include "test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace {

using monitoring::Batch;
using monitoring::PersistentConfig;
using monitoring::PersistentSink;
using monitoring_test::record;
using Rows = std::vector<std::vector<std::string>>;

// The same cases against a SQLite file and the tests' own MariaDB.
class Persistent : public ::testing::TestWithParam<std::string> {
protected:
    // A SQLite store is new with each test's temporary folder, but the MariaDB server is reached
    // through a shared peer, so its database is dropped and made again. Without that, rows of an
    // earlier test would upset the counts.
    void SetUp() override
    {
        if (GetParam() == "mysql") {
            std::string why;
            peer_ = sqldb_test::MariaDbPeer::Get(why);
            HV_REQUIRE_PEER(peer_ != nullptr, "MariaDB: " << why);
            ASSERT_TRUE(peer_->Admin("DROP DATABASE IF EXISTS monitor"));
            ASSERT_TRUE(peer_->Admin("CREATE DATABASE monitor"));
        }
        create_schema();
    }

    // Path and query storage are not switched on here; tests that need them change the returned
    // copy. The account and port come from the running peer, so this must be called after SetUp
    // has set it.
    PersistentConfig config() const
    {
        PersistentConfig c;
        c.Enable = true;
        c.StoreCategories = true;
        c.Active = GetParam();
        if (peer_ != nullptr) {
            c.MySQL.User = "hv";
            c.MySQL.Password = peer_->Password();
            c.MySQL.Protocol = "tcp";
            c.MySQL.Host = "127.0.0.1";
            c.MySQL.Port = peer_->Port();
            c.MySQL.Name = "monitor";
        }
        return c;
    }

    // Built from the same folder and settings as the sink's, so the connections opened by the
    // tests reach the store the sink writes to.
    std::string source() const { return monitoring::PersistentSource(var(), config()); }
    std::string var() const { return dir.str(); }

    // Also called in the middle of a test to put back a dropped table. The folder and the other
    // tables then exist already, so both steps have to accept that. The folder comes first because
    // SQLite creates a missing file but not a missing folder.
    void create_schema()
    {
        std::filesystem::create_directories(dir.path() / "db");
        auto db = sqldb::Open(GetParam(), source());
        ASSERT_FALSE(db.error);
        for (const auto& sql : monitoring::SchemaStatements(db.value->Kind()))
            ASSERT_FALSE(db.value->Exec(sql)) << sql;
    }

    // The queue and wait group belong to the fixture and must outlive the sink. Tests call Handle
    // directly, so their batches do not pass through the queue and the result is known as soon as
    // the call returns.
    std::unique_ptr<PersistentSink> sink(PersistentConfig c)
    {
        return std::make_unique<PersistentSink>(var(), c, queue, true, finish, nullptr);
    }
    std::unique_ptr<PersistentSink> sink() { return sink(config()); }

    // Every row of `sql` with `columns` columns as texts, NULL as "NULL".
    Rows rows(const std::string& sql, int columns)
    {
        // A new connection for each query sees what the sink has committed, not what its own
        // transaction still holds open.
        auto db = sqldb::Open(GetParam(), source());
        auto q = db.value->Prepare(sql);
        EXPECT_FALSE(q.error) << q.error.message();
        Rows out;
        // A query that could not be prepared has no statement to run, so the failure is reported
        // above and the result stays empty.
        if (q.error)
            return out;
        // Query runs the statement and stands on the first row, and Step moves to the next. The
        // loop ends when there is no row, which an error while reading also looks like.
        for (auto row = q.value->Query({}); row.value; row = q.value->Step()) {
            out.emplace_back();
            for (int i = 0; i < columns; ++i)
                out.back().push_back(q.value->IsNull(i) ? "NULL" : q.value->Text(i).value);
        }
        return out;
    }
    std::string one(const std::string& sql)
    {
        // A missing row gives "(none)", which cannot be confused with an empty text or with
        // "NULL".
        auto r = rows(sql, 1);
        return r.empty() ? "(none)" : r[0][0];
    }

    // The value of table `table` that column `column` of the event with
    // iid `iid` points to.
    std::string value_of(std::int64_t iid, const std::string& column, const std::string& table)
    {
        // The join drops an event whose column is NULL or points to a row that is gone, so a
        // broken reference shows as "(none)". Table and column names are pasted into the SQL and
        // must be literals of the test.
        return one("SELECT v.value FROM monitor_event e JOIN " + table + " v ON v.id = e." + column +
                   " WHERE e.iid = " + std::to_string(iid));
    }

    sqldb_test::MariaDbPeer* peer_ = nullptr;
    monitoring_test::TempDir dir;
    monitoring_test::CapturedLog log;
    monitoring::BatchQueue queue{2};
    monitoring::WaitGroup finish;
};

TEST_P(Persistent, StoresEachEventWithIdsOfItsValues)
{
    auto s = sink();
    Batch batch;
    auto a = record(1);
    // 70 ones here and 64 ones with a different tail in the second record are the same text once
    // cut to 64 bytes. They have to share one row, so values must be matched after the cut and not
    // before it.
    a.User_ip = std::string(70, '1');
    // 63 letters and the two bytes of the accented one make 65 bytes. A cut at 64 would leave half
    // a character, so the whole character goes and 63 letters remain.
    a.Policy = std::string(63, 'p') + "\xC3\xA9" + "tail"; // é straddles the 64-byte cut
    a.Categories = {"news", "sport"};
    auto b = record(2);
    b.User_ip = std::string(64, '1') + "differs-after-the-cut";
    b.Host = "www.example.com";
    b.Ref_scheme = "https";
    b.Ref_host = "portal.example.org";
    auto c = record(3);
    // An empty user name is stored as "-", while an empty referrer scheme or host stays an empty
    // text with a row of its own.
    c.User_name = "";
    batch.Records = {a, b, c};
    ASSERT_TRUE(s->Handle(batch));

    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_event"), "3");
    // Both IPs are one row, cut to 64 bytes.
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_userip WHERE value <> '10.0.0.5'"), "1");
    EXPECT_EQ(value_of(2, "user_ip_id", "monitor_userip"), std::string(64, '1'));
    EXPECT_EQ(value_of(1, "policy_id", "monitor_policy"), std::string(63, 'p'));
    EXPECT_EQ(value_of(1, "user_name_id", "monitor_username"), "alice");
    EXPECT_EQ(value_of(3, "user_name_id", "monitor_username"), "-");
    EXPECT_EQ(value_of(1, "ref_scheme_id", "monitor_scheme"), "");
    EXPECT_EQ(value_of(2, "ref_scheme_id", "monitor_scheme"), "https");
    EXPECT_EQ(value_of(1, "ref_host_id", "monitor_host"), "");
    EXPECT_EQ(value_of(2, "ref_host_id", "monitor_host"), "portal.example.org");
    EXPECT_EQ(value_of(1, "path_id", "monitor_path"), "");   // store_path off
    EXPECT_EQ(value_of(1, "query_id", "monitor_query"), ""); // store_query off
    EXPECT_EQ(value_of(1, "server_id", "monitor_server"), "proxy1");

    // The page's host has its categories; the referrer only its row.
    EXPECT_EQ(rows("SELECT h.flags, c1.value, c2.value, h.category3 FROM monitor_host h "
                   "JOIN monitor_categories c1 ON c1.id = h.category1 "
                   "JOIN monitor_categories c2 ON c2.id = h.category2 WHERE h.value = 'www.example.com'",
                   4),
              (Rows{{"32", "news", "sport", "NULL"}}));
    // A host known only as a referrer has a stamp but neither flags nor categories, because the
    // event's categories describe the page and not where the visitor came from.
    EXPECT_EQ(rows("SELECT flags, category1, stamp FROM monitor_host WHERE value = 'portal.example.org'", 3),
              (Rows{{"0", "NULL", "2023-11-14 00:00:00"}}));
    EXPECT_EQ(one("SELECT stamp FROM monitor_categories WHERE value = 'news'"), "1982-12-25 00:00:00");

    // Days and stamps read back as points in time.
    auto db = sqldb::Open(GetParam(), source());
    // The date column holds the day at midnight and the timestamp column the full time, here noon
    // of the same day.
    auto q = db.value->Prepare("SELECT date, timestamp FROM monitor_event WHERE iid = 1");
    ASSERT_TRUE(q.value->Query({}).value);
    EXPECT_EQ(sqldb::FormatTime(q.value->Timestamp(0).value), "2023-11-14 00:00:00");
    EXPECT_EQ(sqldb::FormatTime(q.value->Timestamp(1).value), "2023-11-14 12:00:00");
}

TEST_P(Persistent, FiltersEventsButAlwaysStoresUsers)
{
    auto s = sink();
    Batch batch;
    // Two clean events differ only in being a search or not. The plain one is dropped; the search
    // is kept, along with its query, although query storage is off. The third event is stored as
    // usual, with an empty query.
    auto clean = record(1);
    clean.ModuleId = 2;
    clean.Module = "clean";
    auto search = record(2, "www.google.com");
    search.ModuleId = 2;
    search.Module = "clean";
    search.Tld = "google.com";
    search.Query = "q=cats&hl=en";
    auto other = record(3);
    other.User_ip = "10.9.9.9";
    batch.Records = {clean, search, other};
    ASSERT_TRUE(s->Handle(batch));
    EXPECT_EQ(rows("SELECT iid FROM monitor_event ORDER BY iid", 1), (Rows{{"2"}, {"3"}}));
    EXPECT_EQ(value_of(2, "query_id", "monitor_query"), "q=cats&hl=en");
    EXPECT_EQ(value_of(3, "query_id", "monitor_query"), "");

    // Disabled: no event, but the users of the batch are kept.
    auto off = config();
    // Handle still succeeds with the store disabled: the count of events stays at 2, while the
    // address and name of the late user gain their rows.
    off.Enable = false;
    auto disabled = sink(off);
    auto late = record(4);
    late.User_ip = "10.7.7.7";
    late.User_name = "bob";
    Batch second;
    second.Records = {late};
    ASSERT_TRUE(disabled->Handle(second));
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_event"), "2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_userip WHERE value = '10.7.7.7'"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_username WHERE value = 'bob'"), "1");
    EXPECT_TRUE(log.contains("DEBUG Skipping all persistent events out of 1 events."));
}

TEST_P(Persistent, StampsMoveForwardAndHostCategoriesFollowTheirLatestPage)
{
    auto s = sink();
    // Each call stores one event as a batch of its own, so the order of the calls is the order in
    // which the store sees the days. The assertion may stand in this lambda because it returns
    // nothing.
    auto store = [&](std::int64_t iid, const std::string& date, std::uint64_t flags,
                     std::vector<std::string> categories, const std::string& ref_host = "") {
        auto r = record(iid, "shop.example.net", date);
        r.CategoryFlags = flags;
        r.Categories = std::move(categories);
        r.Ref_host = ref_host;
        Batch batch;
        batch.Records = {r};
        ASSERT_TRUE(s->Handle(batch));
    };
    const std::vector<std::string> nine = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"};
    store(1, "2023-11-10", 1, {"old"});
    // 1 << 9 is 512, less 2 is 510, which is bits 1 to 8. Nine names are given so that c8 must
    // land in category8, the last column read below.
    store(2, "2023-11-12", (1u << 9) - 2, nine);
    // The left joins keep the host in the result when a category column is NULL; an inner join
    // would lose the whole row as soon as category8 was empty.
    auto host = [&] {
        return rows(
            "SELECT h.stamp, h.flags, c1.value, c8.value FROM monitor_host h "
            "LEFT JOIN monitor_categories c1 ON c1.id = h.category1 "
            "LEFT JOIN monitor_categories c8 ON c8.id = h.category8 WHERE h.value = 'shop.example.net'",
            4);
    };
    EXPECT_EQ(host(), (Rows{{"2023-11-12 00:00:00", "510", "c1", "c8"}}));
    // A changed mask from an earlier day changes nothing.
    store(3, "2023-11-11", 4, {"early"});
    EXPECT_EQ(host(), (Rows{{"2023-11-12 00:00:00", "510", "c1", "c8"}}));
    // The server's stamp obeys the same rule: the event of the 11th does not pull it back from the
    // 12th.
    EXPECT_EQ(one("SELECT stamp FROM monitor_server WHERE value = 'proxy1'"), "2023-11-12 00:00:00");
    // Same day, new mask: taken.
    store(4, "2023-11-12", 8, {"now"});
    // The new set replaces the old one as a whole. With one name now given, category8 must turn
    // from "c8" to NULL rather than keep a leftover.
    EXPECT_EQ(host(), (Rows{{"2023-11-12 00:00:00", "8", "now", "NULL"}}));
    // Seen later only as a referrer: the stamp moves, the categories stay.
    auto r = record(5, "cdn.example.net", "2023-11-15");
    r.Ref_host = "shop.example.net";
    // These flags and categories belong to cdn.example.net, the page of this event, and must not
    // reach the referrer's row.
    r.CategoryFlags = 16;
    r.Categories = {"cdn"};
    Batch batch;
    batch.Records = {r};
    ASSERT_TRUE(s->Handle(batch));
    EXPECT_EQ(host(), (Rows{{"2023-11-15 00:00:00", "8", "now", "NULL"}}));
    EXPECT_EQ(one("SELECT stamp FROM monitor_server WHERE value = 'proxy1'"), "2023-11-15 00:00:00");
    // A host that is its own referrer is entered once.
    auto self = record(6, "loop.example.net", "2023-11-15");
    self.Ref_host = "loop.example.net";
    batch.Records = {self};
    ASSERT_TRUE(s->Handle(batch));
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_host WHERE value = 'loop.example.net'"), "1");
    EXPECT_EQ(value_of(6, "host_id", "monitor_host"), "loop.example.net");
    // Host and referrer have to point to the single row, though one event asks for the same value
    // twice.
    EXPECT_EQ(value_of(6, "ref_host_id", "monitor_host"), "loop.example.net");
}

TEST_P(Persistent, ABatchThatCannotBeStoredStaysForTheNextTurn)
{
    // No tables yet: the transaction cannot start.
    if (GetParam() == "mysql")
        ASSERT_TRUE(peer_->Admin("DROP TABLE monitor.monitor_event"));
    else
        ASSERT_FALSE(sqldb::Open("sqlite3", source()).value->Exec("DROP TABLE monitor_event"));
    auto s = sink();
    Batch batch;
    batch.Records = {record(1)};
    EXPECT_FALSE(s->Handle(batch));
    EXPECT_TRUE(log.contains("WARNING Could not store 1 events; their event files stay for the next turn"));
    // Nothing of the batch, not even its users, was kept.
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_userip"), "0");
    // Puts back the missing table. The same sink must then store the same batch, without being
    // built anew.
    create_schema();
    EXPECT_TRUE(s->Handle(batch));
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_event"), "1");
}

TEST_P(Persistent, ValuesPurgedBetweenBatchesAreStoredAgain)
{
    auto s = sink();
    auto first = record(1, "www.example.com");
    first.Ref_host = "portal.example.org";
    Batch batch;
    batch.Records = {first};
    ASSERT_TRUE(s->Handle(batch));
    // The database tool's purge, from its own connection, while the sink
    // keeps its connection: every row goes.
    {
        auto db = sqldb::Open(GetParam(), source());
        // 40000 days after the epoch fall in the year 2079, later than every stamp in this test,
        // so the purge takes all rows whatever their age.
        for (const auto& sql :
             monitoring::PurgeStatements(db.value->Kind(), sqldb::Time(std::chrono::days(40000))))
            ASSERT_FALSE(db.value->Exec(sql)) << sql;
    }
    // The test must stop here if the purge left rows, since the checks below would then pass on
    // the old ones.
    ASSERT_EQ(one("SELECT COUNT(*) FROM monitor_host"), "0");
    auto second = record(2, "www.example.com");
    second.Ref_host = "portal.example.org";
    batch.Records = {second};
    ASSERT_TRUE(s->Handle(batch));
    // An id remembered from the first batch would point to nothing by now, and value_of would
    // answer "(none)". The checks cover hosts, users and the server, because each has a table of
    // its own.
    EXPECT_EQ(value_of(2, "host_id", "monitor_host"), "www.example.com");
    EXPECT_EQ(value_of(2, "ref_host_id", "monitor_host"), "portal.example.org");
    EXPECT_EQ(value_of(2, "user_ip_id", "monitor_userip"), "10.0.0.5");
    EXPECT_EQ(value_of(2, "user_name_id", "monitor_username"), "alice");
    EXPECT_EQ(value_of(2, "server_id", "monitor_server"), "proxy1");
}

// A batch of the pieces (first event, count) of one event file, the i-th
// event with iid base + i.
Batch pieces_of(const std::string& name, const std::string& digest, std::int64_t base,
                const std::vector<std::pair<std::size_t, std::size_t>>& pieces, bool last = true)
{
    Batch batch;
    // Pieces are laid end to end in the batch. With base 300 and pieces {0, 2} and {2, 2}, the
    // first takes records 0 to 1 with iids 300 and 301, the second records 2 to 3 with iids 302
    // and 303.
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const auto [first, count] = pieces[p];
        // The piece notes where its records begin before they are added; its end is a placeholder
        // 0 until they are. Only the final piece can be marked as the file's last, and with last
        // false none is, which stands for a file read in part.
        monitoring::FilePiece piece{"/m/" + name,
                                    name,
                                    digest,
                                    first,
                                    count,
                                    batch.Records.size(),
                                    0,
                                    last && p + 1 == pieces.size()};
        // Here i counts within the file and not within the batch, so an event keeps its iid and
        // index however the file is cut into pieces. EventIndex must grow together with Records,
        // one entry for each.
        for (std::size_t i = first; i < first + count; ++i) {
            batch.Records.push_back(record(base + std::int64_t(i)));
            batch.EventIndex.push_back(i);
        }
        // The end is one past the piece's last record.
        piece.End = batch.Records.size();
        batch.Files.push_back(piece);
    }
    return batch;
}

// Each event file is recorded (name, digest of its contents, events held)
// in the transaction of its events: a file read again, as after a crash
// between a commit and the file's removal, adds nothing twice.
TEST_P(Persistent, EventFilesAreStoredExactlyOnce)
{
    // A store made before the record existed gets it from the writer.
    if (GetParam() == "mysql")
        ASSERT_TRUE(peer_->Admin("DROP TABLE monitor.monitor_file"));
    else
        ASSERT_FALSE(sqldb::Open("sqlite3", source()).value->Exec("DROP TABLE monitor_file"));
    auto s = sink();
    auto events = [&] { return one("SELECT COUNT(*) FROM monitor_event"); };
    ASSERT_TRUE(s->Handle(pieces_of("a.monitor.p", "d1", 100, {{0, 3}})));
    EXPECT_EQ(events(), "3");
    // Read again: skipped.
    ASSERT_TRUE(s->Handle(pieces_of("a.monitor.p", "d1", 100, {{0, 3}})));
    EXPECT_EQ(events(), "3");
    EXPECT_TRUE(log.contains("INFO Skipping 3 events stored before"));
    // The same name with other contents is another file.
    ASSERT_TRUE(s->Handle(pieces_of("a.monitor.p", "d2", 200, {{0, 3}})));
    EXPECT_EQ(events(), "6");
    // A large file stopped after its first piece goes on from its second.
    ASSERT_TRUE(s->Handle(pieces_of("b.monitor.p", "d1", 300, {{0, 2}}, false)));
    // The first two events are already stored and are passed over; the next two are added. That
    // makes 6 + 2 from the call before and 2 from this one, 10 in all.
    ASSERT_TRUE(s->Handle(pieces_of("b.monitor.p", "d1", 300, {{0, 2}, {2, 2}})));
    EXPECT_EQ(events(), "10");
    // A piece after one that is not stored waits for the file's next reading.
    ASSERT_TRUE(s->Handle(pieces_of("c.monitor.p", "d1", 400, {{2, 2}})));
    EXPECT_EQ(events(), "10");
    ASSERT_TRUE(s->Handle(pieces_of("c.monitor.p", "d1", 400, {{0, 2}, {2, 2}})));
    EXPECT_EQ(events(), "14");
    EXPECT_EQ(rows("SELECT iid FROM monitor_event WHERE iid >= 300 ORDER BY iid", 1),
              (Rows{{"300"}, {"301"}, {"302"}, {"303"}, {"400"}, {"401"}, {"402"}, {"403"}}));
    // A file stored in pieces still has one row, whose count has grown to the full 4.
    EXPECT_EQ(rows("SELECT name, digest, events FROM monitor_file ORDER BY name, digest", 3),
              (Rows{{"a.monitor.p", "d1", "3"},
                    {"a.monitor.p", "d2", "3"},
                    {"b.monitor.p", "d1", "4"},
                    {"c.monitor.p", "d1", "4"}}));
}

// The values serve both as the test parameter and as the driver name given to the database layer.
// GoogleTest expands them when the program starts, so the case defined after this line is run for
// both backends too.
INSTANTIATE_TEST_SUITE_P(Backends, Persistent, ::testing::Values("sqlite3", "mysql"));

// A disabled store keeps nothing waiting for it; an enabled one that cannot
// be written keeps its batches and says so once, not on every batch.
TEST(PersistentSink, OutagesAreReportedOnceAndADisabledStoreKeepsNothing)
{
    monitoring_test::CapturedLog log;
    monitoring::BatchQueue queue{2};
    monitoring::WaitGroup finish;
    monitoring_test::TempDir dir; // no db folder: the SQLite file cannot be made
    PersistentConfig c;
    c.Active = "sqlite3";
    Batch batch;
    batch.Records = {record(1)};
    PersistentSink disabled(dir.str(), c, queue, false, finish, nullptr);
    // True releases the batch although nothing was kept. Unlike the disabled store of the fixture,
    // this one cannot be opened, so not even the users are saved.
    EXPECT_TRUE(disabled.Handle(batch));
    EXPECT_TRUE(log.contains("WARNING Dropping 1 events"));

    c.Enable = true;
    PersistentSink down(dir.str(), c, queue, false, finish, nullptr);
    // Marks where the log stands now, so that lines of the disabled sink are not counted for the
    // next one.
    const auto earlier = log.lines().size();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(down.Handle(batch));
    std::size_t errors = 0, warnings = 0;
    const auto lines = log.lines();
    for (const auto& line : std::vector<std::string>(lines.begin() + std::ptrdiff_t(earlier), lines.end())) {
        // Each comparison adds 0 or 1. The error is matched by its beginning, as the driver's
        // reason follows it; the warning has to match in full.
        errors += line.rfind("ERROR Cannot connect to the database", 0) == 0;
        warnings += line == "WARNING Could not store 1 events; their event files stay for the next turn";
    }
    // Three failed batches, one report of each kind: the sink must remember that it has already
    // reported the outage.
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(warnings, 1u);
}

TEST(PersistentSink, AStoreWithoutTablesIsNamedWithTheCommandThatMakesThem)
{
    monitoring_test::CapturedLog log;
    monitoring::BatchQueue queue{2};
    monitoring::WaitGroup finish;
    monitoring_test::TempDir dir;
    // With the folder present the SQLite file can be made, so the connection succeeds and the
    // failure comes at the first use of a table. That is where the hint about creating the tables
    // belongs.
    std::filesystem::create_directories(dir.path() / "db");
    PersistentConfig c;
    c.Enable = true;
    c.Active = "sqlite3";
    c.SQLite.DatabasePath = (dir.path() / "db" / "monitor.sqlite").string();
    PersistentSink sink(dir.str(), c, queue, false, finish, nullptr);
    Batch batch;
    batch.Records = {record(1)};
    EXPECT_FALSE(sink.Handle(batch));
    bool named = false;
    for (const auto& line : log.lines())
        named =
            named || (line.rfind("ERROR Cannot prepare queries: 'the store has no tables; create them as the "
                                 "account halvetra with: /opt/halvetra/bin/database -db sqlite3 -create'",
                                 0) == 0);
    EXPECT_TRUE(named) << testing::PrintToString(log.lines());
}

TEST(PersistentSink, AnUnknownBackendDropsItsBatches)
{
    monitoring_test::CapturedLog log;
    monitoring::BatchQueue queue{2};
    monitoring::WaitGroup finish;
    PersistentConfig c;
    c.Enable = true;
    c.Active = "oracle";
    PersistentSink sink("/nonexistent", c, queue, false, finish, nullptr);
    Batch batch;
    batch.Records = {record(1), record(2)};
    // No waiting can mend a wrong driver name, so the batch is given up with true. An outage
    // returns false instead and keeps it.
    EXPECT_TRUE(sink.Handle(batch));
    EXPECT_TRUE(log.contains("ERROR Cannot connect to the database: Unsupported driver oracle"));
    EXPECT_TRUE(log.contains("WARNING Dropping 2 events"));
}

TEST(PersistentSink, TheMysqlPasswordNeverReachesTheLog)
{
    monitoring_test::CapturedLog log;
    monitoring::BatchQueue queue{2};
    monitoring::WaitGroup finish;
    PersistentConfig c;
    c.Enable = true;
    c.Active = "mysql";
    // The last two values are the port and the connection parameters. Nothing is expected to
    // listen on port 1, so the connection fails and the error paths write to the log as well.
    c.MySQL = {"monitor", "hv", "Pa55word", "tcp", "127.0.0.1", 1, "parseTime=true"};
    EXPECT_EQ(monitoring::PersistentSource("/v", c), "hv:Pa55word@tcp(127.0.0.1:1)/monitor?parseTime=true");
    PersistentSink sink("/v", c, queue, false, finish, nullptr);
    Batch batch;
    batch.Records = {record(1)};
    EXPECT_FALSE(sink.Handle(batch));
    EXPECT_TRUE(log.contains("DEBUG Data source name 'hv:****@tcp(127.0.0.1:1)/monitor?parseTime=true'"));
    // Goes through all captured lines, because a driver's error text could repeat the source with
    // its password, not just the line that masks it.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("Pa55word"), std::string::npos) << line;
}

TEST(PersistentFilter, PreservedQueries)
{
    // Which parameter counts depends on the domain: "p" for yahoo.com, where "q" is not enough,
    // "v" for youtube.com and "q" for the others kept here. Its place in the query does not
    // matter, as "hl=en&q=x" shows, and google counts under another country's suffix too.
    struct Case {
        const char* tld;
        const char* query;
        bool kept;
    } cases[] = {
        {"google.com", "q=x", true},     {"google.co.uk", "hl=en&q=x", true}, {"bing.com", "q=x", true},
        {"duckduckgo.com", "q=x", true}, {"youtube.com", "v=abc", true},      {"yahoo.com", "p=x", true},
        {"yahoo.com", "q=x", false},     {"example.com", "q=x", false},       {"google.com", "", false},
    };
    for (const auto& c : cases) {
        auto r = record(1);
        r.Tld = c.tld;
        r.Query = c.query;
        EXPECT_EQ(monitoring::shouldPreserveQuery(r), c.kept) << c.tld << "?" << c.query;
    }
}

// The whole module over MariaDB: event files become rows; while the server
// is down the files stay, and once it is back every event is stored once.
TEST(PersistentPipeline, KillingMariaDbLosesNoEvent)
{
    HV_REQUIRE_MARIADB(peer);
    using namespace monitoring_test;
    use_utc();
    ASSERT_TRUE(peer->Admin("DROP DATABASE IF EXISTS monitor"));
    ASSERT_TRUE(peer->Admin("CREATE DATABASE monitor"));
    const std::string source = peer->Source();
    {
        // The tables have to exist before the controller starts, since its sink does not create
        // the event tables by itself.
        auto db = sqldb::Open("mysql", source);
        for (const auto& sql : monitoring::SchemaStatements(sqldb::Driver::Mysql))
            ASSERT_FALSE(db.value->Exec(sql)) << sql;
    }
    TempDir dir;
    CapturedLog log{common::LogLevel::Info};
    const auto monitor = dir.path() / "var" / "monitor";
    fs::create_directories(monitor);
    fs::create_directories(dir.path() / "var" / "log");
    write_file(
        dir.path() / "etc" / "traffic" / "monitor.json",
        R"({"update_interval": 1, "persistent": {"enable": true, "store_categories": true, "active": "mysql",
                   "mysql": {"name": "monitor", "user": "hv", "password": ")" +
            peer->Password() + R"(", "protocol": "tcp", "host": "127.0.0.1", "port": )" +
            std::to_string(peer->Port()) + "}}}");
    auto controller = monitoring::NewController("", dir.str() + "/etc", dir.str() + "/var", "linux");
    ASSERT_FALSE(controller.error) << controller.error.message();
    ASSERT_FALSE(controller.value->Start());

    // An event file is removed once its events are stored, so an empty folder is the sign that the
    // module has caught up.
    auto files_left = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(monitor))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    };
    auto stored = [&] {
        auto db = sqldb::Open("mysql", source);
        // The two counts tell the faults apart: a lost event lowers both, while an event stored
        // twice raises the first above the second.
        auto q = db.value->Prepare("SELECT COUNT(*), COUNT(DISTINCT iid) FROM monitor_event");
        if (q.error || !q.value->Query({}).value)
            return std::string("error");
        return q.value->Text(0).value + "/" + q.value->Text(1).value;
    };
    // Four files of 50 events with iids 1 to 50, 51 to 100 and so on up to 200. No iid occurs
    // twice, which the distinct count relies on.
    for (int f = 0; f < 4; ++f)
        write_file(monitor / ("a" + std::to_string(f) + ".monitor"), event_file(events(50, 1 + 50 * f)));
    ASSERT_TRUE(wait_for([&] { return files_left() == 0; })) << files_left();
    EXPECT_EQ(stored(), "200/200");

    peer->Kill();
    // Written while the server is down, and continuing at iid 201 so that these events cannot be
    // taken for earlier ones.
    for (int f = 0; f < 4; ++f)
        write_file(monitor / ("b" + std::to_string(f) + ".monitor"), event_file(events(50, 201 + 50 * f)));
    // The restart has to wait until the sink has tried and failed. Otherwise the server could be
    // back before the outage was noticed, and the test would prove nothing.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& line : log.lines())
            if (line.find("their event files stay for the next turn") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_GT(files_left(), 0u);
    ASSERT_TRUE(peer->Restart());
    ASSERT_TRUE(wait_for([&] { return files_left() == 0; }, std::chrono::seconds(60))) << files_left();
    // Stopping first ensures that nothing is still writing when the total is taken. 400/400 means
    // that the retries neither lost nor repeated an event.
    controller.value->Stop();
    EXPECT_EQ(stored(), "400/400");
}

} // namespace

namespace {

// Batches larger than one statement's rows: every event still points to
// its own values.
TEST_P(Persistent, LargeBatchesPointEveryEventToItsOwnValues)
{
    auto s = sink();
    auto c = config();
    // Without this the path column would be an empty text for every event, and the pairs below
    // could not be compared.
    c.StorePath = true;
    auto with_paths = sink(c);
    for (int round = 0; round < 2; ++round) {
        Batch batch;
        for (int i = 0; i < 300; ++i) {
            // The first round uses numbers 0 to 299 and the second 150 to 449, so a batch mixes
            // values that have rows with values that need them. The iids start at 0 and at 1000
            // and do not overlap.
            const int n = round * 150 + i; // half of the second round's values exist already
            auto r = record(round * 1000 + i, "h" + std::to_string(n) + ".example.com");
            r.Path = "/p" + std::to_string(n);
            r.Ref_host = "ref" + std::to_string(n % 7) + ".example.com";
            batch.Records.push_back(r);
        }
        ASSERT_TRUE(with_paths->Handle(batch));
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_event"), "600");
    const auto pairs =
        rows("SELECT h.value, p.value FROM monitor_event e JOIN monitor_host h ON h.id = e.host_id "
             "JOIN monitor_path p ON p.id = e.path_id",
             2);
    // Both joins are inner, so fewer than 600 pairs would mean an event with a host or path id
    // that leads nowhere.
    ASSERT_EQ(pairs.size(), 600u);
    // Host and path were made from the same number: "/p17" without its first two characters is
    // "17" and must sit beside "h17.example.com". Ids handed out in the wrong order would keep the
    // counts right and fail here.
    for (const auto& pair : pairs)
        EXPECT_EQ(pair[0], "h" + pair[1].substr(2) + ".example.com");
    // Numbers 0 to 449 give 450 paths. Hosts come to 457, because n % 7 adds seven referrers,
    // which share the table with the page hosts.
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_path"), "450");
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitor_host"), "457");
}

} // namespace
