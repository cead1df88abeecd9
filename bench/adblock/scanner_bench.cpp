// The URL and tag scanners with EasyList (ad-block kind) and EasyPrivacy
// (privacy kind): build time and memory, per-request time, and requests and
// tags per second on 1, 8 and 16 threads.
#include "adblock/scanner.h"
#include "corpus.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

namespace {

namespace fs = std::filesystem;

struct fixture {
    fixture()
    {
        temp = fs::temp_directory_path() / ("adblock_bench_" + std::to_string(::getpid()));
        fs::create_directories(temp);
        settings.temp_folder = temp.string();
        settings.adblock_files = {adblock_bench::lists_dir() + "/easylist.txt"};
        settings.privacy_files = {adblock_bench::lists_dir() + "/easyprivacy.txt"};
        corpus = adblock_bench::load_corpus();
        urls = zradb::scanner_factory::get_url_scanner(settings);
        tags = zradb::scanner_factory::get_tag_scanner(settings);
        make_tags();
        // Warm: every candidate filter read and parsed once.
        zradb::list_kinds matched;
        for (const auto& m : corpus)
            urls->scan(enabled, m, matched);
    }
    ~fixture()
    {
        urls.reset();
        tags.reset();
        std::error_code ec;
        fs::remove_all(temp, ec);
    }

    // Start tags of ordinary pages, with now and then a class or id that the
    // lists hide everywhere.
    void make_tags()
    {
        std::vector<std::string> hidden;
        std::ifstream in(adblock_bench::lists_dir() + "/easylist.txt");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("##.", 0) == 0 && line.find_first_of(" *+,:>[~") == std::string::npos)
                hidden.push_back(line.substr(3));
        const char* plain[] = {"content", "header", "footer",  "nav",       "main", "article",
                               "row",     "col",    "btn",     "container", "menu", "logo",
                               "title",   "text",   "wrapper", "sidebar",   "item", "link"};
        std::mt19937 rng(7);
        for (int i = 0; i < 5000; ++i) {
            zradb::response::html_tag tag;
            tag.name = "div";
            int classes = static_cast<int>(rng() % 3);
            for (int c = 0; c < classes; ++c)
                tag.classes.push_back(plain[rng() % std::size(plain)]);
            if (rng() % 4 == 0)
                tag.ids.push_back(std::string(plain[rng() % std::size(plain)]) + "-" +
                                  std::to_string(rng() % 50));
            if (!hidden.empty() && rng() % 20 == 0)
                tag.classes.push_back(hidden[rng() % hidden.size()]);
            page_tags.push_back(std::move(tag));
        }
    }

    fs::path temp;
    zradb::config settings;
    std::vector<zradb::http_message> corpus;
    std::shared_ptr<zradb::url_scanner> urls;
    std::shared_ptr<zradb::tag_scanner> tags;
    std::vector<zradb::response::html_tag> page_tags;
    zradb::list_kinds enabled{"00011"};
};

fixture& shared()
{
    static fixture f;
    return f;
}

void BM_build_scanners(benchmark::State& state)
{
    auto& f = shared();
    std::size_t heap = 0;
    for (auto _ : state) {
        auto before = adblock_bench::heap_in_use();
        auto urls = zradb::scanner_factory::get_url_scanner(f.settings);
        auto tags = zradb::scanner_factory::get_tag_scanner(f.settings);
        heap = adblock_bench::heap_in_use() - before;
        benchmark::DoNotOptimize(urls);
        benchmark::DoNotOptimize(tags);
    }
    state.counters["heap_mb"] = static_cast<double>(heap) / (1024.0 * 1024.0);
}
BENCHMARK(BM_build_scanners)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_url_scan_latency(benchmark::State& state)
{
    auto& f = shared();
    std::vector<double> micros;
    std::size_t blocked = 0;
    for (auto _ : state) {
        micros.clear();
        for (const auto& m : f.corpus) {
            zradb::list_kinds matched;
            auto start = adblock_bench::clock::now();
            auto answer = f.urls->scan(f.enabled, m, matched);
            micros.push_back(adblock_bench::micros_since(start));
            blocked += !answer.first.empty();
        }
    }
    auto p = adblock_bench::summarise(micros);
    state.counters["median_us"] = p.median;
    state.counters["p99_us"] = p.p99;
    state.counters["p999_us"] = p.p999;
}
BENCHMARK(BM_url_scan_latency)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_url_scan(benchmark::State& state)
{
    auto& f = shared();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        zradb::list_kinds matched;
        benchmark::DoNotOptimize(f.urls->scan(f.enabled, f.corpus[i++ % f.corpus.size()], matched));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_url_scan)->Threads(1)->Threads(8)->Threads(16)->UseRealTime()->MinTime(1.0);

void BM_tag_scan(benchmark::State& state)
{
    auto& f = shared();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
    zradb::response::document_properties page{"www.news.example"};
    for (auto _ : state) {
        zradb::response::additional_info info;
        zradb::list_kinds matched;
        benchmark::DoNotOptimize(
            f.tags->scan(f.enabled, page, f.page_tags[i++ % f.page_tags.size()], info, matched));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_tag_scan)->Threads(1)->Threads(8)->Threads(16)->UseRealTime()->MinTime(1.0);

} // namespace
