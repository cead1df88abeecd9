/*
 * Tests the rule loader twice over: first alone, by draining each queue and comparing what comes
 * out, then through the matching engine that reads from it. Both tests use the same sample rules,
 * so a change to the sample affects the expected lists and the expected answers alike.
 */
#include "policy/rule_loader.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace bl = zrhttpb::bl;
using handed = std::vector<std::tuple<std::string, std::string, bool>>; // answer, pattern, ignore_case

handed drain(const std::function<bool(bl::entry&)>& get)
{
    handed out;
    // Each round starts from a fresh entry, so a field the loader failed to set cannot pass with
    // the value of the round before.
    for (bl::entry e; get(e); e = bl::entry{})
        out.emplace_back(e.answer, e.pattern, e.ignore_case);
    return out;
}

// Mixes letter cases, holds an empty URL rule and has two subdomains that differ only in case.
br::rule_http sample()
{
    br::rule_http r;
    r.urls = {"http://b\\.test/.*", "HTTP://A\\.TEST/\\D+", ""};
    r.useragents = {"Bot.*", "agent"};
    r.methods = {"post", "Get", "PUT"};
    r.domains = {"Example.TEST", ".Sub.Test", "plain.test", ".sub.test"};
    return r;
}

TEST(rule_loader, hands_over_each_kind_in_byte_order)
{
    for (const bool ignore_case : {false, true}) {
        br::rule_loader loader(ignore_case, sample());
        // The empty rule sorts first, and capitals come before small letters in byte order, so
        // HTTP precedes http whether or not case is ignored.
        EXPECT_EQ(drain([&](bl::entry& e) { return loader.get_url(e); }),
                  (handed{{"", "", ignore_case},
                          {"HTTP://A\\.TEST/\\D+", "HTTP://A\\.TEST/\\D+", ignore_case},
                          {"http://b\\.test/.*", "http://b\\.test/.*", ignore_case}}));
        EXPECT_EQ(drain([&](bl::entry& e) { return loader.get_useragent(e); }),
                  (handed{{"Bot.*", "Bot.*", ignore_case}, {"agent", "agent", ignore_case}}));
        EXPECT_EQ(drain([&](bl::entry& e) { return loader.get_method(e); }),
                  (handed{{"GET", "GET", false}, {"POST", "POST", false}, {"PUT", "PUT", false}}));
        EXPECT_EQ(drain([&](bl::entry& e) { return loader.get_domain(e); }),
                  (handed{{"example.test", "example.test", false}, {"plain.test", "plain.test", false}}));
        // ".Sub.Test" and ".sub.test" become one rule.
        EXPECT_EQ(drain([&](bl::entry& e) { return loader.get_subdomain(e); }),
                  (handed{{".sub.test", ".sub.test", false}}));

        // The URL queue was drained above; a further call must return false and leave the entry
        // alone.
        bl::entry untouched{"answer", "pattern", true};
        EXPECT_FALSE(loader.get_url(untouched));
        EXPECT_EQ(untouched.answer, "answer");
        EXPECT_EQ(untouched.pattern, "pattern");
    }
}

TEST(rule_loader, feeds_the_engine)
{
    // The request side comes lower-cased (URL, user agent when ignoring case,
    // host always) and with the method upper-cased, as the request check builds it.
    const auto engine = bl::engine_factory::get_engine(std::make_shared<br::rule_loader>(true, sample()));
    struct row {
        bl::item request;
        std::string answer;
    };
    // Requests are given as URL, host, method, user agent. The rule .sub.test answers for sub.test
    // itself as well as for hosts below it. Lower-casing the URL pattern would turn \D+ into \d+,
    // and then /123 would match in place of /cart.
    const std::vector<row> rows = {
        {{"", "", "POST", ""}, "POST"},
        {{"", "sub.test", "", ""}, ".sub.test"},
        {{"", "deep.sub.test", "", ""}, ".sub.test"},
        {{"", "example.test", "", ""}, "example.test"},
        {{"http://a.test/cart", "", "", ""}, "HTTP://A\\.TEST/\\D+"},
        {{"http://a.test/123", "", "", ""}, ""}, // \D stays \D
        {{"", "", "", "bot/1.0"}, "Bot.*"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(engine->analyze(r.request), r.answer)
            << r.request.url << r.request.host << r.request.user_agent;
    }

    // With case respected, the pattern Bot.* no longer accepts bot/1.0.
    const auto exact = bl::engine_factory::get_engine(std::make_shared<br::rule_loader>(false, sample()));
    EXPECT_EQ(exact->analyze({"", "", "", "bot/1.0"}), "");
    EXPECT_EQ(exact->analyze({"", "", "", "Bot/1.0"}), "Bot.*");
}

} // namespace
