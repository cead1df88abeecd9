#pragma once

#include "classifiers/carasic_state_machine.h"
#include "classifiers/phrase_loader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace adult::phrases {

// An entry with the hash of each of its phrases.
struct hash_element : element {
    std::vector<std::int64_t> hashes;
};

namespace cleaning {
enum class matching_mode { once = 0, many_times = 1 };
} // namespace cleaning

struct match_result {
    std::string description; // phrases of the matched entries, "_" for blanks, each followed by ","
    std::int32_t weight = 0; // never negative
};

class imatcher {
public:
    virtual match_result match(const std::string& text) = 0;

protected:
    ~imatcher() = default;
};

// djb2 over the bytes taken as signed 8-bit values, wrapping in 64 bits.
std::int64_t phrase_hash(std::string_view phrase);

// Scores texts against a weighted phrase list. Built complete and read-only
// afterwards; `match` may be called from any number of threads at once (its
// scratch counters are the calling thread's own).
class matcher final : public imatcher {
public:
    matcher(const std::shared_ptr<iloader>& loader, cleaning::matching_mode mode);

    match_result match(const std::string& text) override;

    static std::string to_string(const std::vector<hash_element>& list);

private:
    // Counters of one call, zero between calls. One per thread, shared by
    // every matcher the thread runs and grown to the largest of them.
    struct scratch {
        std::vector<std::uint64_t> slot_count;
        std::vector<std::uint32_t> touched_slots; // one more than the slots
        std::size_t touched_slot_count = 0;
        std::vector<std::uint64_t> phrase_count;
        std::vector<std::uint32_t> touched_phrases;
        std::vector<std::uint32_t> found;

        void reset();
    };
    scratch& thread_scratch() const;

    match_result match_once(const std::string& text, scratch& s) const;
    match_result match_many_times(const std::string& text, scratch& s) const;

    // Scans the text and fills `s.found` with the entries whose phrases all
    // occur, in list order, and `s.phrase_count` with the finds per phrase.
    void collect(const std::string& text, scratch& s) const;
    std::string describe(const std::vector<std::uint32_t>& matched) const;

    std::shared_ptr<utility::carasic_state_machine> automaton_;
    cleaning::matching_mode mode_;
    std::vector<hash_element> entries_;

    // Built with the automaton: phrases numbered by distinct hash.
    std::vector<std::vector<std::uint32_t>> slot_phrases_;  // output slot -> phrase numbers
    std::vector<std::vector<std::uint32_t>> entry_phrases_; // entry -> phrase numbers
    std::vector<std::vector<std::uint32_t>> keyed_entries_; // phrase -> entries whose first phrase it is
    std::vector<std::uint32_t> unconditional_;              // entries without phrases
    std::size_t slot_total_ = 0;
    std::size_t phrase_total_ = 0;
};

struct matcher_factory {
    // `count_once`: each entry counts at most once per text.
    static std::shared_ptr<imatcher> get_matcher(const std::shared_ptr<iloader>& loader, bool count_once);
};

} // namespace adult::phrases
