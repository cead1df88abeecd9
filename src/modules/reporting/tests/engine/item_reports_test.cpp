/*
 * Checks how search terms and video titles are cut out of raw text, and how the item reports pick
 * their orderings and behave when one step fails. The text helpers run on literal tables. The
 * reports are made by template name from allTemplates(), initialized on a temporary store, and
 * then either inspected or run. The order matters: initialize fixes the orderings and refuses a
 * bad one, so it comes before any look at the fields and before run.
 */
#include "../test_support.h"
#include "reporting/registry.h"
#include "store_fixture.h"
#include "templates/item_reports.h"
#include "templates/search_terms.h"
#include "templates/video.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace reporting {
namespace {

using reporting_test::Event;

TEST(SearchTerms, TheTermIsDecodedOnce)
{
    const auto log = reporting_test::CaptureLog();
    struct Row {
        const char* label;
        const char* query;
        const char* key;
        const char* term;
    };
    // A plus sign becomes a blank and %2B becomes a plus sign, in a single pass: decoding the
    // escapes first and then replacing plus signs would turn "c%2B%2B+primer" into "c", three
    // blanks and "primer". Keys have to match whole names, and both & and ; separate pairs.
    // Absent, empty and unreadable terms all give an empty string.
    const Row rows[] = {
        {"plus is a blank", "q=hello+world&hl=en", "q", "hello world"},
        {"a typed plus sign stays", "q=c%2B%2B+primer", "q", "c++ primer"},
        {"a typed percent sign stays", "q=50%25+off", "q", "50% off"},
        {"UTF-8", "q=%C3%BCber+caf%C3%A9", "q",
         "\xC3\xBC"
         "ber caf\xC3\xA9"},
        {"first value wins", "q=first&q=second", "q", "first"},
        {"semicolon separates", "hl=en;p=yahoo+term", "p", "yahoo term"},
        {"q= only inside another name", "aq=x&oq=y", "q", ""},
        {"empty value", "q=&x=1", "q", ""},
        {"absent", "x=1", "q", ""},
        {"bad escape anywhere", "q=fine&x=%zz", "q", ""},
        {"cut escape", "q=abc%4", "q", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(searchQueryParse(row.query, row.key), row.term) << row.label;
    // The broken escape sits in x, not in the wanted q, yet the whole query is rejected and
    // logged.
    EXPECT_NE(log->text().find("Could not parse the query 'q=fine&x=%zz'"), std::string::npos) << log->text();
}

// A term goes when a later one continues it: "h" and "he" lead to "hello", but "hello" stays
// because "help" does not begin with it. The order of the remaining terms is kept.
TEST(SearchTerms, PartialTermsOfSearchAsYouTypeAreDropped)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(dropPrefixes({"h", "he", "hello", "help"}), (List{"hello", "help"}));
    EXPECT_EQ(dropPrefixes({"", "cats"}), (List{"cats"}));
    // With nothing after it to continue it, even an empty term stays, so a list with entries does
    // not become empty.
    EXPECT_EQ(dropPrefixes({""}), (List{""}));
    EXPECT_EQ(dropPrefixes({"dog", "dogs", "cat"}), (List{"dogs", "cat"}));
}

TEST(VideoTitles, TheTitleComesFromTheTitleElement)
{
    const auto log = reporting_test::CaptureLog();
    struct Row {
        const char* label;
        // No value means that no answer came, while an empty string is a page that arrived without
        // content. Both end as an error, but only the first logs the null response.
        std::optional<std::string> body;
        const char* title; // nullptr: unavailable
    };
    // The title has to end in " - YouTube", which is cut off, and character references are
    // decoded. The match is greedy, so it runs to the last suffix on the line and may take in a
    // closing tag, and it does not cross a line break.
    const Row rows[] = {
        {"entity", "<html><title>A &amp; B - YouTube</title>", "A & B"},
        {"numeric references", "<title>&#169; &#x263A; &quot;x&quot; - YouTube</title>",
         "\xC2\xA9 \xE2\x98\xBA \"x\""},
        {"greedy group", "<title>a - YouTube</title> b - YouTube</title>", "a - YouTube</title> b"},
        {"not across lines", "<title>a\n - YouTube</title>", nullptr},
        {"another suffix", "<title>Page</title>", nullptr},
        {"empty page", "", nullptr},
        {"no answer", std::nullopt, nullptr},
    };
    for (const auto& row : rows) {
        const PageAnswer answer{"https://site/watch?v=x", row.body, "refused"};
        auto title = parse(answer);
        // A null title selects the error branch and must not reach the comparison, which needs
        // real text.
        if (row.title) {
            EXPECT_FALSE(title.error) << row.label;
            EXPECT_EQ(title.value, row.title) << row.label;
        } else {
            EXPECT_TRUE(title.error) << row.label;
        }
    }
    const auto text = log->text();
    EXPECT_NE(text.find("Title not found for url: https://site/watch?v=x"), std::string::npos);
    EXPECT_NE(text.find("Response from youtube is null"), std::string::npos);
}

TEST(VideoTitles, AnUnreachableSiteGivesUnavailableForEveryVideo)
{
    const auto log = reporting_test::CaptureLog();
    VideoSiteSettings settings;
    settings.site = "https://127.0.0.1:1"; // nothing listens there
    // Three videos but two ids: "one" is opened by both users, once with a further parameter
    // behind it, so the id has to be taken from the query and not compared as the full string.
    AllVideos videos{{"alice", {{"v=one", "", "2024-03-01T10:00:00Z"}, {"v=two&t=3", "", "x"}}},
                     {"bob", {{"v=one&list=l", "", "y"}}}};
    // Titles are filled in place, which is why the list is not const.
    getVideos(videos, settings);
    for (const auto& user : videos)
        for (const auto& video : user.Videos)
            EXPECT_EQ(video.Title, "<Unavailable>");
    // Each video id is fetched once, whoever opened it.
    std::size_t requested = 0;
    // Each failed fetch logs this line once, so counting the lines counts the requests. Starting
    // at + 1 steps past the match just found.
    for (auto at = log->text().find("Response from youtube is null"); at != std::string::npos;
         at = log->text().find("Response from youtube is null", at + 1))
        ++requested;
    EXPECT_EQ(requested, 2u);
}

// Orderings as each template name gives them, the crossed pair included.
TEST(ItemReports, OrderingsFollowTheTemplateName)
{
    struct Row {
        const char* name;
        const char* list;
        const char* second; // users of a domain, addresses of a user, users of an address
    };
    // In the second and third rows the name and the ordering are crossed: the one ending in
    // by-users lists by hits, the one ending in by-requests lists by users. The expected values
    // follow the behaviour, so swapping them to fit the names would change the reports.
    const Row rows[] = {
        {"icap-domains-top-by-users", "users desc", "monitor_username.value"},
        {"icap-domains-top-unproductive-by-users", "hits desc", "hits desc"},
        {"icap-domains-top-unproductive-by-requests", "users desc", "monitor_username.value"},
        {"icap-domains-detailed", "size desc", "size desc"},
        {"icap-users-top-by-domains", "tlds desc", "tlds desc"},
        {"icap-users-detailed-blocked-by-domains", "tlds desc", "tlds desc"},
        {"icap-ips-top-by-domains", "tlds desc", "tlds desc"},
        {"icap-ips-detailed-by-domains", "size desc", "size desc"},
    };
    reporting_test::Store store;
    const auto base = store.base("2024-03-01", "2024-03-03");
    for (const auto& row : rows) {
        // at() throws for a name that is not registered, and the final pair of parentheses calls
        // the stored maker, so every row starts with a fresh report.
        auto made = allTemplates().at(row.name)();
        ASSERT_FALSE(made->initialize(base, {})) << row.name;
        // The cast finds out which kind of report the name produced. A kind none of the branches
        // knows ends in ADD_FAILURE and cannot pass unchecked.
        if (auto* d = dynamic_cast<domainsOverallReport*>(made.get())) {
            EXPECT_EQ(d->_domainListOrder, row.list) << row.name;
            EXPECT_EQ(d->_usersOrder, row.second) << row.name;
        } else if (auto* u = dynamic_cast<usersOverallReport*>(made.get())) {
            EXPECT_EQ(u->_userListOrder, row.list) << row.name;
            EXPECT_EQ(u->_ipsOrder, row.second) << row.name;
            // These two orderings stay the same for every user report in the table, whatever the
            // name says.
            EXPECT_EQ(u->_categoriesOrder, "monitor_categories.value") << row.name;
            EXPECT_EQ(u->_domainsOrder, "hits desc") << row.name;
        } else if (auto* i = dynamic_cast<ipsOverallReport*>(made.get())) {
            EXPECT_EQ(i->_ipListOrder, row.list) << row.name;
            EXPECT_EQ(i->_usersOrder, row.second) << row.name;
        } else {
            ADD_FAILURE() << row.name;
        }
    }
    // The detailed blocked users report runs with its preset alone.
    auto blocked = allTemplates().at("icap-users-detailed-blocked-by-domains")();
    ASSERT_FALSE(blocked->initialize(base, {}));
    // initialize got no parameters, so this filter can only come from the template.
    EXPECT_EQ(static_cast<usersOverallReport*>(blocked.get())->filter, "and offensive=1");

    // The order is set by hand, past the registry, to reach the check in initialize: "domains" is
    // no ordering for a list of domains.
    domainsOverallReport bad;
    bad.order = "domains";
    EXPECT_EQ(bad.initialize(base, {}).message(), "Invalid ordering in query 'domains'");
}

// A failed domains step of the users and address reports abandons that
// step only: every entry gets its other files, and the run still fails.
TEST(ItemReports, AFailedDomainsStepFinishesTheOtherEntriesAndFails)
{
    const auto log = reporting_test::CaptureLog();
    for (const char* name : {"icap-users-top-by-bandwidth", "icap-ips-top-by-bandwidth"}) {
        reporting_test::Store store;
        // Each event brings a new user and a new address, so both reports have two entries, in the
        // folders 1 and 2 that are checked below.
        store.add(Event{.date = "2024-03-01", .user = "alice", .ip = "10.0.0.1"});
        store.add(Event{.date = "2024-03-02", .user = "bob", .ip = "10.0.0.2", .size = 300});
        // Renaming the table breaks just the queries that read it and leaves the events in place
        // for the other steps.
        store.exec("ALTER TABLE monitor_tld RENAME TO gone");
        const std::string out = store.dir().file("out");
        std::filesystem::create_directories(out);
        auto made = allTemplates().at(name)();
        ASSERT_FALSE(made->initialize(store.base("2024-03-01", "2024-03-03"), {}));
        // The error comes back although the other files were written, so a caller cannot take the
        // partial output for a full report.
        EXPECT_TRUE(made->run(out)) << name;
        for (const char* id : {"1", "2"}) {
            for (const char* file : {"detailed.json", "hours.json", "days.json", "categories.json"})
                EXPECT_TRUE(std::filesystem::exists(out + "/" + id + "/" + file))
                    << name << " " << id << file;
            // The failed step leaves no file at all, not even an empty list.
            EXPECT_FALSE(std::filesystem::exists(out + "/" + id + "/domains.json")) << name;
        }
    }
    EXPECT_NE(log->text().find("no such table: monitor_tld"), std::string::npos);
}

} // namespace
} // namespace reporting
