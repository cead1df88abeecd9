#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace utility {

struct carasic_state_machine_constants {
    static constexpr std::int32_t first_state_offset = 4096;
    static constexpr std::int32_t output_flag = 0x200;
};

// The frozen automaton. `table` and `output_lists` are the canonical form:
// a state's header at its index (failure state, base byte plus 0x200 when it
// has outputs) and one transition entry per child at index + 1 + byte - base
// holding {child, state}. Beside it the constructor derives a byte-class
// transition matrix for the states nearest the root, which the searches use
// to take one table read per byte; deeper states fall back to the table.
class carasic_state_machine {
public:
    using entry = std::pair<std::int32_t, std::int32_t>;
    using output_list = std::pair<std::int32_t, std::vector<std::uint64_t>>;

    // Matrix cells allowed for the derived transitions (4 bytes each).
    static constexpr std::size_t default_dense_budget = std::size_t{8} << 20;

    carasic_state_machine(std::vector<entry> table, std::vector<output_list> output_lists,
                          std::size_t dense_budget = default_dense_budget);

    const std::vector<entry>& table() const { return table_; }
    const std::vector<output_list>& output_lists() const { return output_lists_; }

    // Entry c: the root's child on byte c, or the root.
    std::array<std::int32_t, 256> root_children() const;

    // Ids of the first output list whose state index is not less than `state`.
    const std::vector<std::uint64_t>& outputs(std::int32_t state) const;

    // Runs [begin, end) through the machine and calls visit(slot) for each
    // report, where slot indexes `output_lists`. With `words`, visit gets the
    // word counter too and `exact` maps non-word bytes to "|"; the final
    // counter is returned.
    template <bool words, bool exact, typename Visit>
    std::uint64_t scan(const unsigned char* begin, const unsigned char* end, Visit&& visit) const;

    // States held in the derived matrix (the rest walk the table).
    std::size_t dense_states() const { return dense_states_; }
    std::size_t state_count() const { return table_of_.size(); }

    static bool is_word_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

private:
    static constexpr std::uint32_t report_bit = 0x80000000u;

    // One transition by the table, for a state outside the matrix.
    std::uint32_t step_table(std::uint32_t state, unsigned char byte) const;
    std::uint32_t step(std::uint32_t state, unsigned char byte) const
    {
        if (state < dense_states_) {
            return next_[state * classes_ + class_of_[byte]];
        }
        return step_table(state, byte);
    }

    std::vector<entry> table_;
    std::vector<output_list> output_lists_;

    // Derived: states numbered 0.. in breadth-first order, root 0.
    std::vector<std::int32_t> table_of_;    // state number -> table index
    std::vector<std::int32_t> number_of_;   // table index -> state number, or -1
    std::vector<std::int32_t> slot_of_;     // state number -> output slot, or -1
    std::array<std::uint16_t, 256> class_of_{};
    std::size_t classes_ = 1;
    std::size_t dense_states_ = 0;
    std::vector<std::uint32_t> next_;       // next state number | report_bit
};

template <bool words, bool exact, typename Visit>
std::uint64_t carasic_state_machine::scan(const unsigned char* begin, const unsigned char* end, Visit&& visit) const
{
    std::uint64_t counter = 0;
    std::uint32_t state = 0;
    bool previous_word = false;
    for (const unsigned char* p = begin; p != end; ++p) {
        unsigned char byte = *p;
        if constexpr (words) {
            const bool word = is_word_byte(byte);
            // A word ends at the first non-word byte after it.
            if (!word && previous_word) {
                ++counter;
            }
            previous_word = word;
            if constexpr (exact) {
                if (!word) {
                    byte = '|';
                }
            }
        }
        const std::uint32_t next = step(state, byte);
        const std::uint32_t target = next & ~report_bit;
        // Reports need a move from a state other than the root.
        if ((next & report_bit) != 0 && state != 0) {
            visit(static_cast<std::size_t>(slot_of_[target]), counter);
        }
        state = target;
    }
    return counter;
}

}  // namespace utility
