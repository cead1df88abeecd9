#pragma once

#include "classifiers/carasic_state_machine.h"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

namespace utility {

// The four searches; each adds to the caller's container without clearing it.
struct strings_finder {
    using positions_map = std::unordered_map<std::int64_t, std::vector<std::int32_t>>;
    using counts_map = std::unordered_map<std::int64_t, std::int32_t>;

    // For each report, the number of words ended so far; `words` gets the total.
    static void find_words(const carasic_state_machine& machine, const char* begin, const char* end,
                           positions_map& positions, std::uint64_t& words);

    // As above, with every byte other than 0-9 and a-z read as "|".
    static void find_exact_words(const carasic_state_machine& machine, const char* begin, const char* end,
                                 positions_map& positions, std::uint64_t& words);

    // The ids found at least once.
    static void find_words(const carasic_state_machine& machine, const char* begin, const char* end,
                           std::set<std::int64_t>& ids);

    // The number of finds of each id.
    static void find_words(const carasic_state_machine& machine, const char* begin, const char* end,
                           counts_map& counts);
};

} // namespace utility
