#include "monitoring/sources.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace monitoring_test;
using monitoring::BatchPtr;
using monitoring::FileEventSource;
using Stage = FileEventSource::Stage;

class Source : public testing::Test {
protected:
    void SetUp() override { use_utc(); }

    std::unique_ptr<FileEventSource> make(Stage stage,
                                          std::chrono::milliseconds period = std::chrono::hours(1))
    {
        return std::make_unique<FileEventSource>(stage, false, period, dir.str(), group);
    }

    // Every batch the source has queued (the queue is closed first, so only
    // use it on a source whose task is not running).
    static std::vector<BatchPtr> drain(FileEventSource& source)
    {
        source.SurfingRecords().Close();
        std::vector<BatchPtr> batches;
        while (auto batch = source.SurfingRecords().Receive())
            batches.push_back(*batch);
        return batches;
    }

    static std::vector<std::int64_t> iids(const std::vector<BatchPtr>& batches)
    {
        std::vector<std::int64_t> out;
        for (const auto& batch : batches)
            for (const auto& record : batch->Records)
                out.push_back(record.Iid);
        return out;
    }

    void file(const std::string& name, const std::string& text, int age_seconds = 0)
    {
        write_file(dir.path() / name, text);
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(1000 - age_seconds);
        fs::last_write_time(dir.path() / name, when);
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

TEST_F(Source, RealtimeTakesFinishedFilesOldestFirstAndMarksThem)
{
    file("b.monitor", event_file(events(2, 20)), 2);
    file("a.monitor", event_file(events(1, 10)), 1);
    file("monitor.now", event_file(events(1, 99)));
    file("c.tmp", event_file(events(1, 98)));
    file("d.monitor.p", event_file(events(1, 97)));
    fs::create_directories(dir.path() / "folder.monitor");

    auto source = make(Stage::Realtime);
    source->Scan();
    const auto batches = drain(*source);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(iids(batches), (std::vector<std::int64_t>{10, 20, 21}));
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
    EXPECT_EQ(iids(drain(*source)), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"1.monitor.p", "3.monitor.p", "bad"}));
    EXPECT_EQ(names(dir.path() / "bad"), std::set<std::string>{"2.monitor"});
    const std::string path = dir.str() + "/2.monitor";
    const auto warnings = log.messages_at("WARNING");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].rfind(
                  "Could not deserialize file '" + path + "'. Error 'the field Size takes a whole number", 0),
              0u)
        << warnings[0];
    EXPECT_EQ(warnings[1].rfind("Error reading the file '" + path + "' 'the field Size", 0), 0u)
        << warnings[1];
    EXPECT_EQ(warnings[2], "Moved the broken event file '" + path + "' to '" + dir.str() + "/bad/2.monitor'");

    // The persistent stage does the same with a broken ".monitor.p" file.
    file("4.monitor.p", "not json", 4);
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
    EXPECT_EQ(piece.First, 0u);
    EXPECT_EQ(piece.Count, 2u);
    EXPECT_TRUE(piece.Last);
    EXPECT_EQ(batches[0]->EventIndex, (std::vector<std::size_t>{0, 1}));

    source->Acknowledge(*batches[0]);
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"x.tmp", "y.p"}));
}

TEST_F(Source, UnacknowledgedFilesAreReadAgainByTheNextSource)
{
    file("a.monitor.p", event_file(events(1, 5)));
    {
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
    EXPECT_TRUE(log.messages_at("WARNING").empty());
    for (int i = 0; i < 101; ++i)
        file(std::to_string(i) + ".monitor", "{\"events\":null}");
    source->Scan();
    EXPECT_EQ(log.messages_at("WARNING"), realtime_lines);
    // No record, no batch.
    EXPECT_TRUE(drain(*source).empty());

    auto persistent = make(Stage::Persistent);
    persistent->Scan();
    const auto warnings = log.messages_at("WARNING");
    ASSERT_EQ(warnings.size(), 8u);
    EXPECT_EQ(warnings[5], "Probably, the database doesn't keep up with the load.");
    EXPECT_EQ(warnings[6], "Try disabling the upload of path and query in WebUI (Monitoring "
                           "Tab)->Settings->Channels->Persistent");
    EXPECT_TRUE(names(dir.path()).empty());
}

TEST_F(Source, CacheManagerRequestsMakeNoRecord)
{
    file("a.monitor",
         R"({"events":[{"iid":1,"url":"cache_object://127.0.0.1/info"},{"iid":2,"url":"CACHE_OBJECT://x/"},)"
         R"({"iid":3,"url":"http://cache_object://"}]})");
    auto source = make(Stage::Realtime);
    source->Scan();
    EXPECT_EQ(iids(drain(*source)), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(Source, StartChecksTheFolder)
{
    auto missing = std::make_unique<FileEventSource>(Stage::Realtime, false, std::chrono::seconds(1),
                                                     dir.str() + "/none", group);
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
    auto batch = source->SurfingRecords().Receive();
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)->Records.size(), 3u);
    source->Stop();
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
    EXPECT_EQ(r.User_ip, "-");
    EXPECT_EQ(r.User_name, "-");
    EXPECT_EQ(r.User_eui, "-");
    EXPECT_EQ(r.Member, "staff");
    EXPECT_EQ(r.Policy, "default");
}

} // namespace
