// The text classifier over 100 KB of page text (the system's copyright and
// documentation texts, lower-cased) with 10 categories of 5,000 entries
// each, drawn from the words of those texts; beside it the automaton scan
// alone over the same words, the floor of any classification.

#include "classifiers/strings_finder.h"
#include "classifiers/text_classifier.h"
#include "classifiers/tree_builder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_set>

namespace {

namespace fs = std::filesystem;

// Measures a text classifier beside a plain automaton scan of the same words. data() reads the
// installed documentation once, cuts a 100 KB sample from it and generates ten model texts from
// its words. build() turns those models into a classifier, while BM_scan_only puts the words the
// loader parses from them into its own state machine. Both timed loops run over the same sample,
// so their byte rates can be compared; BM_build times the construction alone.
constexpr std::size_t text_size = 100 * 1024;
constexpr int categories = 10;
constexpr int entries_per_category = 5000;

// Lower-cased text of the installed documentation, in path order.
std::string corpus()
{
    // The error_code overloads keep an unreadable folder from throwing: a failed open or step
    // leaves the end iterator, and the walk stops with the files found so far.
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!ec && it->is_regular_file(ec) &&
            (it->path().filename() == "copyright" || it->path().extension() == ".txt")) {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified and the size limit below depends on the order, so sorting
    // makes repeated runs read the same files.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        for (char c : s.str()) {
            text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        // The limit is tested after a whole file is added, so the text may pass 819,200 bytes.
        if (text.size() > 8 * text_size) {
            break;
        }
    }
    return text;
}

struct setup {
    std::string text;
    std::map<std::string, std::string> models;
    std::vector<std::string> words;
};

const setup& data()
{
    static const setup s = [] {
        setup out;
        const std::string all = corpus();
        out.text = all.substr(0, std::min(all.size(), text_size));
        // Repeats a short sample up to exactly 102,400 bytes. substr stops at the current end, so
        // 30,000 bytes grow to 60,000 and then take the missing 42,400.
        while (out.text.size() < text_size) {
            out.text += out.text.substr(0, text_size - out.text.size());
        }
        std::unordered_set<std::string> seen;
        std::string word;
        for (char c : all) {
            if (c >= 'a' && c <= 'z') {
                word += c;
                continue;
            }
            // Runs of at least four letters are kept once, in order of first appearance. They come
            // from the whole corpus, so an entry need not occur in the sample.
            if (word.size() >= 4 && seen.insert(word).second) {
                out.words.push_back(word);
            }
            word.clear();
        }
        std::mt19937 rng(99);
        // W is listed twice, so about two entries in five get it and each other type one in five.
        const char* types[] = {"S", "W", "W", "SS", "N"};
        for (int c = 0; c < categories; ++c) {
            std::string model =
                "__BIAS,0,-2.5,N\nDISTINCT_STRONG_WORDS,0,0.3,N\nNUM_STRONG_WORDS,0,0.1,N\n"
                "NUM_WEAK_WORDS,0,0.05,N\nPERCENTAGE_STRONG_WORDS,0,2,N\nPERCENTAGE_WEAK_WORDS,0,1,N\n";
            for (int e = 0; e < entries_per_category; ++e) {
                const std::string& w1 = out.words[rng() % out.words.size()];
                std::string words = w1;
                // About one entry in five joins two words, each in angle brackets; the others stay
                // a single word.
                if (rng() % 5 == 0) {
                    words = "<" + w1 + "><" + out.words[rng() % out.words.size()] + ">";
                }
                // The first number runs from 0.1 to 2.0 and the second from -2.0 to 2.0, in steps
                // of 0.1; a draw of 27 for the second gives 2.7 - 2.0 = 0.7.
                model += words + "," + std::to_string(0.1 + (rng() % 20) / 10.0) + "," +
                         std::to_string(static_cast<int>(rng() % 41) / 10.0 - 2.0) + "," + types[rng() % 5] +
                         "\n";
            }
            out.models["category" + std::to_string(c)] = model;
        }
        return out;
    }();
    return s;
}

std::shared_ptr<text_classifier::iclassifier> build(bool delimiters)
{
    std::map<std::string, std::shared_ptr<text_classifier::iloader>> loaders;
    for (const auto& [name, model] : data().models) {
        // Reading uses a stream up, so each build wraps the stored model text in a new one.
        loaders[name] = std::make_shared<text_classifier::loader>(
            std::list<std::shared_ptr<std::istream>>{std::make_shared<std::istringstream>(model)});
    }
    return text_classifier::classifier_factory::get_classifier(loaders, 4, delimiters);
}

void BM_classify(benchmark::State& state)
{
    const auto c = build(state.range(0) != 0);
    const std::string& text = data().text;
    std::size_t matched = 0;
    for (auto _ : state) {
        auto answer = c->classify(text);
        benchmark::DoNotOptimize(answer);
        // Counts the commas in the explanations of the answer. The test for zero limits this to
        // the first iteration, unless no comma was found.
        if (matched == 0) {
            for (const auto& [name, r] : answer) {
                matched +=
                    static_cast<std::size_t>(std::count(r.explanation.begin(), r.explanation.end(), ','));
            }
        }
    }
    state.counters["matched_words"] = static_cast<double>(matched);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) ? "check_delimiters" : "plain");
}

// The position search alone, over a machine of the same words.
void BM_scan_only(benchmark::State& state)
{
    std::unique_ptr<utility::tree_node> root;
    std::unordered_set<std::string> added;
    for (const auto& [name, model] : data().models) {
        std::istringstream in(model);
        std::string line;
        while (std::getline(in, line)) {
            text_classifier::element e;
            if (text_classifier::loader::parse(line, e)) {
                for (const auto& w : e.words) {
                    // The models draw from one word list and so share words; the set lets each
                    // word enter the tree once.
                    if (added.insert(w).second) {
                        utility::tree_builder::add_word(root, w, text_classifier::word_hash(w));
                    }
                }
            }
        }
    }
    // The order matters: the tree is converted after the last word is in, the machine is made from
    // the converted tree, and the tree can then go because the scan uses only the machine.
    utility::tree_builder::convert_to_automata(root.get());
    const auto machine = utility::tree_builder::convert_to_state_machine(root.get());
    utility::tree_builder::delete_tree(root);
    const std::string& text = data().text;
    state.counters["states"] = static_cast<double>(machine->state_count());
    state.counters["dense_states"] = static_cast<double>(machine->dense_states());
    std::size_t finds = 0;
    for (auto _ : state) {
        // Starts empty for each pass, so positions do not pile up; filling and freeing the map is
        // part of the measured time.
        utility::strings_finder::positions_map positions;
        std::uint64_t words = 0;
        utility::strings_finder::find_words(*machine, text.data(), text.data() + text.size(), positions,
                                            words);
        benchmark::DoNotOptimize(words);
        if (finds == 0) {
            for (const auto& [id, list] : positions) {
                finds += list.size();
            }
        }
    }
    state.counters["finds"] = static_cast<double>(finds);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_build(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(build(false));
    }
}

BENCHMARK(BM_classify)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scan_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_build)->Unit(benchmark::kMillisecond);

} // namespace
