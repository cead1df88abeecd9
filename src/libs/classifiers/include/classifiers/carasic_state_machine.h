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

    // As `scan` without words, for callers to whom the order of reports does
    // not matter: long texts are cut into four stretches scanned side by
    // side, so that the memory reads of one stretch overlap those of the
    // others. Each stretch after the first starts `longest word` bytes early
    // without reporting, which brings it into the state a single pass would
    // have there; the reports are therefore exactly those of `scan`.
    template <typename Visit>
    void scan_any_order(const unsigned char* begin, const unsigned char* end, Visit&& visit,
                        std::size_t min_split = 16384) const;

    // States held in the derived matrix (the rest walk the table).
    std::size_t dense_states() const { return dense_states_; }
    std::size_t state_count() const { return table_of_.size(); }

    static bool is_word_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

private:
    static constexpr std::uint32_t report_bit = 0x80000000u;
    static constexpr std::size_t split_lanes = 4; // more lanes measured no faster

    // One transition by the table, for a state outside the matrix.
    std::uint32_t step_table(std::uint32_t row, unsigned char byte) const;
    std::uint32_t encode_move(std::int32_t number) const;
    // States travel through the scans as row offsets (number * classes), so
    // that a move is one add and one load; bit 31 of a move marks a report.
    std::size_t slot_at(std::uint32_t row) const
    {
        return static_cast<std::size_t>(slot_of_[row / classes_]);
    }

    // `all_dense`: every state has a matrix row, so the loops never call out
    // to the table walk and keep their states in registers.
    template <bool all_dense, typename Visit>
    void scan_lanes(const unsigned char* begin, const unsigned char* end, Visit&& visit) const;
    template <bool words, bool exact, bool all_dense, typename Visit>
    std::uint64_t scan_one(const unsigned char* begin, const unsigned char* end, Visit&& visit) const;

    std::vector<entry> table_;
    std::vector<output_list> output_lists_;

    // Derived: states numbered 0.. in breadth-first order, root 0.
    std::vector<std::int32_t> table_of_;  // state number -> table index
    std::vector<std::int32_t> number_of_; // table index -> state number, or -1
    std::vector<std::int32_t> slot_of_;   // state number -> output slot, or -1
    std::array<std::uint16_t, 256> class_of_{};
    std::size_t classes_ = 1;
    std::size_t dense_states_ = 0;
    std::size_t max_depth_ = 0; // length of the longest word
    // A zero byte on an edge makes the builder take that node for the root
    // when it links failures; such machines are only scanned in one pass.
    bool splittable_ = true;
    std::size_t dense_cells_ = 0;     // dense_states_ * classes_
    std::vector<std::uint32_t> next_; // row offset of the next state | report_bit
};

template <bool words, bool exact, typename Visit>
std::uint64_t carasic_state_machine::scan(const unsigned char* begin, const unsigned char* end,
                                          Visit&& visit) const
{
    if (dense_states_ == table_of_.size()) {
        return scan_one<words, exact, true>(begin, end, visit);
    }
    return scan_one<words, exact, false>(begin, end, visit);
}

template <bool words, bool exact, bool all_dense, typename Visit>
std::uint64_t carasic_state_machine::scan_one(const unsigned char* begin, const unsigned char* end,
                                              Visit&& visit) const
{
    const std::uint32_t* const cells = next_.data();
    const std::uint16_t* const class_of = class_of_.data();
    const std::size_t dense = dense_cells_;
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
        std::uint32_t next;
        if (all_dense || state < dense) {
            next = cells[state + class_of[byte]];
        } else {
            next = step_table(state, byte);
        }
        const std::uint32_t target = next & ~report_bit;
        // Reports need a move from a state other than the root.
        if ((next & report_bit) != 0 && state != 0) {
            visit(slot_at(target), counter);
        }
        state = target;
    }
    return counter;
}

template <typename Visit>
void carasic_state_machine::scan_any_order(const unsigned char* begin, const unsigned char* end,
                                           Visit&& visit, std::size_t min_split) const
{
    constexpr std::size_t lanes = split_lanes;
    const auto size = static_cast<std::size_t>(end - begin);
    const std::size_t warm = max_depth_ + 1;
    const std::size_t stretch = size / lanes;
    if (!splittable_ || size < min_split || stretch < 4 * warm || stretch == 0) {
        scan<false, false>(begin, end, visit);
    } else if (dense_states_ == table_of_.size()) {
        scan_lanes<true>(begin, end, visit);
    } else {
        scan_lanes<false>(begin, end, visit);
    }
}

template <bool all_dense, typename Visit>
void carasic_state_machine::scan_lanes(const unsigned char* begin, const unsigned char* end,
                                       Visit&& visit) const
{
    constexpr std::size_t lanes = split_lanes;
    const auto size = static_cast<std::size_t>(end - begin);
    const std::size_t warm = max_depth_ + 1;
    const std::size_t stretch = size / lanes;
    // Locals, so that the visitor's stores cannot force reloads.
    const std::uint32_t* const cells = next_.data();
    const std::uint16_t* const class_of = class_of_.data();
    const std::size_t dense = dense_cells_;
    auto move = [&](std::uint32_t row, unsigned char byte) {
        if (all_dense || row < dense) {
            return cells[row + class_of[byte]];
        }
        return step_table(row, byte);
    };
    // Lane k scans [begin + k * stretch, its end); the last lane takes the rest.
    // The states are plain locals rather than an array, so that none of them
    // makes a round trip through memory between two moves.
    auto warm_up = [&](const unsigned char* at) {
        std::uint32_t row = 0;
        for (const unsigned char* p = at - warm; p != at; ++p) {
            row = move(row, *p) & ~report_bit;
        }
        return row;
    };
    const unsigned char* const p0 = begin;
    const unsigned char* const p1 = begin + stretch;
    const unsigned char* const p2 = begin + 2 * stretch;
    const unsigned char* const p3 = begin + 3 * stretch;
    std::uint32_t s0 = 0;
    std::uint32_t s1 = warm_up(p1);
    std::uint32_t s2 = warm_up(p2);
    std::uint32_t s3 = warm_up(p3);
    auto report = [&](std::uint32_t from, std::uint32_t next) {
        if ((next & report_bit) != 0 && from != 0) {
            visit(slot_at(next & ~report_bit), std::uint64_t{0});
        }
    };
    // The moves of the lanes are independent; reports are rare next to moves.
    for (std::size_t i = 0; i < stretch; ++i) {
        const std::uint32_t n0 = move(s0, p0[i]);
        const std::uint32_t n1 = move(s1, p1[i]);
        const std::uint32_t n2 = move(s2, p2[i]);
        const std::uint32_t n3 = move(s3, p3[i]);
        const std::uint32_t any =
            (s0 != 0 ? n0 : 0u) | (s1 != 0 ? n1 : 0u) | (s2 != 0 ? n2 : 0u) | (s3 != 0 ? n3 : 0u);
        if (__builtin_expect((any & report_bit) != 0, 0)) {
            report(s0, n0);
            report(s1, n1);
            report(s2, n2);
            report(s3, n3);
        }
        s0 = n0 & ~report_bit;
        s1 = n1 & ~report_bit;
        s2 = n2 & ~report_bit;
        s3 = n3 & ~report_bit;
    }
    for (const unsigned char* p = p3 + stretch; p != end; ++p) {
        const std::uint32_t n3 = move(s3, *p);
        report(s3, n3);
        s3 = n3 & ~report_bit;
    }
}

} // namespace utility
