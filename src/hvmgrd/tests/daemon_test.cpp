/*
 * Runs the manager's application in process against a throwaway folder tree and checks its log,
 * exit statuses and module calls. A factory handed to the application supplies recording modules,
 * while the last two tests build the real set from settings files. The fixture writes a valid
 * configuration first, and a test rewrites it to change what a later start or reload reads.
 * Signals are plain flags set by hand, so no process signal is sent and Run returns once the
 * requests are handled.
 */
#include "hvmgrd/config.h"
#include "hvmgrd/daemon.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the container does with its modules.
struct Journal {
    std::vector<std::string> calls;
};

class FakeModule final : public hvmgrd::Module {
public:
    FakeModule(std::string name, std::shared_ptr<Journal> journal, std::string start_error = {})
        : name_(std::move(name)), journal_(std::move(journal)), start_error_(std::move(start_error))
    {
    }
    common::Error Start() override
    {
        // Recorded before the outcome is decided, so a module that fails to start still leaves its
        // start line in the journal.
        journal_->calls.push_back("start " + name_);
        return start_error_.empty() ? common::Error{} : common::Error(start_error_);
    }
    void Stop() override { journal_->calls.push_back("stop " + name_); }

private:
    std::string name_;
    // Shared with the fixture, because a reload replaces the modules while the test still needs
    // what the old ones recorded.
    std::shared_ptr<Journal> journal_;
    std::string start_error_;
};

// Builds the same three modules in a fixed order, so a journal can be compared as a whole list.
// The failing module is chosen by its bare name, but its error carries the prefixed one: run "run2
// " with failing "rest" gives "cannot run2 rest".
hvmgrd::Modules make_modules(const std::shared_ptr<Journal>& journal, const std::string& run,
                             const std::string& failing = {})
{
    std::vector<std::unique_ptr<hvmgrd::Module>> list;
    for (const char* name : {"monitoring", "rest", "scheduler"}) {
        const std::string full = run + name;
        list.push_back(std::make_unique<FakeModule>(full, journal, name == failing ? "cannot " + full : ""));
    }
    return hvmgrd::Modules(std::move(list));
}

class Daemon : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folders; the removal below clears what an earlier process with the same id may have
        // left.
        root = fs::temp_directory_path() / ("hvmgrd-test-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "etc" / "traffic");
        fs::create_directories(root / "var" / "log");
        folders = common::Folders{(root / "bin").string(), (root / "etc").string(), (root / "var").string(),
                                  "linux"};
        write_config(R"({"rest_service": {"port": 18888, "squid_port": 3128}, "logging": 1})");
    }
    void TearDown() override
    {
        // Logging belongs to the process, not to the fixture, so it is reset before the directory
        // that holds the log file is removed.
        common::ConfigureLogging(nullptr, {}, common::LogLevel::Info);
        fs::remove_all(root);
    }

    void write_config(const std::string& text)
    {
        // Opening truncates, so a second call replaces the whole configuration. The temporary
        // stream is closed at the end of the statement, which puts the text in the file before the
        // daemon reads it.
        std::ofstream(root / "etc" / "traffic" / "hvmgrd.json") << text;
    }

    // The messages of the log, without their time, module and level.
    std::vector<std::string> messages(const std::string& module = "hvmgrd") const
    {
        std::ifstream in(root / "var" / "log" / "hvmgrd.log");
        std::vector<std::string> out;
        // The tag spans the end of the time field, the module and the opening of the level. A line
        // ending in "] [hvmgrd] [INFO] Modules are stopped" therefore yields "INFO Modules are
        // stopped". Lines of other modules and the continuation lines of a multi-line record lack
        // the tag and are skipped.
        const std::string tag = "] [" + module + "] [";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(tag);
            if (at == std::string::npos)
                continue;
            // Searching from behind the tag finds the bracket that closes the level, even when the
            // message itself contains brackets. The text starts two characters later, after the
            // bracket and the space.
            const auto level_end = line.find("] ", at + tag.size());
            out.push_back(line.substr(at + tag.size(), level_end - at - tag.size()) + " " +
                          line.substr(level_end + 2));
        }
        return out;
    }

    // Uses the fixture's folders and identity, with a poll interval of one millisecond so that the
    // loop in Run does not slow the tests.
    hvmgrd::Application application(hvmgrd::ModuleFactory factory)
    {
        return hvmgrd::Application(folders, identity, std::move(factory), 1ms);
    }

    fs::path root;
    common::Folders folders;
    // These values reappear in the expected start-up lines, so a change here must be made in those
    // strings too.
    common::BuildIdentity identity{"7.1.0.3141", "amd64", "linux", "ubuntu18"};
    // GoogleTest builds a new fixture object for each test, so every test begins with an empty
    // journal.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

TEST(Config, LoggingNumberGivesTheLevelOfEveryComponent)
{
    // Only 0, 2 and 3 select a level other than info; 4, 7 and -1 lie outside the known numbers
    // and fall back to it.
    const std::pair<std::int64_t, common::LogLevel> cases[] = {
        {0, common::LogLevel::Debug}, {1, common::LogLevel::Info}, {2, common::LogLevel::Warning},
        {3, common::LogLevel::Error}, {7, common::LogLevel::Info}, {-1, common::LogLevel::Info},
        {4, common::LogLevel::Info},
    };
    for (const auto& [logging, level] : cases)
        EXPECT_EQ(hvmgrd::LevelFromLogging(logging), level) << logging;
}

TEST_F(Daemon, MissingKeysKeepTheirDefaults)
{
    // The file leaves out port and logging, which must stay at 0 and 1, and adds an unknown key,
    // which must not make decoding fail.
    write_config(R"({"rest_service": {"squid_port": 3128}, "extra": true})");
    const auto config = hvmgrd::NewConfig(folders);
    ASSERT_FALSE(config.error);
    EXPECT_EQ(config.value.RestService.Port, 0);
    EXPECT_EQ(config.value.RestService.SquidPort, 3128);
    EXPECT_EQ(config.value.Logging, 1);
}

TEST_F(Daemon, ContainerStartsInOrderAndStopsAtTheFirstError)
{
    // The container only writes to a logger, so the log file has to be set up first for its lines
    // to be read back.
    ASSERT_FALSE(hvmgrd::PrepareLogging(hvmgrd::LogPath(folders), folders).error);
    auto modules = make_modules(journal, "", "rest");
    const auto error = modules.Start();
    EXPECT_EQ(error.message(), "cannot rest");
    // Stop goes through the whole list, so it also reaches rest, whose start failed, and
    // scheduler, which was never started.
    modules.Stop();
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"start monitoring", "start rest", "stop monitoring",
                                                        "stop rest", "stop scheduler"}));
    // Neither "Modules are started" nor the error appears: Start returns before the closing line
    // and leaves reporting the error to its caller.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"INFO Starting modules...", "INFO Stopping all modules...",
                                        "INFO Modules are stopped"}));
}

TEST_F(Daemon, StartsRunsAndStopsWithItsFixedLines)
{
    auto app = application(
        [&](const common::Folders&) { return common::Result<hvmgrd::Modules>{make_modules(journal, "")}; });
    ASSERT_FALSE(app.Start());
    common::Signals signals;
    // Both requests are pending before Run is entered. Had the reload been taken first, the
    // journal below would hold a second round of starts.
    signals.NeedExit = true;
    signals.NeedReload = true; // the exit request is looked at first
    EXPECT_EQ(app.Run(signals), 0);

    const auto lines = messages();
    // Two lines come from the start-up banner and seven from the modules and the shutdown. The CPU
    // count depends on the machine, so the second line is checked only at its two ends.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "INFO Vorquell Halvetra Manager 7.1.0.3141 (amd64, linux, ubuntu18) is starting...");
    EXPECT_TRUE(lines[1].starts_with("INFO Running on ") && lines[1].ends_with(" CPUs")) << lines[1];
    const std::vector<std::string> rest(lines.begin() + 2, lines.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "INFO Starting modules...", "INFO Modules are started",
                        "INFO Vorquell Halvetra Manager 7.1.0.3141 (amd64, ubuntu18) is started",
                        "INFO Got signal to exit, exiting...", "INFO Stopping all modules...",
                        "INFO Modules are stopped", "INFO Vorquell Halvetra Manager is stopped"}));
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"start monitoring", "start rest", "start scheduler",
                                                        "stop monitoring", "stop rest", "stop scheduler"}));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // read for the group, nothing for others.
    struct stat info {};
    ASSERT_EQ(::stat((root / "var" / "log" / "hvmgrd.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(Daemon, ModuleFailuresAtStartEndWithAFailureStatus)
{
    {
        // The factory itself fails here, so no module exists and the journal stays empty for the
        // second half of the test.
        auto app = application([](const common::Folders&) {
            return common::Result<hvmgrd::Modules>{{}, common::Error("monitor.json: no such file")};
        });
        EXPECT_EQ(app.Start(), hvmgrd::Application::exit_failure);
    }
    auto lines = messages();
    // The banner, the CPU line and the error make three; "Starting modules..." is missing because
    // the container was never reached.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "ERROR Cannot create modules: monitor.json: no such file");

    {
        auto app = application([&](const common::Folders&) {
            return common::Result<hvmgrd::Modules>{make_modules(journal, "", "scheduler")};
        });
        EXPECT_EQ(app.Start(), hvmgrd::Application::exit_failure);
    }
    lines = messages();
    // Four lines, not seven: the second application began the log afresh. They are the banner, the
    // CPU line, "Starting modules..." and the error.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "ERROR Cannot start modules: cannot scheduler");
    // Modules that had started are not stopped.
    EXPECT_EQ(journal->calls,
              (std::vector<std::string>{"start monitoring", "start rest", "start scheduler"}));
}

TEST_F(Daemon, ReloadTruncatesTheLogRereadsTheLevelAndBuildsNewModules)
{
    // Declared before the application because the factory captures it by reference and is called
    // again from inside Run.
    common::Signals signals;
    int runs = 0;
    auto app = application([&](const common::Folders&) {
        ++runs;
        // The second call comes from the reload. Asking for the exit here lets Run finish the
        // reload, start the new modules and leave on a later pass; without it the loop would not
        // end.
        if (runs == 2) {
            common::GetLogger("hvmgrd").Warning("second run built");
            signals.NeedExit = true;
        }
        return common::Result<hvmgrd::Modules>{make_modules(journal, "run" + std::to_string(runs) + " ")};
    });
    ASSERT_FALSE(app.Start());
    // Written after Start, so the first run logs at level 1 (info) and only the reload sees level
    // 2 (warning).
    write_config(R"({"logging": 2})");
    signals.NeedReload = true;
    EXPECT_EQ(app.Run(signals), 0);
    // Run clears the request when it takes it; otherwise one signal would reload again and again.
    EXPECT_FALSE(signals.NeedReload);

    // Only the lines since the reload, at the new level.
    EXPECT_EQ(messages(), (std::vector<std::string>{"WARNING second run built"}));
    // The first run is stopped completely before a module of the second starts, so the two never
    // run side by side. The exit request then stops the second run.
    EXPECT_EQ(journal->calls,
              (std::vector<std::string>{"start run1 monitoring", "start run1 rest", "start run1 scheduler",
                                        "stop run1 monitoring", "stop run1 rest", "stop run1 scheduler",
                                        "start run2 monitoring", "start run2 rest", "start run2 scheduler",
                                        "stop run2 monitoring", "stop run2 rest", "stop run2 scheduler"}));
}

TEST_F(Daemon, FailedReloadsEndTheDaemonWithAFailureStatus)
{
    // Each row makes the second build fail in one way: an error from the factory itself, or a
    // module whose start fails. The expected lines differ because only the second case gets as far
    // as starting modules.
    const struct {
        const char* name;
        const char* failing_module;
        const char* factory_error;
        std::vector<std::string> expected;
    } cases[] = {
        {"modules cannot be built",
         "",
         "reports.json: bad",
         {"ERROR Cannot create modules: reports.json: bad", "INFO Vorquell Halvetra Manager is stopped"}},
        {"a module cannot start",
         "rest",
         "",
         {"INFO Starting modules...", "ERROR Cannot reaload modules: cannot rest",
          "INFO Vorquell Halvetra Manager is stopped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        auto app = application([&](const common::Folders&) {
            // The increment stands left of the && and so counts each call, whichever row is
            // running. Call 1 belongs to Start and must succeed; call 2 is the reload.
            if (++runs == 2 && *c.factory_error)
                return common::Result<hvmgrd::Modules>{{}, common::Error(c.factory_error)};
            return common::Result<hvmgrd::Modules>{
                make_modules(journal, "", runs == 2 ? c.failing_module : "")};
        });
        ASSERT_FALSE(app.Start());
        common::Signals signals;
        signals.NeedReload = true;
        EXPECT_EQ(app.Run(signals), hvmgrd::Application::exit_failure);
        // Neither case lists "Stopping all modules...", so modules of the new run that did start
        // are not stopped after a failed reload.
        EXPECT_EQ(messages(), c.expected) << "the log holds only the lines since the reload";
    }
}

TEST_F(Daemon, ReloadWithABrokenConfigurationIsToldInTheLogAndOnStandardError)
{
    auto app = application(
        [&](const common::Folders&) { return common::Result<hvmgrd::Modules>{make_modules(journal, "")}; });
    ASSERT_FALSE(app.Start());
    // A string where an integer is expected makes decoding fail, although the same file was valid
    // when Start read it.
    write_config(R"({"logging": "debug"})");
    common::Signals signals;
    signals.NeedReload = true;
    // Capturing begins just before Run, so what Start may have printed stays out of the
    // comparison.
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.Run(signals), hvmgrd::Application::exit_failure);
    // Both outputs carry this same sentence: standard error shows it bare with a newline, the log
    // puts the level in front.
    const std::string line =
        "Exiting. Cannot open configuration: cannot decode JSON string into field 'logging' "
        "of type integer in file '" +
        (root / "etc" / "traffic" / "hvmgrd.json").string() + "'";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "\n");
    const auto lines = messages();
    // Looked up anywhere in the log, since only the final line has a fixed place.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR " + line), lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO Vorquell Halvetra Manager is stopped");
}

TEST_F(Daemon, NewModulesLogsTheConfigurationAsIndentedJson)
{
    // With monitor.json in place the first build gets past the monitoring settings and fails on
    // reports.json; writing that file next lets the second build succeed.
    std::ofstream(root / "etc" / "traffic" / "monitor.json") << R"({"update_interval": 1})";
    ASSERT_FALSE(hvmgrd::PrepareLogging(hvmgrd::LogPath(folders), folders).error);
    // The scheduler reads the report jobs too.
    EXPECT_EQ(hvmgrd::NewModules(folders).error.message(),
              "open " + (root / "etc" / "traffic" / "reports.json").string() + ": No such file or directory");
    std::ofstream(root / "etc" / "traffic" / "reports.json") << R"({"jobs": []})";
    const auto modules = hvmgrd::NewModules(folders);
    ASSERT_FALSE(modules.error) << modules.error.message();
    EXPECT_EQ(modules.value.size(), 3u);
    common::ConfigureLogging(nullptr, {}, common::LogLevel::Info);
    std::ifstream in(root / "var" / "log" / "hvmgrd.log");
    // Read as one string because the JSON record spans several lines, of which messages() would
    // return only the first. The bracket that ends the expected text is the start of the next
    // record.
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    // The modules, built next, log their own lines after it.
    EXPECT_NE(log.find("] [hvmgrd] [INFO] Successfully deserialized module configuration file '{\n"
                       "  \"rest_service\": {\n"
                       "    \"port\": 18888,\n"
                       "    \"squid_port\": 3128\n"
                       "  },\n"
                       "  \"logging\": 1\n"
                       "}'\n["),
              std::string::npos)
        << log;
    // These lines are logged under the modules' own names, so messages() with its default module
    // would pass over them.
    EXPECT_NE(log.find("] [monitoring] [INFO] New monitoring controller created successfully.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] [scheduler] [INFO] New scheduling controller created successfully.\n"),
              std::string::npos);
}

TEST_F(Daemon, NewModulesFailsWithoutTheMonitoringSettings)
{
    // Both monitor.json and reports.json are absent, and the error names the first: the monitoring
    // settings are read before the report jobs.
    const auto modules = hvmgrd::NewModules(folders);
    ASSERT_TRUE(modules.error);
    EXPECT_EQ(modules.error.message(),
              "open " + (root / "etc" / "traffic" / "monitor.json").string() + ": No such file or directory");
}

} // namespace
