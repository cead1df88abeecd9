/*
 * Checks the logger from the logging macros down to the sinks: level filtering, optional file
 * information, failing sinks and the text of the log file. A record collects streamed text and
 * reaches the registered sinks once it is complete. The sinks, the minimum level and the file
 * information switch are static state shared by the whole process, so the fixture resets them
 * around each test.
 */
#include "kernel_daemon/zrlog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

struct captured {
    zrlog::severity_level level;
    std::string message;
};

// Keeps the messages in arrival order, so a test can check both their count and their content. The
// test holds its own shared handle and can still read the lines after the logger has dropped the
// sink.
class capture_sink : public zrlog::isink {
public:
    void write(zrlog::severity_level level, const std::string& message) override
    {
        lines.push_back({level, message});
    }
    std::vector<captured> lines;
};

class failing_sink : public zrlog::isink {
public:
    void write(zrlog::severity_level, const std::string&) override { throw std::runtime_error("disk gone"); }
};

// Resetting before and after keeps a level or sink set by one test from changing the next, and
// leaves the defaults for other tests in the same program.
class zrlog_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        zrlog::logger::clear_sinks();
        zrlog::record_factory::set_mininum_severity(zrlog::severity_level::debug);
        zrlog::record_factory::set_need_fileinfo(false);
    }
    void TearDown() override
    {
        zrlog::logger::clear_sinks();
        zrlog::record_factory::set_mininum_severity(zrlog::severity_level::debug);
        zrlog::record_factory::set_need_fileinfo(false);
    }
};

// A file that cannot be opened gives an empty string, since the iterators are at their end at
// once.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST_F(zrlog_test, minimum_level_filters_without_formatting)
{
    auto sink = std::make_shared<capture_sink>();
    zrlog::logger::add_sink(sink);
    zrlog::record_factory::set_mininum_severity(zrlog::severity_level::warning);

    int formatted = 0;
    // Counts how often the streamed operands are evaluated. Filtered statements must not evaluate
    // them, so the warning is the first call and reads "w1"; with eager evaluation it would read
    // "w3".
    auto count = [&] { return ++formatted; };
    ZRLOG_DEBUG << "d" << count();
    ZRLOG_INFO << "i" << count();
    ZRLOG_WARN << "w" << count();
    // A filtered level gives an empty record, so direct callers must test it before using its
    // stream.
    EXPECT_FALSE(zrlog::record_factory::create_record(zrlog::severity_level::info));

    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(sink->lines[0].message, " w1");
    EXPECT_EQ(sink->lines[0].level, zrlog::severity_level::warning);
}

TEST_F(zrlog_test, file_info_is_written_only_when_switched_on)
{
    auto sink = std::make_shared<capture_sink>();
    zrlog::logger::add_sink(sink);
    {
        // The inner block ends the record's life before the sink is inspected; the text is
        // complete only then.
        auto rec = zrlog::record_factory::create_record(zrlog::severity_level::info);
        rec->stream << zrlog::fileinfo{"a/b.hpp"} << zrlog::lineinfo{215} << " "
                    << "X";
    }
    zrlog::record_factory::set_need_fileinfo(true);
    {
        auto rec = zrlog::record_factory::create_record(zrlog::severity_level::info);
        rec->stream << zrlog::fileinfo{"a/b.hpp"} << zrlog::lineinfo{215} << " "
                    << "X";
    }
    ASSERT_EQ(sink->lines.size(), 2u);
    // With the switch off the file and line items write nothing, and only the explicit space stays
    // in front of "X". With it on they add " a/b.hpp" and "(215)" before that space.
    EXPECT_EQ(sink->lines[0].message, " X");
    EXPECT_EQ(sink->lines[1].message, " a/b.hpp(215) X");
}

TEST_F(zrlog_test, a_failing_sink_does_not_starve_the_next_one)
{
    auto good = std::make_shared<capture_sink>();
    // The failing sink is registered first: if its exception ended the delivery, the good sink
    // behind it would receive nothing.
    zrlog::logger::add_sink(std::make_shared<failing_sink>());
    zrlog::logger::add_sink(good);
    ZRLOG_ERROR << "one";
    ZRLOG_ERROR << "two";
    EXPECT_EQ(good->lines.size(), 2u);

    zrlog::logger::clear_sinks();
    ZRLOG_ERROR << "nowhere"; // completed and discarded, no failure
    EXPECT_EQ(good->lines.size(), 2u);
}

TEST_F(zrlog_test, file_sink_writes_dated_lines_with_level_words)
{
    // The process id keeps parallel runs apart, and the removal clears what an earlier run with
    // the same id left.
    const auto dir = std::filesystem::temp_directory_path() / ("zrlog_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = (dir / "error.log").string();
    // The sink is created while its folder is missing. This must not throw, and later lines must
    // still arrive once the folder exists, so one failed write may not disable the sink.
    zrlog::logger::add_sink(zrlog::sink_factory::create_file_sink(path));

    ZRLOG_INFO << "lost, the folder does not exist yet";
    std::filesystem::create_directories(dir);
    ZRLOG_DEBUG << "d";
    ZRLOG_INFO << "i";
    ZRLOG_WARN << "w";
    ZRLOG_ERROR << "e";
    // A level outside the named ones is written as "erro". The line break stays as it is, and the
    // second line gets no stamp of its own.
    ZRLOG(static_cast<zrlog::severity_level>(7)) << "seven\nsecond line";

    const std::string text = read_file(path);
    const std::string stamp =
        R"(\[\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}\] )";
    const std::regex expected(stamp + R"(\[debg\] d\n)" + stamp + R"(\[info\] i\n)" + stamp +
                              R"(\[warn\] w\n)" + stamp + R"(\[erro\] e\n)" + stamp +
                              R"(\[erro\] seven\nsecond line\n)");
    // The match covers the entire file, so the lost first line or any extra output would fail it.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    std::filesystem::remove_all(dir);
}

TEST_F(zrlog_test, time_text_has_the_fixed_shape)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The expected text holds only in UTC, hence the zone set above; in another zone the same
    // second would print a different hour.
    EXPECT_EQ(zrlog::format_local_time(1457532187), "2016-Mar-09 14:03:07");
    EXPECT_STREQ(zrlog::level_word(static_cast<zrlog::severity_level>(7)), "erro");
}
