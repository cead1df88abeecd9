// Category lookups on a database of 1,000,000 names: the public suffixes of
// the system's list plus synthetic hosts under them, with random masks.

#include "dat_writer.h"
#include "engines/dat_engine.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

namespace {

// Times category lookups through the DAT engine and, as a yardstick, a suffix search in an
// in-memory hash map. The corpus is made once, on the first call of data(): it generates the
// records, picks listed and unlisted query names, fills the map and writes the database file. The
// benchmarks call data() before their timed loops, so this work stays out of the measurements. The
// file lives as long as the static corpus, whose destructor removes it at program exit.
constexpr std::size_t database_names = 1000000;

std::vector<std::string> public_suffixes()
{
    std::vector<std::string> suffixes;
    std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.rfind("//", 0) == 0) {
            continue;
        }
        line = line.substr(0, line.find_first_of(" \t\r"));
        if (line.rfind("*.", 0) == 0) {
            line = line.substr(2);
        } else if (line.rfind("!", 0) == 0) {
            line = line.substr(1);
        }
        if (!line.empty()) {
            suffixes.push_back(line);
        }
    }
    if (suffixes.empty()) {
        suffixes = {"com", "net", "org", "co.uk", "de"};
    }
    return suffixes;
}

struct corpus {
    std::string path;
    std::vector<std::string> hits;                            // names under a listed host
    std::vector<std::string> misses;                          // hosts that are not listed
    std::unordered_map<std::string, std::uint64_t> reference; // the same names in a hash map

    corpus()
    {
        std::mt19937_64 rng(42);
        const auto suffixes = public_suffixes();
        // The first character is one of the 26 letters, later ones come from all 37 characters;
        // min and max are both possible lengths.
        auto label = [&](std::size_t min, std::size_t max) {
            static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
            const std::size_t n = min + rng() % (max - min + 1);
            std::string s;
            for (std::size_t i = 0; i < n; ++i) {
                s += letters[rng() % (i == 0 ? 26 : 37)];
            }
            return s;
        };
        std::vector<catdb::record> records;
        records.reserve(database_names);
        for (const auto& s : suffixes) {
            records.push_back({s, rng() & 0x3FFFFFFFFFFFFEULL});
        }
        std::vector<std::string> hosts;
        while (records.size() < database_names) {
            std::string host = label(3, 14) + "." + suffixes[rng() % suffixes.size()];
            if (rng() % 4 == 0) {
                host = label(2, 8) + "." + host;
            }
            // Sets one bit from 1 to 53, and for about one host in eight bit 1 as well, so a
            // host's mask is never zero. Bit 0 stays clear, as in the suffix masks above.
            records.push_back({host, (std::uint64_t{1} << (1 + rng() % 53)) | (rng() % 8 == 0 ? 2 : 0)});
            hosts.push_back(host);
        }
        static const char* prefixes[] = {"", "www.", "cdn.static.", "a.b.c."};
        // The prefixes take turns, so a quarter of the hits are listed hosts themselves and the
        // others lie one, two or three labels below one. The misses end in a name that is no
        // public suffix, so no tail of them is listed.
        for (int i = 0; i < 100000; ++i) {
            hits.push_back(prefixes[i % 4] + hosts[rng() % hosts.size()]);
            misses.push_back(prefixes[i % 4] + label(5, 12) + "-" + label(3, 6) + ".example-unlisted");
        }
        for (const auto& r : records) {
            // emplace keeps the first mask when a name comes up twice.
            reference.emplace(r.name, r.mask);
        }
        // The process id keeps simultaneous runs from overwriting each other's file.
        path =
            (std::filesystem::temp_directory_path() / ("bench_catdb_" + std::to_string(::getpid()) + ".dat"))
                .string();
        catdb::write_file(path, catdb::build_image(records));
    }
    ~corpus() { std::filesystem::remove(path); }
};

corpus& data()
{
    static corpus c;
    return c;
}

void lookups(benchmark::State& state, const std::vector<std::string>& names)
{
    // Opened before the loop and without validation, so only the lookups are timed.
    const auto engine = categories::dat::factory::get_engine(data().path, false);
    std::size_t i = 0;
    std::uint64_t found = 0;
    for (auto _ : state) {
        found += engine->analyze(names[i]).found;
        i = i + 1 == names.size() ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_category_lookup_listed(benchmark::State& state)
{
    lookups(state, data().hits);
}
BENCHMARK(BM_category_lookup_listed);

// A browsing working set: 1,000 listed names asked again and again.
void BM_category_lookup_listed_hot_set(benchmark::State& state)
{
    static const std::vector<std::string> hot(data().hits.begin(), data().hits.begin() + 1000);
    lookups(state, hot);
}
BENCHMARK(BM_category_lookup_listed_hot_set);

void BM_category_lookup_unlisted(benchmark::State& state)
{
    lookups(state, data().misses);
}
BENCHMARK(BM_category_lookup_unlisted);

// Reference: the same suffix candidates asked of an in-memory hash map of
// the same names (no file, no collision handling beyond the map's own).
void reference_lookups(benchmark::State& state, const std::vector<std::string>& names)
{
    const auto& map = data().reference;
    std::size_t i = 0;
    std::uint64_t found = 0;
    for (auto _ : state) {
        const std::string& name = names[i];
        for (std::size_t at = 0; at != std::string::npos;
             at = name.find('.', at) == std::string::npos ? std::string::npos : name.find('.', at) + 1) {
            const auto it = map.find(name.substr(at));
            if (it != map.end() && it->second != 0) {
                found += it->second;
                break;
            }
        }
        i = i + 1 == names.size() ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_reference_unordered_map_listed(benchmark::State& state)
{
    reference_lookups(state, data().hits);
}
BENCHMARK(BM_reference_unordered_map_listed);

void BM_reference_unordered_map_unlisted(benchmark::State& state)
{
    reference_lookups(state, data().misses);
}
BENCHMARK(BM_reference_unordered_map_unlisted);

// Calls the factory in each iteration with argument 0 or 1 as the validate flag, so the two rows
// show what validation adds.
void BM_category_open(benchmark::State& state)
{
    const bool validate = state.range(0) != 0;
    const std::string& path = data().path;
    for (auto _ : state) {
        benchmark::DoNotOptimize(categories::dat::factory::get_engine(path, validate));
    }
    state.SetLabel(validate ? "validated" : "header checks only");
}
BENCHMARK(BM_category_open)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
