#pragma once

#include "classifiers/carasic_state_machine.h"
#include "classifiers/text_model_loader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace text_classifier {

// A model entry with the djb2 hash of each of its words.
struct hash_element : element {
    std::vector<std::int64_t> hashes;
};

struct result {
    std::string explanation; // matched entries ("+"/"-" then words, each with ","), then any bump label
    double probability = 0;  // 0 to 1
};

// A category whose model is unusable; says which, so the caller can name
// the category's files.
class model_error : public std::runtime_error {
public:
    model_error(const std::string& what, std::string category)
        : std::runtime_error(what), category_(std::move(category))
    {
    }
    const std::string& category() const noexcept { return category_; }

private:
    std::string category_;
};

class iclassifier {
public:
    // One answer per category, by category name.
    virtual std::map<std::string, result> classify(const std::string& text) = 0;

protected:
    ~iclassifier() = default;
};

// Scores a text against every category at once: one automaton over all model
// words finds the words, then each category's entries are matched by word
// positions and scored. Complete after construction; `classify` may run on
// any number of threads at once, each call on working space of its own.
class classifier final : public iclassifier {
public:
    struct category {
        std::string name;
        std::vector<hash_element> elements;
        std::int32_t bias = 0;
        std::int32_t distinct_strong_words = 0;
        std::int32_t num_strong_words = 0;
        std::int32_t num_weak_words = 0;
        std::int32_t percentage_strong_words = 0;
        std::int32_t percentage_weak_words = 0;
    };

    // Word numbers (dense, by distinct hash) to the word indexes of their finds.
    using positions_list = std::vector<std::vector<std::int32_t>>;

    // Reads every loader to its end. Throws model_error "Bias should not be
    // zero." for a category without a bias, and the automaton
    // builder's errors (an empty map among them).
    classifier(const std::map<std::string, std::shared_ptr<iloader>>& loaders, std::int32_t token_proximity,
               bool check_delimiters);

    ~classifier();
    classifier(const classifier&) = delete;
    classifier& operator=(const classifier&) = delete;

    std::map<std::string, result> classify(const std::string& text) override;

    const std::vector<category>& categories() const { return categories_; }

private:
    // How often an entry with these words occurs, near enough to each other.
    std::int64_t count_matches(const positions_list& positions, const std::vector<std::uint32_t>& words,
                               std::vector<std::int32_t>& candidates) const;
    // One category's answer from the match counts of its entries (by flat
    // entry number) listed in `matched`, ascending.
    result score(std::size_t c, const std::vector<std::int64_t>& counts, const std::uint32_t* matched,
                 const std::uint32_t* matched_end, std::uint64_t words) const;

    std::shared_ptr<utility::carasic_state_machine> machine_;
    std::int32_t token_proximity_;
    bool check_delimiters_;
    std::vector<category> categories_;

    struct scratch;
    std::unique_ptr<scratch> take_scratch();
    void give_back(std::unique_ptr<scratch> s);
    std::mutex pool_lock_;
    std::vector<std::unique_ptr<scratch>> pool_; // one per call that ran at once, at most
    std::size_t word_count_ = 0;
    std::vector<std::vector<std::uint32_t>> slot_words_; // output slot -> word numbers
    // Entries are numbered across categories: category c holds the flat
    // numbers first_entry_[c] up to first_entry_[c + 1].
    std::vector<std::uint32_t> first_entry_;
    std::vector<std::vector<std::uint32_t>> entry_words_; // flat entry -> word numbers
    // Word number -> entries that start with it; `single_word_bit` marks
    // entries of one word, whose count is the number of finds.
    std::vector<std::vector<std::uint32_t>> keyed_entries_;
    static constexpr std::uint32_t single_word_bit = 0x80000000u;
    // What scoring reads of each flat entry, packed so that a text that
    // matches thousands of entries reads them from a few cache lines.
    struct entry_facts {
        std::int32_t value;
        std::int32_t weight;
        std::int32_t type;
        std::uint32_t explanation_begin; // into `explanations_`
        std::uint32_t explanation_size;
    };
    std::vector<entry_facts> facts_;
    std::string explanations_; // each entry's part of an explanation ("+a_b,c,"), one after another
};

struct classifier_factory {
    static std::shared_ptr<iclassifier>
    get_classifier(const std::map<std::string, std::shared_ptr<iloader>>& loaders,
                   std::int32_t token_proximity, bool check_delimiters);
};

// djb2 over the bytes taken as signed 8-bit values, wrapping in 64 bits.
std::int64_t word_hash(const std::string& word);

namespace detail {

struct hit {
    std::int32_t product; // matches times value
    std::int32_t weight;
};

// The logistic part of a category's score.
double logistic(const classifier::category& c, const std::vector<hit>& hits, std::int32_t distinct_strong,
                std::int32_t num_strong, std::int32_t num_weak, float share_strong, float share_weak);

} // namespace detail

} // namespace text_classifier
