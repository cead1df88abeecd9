/*
 * Checks how exclusions narrow the set of scans a request goes through, and how request data is
 * gathered for that. The lookup tests fill an exclusions value, have the factory build a matcher
 * from it and compare the flags that found returns: br::scan::all means nothing matched, and a
 * match clears bits. Host, URL and address lists are tried in that order, and what they clear adds
 * up. The last test calls br::whitelister itself and compares the key, host, URL, referer and
 * bypass token it collects.
 */
#include "check_fixture.h"
#include "history/igraylist.h"
#include "request/whitelister.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace request_test;

// Gives the flags left on when the scans in off are excluded. Joining two kinds with | gives what
// two matching entries leave together, since their flags are combined with AND.
br::scan_flags all_but(br::scan_flags off)
{
    return br::scan::all & ~off;
}

TEST(whitelister, domain_names_and_suffixes)
{
    br::exclusions e;
    // The entries with 0 would switch every scan off, so a wrong match on "." or "" shows up as 0
    // in place of the expected flags.
    e.domains = {
        {".b.c", all_but(br::scan::adult)},
        {"Only.Example", all_but(br::scan::http)},
        {".c", all_but(br::scan::adblock)},
        {".x.test", all_but(br::scan::privacy)},
        {".", 0},
        {"", 0},
        {".lone", 0}, // no dot after the first: only a suffix
    };
    const auto w = br::whitelister_factory::create(e);
    const struct {
        const char* host;
        br::scan_flags flags;
    } rows[] = {
        {"b.c", all_but(br::scan::adult | br::scan::adblock)}, // the name b.c, then the shortest suffix .c
        {"x.b.c", all_but(br::scan::adblock)},                 // .c is found before .b.c
        {"only.example", all_but(br::scan::http)},
        {"ONLY.EXAMPLE", all_but(br::scan::http)},
        {"x.only.example", br::scan::all}, // a plain name covers only itself
        {"a.x.test", all_but(br::scan::privacy)},
        {"x.test", all_but(br::scan::privacy)},
        {"ax.test", br::scan::all}, // suffixes stop at a label boundary
        {"lone", br::scan::all},
        {"a.lone", 0},
        {"", br::scan::all},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(w->found(row.host, "", "http://" + std::string(row.host) + "/"), row.flags) << row.host;
    }
}

TEST(whitelister, referer_uri_patterns_and_addresses)
{
    br::exclusions e;
    e.domains = {{"site.test", all_but(br::scan::adblock)}, {".cdn.test", all_but(br::scan::adult)}};
    e.request_uris = {{"http://files\\.test/download/.*", all_but(br::scan::file)},
                      {"http://files\\.test/\\D+", all_but(br::scan::categories)}};
    e.ip4_addresses = {{0x0A010203, all_but(br::scan::http)}};
    e.ip4_ranges = {{{0xC0A80000, 0xC0A800FF}, all_but(br::scan::privacy)}};
    e.ip4_subnets = {{{0x0A000000, 8}, all_but(br::scan::adult)}, {{0x0B000001, 0}, all_but(br::scan::file)}};
    e.exclude_by_referer = true;
    const auto w = br::whitelister_factory::create(e);
    const struct {
        const char* host;
        const char* referer;
        const char* url;
        br::scan_flags flags;
    } rows[] = {
        {"img.other", "http://site.test/page", "http://img.other/a.png", all_but(br::scan::adblock)},
        {"img.other", "http://a.CDN.test/", "http://img.other/", all_but(br::scan::adult)},
        {"img.other", "not a url", "http://img.other/", br::scan::all},
        {"files.test", "", "http://files.test/download/x1.zip", all_but(br::scan::file)},
        {"files.test", "", "HTTP://FILES.TEST/DOWNLOAD/X1.ZIP", all_but(br::scan::file)}, // URL lower-cased
        {"files.test", "", "http://files.test/download", all_but(br::scan::categories)},
        {"files.test", "", "http://files.test/download/x1.zip?y", all_but(br::scan::file)},
        {"files.test", "", "http://files.test/download/x.zip",
         all_but(br::scan::categories)},                          // first pattern in order,
        {"files.test", "", "http://files.test/1", br::scan::all}, // whole-URL match only
        {"files.test", "", "xhttp://files.test/download/x", br::scan::all},
        {"10.1.2.3", "", "http://10.1.2.3/", all_but(br::scan::http | br::scan::adult)},
        {"10.9.9.9", "", "http://10.9.9.9/", all_but(br::scan::adult)}, // only the first subnet that takes it
        {"192.168.0.7", "", "http://192.168.0.7/", all_but(br::scan::privacy | br::scan::file)},
        {"0.0.0.0", "", "http://0.0.0.0/", br::scan::all},
        {"1.2.3.4", "", "http://1.2.3.4/", all_but(br::scan::file)}, // prefix 0 takes every address
        {"10.1.2.3.nip.test", "", "http://x/", br::scan::all},
        {"::1", "", "http://[::1]/", br::scan::all},
        {"1.2.3", "", "http://1.2.3/", br::scan::all},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(w->found(row.host, row.referer, row.url), row.flags)
            << row.host << " " << row.referer << " " << row.url;
    }

    // The domain list and the referer are those of the first row, and only this switch differs.
    // Getting all flags back shows that the referer match depends on it, as img.other is in no
    // list itself.
    e.exclude_by_referer = false;
    const auto without_referer = br::whitelister_factory::create(e);
    EXPECT_EQ(without_referer->found("img.other", "http://site.test/page", "http://img.other/"),
              br::scan::all);
}

TEST(whitelister, case_sensitive_patterns_and_content_types)
{
    br::exclusions e;
    // This makes the URL pattern tell Big from big. Content types ignore case even so: TEXT/HTML
    // still matches the entry Text/HTML.
    e.ignore_case_exclusions = false;
    e.request_uris = {{"http://x\\.test/Big", 0}};
    e.content_types = {{"Text/HTML", all_but(br::scan::file)}, {"video/mp4", 0}};
    const auto w = br::whitelister_factory::create(e);
    EXPECT_EQ(w->found("x.test", "", "http://x.test/Big"), 0u);
    EXPECT_EQ(w->found("x.test", "", "http://x.test/big"), br::scan::all);
    EXPECT_EQ(w->found("TEXT/HTML"), all_but(br::scan::file));
    // The content type is compared as a whole value, so a charset parameter is enough to miss the
    // text/html entry.
    EXPECT_EQ(w->found("text/html; charset=utf-8"), br::scan::all);
    EXPECT_EQ(w->found("video/mp4"), 0u);

    // The unclosed group must make create throw, not some later lookup. ADD_FAILURE covers a
    // create that returns normally, and the message has to name the pattern as it was configured.
    e.request_uris = {{"http://x\\.test/(", 0}};
    try {
        br::whitelister_factory::create(e);
        ADD_FAILURE() << "a broken pattern compiled";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "matcher_regex - can not parse exclusion uri: http://x\\.test/(");
    }
}

TEST(whitelister, a_pattern_the_matcher_gives_up_on_ends_the_lookup)
{
    br::exclusions e;
    e.domains = {{"10.1.2.3", all_but(br::scan::adult)}};
    // The nested repeats can split a run of x in a huge number of ways, and a backtracking matcher
    // tries them all before it can say that no y follows. The first URL below holds no x, so it
    // fails at once and the address step still clears http.
    e.request_uris = {{"(x+x+)+y", 0}};
    e.ip4_subnets = {{{0x0A000000, 8}, all_but(br::scan::http)}};
    const auto w = br::whitelister_factory::create(e);
    EXPECT_EQ(w->found("10.1.2.3", "", "http://10.1.2.3/"), all_but(br::scan::adult | br::scan::http));
    // The flags found before the failure stand; the address step is not reached.
    EXPECT_EQ(w->found("10.1.2.3", "", std::string(5000, 'x')), all_but(br::scan::adult));
}

TEST(whitelister, same_answers_on_many_threads)
{
    br::exclusions e;
    e.domains = {{".b.c", all_but(br::scan::adult)}, {"d.e", all_but(br::scan::http)}};
    e.request_uris = {{"http://u\\.test/.*", all_but(br::scan::file)}};
    e.ip4_subnets = {{{0x0A000000, 8}, all_but(br::scan::privacy)}};
    const auto w = br::whitelister_factory::create(e);
    // One input each for a suffix, a plain name, a URL pattern and a subnet, and a last one that
    // matches nothing.
    const std::vector<std::array<std::string, 2>> inputs = {{"x.b.c", "http://x.b.c/"},
                                                            {"d.e", "http://d.e/"},
                                                            {"u.test", "http://u.test/a"},
                                                            {"10.0.0.1", "http://10.0.0.1/"},
                                                            {"other.test", "http://other.test/"}};
    // Filled on one thread before the others start, then only read, so it needs no lock.
    std::vector<br::scan_flags> expected;
    for (const auto& in : inputs) {
        expected.push_back(w->found(in[0], "", in[1]));
    }
    std::vector<std::thread> threads;
    // Counted atomically because all threads add to it; the one expectation is checked on the main
    // thread after the joins.
    std::atomic<int> mismatches{0};
    // 8 threads of 500 rounds over 5 inputs make 20000 lookups on the one shared matcher.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 500; ++round) {
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    if (w->found(inputs[i][0], "", inputs[i][1]) != expected[i]) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    // The lambdas hold references to locals of this test, so every thread must end before those go
    // away. Destroying a thread that is still joinable would also end the process.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(whitelister, request_attributes_and_bypass_token)
{
    const br::whitelister w(br::whitelister_factory::create({}), nullptr, br::exclusions{});
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        const char* referer;
        const char* referer_host;
        const char* token;
    } rows[] = {
        {{{"Referer", "w.b.c/page"}}, "http://w.b.c/page", "w.b.c", ""},
        {{{"Referer", "HTTPS://W.b.c/"}}, "HTTPS://W.b.c/", "w.b.c", ""},
        {{{"Cookie", "a=1;  X-Halvetra-ByPass =  tok123 ; b=2"}}, "", "", "tok123"},
        {{{"Cookie", "X-Halvetra-ByPass=ab==; b=2"}}, "", "", "ab=="}, // the whole cookie value
        {{{"Cookie", "X-Halvetra-ByPass=\"quoted\""}}, "", "", "quoted"},
        {{{"Cookie", "a=1; b=2"}}, "", "", ""},
        {{{"Cookie", "my-X-Halvetra-ByPass=evil; other=X-Halvetra-ByPass=evil"}}, "", "", ""},
        {{{"Cookie", "x-halvetra-bypass=lower"}}, "", "", ""},
        {{{"Cookie", "X-Halvetra-ByPass=from-cookie"}, {"X-Halvetra-ByPass", "from-header"}},
         "",
         "",
         "from-header"},
    };
    for (const auto& row : rows) {
        // Fresh for each row, so a token or referer from an earlier row cannot satisfy a later
        // one.
        br::whitelister::attributes a;
        w.collect_attributes(get("Site.Test:8080", "/p?q", row.headers), "ann", "10.0.0.7", a);
        EXPECT_EQ(a.key, history::graylist_key("ann", "10.0.0.7"));
        EXPECT_EQ(a.host, "Site.Test");
        EXPECT_EQ(a.url, "http://Site.Test:8080/p?q");
        EXPECT_EQ(a.referer, row.referer);
        EXPECT_EQ(a.referer_host, row.referer_host);
        EXPECT_EQ(a.bypass_token, row.token);
    }

    br::whitelister::attributes anonymous;
    // Without a request and a user name the key is still built, from the address alone.
    w.collect_attributes(nullptr, "", "10.0.0.8", anonymous);
    EXPECT_EQ(anonymous.key, history::graylist_key("", "10.0.0.8"));
    EXPECT_FALSE(anonymous.key.empty());
}

} // namespace
