/*
 * Tests br::dynamic, which classifies the words of a request with text models and blocks when a
 * blocked category comes out. The tests follow its steps: extract_text and parse_query gather the
 * words, applies decides whether a record is to be classified at all, and do_scan_dynamic gives
 * the verdict and fills the record and the page. They share a fixture with one small model, whose
 * rules they change before building a check from it.
 */
#include "check_fixture.h"
#include "checks/classifier.h"
#include "classifiers/text_model_loader.h"
#include "classifiers/timing.h"
#include "engines/category_mapper.h"
#include "request/dynamic.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

std::uint64_t bit(const char* name)
{
    return categories::mapper().map_subscription(name);
}

// Holds a folder with a single gambling model and rules that make the check apply. A test may
// change any field, but the change counts only for checks made afterwards.
struct dynamic_fixture {
    temp_dir dir;
    br::rule_adult adult;
    br::rule_dynamic rules;
    br::rule_categories categories;

    dynamic_fixture()
    {
        std::string text = "__BIAS,0,0.5,N\ncasino,1.0,2.0,S\nbet,0.5,1.0,W\n";
        text_classifier::stream_opener::scramble(text);
        dir.write("models/gambling.dat", text);
        rules.enabled = true;
        rules.models_folder = (dir.path() / "models").string();
        // Games has no model file here. That does no harm, because it is not blocked below and so
        // is not loaded.
        rules.classifiers = bit("gambling") | bit("games");
        categories.blocked = bit("gambling");
        adult.trusted_categories = bit("news_media") | bit("education_science_research");
    }

    // Builds a new classifier on each call, which reads the model from disk again and picks up the
    // current rules.
    br::dynamic make() const
    {
        return br::dynamic(adult, rules, categories.blocked,
                           std::make_shared<br::classifier>(rules, categories), make_responder(dir));
    }
};

TEST(dynamic_categorisation, words_of_a_request)
{
    dynamic_fixture f;
    const auto check = f.make();
    const struct {
        std::shared_ptr<http::request> request;
        // The host comes first, then host, path and query of the URL. Path and query are joined
        // without a blank: "a b" and "x 1" give "a bx 1". A run of separators such as "==" or "&&"
        // becomes one blank, and a leading "=" leaves a blank of its own, hence the two in "h h
        // x".
        const char* words;
    } rows[] = {
        {make_request("GET", "http://h/a/b?x=1", {{"Host", "h"}}), "h h a bx 1"},
        // a bare path contributes nothing; the host and the Referer do
        {get("Shop.Example", "/a/b?x=1", {{"Referer", "http://r.example/p?q=s"}}),
         "shop.example r.example pq s"},
        {get("h", "/", {{"Referer", "not a url"}}), "h"},
        {make_request("GET", "http://h/?x==y&&z"), "h h x y z"},
        {make_request("GET", "http://h/?=x"), "h h  x"},
    };
    for (const auto& row : rows) {
        // Starts with old text to show that extract_text replaces its output and does not append
        // to it.
        std::string out = "stale";
        check.extract_text(row.request, out);
        EXPECT_EQ(out, row.words) << row.request->uri;
    }
    EXPECT_EQ(check.parse_query(""), "");
    // Every punctuation mark between these letters has to act as a separator.
    EXPECT_EQ(check.parse_query("a?b=c&d;e/f*g-h_i+j)k(l{m}n'o\"p:q>r<s@t!u#v$w^x"),
              "a b c d e f g h i j k l m n o p q r s t u v w x");
    // A separator at the end still leaves its blank; the result is not trimmed.
    EXPECT_EQ(check.parse_query("a=b="), "a b ");
}

TEST(dynamic_categorisation, guard)
{
    dynamic_fixture f;
    const std::uint64_t news = bit("news_media"), games = bit("games");
    const struct {
        const char* name;
        // Type 0 takes only records without a category, type 1 also those whose categories are all
        // untrusted, and type 2 takes them whatever their category.
        std::int32_t classify_type;
        // One trusted bit is enough to rule a record out under type 1: games|news fails although
        // games alone would pass.
        std::uint64_t categories;
        std::uint64_t flags;
        bool applies;
    } rows[] = {
        {"type 0, no category", 0, 0, 63, true},
        {"type 0, a category", 0, games, 63, false},
        {"type 1, no category", 1, 0, 63, true},
        {"type 1, untrusted category", 1, games, 63, true},
        {"type 1, a trusted category among others", 1, games | news, 63, false},
        {"type 2, trusted category", 2, news, 63, true},
        {"type 7 acts as 1", 7, news, 63, false},
        {"categories group excluded", 2, 0, 63 & ~2, false},
    };
    for (const auto& row : rows) {
        // Set before make(), which hands the rules to the check.
        f.rules.classify_type = row.classify_type;
        br::object_info info;
        info.categories = row.categories;
        info.scan_flags = row.flags;
        EXPECT_EQ(f.make().applies(info), row.applies) << row.name;
    }
    br::object_info info;
    // Type 2 puts no condition on categories, so each refusal below comes from the one switch that
    // was turned off. Each switch is set back before the next is tried.
    f.rules.classify_type = 2;
    f.rules.analyze_request = false;
    EXPECT_FALSE(f.make().applies(info)) << "analyze_request off";
    f.rules.analyze_request = true;
    f.rules.enabled = false;
    EXPECT_FALSE(f.make().applies(info)) << "disabled";
    f.rules.enabled = true;
    // The loaded gambling model is no longer blocked: nothing to find.
    const br::classifier bridge(f.rules, f.categories);
    const br::dynamic unblocked(f.adult, f.rules, bit("games"),
                                std::make_shared<br::classifier>(f.rules, f.categories),
                                make_responder(f.dir));
    EXPECT_FALSE(unblocked.applies(info));
    // A null classifier is allowed at construction; the check then simply never applies.
    const br::dynamic no_bridge(f.adult, f.rules, f.categories.blocked, nullptr, make_responder(f.dir));
    EXPECT_FALSE(no_bridge.applies(info));
}

TEST(dynamic_categorisation, blocks_a_classified_blocked_category)
{
    dynamic_fixture f;
    const auto check = f.make();
    {
        br::object_info info;
        // The category already known for the record is printed on the page, while the classified
        // one, gambling, goes into scan_info.
        info.categories = bit("news_media");
        const utility::timing timer;
        // The target is a bare path, from which extract_text takes nothing; the host itself
        // carries the model word casino.
        const auto r = check.do_scan_dynamic(timer, get("casino.example", "/bet/casino?x=1"), info);
        ASSERT_EQ(br::number(r.verdict), 1);
        ASSERT_NE(r.response, nullptr);
        EXPECT_EQ(info.scan_info.module, br::module_type::dynamic_categories);
        EXPECT_EQ(info.scan_info.result_text, "gambling");
        // The details have the name:percent:words form that the classifier's convert writes. Only
        // the prefix and the word are checked, which leaves the score open.
        EXPECT_EQ(info.scan_info.result_details.rfind("gambling:", 0), 0u) << info.scan_info.result_details;
        EXPECT_NE(info.scan_info.result_details.find("casino"), std::string::npos);
        // The page names the request target as received and the record's categories.
        const std::string page = page_text(r);
        EXPECT_EQ(page.rfind("dynamic_categories|/bet/casino?x=1|", 0), 0u) << page;
        EXPECT_NE(page.find("|news_media|"), std::string::npos) << page;
    }
    {
        // A fresh record, so the module left by the block above cannot hide a change: this host
        // has none of the model's words, and a pass must leave the module at none.
        br::object_info info;
        const utility::timing timer;
        const auto r = check.do_scan_dynamic(timer, get("library.example", "/books"), info);
        EXPECT_EQ(br::number(r.verdict), 0);
        EXPECT_EQ(info.scan_info.module, br::module_type::none);
    }
}

} // namespace
