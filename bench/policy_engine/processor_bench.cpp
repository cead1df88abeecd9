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
#include "http/request.h"
#include "http/response.h"
#include "hv_test/sample_root.h"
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

std::shared_ptr<http::request> get(const std::string& host, const std::string& path)
{
    return policy_bench::browser_get(host, path, "", "text/html,application/xhtml+xml,*/*;q=0.8");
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
        selector = policy_bench::engine_for(root);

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
    const auto page = policy_bench::html_page_head();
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

// The figures with the sample's lists, then with the real ones, under the
// names earlier runs were recorded with.
using corpus = std::vector<std::shared_ptr<http::request>> sample::*;

const bool registered = [] {
    struct figure {
        const char* name;
        corpus requests; // null: the response headers step
        bool analyse;
        bool threaded;
        bool real_too; // the copy alone does not depend on the lists
    };
    const figure figures[] = {
        {"transaction_mixed", &sample::mixed, true, true, true},
        {"transaction_allowed", &sample::allowed, true, false, true},
        {"transaction_blocked", &sample::blocked, true, false, true},
        {"response_headers", nullptr, false, false, true},
        {"request_copy_only", &sample::mixed, false, false, false},
    };
    for (const bool real : {false, true}) {
        for (const auto& f : figures) {
            if (real && !f.real_too)
                continue;
            const std::string name = std::string("BM_") + f.name + (real ? "_real_lists" : "");
            auto* b = benchmark::RegisterBenchmark(name.c_str(), [f, real](benchmark::State& state) {
                sample& s = real ? the_real_sample() : the_sample();
                if (f.requests)
                    run(state, s, s.*f.requests, f.analyse);
                else
                    response_headers(state, s);
            });
            b->UseRealTime()->Threads(1);
            if (f.threaded)
                b->Threads(16);
        }
    }
    return true;
}();

} // namespace
