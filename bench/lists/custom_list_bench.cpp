// Custom-list lookups at 1 and 16 threads on eight category lists of 400,000
// names in all: the urlhaus hosts plus synthetic hosts. Looked-up names: a
// third listed hosts, a third names below a listed host, a third unlisted.
// Reference, same run: the same lookups in in-memory hash sets of the names.

#include "lists/custom_lists.h"
#include "lists_writer.h"
#include "urlhaus.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <unistd.h>
#include <unordered_set>

namespace {

namespace fs = std::filesystem;
constexpr std::size_t list_names = 400000;
constexpr std::size_t categories = 8;

// Holds the same names twice, as list files behind the kernel and as one hash set per category, so
// both benchmarks answer the same questions.
struct custom_corpus {
    fs::path root;
    std::shared_ptr<domains::txt::ikernel> kernel;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::unordered_set<std::string>>> reference;

    custom_corpus()
    {
        root = fs::temp_directory_path() / ("custom_list_bench_" + std::to_string(::getpid()));
        std::set<std::string> hosts;
        // Keeps the host only: "example.com:8080/a" becomes "example.com". Without '/' or ':' the
        // whole entry is taken. The set drops hosts that occur in several entries.
        for (const auto& e : urlhaus_entries())
            hosts.insert(e.substr(0, e.find_first_of("/:")));
        // The fixed seed gives the same synthetic hosts and the same choice of looked-up names on
        // each run.
        std::mt19937_64 rng(7);
        static const char* const tlds[] = {"com", "net", "org", "info", "ru", "cn", "co.uk", "de"};
        // Counts distinct names, not attempts: a generated host that is already in the set adds
        // nothing, and the loop goes on.
        while (hosts.size() < list_names) {
            hosts.insert("site" + std::to_string(rng() % 100000000) + "." + tlds[rng() % 8]);
        }
        std::vector<std::pair<std::string, std::string>> lists(categories);
        std::vector<std::string> listed(hosts.begin(), hosts.end());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            // Deals the sorted hosts out in turn, so 400,000 names give each of the 8 categories
            // 50,000, spread over the whole alphabet.
            lists[i % categories].first = "category" + std::to_string(i % categories);
            lists[i % categories].second += listed[i] + "\n";
        }
        kernel = domains::txt::kernel_factory::get_kernel(lists_fixture::write_custom_lists(root, lists));
        for (const auto& [category, content] : lists) {
            std::unordered_set<std::string> set;
            // Splits the text that was written to disk. Each name ends in a newline, so the last
            // one is found too.
            for (std::size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                set.insert(content.substr(start, end - start));
            }
            reference.emplace_back(category, std::move(set));
        }
        // i % 3 gives 10,000 names of each kind, interleaved so that hits and misses alternate.
        for (std::size_t i = 0; i < 30000; ++i) {
            const auto& host = listed[rng() % listed.size()];
            switch (i % 3) {
            case 0:
                names.push_back(host);
                break;
            case 1:
                // This name is not listed itself. It is found only by trying its parent names,
                // after two labels are dropped.
                names.push_back("www.cdn." + host);
                break;
            default:
                names.push_back("unlisted" + std::to_string(i) + ".example.org");
                break;
            }
        }
    }
    ~custom_corpus() { fs::remove_all(root); }
};

custom_corpus& corpus()
{
    // Built on first use and shared by both benchmarks. The list folder stays until the process
    // exits, when the destructor removes it.
    static custom_corpus c;
    return c;
}

void BM_custom_lookup(benchmark::State& state)
{
    auto& c = corpus();
    // Threads start at different names: thread 3 at 23757, thread 4 at 31676 % 30000 = 1676.
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919 % c.names.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.kernel->analyze(c.names[i]));
        if (++i == c.names.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same walk (folders first, then candidates) over hash sets.
void BM_custom_lookup_reference(benchmark::State& state)
{
    auto& c = corpus();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919 % c.names.size();
    for (auto _ : state) {
        // A copy, because the corpus is shared between threads and the loop below changes the
        // letters in place.
        std::string name = c.names[i];
        for (char& ch : name) {
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        }
        const auto candidates = domains::txt::engine::parse(name);
        const std::string* found = nullptr;
        // The category is the outer loop, so the first category that holds some candidate wins,
        // even when a later one lists a closer name.
        for (const auto& [category, set] : c.reference) {
            for (const auto candidate : candidates) {
                if (set.count(std::string(candidate))) {
                    found = &category;
                    break;
                }
            }
            if (found)
                break;
        }
        benchmark::DoNotOptimize(found);
        if (++i == c.names.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Measured in wall-clock time, so that the 16-thread figures include time spent waiting.
BENCHMARK(BM_custom_lookup)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_custom_lookup_reference)->Threads(1)->Threads(16)->UseRealTime();

} // namespace
