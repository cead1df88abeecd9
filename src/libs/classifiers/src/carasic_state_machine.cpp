/*
 * Turns the sparse automaton table into a form that scans quickly. The constructor numbers the
 * states breadth first, folds the byte values that label edges into classes, and gives the
 * lowest-numbered states a dense row in which failure moves are already resolved. States beyond
 * the cell budget keep only their sparse entries; `step_table` moves on from them, following
 * failure links until an edge or a dense row answers. Moves are encoded as row offsets, with a
 * flag bit for states that have outputs, whereas `root_children` and `outputs` work in indexes of
 * the sparse table.
 */
#include "classifiers/carasic_state_machine.h"

#include <algorithm>
#include <stdexcept>

namespace utility {

namespace {

using constants = carasic_state_machine_constants;

// The header's `second` packs the lowest byte its state's slots cover together with the output
// flag, so the flag has to be masked off before any slot arithmetic.
std::int32_t base_of(const carasic_state_machine::entry& header)
{
    return header.second & ~constants::output_flag;
}

} // namespace

// `output_lists` must be ascending by state, because it is searched by bisection. `dense_budget`
// counts cells, not states. Throws std::runtime_error when the row offsets would run into the
// report bit.
carasic_state_machine::carasic_state_machine(std::vector<entry> table, std::vector<output_list> output_lists,
                                             std::size_t dense_budget)
    : table_(std::move(table)), output_lists_(std::move(output_lists))
{
    const auto size = static_cast<std::int64_t>(table_.size());
    const std::int32_t root = constants::first_state_offset;
    // Maps a table index to its state number; -1 marks entries that are not the header of a
    // reached state. `table_of_` is the inverse.
    number_of_.assign(table_.size(), -1);
    if (size <= root) {
        // No root: a machine that never leaves its start state.
        table_of_ = {root};
        slot_of_ = {-1};
        next_ = {0};
        dense_states_ = 1;
        dense_cells_ = 1;
        return;
    }

    auto slot_for = [&](std::int32_t index) -> std::int32_t {
        if ((table_[static_cast<std::size_t>(index)].second & constants::output_flag) == 0) {
            return -1;
        }
        const auto it = std::lower_bound(output_lists_.begin(), output_lists_.end(), index,
                                         [](const output_list& l, std::int32_t s) { return l.first < s; });
        return it == output_lists_.end() ? -1 : static_cast<std::int32_t>(it - output_lists_.begin());
    };

    // Every transition entry names its state in `second` (a header's
    // `second` stays below 0x300), so one pass over the table finds all
    // moves; by ascending index, each state's moves come in ascending byte order.
    std::vector<std::uint32_t> first_move(table_.size() + 1, 0);
    // First pass of a counting sort: moves are counted one place up, so that after the running sum
    // state s owns moves first_move[s] up to first_move[s + 1].
    for (std::int64_t j = root; j < size; ++j) {
        const entry& e = table_[static_cast<std::size_t>(j)];
        if (e.second >= root && e.second < j) {
            ++first_move[static_cast<std::size_t>(e.second) + 1];
        }
    }
    for (std::size_t i = 1; i < first_move.size(); ++i) {
        first_move[i] += first_move[i - 1];
    }
    std::vector<std::pair<std::uint8_t, std::int32_t>> moves(first_move.back());
    {
        std::vector<std::uint32_t> fill(first_move.begin(), first_move.end() - 1);
        for (std::int64_t j = root; j < size; ++j) {
            const entry& e = table_[static_cast<std::size_t>(j)];
            if (e.second >= root && e.second < j) {
                // Inverts the slot formula: with a header at 2000 and base 97, the entry at 2003
                // stands for byte 2003 - 2000 - 1 + 97 = 99, 'c'.
                const std::int64_t byte =
                    j - e.second - 1 + base_of(table_[static_cast<std::size_t>(e.second)]);
                const auto at = fill[static_cast<std::size_t>(e.second)]++;
                moves[at] = {static_cast<std::uint8_t>(byte >= 0 && byte < 256 ? byte : 0), e.first};
            }
        }
    }

    // Number the states breadth first and collect their children.
    std::vector<std::vector<std::pair<std::uint8_t, std::int32_t>>> children;
    std::vector<std::uint32_t> depth{0};
    std::array<bool, 256> used{};
    table_of_.push_back(root);
    number_of_[static_cast<std::size_t>(root)] = 0;
    for (std::size_t n = 0; n < table_of_.size(); ++n) {
        const auto s = static_cast<std::size_t>(table_of_[n]);
        children.emplace_back();
        for (std::uint32_t m = first_move[s]; m < first_move[s + 1]; ++m) {
            const auto [c, target] = moves[m];
            // Skipping targets already numbered gives each state one number and lets the walk end
            // even if the table holds a cycle.
            if (target <= root || target >= size || number_of_[static_cast<std::size_t>(target)] != -1) {
                continue;
            }
            number_of_[static_cast<std::size_t>(target)] = static_cast<std::int32_t>(table_of_.size());
            table_of_.push_back(target);
            children.back().emplace_back(c, number_of_[static_cast<std::size_t>(target)]);
            depth.push_back(depth[n] + 1);
            max_depth_ = std::max<std::size_t>(max_depth_, depth.back());
            used[c] = true;
        }
    }
    slot_of_.resize(table_of_.size());
    for (std::size_t n = 0; n < table_of_.size(); ++n) {
        slot_of_[n] = slot_for(table_of_[n]);
    }

    // Without an edge on byte 0, a zero byte in the text always leads back to the root.
    splittable_ = !used[0];
    // Bytes that label no edge anywhere always lead back to the root: class 0.
    for (std::size_t c = 0; c < 256; ++c) {
        class_of_[c] = used[c] ? static_cast<std::uint16_t>(classes_++) : 0;
    }
    // Row offsets share 32 bits with `report_bit`, so the largest offset must stay below it.
    if (table_of_.size() * classes_ >= report_bit) {
        throw std::runtime_error("carasic_state_machine - too many states");
    }
    // The root gets a row even with a budget of 0. With 27 classes and a budget of 1000, 37 states
    // are dense and fill 999 cells; offsets from `dense_cells_` on belong to states without a row.
    dense_states_ = std::max<std::size_t>(1, std::min(table_of_.size(), dense_budget / classes_));
    dense_cells_ = dense_states_ * classes_;

    auto encode = [&](std::int32_t number) { return encode_move(number); };
    next_.assign(dense_states_ * classes_, 0);
    for (std::size_t n = 0; n < dense_states_; ++n) {
        std::uint32_t* row = &next_[n * classes_];
        if (n != 0) {
            // Moves a state lacks are those of its failure state, numbered earlier.
            const std::int32_t failure = table_[static_cast<std::size_t>(table_of_[n])].first;
            const std::int32_t f =
                failure >= 0 && failure < size ? number_of_[static_cast<std::size_t>(failure)] : 0;
            // The failure row is copied only when it is already complete; the state's own edges
            // then overwrite the inherited moves, so they must come second.
            if (f >= 0 && static_cast<std::size_t>(f) < n) {
                std::copy_n(&next_[static_cast<std::size_t>(f) * classes_], classes_, row);
            }
        }
        for (const auto& [byte, child] : children[n]) {
            row[class_of_[byte]] = encode(child);
        }
    }
}

// Multiplying by the class count in advance spares the scan a multiplication per byte: state 3
// with 27 classes becomes 81, plus the report bit if it has outputs. The root never reports.
std::uint32_t carasic_state_machine::encode_move(std::int32_t number) const
{
    const bool reports = number > 0 && slot_of_[static_cast<std::size_t>(number)] >= 0;
    return static_cast<std::uint32_t>(static_cast<std::size_t>(number) * classes_) |
           (reports ? report_bit : 0u);
}

// `row` must come without the report bit, since it is divided back into a state number. The result
// is encoded like a cell of `next_`.
std::uint32_t carasic_state_machine::step_table(std::uint32_t row, unsigned char byte) const
{
    const auto size = static_cast<std::int64_t>(table_.size());
    std::int32_t s = table_of_[row / classes_];
    for (;;) {
        if (s < 0 || s >= size) {
            return 0;
        }
        const std::int32_t number = number_of_[static_cast<std::size_t>(s)];
        // A dense row already includes the failure moves, so the walk can stop here.
        if (number >= 0 && static_cast<std::size_t>(number) < dense_states_) {
            return next_[static_cast<std::size_t>(number) * classes_ + class_of_[byte]];
        }
        const entry& header = table_[static_cast<std::size_t>(s)];
        const std::int64_t j = std::int64_t{s} + 1 + byte - base_of(header);
        // Slots of different states may interleave; only an entry that names `s` as its owner is
        // an edge of `s`.
        if (j >= 0 && j < size && table_[static_cast<std::size_t>(j)].second == s) {
            return encode_move(
                number_of_[static_cast<std::size_t>(table_[static_cast<std::size_t>(j)].first)]);
        }
        if (s == constants::first_state_offset) {
            return 0;
        }
        s = header.first;
    }
}

// Holds table indexes, not state numbers; a byte without an edge from the root maps to the root
// itself.
std::array<std::int32_t, 256> carasic_state_machine::root_children() const
{
    std::array<std::int32_t, 256> result;
    const std::int32_t root = constants::first_state_offset;
    result.fill(root);
    if (table_.size() <= static_cast<std::size_t>(root)) {
        return result;
    }
    const std::int32_t base = base_of(table_[static_cast<std::size_t>(root)]);
    for (std::int32_t c = base; c < 256; ++c) {
        const std::size_t j = static_cast<std::size_t>(root + 1 + c - base);
        if (j >= table_.size()) {
            break;
        }
        if (table_[j].second == root) {
            result[static_cast<std::size_t>(c)] = table_[j].first;
        }
    }
    return result;
}

// `state` is a table index. Past the last list the shared empty vector is returned, so the
// reference never points to a temporary.
const std::vector<std::uint64_t>& carasic_state_machine::outputs(std::int32_t state) const
{
    static const std::vector<std::uint64_t> none;
    const auto it = std::lower_bound(output_lists_.begin(), output_lists_.end(), state,
                                     [](const output_list& l, std::int32_t s) { return l.first < s; });
    return it == output_lists_.end() ? none : it->second;
}

} // namespace utility
