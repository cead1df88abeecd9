// One ICAP request's work in the policy engine with the sample install root:
// policy selection, then the request headers step of the chosen policy (every
// request check, the block page of a blocked request), over the URL mix of
// bench/icap/run_bench.py (everyday sites, about one in five blocked), and over
// its allowed and its blocked requests alone. The *_real_lists figures run the
// same with Debian's EasyList and EasyPrivacy in place of the sample's lists,
// over a browsing mix (pages with their scripts, styles and images, one
// request in seven to a host the lists name; url_mix.h). Copying the request, which the
// ICAP server does not do, runs alone as the reference. The response headers
// step of the allowed requests (a 200 HTML page) is measured too.
#include "config/storage_factory.h"
#include "http/request.h"
#include "http/response.h"
#include "hv_test/policy_doubles.h"
#include "hv_test/sample_root.h"
#include "kernel_service/processors_builder.h"
#include "ldap/library.h"
#include "localization/factory.h"
#include "url_mix.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using hv_test::quiet_logger;

std::shared_ptr<http::request> get(const std::string& host, const std::string& path)
{
    auto r = std::make_shared<http::request>();
    r->method = "GET";
    r->uri = "http://" + host + path;
    r->version = "HTTP/1.1";
    r->headers.set_header("Host", host);
    r->headers.set_header("User-Agent",
                          "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0");
    r->headers.set_header("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
    return r;
}

struct sample {
    fs::path root;
    std::shared_ptr<br::processors> selector;
    std::vector<std::shared_ptr<http::request>> mixed, allowed, blocked;

    explicit sample(bool real_lists)
    {
        root = fs::temp_directory_path() /
               ("processor_bench_" + std::to_string(::getpid()) + (real_lists ? "_real" : ""));
        policy_bench::lay_out_root(root, real_lists);
        const auto config = cfg::storage_factory::get_config(cfg::install_paths::under(root.string()));
        const auto codecs =
            std::make_shared<localization::factory>((root / "bin" / "icudt51l.dat").wstring());
        const auto ldap = protocol::ldap::library_factory::init_openldap({0, ""});
        selector = hv::build_processors(config, {codecs, ldap, std::make_shared<quiet_logger>()});

        const char* ordinary[] = {"wikipedia.org",   "github.com",   "stackoverflow.com", "debian.org",
                                  "python.org",      "mozilla.org",  "kernel.org",        "bbc.co.uk",
                                  "theguardian.com", "lemonde.fr",   "spiegel.de",        "reuters.com",
                                  "lwn.net",         "imdb.com",     "openstreetmap.org", "gnu.org",
                                  "archive.org",     "news.example", "example.com",       "games.example"};
        const std::pair<const char*, const char*> listed[] = {{"casino.example", "/"},
                                                              {"adult.example", "/gallery"},
                                                              {"proxy.example", "/go"},
                                                              {"ads.example", "/banner/ad-1.gif"},
                                                              {"news.example", "/banner/ad-top.png"}};
        const char* www[] = {"", "www."};
        const char* dirs[] = {"", "wiki/", "a/b/"};
        std::mt19937 rng(7);
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        if (real_lists)
            mixed = policy_bench::browsing_mix(policy_bench::list_hosts(), 20000, 7);
        for (int n = 0; n < 2000 && !real_lists; ++n) {
            if (std::uniform_real_distribution<double>(0, 1)(rng) < 0.2) {
                const auto& [host, path] = listed[pick(std::size(listed))];
                mixed.push_back(get(host, path));
            } else {
                const std::string host = std::string(www[pick(2)]) + ordinary[pick(std::size(ordinary))];
                mixed.push_back(get(host, "/" + std::string(dirs[pick(3)]) + "page" +
                                              std::to_string(pick(1000)) +
                                              ".html?q=" + std::to_string(pick(100))));
            }
        }
        for (const auto& r : mixed) {
            br::object_info info;
            info.user_ip = "127.0.0.1";
            std::string member;
            auto copy = std::make_shared<http::request>(*r);
            const auto result = selector->get_processor("", "127.0.0.1", member)
                                    ->process_request(br::processing_step::headers, copy, info);
            (result.response ? blocked : allowed).push_back(r);
        }
    }
    ~sample() { fs::remove_all(root); }
};

sample& the_sample()
{
    static sample s(false);
    return s;
}

sample& the_real_sample()
{
    static sample s(true);
    return s;
}

void run(benchmark::State& state, sample& s, const std::vector<std::shared_ptr<http::request>>& corpus,
         bool analyse)
{
    std::size_t n = static_cast<std::size_t>(state.thread_index()) * 7919;
    std::size_t blocks = 0;
    for (auto _ : state) {
        auto request = std::make_shared<http::request>(*corpus[n++ % corpus.size()]);
        if (analyse) {
            br::object_info info;
            info.user_ip = "127.0.0.1";
            info.incident_id = n;
            std::string member;
            const auto processor = s.selector->get_processor("", info.user_ip, member);
            const auto result = processor->process_request(br::processing_step::headers, request, info);
            blocks += result.response ? 1 : 0;
            benchmark::DoNotOptimize(result);
        }
        benchmark::DoNotOptimize(request);
    }
    state.counters["blocked_share"] =
        benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

void response_headers(benchmark::State& state, sample& s)
{
    auto page = std::make_shared<http::response>();
    page->version = "HTTP/1.1";
    page->status_code = 200;
    page->reason = "OK";
    page->headers.set_header("Content-Type", "text/html; charset=utf-8");
    page->headers.set_header("Content-Length", "48213");
    page->headers.set_header("Cache-Control", "max-age=600");
    page->headers.set_header("Server", "nginx");
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& r = s.allowed[n++ % s.allowed.size()];
        auto request = std::make_shared<http::request>(*r);
        auto response = std::make_shared<http::response>(*page);
        br::object_info info;
        info.user_ip = "127.0.0.1";
        std::string member;
        const auto processor = s.selector->get_processor("", info.user_ip, member);
        const auto result =
            processor->process_response(br::processing_step::headers, request, response, info);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_transaction_mixed(benchmark::State& state)
{
    run(state, the_sample(), the_sample().mixed, true);
}
void BM_transaction_allowed(benchmark::State& state)
{
    run(state, the_sample(), the_sample().allowed, true);
}
void BM_transaction_blocked(benchmark::State& state)
{
    run(state, the_sample(), the_sample().blocked, true);
}
void BM_response_headers(benchmark::State& state)
{
    response_headers(state, the_sample());
}
void BM_request_copy_only(benchmark::State& state)
{
    run(state, the_sample(), the_sample().mixed, false);
}
void BM_transaction_mixed_real_lists(benchmark::State& state)
{
    run(state, the_real_sample(), the_real_sample().mixed, true);
}
void BM_transaction_allowed_real_lists(benchmark::State& state)
{
    run(state, the_real_sample(), the_real_sample().allowed, true);
}
void BM_transaction_blocked_real_lists(benchmark::State& state)
{
    run(state, the_real_sample(), the_real_sample().blocked, true);
}
void BM_response_headers_real_lists(benchmark::State& state)
{
    response_headers(state, the_real_sample());
}

BENCHMARK(BM_transaction_mixed)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_transaction_allowed)->UseRealTime()->Threads(1);
BENCHMARK(BM_transaction_blocked)->UseRealTime()->Threads(1);
BENCHMARK(BM_response_headers)->UseRealTime()->Threads(1);
BENCHMARK(BM_request_copy_only)->UseRealTime()->Threads(1);
BENCHMARK(BM_transaction_mixed_real_lists)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_transaction_allowed_real_lists)->UseRealTime()->Threads(1);
BENCHMARK(BM_transaction_blocked_real_lists)->UseRealTime()->Threads(1);
BENCHMARK(BM_response_headers_real_lists)->UseRealTime()->Threads(1);

} // namespace
