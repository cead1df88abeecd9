/*
 * Drives FileEventSource over a temporary folder and checks which files it takes, which batches it
 * queues and what stays on disk. The realtime stage reads finished files and renames them to end
 * in ".p"; the persistent stage reads those and removes them once their batches are acknowledged.
 * Tests call Scan by hand, with a period of an hour so that no timer interferes, then drain the
 * queue and compare record ids and file names. Draining closes the queue, so it comes after the
 * last Scan of a source. A later pass over the same folder uses a new source.
 */
#include "monitoring/sources.h"
#include "test_support.h"

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace {

using namespace monitoring_test;
using monitoring::BatchPtr;
using monitoring::FileEventSource;
using Stage = FileEventSource::Stage;

// Sources are locals of the tests, so they are destroyed before the folder, the wait group and the
// log they work with.
class Source : public testing::Test {
protected:
    void SetUp() override { use_utc(); }

    // The false turns anonymising off; the test for it builds its own source.
    std::unique_ptr<FileEventSource> make(Stage stage,
                                          std::chrono::milliseconds period = std::chrono::hours(1))
    {
        return std::make_unique<FileEventSource>(stage, false, period, dir.str(), group);
    }

    // Every batch the source has queued (the queue is closed first, so only
    // use it on a source whose task is not running).
    static std::vector<BatchPtr> drain(FileEventSource& source)
    {
        // Receive waits while the queue is open and empty. Once closed, it still hands out what
        // was queued and then returns nothing, which ends the loop.
        source.SurfingRecords().Close();
        std::vector<BatchPtr> batches;
        while (auto batch = source.SurfingRecords().Receive())
            batches.push_back(*batch);
        return batches;
    }

    // Keeps the order of batches and of records within them, so a comparison also checks the order
    // in which files were read.
    static std::vector<std::int64_t> iids(const std::vector<BatchPtr>& batches)
    {
        std::vector<std::int64_t> out;
        for (const auto& batch : batches)
            for (const auto& record : batch->Records)
                out.push_back(record.Iid);
        return out;
    }

    // A larger age_seconds makes a newer file: 1 sets the time to 999 seconds ago, 2 to 998. Tests
    // use it as a rank, with the lowest number read first. All these times lie well in the past,
    // which lets the first Scan take the file; one written just now has to wait a turn.
    void file(const std::string& name, const std::string& text, int age_seconds = 0)
    {
        write_file(dir.path() / name, text);
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(1000 - age_seconds);
        fs::last_write_time(dir.path() / name, when);
    }

    // Lists one level only, subfolders such as "bad" included. A set is used because directory
    // iteration has no fixed order.
    std::set<std::string> names(const fs::path& folder) const
    {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            out.insert(entry.path().filename().string());
        return out;
    }

    TempDir dir;
    monitoring::WaitGroup group;
    CapturedLog log;
};

TEST_F(Source, RealtimeTakesFinishedFilesOldestFirstAndMarksThem)
{
    file("b.monitor", event_file(events(2, 20)), 2);
    file("a.monitor", event_file(events(1, 10)), 1);
    // With the default rank these would be the oldest files, so if one were taken its id of 99, 98
    // or 97 would come first.
    file("monitor.now", event_file(events(1, 99)));
    file("c.tmp", event_file(events(1, 98)));
    file("d.monitor.p", event_file(events(1, 97)));
    // A folder with a matching name is left where it is; it is neither read nor moved to "bad".
    fs::create_directories(dir.path() / "folder.monitor");

    auto source = make(Stage::Realtime);
    source->Scan();
    const auto batches = drain(*source);
    ASSERT_EQ(batches.size(), 1u);
    // "a" is older than "b" although it was written second, so its id 10 comes before 20 and 21.
    EXPECT_EQ(iids(batches), (std::vector<std::int64_t>{10, 20, 21}));
    // The realtime stage has already renamed its files, so its batches carry none to acknowledge.
    EXPECT_TRUE(batches[0]->Files.empty());
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"a.monitor.p", "b.monitor.p", "monitor.now", "c.tmp",
                                                        "d.monitor.p", "folder.monitor"}));
    EXPECT_TRUE(log.contains("DEBUG Read 1 events"));
    EXPECT_TRUE(log.contains("DEBUG Passing 3 records for processing"));
}

TEST_F(Source, BrokenFilesGoToBadAndTheRestFlow)
{
    file("1.monitor", event_file(events(1, 1)), 1);
    file("2.monitor", "{\"events\":[{\"size\":1.5}]}", 2);
    file("3.monitor", event_file(events(1, 3)), 3);
    auto source = make(Stage::Realtime);
    source->Scan();
    // The broken file lies between two good ones in time, so id 3 shows that the scan goes on
    // after a failure.
    EXPECT_EQ(iids(drain(*source)), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"1.monitor.p", "3.monitor.p", "bad"}));
    EXPECT_EQ(names(dir.path() / "bad"), std::set<std::string>{"2.monitor"});
    const std::string path = dir.str() + "/2.monitor";
    const auto warnings = log.messages_at("WARNING");
    ASSERT_EQ(warnings.size(), 3u);
    // A find from the end limited to position 0 is a prefix test; the rest of the parser's message
    // is left open.
    EXPECT_EQ(warnings[0].rfind(
                  "Could not deserialize file '" + path + "'. Error 'the field Size takes a whole number", 0),
              0u)
        << warnings[0];
    EXPECT_EQ(warnings[1].rfind("Error reading the file '" + path + "' 'the field Size", 0), 0u)
        << warnings[1];
    EXPECT_EQ(warnings[2], "Moved the broken event file '" + path + "' to '" + dir.str() + "/bad/2.monitor'");

    // The persistent stage does the same with a broken ".monitor.p" file.
    file("4.monitor.p", "not json", 4);
    // 1.monitor.p and 3.monitor.p from the first stage are still in the folder and are read here
    // too, so only the content of "bad" is compared.
    auto persistent = make(Stage::Persistent);
    persistent->Scan();
    EXPECT_EQ(names(dir.path() / "bad"), (std::set<std::string>{"2.monitor", "4.monitor.p"}));
}

TEST_F(Source, PersistentStageKeepsItsFilesUntilTheSinkAcknowledges)
{
    file("a.monitor.p", event_file(events(2, 1)), 1);
    file("b.monitor.p", "{\"events\":[]}", 2);
    file("c.monitor.p", R"({"events":[{"url":"cache_object://127.0.0.1/info"}]})", 3);
    file("x.tmp", "{}", 4);
    file("y.p", "{}", 5);
    auto source = make(Stage::Persistent);
    // "b" has no events and "c" only a cache manager request. Neither gives a record, so no
    // acknowledgement would ever come for them. The names of "x.tmp" and "y.p" do not match, so
    // they stay.
    source->Scan();
    // Files without a record to commit go at once.
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"a.monitor.p", "x.tmp", "y.p"}));
    // A file handed on is not read again while it waits.
    source->Scan();
    const auto batches = drain(*source);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(iids(batches), (std::vector<std::int64_t>{1, 2}));
    ASSERT_EQ(batches[0]->Files.size(), 1u);
    const auto& piece = batches[0]->Files[0];
    EXPECT_EQ(piece.Path, dir.str() + "/a.monitor.p");
    EXPECT_EQ(piece.Name, "a.monitor.p");
    EXPECT_EQ(piece.Digest.size(), 64u);
    // First, Count and Last together say that this one piece covers the whole file.
    EXPECT_EQ(piece.First, 0u);
    EXPECT_EQ(piece.Count, 2u);
    EXPECT_TRUE(piece.Last);
    EXPECT_EQ(batches[0]->EventIndex, (std::vector<std::size_t>{0, 1}));

    // The source finds the files to remove through the batch's Files, so the batch must come back
    // as it was queued.
    source->Acknowledge(*batches[0]);
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"x.tmp", "y.p"}));
}

TEST_F(Source, UnacknowledgedFilesAreReadAgainByTheNextSource)
{
    file("a.monitor.p", event_file(events(1, 5)));
    {
        // The note of which files are handed out lives in the source and ends with this scope. The
        // file on disk is what survives a restart.
        auto first = make(Stage::Persistent);
        first->Scan();
        EXPECT_EQ(iids(drain(*first)), std::vector<std::int64_t>{5});
    }
    auto second = make(Stage::Persistent);
    second->Scan();
    EXPECT_EQ(iids(drain(*second)), std::vector<std::int64_t>{5});
}

TEST_F(Source, BatchesAreCutAfterTheFileThatPassesFiveHundred)
{
    for (int i = 0; i < 3; ++i)
        file(std::to_string(i) + ".monitor", event_file(events(300, 1000 * (i + 1))), i);
    auto source = make(Stage::Realtime);
    source->Scan();
    const auto batches = drain(*source);
    // Files are not split at the limit: 300 is below 500, so the second file joins and makes 600,
    // which closes the batch. The third file starts a new one.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]->Records.size(), 600u);
    EXPECT_EQ(batches[1]->Records.size(), 300u);
    EXPECT_EQ(batches[0]->Records.front().Iid, 1000);
    EXPECT_EQ(batches[1]->Records.front().Iid, 3000);
}

TEST_F(Source, WarnsWhenAScanTakesMoreThanAHundredFiles)
{
    const std::vector<std::string> realtime_lines = {
        "The number of files in monitor directory exceeds hundreds.",
        "Probably, the in memory database doesn't keep up with the load.",
        "Try disabling the upload of path and query in WebUI (Monitoring Tab)->Settings->Channels->Realtime",
        "Please uncheck 'Store URL <path/query> into monitoring database'"};
    for (int i = 0; i < 100; ++i)
        file(std::to_string(i) + ".monitor", "{\"events\":[]}");
    auto source = make(Stage::Realtime);
    source->Scan();
    // Exactly 100 files is still within the limit; the 101 of the next scan are not.
    EXPECT_TRUE(log.messages_at("WARNING").empty());
    for (int i = 0; i < 101; ++i)
        file(std::to_string(i) + ".monitor", "{\"events\":null}");
    // A null event list counts as an empty one. The renamed files replace those of the same name
    // from the first scan, which leaves 101 ".monitor.p" files for the persistent stage below.
    source->Scan();
    EXPECT_EQ(log.messages_at("WARNING"), realtime_lines);
    // No record, no batch.
    EXPECT_TRUE(drain(*source).empty());

    auto persistent = make(Stage::Persistent);
    persistent->Scan();
    const auto warnings = log.messages_at("WARNING");
    // Four lines from the realtime stage and four from the persistent one, so 5 and 6 are the
    // second and third of the latter.
    ASSERT_EQ(warnings.size(), 8u);
    EXPECT_EQ(warnings[5], "Probably, the database doesn't keep up with the load.");
    EXPECT_EQ(warnings[6], "Try disabling the upload of path and query in WebUI (Monitoring "
                           "Tab)->Settings->Channels->Persistent");
    // No file held a record, so the persistent scan removed all of them without an
    // acknowledgement.
    EXPECT_TRUE(names(dir.path()).empty());
}

TEST_F(Source, CacheManagerRequestsMakeNoRecord)
{
    file("a.monitor",
         R"({"events":[{"iid":1,"url":"cache_object://127.0.0.1/info"},{"iid":2,"url":"CACHE_OBJECT://x/"},)"
         R"({"iid":3,"url":"http://cache_object://"}]})");
    auto source = make(Stage::Realtime);
    source->Scan();
    // The scheme is matched in lower case and only at the start of the URL: id 2 has it in
    // capitals and id 3 further in, so both stay.
    EXPECT_EQ(iids(drain(*source)), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(Source, StartChecksTheFolder)
{
    auto missing = std::make_unique<FileEventSource>(Stage::Realtime, false, std::chrono::seconds(1),
                                                     dir.str() + "/none", group);
    // An error converts to true, so success reads as false, as in the ASSERT_FALSE on Start in the
    // timer test.
    auto error = missing->Start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "stat " + dir.str() + "/none: No such file or directory");
    EXPECT_TRUE(log.contains("ERROR Invalid directory '" + dir.str() + "/none'"));

    write_file(dir.path() / "plain", "x");
    auto plain = std::make_unique<FileEventSource>(Stage::Persistent, false, std::chrono::seconds(1),
                                                   dir.str() + "/plain", group);
    error = plain->Start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "Provided source direcotry '" + dir.str() + "/plain' is not a directory");
}

TEST_F(Source, RunsOnItsTimerAndClosesItsQueueWhenStopped)
{
    auto source = make(Stage::Realtime, std::chrono::milliseconds(20));
    ASSERT_FALSE(source->Start());
    file("a.monitor", event_file(events(3, 1)));
    // Blocks until a timer turn has read the file, so the test needs no sleep.
    auto batch = source->SurfingRecords().Receive();
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)->Records.size(), 3u);
    source->Stop();
    // Stop only asks the task to end. Waiting for the group makes sure that it has left its loop,
    // closed the queue and written its last log lines before they are checked.
    group.Wait();
    // Closed by the task on its way out.
    while (source->SurfingRecords().Receive()) {
    }
    EXPECT_TRUE(log.contains("INFO Realtime file event source started"));
    EXPECT_TRUE(log.contains("INFO Realtime file event source is stopping"));
    EXPECT_TRUE(log.contains("INFO Exiting realtime file source loop"));
    EXPECT_TRUE(log.contains("INFO Realtime file event source loop is stopped"));
}

TEST_F(Source, AnonymisesWhenAsked)
{
    file("a.monitor", event_file(events(1)));
    FileEventSource source(Stage::Realtime, true, std::chrono::hours(1), dir.str(), group);
    source.Scan();
    const auto batches = drain(source);
    ASSERT_EQ(batches.size(), 1u);
    const auto& r = batches[0]->Records[0];
    // Only the fields that identify the user become "-"; the group and policy fields below keep
    // their values.
    EXPECT_EQ(r.User_ip, "-");
    EXPECT_EQ(r.User_name, "-");
    EXPECT_EQ(r.User_eui, "-");
    EXPECT_EQ(r.Member, "staff");
    EXPECT_EQ(r.Policy, "default");
}

} // namespace

namespace {

using namespace monitoring_test;
using monitoring::FileEventSource;
using Stage = FileEventSource::Stage;

// Has the same helpers as Source, but make takes the backlog limit in bytes in place of the
// period, which is fixed at an hour.
class Intake : public testing::Test {
protected:
    // Dates are derived from time stamps, so an expected date such as 9999-12-30 holds only in a
    // fixed time zone.
    void SetUp() override { use_utc(); }

    std::unique_ptr<FileEventSource> make(Stage stage,
                                          std::uint64_t backlog_limit = monitoring::default_backlog_limit)
    {
        return std::make_unique<FileEventSource>(stage, false, std::chrono::hours(1), dir.str(), group,
                                                 backlog_limit);
    }
    void file(const std::string& name, const std::string& text, int age_seconds = 0)
    {
        write_file(dir.path() / name, text);
        // As in Source, a larger number means a newer file, and all of them are old enough for the
        // first Scan.
        fs::last_write_time(dir.path() / name,
                            fs::file_time_type::clock::now() - std::chrono::seconds(1000 - age_seconds));
    }
    static std::vector<monitoring::BatchPtr> drain(FileEventSource& source)
    {
        source.SurfingRecords().Close();
        std::vector<monitoring::BatchPtr> batches;
        while (auto batch = source.SurfingRecords().Receive())
            batches.push_back(*batch);
        return batches;
    }
    static std::vector<std::int64_t> iids(const std::vector<monitoring::BatchPtr>& batches)
    {
        std::vector<std::int64_t> out;
        for (const auto& batch : batches)
            for (const auto& record : batch->Records)
                out.push_back(record.Iid);
        return out;
    }
    std::set<std::string> names(const fs::path& folder) const
    {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            out.insert(entry.path().filename().string());
        return out;
    }

    TempDir dir;
    monitoring::WaitGroup group;
    CapturedLog log;
};

TEST_F(Intake, OneNameRuleForBothStages)
{
    // "first" is the realtime stage's answer and "second" the persistent stage's. No name gets
    // both, so the stages do not compete for a file. The dot before "monitor" is not needed, and a
    // second ".p" rules a name out.
    struct Case {
        const char* name;
        bool first, second;
    } cases[] = {
        {"0f6e.monitor", true, false}, {"21monitor", true, false},      {"monitor", true, false},
        {"monitor.now", false, false}, {"x.tmp", false, false},         {"y.p", false, false},
        {"a.monitor.p", false, true},  {"21monitor.p", false, true},    {"a.monitor.p.p", false, false},
        {"a.monitorp", false, false},  {"a.monitor.tmp", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(monitoring::IsEventFileName(c.name), c.first) << c.name;
        EXPECT_EQ(monitoring::IsReadEventFileName(c.name), c.second) << c.name;
    }
    // A name the first stage takes reaches the second and leaves the folder.
    file("21monitor", event_file(events(1, 7)));
    auto realtime = make(Stage::Realtime);
    realtime->Scan();
    EXPECT_EQ(iids(drain(*realtime)), std::vector<std::int64_t>{7});
    auto persistent = make(Stage::Persistent);
    // The realtime stage has renamed the file to "21monitor.p", which the second rule accepts.
    persistent->Scan();
    const auto batches = drain(*persistent);
    EXPECT_EQ(iids(batches), std::vector<std::int64_t>{7});
    ASSERT_EQ(batches.size(), 1u);
    persistent->Acknowledge(*batches[0]);
    EXPECT_TRUE(names(dir.path()).empty());
}

TEST_F(Intake, OnlyRegularFilesAreTakenAndTheRestIsMovedAside)
{
    file("a.monitor", event_file(events(1, 1)), 1);
    ASSERT_EQ(::mkfifo((dir.path() / "b.monitor").c_str(), 0600), 0);
    // The link points to a regular file, yet the entry itself is judged. Following it could
    // deliver id 1 twice.
    fs::create_symlink(dir.path() / "a.monitor", dir.path() / "c.monitor");
    file("d.monitor", event_file(events(1, 4)), 4);
    auto source = make(Stage::Realtime);
    // Bounded: a source that opened the FIFO would wait for a writer.
    auto scan = std::async(std::launch::async, [&] { source->Scan(); });
    // After a timeout, opening the FIFO for writing lets a blocked reader go on. Without that, the
    // wait below and the future's destructor would hang the whole run. O_NONBLOCK keeps this open
    // from blocking in turn when there is no reader.
    if (scan.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::close(::open((dir.path() / "b.monitor").c_str(), O_WRONLY | O_NONBLOCK));
        scan.wait();
        FAIL() << "the scan waited on a FIFO";
    }
    EXPECT_EQ(iids(drain(*source)), (std::vector<std::int64_t>{1, 4}));
    // Both entries were created just now and are still moved on the first scan, so the wait for an
    // unchanged file does not apply to them.
    EXPECT_EQ(names(dir.path() / "bad"), (std::set<std::string>{"b.monitor", "c.monitor"}));
    EXPECT_TRUE(log.contains("WARNING The event file '" + dir.str() + "/b.monitor' is not a regular file"));
    EXPECT_TRUE(log.contains("WARNING The event file '" + dir.str() + "/c.monitor' is not a regular file"));
}

TEST_F(Intake, AFileIsTakenOnlyOnceItHasNotChangedForOneTurn)
{
    // Written in place, not renamed: the first half now, the rest later.
    const std::string text = event_file(events(4, 1));
    const auto half = text.size() / 2;
    auto source = make(Stage::Realtime);
    // Written without the file helper, so that the modification time is current and the first scan
    // has to wait.
    write_file(dir.path() / "a.monitor", text.substr(0, half));
    source->Scan();
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"a.monitor"});
    // The append changes the file, so the wait starts again and the next scan leaves it alone too.
    std::ofstream(dir.path() / "a.monitor", std::ios::app | std::ios::binary) << text.substr(half);
    source->Scan();
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"a.monitor"});
    // Unchanged since the last turn: taken whole.
    source->Scan();
    EXPECT_EQ(iids(drain(*source)), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"a.monitor.p"});
    // Half of the text is not valid JSON, so reading it early would have left a warning and moved
    // the file to "bad".
    EXPECT_TRUE(log.messages_at("WARNING").empty());
}

TEST_F(Intake, OutOfRangeTimeStampsAreRefusedInBothStages)
{
    const std::string text =
        R"({"events":[{"iid":1,"timestamp":9223372036854775807},{"iid":2,"timestamp":1700000000},)"
        R"({"iid":3,"timestamp":-1},{"iid":4,"timestamp":253402300800},{"iid":5,"timestamp":253402214399},)"
        R"({"iid":6,"timestamp":0}]})";
    file("a.monitor", text);
    auto realtime = make(Stage::Realtime);
    realtime->Scan();
    const auto first = drain(*realtime);
    // Ids 1, 3 and 4 are refused: the largest 64-bit value, -1, and 253402300800, the first second
    // of the year 10000. Zero is accepted, and so is 253402214399, the last second of 9999-12-30
    // in UTC.
    EXPECT_EQ(iids(first), (std::vector<std::int64_t>{2, 5, 6}));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->Records[1].Date, "9999-12-30");
    auto persistent = make(Stage::Persistent);
    persistent->Scan();
    const auto second = drain(*persistent);
    EXPECT_EQ(iids(second), (std::vector<std::int64_t>{2, 5, 6}));
    ASSERT_EQ(second.size(), 1u);
    // The indexes count positions in the file, refused events included, so ids 2, 5 and 6 sit at
    // 1, 4 and 5. A record thus keeps its index whatever is filtered out around it.
    EXPECT_EQ(second[0]->EventIndex, (std::vector<std::size_t>{1, 4, 5}));
    const std::string warning = "Refused 3 events of '%s' whose time stamp is out of range, such as "
                                "9223372036854775807";
    auto expected = [&](const std::string& path) {
        std::string line = warning;
        return line.replace(line.find("%s"), 2, path);
    };
    // The file is renamed, not rewritten, so the second stage meets the same three events and
    // warns again under the new name. The example value is the first one refused.
    EXPECT_TRUE(log.contains("WARNING " + expected(dir.str() + "/a.monitor")));
    EXPECT_TRUE(log.contains("WARNING " + expected(dir.str() + "/a.monitor.p")));
}

TEST_F(Intake, LargeFilesComeInPiecesAndBrokenOnesNotAtAll)
{
    const std::size_t total = monitoring::piece_events + 300;
    file("a.monitor.p", event_file(events(total, 1)), 1);
    // Broken only near its end: nothing of it is handed on.
    std::string broken = event_file(events(total, 100000));
    // A comma before the closing bracket is invalid JSON. It comes after more than one piece of
    // good events, so the source has to check the whole file before it queues the first piece.
    broken.insert(broken.rfind(']'), ",");
    file("b.monitor.p", broken, 2);
    auto source = make(Stage::Persistent);
    source->Scan();
    const auto batches = drain(*source);
    ASSERT_EQ(batches.size(), 2u);
    std::vector<std::size_t> firsts, counts;
    for (const auto& batch : batches) {
        ASSERT_EQ(batch->Files.size(), 1u);
        const auto& piece = batch->Files[0];
        firsts.push_back(piece.First);
        counts.push_back(piece.Count);
        // Only the piece that reaches the file's end is marked as last. Both pieces share one
        // digest, and First and EventIndex count from the start of the file, not of the batch.
        EXPECT_EQ(piece.Last, piece.First + piece.Count == total);
        EXPECT_EQ(piece.Digest, batches[0]->Files[0].Digest);
        EXPECT_EQ(batch->EventIndex.front(), piece.First);
    }
    EXPECT_EQ(firsts, (std::vector<std::size_t>{0, monitoring::piece_events}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{monitoring::piece_events, 300}));
    const auto all = iids(batches);
    ASSERT_EQ(all.size(), total);
    EXPECT_EQ(all.back(), std::int64_t(total));
    EXPECT_EQ(names(dir.path() / "bad"), std::set<std::string>{"b.monitor.p"});
    // The file goes once its last piece is stored, not before.
    source->Acknowledge(*batches[0]);
    EXPECT_TRUE(fs::exists(dir.path() / "a.monitor.p"));
    source->Acknowledge(*batches[1]);
    EXPECT_FALSE(fs::exists(dir.path() / "a.monitor.p"));

    // A first piece not stored keeps the file, though its last piece was
    // acknowledged after it; the next scan hands the whole file on again.
    file("c.monitor.p", event_file(events(total, 1)), 3);
    auto flapping = make(Stage::Persistent);
    flapping->Scan();
    const auto pieces = drain(*flapping);
    ASSERT_EQ(pieces.size(), 2u);
    // Release reports that a piece was not stored. It must outweigh the later acknowledgement, or
    // the first piece's events would be lost with the file.
    flapping->Release(*pieces[0]);
    flapping->Acknowledge(*pieces[1]);
    EXPECT_TRUE(fs::exists(dir.path() / "c.monitor.p"));
    // A new source is needed, as drain has closed the queue of the old one.
    auto next = make(Stage::Persistent);
    next->Scan();
    EXPECT_EQ(iids(drain(*next)).size(), total);
}

TEST_F(Intake, WhileTheStoreIsDownFilesAreKeptWithinTheLimitAndReportedOnceAMinute)
{
    std::uint64_t each = 0;
    for (int i = 0; i < 5; ++i) {
        file(std::to_string(i) + ".monitor.p", event_file(events(300, 1000 * (i + 1))), i);
        // The ids run from 1000 to 5299, four digits throughout, so the files have equal sizes and
        // one value serves for all.
        each = fs::file_size(dir.path() / (std::to_string(i) + ".monitor.p"));
    }
    // The last batch could not be stored: the backlog is named, the two
    // oldest files go, and one batch (files 2 and 3) asks whether the store
    // works again.
    auto source = make(Stage::Persistent, 3 * each + each / 2);
    // An empty batch is enough to put the source into the state of a failing store. The limit is
    // 3.5 files: five and then four are over it, three fit, so two files of 300 events each are
    // removed.
    source->Release(monitoring::Batch());
    source->Scan();
    EXPECT_EQ(log.messages_at("WARNING"),
              std::vector<std::string>{"The persistent store cannot be written: 5 event files of " +
                                       std::to_string(5 * each) + " bytes wait for it in '" + dir.str() +
                                       "'"});
    EXPECT_EQ(log.messages_at("ERROR"),
              std::vector<std::string>{"The event files waiting for the persistent store passed " +
                                       std::to_string(3 * each + each / 2) +
                                       " bytes: removed the 2 oldest, 600 events dropped"});
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"2.monitor.p", "3.monitor.p", "4.monitor.p"}));
    source->Scan(); // the batch is still out: nothing more, and no second report within the minute
    auto batches = drain(*source);
    // With the store in order, the three files left would make two batches, of 600 and 300
    // records. While it is down only one goes out as a trial, and 4.monitor.p waits.
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]->Records.front().Iid, 3000);
    EXPECT_EQ(batches[0]->Records.size(), 600u);
    EXPECT_EQ(log.messages_at("WARNING").size(), 1u);

    // Stored: the store works again and the files go.
    source->Acknowledge(*batches[0]);
    EXPECT_TRUE(log.contains("INFO The persistent store can be written again"));
    // No scan has run since the acknowledgement, so 4.monitor.p has not been handed on yet.
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"4.monitor.p"});
}

} // namespace
