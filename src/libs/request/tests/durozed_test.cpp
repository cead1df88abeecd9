/*
 * Tests br::durozed, which holds a blocker and an enforcer for YouTube requests. The blocker takes
 * a video id from the request, judges it by video lists, channel and category, asking a lookup
 * daemon where the lists do not decide, and answers with a block page. The enforcer lets the
 * request go on but adds a restriction header to it. Each follows its own bit of scan_flags and
 * its own setting, so the tests switch them separately.
 */
#include "pipeline_fixture.h"
#include "request/durozed.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

// Baseline rules that the tests copy and adjust. The id "both" stands in both video lists to show
// which one wins.
br::rule_youtube video_rules()
{
    br::rule_youtube r;
    r.enable = true;
    // The default for videos that no rule matches: 0 allows, 1 blocks.
    r.action = 0;
    r.allowed_videos = {"okvideo", "both"};
    r.blocked_videos = {"badvideo", "both"};
    r.allowed_channels = {"UC_good"};
    r.blocked_channels = {"UC_bad"};
    // Keyed by the category number that the lookup returns; the name ends up in the block reason.
    r.blocked_categories = {{20, {true, 20, "Gaming"}}};
    return r;
}

TEST(video_rules, video_id_of_path_and_query)
{
    temp_dir dir;
    const br::durozed rules(video_rules(), make_services(dir));
    const struct {
        // The path must hold a known marker before the query is read, so /results yields nothing
        // even with v=abc.
        const char* path;
        // Names are compared without case, and blanks around name and value are trimmed. In
        // "x=1&&\t v =id9&v=later" the piece x=1 and the empty one are passed over, then "\t v "
        // becomes v and gives id9.
        const char* query;
        const char* id;
    } rows[] = {
        {"/watch", "v=abc", "abc"},
        {"/watch", "V=abc", "abc"},
        {"/get_video_info", "video_id= abc ", "abc"},
        {"/api/stats/player_204", "x=1&&\t v =id9&v=later", "id9"}, // the first "v" wins
        {"/results", "v=abc", ""},                                  // no marker in the path
        {"/watch", "list=x", ""},
        {"/watch", "v", ""},         // a piece without "=" names nothing
        {"/watch", "vv=abc&v=", ""}, // an empty value is no id
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rules.blocker().parse_videoid(row.path, row.query), row.id) << row.path << "?" << row.query;
    }
}

TEST(video_rules, which_requests_are_video_requests)
{
    temp_dir dir;
    const br::durozed rules(video_rules(), make_services(dir));
    const struct {
        // GET and POST count as video requests; HEAD and CONNECT do not, even for the right host.
        std::shared_ptr<http::request> request;
        const char* id;
    } rows[] = {
        {get("www.youtube.com", "/watch?v=abc"), "abc"},
        {make_request("POST", "/watch?v=abc", {{"Host", "m.youtube.com"}}), "abc"},
        {get("WWW.YouTube.COM", "/watch?v=abc"), "abc"}, // the domain test ignores case
        {get("youtube.com", "/watch?v=abc"), "abc"},
        {get("notyoutube.com", "/watch?v=abc"), ""}, // a label boundary is required
        {get("youtube.com.evil.example", "/watch?v=abc"), ""},
        {make_request("HEAD", "/watch?v=abc", {{"Host", "www.youtube.com"}}), ""},
        {make_request("CONNECT", "www.youtube.com:443"), ""},
        {make_request("GET", "/watch?v=abc"), ""}, // no host
    };
    for (const auto& row : rows) {
        const auto u = rules.blocker().parse(row.request);
        // Kind 1 marks a video request and kind 0 anything else, in which case the id must be
        // empty too.
        EXPECT_EQ(u.kind, *row.id ? 1u : 0u) << row.request->method << " " << row.request->uri;
        EXPECT_EQ(u.video_id, row.id);
        if (*row.id) {
            // rfind with position 0 is a prefix test: a bare path target must have been completed
            // to a full URL.
            EXPECT_EQ(u.url.rfind("http://", 0), 0u);
        }
    }
}

TEST(video_rules, filter_asks_the_lookup_daemon)
{
    temp_dir dir;
    // Each video id maps to its channel and category number. goodch has the blocked category 20 as
    // well as an allowed channel, so it shows which of the two is tried first.
    video_daemon daemon({{"goodch", {"UC_good", 20}},
                         {"badch", {"UC_bad", 1}},
                         {"gaming", {"UC_x", 20}},
                         {"plain", {"UC_x", 1}}});
    auto services = make_services(dir);
    // Must be replaced before any br::durozed is built from these services.
    services.video_finder = daemon.finder();
    const struct {
        const char* id;
        std::int32_t action;
        bool blocked;
        // The text shows which rule decided. plain is known to the daemon but matches no rule,
        // while unknown is not known at all, and its reason lacks the leading "video".
        const char* reason;
    } rows[] = {
        {"okvideo", 1, false, "video okvideo is in always allow video list"},
        {"both", 0, false, "video both is in always allow video list"},
        {"badvideo", 0, true, "video badvideo is in always block video list"},
        {"goodch", 1, false,
         "video goodch belongs to allowed channel UC_good"}, // allowed channel beats category
        {"badch", 0, true, "video badch belongs to blocked channel UC_bad"},
        {"gaming", 0, true, "video gaming belongs to the blocked category Gaming"},
        {"plain", 0, false, "video plain is allowed by default"},
        {"plain", 1, true, "video plain is blocked by default"},
        {"unknown", 1, true, "unknown is blocked by default"},
        {"unknown2", 0, false, "unknown2 is allowed by default"},
    };
    for (const auto& row : rows) {
        auto r = video_rules();
        r.action = row.action;
        const br::durozed rules(r, services);
        // The URL is the same for every row; only the id passed beside it drives the decision.
        const auto a = rules.blocker().filter({1, "http://www.youtube.com/watch?v=x", row.id});
        EXPECT_EQ(a.blocked, row.blocked) << row.id;
        EXPECT_EQ(a.reason, row.reason);
    }
    // Listed videos never cause a lookup.
    EXPECT_EQ(daemon.lookups(), 6u);
}

// Runs the whole way from request to page, including the enable switch and the flags that can turn
// the blocker off.
TEST(video_rules, blocker_blocks_with_the_page)
{
    temp_dir dir;
    video_daemon daemon({{"gaming", {"UC_x", 20}}});
    auto services = make_services(dir);
    services.video_finder = daemon.finder();
    auto r = video_rules();
    const struct {
        bool enable;
        // 63 & ~2 is 61 and silences the blocker; 63 & ~1 is 62 and leaves it working.
        std::uint64_t flags;
        const char* target;
        // 1 blocks, 0 passes. This daemon does not know plain, so the default action 0 lets it
        // through.
        int verdict;
    } rows[] = {
        {true, 63, "/watch?v=gaming", 1},
        {true, 63, "/watch?v=plain", 0},
        {false, 63, "/watch?v=gaming", 0},
        {true, 63 & ~2, "/watch?v=gaming", 0}, // the blocker follows the categories group
        {true, 63 & ~1, "/watch?v=gaming", 1},
    };
    for (const auto& row : rows) {
        r.enable = row.enable;
        const br::durozed rules(r, services);
        br::object_info info;
        info.scan_flags = row.flags;
        const auto result = rules.blocker().should_block(get("www.youtube.com", row.target), info);
        EXPECT_EQ(br::number(result.verdict), row.verdict) << row.target;
        if (row.verdict == 1) {
            ASSERT_NE(result.response, nullptr);
            EXPECT_EQ(info.scan_info.module, br::module_type::youtube_guard);
            EXPECT_EQ(info.scan_info.result_text, "video gaming belongs to the blocked category Gaming");
            EXPECT_EQ(info.scan_info.result_details, "");
            // Only the start of the page is compared: module and full URL, put together from the
            // Host header and the bare target.
            EXPECT_EQ(page_text(result).rfind("youtube_guard|http://www.youtube.com/watch?v=gaming|", 0), 0u);
        }
    }
}

TEST(video_rules, enforcer_adds_the_restriction_header)
{
    temp_dir dir;
    const struct {
        // 1 stands for Moderate, 2 for Strict, and 0 leaves the request alone.
        std::int32_t restrictions;
        // The enforcer changes the request in place, so every row needs an object of its own.
        std::shared_ptr<http::request> request;
        std::uint64_t flags;
        // A header sent by the client is replaced, not kept: "Off" becomes "Moderate".
        const char* value; // empty: unchanged
    } rows[] = {
        {1, get("www.youtube.com", "/"), 63, "Moderate"},
        {2, get("m.youtube.com", "/"), 63, "Strict"},
        {2, get("www.youtube-nocookie.com", "/embed/x"), 63, "Strict"},
        {2, get("youtubei.googleapis.com", "/"), 63, "Strict"},
        {2, get("youtube.googleapis.com", "/"), 63, "Strict"},
        {1, get("WWW.YOUTUBE.COM", "/"), 63, "Moderate"}, // capitals do not escape the restriction
        {1, get("www.youtube.com", "/", {{"YouTube-Restrict", "Off"}}), 63, "Moderate"},
        {0, get("www.youtube.com", "/"), 63, ""},
        {1, get("music.youtube.com", "/"), 63, ""},    // not one of the restricted hosts
        {1, get("www.youtube.com", "/"), 63 & ~1, ""}, // the enforcer follows the adult group
        {1, make_request("HEAD", "/", {{"Host", "www.youtube.com"}}), 63, ""},
        {1, make_request("CONNECT", "www.youtube.com:443"), 63, ""},
    };
    for (const auto& row : rows) {
        auto r = video_rules();
        r.enable = false; // the enforcer does not depend on the blocker's switch
        r.restrictions = row.restrictions;
        const br::durozed rules(r, make_services(dir));
        br::object_info info;
        info.scan_flags = row.flags;
        const auto result = rules.enforcer().should_adapt(row.request, info);
        // Names the method and host of the row in any failure reported below it.
        SCOPED_TRACE(row.request->method + " " + header(*row.request, "Host"));
        EXPECT_EQ(result.response, nullptr);
        if (!*row.value) {
            EXPECT_EQ(br::number(result.verdict), 0);
            EXPECT_EQ(info.scan_info.module, br::module_type::none);
            continue;
        }
        // Verdict 2 means the request was altered and may go on, which is why no response
        // accompanies it.
        EXPECT_EQ(br::number(result.verdict), 2);
        EXPECT_EQ(header(*row.request, "YouTube-Restrict"), row.value);
        EXPECT_EQ(info.scan_info.module, br::module_type::enforce_safety_mode);
        EXPECT_EQ(info.scan_info.result_text, row.request->get_host());
    }
}

// Each half removes one service and leaves the other in place, so the exact message shows which
// check in the constructor fired.
TEST(video_rules, construction_needs_responder_and_finder)
{
    temp_dir dir;
    auto services = make_services(dir);
    services.responder.reset();
    try {
        br::durozed rules(video_rules(), services);
        // Reached only if the constructor does not throw.
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "ytblocker - responder is null");
    }
    // Starts from a full set again; with the responder still gone, the first message would come up
    // instead of the one about the finder.
    services = make_services(dir);
    services.video_finder.reset();
    try {
        br::durozed rules(video_rules(), services);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "ytblocker - finder is null");
    }
}

} // namespace
