/*
 * Runs the history writer against real temporary folders and checks which events end up in which
 * files, in what order, and what is logged when writing fails. Most tests create a writer through
 * activity_factory, queue numbered events, wait or stop it with reset, then read the numbers back
 * from the published files. A faulty file system with its gate closed pins the writer inside a
 * write, which makes the split into batches predictable. Long pauses rule out the timer as the
 * cause of a write, and short ones let retries follow quickly.
 */
#include "history/writer.h"
#include "kernel_daemon/zrlog.h"
#include "test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <numeric>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using history::event;
using history::test::entries;
using history::test::faulty_file_system;
using history::test::is_event_file_name;
using history::test::read_all;
using history::test::temp_folder;

// An upper limit for waits on the writer thread; a passing wait ends as soon as its condition
// holds.
constexpr auto bound = 20s;

// The number goes into both the iid and the url, but published reads back the iid field alone.
event numbered(std::uint64_t iid)
{
    event e;
    e.iid = iid;
    e.url = "http://example.com/" + std::to_string(iid);
    return e;
}

// The incident numbers of each published file, files in name order.
std::vector<std::vector<std::uint64_t>> published(const std::string& folder)
{
    std::vector<std::vector<std::uint64_t>> files;
    // The leading tab and the trailing comma and newline tie the match to a whole iid line, so
    // digits in the url are not picked up.
    static const std::regex iid("\t\"iid\":([0-9]+),\n");
    for (const auto& name : entries(folder)) {
        // Each test that calls this also checks that no stray file, such as a half-written one, is
        // left in the folder.
        EXPECT_TRUE(is_event_file_name(name)) << name;
        const std::string text = read_all(folder + "/" + name);
        std::vector<std::uint64_t> ids;
        for (std::sregex_iterator it(text.begin(), text.end(), iid), end; it != end; ++it) {
            ids.push_back(std::stoull((*it)[1]));
        }
        files.push_back(ids);
    }
    return files;
}

// Counts matching names alone, so it can be polled while the writer is at work without tripping
// over files under other names.
std::size_t published_count(const std::string& folder)
{
    const auto names = entries(folder);
    return std::count_if(names.begin(), names.end(), is_event_file_name);
}

// Tests the condition before the deadline, so it is evaluated at least once; false means it still
// did not hold after the bound.
template <typename Pred>
bool poll(Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

history::options options_for(const std::string& folder)
{
    history::options o;
    o.folder = folder;
    o.modules = 0x400;
    return o;
}

// The lock lets the writer thread log while the test thread reads. take returns a copy and leaves
// the captured lines in place.
class log_capture : public zrlog::isink {
public:
    void write(zrlog::severity_level level, const std::string& message) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.emplace_back(level, message);
    }
    std::vector<std::pair<zrlog::severity_level, std::string>> take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::pair<zrlog::severity_level, std::string>> lines;
};

TEST(writer, events_queued_during_a_turn_form_the_next_file_in_order)
{
    temp_folder dir;
    auto fs = std::make_shared<faulty_file_system>();
    auto w = history::activity_factory::create(options_for(dir.str()), {10ms, fs});

    fs->hold(); // the writer stalls inside its first file
    w->write(numbered(1));
    // Once the first write has been entered its batch is fixed as {1}, so events 2 to 6 can only
    // go into a later file.
    ASSERT_TRUE(fs->wait_for_writes(1, bound));
    for (std::uint64_t i = 2; i <= 6; ++i) {
        w->write(numbered(i));
    }
    fs->release();
    ASSERT_TRUE(poll([&] { return published_count(dir.str()) == 2; }));

    auto files = published(dir.str());
    // File names are random, so the batches are put in order by their first event.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::vector<std::uint64_t>>{{1}, {2, 3, 4, 5, 6}}));
    w.reset();
    // Stopping with nothing queued must not add a third file.
    EXPECT_EQ(entries(dir.str()).size(), 2u);
}

TEST(writer, stop_writes_the_last_batch)
{
    temp_folder dir;
    // The thread is asleep for an hour: only the stop can make it write.
    auto w = history::activity_factory::create(options_for(dir.str()), {std::chrono::hours(1)});
    for (std::uint64_t i = 1; i <= 3; ++i) {
        w->write(numbered(i));
    }
    // Drops the test's handle to the writer; the check right after it relies on the last batch
    // being on disk when this returns.
    w.reset();
    EXPECT_EQ(published(dir.str()), (std::vector<std::vector<std::uint64_t>>{{1, 2, 3}}));
}

TEST(writer, a_full_queue_is_written_before_the_pause_ends)
{
    temp_folder dir;
    history::writer_settings settings{std::chrono::hours(1)};
    settings.wake_bytes = 1024; // about 30 of these events
    auto w = history::activity_factory::create(options_for(dir.str()), settings);
    // At about 30 events per 1024 bytes, 100 events pass the threshold about three times over.
    for (std::uint64_t i = 1; i <= 100; ++i) {
        w->write(numbered(i));
    }
    // Only the queue's size can wake the thread within the hour.
    ASSERT_TRUE(poll([&] { return published_count(dir.str()) >= 1; }));
    w.reset();

    auto files = published(dir.str());
    // How many files appear depends on timing. Sorting them by first event and joining them
    // restores 1 to 100 only if each file holds a consecutive run.
    std::sort(files.begin(), files.end());
    std::vector<std::uint64_t> all;
    for (const auto& f : files) {
        all.insert(all.end(), f.begin(), f.end());
    }
    std::vector<std::uint64_t> expected(100);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(all, expected) << "every event once, in order";
}

TEST(writer, idle_writer_writes_no_file)
{
    temp_folder dir;
    auto w = history::activity_factory::create(options_for(dir.str()), {1ms});
    w.reset();
    EXPECT_TRUE(entries(dir.str()).empty());
}

TEST(writer, full_disk_keeps_the_batch_until_space_returns)
{
    auto sink = std::make_shared<log_capture>();
    zrlog::logger::add_sink(sink);
    temp_folder dir;
    auto fs = std::make_shared<faulty_file_system>();
    // Faults and gate are set before the writer exists, so its first attempt cannot slip past
    // them.
    fs->fail_next_writes(2);
    fs->hold();
    auto w = history::activity_factory::create(options_for(dir.str()), {1ms, fs});

    w->write(numbered(1));
    ASSERT_TRUE(fs->wait_for_writes(1, bound));
    w->write(numbered(2)); // joins the kept batch at the next attempt
    // The counter goes from 2 to 0 over two failed attempts, the first with event 1 alone; the
    // third attempt succeeds and publishes {1, 2}.
    fs->release();
    ASSERT_TRUE(poll([&] { return published_count(dir.str()) == 1; }));
    w.reset();
    // Comes after the stop, so lines logged up to then are captured, and before the assertions
    // that can leave the test early, so the sink does not stay registered for later tests.
    zrlog::logger::clear_sinks();

    EXPECT_EQ(published(dir.str()), (std::vector<std::vector<std::uint64_t>>{{1, 2}}))
        << "no event lost, no partial or duplicate file";
    const auto lines = sink->take();
    ASSERT_EQ(lines.size(), 2u) << "one error for the failing spell, one note when it ends";
    EXPECT_EQ(lines[0].first, zrlog::severity_level::error);
    EXPECT_NE(lines[0].second.find("history::writer - cannot write a monitor event file in " + dir.str()),
              std::string::npos)
        << lines[0].second;
    EXPECT_EQ(lines[1].first, zrlog::severity_level::info);
}

TEST(writer, events_that_cannot_be_written_at_stop_are_reported)
{
    auto sink = std::make_shared<log_capture>();
    zrlog::logger::add_sink(sink);
    temp_folder dir;
    auto fs = std::make_shared<faulty_file_system>();
    // Far more failures than the attempts expected here, so no write succeeds before the writer
    // gives up.
    fs->fail_next_writes(1000);
    auto w = history::activity_factory::create(options_for(dir.str()), {std::chrono::hours(1), fs});
    w->write(numbered(1));
    w->write(numbered(2));
    w.reset();
    zrlog::logger::clear_sinks();

    EXPECT_TRUE(entries(dir.str()).empty());
    const auto lines = sink->take();
    ASSERT_FALSE(lines.empty());
    // Earlier lines may report the failed writes themselves; the count of lost events has to come
    // last.
    EXPECT_EQ(lines.back().second, " history::writer - 2 activity events were lost at stop");
}

TEST(writer, a_long_outage_keeps_only_the_newest_events)
{
    temp_folder dir;
    auto fs = std::make_shared<faulty_file_system>();
    fs->fail_next_writes(2);
    fs->hold();
    history::writer_settings settings{1ms, fs};
    // Five events are waiting after the first failure but three may be kept, so the two oldest, 1
    // and 2, are dropped and {3, 4, 5} is published.
    settings.max_kept_events = 3;
    auto w = history::activity_factory::create(options_for(dir.str()), settings);

    w->write(numbered(1));
    ASSERT_TRUE(fs->wait_for_writes(1, bound));
    for (std::uint64_t i = 2; i <= 5; ++i) {
        w->write(numbered(i));
    }
    fs->release(); // two failed attempts, then the disk has room again
    ASSERT_TRUE(poll([&] { return published_count(dir.str()) == 1; }));
    w.reset();
    EXPECT_EQ(published(dir.str()), (std::vector<std::vector<std::uint64_t>>{{3, 4, 5}}));
}

TEST(writer, missing_folder_drops_batches_until_it_exists_again)
{
    temp_folder dir;
    const std::string folder = dir.str() + "/monitor";
    auto fs = std::make_shared<faulty_file_system>();
    auto w = history::activity_factory::create(options_for(folder), {1ms, fs});

    w->write(numbered(1));
    w.reset(); // the last turn meets no folder and drops the event
    // create_directory returns true only when it makes the folder, so this also shows that the
    // writer did not create it.
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    EXPECT_TRUE(entries(folder).empty());

    // A second writer on the same path; event 1 must not turn up in its output.
    w = history::activity_factory::create(options_for(folder), {1ms, fs});
    w->write(numbered(2));
    ASSERT_TRUE(poll([&] { return published_count(folder) == 1; }));
    w.reset();
    EXPECT_EQ(published(folder), (std::vector<std::vector<std::uint64_t>>{{2}}));
}

TEST(writer, many_producers_lose_nothing_and_keep_each_order)
{
    temp_folder dir;
    auto w = history::activity_factory::create(options_for(dir.str()), {1ms});
    constexpr std::uint64_t producers = 8;
    constexpr std::uint64_t per_producer = 500;
    std::vector<std::thread> threads;
    for (std::uint64_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (std::uint64_t i = 0; i < per_producer; ++i) {
                // Producer and sequence share one number: producer 3, event 42 is 3000042, split
                // again below by division and remainder. The ranges cannot overlap while
                // per_producer stays under 1000000.
                w->write(numbered(p * 1000000 + i));
            }
        });
    }
    // The threads use w by reference, so they must all finish before it is reset.
    for (auto& t : threads) {
        t.join();
    }
    w.reset();

    // Files are named at random, so order only holds within each file; gather
    // per producer and check that every event arrived exactly once.
    std::vector<std::vector<std::uint64_t>> seen(producers);
    for (const auto& file : published(dir.str())) {
        std::vector<std::uint64_t> last(producers, 0);
        // Marks producers already met in this file. Without it the first event of producer 0,
        // whose id is 0, would be compared with the initial 0 and fail.
        std::vector<bool> any(producers, false);
        for (const auto id : file) {
            const auto p = id / 1000000;
            // Stops the test before a damaged id could index past the vectors.
            ASSERT_LT(p, producers);
            if (any[p]) {
                EXPECT_LT(last[p], id) << "order within a file follows the write calls";
            }
            any[p] = true;
            last[p] = id;
            seen[p].push_back(id % 1000000);
        }
    }
    for (std::uint64_t p = 0; p < producers; ++p) {
        std::sort(seen[p].begin(), seen[p].end());
        // With the size right and the sorted values equal to 0 to 499, there can be neither a gap
        // nor a duplicate; checking the size first also keeps the loop's index in range.
        ASSERT_EQ(seen[p].size(), per_producer);
        for (std::uint64_t i = 0; i < per_producer; ++i) {
            EXPECT_EQ(seen[p][i], i);
        }
    }
}

} // namespace
