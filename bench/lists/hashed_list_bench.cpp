// Hashed-list matching on a list of 1,000,000 digests with 1, 50 and 1,000
// distinct prefix lengths. Listed texts: half of the urlhaus entries as they
// are, the rest "<entry>/<n>"; looked-up URLs: every entry with a long path
// after it, so half of them hit at the entry's length.
// Reference, same run: the same walk hashing every prefix from its start.

#include "lists/hashed_list.h"
#include "lists_writer.h"
#include "urlhaus.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <mbedtls/sha256.h>
#include <numeric>
#include <sstream>

namespace {

constexpr std::size_t list_digests = 1000000;

struct hashed_corpus {
    std::vector<blacklist::blacklist_element> digests; // sorted
    std::vector<std::string> urls;

    hashed_corpus()
    {
        const auto entries = urlhaus_entries();
        std::vector<std::string> texts;
        // Takes every second entry. The entries at odd positions are left unlisted, and URLs made
        // from them are the intended misses.
        for (std::size_t i = 0; i < entries.size(); i += 2)
            texts.push_back(entries[i]);
        // Fills up to the full size with texts such as "<entry>/5". The rising number keeps texts
        // made from the same entry apart.
        for (std::size_t n = 0; texts.size() < list_digests; ++n) {
            texts.push_back(entries[n % entries.size()] + "/" + std::to_string(n));
        }
        for (const auto& t : texts)
            digests.push_back(lists_fixture::sha256(t));
        // The binary search in the from-scratch benchmark uses the same blacklist::less and
        // depends on this order.
        std::sort(digests.begin(), digests.end(), blacklist::less{});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            urls.push_back(entries[i] +
                           "/wp-content/uploads/2024/05/index.php?id=" + std::to_string(i * 7919));
        }
    }
};

const hashed_corpus& corpus()
{
    static const hashed_corpus c;
    return c;
}

// A count of 1 gives just {12}, and 50 gives 1 to 50. The ascending order matters to
// BM_hashed_match_from_scratch, which stops at the first length beyond the URL.
std::vector<std::int32_t> lengths_for(std::int64_t count)
{
    if (count == 1)
        return {12};
    std::vector<std::int32_t> lengths(static_cast<std::size_t>(count));
    std::iota(lengths.begin(), lengths.end(), 1);
    return lengths;
}

// Builds a whole list file in memory from the shared digests and loads it through the normal
// loader, which takes over the stream.
std::shared_ptr<blacklist::imatcher> matcher_for(const std::vector<std::int32_t>& lengths)
{
    lists_fixture::hashed_file f;
    f.lengths = lengths;
    f.digests = corpus().digests;
    std::vector<blacklist::source> sources;
    sources.push_back({"bench", std::make_unique<std::istringstream>(lists_fixture::build(f))});
    return blacklist::matcher_factory::get_matcher(std::make_shared<blacklist::loader>(std::move(sources)));
}

void BM_hashed_match(benchmark::State& state)
{
    const auto& urls = corpus().urls;
    // Building and loading a million digests happens before the loop and is not timed.
    const auto matcher = matcher_for(lengths_for(state.range(0)));
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        const auto outcome = matcher->match(urls[i]);
        hits += outcome.found;
        benchmark::DoNotOptimize(outcome);
        if (++i == urls.size())
            i = 0;
    }
    // The ratio depends on the lengths: with only length 12, a listed entry of 20 characters is
    // not hit, while with 1 to 50 it is. The two benchmarks should show about the same ratio for
    // the same argument.
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// Reference: one SHA-256 from scratch per listed length.
void BM_hashed_match_from_scratch(benchmark::State& state)
{
    const auto& c = corpus();
    const auto lengths = lengths_for(state.range(0));
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        const auto& url = c.urls[i];
        bool found = false;
        for (const auto l : lengths) {
            // Later lengths are longer still, so none of them can fit either.
            if (static_cast<std::size_t>(l) > url.size())
                break;
            blacklist::blacklist_element d;
            // The last argument 0 selects SHA-256 rather than SHA-224.
            mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(url.data()),
                               static_cast<std::size_t>(l), d.data(), 0);
            const auto at = std::lower_bound(c.digests.begin(), c.digests.end(), d, blacklist::less{});
            // lower_bound gives the first digest that is not less than d, which may be a different
            // one or the end, so equality has to be checked.
            if (at != c.digests.end() && *at == d) {
                found = true;
                break;
            }
        }
        hits += found;
        benchmark::DoNotOptimize(found);
        if (++i == c.urls.size())
            i = 0;
    }
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// Both benchmarks take the same three arguments, so their results pair up by the number of
// lengths.
BENCHMARK(BM_hashed_match)->Arg(1)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hashed_match_from_scratch)->Arg(1)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
