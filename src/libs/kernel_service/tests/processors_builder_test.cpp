/*
 * Runs the real policy engine over a sample install root and checks its decisions. build loads
 * configuration, codecs and LDAP from the root and passes them to build_processors. The first test
 * sends a corpus of requests, and an HTML page for those that are not CONNECTs, through one shared
 * processor, first serially and then on sixteen threads, and compares the recorded outcomes one by
 * one. The second test checks which policy a user or an address selects. A shared logger collects
 * processing errors, which the first test expects to be absent.
 */
#include "config/storage_factory.h"
#include "http/request.h"
#include "http/response.h"
#include "hv_test/sample_root.h"
#include "kernel_service/processors_builder.h"
#include "ldap/library.h"
#include "localization/factory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Keeps the texts of request and response errors and ignores the other events. The processors call
// it from many threads at once, so note takes the lock; the test reads errors without it, which is
// fine once the threads have been joined.
class counting_logger : public br::ilogger {
public:
    void request_processing_error(const char* text) override { note(text); }
    void response_processing_error(const char* text) override { note(text); }
    void ldap_search_timeouted(const std::string&) override {}
    void ldap_search_error(const std::string&) override {}
    void user_matched(const std::string&, const std::string&, const std::wstring&, const std::string&,
                      std::uint64_t, std::uint64_t) override
    {
    }
    std::vector<std::string> errors;

private:
    void note(const char* text)
    {
        std::lock_guard<std::mutex> g(m);
        // A null text is stored as an empty string, because building a std::string from a null
        // pointer is undefined; the error still counts.
        errors.emplace_back(text ? text : "");
    }
    std::mutex m;
};

// The sample install root in a private folder, built the way a reload builds it.
class sample_processors : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("hv-processors-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        hv_test::lay_out_sample_root(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // The configuration, codecs and LDAP handles are locals that end with this call, so the
    // returned selector has to hold whatever it still needs.
    std::shared_ptr<br::processors> build()
    {
        const auto config = cfg::storage_factory::get_config(cfg::install_paths::under(root.string()));
        const auto codecs =
            std::make_shared<localization::factory>((root / "bin" / "icudt51l.dat").wstring());
        const auto ldap = protocol::ldap::library_factory::init_openldap({0, ""});
        return hv::build_processors(config, {codecs, ldap, logger});
    }

    fs::path root;
    std::shared_ptr<counting_logger> logger = std::make_shared<counting_logger>();
};

std::shared_ptr<http::request> get(const std::string& url, const std::string& host,
                                   std::vector<std::pair<std::string, std::string>> extra = {})
{
    auto r = std::make_shared<http::request>();
    r->method = "GET";
    r->uri = url;
    r->version = "HTTP/1.1";
    r->headers.set_header("Host", host);
    for (const auto& [n, v] : extra)
        r->headers.set_header(n, v);
    return r;
}

// One request's complete result. The defaulted comparison covers all the fields, so a field added
// here is compared between serial and parallel runs without further work, but it should also be
// added to the output operator.
struct outcome {
    std::int32_t verdict;
    std::uint32_t status; // of the block answer, 0 without one
    br::module_type module;
    std::string text;
    std::string details;
    std::uint64_t categories;
    std::uint64_t flags;
    std::int32_t response_verdict; // of the full-body step over an HTML page with an ad element
    std::string body;              // that page as it leaves the filter
    bool operator==(const outcome&) const = default;
};

// Lets a failed ASSERT_EQ print both outcomes in readable form; the brackets make empty texts
// visible.
std::ostream& operator<<(std::ostream& out, const outcome& o)
{
    return out << o.verdict << " " << o.status << " " << o.module << " [" << o.text << "] [" << o.details
               << "] " << o.categories << " " << o.flags << " " << o.response_verdict << " " << o.body;
}

TEST_F(sample_processors, the_default_policy_decides_alike_on_sixteen_threads_and_on_one)
{
    const auto selector = build();
    std::string member;
    const auto processor = selector->get_processor("", "", member);
    ASSERT_TRUE(processor);
    ASSERT_EQ(processor->get_name(), L"default");

    // Allowed and blocked sites of the sample definitions, CONNECTs, and a
    // request whose apps rule may adapt it.
    std::vector<std::shared_ptr<http::request>> corpus;
    // Nine hosts with five paths give 45 GET requests, and one CONNECT per host brings the corpus
    // to 54.
    const std::vector<std::string> hosts = {"casino.example", "news.example",  "ads.example",
                                            "adult.example",  "proxy.example", "games.example",
                                            "example.com",    "www.play.test", "plain.test"};
    const std::vector<std::string> paths = {"/", "/banner/ad-1.gif", "/index.html?q=casino", "/sampleadult/x",
                                            "/a/b/c.js"};
    for (const auto& h : hosts)
        for (const auto& p : paths)
            corpus.push_back(get("http://" + h + p, h, {{"Referer", "http://news.example/"}}));
    for (const auto& h : hosts) {
        // A CONNECT names host and port as its target instead of a full URL, so both the URI and
        // the Host header become "casino.example:443" for the first host.
        auto c = get(h + ":443", h + ":443");
        c->method = "CONNECT";
        corpus.push_back(c);
    }

    auto run = [&](std::size_t n) {
        // Works on a copy, since processing may change the request while other threads read the
        // same corpus entry.
        auto request = std::make_shared<http::request>(*corpus[n]);
        br::object_info info;
        info.user_ip = "127.0.0.1";
        const auto r = processor->process_request(br::processing_step::headers, request, info);
        // Recorded before the response step, with 0 and an empty body as the values for a request
        // that never gets there.
        outcome o{static_cast<std::int32_t>(r.verdict),
                  r.response ? r.response->status_code : 0,
                  info.scan_info.module,
                  info.scan_info.result_text,
                  info.scan_info.result_details,
                  info.categories,
                  info.scan_flags,
                  0,
                  ""};
        // A CONNECT carries no page to filter, so its response fields keep those initial values.
        if (request->method == "CONNECT")
            return o;
        // A new page per run, because the filter changes the body and a shared one would carry one
        // run's edits into the next.
        auto page = std::make_shared<http::response>();
        page->version = "HTTP/1.1";
        page->status_code = 200;
        page->headers.set_header("Content-Type", "text/html");
        page->body =
            std::make_shared<std::string>("<html><body><p>Story</p><div class=\"sample-ad\">Buy</div><img "
                                          "src=\"/banner/ad-2.gif\"></body></html>");
        // A separate info record, so the response step starts without the request step's results.
        br::object_info response_info;
        response_info.user_ip = "127.0.0.1";
        const auto rr =
            processor->process_response(br::processing_step::full_body, request, page, response_info);
        o.response_verdict = static_cast<std::int32_t>(rr.verdict);
        o.body = page->body ? *page->body : "";
        return o;
    };
    // The reference answers, taken before any other thread exists; serial[n] belongs to corpus[n].
    std::vector<outcome> serial;
    for (std::size_t n = 0; n < corpus.size(); ++n)
        serial.push_back(run(n));

    constexpr int threads = 16;
    constexpr int rounds = 20;
    // Sized before the threads start, so the outer vector never moves and each thread appends to
    // its own inner one.
    std::vector<std::vector<outcome>> parallel(threads);
    std::vector<std::thread> pool;
    // Thread t starts at entry 7t modulo 54, thread 1 at 7 and thread 8 at 2, so different
    // requests meet in the engines at the same time. In all, 16 threads times 20 rounds times 54
    // requests make 17280 runs.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round)
                for (std::size_t k = 0; k < corpus.size(); ++k) // each thread starts elsewhere in the corpus
                    parallel[t].push_back(run((k + static_cast<std::size_t>(t) * 7) % corpus.size()));
        });
    for (auto& p : pool)
        p.join();
    for (int t = 0; t < threads; ++t)
        for (std::size_t i = 0; i < parallel[t].size(); ++i) {
            // Recovers the corpus entry from the position in the thread's results: for thread 1,
            // result 60 is step 6 of the second round, so 6 + 7 gives entry 13.
            const auto n = (i % corpus.size() + static_cast<std::size_t>(t) * 7) % corpus.size();
            ASSERT_EQ(parallel[t][i], serial[n]) << "thread " << t << " request " << corpus[n]->uri;
        }

    // The corpus exercises what it should: blocks by category and ad list, and passes.
    int blocked = 0, passed = 0, rewritten = 0;
    for (const auto& o : serial) {
        blocked += o.verdict == 1;
        passed += o.verdict == 0;
        // Looking for the inserted style in the body keeps CONNECTs out of this count: their
        // response verdict is 0 as well, but their body is empty.
        rewritten += o.response_verdict == 0 && o.body.find("display:none") != std::string::npos;
    }
    EXPECT_GT(blocked, 5);
    EXPECT_GT(passed, 5);
    EXPECT_GT(rewritten, 5);
    // The streamed part is evaluated only when the check fails, so front is not called on an empty
    // vector.
    EXPECT_TRUE(logger->errors.empty()) << logger->errors.front();
}

// The rows select by user name, by address and by neither. Alice is returned as the member, the
// lab address leaves the member empty, and the unmatched address falls back to the default policy
// with "default" as member.
TEST_F(sample_processors, every_policy_of_the_sample_gets_a_processor)
{
    const auto selector = build();
    struct row {
        const char* user;
        const char* ip;
        std::wstring policy;
        std::string member;
    } rows[] = {
        {"alice", "", L"sales", "alice"},
        {"", "192.168.20.9", L"lab", ""},
        {"", "10.0.0.1", L"default", "default"},
    };
    for (const auto& r : rows) {
        // Declared inside the loop so that a name from the previous row cannot carry over into the
        // lab row, which expects an empty one.
        std::string member;
        const auto p = selector->get_processor(r.user, r.ip, member);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->get_name(), r.policy) << r.user << r.ip;
        EXPECT_EQ(member, r.member);
    }
}

} // namespace
