/*
 * Tests the processor through its public calls, with fake analyzers in place of the real checks.
 * The fixture holds a policy, services, a recording logger and the fakes; a test adjusts them,
 * builds a processor from them, and then looks at the verdict, the object_info and what the fakes
 * counted. The cases cover steps, exclusions, gray-list grants, token stripping and failures. The
 * last one compares a parallel run with a serial one.
 */
#include "engine_fakes.h"
#include "history/graylist.h"
#include "http/request.h"
#include "http/response.h"
#include "policy_engine/processor.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

std::shared_ptr<http::request> get(const std::string& host, const std::string& path = "/",
                                   std::vector<std::pair<std::string, std::string>> extra = {})
{
    auto r = std::make_shared<http::request>();
    r->method = "GET";
    r->uri = path;
    r->version = "HTTP/1.1";
    r->headers.set_header("Host", host);
    // Extra headers go in after Host, in the order given, so a test can add a token, a cookie or a
    // referer.
    for (const auto& [n, v] : extra)
        r->headers.set_header(n, v);
    return r;
}

std::shared_ptr<http::response> html_response(const std::string& content_type = "text/html")
{
    auto r = std::make_shared<http::response>();
    r->status_code = 200;
    r->headers.set_header("Content-Type", content_type);
    return r;
}

// Deterministic stand-ins for the analysers: they block hosts whose name
// starts with "bad", note what they saw and can be told to fail.
struct fake_request_analysis : br::request_analysis {
    // Mutable because the analysis methods are const, and atomic because the parallel test calls
    // one shared fake from many threads.
    mutable std::atomic<int> normal{0};
    mutable std::atomic<int> connect{0};
    mutable std::atomic<std::uint64_t> last_flags{0};
    // A plain bool, so it has to be set before other threads use the fake.
    bool fail = false;
    bool adapt = false;

    br::request_result answer(const std::shared_ptr<http::request>& request, br::object_info& info) const
    {
        // Noted before the possible throw, so the flags can be checked for a failing analysis too.
        last_flags = info.scan_flags;
        if (fail)
            throw std::runtime_error("check exploded");
        // Matching at position 0 makes this a prefix test. The categories flag must be set as
        // well, so a "bad" host that is excluded or bypassed is let through, which is how tests
        // see that the flags had an effect.
        if (request->get_host().rfind("bad", 0) == 0 && (info.scan_flags & br::scan::categories)) {
            info.scan_info.module = br::module_type::categories;
            info.scan_info.result_text = request->get_host();
            // The non-null response lets a test tell that the analyzer's result reached the caller
            // whole.
            return {br::request_verdict::block, std::make_shared<http::response>()};
        }
        return {adapt ? br::request_verdict::adapted : br::request_verdict::allow, nullptr};
    }
    br::request_result analyze_normal_request(const std::shared_ptr<http::request>& request,
                                              br::object_info& info) const override
    {
        ++normal;
        return answer(request, info);
    }
    br::request_result analyze_connect_request(const std::shared_ptr<http::request>& request,
                                               br::object_info& info) const override
    {
        ++connect;
        return answer(request, info);
    }
};

struct fake_response_analysis : br::response_analysis {
    mutable std::atomic<int> calls{0};
    bool fail = false;
    br::response_result analyze(br::processing_step step, const std::shared_ptr<http::request>&,
                                const std::shared_ptr<http::response>&, br::object_info& info) const override
    {
        // Counted before the throw, so a zero proves that the processor never got as far as the
        // analyzer.
        ++calls;
        if (fail)
            throw std::runtime_error("scan exploded");
        // Exposes the flags the analyzer was given, as text, for the test to compare.
        info.scan_info.result_details = std::to_string(info.scan_flags);
        // A partial body asks for the rest and other steps block, so the answer also shows which
        // step was passed on.
        return {step == br::processing_step::partial_body ? br::response_verdict::need_full_body
                                                          : br::response_verdict::block,
                nullptr};
    }
};

// Policy and services are read when make() is called, so a test sets them up first. The analyzers
// are shared by all processors made in a test, and their counters run on across them.
struct processor_fixture : ::testing::Test {
    br::policy policy;
    br::services_ex services;
    std::shared_ptr<test::recording_logger> logger = std::make_shared<test::recording_logger>();
    std::shared_ptr<fake_request_analysis> req = std::make_shared<fake_request_analysis>();
    std::shared_ptr<fake_response_analysis> resp = std::make_shared<fake_response_analysis>();

    processor_fixture()
    {
        policy.name = L"kids";
        services.logger = logger;
    }
    std::shared_ptr<br::processor> make()
    {
        return std::make_shared<br::processor>(policy, services, req, resp);
    }
    // A fresh object for each transaction, so flags and results of an earlier call cannot make a
    // check pass.
    br::object_info info() const
    {
        br::object_info i;
        i.user_name = "alice";
        i.user_ip = "10.0.0.5";
        return i;
    }
};

TEST_F(processor_fixture, only_the_headers_step_of_a_request_is_analysed)
{
    auto p = make();
    EXPECT_EQ(p->get_name(), L"kids");
    for (auto step : {br::processing_step::partial_body, br::processing_step::full_body}) {
        auto i = info();
        // A marker value: it must be overwritten even for steps that are not analysed.
        i.timing = 12345;
        auto r = get("bad.example");
        const auto result = p->process_request(step, r, i);
        EXPECT_EQ(result.verdict, br::request_verdict::allow);
        EXPECT_FALSE(result.response);
        EXPECT_NE(i.timing, 12345u); // a fresh reading is stored
    }
    // The host would be blocked if the analyzer ran, so the allow above together with a zero count
    // shows that body steps skip it.
    EXPECT_EQ(req->normal, 0);
    EXPECT_TRUE(logger->lines().empty());

    auto i = info();
    const auto blocked = p->process_request(br::processing_step::headers, get("bad.example"), i);
    EXPECT_EQ(blocked.verdict, br::request_verdict::block);
    EXPECT_TRUE(blocked.response);
    // With no exclusions and no gray list, all the flags are on; later tests subtract from this
    // value.
    EXPECT_EQ(i.scan_flags, 63u);
}

// HTTP methods are case-sensitive by the standard, but the processor compares CONNECT without
// regard to case, so all three spellings must reach the connect analyzer.
TEST_F(processor_fixture, connect_in_any_letter_case_takes_the_connect_path)
{
    auto p = make();
    for (const char* method : {"CONNECT", "connect", "Connect"}) {
        auto r = get("site.example:443");
        r->method = method;
        r->uri = "site.example:443";
        auto i = info();
        p->process_request(br::processing_step::headers, r, i);
    }
    EXPECT_EQ(req->connect, 3);
    EXPECT_EQ(req->normal, 0);
}

TEST_F(processor_fixture, exclusions_set_the_flags_and_the_analysis_still_runs)
{
    // The first host has every check off; the second keeps all but adblock, so both a full and a
    // partial exclusion are covered.
    policy.exclusions.domains = {{"bad.example", 0}, {"bad-ads.example", 63 & ~br::scan::adblock}};
    policy.exclusions.content_types = {{"image/png", 0}};
    auto p = make();

    auto i = info();
    EXPECT_EQ(p->process_request(br::processing_step::headers, get("bad.example"), i).verdict,
              br::request_verdict::allow);
    EXPECT_EQ(i.scan_flags, 0u);
    // The analyzer still ran with zero flags, so the allow is its own decision and not a shortcut
    // in the processor.
    EXPECT_EQ(req->normal, 1);
    EXPECT_EQ(req->last_flags, 0u);

    i = info();
    p->process_request(br::processing_step::headers, get("bad-ads.example"), i);
    EXPECT_EQ(i.scan_flags, 63u & ~br::scan::adblock);

    // Responses: an excluded host or content type runs no check.
    i = info();
    // The fake would answer block at this step, so unchanged means it was not asked.
    EXPECT_EQ(
        p->process_response(br::processing_step::headers, get("bad.example"), html_response(), i).verdict,
        br::response_verdict::unchanged);
    i = info();
    EXPECT_EQ(
        p->process_response(br::processing_step::full_body, get("ok.example"), html_response("image/png"), i)
            .verdict,
        br::response_verdict::unchanged);
    EXPECT_EQ(i.scan_flags, 0u);
    // Covers both calls above: one response was excluded by its host, the other by its content
    // type.
    EXPECT_EQ(resp->calls, 0);

    i = info();
    EXPECT_EQ(
        p->process_response(br::processing_step::partial_body, get("ok.example"), html_response(), i).verdict,
        br::response_verdict::need_full_body);
    EXPECT_EQ(resp->calls, 1);
    i = info();
    // A null response has no content type to narrow by, so the host's exclusion alone decides the
    // flags.
    p->process_response(br::processing_step::full_body, get("bad-ads.example"), nullptr, i);
    EXPECT_EQ(i.scan_info.result_details, std::to_string(63 & ~br::scan::adblock));
}

TEST_F(processor_fixture, a_gray_list_grant_clears_the_bypassed_groups)
{
    // Just two groups may be bypassed, so the expected flags show both that those are cleared and
    // that the other four bypass settings left theirs alone.
    policy.exclusions.bypass_allowed = true;
    policy.exclusions.bypass_adult = false;
    policy.exclusions.bypass_categories = false;
    policy.exclusions.bypass_file = false;
    policy.exclusions.bypass_http = false;
    policy.exclusions.bypass_adblock = true;
    policy.exclusions.bypass_privacy = true;
    // The clock stands still, so no grant can run out during the test.
    services.graylist = history::graylist_factory::get_instance({}, [] { return std::int64_t{1000000}; });
    auto p = make();

    auto i = info();
    p->process_request(br::processing_step::headers, get("bad.example"), i);
    EXPECT_EQ(i.scan_flags, 63u); // no grant yet

    // A token grants the site; the grant then holds without the token.
    i = info();
    // The flags are worked out before the token is stripped, so this same request already benefits
    // from the grant.
    p->process_request(br::processing_step::headers, get("bad.example", "/", {{"X-Halvetra-ByPass", "t1"}}),
                       i);
    EXPECT_EQ(i.scan_flags, 63u & ~(br::scan::adblock | br::scan::privacy));
    i = info();
    // No token this time, and the host has a www prefix: the grant given to the bare domain has to
    // cover it.
    p->process_request(br::processing_step::headers, get("www.bad.example"), i);
    EXPECT_EQ(i.scan_flags, 63u & ~(br::scan::adblock | br::scan::privacy));

    // Another user holds no grant; nor does anyone when bypassing is off.
    i = info();
    // The IP address stays the same, so the user name alone keeps the two apart.
    i.user_name = "bob";
    p->process_request(br::processing_step::headers, get("bad.example"), i);
    EXPECT_EQ(i.scan_flags, 63u);
    policy.exclusions.bypass_allowed = false;
    // A new processor is built after the setting changes, while the gray list, and with it alice's
    // grant, stays the same.
    auto off = make();
    i = info();
    off->process_request(br::processing_step::headers, get("bad.example"), i);
    EXPECT_EQ(i.scan_flags, 63u);
}

TEST_F(processor_fixture, the_bypass_token_never_goes_on_to_the_web_server)
{
    auto p = make();
    // The verdicts are 0 for allow, 1 for block and 2 for adapted. In the fourth row the bypass
    // pair is the only one, so the Cookie header goes entirely. The fifth row's name differs in
    // the case of a letter and has a suffix, so it stays and the verdict is 0. In the last row the
    // token is stripped too, but a block is not turned into adapted.
    struct row {
        std::vector<std::pair<std::string, std::string>> headers;
        bool bad;             // the fake analyser blocks the host
        std::int32_t verdict; // what the processor answers
        const char* cookie;   // Cookie left in the request, nullptr: none
    } rows[] = {
        {{{"X-Halvetra-ByPass", "tok"}}, false, 2, nullptr},
        {{{"x-halvetra-bypass", "tok"}, {"Cookie", "a=1; b=2"}}, false, 2, "a=1; b=2"},
        {{{"Cookie", "a=1; X-Halvetra-ByPass=tok; b=2"}}, false, 2, "a=1; b=2"},
        {{{"Cookie", " X-Halvetra-ByPass=\"tok\" "}}, false, 2, nullptr},
        {{{"Cookie", "a=1; X-Halvetra-Bypass-Other=1"}}, false, 0, "a=1; X-Halvetra-Bypass-Other=1"},
        {{{"Cookie", "a=1"}}, false, 0, "a=1"},
        {{{"X-Halvetra-ByPass", "tok"}}, true, 1, nullptr},
    };
    for (const auto& r : rows) {
        auto request = get(r.bad ? "bad.example" : "ok.example", "/", r.headers);
        auto i = info();
        const auto result = p->process_request(br::processing_step::headers, request, i);
        EXPECT_EQ(static_cast<std::int32_t>(result.verdict), r.verdict) << r.headers.front().second;
        // Starts empty, so a header that is not there reads as an empty string.
        std::string value;
        request->headers.get_header("X-Halvetra-ByPass", value);
        EXPECT_EQ(value, "");
        request->headers.get_header("Cookie", value);
        EXPECT_EQ(value, r.cookie ? r.cookie : "") << r.headers.front().second;
    }

    // Also when the analysis fails, the stripped request is the one to forward.
    req->fail = true;
    auto request = get("ok.example", "/", {{"X-Halvetra-ByPass", "tok"}});
    auto i = info();
    // The token is removed before the analyzer throws. The handler sets allow, and the stripped
    // flag then raises it to adapted.
    EXPECT_EQ(p->process_request(br::processing_step::headers, request, i).verdict,
              br::request_verdict::adapted);
}

// Failing checks let traffic through in both directions, and each failure leaves one log entry.
TEST_F(processor_fixture, analysis_failures_are_logged_and_the_transaction_passes)
{
    req->fail = true;
    resp->fail = true;
    auto p = make();
    auto i = info();
    const auto request_result = p->process_request(br::processing_step::headers, get("bad.example"), i);
    EXPECT_EQ(request_result.verdict, br::request_verdict::allow);
    EXPECT_FALSE(request_result.response);
    i = info();
    const auto response_result =
        p->process_response(br::processing_step::full_body, get("ok.example"), html_response(), i);
    EXPECT_EQ(response_result.verdict, br::response_verdict::unchanged);
    // Comparing the whole list also proves that nothing else was logged. The prefix comes from the
    // recording logger, the rest from the exception.
    EXPECT_EQ(logger->lines(),
              (std::vector<std::string>{"request: check exploded", "response: scan exploded"}));
}

// The processor takes no lock: one policy's transactions run in parallel and
// must decide exactly as they do one at a time.
TEST_F(processor_fixture, parallel_transactions_decide_as_serial_ones)
{
    // Excluded, partly excluded, plain, blocked and bypassed sites are mixed, so the threads take
    // different paths at the same time.
    policy.exclusions.domains = {{"bad-excluded.example", 0}, {"ads.example", 63 & ~br::scan::adblock}};
    policy.exclusions.bypass_allowed = true;
    policy.exclusions.bypass_categories = true;
    services.graylist = history::graylist_factory::get_instance({}, [] { return std::int64_t{1000000}; });
    auto p = make();

    // Sites reached with a token always carry one, so the gray list's answers
    // do not depend on the order of the requests.
    std::vector<std::shared_ptr<http::request>> corpus;
    // Five kinds of request take turns, which gives forty of each.
    for (int n = 0; n < 200; ++n) {
        const auto k = std::to_string(n);
        switch (n % 5) {
        case 0:
            corpus.push_back(get("bad" + k + ".example"));
            break;
        case 1:
            corpus.push_back(get("ok" + k + ".example", "/p?" + k));
            break;
        case 2:
            // The name starts with "bad", but its flags are 0, so the fake lets it through.
            corpus.push_back(get("bad-excluded.example"));
            break;
        case 3:
            corpus.push_back(get("ads.example", "/", {{"Referer", "http://ok.example/"}}));
            break;
        default:
            // Every host of this kind is different, so no request relies on a grant made by
            // another one. The second cookie pair must survive the stripping.
            corpus.push_back(get("badtok" + k + ".example", "/", {{"Cookie", "X-Halvetra-ByPass=x; s=1"}}));
        }
    }
    struct outcome {
        std::int32_t verdict;
        bool has_response;
        std::uint64_t flags;
        br::module_type module;
        std::string text;
        // The defaulted comparison covers every field, so a field added later is compared as well.
        bool operator==(const outcome&) const = default;
    };
    auto run = [&](std::size_t n, int user) {
        // Works on a copy because process_request strips the token from the request it is given.
        // With the shared original, the second run would find no token.
        auto r = std::make_shared<http::request>(*corpus[n]);
        auto i = info();
        // Each user has a name of their own, so grants are not shared between threads.
        i.user_name = "user" + std::to_string(user);
        const auto result = p->process_request(br::processing_step::headers, r, i);
        return outcome{static_cast<std::int32_t>(result.verdict), bool(result.response), i.scan_flags,
                       i.scan_info.module, i.scan_info.result_text};
    };
    constexpr int users = 16;
    // The outer vectors are sized before the threads start, and each thread appends to its own
    // inner one, so no lock is needed.
    std::vector<std::vector<outcome>> serial(users), parallel(users);
    for (int u = 0; u < users; ++u)
        for (std::size_t n = 0; n < corpus.size(); ++n)
            serial[u].push_back(run(n, u));
    // Fresh gray list for the parallel run, so both runs start alike.
    services.graylist = history::graylist_factory::get_instance({}, [] { return std::int64_t{1000000}; });
    // The run lambda captures p by reference, so it uses the new processor from here on. This is
    // done before any thread exists.
    p = make();
    std::vector<std::thread> threads;
    // The user number is captured by value, because the loop goes on changing it while the thread
    // runs.
    for (int u = 0; u < users; ++u)
        threads.emplace_back([&, u] {
            for (std::size_t n = 0; n < corpus.size(); ++n)
                parallel[u].push_back(run(n, u));
        });
    // The results may be read only after every thread has finished.
    for (auto& t : threads)
        t.join();
    for (int u = 0; u < users; ++u)
        for (std::size_t n = 0; n < corpus.size(); ++n)
            ASSERT_EQ(serial[u][n], parallel[u][n]) << "user " << u << " request " << n;
    // Equal runs could still be equally wrong, so two known results are pinned down: request 0
    // goes to "bad0.example" and is blocked.
    EXPECT_EQ(serial[0][0].verdict, 1);
    EXPECT_EQ(serial[0][4].verdict, 2); // bypassed, token stripped
}

} // namespace
