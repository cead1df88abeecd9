#pragma once

#include "classifiers/carasic_state_machine.h"
#include "classifiers/phrase_loader.h"

#include <cstdint>
#include <memory>
#include <mutex>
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

// Scores texts against a weighted phrase list. Built complete; `match` may
// be called from any thread and runs one call at a time.
class matcher final : public imatcher {
public:
    matcher(const std::shared_ptr<iloader>& loader, cleaning::matching_mode mode);

    match_result match(const std::string& text) override;

    static std::string to_string(const std::vector<hash_element>& list);

private:
    match_result match_once(const std::string& text);
    match_result match_many_times(const std::string& text);

    // Scans the text and fills `found_` with the entries whose phrases all
    // occur, in list order, and `phrase_count_` with the finds per phrase.
    void collect(const std::string& text);
    void reset_scratch();
    std::string describe(const std::vector<std::uint32_t>& matched) const;

    std::shared_ptr<utility::carasic_state_machine> automaton_;
    cleaning::matching_mode mode_;
    std::mutex lock_;
    std::vector<hash_element> entries_;

    // Built with the automaton: phrases numbered by distinct hash.
    std::vector<std::vector<std::uint32_t>> slot_phrases_;  // output slot -> phrase numbers
    std::vector<std::vector<std::uint32_t>> entry_phrases_; // entry -> phrase numbers
    std::vector<std::vector<std::uint32_t>> keyed_entries_; // phrase -> entries whose first phrase it is
    std::vector<std::uint32_t> unconditional_;              // entries without phrases

    // Per-call scratch, guarded by `lock_`.
    std::vector<std::uint64_t> slot_count_;
    std::vector<std::uint32_t> touched_slots_; // sized to the slot count
    std::size_t touched_slot_count_ = 0;
    std::vector<std::uint64_t> phrase_count_;
    std::vector<std::uint32_t> touched_phrases_;
    std::vector<std::uint32_t> found_;
};

struct matcher_factory {
    // `count_once`: each entry counts at most once per text.
    static std::shared_ptr<imatcher> get_matcher(const std::shared_ptr<iloader>& loader, bool count_once);
};

} // namespace adult::phrases
