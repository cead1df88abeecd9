#pragma once

#include "classifiers/carasic_state_machine.h"
#include "classifiers/tree_node.h"

#include <memory>
#include <string_view>

namespace utility {

// Builds the automaton: add words to a trie, link it, freeze it, free it.
struct tree_builder {
    // Adds `word` with `id`; creates the root when `root` is empty.
    static void add_word(std::unique_ptr<tree_node>& root, std::string_view word, std::int64_t id);

    // Failure links and merged outputs, breadth first.
    static void convert_to_automata(tree_node* root);

    // Lays the linked trie out as a table; the trie is left unchanged.
    static std::shared_ptr<carasic_state_machine> convert_to_state_machine(tree_node* root);

    // Releases the trie, children before parents.
    static void delete_tree(std::unique_ptr<tree_node>& node);

    static bool less_than_pair(const carasic_state_machine::output_list& a,
                               const carasic_state_machine::output_list& b)
    {
        return a.first < b.first;
    }
};

} // namespace utility
