/*
 * Scores a text against lists of weighted entries, one list per category, and returns a
 * probability and an explanation for each category. The constructor drains the loaders, builds one
 * state machine for the words of all categories, and lays the entries out in flat arrays that
 * share one entry number. A call to classify scans the text once, collects finds per word in a
 * scratch, turns them into matches per entry and hands each category its slice of matched entries.
 * Fixed rules in score decide the clear cases and the logistic function the rest. Calls share the
 * model for reading and a pool of scratches behind a lock.
 */
#include "classifiers/text_classifier.h"

#include "classifiers/tree_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace text_classifier {

namespace {

// Holds a value at the nearest 32-bit bound instead of wrapping: 3000000000 becomes 2147483647.
std::int32_t saturate(std::int64_t v)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A sum can overflow only when both operands have the same sign, so the sign of b alone
        // tells which bound was crossed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

} // namespace

// Working space of one `classify` call, reused by later calls so that a call
// allocates nothing once warm. Concurrent calls each take their own.
struct classifier::scratch {
    // Indexed by word number, each list in text order. While a scratch lies in the pool, all lists
    // are empty and all counts are zero; touched and matched tell give_back what to reset.
    positions_list positions;
    std::vector<std::uint32_t> touched; // words with finds
    std::vector<std::int64_t> counts;   // flat entry -> matches in this text
    std::vector<std::uint32_t> matched; // entries with matches
    // Work buffer of count_matches, overwritten at each use, so it needs no reset.
    std::vector<std::int32_t> candidates;
};

// Defined here because destroying the pooled scratches needs the complete type.
classifier::~classifier() = default;

// Reuses the scratch returned last. A new one is built after the lock is released, so its
// allocations do not hold up other calls.
std::unique_ptr<classifier::scratch> classifier::take_scratch()
{
    {
        const std::lock_guard<std::mutex> guard(pool_lock_);
        if (!pool_.empty()) {
            auto s = std::move(pool_.back());
            pool_.pop_back();
            return s;
        }
    }
    auto s = std::make_unique<scratch>();
    s->positions.assign(word_count_, {});
    s->counts.assign(entry_words_.size(), 0);
    return s;
}

// Resets just the lists and counts the call used, so the cost follows the finds and not the size
// of the model. Cleared lists keep their capacity. The lock is taken after this work is done.
void classifier::give_back(std::unique_ptr<scratch> s)
{
    for (std::uint32_t w : s->touched) {
        s->positions[w].clear();
    }
    s->touched.clear();
    for (std::uint32_t e : s->matched) {
        s->counts[e] = 0;
    }
    s->matched.clear();
    const std::lock_guard<std::mutex> guard(pool_lock_);
    // This runs in the destructor of the lease in classify, where an escaping exception would end
    // the program.
    try {
        pool_.push_back(std::move(s));
    } catch (const std::bad_alloc&) {
        // The scratch is dropped; a later call makes a new one.
    }
}

// The hash serves as the word's id in the state machine. Each byte is added as a signed value,
// whatever the platform's char is: "a" gives 5381 * 33 + 97 = 177670, while byte 0xE9 adds -23.
// The arithmetic is unsigned, so long words wrap around without undefined behaviour.
std::int64_t word_hash(const std::string& word)
{
    std::uint64_t h = 5381;
    for (char c : word) {
        h = h * 33 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    }
    return static_cast<std::int64_t>(h);
}

// Words are numbered by hash in order of first appearance across all categories, so categories
// that share a word also share its list of finds. Entries are numbered in loading order, category
// after category; entry_words_, facts_ and the counts of a scratch are all indexed by that number
// and must stay in step.
classifier::classifier(const std::map<std::string, std::shared_ptr<iloader>>& loaders,
                       std::int32_t token_proximity, bool check_delimiters)
    : token_proximity_(token_proximity), check_delimiters_(check_delimiters)
{
    // Must stay in the same order as the features array below, since the two are matched by index.
    static const char* const feature_names[] = {
        "__BIAS",         "DISTINCT_STRONG_WORDS",   "NUM_STRONG_WORDS",
        "NUM_WEAK_WORDS", "PERCENTAGE_STRONG_WORDS", "PERCENTAGE_WEAK_WORDS"};
    std::unique_ptr<utility::tree_node> root;
    std::set<std::string> added;
    std::unordered_map<std::int64_t, std::uint32_t> number_of_hash;
    for (const auto& [name, source] : loaders) {
        category cat;
        cat.name = name;
        std::vector<std::vector<std::uint32_t>> numbers_of_entries;
        for (;;) {
            // A fresh object for each read, because loader::parse appends to words and does not
            // clear them.
            hash_element entry;
            if (!source->get_next(entry)) {
                break;
            }
            std::vector<std::uint32_t> numbers;
            for (const auto& word : entry.words) {
                const std::int64_t hash = word_hash(word);
                entry.hashes.push_back(hash);
                // The size is read before the insertion, so the first new hash gets 0, the next 1,
                // and so on. A known hash keeps its number.
                numbers.push_back(
                    number_of_hash.try_emplace(hash, static_cast<std::uint32_t>(number_of_hash.size()))
                        .first->second);
                // A word used by several entries or categories enters the tree once.
                if (added.insert(word).second) {
                    utility::tree_builder::add_word(root, word, hash);
                }
            }
            cat.elements.push_back(std::move(entry));
            numbers_of_entries.push_back(std::move(numbers));
        }
        std::int32_t* const features[] = {
            &cat.bias,           &cat.distinct_strong_words,   &cat.num_strong_words,
            &cat.num_weak_words, &cat.percentage_strong_words, &cat.percentage_weak_words};
        // Model coefficients arrive as one-word entries whose weight is the coefficient times
        // 10000. They also remain ordinary entries of the category. If a name occurs twice, the
        // later weight wins.
        for (const auto& entry : cat.elements) {
            if (entry.words.size() != 1) {
                continue;
            }
            for (std::size_t f = 0; f < 6; ++f) {
                if (entry.words.front() == feature_names[f]) {
                    *features[f] = entry.weight;
                }
            }
        }
        // A bias that truncates to zero is refused as well: loader reads 0.00005 as 0.
        if (cat.bias == 0) {
            throw model_error("Bias should not be zero.", name);
        }
        // Taken before this category's entries are appended, so it is the number of its first one.
        // Two categories with 3 and 2 entries give 0 and 3.
        first_entry_.push_back(static_cast<std::uint32_t>(entry_words_.size()));
        categories_.push_back(std::move(cat));
        for (auto& numbers : numbers_of_entries) {
            entry_words_.push_back(std::move(numbers));
        }
    }
    // The failure links must exist before the table is built, and the tree is not needed after
    // that. If no word was loaded, root is still null and this call throws.
    utility::tree_builder::convert_to_automata(root.get());
    machine_ = utility::tree_builder::convert_to_state_machine(root.get());
    utility::tree_builder::delete_tree(root);

    word_count_ = number_of_hash.size();
    // Translates the machine's ids into word numbers once, which spares classify a hash lookup per
    // find.
    const auto& lists = machine_->output_lists();
    slot_words_.resize(lists.size());
    for (std::size_t slot = 0; slot < lists.size(); ++slot) {
        for (std::uint64_t id : lists[slot].second) {
            slot_words_[slot].push_back(number_of_hash.at(static_cast<std::int64_t>(id)));
        }
    }
    // Closing bound, 5 in the example of 3 and 2 entries. For the last category classify reads
    // first_entry_[c + 1], which is this element.
    first_entry_.push_back(static_cast<std::uint32_t>(entry_words_.size()));
    keyed_entries_.resize(word_count_);
    for (std::size_t e = 0; e < entry_words_.size(); ++e) {
        // An entry is filed under its first word alone, as no match can begin without it. Entries
        // without words are left out and never match. The mark for one-word entries shares the
        // integer with the entry number, so entry numbers must stay below that bit.
        if (!entry_words_[e].empty()) {
            keyed_entries_[entry_words_[e].front()].push_back(
                static_cast<std::uint32_t>(e) | (entry_words_[e].size() == 1 ? single_word_bit : 0));
        }
    }
    for (const auto& cat : categories_) {
        for (const auto& e : cat.elements) {
            // All explanation texts lie in one string, and each entry keeps its offset and length.
            // A positive weight with the words "free" and "big deal" gives "+free,big_deal,"; a
            // weight of zero gets the minus sign.
            const auto begin = static_cast<std::uint32_t>(explanations_.size());
            explanations_ += e.weight > 0 ? '+' : '-';
            for (const auto& word : e.words) {
                for (char ch : word) {
                    explanations_ += (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') ? '_' : ch;
                }
                explanations_ += ',';
            }
            facts_.push_back(
                {e.value, e.weight, e.type, begin, static_cast<std::uint32_t>(explanations_.size() - begin)});
        }
    }
}

// Counts the chains in which each word of the entry follows the previous one within
// token_proximity_. A candidate is the position of the last word matched so far. With finds at 1
// and 5 for the first word, 3 and 7 for the second and a proximity of 2, candidates go from 1, 5
// to 3, 7 and the result is 2. The words must not be empty and the position lists must ascend.
std::int64_t classifier::count_matches(const positions_list& positions,
                                       const std::vector<std::uint32_t>& words,
                                       std::vector<std::int32_t>& candidates) const
{
    candidates = positions[words.front()];
    for (std::size_t w = 1; w < words.size() && !candidates.empty(); ++w) {
        const auto& next = positions[words[w]];
        std::size_t cursor = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const std::int32_t c = candidates[i];
            // The next word must come strictly later. Candidates ascend too, so the cursor never
            // has to move back and one pass over both lists is enough.
            while (cursor < next.size() && next[cursor] <= c) {
                ++cursor;
            }
            if (cursor == next.size()) {
                break; // no later find for this or any later candidate
            }
            const std::int32_t p = next[cursor];
            // The difference is taken in 64 bits so that it cannot overflow. A find that is too
            // far away is not used up and stays available to the next candidate.
            if (static_cast<std::int64_t>(p) - c <= token_proximity_) {
                // Writing in place is possible because kept never runs ahead of i.
                candidates[kept++] = p;
                ++cursor; // each find of a word serves one candidate
            }
        }
        candidates.resize(kept);
    }
    return static_cast<std::int64_t>(candidates.size());
}

std::map<std::string, result> classifier::classify(const std::string& text)
{
    // The pool's lock covers only taking and returning a scratch; the text
    // is scanned and scored without it.
    struct lease {
        // Gives the scratch back on every way out of classify, also when the scan or the scoring
        // throws.
        classifier& owner;
        std::unique_ptr<scratch> space;
        ~lease() { owner.give_back(std::move(space)); }
    } held{*this, take_scratch()};
    scratch& s = *held.space;

    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    auto record = [&](std::size_t slot, std::uint64_t counter) {
        for (std::uint32_t w : slot_words_[slot]) {
            auto& list = s.positions[w];
            // An empty list means this is the word's first find, so each word enters touched once.
            if (list.empty()) {
                s.touched.push_back(w);
            }
            list.push_back(static_cast<std::int32_t>(counter));
        }
    };
    // The ordered scan is required here, since count_matches walks the position lists as ascending
    // sequences.
    const std::uint64_t words = check_delimiters_ ? machine_->scan<true, true>(begin, end, record)
                                                  : machine_->scan<true, false>(begin, end, record);

    // Only entries that start with a found word can match.
    for (std::uint32_t w : s.touched) {
        const auto finds = static_cast<std::int64_t>(s.positions[w].size());
        for (std::uint32_t key : keyed_entries_[w]) {
            const std::uint32_t e = key & ~single_word_bit;
            // For a one-word entry each find is a match, so the list need not be walked.
            const std::int64_t n = (key & single_word_bit) != 0
                                       ? finds
                                       : count_matches(s.positions, entry_words_[e], s.candidates);
            if (n > 0) {
                // An entry is filed under one word and each word is visited once, so no entry is
                // matched twice.
                s.counts[e] = n;
                s.matched.push_back(e);
            }
        }
    }
    // Entry order: sort a few matches, or sweep all entries when most match.
    if (s.matched.size() * 16 < entry_words_.size()) {
        std::sort(s.matched.begin(), s.matched.end());
    } else {
        s.matched.clear();
        for (std::uint32_t e = 0; e < entry_words_.size(); ++e) {
            if (s.counts[e] > 0) {
                s.matched.push_back(e);
            }
        }
    }

    std::map<std::string, result> answer;
    const std::uint32_t* m = s.matched.data();
    const std::uint32_t* const last = m + s.matched.size();
    for (std::size_t c = 0; c < categories_.size(); ++c) {
        const std::uint32_t* from = m;
        // Matches and category bounds both ascend, so one pointer passes through them once. A
        // category without matches gets an empty range and still appears in the answer.
        while (m != last && *m < first_entry_[c + 1]) {
            ++m;
        }
        // The names come from a std::map and are already sorted, so the end is the right hint.
        answer.emplace_hint(answer.end(), categories_[c].name, score(c, s.counts, from, m, words));
    }
    return answer;
}

// Collects totals and hits for one category, then tries the rules in order; the first that holds
// decides. Each bump leaves its mark in the explanation.
result classifier::score(std::size_t index, const std::vector<std::int64_t>& counts,
                         const std::uint32_t* matched, const std::uint32_t* matched_end,
                         std::uint64_t words) const
{
    const category& c = categories_[index];
    std::int64_t distinct_strong = 0;
    std::int64_t num_strong = 0;
    std::int64_t num_weak = 0;
    std::vector<detail::hit> hits;
    result out;
    hits.reserve(static_cast<std::size_t>(matched_end - matched));
    for (const std::uint32_t* m = matched; m != matched_end; ++m) {
        const std::int64_t n = counts[*m];
        const entry_facts& e = facts_[*m];
        // Types 0 and 3 do not enter the totals, but they still add to the hits and the
        // explanation.
        if (e.type == 1) {
            ++distinct_strong;
            num_strong = saturating_add(num_strong, n);
        } else if (e.type == 2) {
            num_weak = saturating_add(num_weak, n);
        }
        // Three matches of an entry with the value 5000 give 15000, which logistic reads as 1.5.
        hits.push_back({saturate(n * e.value), e.weight});
        out.explanation.append(explanations_, e.explanation_begin, e.explanation_size);
    }
    const std::int32_t strong = saturate(num_strong);
    const std::int32_t weak = saturate(num_weak);
    const std::int32_t distinct = saturate(distinct_strong);
    float share_strong = 0;
    float share_weak = 0;
    if (words > 0) {
        share_strong = static_cast<float>(strong) / static_cast<float>(words);
        share_weak = static_cast<float>(weak) / static_cast<float>(words);
    }
    // Shares are fractions; the bump limits are percentages, compared in
    // whole numbers: in single precision 3 of 20 words came out above 15%.
    auto above_15_percent = [words](std::int32_t count) {
        // The limit itself does not count as above: 3 of 20 compares 300 with 300 and fails, 4 of
        // 20 compares 400 with 300 and passes.
        return words > 0 && static_cast<std::uint64_t>(count) * 100 > std::uint64_t{15} * words;
    };
    // Without strong or weak matches the result is 0 whatever the bias, even if entries of other
    // types matched.
    if (strong == 0 && weak == 0) {
        out.probability = 0;
    } else if (distinct > 1 && std::int64_t{strong} + weak > 10) {
        // Needs two different strong entries, not two finds of one, and at least 11 strong and
        // weak matches together.
        out.explanation += "|bumped1";
        out.probability = 1.0;
    } else if (above_15_percent(strong)) {
        out.explanation += "|bumped2";
        out.probability = 1.0;
    } else if (distinct >= 1 && above_15_percent(weak)) {
        out.explanation += "|bumped3";
        out.probability = 1.0;
    } else {
        out.probability = detail::logistic(c, hits, distinct, strong, weak, share_strong, share_weak);
    }
    return out;
}

namespace detail {

// Scales the hit products to a vector of length 1, takes its dot product with the weights, adds
// bias and features, and maps the sum into 0 to 1. Products 30000 and 40000 become 3 and 4, then
// 0.6 and 0.8; weights 10000 and 5000 give s = 0.6 + 0.4 = 1. With a bias of -10000 and no other
// coefficients, z is 0 and the result 0.5.
double logistic(const classifier::category& c, const std::vector<hit>& hits, std::int32_t distinct_strong,
                std::int32_t num_strong, std::int32_t num_weak, float share_strong, float share_weak)
{
    double s = 0;
    if (!hits.empty()) {
        double squares = 0;
        for (const hit& h : hits) {
            const double x = h.product / 10000.0;
            squares += x * x;
        }
        const double norm = std::sqrt(squares);
        // Matches that all carry the value 0 give no direction to weigh.
        if (norm == 0) {
            return 0;
        }
        for (const hit& h : hits) {
            s += (h.product / 10000.0 / norm) * (h.weight / 10000.0);
        }
    }
    // The shares enter as fractions, so 10 percent adds a tenth of its coefficient.
    const double z = c.bias / 10000.0 + s + (c.distinct_strong_words / 10000.0) * distinct_strong +
                     (c.num_strong_words / 10000.0) * num_strong + (c.num_weak_words / 10000.0) * num_weak +
                     (c.percentage_strong_words / 10000.0) * share_strong +
                     (c.percentage_weak_words / 10000.0) * share_weak;
    // For a very negative z the exponential grows to infinity and the result becomes 0.
    const double p = 1.0 / (1.0 + std::exp(-z));
    return std::isnan(p) ? 0 : p;
}

} // namespace detail

std::shared_ptr<iclassifier>
classifier_factory::get_classifier(const std::map<std::string, std::shared_ptr<iloader>>& loaders,
                                   std::int32_t token_proximity, bool check_delimiters)
{
    // Reads the loaders to their end, so they cannot serve a second classifier; errors of the
    // constructor reach the caller.
    return std::make_shared<classifier>(loaders, token_proximity, check_delimiters);
}

} // namespace text_classifier
