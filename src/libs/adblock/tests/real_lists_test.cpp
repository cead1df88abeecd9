// Answers over the real public lists, for URLs whose fate the lists plainly state.
#include "adblock/scanner.h"
#include "hv_test/require_peer.h"
#include "list_helpers.h"
#include "real_lists.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <unordered_map>

namespace {

using adblock_test::make_item;

// An empty excepted_by can also mean that the exceptions were not asked, because nothing blocked
// the address.
struct list_answer {
    std::string blocked_by;  // text of the blocking filter, "" when none
    std::string excepted_by; // text of the exception filter, "" when none
};

class real_lists : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share two loaded lists. When the
    // files are missing both pointers stay null, and SetUp tests for that.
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
        // Testing easylist_ is enough, since SetUpTestSuite loads both lists or neither. The test
        // bodies dereference the pointers without a check of their own.
        HV_REQUIRE_PEER(easylist_ != nullptr, "easylist.txt/easyprivacy.txt in "
                                                  << adblock_test::real_lists_dir()
                                                  << " (Debian package webext-ublock-origin-firefox)");
    }

    // Exceptions are consulted only after a block, since they have nothing to lift otherwise.
    // source is required by contains but not part of the answer.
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
    // The expected strings are filter texts as contains reports them, without the @@ of an
    // exception. They hold for the installed copy of the list, so a list update that drops a
    // filter or puts another match ahead of it changes the answer. Pairs of rows with the same URL
    // and different referers show exceptions that apply on some sites only.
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
    // newrelic.js is asked twice: from account.adobe.com both the block and the exception answer,
    // from news.example only the block does.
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

// rule is the list's file name with a leading slash, a colon and the id or class that matched.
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
        // The element takes its classes before its ids, the reverse of the order in hiding_case;
        // swapping them would look up ids as classes. info and matched are new for each case, so
        // rules from an earlier one cannot add up.
        int hidden =
            scanner->scan(zradb::list_kinds("00011"), {c.host}, {"div", c.classes, c.ids}, info, matched);
        // An empty rule starts with its terminating zero, so *c.rule is false and 0 is expected.
        EXPECT_EQ(hidden, *c.rule ? 1 : 0) << c.host;
        if (hidden) {
            ASSERT_EQ(info.matched_rules.size(), 1u);
            EXPECT_EQ(info.matched_rules[0], c.rule + 1) << c.host; // the file name, without the folder
        }
    }
}

// The search written out plainly: every window of the address from the
// left, every entry under that key in index order, then every unindexed
// filter in order; the first filter that matches answers.
class plain_search {
public:
    // Keeps references only, so the loaded list and its vectors must outlive this object.
    plain_search(adblock_test::loaded_list& list, std::vector<zradb::filter_index>& indices,
                 const std::vector<zradb::filter>& filters, zradb::filter_set& set)
        : list_(list), indices_(indices), filters_(filters), set_(set)
    {
        // Positions are added in ascending order, which keeps entries with equal keys in index
        // order. Storing positions and not copies means that the lookup works on the list's own
        // entries.
        for (std::size_t k = 0; k < indices.size(); ++k)
            by_key_[indices[k].hash].push_back(k);
    }

    // Returns the text of the answering filter, or an empty string when none matches, the same
    // form in which the tests read the answer of contains.
    std::string first(const zradb::item& it)
    {
        std::string address = it.url;
        if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0)
            address = "http://" + address;
        // Adding on the left avoids unsigned wrap-around: an address shorter than one window
        // simply gives no turn, where size minus window_size would be huge. An address of
        // window_size + 2 characters gives three windows.
        for (std::size_t start = 0; start + zradb::window_size <= address.size(); ++start) {
            auto found = by_key_.find(zradb::window_hash(address.data() + start));
            if (found == by_key_.end())
                continue;
            for (std::size_t k : found->second) {
                auto& entry = indices_[k];
                // get_filter_by must succeed before loaded_filter is read; an entry whose filter
                // cannot be had is passed over. A shared key only makes the entry a candidate, and
                // match_filter decides.
                if (list_.loader->get_filter_by(entry) && set_.match_filter(it, *entry.loaded_filter.get()))
                    return entry.loaded_filter.get()->text;
            }
        }
        // Filters without an index entry come last, so one of them answers only if no indexed
        // filter matched, even where it stands earlier in the file.
        for (const auto& f : filters_)
            if (set_.match_filter(it, f))
                return f.text;
        return "";
    }

private:
    adblock_test::loaded_list& list_;
    std::vector<zradb::filter_index>& indices_;
    const std::vector<zradb::filter>& filters_;
    zradb::filter_set& set_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_key_;
};

// Addresses made from the lists' own filters (so that several filters often
// match one address and the order decides which one answers), and pages of
// ordinary sites, each asked with and without a referring page.
std::vector<std::string> addresses_from(const std::string& path, std::size_t count)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    // Leaves address filters and exceptions. Dropping each line with a # removes the hiding rules,
    // and with them any address filter that happens to contain one.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '!' && line[0] != '[' && line.find('#') == std::string::npos)
            lines.push_back(line);
    // The fixed seed and plain remainders, with no library distribution, give the same addresses
    // on each run over the same list, so a failure can be repeated.
    std::mt19937 random(20240611);
    const char* paths[] = {"/", "/ads/banner.gif", "/js/app.js?v=3", "/article/news/story.html",
                           "/track?id=7"};
    const char* hosts[] = {"www.", "cdn.", "static.", "", "t.pixel."};
    std::vector<std::string> out;
    // Each turn adds two addresses, so a count of 1500 gives 3000. A file that is missing or has
    // no usable line gives none, and the check on lines.empty() also keeps the remainder below
    // from dividing by zero.
    for (std::size_t n = 0; n < count && !lines.empty(); ++n) {
        std::string text = lines[random() % lines.size()];
        if (text.rfind("@@", 0) == 0)
            text.erase(0, 2);
        // Cuts off the options. Without a $ find gives npos, and substr then keeps the whole text.
        text = text.substr(0, text.find('$'));
        while (!text.empty() && text.front() == '|')
            text.erase(0, 1);
        if (!text.empty() && text.back() == '|')
            text.pop_back();
        for (char& c : text)
            c = c == '*' ? 'x' : c == '^' ? '/' : c;
        std::string address = "https://" + std::string(hosts[random() % std::size(hosts)]);
        if (text.find('/') == 0 || text.find('.') == std::string::npos)
            address += "site" + std::to_string(random() % 50) + ".example";
        address += text + paths[random() % std::size(paths)];
        out.push_back(address);
        out.push_back("https://www.site" + std::to_string(n % 50) + ".example" + paths[n % std::size(paths)]);
    }
    return out;
}

TEST_F(real_lists, answers_as_the_plain_search_by_key)
{
    auto dir = std::filesystem::path(adblock_test::real_lists_dir());
    for (auto [list, name] :
         {std::pair{easylist_, "easylist.txt"}, std::pair{easyprivacy_, "easyprivacy.txt"}}) {
        // The plain search uses the same loader and match_filter as contains, so a difference
        // points to the lookup and its order, not to the matching of a single filter.
        plain_search blocks(*list, list->block_indices, list->block_filters, *list->blocks);
        plain_search exceptions(*list, list->exception_indices, list->exception_filters, *list->exceptions);
        static auto tlds = zradb::tlds_factory::get_toplevel_domains();
        std::size_t blocked = 0;
        for (const auto& url : addresses_from((dir / name).string(), 1500)) {
            // The second referer is one of the generated sites, so its own pages are asked as
            // first party and the others mostly as third party.
            for (const char* referer : {"", "https://www.site7.example/page"}) {
                zradb::http_message message;
                message.url = url;
                message.referer = referer;
                zradb::item_factory items;
                message.host = items.parse_domains(message).first;
                // The engines' deferred item, as the engines ask.
                auto it = items.construct_deferred(tlds.get(), message);
                std::string source, text, exception;
                list->blocks->contains(it, source, text);
                // Comparing texts and not just blocked or not blocked catches a search that finds
                // a match but picks the wrong one of several. ASSERT stops at the first
                // difference, which names the address and referer.
                ASSERT_EQ(text, blocks.first(it)) << url << " from " << referer;
                blocked += !text.empty();
                if (!text.empty()) {
                    list->exceptions->contains(it, source, exception);
                    ASSERT_EQ(exception, exceptions.first(it)) << url << " from " << referer;
                }
            }
        }
        // Each list is asked up to 6000 times, 3000 addresses with two referers. Without this
        // floor two searches that find nothing would agree and the test would pass.
        EXPECT_GT(blocked, 1000u) << name; // the addresses do reach the filters
    }
}

} // namespace
