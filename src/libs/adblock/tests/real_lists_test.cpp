// Answers over the real public lists, for URLs whose fate the lists plainly state.
#include "adblock/scanner.h"
#include "hv_test/require_peer.h"
#include "list_helpers.h"
#include "real_lists.h"

#include <gtest/gtest.h>

namespace {

using adblock_test::make_item;

struct list_answer {
    std::string blocked_by;  // text of the blocking filter, "" when none
    std::string excepted_by; // text of the exception filter, "" when none
};

class real_lists : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!adblock_test::real_lists_present())
            return;
        auto dir = std::filesystem::path(adblock_test::real_lists_dir());
        easylist_ = new adblock_test::loaded_list(adblock_test::load((dir / "easylist.txt").string()));
        easyprivacy_ = new adblock_test::loaded_list(adblock_test::load((dir / "easyprivacy.txt").string()));
    }
    static void TearDownTestSuite()
    {
        delete easylist_;
        delete easyprivacy_;
        easylist_ = easyprivacy_ = nullptr;
    }
    void SetUp() override
    {
        HV_REQUIRE_PEER(easylist_ != nullptr, "easylist.txt/easyprivacy.txt in "
                                                  << adblock_test::real_lists_dir()
                                                  << " (Debian package webext-ublock-origin-firefox)");
    }

    static list_answer ask(adblock_test::loaded_list& list, const std::string& url,
                           const std::string& referer)
    {
        auto it = make_item(url, referer);
        list_answer answer;
        std::string source;
        if (list.blocks->contains(it, source, answer.blocked_by))
            list.exceptions->contains(it, source, answer.excepted_by);
        return answer;
    }

    static inline adblock_test::loaded_list* easylist_ = nullptr;
    static inline adblock_test::loaded_list* easyprivacy_ = nullptr;
};

struct real_case {
    const char* url;
    const char* referer;
    const char* blocked_by;  // "" = not blocked
    const char* excepted_by; // "" = no exception applies
};

TEST_F(real_lists, easylist_answers)
{
    const real_case cases[] = {
        {"https://sync.1rx.io/usersync2/rmpssp", "https://news.example/", "||1rx.io^", ""},
        {"https://ib.adnxs.com/ut/v3/prebid", "https://news.example/", "||adnxs.com^", ""},
        {"https://c.amazon-adsystem.com/bao-csm/aps-comm/aps_csm.js", "https://news.example/",
         "||amazon-adsystem.com^", ""},
        {"https://z.moatads.com/x/y", "https://news.example/", "||moatads.com^", ""},
        {"https://www.example.org/index.html", "", "", ""},
        {"https://en.wikipedia.org/wiki/Main_Page", "https://en.wikipedia.org/", "", ""},
        {"https://ib.adnxs.com/ast/ast.js", "https://zone.msn.com/", "||adnxs.com^",
         "||adnxs.com/ast/ast.js"},
        // A listed domain covers its subdomains only at a label boundary.
        {"https://ib.adnxs.com/ast/ast.js", "https://badzone.msn.com/", "||adnxs.com^", ""},
        {"https://imasdk.googleapis.com/js/sdkloader/ima3.js", "https://www.bbc.com/news",
         "||imasdk.googleapis.com^", "||imasdk.googleapis.com/js/sdkloader/ima3.js"},
        {"https://imasdk.googleapis.com/js/sdkloader/ima3.js", "https://news.example/",
         "||imasdk.googleapis.com^", ""},
    };
    for (const auto& c : cases) {
        auto answer = ask(*easylist_, c.url, c.referer);
        EXPECT_EQ(answer.blocked_by, c.blocked_by) << c.url;
        EXPECT_EQ(answer.excepted_by, c.excepted_by) << c.url;
    }
}

TEST_F(real_lists, easyprivacy_answers)
{
    const real_case cases[] = {
        {"https://www.googletagmanager.com/gtm.js?id=GTM-ABCD", "https://news.example/",
         "||googletagmanager.com^", ""},
        {"https://www.google-analytics.com/analytics.js", "https://news.example/", "||google-analytics.com^",
         ""},
        {"https://sb.scorecardresearch.com/beacon.js", "https://news.example/", "||scorecardresearch.com^",
         ""},
        {"https://static.hotjar.com/c/hotjar-1.js?sv=6", "https://shop.example/", "||hotjar.com^", ""},
        {"https://static.chartbeat.com/js/chartbeat.js", "https://news.example/", "||chartbeat.com^", ""},
        {"https://www.example.org/index.html", "", "", ""},
        {"https://account.adobe.com/newrelic.js", "https://account.adobe.com/", "/newrelic.js",
         "||account.adobe.com/newrelic.js"},
        {"https://account.adobe.com/newrelic.js", "https://news.example/", "/newrelic.js", ""},
        {"https://accounts.home.id/authui/client/assets/vendors/new-relic.min.js",
         "https://accounts.home.id/", "/new-relic.min.js",
         "||accounts.home.id/authui/client/assets/vendors/new-relic.min.js"},
    };
    for (const auto& c : cases) {
        auto answer = ask(*easyprivacy_, c.url, c.referer);
        EXPECT_EQ(answer.blocked_by, c.blocked_by) << c.url;
        EXPECT_EQ(answer.excepted_by, c.excepted_by) << c.url;
    }
}

struct hiding_case {
    const char* host;
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    const char* rule; // "" = not hidden
};

TEST_F(real_lists, element_hiding_answers)
{
    auto dir = adblock_test::real_lists_dir();
    zradb::config settings;
    settings.temp_folder = "/unused";
    settings.adblock_files = {dir + "/easylist.txt"};
    settings.privacy_files = {dir + "/easyprivacy.txt"};
    auto scanner = zradb::scanner_factory::get_tag_scanner(settings);
    const hiding_case cases[] = {
        {"news.example", {"ad_banner"}, {}, "/easylist.txt:ad_banner"},
        {"news.example", {"ad-slot"}, {"content"}, "/easylist.txt:ad-slot"},
        {"news.example", {}, {"row", "ad_banner"}, "/easylist.txt:ad_banner"},
        {"news.example", {}, {"adsense"}, "/easylist.txt:adsense"},
        {"news.example", {"cxense-recs-in-article"}, {}, "/easyprivacy.txt:cxense-recs-in-article"},
        {"news.example", {"main"}, {"content", "article"}, ""},
        // The lists' own exceptions for these sites.
        {"www.mediafire.com", {}, {"ad_banner"}, ""},
        {"www.53.com", {"ad-rotator"}, {}, ""},
        {"news.example", {"ad-rotator"}, {}, "/easylist.txt:ad-rotator"},
        {"techymedies.com", {"ad-top"}, {}, ""},
        {"ikkaku.net", {}, {"ad-bottom"}, ""},
        {"bikkaku.net", {}, {"ad-bottom"}, "/easylist.txt:ad-bottom"},
    };
    for (const auto& c : cases) {
        zradb::response::additional_info info;
        zradb::list_kinds matched;
        int hidden =
            scanner->scan(zradb::list_kinds("00011"), {c.host}, {"div", c.classes, c.ids}, info, matched);
        EXPECT_EQ(hidden, *c.rule ? 1 : 0) << c.host;
        if (hidden) {
            ASSERT_EQ(info.matched_rules.size(), 1u);
            EXPECT_EQ(info.matched_rules[0], c.rule + 1) << c.host; // the file name, without the folder
        }
    }
}

} // namespace
