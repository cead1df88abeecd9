#pragma once

#include <cstddef>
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

// Per-thread scratch strings larger than this are released after use, so a
// freak URL does not leave its worth of memory with the thread.
inline constexpr std::size_t max_kept_scratch = std::size_t{64} << 10;

class scratch_guard {
public:
    explicit scratch_guard(std::string& s) : s_(s) {}
    ~scratch_guard()
    {
        if (s_.capacity() > max_kept_scratch)
            std::string().swap(s_);
    }
    scratch_guard(const scratch_guard&) = delete;
    scratch_guard& operator=(const scratch_guard&) = delete;

private:
    std::string& s_;
};

// Writes the canonical form of `in` to `canon` (which it clears first) and
// the position of each component in it. Returns false when `in` is not a
// valid absolute URL; `canon` and `parts` then hold nothing useful. With
// `authority_only`, the same answer and the scheme and authority components,
// without the work of the path, query and fragment (left absent).
bool canonicalize(std::string_view in, std::string& canon, url_parts& parts, bool authority_only = false);

} // namespace protocol::detail
