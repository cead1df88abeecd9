/*
 * Checks the sqldb layer, from plain helpers up to live databases. The first tests run tables of
 * cases through the UTF-8 cutter, the time parser and the source masker without a database.
 * RoundTrip then takes an open connection and sends the same kinds of statement through it for
 * SQLite and MariaDB, so those two tests differ mainly in how they open it. Its steps build on
 * each other: ids and row counts checked late depend on rows inserted, or rolled back, earlier,
 * and its statements are released before the connection is closed.
 */
#include "mariadb_peer.h"
#include "sqldb/sqldb.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// The limit counts bytes, not characters. A euro sign takes three bytes, so a limit of 4 keeps the
// first of two and drops the lone lead byte of the second. When not even the first character fits,
// the result is empty rather than a broken sequence.
TEST(CutUtf8, KeepsWholeCharactersWithinTheLimit)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"ab", 5, "ab"},
        {"", 0, ""},
        {"a\xC3\xA9", 2, "a"},                           // é would be split
        {"a\xC3\xA9", 3, "a\xC3\xA9"},                   // é fits exactly
        {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"}, // € € cut inside the second
        {"\xF0\x9F\x98\x80x", 3, ""},                    // a four-byte character
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sqldb::CutUtf8(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

// The space form, the T...Z form and a zero fraction all give the same instant, and a bare date
// gives its midnight. A well-formed text is still refused when the day does not exist, as with
// February 30, and so is a time without seconds.
TEST(Time, FormatsAndParsesDatesAndDateTimes)
{
    const sqldb::Time noon = sys_days(2023y / November / 14) + hours(12) + minutes(3) + seconds(4);
    EXPECT_EQ(sqldb::FormatTime(noon), "2023-11-14 12:03:04");
    struct Case {
        const char* text;
        bool ok;
        sqldb::Time expected;
    } cases[] = {
        {"2023-11-14 12:03:04", true, noon},
        {"2023-11-14T12:03:04Z", true, noon},
        {"2023-11-14 12:03:04.000", true, noon},
        {"2023-11-14", true, sys_days(2023y / November / 14)},
        {"1982-12-25 00:00:00", true, sys_days(1982y / December / 25)},
        {"2023-02-30", false, {}},
        {"2023-11-14 12:03", false, {}},
        {"14/11/2023", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = sqldb::ParseTime(c.text);
        EXPECT_EQ(!parsed.error, c.ok) << c.text;
        // Refused cases carry only a filler in expected, so the value is compared on success
        // alone.
        if (c.ok) {
            EXPECT_EQ(parsed.value, c.expected) << c.text;
        }
    }
}

TEST(Source, MasksTheMysqlPasswordOnly)
{
    // This password itself holds an @, a colon and a bracket. Stopping at its first @ would leave
    // "ss:w(rd" readable, so the mask has to reach the @ in front of tcp.
    EXPECT_EQ(sqldb::MaskSource("mysql", "hv:p@ss:w(rd@tcp(db:3306)/monitor?parseTime=true"),
              "hv:****@tcp(db:3306)/monitor?parseTime=true");
    // An empty password gets the same four stars, so the masked text does not reveal that there is
    // none.
    EXPECT_EQ(sqldb::MaskSource("mysql", "hv:@tcp(:3306)/m"), "hv:****@tcp(:3306)/m");
    // With no recognisable shape, any part could be the password, so the whole text is masked.
    EXPECT_EQ(sqldb::MaskSource("mysql", "garbage secret"), "****");
    EXPECT_EQ(sqldb::MaskSource("sqlite3", "/opt/x/var/db/monitor.sqlite"), "/opt/x/var/db/monitor.sqlite");
    auto bad = sqldb::Open("postgres", "x");
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error.message(), "Unsupported driver postgres");
}

// The same statements against both drivers.
void RoundTrip(sqldb::Connection& db)
{
    const bool lite = db.Kind() == sqldb::Driver::Sqlite;
    ASSERT_FALSE(db.Exec("DROP TABLE IF EXISTS t"));
    // SQLite numbers an INTEGER PRIMARY KEY by itself, while MariaDB needs AUTO_INCREMENT. The 300
    // bytes of s leave room for the 290-byte text below.
    auto created = db.Exec(std::string("CREATE TABLE t (id ") +
                           (lite ? "INTEGER PRIMARY KEY" : "BIGINT AUTO_INCREMENT PRIMARY KEY") +
                           ", n BIGINT, big BIGINT UNSIGNED, s " + (lite ? "TEXT" : "VARBINARY(300)") +
                           ", at DATETIME, d DATE)");
    ASSERT_FALSE(created) << created.message();
    auto insert = db.Prepare("INSERT INTO t (n, big, s, at, d) VALUES (?, ?, ?, ?, ?)");
    ASSERT_FALSE(insert.error) << insert.error.message();
    const sqldb::Time at = sys_days(2024y / March / 1) + hours(23) + minutes(59) + seconds(58);
    const std::string long_text(290, 'x');

    ASSERT_FALSE(db.Begin());
    // The value is 4611686018427387909. A double cannot hold it exactly, so a detour through
    // floating point on the way in or out would lose the final 5 and fail the comparison below.
    const std::int64_t flags = (std::int64_t(1) << 62) | 5; // bit 63 is never used
    auto inserted = insert.value->Exec(
        {std::int64_t(-7), flags, std::string_view("h\xC3\xA9llo"), at, std::string_view("2024-03-01")});
    ASSERT_FALSE(inserted) << inserted.message();
    // Read before the next insert, which would replace it.
    auto first = insert.value->LastInsertId();
    ASSERT_FALSE(insert.value->Exec(
        {sqldb::Null{}, std::int64_t(1), std::string_view(long_text), sqldb::Null{}, sqldb::Null{}}));
    auto second = insert.value->LastInsertId();
    ASSERT_FALSE(db.Commit());
    EXPECT_EQ(second.value, first.value + 1);

    // A rolled back row is gone.
    ASSERT_FALSE(db.Begin());
    // The select below proves this row gone: it starts at the first id and must end after two
    // rows.
    ASSERT_FALSE(
        insert.value->Exec({std::int64_t(99), std::int64_t(0), std::string_view("gone"), at, sqldb::Null{}}));
    ASSERT_FALSE(db.Rollback());

    auto select = db.Prepare("SELECT id, n, big, s, at, d FROM t WHERE id >= ? ORDER BY id");
    ASSERT_FALSE(select.error);
    auto& q = *select.value;
    // Query already stands on the first row, and its value tells whether there is one; Step moves
    // on to the next.
    auto row = q.Query({first.value});
    ASSERT_FALSE(row.error);
    ASSERT_TRUE(row.value);
    EXPECT_EQ(q.Int(0).value, first.value);
    EXPECT_EQ(q.Int(1).value, -7);
    EXPECT_EQ(q.Int(2).value, flags);
    EXPECT_EQ(q.Text(3).value, "h\xC3\xA9llo");
    EXPECT_EQ(q.Timestamp(4).value, at);
    // A DATE column reads as midnight of its day.
    EXPECT_EQ(q.Timestamp(5).value, sqldb::Time(sys_days(2024y / March / 1)));

    row = q.Step();
    ASSERT_TRUE(row.value);
    EXPECT_TRUE(q.IsNull(1));
    // Reading NULL as a number or a time is an error, not a zero, so a reader has to ask IsNull
    // first.
    EXPECT_TRUE(q.Int(1).error);
    EXPECT_TRUE(q.Timestamp(4).error);
    EXPECT_EQ(q.Text(3).value, long_text);
    row = q.Step();
    // The end of the rows is a false value without an error, which keeps it apart from a failed
    // step.
    EXPECT_FALSE(row.error);
    EXPECT_FALSE(row.value);

    // Many rows at once (MySQL: one array), NULLs and empty texts kept; a
    // column mixing numbers and texts still goes in, row by row.
    const sqldb::Param rows[] = {
        std::int64_t(1),
        std::int64_t(2),
        std::string_view("a"),
        at,
        std::string_view("2024-03-01"),
        sqldb::Null{},
        std::int64_t(3),
        std::string_view(),
        sqldb::Null{},
        sqldb::Null{},
        std::int64_t(3),
        sqldb::Null{},
        std::string_view(long_text),
        at + seconds(1),
        std::string_view("2024-03-02"),
    };
    ASSERT_FALSE(db.Begin());
    // The flat array holds 15 values at 5 to a row, so this inserts three rows.
    auto many = insert.value->ExecRows(rows, 5);
    ASSERT_FALSE(many) << many.message();
    const sqldb::Param mixed[] = {
        std::int64_t(7),       sqldb::Null{}, std::string_view("m"), sqldb::Null{}, sqldb::Null{},
        std::string_view("8"), sqldb::Null{}, std::string_view("m"), sqldb::Null{}, sqldb::Null{}};
    ASSERT_FALSE(insert.value->ExecRows(mixed, 5));
    // Ten values do not divide into rows of four, so the call is refused. The select below finds
    // just the five rows of the two good calls, so nothing was inserted before the refusal.
    EXPECT_TRUE(insert.value->ExecRows(mixed, 4));
    ASSERT_FALSE(db.Commit());
    // Ids are compared with > and not by exact number, since the rolled back insert may leave a
    // gap.
    auto again = db.Prepare("SELECT n, big, s, at FROM t WHERE id > ? ORDER BY id");
    ASSERT_FALSE(again.error);
    auto& r = *again.value;
    ASSERT_TRUE(r.Query({second.value}).value);
    EXPECT_EQ(r.Int(0).value, 1);
    EXPECT_EQ(r.TextView(2).value, "a");
    EXPECT_EQ(r.Timestamp(3).value, at);
    ASSERT_TRUE(r.Step().value);
    EXPECT_TRUE(r.IsNull(0));
    EXPECT_EQ(r.Int(1).value, 3);
    EXPECT_FALSE(r.IsNull(2));
    EXPECT_EQ(r.TextView(2).value, "");
    EXPECT_TRUE(r.IsNull(3));
    ASSERT_TRUE(r.Step().value);
    EXPECT_TRUE(r.IsNull(1));
    EXPECT_EQ(r.TextView(2).value, long_text);
    EXPECT_EQ(r.Timestamp(3).value, at + seconds(1));
    ASSERT_TRUE(r.Step().value);
    EXPECT_EQ(r.Int(0).value, 7);
    ASSERT_TRUE(r.Step().value);
    // The text "8" went into a BIGINT column and comes back as a number.
    EXPECT_EQ(r.Int(0).value, 8);
    EXPECT_FALSE(r.Step().value);
    again.value.reset();

    // Rows streamed as they are stepped through are the same rows; one run
    // read to the end and one left half-read both leave the connection free
    // for the next statement.
    auto streamed = db.Prepare("SELECT n, s FROM t WHERE id > ? ORDER BY id");
    ASSERT_FALSE(streamed.error);
    auto& st = *streamed.value;
    // Set before Query, so that it applies to the runs that follow.
    st.StreamRows();
    ASSERT_TRUE(st.Query({second.value}).value);
    EXPECT_EQ(st.Int(0).value, 1);
    // Counting starts at 1 because Query has already delivered the first row; the loop adds the
    // other four.
    int seen = 1;
    std::string texts = std::string(st.TextView(1).value);
    while (st.Step().value) {
        ++seen;
        texts += "|" + std::string(st.TextView(1).value);
    }
    EXPECT_EQ(seen, 5);
    // The empty text of the second row shows as two bars in a row.
    EXPECT_EQ(texts, "a||" + long_text + "|m|m");
    ASSERT_TRUE(st.Query({second.value}).value);
    // Four rows are still unread here. The count that follows works only if Reset has given them
    // up.
    st.Reset();
    auto count = db.Prepare("SELECT COUNT(*) FROM t");
    ASSERT_FALSE(count.error) << count.error.message();
    ASSERT_TRUE(count.value->Query({}).value);
    // Two single inserts, three rows from the first batch and two from the mixed one make 7; the
    // rolled back row is not among them.
    EXPECT_EQ(count.value->Int(0).value, 7);
    count.value.reset();
    // Left half-read again, but ended this time by destroying the statement instead of Reset. The
    // probe below then needs the connection.
    ASSERT_TRUE(st.Query({second.value}).value);
    streamed.value.reset();

    // An empty text is a text, not NULL.
    auto probe = db.Prepare("SELECT CASE WHEN ? IS NULL THEN 1 ELSE 0 END");
    ASSERT_TRUE(probe.value->Query({std::string_view()}).value);
    EXPECT_EQ(probe.value->Int(0).value, 0);
    probe.value.reset();

    // A failing statement reports the database's reason.
    auto broken = db.Prepare("SELECT nothing FROM nowhere");
    EXPECT_TRUE(broken.error);
    EXPECT_FALSE(broken.error.message().empty());
    select.value.reset();
    insert.value.reset();
    EXPECT_FALSE(db.Close());
}

TEST(Drivers, SqliteRoundTrip)
{
    const auto file =
        std::filesystem::temp_directory_path() / ("hv-sqldb-" + std::to_string(::getpid()) + ".sqlite");
    // The process id keeps parallel runs apart; a file left by an earlier process with the same id
    // is cleared first.
    std::filesystem::remove(file);
    auto db = sqldb::Open("sqlite3", file.string());
    ASSERT_FALSE(db.error);
    RoundTrip(*db.value);
    // A fatal assertion inside RoundTrip returns only from RoundTrip, so the file is removed even
    // then.
    std::filesystem::remove(file);
}

TEST(Drivers, MariaDbRoundTrip)
{
    HV_REQUIRE_MARIADB(peer);
    auto db = sqldb::Open("mysql", peer->Source());
    ASSERT_FALSE(db.error);
    RoundTrip(*db.value);

    // A wrong password fails on first use, and its text names no password.
    auto wrong = sqldb::Open("mysql", "hv:nope@tcp(127.0.0.1:" + std::to_string(peer->Port()) + ")/monitor");
    ASSERT_FALSE(wrong.error);
    auto error = wrong.value->Begin();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message().find("nope"), std::string::npos) << error.message();
}

// A slow answer is waited for as long as the connection's read limit allows,
// and no longer.
TEST(Drivers, MariaDbReadLimitIsTheConnections)
{
    HV_REQUIRE_MARIADB(peer);
    // The statement takes three seconds: a limit of one second must end in an error, while the
    // default options must wait long enough for the answer.
    const struct {
        sqldb::Options options;
        bool answered;
    } cases[] = {
        {{.read_timeout = std::chrono::seconds(1)}, false},
        {{}, true},
    };
    // The limit is given to Open, so each case needs a connection of its own.
    for (const auto& c : cases) {
        auto db = sqldb::Open("mysql", peer->Source(), c.options);
        ASSERT_FALSE(db.error);
        const auto error = db.value->Exec("SELECT SLEEP(3)");
        EXPECT_EQ(!error, c.answered) << c.options.read_timeout.count() << " s: " << error.message();
    }
}

} // namespace
