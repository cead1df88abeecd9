/*
 * Grows and frees a tree of words keyed by byte. Children stay sorted by label and ids by value,
 * because additions go in at the position that a binary search returns, and later searches depend
 * on that order.
 */
#include "classifiers/tree_node.h"

#include <algorithm>

namespace utility {

namespace {

auto find_slot(const std::vector<std::unique_ptr<tree_node>>& children, std::uint8_t byte)
{
    return std::lower_bound(children.begin(), children.end(), byte,
                            [](const std::unique_ptr<tree_node>& n, std::uint8_t b) { return n->label < b; });
}

} // namespace

tree_node::~tree_node()
{
    // The work list frees nodes one at a time, each stripped of its children first. Left to nested
    // unique_ptr destructors, a word of n bytes would recurse about n levels deep and could
    // exhaust the stack.
    std::vector<std::unique_ptr<tree_node>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<tree_node> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->children) {
            pending.push_back(std::move(child));
        }
        node->children.clear();
    }
}

tree_node* tree_node::child(std::uint8_t byte) const
{
    const auto it = find_slot(children, byte);
    return it != children.end() && (*it)->label == byte ? it->get() : nullptr;
}

tree_node* tree_node::add_child(std::uint8_t byte)
{
    const auto it = find_slot(children, byte);
    if (it != children.end() && (*it)->label == byte) {
        return it->get();
    }
    return children.insert(it, std::make_unique<tree_node>(byte))->get();
}

void tree_node::add_output(std::int64_t id)
{
    const auto it = std::lower_bound(output_ids.begin(), output_ids.end(), id);
    if (it == output_ids.end() || *it != id) {
        output_ids.insert(it, id);
    }
}

} // namespace utility
