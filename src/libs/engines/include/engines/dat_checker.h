#pragma once

#include "engines/dat_format.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace categories::dat {

// Checks of a mapped database, in the order `checker::check_db` runs them.
// Each throws std::runtime_error with a fixed message on the first failure.

// Size and magic.
void validate_header(const unsigned char* first, std::uint64_t size);

// Offset checkpoints; returns the index size in bytes and the entry count.
std::pair<std::uint64_t, std::uint64_t> validate_index(const header& h);

// The index and the name area must lie inside the mapped file.
void validate_bounds(const header& h, std::uint64_t size);

// Per-entry checks: name inside the name area and hash of the name.
void validate_data(const unsigned char* first, const header& h);

struct checker {
    static void check_db(const unsigned char* first, std::uint64_t size, bool validate);
};

} // namespace categories::dat
