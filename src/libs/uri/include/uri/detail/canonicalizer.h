#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace protocol::detail {

// A stretch of the canonical text; len 0 means absent or empty.
struct component {
    std::uint32_t begin = 0;
    std::uint32_t len = 0;
};

struct url_parts {
    component scheme, username, password, host, port, path, query, ref;
};

// Writes the canonical form of `in` to `spec` (which it clears first) and
// the position of each component in it. Returns false when `in` is not a
// valid absolute URL; `spec` and `parts` then hold nothing useful.
bool canonicalize(std::string_view in, std::string& spec, url_parts& parts);

}  // namespace protocol::detail
