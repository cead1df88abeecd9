#pragma once
// The plain functions behind zradb::tlds: the tree of public-suffix labels and
// the lookup over it. Exposed for tests and for the generator's checks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zradb {

extern const char tldString[];
extern const std::size_t tldStringLength;

struct tldnode_el {
    std::string label;
    bool exception_mark = false;
    std::int32_t child_count = 0;
    std::vector<std::unique_ptr<tldnode_el>> children;
    // Lookup aids built after parsing: children ordered by label (ties keep
    // text order) and the first "*" child; answers equal a scan in text order.
    std::vector<const tldnode_el*> by_label;
    const tldnode_el* wildcard = nullptr;
};

// Parses a whole tree text; throws std::runtime_error on bad input.
std::unique_ptr<tldnode_el> readTldTree(const char* text, std::size_t length);
// Fills `node` from the node text starting at `start`; returns where parsing stopped.
std::size_t readTldString(tldnode_el* node, const char* text, std::size_t length, std::size_t start);
// First child labelled `label`, else the first "*" child, else none.
const tldnode_el* findTldNode(const tldnode_el* parent, std::string_view label);
// Registered domain of `host`, or none.
std::optional<std::string> getRegisteredDomain(std::string_view host, const tldnode_el* root);

} // namespace zradb
