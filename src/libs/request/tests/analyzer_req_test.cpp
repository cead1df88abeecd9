/*
 * Tests how the request analyzer puts its checks in order and joins their answers. An ordinary
 * request goes through the block checks and, if none blocks, through the adapters that rewrite it.
 * A CONNECT gets only the block checks and then a decision about SSL bumping, which is passed on
 * in X-SSL-Bump headers. The tests read the verdict, the changed request and the module recorded
 * in object_info, all produced from one sample policy.
 */
#include "engines/category_mapper.h"
#include "pipeline_fixture.h"
#include "request/analyzer_req.h"
#include "request/detail/pipeline.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

// Turns a category name into its bit mask, so masks can be joined with | for a policy or a
// request.
std::uint64_t bit(const char* name)
{
    return categories::mapper().map_subscription(name);
}

// A policy whose checks can each be made to decide by the request alone.
br::policy sample_policy(const temp_dir& dir)
{
    br::policy p;
    p.name = L"test";
    p.rule_categories.blocked = bit("gambling");
    p.rule_http.domains = {"rules.example"};
    p.rule_adult.enable_heuristics = true;
    // One "xxxporn" weighs 50 and so passes the maximum of 40 without a second hit.
    p.rule_adult.heuristics_maximum_weight = 40;
    p.rule_adult.heuristics_list = dir.write("heuristics.conf", "<xxxporn><50>\n");
    p.rule_youtube.enable = true;
    p.rule_youtube.blocked_videos = {"badvideo"};
    p.rule_youtube.restrictions = 2;
    p.rule_apps.allowed_domains = "corp.example";
    p.rule_apps.enable_safe_search = true;
    // The three files describe one provider: the host to look for, the query that marks a search
    // and the suffix to add to its target.
    dir.write("safesearch/video/host", "youtube.com\n");
    dir.write("safesearch/video/query", "/results?\n");
    dir.write("safesearch/video/suffix", "&safe=1\n");
    const auto folder = (dir.path() / "safesearch").string();
    // Widens the path one char at a time, which gives the right result for plain ASCII paths.
    p.rule_apps.safe_search_folder = std::wstring(folder.begin(), folder.end());
    p.non_bumped_categories = bit("news_media") | bit("education_science_research");
    return p;
}

// Apart from the last one, the rows carry triggers for later checks too. "rules.example/xxxporn",
// for instance, matches both the request rule and the heuristics. The recorded module therefore
// tells which check came first.
TEST(request_pipeline, first_block_ends_the_walk)
{
    temp_dir dir;
    const br::analyzer_req analyzer(sample_policy(dir), make_services(dir));
    const struct {
        const char* name;
        std::shared_ptr<http::request> request;
        std::uint64_t categories;
        br::module_type module;
    } rows[] = {
        // Blocked by category, so the rule, heuristics and video checks and
        // both adapters never see it.
        {"category first", get("rules.example", "/xxxporn/watch?v=badvideo"), bit("gambling"),
         br::module_type::categories},
        {"rules before heuristics", get("rules.example", "/xxxporn"), 0, br::module_type::sanitation},
        {"heuristics before video", get("www.youtube.com", "/watch?v=badvideo&q=xxxporn"), 0,
         br::module_type::heuristics},
        {"video blocker", get("www.youtube.com", "/watch?v=badvideo"), 0, br::module_type::youtube_guard},
    };
    for (const auto& row : rows) {
        br::object_info info;
        info.categories = row.categories;
        const auto result = analyzer.analyze_normal_request(row.request, info);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(br::number(result.verdict), 1);
        EXPECT_NE(result.response, nullptr);
        EXPECT_EQ(info.scan_info.module, row.module);
        // A blocked request must leave unchanged. A header or a suffix found here would mean that
        // an adapter ran after the block.
        EXPECT_EQ(header(*row.request, "YouTube-Restrict"), "");
        EXPECT_EQ(row.request->uri.find("safe=1"), std::string::npos);
    }
}

TEST(request_pipeline, unexpected_answers_of_a_check_fail)
{
    std::shared_ptr<http::response> page = std::make_shared<http::response>();
    // Wraps a prepared result in a callable, the form in which first_block takes its checks. This
    // lets it leave the later ones uncalled.
    const auto answer = [](br::request_result r) { return [r] { return r; }; };
    // Verdicts by their numbers, 3 being one no request check may answer.
    const auto v = [](int n) { return static_cast<br::request_verdict>(n); };
    const struct {
        const char* name;
        // In the row "a block with its page" the third answer is 2, which would raise "unexpected
        // verdict" if it were asked for. The row passes only when the walk stops at the block.
        std::vector<br::request_result> answers;
        const char* error; // empty: no failure
        std::int32_t verdict;
    } rows[] = {
        {"all pass", {{v(0), {}}, {v(0), {}}}, "", 0},
        {"a block with its page", {{v(0), {}}, {v(1), page}, {v(2), {}}}, "", 1},
        {"adapted is not a block", {{v(0), {}}, {v(2), {}}}, "unexpected verdict", 0},
        {"wait is not a block", {{v(3), page}}, "unexpected verdict", 0},
        {"a block without a page", {{v(1), {}}}, "empty response", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // Up to three checks; missing ones pass.
            auto at = [&](std::size_t i) {
                // A default request_result has verdict 0, so short rows are filled up with checks
                // that pass.
                return i < row.answers.size() ? row.answers[i] : br::request_result{};
            };
            const auto r = br::detail::first_block({answer(at(0)), answer(at(1)), answer(at(2))},
                                                   "unexpected verdict", "empty response");
            // Reached only when nothing was thrown, so a row that names an error fails here. For
            // such rows the verdict column has no meaning.
            EXPECT_STREQ(row.error, "");
            EXPECT_EQ(br::number(r.verdict), row.verdict);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), row.error);
        }
    }
}

TEST(request_pipeline, both_adapters_adapt)
{
    temp_dir dir;
    // One analyzer serves the three requests below, each with its own object_info.
    const br::analyzer_req analyzer(sample_policy(dir), make_services(dir));
    {
        // Safe search rewrites the search and the enforcer adds its header.
        auto request = get("www.youtube.com", "/results?search_query=x");
        br::object_info info;
        const auto result = analyzer.analyze_normal_request(request, info);
        EXPECT_EQ(br::number(result.verdict), 2);
        // Adapting changes the request in place and returns no response, unlike a block, which
        // must bring its page.
        EXPECT_EQ(result.response, nullptr);
        EXPECT_EQ(request->uri, "/results?search_query=x&safe=1");
        EXPECT_EQ(header(*request, "YouTube-Restrict"), "Strict");
        EXPECT_EQ(info.scan_info.module,
                  br::module_type::enforce_safety_mode); // the later adapter writes last
    }
    {
        // This host matches no safe-search provider and is not a video host, so the apps header is
        // the only change.
        auto request = get("docs.google.com", "/");
        br::object_info info;
        const auto result = analyzer.analyze_normal_request(request, info);
        EXPECT_EQ(br::number(result.verdict), 2);
        EXPECT_EQ(header(*request, "X-GoogApps-Allowed-Domains"), "corp.example");
        EXPECT_EQ(info.scan_info.module, br::module_type::apps);
    }
    {
        // Matches no rule and no adapter, so the verdict is 0 and no module is recorded.
        auto request = get("plain.example", "/");
        br::object_info info;
        const auto result = analyzer.analyze_normal_request(request, info);
        EXPECT_EQ(br::number(result.verdict), 0);
        EXPECT_EQ(info.scan_info.module, br::module_type::none);
    }
}

// The outcome is settled in steps. A blocked category in mode 1 or 2 with the tunnel block on
// gives "force", and otherwise a plain block. An unblocked request in mode 1 may get "skip". If
// neither header value is set, bump headers sent by the client are removed, and that alone counts
// as an adaptation.
TEST(request_pipeline, connect_and_ssl_bump)
{
    temp_dir dir;
    using headers = std::vector<std::pair<std::string, std::string>>;
    const std::uint64_t gambling = bit("gambling"), news = bit("news_media"), games = bit("games");
    const struct {
        const char* name;
        std::int32_t mode;
        std::int32_t tunnel_block;
        // Matters for skipping in mode 1 only. When false, the request is skipped as
        // "disabled_in_policy" whatever its categories, even if these would also justify
        // "nobump_category". The forced rows give the same result with either value.
        bool sslbump;
        // "nobump_category" needs at least one category and all of them in the policy's non-bumped
        // mask. news alone qualifies, news | games does not because of games, and 0 does not
        // either.
        std::uint64_t categories;
        // Headers the client sends itself. They must not survive as if the analyzer had set them,
        // whether it forces, skips or makes no decision.
        headers sent;
        std::int32_t verdict;
        const char* bump;   // X-SSL-Bump after the call
        const char* reason; // X-SSL-Bump-Reason after the call
        br::module_type module;
        // Holds the category names for a block, a force or a skip, and a fixed text when the
        // client's headers were merely removed. A skip without categories leaves it empty, as the
        // last row shows.
        const char* details;
    } rows[] = {
        {"blocked, mode 1, tunnel block: force",
         1,
         1,
         true,
         gambling,
         {},
         2,
         "force",
         "",
         br::module_type::skip_sslbump,
         "gambling"},
        {"blocked, mode 2, tunnel block: force",
         2,
         1,
         false,
         gambling,
         {},
         2,
         "force",
         "",
         br::module_type::skip_sslbump,
         "gambling"},
        {"blocked, tunnel block off",
         1,
         0,
         true,
         gambling,
         {},
         1,
         "",
         "",
         br::module_type::categories,
         "gambling"},
        {"blocked, mode 0", 0, 1, true, gambling, {}, 1, "", "", br::module_type::categories, "gambling"},
        {"forced: the client's bump headers go",
         1,
         1,
         true,
         gambling,
         {{"X-SSL-Bump", "skip"}, {"X-SSL-Bump-Reason", "nobump_category"}},
         2,
         "force",
         "",
         br::module_type::skip_sslbump,
         "gambling"},
        {"mode 1, bumping off in the policy",
         1,
         0,
         false,
         news,
         {},
         2,
         "skip",
         "disabled_in_policy",
         br::module_type::skip_sslbump,
         "news_media"},
        {"mode 1, all categories not bumped",
         1,
         0,
         true,
         news,
         {},
         2,
         "skip",
         "nobump_category",
         br::module_type::skip_sslbump,
         "news_media"},
        {"mode 1, one category outside", 1, 0, true, news | games, {}, 0, "", "", br::module_type::none, ""},
        {"mode 1, no category", 1, 0, true, 0, {}, 0, "", "", br::module_type::none, ""},
        {"mode 2 never skips", 2, 0, false, news, {}, 0, "", "", br::module_type::none, ""},
        {"skip replaces the client's values",
         1,
         0,
         false,
         news,
         {{"X-SSL-Bump", "force"}, {"X-SSL-Bump-Reason", "nobump_category"}},
         2,
         "skip",
         "disabled_in_policy",
         br::module_type::skip_sslbump,
         "news_media"},
        {"faked decision cleared",
         0,
         0,
         true,
         0,
         {{"X-SSL-Bump", "none"}},
         2,
         "",
         "",
         br::module_type::skip_sslbump,
         "cleared faked sslbump"},
        {"faked reason cleared",
         2,
         0,
         true,
         news,
         {{"X-SSL-Bump-Reason", "nobump_category"}},
         2,
         "",
         "",
         br::module_type::skip_sslbump,
         "cleared faked sslbump"},
        {"empty decision counts as absent",
         0,
         0,
         true,
         0,
         {{"X-SSL-Bump", ""}},
         0,
         "",
         "",
         br::module_type::none,
         ""},
        {"every copy of a faked decision goes",
         0,
         0,
         true,
         0,
         {{"X-SSL-Bump", "none"}, {"x-ssl-bump", "skip"}},
         2,
         "",
         "",
         br::module_type::skip_sslbump,
         "cleared faked sslbump"},
        {"a second faked decision does not survive a skip",
         1,
         0,
         false,
         0,
         {{"X-SSL-Bump", "force"}, {"X-SSL-Bump", "force"}},
         2,
         "skip",
         "disabled_in_policy",
         br::module_type::skip_sslbump,
         ""},
    };
    for (const auto& row : rows) {
        // A new policy for each row keeps the three settings below from leaking into the next one.
        auto p = sample_policy(dir);
        p.bump_mode = row.mode;
        p.tunnel_block = row.tunnel_block;
        p.sslbump = row.sslbump;
        const br::analyzer_req analyzer(p, make_services(dir));
        auto request = make_request("CONNECT", "shop.example:443");
        for (const auto& [name, value] : row.sent) {
            // An empty value arrives as a raw line, which no lookup finds.
            request->headers.entries.push_back(value.empty() ? http::header{false, name + ":", ""}
                                                             : http::header{true, name, value});
        }
        br::object_info info;
        info.categories = row.categories;
        const auto result = analyzer.analyze_connect_request(request, info);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(br::number(result.verdict), row.verdict);
        // A page comes with a plain block and also with "force", where the verdict is 2 and not 1.
        // Skipped, cleaned and untouched requests carry none.
        EXPECT_EQ(result.response != nullptr,
                  row.module == br::module_type::categories || std::string(row.bump) == "force");
        EXPECT_EQ(header(*request, "X-SSL-Bump"), row.bump);
        EXPECT_EQ(header(*request, "X-SSL-Bump-Reason"), row.reason);
        EXPECT_EQ(info.scan_info.module, row.module);
        EXPECT_EQ(info.scan_info.result_details, row.details);
        if (row.module != br::module_type::none) {
            // The target is "shop.example:443", so the recorded host is expected without its port.
            EXPECT_EQ(info.scan_info.result_text, "shop.example");
        }
    }
}

// Both hosts would get a header added as ordinary requests, as the adapter test above shows. A
// verdict of 0 with neither header present means the adapters were left out.
TEST(request_pipeline, connect_runs_only_the_block_checks)
{
    temp_dir dir;
    const br::analyzer_req analyzer(sample_policy(dir), make_services(dir));
    // Neither the video checks nor the adapters touch a CONNECT.
    for (const char* target : {"www.youtube.com:443", "docs.google.com:443"}) {
        auto request = make_request("CONNECT", target);
        br::object_info info;
        const auto result = analyzer.analyze_connect_request(request, info);
        EXPECT_EQ(br::number(result.verdict), 0) << target;
        EXPECT_EQ(header(*request, "YouTube-Restrict"), "");
        EXPECT_EQ(header(*request, "X-GoogApps-Allowed-Domains"), "");
    }
    // The request rules do apply.
    auto request = make_request("CONNECT", "rules.example:443");
    br::object_info info;
    // Calls the blocking step directly, without the bump decision that analyze_connect_request
    // adds after it.
    const auto result = analyzer.should_block_connect_request(request, info);
    EXPECT_EQ(br::number(result.verdict), 1);
    EXPECT_EQ(info.scan_info.module, br::module_type::sanitation);
}

} // namespace
