/*
 * Checks the engine that answers a request, made of URL, host, method and agent, with the answer
 * text of the first rule that hits, or with an empty string. Each test fills a rule source, has
 * engine_factory read it, and then calls analyze. The rules source uses the pattern as the answer,
 * so a result names the rule that won; where two rules share a key, special sources give them
 * different answers. The tests fix how hosts are compared, the order in which kinds of rule and
 * patterns are tried, and what happens to patterns that fail.
 */
#include "kernel_daemon/zrlog.h"
#include "lists/request_rules.h"

#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bl = zrhttpb::bl;

// Hands the rules over in the order given; each rule's answer is its text.
struct rules final : bl::iloader {
    // These queues are used up while the engine reads them, so one source can fill only one
    // engine.
    std::deque<std::string> urls, methods, agents, domains, subdomains;
    // Applies to each rule this source hands out; a test cannot mix both settings in one source.
    bool ignore_case = false;

    // Moves the front rule into e and returns true. On an empty queue it returns false and leaves
    // e alone, which marks the end of that kind of rule.
    bool next(std::deque<std::string>& queue, bl::entry& e)
    {
        if (queue.empty())
            return false;
        e.answer = e.pattern = queue.front();
        e.ignore_case = ignore_case;
        queue.pop_front();
        return true;
    }
    bool get_url(bl::entry& e) override { return next(urls, e); }
    bool get_method(bl::entry& e) override { return next(methods, e); }
    bool get_useragent(bl::entry& e) override { return next(agents, e); }
    bool get_domain(bl::entry& e) override { return next(domains, e); }
    bool get_subdomain(bl::entry& e) override { return next(subdomains, e); }
};

// Takes the rules by value, so callers either move them in or keep their own copy unread.
std::shared_ptr<bl::iengine> engine_of(rules r)
{
    return bl::engine_factory::get_engine(std::make_shared<rules>(std::move(r)));
}

// The fields of an item are URL, host, method and agent, in that order. This one fills only the
// host, so the other kinds of rule get empty text.
bl::item host(std::string h)
{
    return {"", std::move(h), "", ""};
}
bl::item url(std::string u)
{
    return {std::move(u), "", "", ""};
}

TEST(request_rules, empty_source_answers_nothing)
{
    const auto engine = engine_of({});
    EXPECT_EQ(engine->analyze({"http://a.test/", "a.test", "GET", "agent"}), "");
    EXPECT_EQ(engine->analyze({}), "");
}

// A domain rule covers exactly its own name, and a subdomain rule covers its suffix at a label
// boundary. So ".b.c" answers for "x.b.c" and "y.x.b.c" but not for "xb.c".
TEST(request_rules, hosts_and_subdomains)
{
    rules r;
    r.domains = {"exact.test", "Upper.test", ""};
    r.subdomains = {".b.c", ".tld"};
    const auto engine = engine_of(std::move(r));
    struct row {
        std::string host;
        std::string answer;
    };
    const std::vector<row> rows = {
        {"exact.test", "exact.test"},
        {"www.exact.test", ""},
        {"x.b.c", ".b.c"},
        {"b.c", ".b.c"}, // the suffix rule also covers the domain itself
        {"y.x.b.c", ".b.c"},
        {"xb.c", ""},
        {"a..b.c", ".b.c"}, // an empty label adds nothing to a candidate
        {"any.host.tld", ".tld"},
        {"tld", ".tld"},
        {"c", ""},          // no dot: exact names only
        {"upper.test", ""}, // the engine never folds case
        {"Upper.test", "Upper.test"},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(engine->analyze(host(row.host)), row.answer) << row.host;
    }
}

TEST(request_rules, later_rule_for_a_key_wins)
{
    // The answers differ from the patterns here, so the winner shows.
    struct source final : bl::iloader {
        int domain_calls = 0;
        int subdomain_calls = 0;
        bool get_url(bl::entry&) override { return false; }
        bool get_method(bl::entry&) override { return false; }
        bool get_useragent(bl::entry&) override { return false; }
        bool get_domain(bl::entry& e) override
        {
            // The counter stays at 2 after the second rule, so further calls keep reporting the
            // end.
            if (domain_calls == 2)
                return false;
            e.pattern = "b.c";
            // Both rules use the key "b.c" but answer with 0 and 1, so the expected "domain rule
            // 1" proves that the later one replaced the earlier.
            e.answer = "domain rule " + std::to_string(domain_calls++);
            return true;
        }
        bool get_subdomain(bl::entry& e) override
        {
            // The first call sees 0 and delivers the rule, the second sees 1 and reports the end.
            // A third call would deliver the rule again, so the reader must stop at the first
            // false.
            if (subdomain_calls++ == 1)
                return false;
            e.pattern = ".x.b.c";
            e.answer = "subdomain rule";
            return true;
        }
    };
    const auto engine = bl::engine_factory::get_engine(std::make_shared<source>());
    EXPECT_EQ(engine->analyze(host("b.c")), "domain rule 1");
    EXPECT_EQ(engine->analyze(host("x.b.c")), "subdomain rule"); // through the rule's shortened copy
}

// The suffix ".b.c" also covers the bare name "b.c", the same key as the domain rule. The
// subdomain rule's answer must win there.
TEST(request_rules, subdomain_rule_replaces_an_equal_domain_rule)
{
    struct source final : bl::iloader {
        bool done_domain = false, done_subdomain = false;
        bool get_url(bl::entry&) override { return false; }
        bool get_method(bl::entry&) override { return false; }
        bool get_useragent(bl::entry&) override { return false; }
        bool get_domain(bl::entry& e) override
        {
            // exchange sets the flag and returns its old value, so the first call passes and later
            // ones report the end.
            if (std::exchange(done_domain, true))
                return false;
            // The answer comes first in an entry and the pattern second.
            e = {"from the domain rule", "b.c"};
            return true;
        }
        bool get_subdomain(bl::entry& e) override
        {
            if (std::exchange(done_subdomain, true))
                return false;
            e = {"from the subdomain rule", ".b.c"};
            return true;
        }
    };
    EXPECT_EQ(bl::engine_factory::get_engine(std::make_shared<source>())->analyze(host("b.c")),
              "from the subdomain rule");
}

TEST(request_rules, url_patterns_match_whole_urls)
{
    rules r;
    // Given out of order on purpose: the answers below follow the sort order of the pattern texts,
    // not this order. "(" is not a valid expression and must not keep the other rules from
    // loading.
    r.urls = {"b", "(", "", "a.*", ".*b.*", "http://x\\.test/.*"};
    const auto engine = engine_of(std::move(r));
    EXPECT_EQ(engine->analyze(url("b")), ".*b.*");   // ".*b.*" sorts before "b"
    EXPECT_EQ(engine->analyze(url("abc")), ".*b.*"); // "b" alone would be a partial match
    EXPECT_EQ(engine->analyze(url("ac")), "a.*");
    EXPECT_EQ(engine->analyze(url("xyz")), "");
    EXPECT_EQ(engine->analyze(url("http://x.test/p")), "http://x\\.test/.*");
    EXPECT_EQ(engine->analyze(url("(")), ""); // the broken rule is left out
}

// The order is method, host, URL, agent. The first three requests each drop the previous winner,
// so the next kind shows.
TEST(request_rules, kinds_are_tried_in_fixed_order)
{
    rules r;
    r.methods = {"POST"};
    r.domains = {"a.test"};
    r.urls = {".*"};
    r.agents = {"bot.*"};
    const auto engine = engine_of(std::move(r));
    EXPECT_EQ(engine->analyze({"http://a.test/", "a.test", "POST", "bot"}), "POST");
    EXPECT_EQ(engine->analyze({"http://a.test/", "a.test", "GET", "bot"}), "a.test");
    EXPECT_EQ(engine->analyze({"http://b.test/", "b.test", "GET", "bot"}), ".*");
    // Two things keep earlier rules out: "post" differs from "POST" in case, and the empty URL
    // gets no answer from ".*" although that expression would match empty text.
    EXPECT_EQ(engine->analyze({"", "b.test", "post", "bot/1"}), "bot.*");
    EXPECT_EQ(engine->analyze({"", "b.test", "GET", "curl"}), "");
}

// Case is ignored in the comparison only; the pattern and the answer keep their spelling. "cart"
// consists of non-digits and satisfies \D+, while "123" does not.
TEST(request_rules, ignore_case_compiles_the_pattern_as_written)
{
    rules r;
    r.ignore_case = true;
    r.urls = {"http://shop\\.test/\\D+"};
    r.agents = {"EvilBot.*"};
    const auto engine = engine_of(std::move(r));
    EXPECT_EQ(engine->analyze(url("http://shop.test/cart")), "http://shop\\.test/\\D+");
    // Lower-casing the pattern would have turned \D into \d.
    EXPECT_EQ(engine->analyze(url("http://shop.test/123")), "");
    EXPECT_EQ(engine->analyze({"", "", "", "evilbot/2.0"}), "EvilBot.*");

    // The same agent rule without the flag must miss, which shows that the hit above came from
    // ignore_case.
    rules exact;
    exact.agents = {"EvilBot.*"};
    EXPECT_EQ(engine_of(std::move(exact))->analyze({"", "", "", "evilbot/2.0"}), "");
}

// Keeps log messages in memory so that a test can count them. The severity is dropped, and the
// lock allows writes from several threads.
class capture_sink final : public zrlog::isink {
public:
    void write(zrlog::severity_level, const std::string& message) override
    {
        std::lock_guard lock(m);
        lines.push_back(message);
    }
    std::mutex m;
    std::vector<std::string> lines;
};

TEST(request_rules, a_match_the_library_gives_up_on_is_no_hit_and_logged_once)
{
    rules r;
    // "(" sorts before "a", so the costly pattern is tried first and "a+" can answer only if the
    // search goes on after the failure.
    r.urls = {"(a*)*b", "a+"};
    const auto engine = engine_of(std::move(r));
    const auto sink = std::make_shared<capture_sink>();
    // Added after the engine is built, so only messages from analyze are counted. The logger is
    // shared by the whole process.
    zrlog::logger::add_sink(sink);
    // Catastrophic backtracking: the library throws instead of answering.
    const std::string subject(64, 'a');
    EXPECT_EQ(engine->analyze(url(subject)), "a+");
    EXPECT_EQ(engine->analyze(url(subject)), "a+");
    // Runs before the assertions, because a failing ASSERT returns at once and would leave the
    // sink registered for later tests.
    zrlog::logger::clear_sinks();
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_NE(sink->lines[0].find("zrhttpb::bl::engine::analyze - rule '(a*)*b' skipped"), std::string::npos)
        << sink->lines[0];
}

TEST(request_rules, concurrent_requests_give_the_single_threaded_answers)
{
    rules r;
    r.methods = {"DELETE"};
    r.domains = {"h3.test"};
    r.subdomains = {".h5.test"};
    r.urls = {"http://h7\\.test/.*", ".*/admin/.*"};
    r.agents = {".*crawler.*"};
    const auto engine = engine_of(std::move(r));
    std::vector<bl::item> items;
    for (int i = 0; i < 600; ++i) {
        // The different divisors mix the kinds of rule. Number 5 hits ".h5.test", 11 the admin
        // pattern, 13 "DELETE" and 17 the crawler pattern, while number 1 hits nothing and expects
        // an empty answer.
        const std::string h = (i % 4 ? "www.h" : "h") + std::to_string(i % 10) + ".test";
        items.push_back({"http://" + h + (i % 11 ? "/page" : "/admin/x"), h, i % 13 ? "GET" : "DELETE",
                         i % 17 ? "browser" : "a crawler"});
    }
    std::vector<std::string> expected;
    for (const auto& it : items)
        expected.push_back(engine->analyze(it));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < items.size(); ++k) {
                // Each thread visits all items, starting 71 further on than the previous thread,
                // so different items are analyzed side by side.
                const std::size_t i = (k + static_cast<std::size_t>(t) * 71) % items.size();
                if (engine->analyze(items[i]) != expected[i])
                    ++mismatches;
            }
        });
    }
    // Joining first makes the count final and keeps the captured locals alive while threads use
    // them.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
