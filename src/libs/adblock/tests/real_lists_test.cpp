// Answers over the real public lists, for URLs whose fate the lists plainly state.
#include <gtest/gtest.h>

#include "list_helpers.h"
#include "real_lists.h"

namespace {

using adblock_test::make_item;

struct list_answer {
    std::string blocked_by;   // text of the blocking filter, "" when none
    std::string excepted_by;  // text of the exception filter, "" when none
};

class real_lists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!adblock_test::real_lists_present()) return;
        auto dir = std::filesystem::path(adblock_test::real_lists_dir());
        easylist_ = new adblock_test::loaded_list(adblock_test::load((dir / "easylist.txt").string()));
        easyprivacy_ = new adblock_test::loaded_list(adblock_test::load((dir / "easyprivacy.txt").string()));
    }
    static void TearDownTestSuite() {
        delete easylist_;
        delete easyprivacy_;
        easylist_ = easyprivacy_ = nullptr;
    }
    void SetUp() override {
        if (!easylist_)
            GTEST_SKIP() << "easylist.txt/easyprivacy.txt not found in " << adblock_test::real_lists_dir()
                         << " (Debian package webext-ublock-origin-firefox)";
    }

    static list_answer ask(adblock_test::loaded_list& list, const std::string& url, const std::string& referer) {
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
    const char* blocked_by;   // "" = not blocked
    const char* excepted_by;  // "" = no exception applies
};

TEST_F(real_lists, easylist_answers) {
    const real_case cases[] = {
        {"https://sync.1rx.io/usersync2/rmpssp", "https://news.example/", "||1rx.io^", ""},
        {"https://ib.adnxs.com/ut/v3/prebid", "https://news.example/", "||adnxs.com^", ""},
        {"https://c.amazon-adsystem.com/bao-csm/aps-comm/aps_csm.js", "https://news.example/",
         "||amazon-adsystem.com^", ""},
        {"https://z.moatads.com/x/y", "https://news.example/", "||moatads.com^", ""},
        {"https://www.example.org/index.html", "", "", ""},
        {"https://en.wikipedia.org/wiki/Main_Page", "https://en.wikipedia.org/", "", ""},
        {"https://ib.adnxs.com/ast/ast.js", "https://zone.msn.com/", "||adnxs.com^", "||adnxs.com/ast/ast.js"},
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

TEST_F(real_lists, easyprivacy_answers) {
    const real_case cases[] = {
        {"https://www.googletagmanager.com/gtm.js?id=GTM-ABCD", "https://news.example/", "||googletagmanager.com^", ""},
        {"https://www.google-analytics.com/analytics.js", "https://news.example/", "||google-analytics.com^", ""},
        {"https://sb.scorecardresearch.com/beacon.js", "https://news.example/", "||scorecardresearch.com^", ""},
        {"https://static.hotjar.com/c/hotjar-1.js?sv=6", "https://shop.example/", "||hotjar.com^", ""},
        {"https://static.chartbeat.com/js/chartbeat.js", "https://news.example/", "||chartbeat.com^", ""},
        {"https://www.example.org/index.html", "", "", ""},
        {"https://account.adobe.com/newrelic.js", "https://account.adobe.com/", "/newrelic.js",
         "||account.adobe.com/newrelic.js"},
        {"https://account.adobe.com/newrelic.js", "https://news.example/", "/newrelic.js", ""},
        {"https://accounts.home.id/authui/client/assets/vendors/new-relic.min.js", "https://accounts.home.id/",
         "/new-relic.min.js", "||accounts.home.id/authui/client/assets/vendors/new-relic.min.js"},
    };
    for (const auto& c : cases) {
        auto answer = ask(*easyprivacy_, c.url, c.referer);
        EXPECT_EQ(answer.blocked_by, c.blocked_by) << c.url;
        EXPECT_EQ(answer.excepted_by, c.excepted_by) << c.url;
    }
}

}  // namespace
