#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace utility {

// A node of the dictionary trie. Children are kept in ascending byte order in
// a small vector rather than a 256-slot array: a trie of tens of thousands of
// phrases would otherwise take hundreds of megabytes while it is built.
struct tree_node {
    explicit tree_node(std::uint8_t byte = 0) : label(byte) {}
    tree_node(const tree_node&) = delete;
    tree_node& operator=(const tree_node&) = delete;
    // Iterative, so that a very long word cannot exhaust the stack.
    ~tree_node();

    // The child reached by `byte`, or nullptr.
    tree_node* child(std::uint8_t byte) const;
    // The child on `byte`, created when missing.
    tree_node* add_child(std::uint8_t byte);
    // Adds `id` once; the ids stay in ascending order.
    void add_output(std::int64_t id);

    std::uint8_t label;
    std::vector<std::unique_ptr<tree_node>> children; // ascending by label
    tree_node* failure = nullptr;                     // not owned
    std::vector<std::int64_t> output_ids;             // ascending, unique
    std::int32_t state = 0;                           // table index while freezing
};

} // namespace utility
