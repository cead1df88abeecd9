// Per-request matching over EasyList and EasyPrivacy: one request item, then
// for each list the blocking set and, after a block, the exceptions.
#include "adblock/filter_set.h"
#include "adblock/item.h"
#include "adblock/loader.h"
#include "corpus.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

struct null_logger final : zradb::ilogger {
    void warning(const std::string&) override {}
};

struct list {
    std::shared_ptr<zradb::iloader> loader;
    std::unique_ptr<zradb::filter_set> blocks, exceptions;
    std::shared_ptr<zradb::itlds> tlds;
};

std::vector<list> load_lists()
{
    std::vector<list> lists;
    for (const char* name : {"/easylist.txt", "/easyprivacy.txt"}) {
        list l;
        l.loader = zradb::loader_factory::get_loader(adblock_bench::lists_dir() + name,
                                                     std::make_shared<null_logger>());
        l.tlds = zradb::tlds_factory::get_toplevel_domains();
        std::vector<zradb::filter_index> bi, ei;
        std::vector<zradb::filter> bf, ef;
        l.loader->get_filter_indices(bi, ei, bf, ef);
        l.blocks = std::make_unique<zradb::filter_set>(l.loader);
        l.blocks->add(bi);
        l.blocks->add(bf);
        l.exceptions = std::make_unique<zradb::filter_set>(l.loader);
        l.exceptions->add(ei);
        l.exceptions->add(ef);
        lists.push_back(std::move(l));
    }
    return lists;
}

bool blocked(std::vector<list>& lists, const zradb::http_message& m)
{
    auto it = zradb::item_factory().construct_deferred(lists.front().tlds.get(), m);
    for (auto& l : lists) {
        std::string source, text;
        if (l.blocks->contains(it, source, text) && !l.exceptions->contains(it, source, text))
            return true;
    }
    return false;
}

void run_pass(benchmark::State& state, std::vector<list>& lists,
              const std::vector<zradb::http_message>& corpus)
{
    std::vector<double> micros;
    micros.reserve(corpus.size());
    std::size_t hits = 0;
    std::string verdicts;
    for (const auto& m : corpus) {
        auto start = adblock_bench::clock::now();
        bool b = blocked(lists, m);
        micros.push_back(adblock_bench::micros_since(start));
        hits += b;
        verdicts += b ? "1\n" : "0\n";
    }
    // One line per corpus request (1: blocked), for compare.py to set beside
    // the reference's.
    if (const char* path = std::getenv("HV_ADBLOCK_VERDICTS"))
        std::ofstream(path) << verdicts;
    // The slowest requests of the pass on stderr, to see what makes the tail.
    if (const char* slowest = std::getenv("HV_ADBLOCK_SLOWEST")) {
        std::vector<std::size_t> order(corpus.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        const auto n = std::min<std::size_t>(std::strtoul(slowest, nullptr, 10), order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                          [&](std::size_t a, std::size_t b) { return micros[a] > micros[b]; });
        for (std::size_t i = 0; i < n; ++i)
            std::fprintf(stderr, "%8.2f us %s %s\n", micros[order[i]], corpus[order[i]].url.c_str(),
                         corpus[order[i]].referer.c_str());
    }
    // HV_ADBLOCK_HISTOGRAM=1: how the pass's times spread, in doubling steps
    // on stderr, to see whether the tail is a few outliers or a class of requests.
    if (const char* histogram = std::getenv("HV_ADBLOCK_HISTOGRAM"); histogram && *histogram == '1') {
        std::size_t counts[12] = {};
        for (double t : micros) {
            std::size_t step = 0;
            for (double limit = 0.25; t >= limit && step + 1 < std::size(counts); limit *= 2)
                ++step;
            ++counts[step];
        }
        std::size_t below = 0;
        double limit = 0.25;
        for (std::size_t step = 0; step < std::size(counts); ++step, limit *= 2) {
            below += counts[step];
            std::fprintf(stderr, "%s %7.2f us %7zu %6.2f%%\n", step + 1 < std::size(counts) ? "<" : ">=",
                         step + 1 < std::size(counts) ? limit : limit / 2, counts[step],
                         100.0 * static_cast<double>(below) / static_cast<double>(micros.size()));
        }
    }
    auto sorted = micros;
    auto p = adblock_bench::summarise(sorted);
    state.counters["median_us"] = p.median;
    state.counters["p99_us"] = p.p99;
    state.counters["p999_us"] = p.p999;
    state.counters["blocked_fraction"] = static_cast<double>(hits) / static_cast<double>(corpus.size());
}

void BM_load_lists(benchmark::State& state)
{
    std::size_t heap = 0;
    for (auto _ : state) {
        auto before = adblock_bench::heap_in_use();
        auto lists = load_lists();
        heap = adblock_bench::heap_in_use() - before;
        benchmark::DoNotOptimize(lists);
    }
    state.counters["heap_mb"] = static_cast<double>(heap) / (1024.0 * 1024.0);
}
BENCHMARK(BM_load_lists)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_match_cold(benchmark::State& state)
{
    auto corpus = adblock_bench::load_corpus();
    for (auto _ : state) {
        state.PauseTiming();
        auto lists = load_lists();
        state.ResumeTiming();
        run_pass(state, lists, corpus);
    }
}
BENCHMARK(BM_match_cold)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_match_warm(benchmark::State& state)
{
    auto corpus = adblock_bench::load_corpus();
    auto lists = load_lists();
    for (const auto& m : corpus)
        blocked(lists, m);
    for (auto _ : state)
        run_pass(state, lists, corpus);
}
BENCHMARK(BM_match_warm)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
