#include "check_fixture.h"
#include "checks/heuristics_analyzer.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

br::rule_adult rules(const temp_dir& dir, std::int32_t maximum)
{
    br::rule_adult r;
    r.enable_heuristics = true;
    r.heuristics_maximum_weight = maximum;
    r.heuristics_list = dir.write("heuristics.conf", "<casino><20>\n<poker><15>\n<nice><-100>\n");
    return r;
}

TEST(heuristics_analyzer, words_of_a_url)
{
    temp_dir dir;
    const br::heuristics_analyzer analyzer(rules(dir, 40));
    const struct {
        const char* url;
        const char* words;
    } rows[] = {
        {"http://h/a/b?x=1&y", " h  a bx 1 y"}, // query words glued to the last path segment
        {"http://h/?a==b", " h  a  b"},         // adjacent delimiters leave an empty piece
        {"http://h/p?a;b/c-d_e", " h  pa b c d e"},
        {"http://h/p?q=a%20b", " h  pq a 20b"}, // split at "%": the escape's digits start the next word
        {"http://h/", " h  "},
        {"not a url", ""},
    };
    for (const auto& row : rows) {
        std::string words;
        analyzer.mine_text_from_url(row.url, words);
        EXPECT_EQ(words, row.words) << row.url;
    }
}

TEST(heuristics_analyzer, scores_host_url_and_referer)
{
    temp_dir dir;
    const struct {
        std::int32_t maximum;
        const char* host;
        const char* target;
        const char* referer;
        bool blocked;
        const char* score;
    } rows[] = {
        {40, "casino.test", "/poker", "", true, "55"}, // host words, then the URL's: 20 + 20 + 15
        {55, "casino.test", "/poker", "", true, "55"}, // equal to the maximum blocks
        {56, "casino.test", "/poker", "", false, ""},  // one less passes
        {20, "plain.test", "/x", "", false, ""},
        {20, "plain.test", "/x", "http://r.test/casino", true, "20"}, // the Referer adds its words
        {20, "plain.test", "/x", "r.test/casino", false, ""}, // a Referer that does not parse adds nothing
        {10, "nice.test", "/casino", "", false, ""},          // a negative total counts as 0
    };
    for (const auto& row : rows) {
        const br::heuristics_analyzer analyzer(rules(dir, row.maximum));
        std::vector<std::pair<std::string, std::string>> headers;
        if (*row.referer)
            headers.emplace_back("Referer", row.referer);
        const auto result = analyzer.should_block(get(row.host, row.target, headers), br::object_info{});
        EXPECT_EQ(result.blocked, row.blocked) << row.host << row.target << " " << row.referer;
        EXPECT_EQ(result.score, row.score) << row.host << row.target;
        EXPECT_EQ(result.description.empty(), !row.blocked);
    }
}

TEST(heuristics_analyzer, unreadable_phrase_file_fails_the_build)
{
    br::rule_adult r;
    r.enable_heuristics = true;
    r.heuristics_list = "/nonexistent/heuristics.conf";
    EXPECT_THROW(br::heuristics_analyzer{r}, std::runtime_error);
}

} // namespace
