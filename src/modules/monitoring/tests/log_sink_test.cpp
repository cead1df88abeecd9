/*
 * Drives the log sink from its queue to its two outputs, an access log file and a local system log
 * socket. A run starts the sink, sends one batch, closes the queue and waits for the sink to
 * finish before anything is checked. FakeSyslog stands at the other end of the socket, and the
 * captured log shows what the sink says about its own work. The last tests use the system log
 * writer without a sink, for reconnecting and for the layout of a line.
 */
#include "monitoring/log_sink.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace monitoring_test;
using monitoring::AccessLogConfig;
using monitoring::Batch;
using monitoring::BatchQueue;
using monitoring::SysLogConfig;

// A local system log daemon's socket that keeps what it receives.
class FakeSyslog {
public:
    // Binding creates the socket file and fails if the path exists, so a second daemon on the same
    // path needs the old file removed first. The check is an EXPECT because the fatal ASSERT
    // macros cannot be used in a constructor.
    explicit FakeSyslog(std::string path) : path_(std::move(path))
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Five seconds without a message end a receive() with an empty string, so a lost message
        // fails a test instead of hanging it.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~FakeSyslog() { ::close(fd_); }
    std::string receive()
    {
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The same arguments are used again to build the expected lines, so a test compares the output
// with ToLogString of an equal record. The iid also ends up in the URL: iid 3 gives "q=3".
monitoring::SurfingRecord record(std::int64_t module, std::uint64_t iid)
{
    monitoring::MonitoringEvent e;
    e.Iid = static_cast<std::int64_t>(iid);
    e.Module = module;
    e.Method = 1;
    e.Url = "http://site.example/path/x?q=" + std::to_string(iid);
    e.Host = "site.example";
    e.Referer = "http://ref.example/from";
    monitoring::SurfingRecord r;
    r.Init(e, "node", false);
    return r;
}

class Sink : public testing::Test {
protected:
    void SetUp() override { use_utc(); }

    void run(const AccessLogConfig& file, const SysLogConfig& sys,
             std::vector<monitoring::SurfingRecord> records, std::vector<std::string> sockets = {})
    {
        BatchQueue queue(monitoring::queue_capacity);
        monitoring::WaitGroup group;
        auto sink = monitoring::NewLogSink(access_log(), file, sys, queue, group, std::move(sockets));
        // A failed start ends only this helper, not the test that called it; the checks after
        // run() are still carried out.
        ASSERT_FALSE(sink->Start());
        auto batch = std::make_shared<Batch>();
        batch->Records = std::move(records);
        queue.Send(batch);
        // Closing after the send lets the sink finish the waiting batch and stop. Without it
        // Wait() would have no end to wait for, and the files could be read too early.
        queue.Close();
        group.Wait();
    }

    std::string access_log() const { return dir.str() + "/access.log"; }

    TempDir dir;
    CapturedLog log;
};

TEST_F(Sink, WithBothOutputsOffItOpensNothing)
{
    run({}, {}, {record(1024, 1), record(4, 2)});
    EXPECT_FALSE(fs::exists(access_log()));
    EXPECT_TRUE(log.contains("DEBUG Log sink: received 2 events "));
    EXPECT_FALSE(log.contains("DEBUG Wrote 2 events to access log"));
    EXPECT_TRUE(log.contains("INFO Log sink stopped"));
}

TEST_F(Sink, EachOutputKeepsItsModulesAndItsUrlParts)
{
    FakeSyslog daemon(dir.str() + "/log.sock");
    AccessLogConfig file;
    file.Enable = true;
    file.StoreCategories = true;
    file.StorePath = true;
    file.StoreQuery = true;
    SysLogConfig sys;
    sys.Enable = true;
    sys.StoreCategories = true;
    sys.StoreAdblock = true;
    write_file(access_log(), "earlier line\n");
    // Module 1024 goes to both outputs, 4 to the system log alone, and 8 to neither, since no
    // option set above admits it. The daemon must already be bound, because the sink connects when
    // it starts.
    run(file, sys, {record(1024, 1), record(4, 2), record(8, 3)}, {daemon.path()});

    const auto text = read_file(access_log());
    const auto first = record(1024, 1);
    EXPECT_EQ(text, "earlier line\n" + first.ToLogString(true, true));
    EXPECT_NE(text.find(" http://site.example/path/x?q=1 http://ref.example/from\n"), std::string::npos);

    // The priority is the facility times eight plus the severity: daemon is 3 and info is 6, so 3
    // * 8 + 6 = 30. The time stamp between it and the tag varies and is not compared.
    const std::string prefix = "<30>";
    const std::string tag = " halvetra[" + std::to_string(::getpid()) + "]: ";
    for (const auto& expected : {record(1024, 1), record(4, 2)}) {
        const std::string message = daemon.receive();
        ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
        const auto at = message.find(tag);
        ASSERT_NE(at, std::string::npos) << message;
        // The syslog section writes neither path nor query.
        EXPECT_EQ(message.substr(at + tag.size()), expected.ToLogString(false, false));
    }
    EXPECT_TRUE(log.contains("DEBUG Wrote 1 events to access log"));
    EXPECT_TRUE(log.contains("DEBUG Wrote 2 events to sys log"));
}

TEST_F(Sink, TheAccessLogIsPrivateAndAppendedAcrossRuns)
{
    AccessLogConfig file;
    file.Enable = true;
    file.StoreClean = true;
    ::umask(0);
    // With the mask at 0 nothing is taken off the mode the sink asks for, so the 0640 found below
    // is its own choice. The second run must append and leave that mode alone.
    run(file, {}, {record(2, 1)});
    ::umask(022);
    run(file, {}, {record(2, 2)});
    EXPECT_EQ(read_file(access_log()),
              record(2, 1).ToLogString(false, false) + record(2, 2).ToLogString(false, false));
    struct stat info {};
    ASSERT_EQ(::stat(access_log().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(Sink, StartFailsWithoutItsOutputs)
{
    BatchQueue queue(monitoring::queue_capacity);
    monitoring::WaitGroup group;
    AccessLogConfig file;
    file.Enable = true;
    auto no_folder = monitoring::NewLogSink(dir.str() + "/none/access.log", file, {}, queue, group);
    auto error = no_folder->Start();
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find("No such file or directory"), std::string::npos) << error.message();

    SysLogConfig sys;
    sys.Enable = true;
    auto no_daemon = monitoring::NewLogSink(access_log(), {}, sys, queue, group, {dir.str() + "/no.sock"});
    error = no_daemon->Start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "Unix syslog delivery error: No such file or directory");
}

TEST_F(Sink, AFailedSysLogWriteIsLogged)
{
    auto daemon = std::make_unique<FakeSyslog>(dir.str() + "/log.sock");
    SysLogConfig sys;
    sys.Enable = true;
    sys.StoreCategories = true;
    BatchQueue queue(monitoring::queue_capacity);
    monitoring::WaitGroup group;
    auto sink = monitoring::NewLogSink(access_log(), {}, sys, queue, group, {daemon->path()});
    ASSERT_FALSE(sink->Start());
    // The system log goes away after the sink connected to it.
    const auto path = daemon->path();
    // Closing the socket leaves its file behind, so the file is removed too; that is what makes
    // the error "No such file or directory". The path was copied before, as path() returns a
    // reference into the daemon.
    daemon.reset();
    fs::remove(path);
    auto batch = std::make_shared<Batch>();
    batch->Records = {record(1024, 1), record(1024, 2)};
    queue.Send(batch);
    queue.Close();
    group.Wait();
    EXPECT_TRUE(log.contains("ERROR Could not write 2 of 2 events to sys log: Unix syslog delivery error: No "
                             "such file or directory"));
    EXPECT_TRUE(log.contains("DEBUG Wrote 0 events to sys log"));
}

TEST(SysLogWriter, ReconnectsOnceWhenTheDaemonWasRestarted)
{
    TempDir dir;
    const std::string path = dir.str() + "/log.sock";
    auto daemon = std::make_unique<FakeSyslog>(path);
    monitoring::SysLogImpl writer({path});
    ASSERT_FALSE(writer.New());
    EXPECT_FALSE(writer.Info("one"));
    EXPECT_NE(daemon->receive().find("]: one\n"), std::string::npos);

    daemon.reset();
    fs::remove(path);
    daemon = std::make_unique<FakeSyslog>(path);
    // The writer is still connected to the old socket, so it has to connect again and send "two"
    // itself. With no daemon to return to, "three" below comes back as an error.
    EXPECT_FALSE(writer.Info("two"));
    EXPECT_NE(daemon->receive().find("]: two\n"), std::string::npos);

    daemon.reset();
    fs::remove(path);
    EXPECT_TRUE(writer.Info("three"));
}

TEST(SysLogFormat, PriorityStampTagAndOneLineFeed)
{
    use_utc();
    // A text that ends in a line feed gets no second one, while "x" gets its first. The day is
    // padded with a space to two places.
    EXPECT_EQ(monitoring::SysLogImpl::Format("hello\n", 0, 42), "<30>Jan  1 00:00:00 halvetra[42]: hello\n");
    EXPECT_EQ(monitoring::SysLogImpl::Format("x", 1700000000, 7), "<30>Nov 14 22:13:20 halvetra[7]: x\n");
}

} // namespace
