/*
 * Cuts a host name down to its registered domain, the known suffix plus one label, using a tree of
 * suffix labels read from the right. readTldTree parses a compact text into nodes and then indexes
 * the children of each node; shared_tree does this once and hands the same read-only tree to later
 * callers. A query passes from get_registered_domain to getRegisteredDomain, which splits the
 * host, walks down one label per level and joins the labels from the stopping point rightwards.
 * Queries take no lock, so the tree must be complete before the first one.
 */
#include "adblock/tlds.h"

#include "adblock/tld_tree.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace zradb {

namespace {

// Children are searched by label many times per request; order them once.
void index_children(tldnode_el* node)
{
    // by_label holds plain pointers to nodes owned by children, so a change to children calls for
    // indexing again; the reset makes a second run start afresh.
    node->by_label.clear();
    node->wildcard = nullptr;
    for (const auto& child : node->children) {
        node->by_label.push_back(child.get());
        // The first "*" in text order wins, as in the unindexed search of findTldNode.
        if (!node->wildcard && child->label == "*")
            node->wildcard = child.get();
        index_children(child.get());
    }
    // A stable sort keeps equal labels in text order, so lower_bound in findTldNode lands on the
    // same duplicate its linear search would return.
    std::stable_sort(node->by_label.begin(), node->by_label.end(),
                     [](const tldnode_el* a, const tldnode_el* b) { return a->label < b->label; });
}

using label_list = boost::container::small_vector<std::string_view, 12>;

// Labels of the host from right to left; empty labels vanish.
label_list split_labels(std::string_view host)
{
    // The labels are views into host and must not outlive it. For "a..b." the result is "b", "a".
    label_list labels;
    std::size_t end = host.size();
    while (end > 0) {
        std::size_t dot = host.rfind('.', end - 1);
        std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
        if (begin < end)
            labels.push_back(host.substr(begin, end - begin));
        if (dot == std::string_view::npos)
            break;
        end = dot;
    }
    return labels;
}

// One step of the lookup: labels[i] is looked up below `node`. The result
// is the labels from index m down to 0 joined by dots; returns m, or -1 for none.
int findRegisteredDomain(const tldnode_el* node, const label_list& labels, std::size_t i)
{
    const tldnode_el* child = findTldNode(node, labels[i]);
    if (!child)
        return static_cast<int>(i);
    // A sole child with the exception mark ends the suffix one label earlier, so the label just
    // found is already the registered one. children[0] exists because child_count is kept equal to
    // the number of children.
    if (child->child_count == 1 && child->children[0]->exception_mark)
        return static_cast<int>(i);
    // The whole host is itself a suffix, with no label left to register.
    if (i + 1 >= labels.size())
        return -1;
    return findRegisteredDomain(child, labels, i + 1);
}

std::string join_labels(const label_list& labels, std::size_t m)
{
    // m + 1 labels are joined by m dots; m must be a valid index into labels.
    std::size_t size = m;
    for (std::size_t i = 0; i <= m; ++i)
        size += labels[i].size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = m + 1; i-- > 0;) {
        out.append(labels[i]);
        if (i)
            out.push_back('.');
    }
    return out;
}

// The tree never changes once built, so every instance shares the one parsed
// from the compiled-in text instead of holding a copy of its own.
std::shared_ptr<const tldnode_el> shared_tree(const char* text, std::size_t length)
{
    if (!text || length == 0)
        throw std::runtime_error("tlds::tlds - domains string is empty");
    static std::mutex guard;
    static std::shared_ptr<const tldnode_el> tree;
    std::lock_guard lock(guard);
    // If parsing throws, tree stays null and the next call tries again. Once a tree exists, the
    // text passed in is no longer read.
    if (!tree)
        tree = readTldTree(text, length);
    if (!tree)
        throw std::runtime_error("tlds::tlds - cannot read tree of domains");
    return tree;
}

class tlds final : public itlds {
public:
    tlds(const char* text, std::size_t length) : root_(shared_tree(text, length)) {}

    void get_registered_domain(const std::string& host, std::string& domain) const override
    {
        // An empty host leaves domain as it was, while a host without a registered domain sets it
        // to the empty string.
        if (host.empty())
            return;
        auto found = getRegisteredDomain(host, root_.get());
        domain = found ? std::move(*found) : std::string();
    }

private:
    std::shared_ptr<const tldnode_el> root_;
};

} // namespace

std::unique_ptr<tldnode_el> readTldTree(const char* text, std::size_t length)
{
    if (!text)
        throw std::runtime_error("readTldTree - invalid input parameters");
    auto root = std::make_unique<tldnode_el>();
    readTldString(root.get(), text, length, 0);
    index_children(root.get());
    return root;
}

// Reads one node at start and returns the position of the delimiter after it, or length when the
// text ends. In "r(2:a(1:b),c)" the node "a" starts at 4 and returns 10, the comma before "c".
std::size_t readTldString(tldnode_el* node, const char* text, std::size_t length, std::size_t start)
{
    if (!text || length == 0 || !node)
        throw std::runtime_error("readTldString - invalid input parameters");
    *node = tldnode_el();
    std::size_t pos = start;
    while (pos < length && text[pos] != '(' && text[pos] != ')' && text[pos] != ',') {
        if (text[pos] == '!')
            node->exception_mark = true;
        ++pos;
    }
    if (pos >= length)
        return length;
    // The mark is taken as the last byte before the delimiter, so "ab!" gives the label "ab".
    std::size_t label_end = node->exception_mark ? pos - 1 : pos;
    node->label.assign(text + start, label_end > start ? label_end - start : 0);
    if (text[pos] != '(')
        return pos;

    std::size_t colon = pos + 1;
    while (colon < length && text[colon] != ':')
        ++colon;
    if (colon >= length)
        return length;
    std::int32_t count = 0;
    for (std::size_t i = pos + 1; i < colon; ++i) {
        if (text[i] < '0' || text[i] > '9')
            break;
        // count is at most 1000000 before this step, so the result stays within 10000009 and
        // cannot overflow.
        count = count * 10 + (text[i] - '0');
        if (count > 1000000)
            break; // a count beyond any list is a broken text
    }
    std::size_t next = colon + 1;
    if (count < 1)
        return next;
    node->child_count = count;
    node->children.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        auto child = std::make_unique<tldnode_el>();
        std::size_t stop = readTldString(child.get(), text, length, next);
        node->children.push_back(std::move(child));
        next = stop < length ? stop + 1 : length;
        if (stop >= length) {
            // The text ended early: keep the children read so far.
            node->child_count = static_cast<std::int32_t>(node->children.size());
            break;
        }
    }
    return next;
}

const tldnode_el* findTldNode(const tldnode_el* parent, std::string_view label)
{
    if (!parent || parent->children.empty())
        return nullptr;
    // Equal sizes mean index_children has run on this node; otherwise the linear search below
    // gives the same answer.
    if (parent->by_label.size() == parent->children.size()) {
        auto it = std::lower_bound(parent->by_label.begin(), parent->by_label.end(), label,
                                   [](const tldnode_el* n, std::string_view l) { return n->label < l; });
        if (it != parent->by_label.end() && (*it)->label == label)
            return *it;
        return parent->wildcard;
    }
    for (const auto& child : parent->children)
        if (child->label == label)
            return child.get();
    for (const auto& child : parent->children)
        if (child->label == "*")
            return child.get();
    return nullptr;
}

std::optional<std::string> getRegisteredDomain(std::string_view host, const tldnode_el* root)
{
    if (host.empty() || !root)
        return std::nullopt;
    auto labels = split_labels(host);
    if (labels.empty())
        return std::nullopt;
    // m is the index, counted from the right, of the leftmost label to keep.
    int m = findRegisteredDomain(root, labels, 0);
    if (m < 0)
        return std::nullopt;
    if (m > 0)
        return join_labels(labels, static_cast<std::size_t>(m));
    // The rightmost label is no top-level label of the tree: take the last two.
    if (labels.size() < 2)
        return std::nullopt;
    return join_labels(labels, 1);
}

std::shared_ptr<itlds> tlds_factory::get_toplevel_domains()
{
    return std::make_shared<tlds>(tldString, tldStringLength);
}

} // namespace zradb
