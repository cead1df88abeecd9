/*
 * Checks log formatting, message patterns, per-name levels and concurrent writing. Some tests call
 * the formatting functions directly. The logger tests install an output through ConfigureLogging,
 * write through GetLogger, then inspect what reached the output. That configuration belongs to the
 * whole process, so those tests detach their output at the end by configuring a null one.
 */
#include "common/logging.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace {

// Keeps each written line in memory so that a test can examine it. Write takes the lock because
// the logging interface may be used from several threads; the test here reads the lines without
// it, after its own logging is done.
class MemoryOutput final : public common::LogOutput {
public:
    void Write(std::string_view line) override
    {
        std::lock_guard guard(lock);
        lines.emplace_back(line);
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// Trailing zeros of the three-digit fraction are dropped: 120 gives ".12", 100 gives ".1" and 5
// gives ".005", where the leading zeros must stay. With 0 milliseconds the point goes too.
TEST(LogLine, TimeTrimsTheMilliseconds)
{
    std::tm when{};
    // std::tm counts years from 1900 and months from 0, so 119 and 2 stand for March 2019.
    when.tm_year = 2019 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 14;
    when.tm_min = 3;
    when.tm_sec = 7;
    const std::pair<int, const char*> cases[] = {
        {120, "2019-Mar-05 14:03:07.12"}, {0, "2019-Mar-05 14:03:07"},       {5, "2019-Mar-05 14:03:07.005"},
        {100, "2019-Mar-05 14:03:07.1"},  {999, "2019-Mar-05 14:03:07.999"}, {50, "2019-Mar-05 14:03:07.05"},
    };
    for (const auto& [milliseconds, expected] : cases)
        EXPECT_EQ(common::FormatLogTime(when, milliseconds), expected) << milliseconds;

    // Month 11 is the last valid index, and midnight shows that zero fields are still padded to
    // two digits.
    when.tm_mon = 11;
    when.tm_mday = 31;
    when.tm_hour = 0;
    when.tm_min = 0;
    when.tm_sec = 0;
    EXPECT_EQ(common::FormatLogTime(when, 0), "2019-Dec-31 00:00:00");
}

TEST(LogLine, HasTimeModuleLevelAndMessage)
{
    // The newline is part of the formatted line, so an output can write the line as it comes.
    EXPECT_EQ(common::FormatLogLine("2019-Mar-05 14:03:07.12", "hvmgrd", common::LogLevel::Info,
                                    "Running on 4 CPUs"),
              "[2019-Mar-05 14:03:07.12] [hvmgrd] [INFO] Running on 4 CPUs\n");
    const std::pair<common::LogLevel, const char*> names[] = {
        {common::LogLevel::Critical, "CRITICAL"}, {common::LogLevel::Error, "ERROR"},
        {common::LogLevel::Warning, "WARNING"},   {common::LogLevel::Notice, "NOTICE"},
        {common::LogLevel::Info, "INFO"},         {common::LogLevel::Debug, "DEBUG"},
    };
    for (const auto& [level, name] : names)
        EXPECT_EQ(common::LogLevelName(level), std::string(name));
}

// Arguments fill the verbs from left to right. A verb with no argument left stays as written, and
// surplus arguments are ignored. Control bytes in text arguments and error messages become \x and
// two hex digits, so one message cannot spread over several lines; Verbatim opts out of that, and
// UTF-8 bytes pass unchanged.
TEST(LogMessage, FillsThePatternAndEscapesOutsideText)
{
    const struct {
        std::string formatted;
        const char* expected;
    } cases[] = {
        {common::FormatMessage("Running on %v CPUs", {16}), "Running on 16 CPUs"},
        {common::FormatMessage("Read %d events from '%s'", {3, "a.monitor"}),
         "Read 3 events from 'a.monitor'"},
        {common::FormatMessage("100%% of %s", {"x"}), "100% of x"},
        {common::FormatMessage("missing %s and %d", {"one"}), "missing one and %d"},
        {common::FormatMessage("trailing %", {}), "trailing %"},
        {common::FormatMessage("%x stays", {"unused"}), "%x stays"},
        {common::FormatMessage("user '%s'", {"bob\n[2019-Mar-05 14:03:07] [hvmgrd] [INFO] forged"}),
         "user 'bob\\x0a[2019-Mar-05 14:03:07] [hvmgrd] [INFO] forged'"},
        {common::FormatMessage("%s", {"tab\tcr\rdel\x7f"}), "tab\\x09cr\\x0ddel\\x7f"},
        {common::FormatMessage("%v", {common::Error("bad\nerror")}), "bad\\x0aerror"},
        {common::FormatMessage("'%s'", {common::Verbatim{"{\n  \"a\": 1\n}"}}), "'{\n  \"a\": 1\n}'"},
        {common::FormatMessage("%v/%v", {true, std::string("caf\xc3\xa9")}), "true/caf\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.formatted, c.expected);
}

TEST(Loggers, ShareOneOutputAndKeepALevelEach)
{
    auto output = std::make_shared<MemoryOutput>();
    common::ConfigureLogging(output, {"alpha", "beta"}, common::LogLevel::Warning);
    auto& alpha = common::GetLogger("alpha");
    // The same name must give the same object, since callers keep the reference across later
    // configuration calls, as this test does with alpha.
    EXPECT_EQ(&alpha, &common::GetLogger("alpha"));
    alpha.Info("dropped");
    alpha.Warning("kept %d", 1);
    alpha.Critical("kept %d", 2);
    EXPECT_FALSE(alpha.IsEnabledFor(common::LogLevel::Notice));
    EXPECT_TRUE(alpha.IsEnabledFor(common::LogLevel::Error));

    // Only beta is named here, so alpha keeps its Warning level and its later Info is still
    // dropped.
    common::ConfigureLogging(output, {"beta"}, common::LogLevel::Debug);
    common::GetLogger("beta").Debug("debug of %s", "beta");
    alpha.Info("still dropped");

    // The optional fraction must end in a nonzero digit, which matches the trimming of zeros. It
    // is group 1, so name, level and message are groups 2 to 4.
    const std::regex line_form(
        R"(\[\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,2}[1-9])?\] \[(\w+)\] \[([A-Z]+)\] (.*)\n)");
    std::vector<std::string> seen;
    for (const auto& line : output->lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_form)) << line;
        seen.push_back(match[2].str() + " " + match[3].str() + " " + match[4].str());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha WARNING kept 1", "alpha CRITICAL kept 2",
                                              "beta DEBUG debug of beta"}));

    // With a null output even a Critical message goes nowhere, and the count stays at the three
    // lines seen before.
    common::ConfigureLogging(nullptr, {}, common::LogLevel::Info);
    alpha.Critical("no output, nothing written");
    EXPECT_EQ(output->lines.size(), 3u);
}

// Eight threads write 200 lines each to one file, so 1600 whole lines are expected. A line mixed
// with another would fail the suffix check, and a lost one would change the count.
TEST(Loggers, LinesFromManyThreadsStayWhole)
{
    const auto path =
        std::filesystem::temp_directory_path() / ("common-log-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path);
    // This line would fail the suffix check below if opening the log kept it.
    std::ofstream(path) << "old content that a truncating open removes\n";
    auto file = common::LogFile::Open(path.string(), 0640, true);
    ASSERT_FALSE(file.error) << file.error.message();
    common::ConfigureLogging(file.value, {"threads"}, common::LogLevel::Info);

    // A long payload makes each write large enough for interleaving to show.
    const std::string payload(3000, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                common::GetLogger("threads").Info("%s", payload);
        });
    for (auto& thread : threads)
        thread.join();
    // The output is detached before the file is closed, so no logger still points at a closed
    // file.
    common::ConfigureLogging(nullptr, {}, common::LogLevel::Info);
    file.value->Close();

    std::ifstream in(path);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_TRUE(line.ends_with("] [threads] [INFO] " + payload)) << line.substr(0, 80);
    }
    EXPECT_EQ(count, 1600);
    std::filesystem::remove(path);
}

} // namespace
