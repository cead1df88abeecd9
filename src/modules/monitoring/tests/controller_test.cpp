/*
 * A whole monitoring controller runs here on a temporary folder tree: event files dropped into
 * var/monitor go in, and access log lines, renamed files and log messages come out. The
 * configuration has to be written before the controller is built, and the monitor folder has to
 * exist before Start. The work happens in background tasks, so the test waits for the output and
 * stops the controller before it looks at the files.
 */
#include "monitoring/controller.h"
#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace monitoring_test;

class Pipeline : public testing::Test {
protected:
    void SetUp() override
    {
        use_utc();
        // var/db is left out, and EventFilesBecomeAccessLogLines relies on that to keep its SQLite
        // store from opening.
        fs::create_directories(dir.path() / "var" / "monitor");
        fs::create_directories(dir.path() / "var" / "log");
    }

    void configure(const std::string& text)
    {
        write_file(dir.path() / "etc" / "traffic" / "monitor.json", text);
    }

    // The controller is built but not started, so a test can tell a failure to build from a
    // failure to start.
    common::Result<std::unique_ptr<monitoring::Controller>> make()
    {
        return monitoring::NewController(dir.str() + "/bin", dir.str() + "/etc", dir.str() + "/var", "linux");
    }

    fs::path monitor() const { return dir.path() / "var" / "monitor"; }
    // The file is read afresh on each call, so a polling test sees the lines added since.
    std::string access_log() const { return read_file(dir.path() / "var" / "log" / "access.log"); }

    TempDir dir;
    CapturedLog log{common::LogLevel::Info};
};

TEST_F(Pipeline, EventFilesBecomeAccessLogLines)
{
    // A store that cannot be opened (no db folder): the persistent stage's
    // files stay for it.
    configure(
        R"({"update_interval": 1, "accesslog": {"enable": true, "store_categories": true, "store_path": true},
                  "persistent": {"enable": true, "active": "sqlite3"}})");
    auto controller = make();
    ASSERT_FALSE(controller.error) << controller.error.message();
    write_file(monitor() / "a.monitor", event_file(events(3, 1)));
    // The iid is a text where the decoder wants an integer, so the whole file is refused.
    write_file(monitor() / "b.monitor", "{\"events\": [{\"iid\": \"broken\"}]}");
    write_file(monitor() / "monitor.now", "{\"events\": [");
    // Start returns an error, so false means success. Files a and b are already waiting at this
    // point while c arrives later, which covers both the files found at the start and those found
    // by a later scan.
    ASSERT_FALSE(controller.value->Start());
    write_file(monitor() / "c.monitor", event_file(events(2, 10)));

    // Counting line ends leaves out a line that is only partly written.
    const auto lines = [&] {
        const auto text = access_log();
        return std::count(text.begin(), text.end(), '\n');
    };
    // a.monitor brings 3 events and c.monitor 2, hence 5 lines. The broken file and the unfinished
    // monitor.now add none.
    ASSERT_TRUE(wait_for([&] { return lines() == 5; })) << access_log();
    controller.value->Stop();

    const auto text = access_log();
    // The sample URL ends in ?x=1, but store_query is not switched on, so the line stops at the
    // path.
    EXPECT_NE(text.find(" http://www.example.co.uk/a/b.html -\n"), std::string::npos) << text;
    // Read once, kept for the database sink to come; the broken file is set aside.
    EXPECT_TRUE(fs::exists(monitor() / "a.monitor.p"));
    EXPECT_TRUE(fs::exists(monitor() / "c.monitor.p"));
    EXPECT_TRUE(fs::exists(monitor() / "bad" / "b.monitor"));
    // The name does not end in .monitor, so the file still being written is left alone.
    EXPECT_TRUE(fs::exists(monitor() / "monitor.now"));

    const auto info = log.messages_at("INFO");
    // Every task has ended before the last two lines.
    const std::vector<std::string> tail(info.end() - 2, info.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Sinks stopped", "Monitoring controller stopped"}))
        << testing::PrintToString(info);
    // Only presence is checked, since several tasks log at once and their order can vary. The
    // texts must match the logged lines letter for letter.
    for (const char* line :
         {"Configuring sources and sinks...", "New monitoring controller created successfully.",
          "Starting the monitoring controller", "Starting monitoring controller dispatch loop",
          "Monitoring contoller started", "Monitoring controller dispatcher running...",
          "Stopping monitoring controller", "Stopping realtime file event source",
          "Monitoring controller dispatcher stopping...", "Exiting file source loop", "Log sink stopped",
          "Monitoring controller dispatcher stopped", "Waiting for other sinks to stop"})
        EXPECT_TRUE(log.contains(std::string("INFO ") + line)) << line;
}

TEST_F(Pipeline, BuildAndStartFailures)
{
    // No configuration has been written yet, so building is what fails.
    auto missing = make();
    ASSERT_TRUE(missing.error);
    EXPECT_NE(missing.error.message().find("monitor.json: No such file or directory"), std::string::npos);

    configure(R"({"update_interval": 1})");
    // The configuration is valid, so a missing monitor folder comes to light only in Start.
    fs::remove(monitor());
    auto controller = make();
    ASSERT_FALSE(controller.error);
    auto error = controller.value->Start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "stat " + monitor().string() + ": No such file or directory");
    // Stopping what did start ends every task.
    controller.value->Stop();

    configure(R"({"update_interval": 1, "syslog": {"enable": true}})");
    // With the folder back, the syslog socket is the only thing left to fail.
    fs::create_directories(monitor());
    monitoring::ControllerOptions options;
    // A path that does not exist makes the failure independent of any syslog service on the
    // machine.
    options.SyslogSockets = {dir.str() + "/none.sock"};
    auto no_syslog = monitoring::NewController("", dir.str() + "/etc", dir.str() + "/var", "linux", options);
    ASSERT_FALSE(no_syslog.error);
    EXPECT_TRUE(no_syslog.value->Start());
    // Dropped without Stop, as the daemon does when a module fails to start.
}

} // namespace
