// What the list machinery writes to the daemon's log.
#include "adblock/filter_set.h"
#include "adblock/logger.h"
#include "kernel_daemon/zrlog.h"
#include "list_helpers.h"

#include <gtest/gtest.h>

namespace {

// Keeps level and text of each record in the order written, so a test can check both.
struct capture_sink final : zrlog::isink {
    void write(zrlog::severity_level level, const std::string& message) override
    {
        lines.emplace_back(level, message);
    }
    std::vector<std::pair<zrlog::severity_level, std::string>> lines;
};

class logging : public ::testing::Test {
protected:
    // Sinks belong to the whole process. Clearing them first leaves the capture sink as the only
    // one, and the debug threshold lets records of lower levels through as well, so an unexpected
    // extra line would show up in the counts.
    void SetUp() override
    {
        zrlog::record_factory::set_mininum_severity(zrlog::severity_level::debug);
        zrlog::logger::clear_sinks();
        zrlog::logger::add_sink(sink);
    }
    void TearDown() override { zrlog::logger::clear_sinks(); }
    std::shared_ptr<capture_sink> sink = std::make_shared<capture_sink>();
};

TEST_F(logging, loader_warning_reaches_the_log_at_warning_level)
{
    // zrs::logger is passed in explicitly because the default recording logger keeps its messages
    // to itself and nothing would reach the sink.
    adblock_test::load("/nonexistent/easylist.txt", std::make_shared<zrs::logger>());
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0].first, zrlog::severity_level::warning);
    EXPECT_NE(sink->lines[0].second.find("ignoring failed input stream /nonexistent/easylist.txt"),
              std::string::npos);
}

TEST_F(logging, failing_expression_counts_as_no_match_and_is_logged_once)
{
    adblock_test::temp_dir dir;
    // The one-line list holds no filter; it only supplies a filter_set to call match_filter on.
    // dir is declared first, so the folder outlives the list.
    auto list = adblock_test::load(dir.write("list.txt", "\n"));
    zradb::filter broken;
    broken.pattern = "a("; // cannot compile
    broken.glob = "a";
    broken.text = "a*(";
    broken.regex = std::make_shared<zradb::regex_cache>();
    zradb::item it;
    it.url = "http://x.test/a\nb"; // a line break sends the address to the expression
    EXPECT_FALSE(list.blocks->match_filter(it, broken));
    // The repeated call must give the same answer without writing a second line, which the count
    // below checks.
    EXPECT_FALSE(list.blocks->match_filter(it, broken));
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0].first, zrlog::severity_level::warning);
    EXPECT_NE(sink->lines[0].second.find("filter 'a*(' skipped"), std::string::npos);
}

} // namespace
