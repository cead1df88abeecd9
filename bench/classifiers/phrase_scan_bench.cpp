// Phrase scanning over about 1 MiB of real page text (the system's HTML
// documentation, tags stripped, lower-cased) with 1,000, 5,000 and 50,000
// phrases drawn from the words of the system's documentation, plus the time
// to build each matcher. Hyperscan scans the same text for the same phrases
// as a reference when it is installed.

#include "classifiers/phrase_matcher.h"
#include "classifiers/strings_finder.h"
#include "classifiers/tree_builder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_set>

#ifdef HV_WITH_HYPERSCAN
#include <hs/hs.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace adult::phrases;

constexpr std::size_t text_size = 1 << 20;

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> doc_files(bool html_only)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file(ec)) {
            continue;
        }
        const auto name = it->path().filename().string();
        const bool html = it->path().extension() == ".html";
        if (html || (!html_only && (name == "copyright" || it->path().extension() == ".txt"))) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Page text: markup dropped, entities left, blanks folded, lower case.
std::string page_text()
{
    std::string text;
    for (const auto& file : doc_files(true)) {
        const std::string html = read_file(file);
        bool in_tag = false;
        bool blank = false;
        for (char c : html) {
            if (c == '<') {
                in_tag = true;
            } else if (c == '>') {
                in_tag = false;
                blank = true;
            } else if (!in_tag) {
                if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                    blank = true;
                } else {
                    if (blank && !text.empty()) {
                        text += ' ';
                    }
                    blank = false;
                    text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                }
            }
        }
        if (text.size() >= text_size) {
            break;
        }
    }
    while (!text.empty() && text.size() < text_size) {
        text += text; // a small documentation tree: repeat what there is
    }
    text.resize(text_size);
    return text;
}

// Distinct words of four letters or more, then word pairs as they stand in
// the documents, shuffled with a fixed seed.
std::vector<std::string> vocabulary()
{
    std::vector<std::string> words;
    std::vector<std::string> pairs;
    std::unordered_set<std::string> seen;
    for (const auto& file : doc_files(false)) {
        const std::string body = read_file(file);
        std::string word;
        std::string previous;
        for (char raw : body + " ") {
            const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
            if (c >= 'a' && c <= 'z') {
                word += c;
                continue;
            }
            if (word.size() >= 4) {
                if (seen.insert(word).second) {
                    words.push_back(word);
                }
                if (!previous.empty() && pairs.size() < 200000) {
                    const std::string pair = previous + " " + word;
                    if (seen.insert(pair).second) {
                        pairs.push_back(pair);
                    }
                }
                previous = word;
            } else if (!word.empty()) {
                previous.clear();
            }
            word.clear();
        }
    }
    std::mt19937 rng(1234);
    std::shuffle(words.begin(), words.end(), rng);
    std::shuffle(pairs.begin(), pairs.end(), rng);
    words.insert(words.end(), pairs.begin(), pairs.end());
    return words;
}

struct corpus {
    std::string text = page_text();
    std::vector<std::string> phrases = vocabulary();
};

corpus& data()
{
    static corpus c;
    return c;
}

// A list of `n` entries: single phrases, one in ten a pair of phrases.
class list_loader : public iloader {
public:
    explicit list_loader(std::size_t n) : n_(std::min(n, data().phrases.size())) {}
    bool get_next(element& out) override
    {
        if (i_ >= n_) {
            return false;
        }
        const auto& phrases = data().phrases;
        out.phrases.push_back(phrases[i_]);
        if (i_ % 10 == 9) {
            out.phrases.push_back(phrases[(i_ * 7) % n_]);
        }
        out.weight = static_cast<std::int32_t>(i_ % 21) - 5;
        ++i_;
        return true;
    }

private:
    std::size_t n_;
    std::size_t i_ = 0;
};

void BM_phrase_build(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(matcher_factory::get_matcher(std::make_shared<list_loader>(n), false));
    }
    state.counters["phrases"] = static_cast<double>(std::min(n, data().phrases.size()));
}
BENCHMARK(BM_phrase_build)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void phrase_match(benchmark::State& state, bool count_once)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto m = matcher_factory::get_matcher(std::make_shared<list_loader>(n), count_once);
    const std::string& text = data().text;
    std::int64_t weight = 0;
    for (auto _ : state) {
        weight += m->match(text).weight;
    }
    benchmark::DoNotOptimize(weight);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_phrase_match_many_times(benchmark::State& state)
{
    phrase_match(state, false);
}
BENCHMARK(BM_phrase_match_many_times)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_phrase_match_once(benchmark::State& state)
{
    phrase_match(state, true);
}
BENCHMARK(BM_phrase_match_once)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The automaton alone, through its counting search.
void BM_automaton_counts(benchmark::State& state)
{
    const auto n = std::min(static_cast<std::size_t>(state.range(0)), data().phrases.size());
    std::unique_ptr<utility::tree_node> root;
    for (std::size_t i = 0; i < n; ++i) {
        utility::tree_builder::add_word(root, data().phrases[i], phrase_hash(data().phrases[i]));
    }
    utility::tree_builder::convert_to_automata(root.get());
    const auto machine = utility::tree_builder::convert_to_state_machine(root.get());
    utility::tree_builder::delete_tree(root);
    const std::string& text = data().text;
    std::size_t found = 0;
    std::int64_t reports = 0;
    for (auto _ : state) {
        utility::strings_finder::counts_map counts;
        utility::strings_finder::find_words(*machine, text.data(), text.data() + text.size(), counts);
        found += counts.size();
        reports = 0;
        for (const auto& [id, count] : counts) {
            reports += count;
        }
    }
    state.counters["finds_per_text"] = static_cast<double>(reports);
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["states"] = static_cast<double>(machine->state_count());
    state.counters["matrix_states"] = static_cast<double>(machine->dense_states());
}
BENCHMARK(BM_automaton_counts)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The automaton's scan alone, with a visitor that only counts reports.
void BM_automaton_scan_only(benchmark::State& state)
{
    const auto n = std::min(static_cast<std::size_t>(state.range(0)), data().phrases.size());
    std::unique_ptr<utility::tree_node> root;
    for (std::size_t i = 0; i < n; ++i) {
        utility::tree_builder::add_word(root, data().phrases[i], phrase_hash(data().phrases[i]));
    }
    utility::tree_builder::convert_to_automata(root.get());
    const auto machine = utility::tree_builder::convert_to_state_machine(root.get());
    utility::tree_builder::delete_tree(root);
    const auto* text = reinterpret_cast<const unsigned char*>(data().text.data());
    std::size_t reports = 0;
    for (auto _ : state) {
        machine->scan_any_order(text, text + data().text.size(),
                                [&](std::size_t, std::uint64_t) { ++reports; });
    }
    benchmark::DoNotOptimize(reports);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().text.size()));
}
BENCHMARK(BM_automaton_scan_only)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

#ifdef HV_WITH_HYPERSCAN
// Reference: the same phrases as literals, every match reported, counted per id.
void BM_hyperscan_reference(benchmark::State& state)
{
    const auto n = std::min(static_cast<std::size_t>(state.range(0)), data().phrases.size());
    std::vector<const char*> expressions;
    std::vector<std::size_t> lengths;
    std::vector<unsigned> flags(n, 0);
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < n; ++i) {
        expressions.push_back(data().phrases[i].c_str());
        lengths.push_back(data().phrases[i].size());
        ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(n), HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
        state.SkipWithError(error ? error->message : "hs_compile_lit_multi failed");
        hs_free_compile_error(error);
        return;
    }
    hs_scratch_t* scratch = nullptr;
    hs_alloc_scratch(db, &scratch);
    std::vector<std::uint32_t> counts(n, 0);
    const std::string& text = data().text;
    auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) -> int {
        ++(*static_cast<std::vector<std::uint32_t>*>(ctx))[id];
        return 0;
    };
    for (auto _ : state) {
        hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, on_match, &counts);
    }
    benchmark::DoNotOptimize(counts.data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    hs_free_scratch(scratch);
    hs_free_database(db);
}
BENCHMARK(BM_hyperscan_reference)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
#endif

} // namespace
