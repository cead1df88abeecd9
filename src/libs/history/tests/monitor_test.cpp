/*
 * Checks how monitor publishes a batch as one file: the text goes to the work file monitor.now,
 * which is then renamed to a unique name. Tests run on a temporary folder and inspect what is left
 * there after each call. write returns an error code, so EXPECT_FALSE on it means success.
 */
#include "history/monitor.h"
#include "hv_test/require_peer.h"
#include "test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using history::batch;
using history::event;
using history::monitor;
using history::test::entries;
using history::test::faulty_file_system;
using history::test::is_event_file_name;
using history::test::read_all;
using history::test::temp_folder;

batch two_events()
{
    event a;
    a.iid = 1;
    a.url = "http://a.example/";
    event b;
    b.iid = 2;
    b.url = "http://b.example/";
    return {a, b};
}

TEST(monitor, publishes_one_file_under_a_uuid_name)
{
    temp_folder dir;
    const batch events = two_events();
    std::string expected;
    history::event_convertor::to_json(events, expected);

    // A new monitor and the same events each round: a name taken from the content or from a
    // counter in the object would repeat and overwrite the earlier file.
    for (int round = 1; round <= 3; ++round) {
        monitor m(dir.str());
        EXPECT_FALSE(m.write(events));
    }
    const auto names = entries(dir.str());
    ASSERT_EQ(names.size(), 3u) << "one file per batch, no monitor.now left";
    for (const auto& name : names) {
        EXPECT_TRUE(is_event_file_name(name)) << name;
        EXPECT_EQ(read_all(dir.str() + "/" + name), expected);
        struct stat st {};
        ASSERT_EQ(::stat((dir.str() + "/" + name).c_str(), &st), 0);
        // The mask drops the file type bits. 0640 lets the owner write and the group read, and
        // gives others nothing.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

TEST(monitor, empty_batch_writes_nothing)
{
    temp_folder dir;
    monitor m(dir.str());
    // Success without a file, not a document with an empty list.
    EXPECT_FALSE(m.write({}));
    EXPECT_TRUE(entries(dir.str()).empty());
}

// The constructor throws, before there is any batch to write. writer::write_batch relies on this
// to tell a missing folder, where it drops the events, from a failed write, where it keeps them.
TEST(monitor, missing_folder_is_refused)
{
    temp_folder dir;
    for (const std::string& folder : {dir.str() + "/absent", std::string()}) {
        try {
            monitor m(folder);
            FAIL() << "no error for '" << folder << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "history::monitor - the monitor folder either does not exist or is not accessible");
        }
    }
}

TEST(monitor, failed_write_publishes_nothing_and_leaves_no_work_file)
{
    temp_folder dir;
    auto fs = std::make_shared<faulty_file_system>();
    monitor m(dir.str(), fs);

    fs->fail_next_writes(1);
    EXPECT_EQ(m.write(two_events()), std::errc::no_space_on_device);
    EXPECT_TRUE(entries(dir.str()).empty()) << "the half-written monitor.now is removed";

    // Here the work file is already complete when the rename fails, and it must be removed all the
    // same.
    fs->fail_next_renames(1);
    EXPECT_EQ(m.write(two_events()), std::errc::permission_denied);
    EXPECT_TRUE(entries(dir.str()).empty());

    // The same monitor works again once the faults are used up, so a failure leaves no lasting
    // state in it.
    EXPECT_FALSE(m.write(two_events()));
    EXPECT_EQ(entries(dir.str()).size(), 1u);
}

TEST(monitor, stale_work_file_is_replaced)
{
    temp_folder dir;
    {
        // The inner scope closes the stream, so the old bytes are on file before the monitor
        // starts.
        std::ofstream stale(dir.str() + "/monitor.now");
        stale << "half a document from a crash, longer than the new one ..................";
    }
    ::chmod((dir.str() + "/monitor.now").c_str(), 0666);
    monitor m(dir.str());
    EXPECT_FALSE(m.write(two_events()));
    const auto names = entries(dir.str());
    ASSERT_EQ(names.size(), 1u);
    std::string expected;
    history::event_convertor::to_json(two_events(), expected);
    EXPECT_EQ(read_all(dir.str() + "/" + names[0]), expected);
    struct stat st {};
    ASSERT_EQ(::stat((dir.str() + "/" + names[0]).c_str(), &st), 0);
    // Opening an existing file keeps its mode, so merely overwriting the old one would have left
    // 0666 here.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(local_file_system, reports_a_full_device)
{
    // /dev/full fails every write with "no space left", as a full disk does.
    HV_REQUIRE_PEER(::access("/dev/full", W_OK) == 0, "a writable /dev/full");
    // Called directly and not through a monitor, which writes to a work file in its own folder and
    // could not be pointed at the device.
    const auto ec = history::local_file_system()->write_file("/dev/full", std::string(100000, 'x'));
    EXPECT_EQ(ec, std::errc::no_space_on_device);
}

} // namespace
