#pragma once
// Matching of a filter's pattern against a request address.

#include "adblock/filter.h"

#include <string_view>

namespace zradb::detail {

// The separator of "^": anything but a letter, a digit, "-", "." or "%".
bool is_separator(unsigned char c);

// Simple filters: plain needle search with the anchor rules.
bool match_simple(const filter& f, std::string_view address);

// Other filters: answers exactly as a search with the filter's regular
// expression would, walking the expression's pieces directly. Returns false
// for an address holding a byte that the expression library treats as a line
// break; such addresses go to match_lines instead (see needs_regex).
bool match_glob(const filter& f, std::string_view address);
bool needs_regex(std::string_view address);

// Any filter but a simple one, on any address: the answer of a search with
// the filter's regular expression, whose anchors hold at the start and end
// of every line. Runs the expression as a
// set of states over the address, so its cost is bounded by the address
// length times the pattern length, whatever the pattern holds.
bool match_lines(const filter& f, std::string_view address);

} // namespace zradb::detail
