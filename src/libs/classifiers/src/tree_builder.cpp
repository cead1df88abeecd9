/*
 * Builds the Aho-Corasick automaton behind the word search and packs it into one table. Words
 * first form a tree, convert_to_automata then adds failure links and inherited outputs, and
 * convert_to_state_machine places each node in the table as a header followed by slots for its
 * children. The calls must come in this order, because the table is filled from the failure links.
 * States interleave: gaps between the children of one state can hold other states.
 */
#include "classifiers/tree_builder.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace utility {

namespace {

using constants = carasic_state_machine_constants;

// Label 0 marks the root, here and in the failure search of convert_to_automata.
void require_root(const tree_node* root)
{
    if (root == nullptr || root->label != 0) {
        throw std::runtime_error("We expect the root of the tree for finalization.");
    }
}

// Free entries of the table under construction, kept so that first-fit
// placement visits only candidates: `singles` lists every free index and
// `pairs` every index whose successor is free too (a state with children
// needs both, its lowest child sitting right after its header). Both lists
// stay in ascending order, so the first candidate that fits is the one a
// scan from the first state would find.
class free_slots {
public:
    explicit free_slots(std::vector<carasic_state_machine::entry>& table) : table_(table) {}

    std::size_t size() const { return table_.size(); }

    // Appends `count` free entries to the table.
    void grow(std::size_t count)
    {
        const std::size_t from = table_.size();
        const std::size_t to = from + count;
        table_.resize(to, {0, 0});
        free_.resize(to, 0);
        singles_.resize(to);
        pairs_.resize(to);
        for (std::size_t i = from; i < to; ++i) {
            free_[i] = 1;
            singles_.push_back(static_cast<std::int32_t>(i));
            // The index before may be the free last entry of the old table, which now gains a free
            // successor. Reserved entries are kept out of pairs_.
            if (i > static_cast<std::size_t>(constants::first_state_offset) && free_[i - 1]) {
                pairs_.push_back(static_cast<std::int32_t>(i - 1));
            }
        }
    }

    // Once i is used, neither i nor i - 1 can start a pair. Taking 12 removes 12 from singles_ and
    // both 12 and 11 from pairs_.
    void take(std::int32_t i)
    {
        free_[static_cast<std::size_t>(i)] = 0;
        singles_.remove(i);
        pairs_.remove(i);
        pairs_.remove(i - 1);
    }

    bool is_free(std::int64_t i) const { return free_[static_cast<std::size_t>(i)] != 0; }

    std::int32_t first_single() const { return singles_.head; }

    // First index where a header and children at offsets 1 + (c - lowest) fit.
    std::int32_t first_fit(const std::vector<std::uint8_t>& labels) const
    {
        // Labels must be ascending and not empty. For 'a' and 'd' the span is 4: the header sits
        // at i and the children at i + 1 and i + 4.
        const std::int64_t span = labels.back() - labels.front() + 1;
        for (std::int32_t i = pairs_.head; i != -1; i = pairs_.next[static_cast<std::size_t>(i)]) {
            // The highest child would lie beyond the table. Later candidates are larger still, so
            // the search ends and the caller grows the table.
            if (i + span >= static_cast<std::int64_t>(table_.size())) {
                return -1;
            }
            bool fits = true;
            // Starts at the second label, since membership in pairs_ already proves that the
            // lowest child's slot is free.
            for (std::size_t k = 1; k < labels.size() && fits; ++k) {
                fits = is_free(i + 1 + labels[k] - labels.front());
            }
            if (fits) {
                return i;
            }
        }
        return -1;
    }

private:
    // An ordered, intrusive doubly linked list of table indexes.
    struct index_list {
        // Links are stored by table index, with -1 as the end, so an entry can be removed in
        // constant time without a search.
        std::vector<std::int32_t> next;
        std::vector<std::int32_t> prev;
        std::vector<std::uint8_t> member;
        std::int32_t head = -1;
        std::int32_t tail = -1;

        void resize(std::size_t n)
        {
            next.resize(n, -1);
            prev.resize(n, -1);
            member.resize(n, 0);
        }
        // Appends without sorting; the order holds because grow passes ascending indexes.
        void push_back(std::int32_t i)
        {
            const auto u = static_cast<std::size_t>(i);
            member[u] = 1;
            next[u] = -1;
            prev[u] = tail;
            if (tail != -1) {
                next[static_cast<std::size_t>(tail)] = i;
            } else {
                head = i;
            }
            tail = i;
        }
        void remove(std::int32_t i)
        {
            // Indexes out of range or not in the list are ignored, so take need not check whether
            // i - 1 exists or is still listed.
            if (i < 0 || static_cast<std::size_t>(i) >= member.size() ||
                !member[static_cast<std::size_t>(i)]) {
                return;
            }
            const auto u = static_cast<std::size_t>(i);
            member[u] = 0;
            if (prev[u] != -1) {
                next[static_cast<std::size_t>(prev[u])] = next[u];
            } else {
                head = next[u];
            }
            if (next[u] != -1) {
                prev[static_cast<std::size_t>(next[u])] = prev[u];
            } else {
                tail = prev[u];
            }
        }
    };

    std::vector<carasic_state_machine::entry>& table_;
    std::vector<std::uint8_t> free_;
    index_list singles_;
    index_list pairs_;
};

} // namespace

// Creates the root on first use. Bytes become unsigned labels from 0 to 255, and an empty word
// puts its id on the root itself.
void tree_builder::add_word(std::unique_ptr<tree_node>& root, std::string_view word, std::int64_t id)
{
    if (!root) {
        root = std::make_unique<tree_node>();
    }
    tree_node* node = root.get();
    for (char c : word) {
        node = node->add_child(static_cast<std::uint8_t>(c));
    }
    node->add_output(id);
}

// Links each node to the node for the longest proper suffix of its path that is also in the tree.
// With "he" and "she", the last node of "she" fails to the last node of "he" and takes over its
// id, so both words are reported there.
void tree_builder::convert_to_automata(tree_node* root)
{
    require_root(root);
    std::deque<tree_node*> queue;
    for (auto& child : root->children) {
        child->failure = root;
        queue.push_back(child.get());
    }
    // Breadth-first order matters: a failure node is always nearer the root, so its own link and
    // outputs are complete when they are needed.
    while (!queue.empty()) {
        tree_node* r = queue.front();
        queue.pop_front();
        for (auto& owned : r->children) {
            tree_node* s = owned.get();
            queue.push_back(s);
            tree_node* f = r->failure;
            for (;;) {
                if (tree_node* next = f->child(s->label)) {
                    s->failure = next;
                    break;
                }
                // The root has no matching child either, so the search ends there.
                if (f->label == 0) {
                    s->failure = f;
                    break;
                }
                f = f->failure;
            }
            // Copying the ids here means that a state's output list names each word ending at it.
            for (std::int64_t id : s->failure->output_ids) {
                s->add_output(id);
            }
        }
    }
}

std::shared_ptr<carasic_state_machine> tree_builder::convert_to_state_machine(tree_node* root)
{
    require_root(root);

    std::vector<tree_node*> nodes;
    nodes.push_back(root);
    // Lists the nodes breadth-first. The loop uses an index because the vector grows and may move
    // its storage.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (auto& child : nodes[i]->children) {
            nodes.push_back(child.get());
        }
    }

    std::vector<carasic_state_machine::entry> table;
    free_slots slots(table);
    slots.grow(static_cast<std::size_t>(constants::first_state_offset));
    // The reserved entries are never candidates.
    for (std::int32_t i = 0; i < constants::first_state_offset; ++i) {
        slots.take(i);
    }

    std::vector<std::uint8_t> labels;
    std::size_t output_states = 0;
    for (tree_node* node : nodes) {
        labels.clear();
        for (auto& child : node->children) {
            labels.push_back(child->label);
        }
        const std::int32_t span = labels.empty() ? 0 : labels.back() - labels.front() + 1;
        std::int32_t index = -1;
        if (slots.size() > static_cast<std::size_t>(constants::first_state_offset)) {
            index = labels.empty() ? slots.first_single() : slots.first_fit(labels);
        }
        if (index == -1) {
            // The root always comes this way, as the table then holds just the reserved entries;
            // its index is therefore first_state_offset.
            index = static_cast<std::int32_t>(slots.size());
            slots.grow(static_cast<std::size_t>(span) + 1);
        }
        node->state = index;

        const std::int32_t base = labels.empty() ? 0 : labels.front();
        slots.take(index);
        // A header keeps the lowest child label as its base. Its first field is a placeholder
        // until the failure index is known.
        table[static_cast<std::size_t>(index)] = {constants::first_state_offset, base};
        if (!node->output_ids.empty()) {
            // The flag shares the field with the base and is masked off again below, so it must
            // not overlap the label bits.
            table[static_cast<std::size_t>(index)].second += constants::output_flag;
            ++output_states;
        }
        for (std::uint8_t c : labels) {
            // A state at 40 with children 'a' and 'd' takes 41 and 44, leaving 42 and 43 to
            // others. Each slot records the index of the state that owns it.
            const std::int32_t slot = index + 1 + c - base;
            slots.take(slot);
            table[static_cast<std::size_t>(slot)] = {constants::first_state_offset, index};
        }
    }

    // Index 0 stands for a node without a place in the table. The root, having no failure link,
    // fails to itself; for other nodes a missing link is an error.
    for (tree_node* node : nodes) {
        std::int32_t failure = 0;
        if (node->failure != nullptr && node->failure->state != 0) {
            failure = node->failure->state;
        } else if (node == root) {
            failure = node->state;
        } else {
            throw std::runtime_error("All states should be in the state table.");
        }
        table[static_cast<std::size_t>(node->state)].first = failure;
    }

    std::vector<carasic_state_machine::output_list> outputs;
    // Children are placed after their parents, so the transitions can be filled in only now that
    // each node has its index.
    for (tree_node* node : nodes) {
        const std::int32_t index = node->state;
        const std::int32_t base = table[static_cast<std::size_t>(index)].second & ~constants::output_flag;
        for (auto& child : node->children) {
            if (child->state == 0) {
                throw std::runtime_error("Unknown transition state.");
            }
            table[static_cast<std::size_t>(index + 1 + child->label - base)].first = child->state;
        }
        if (!node->output_ids.empty()) {
            outputs.emplace_back(
                index, std::vector<std::uint64_t>(node->output_ids.begin(), node->output_ids.end()));
        }
    }
    if (outputs.size() != output_states) {
        throw std::runtime_error("Number of output nodes does not match the number of collected outputs.");
    }
    table.shrink_to_fit();
    // First fit can put a later node at a lower index, so the lists do not come out sorted by
    // themselves.
    std::sort(outputs.begin(), outputs.end(), less_than_pair);
    return std::make_shared<carasic_state_machine>(std::move(table), std::move(outputs));
}

// Leaves the caller's pointer null, so a later add_word starts a new tree.
void tree_builder::delete_tree(std::unique_ptr<tree_node>& node)
{
    // unique_ptr members release children before their parent.
    node.reset();
}

} // namespace utility
