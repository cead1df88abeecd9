#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace http {

// The position of the first `a` or `b` of `text` at or after `from`, or
// text.size() when there is none. Two memchr passes over a line cost less
// than testing every byte of it: heads are read once per transaction.
inline std::size_t find_either(std::string_view text, std::size_t from, char a, char b)
{
    if (from >= text.size())
        return text.size();
    const char* begin = text.data() + from;
    const std::size_t left = text.size() - from;
    const auto* first_a = static_cast<const char*>(std::memchr(begin, a, left));
    const std::size_t before_a = first_a != nullptr ? static_cast<std::size_t>(first_a - begin) : left;
    const auto* first_b = static_cast<const char*>(std::memchr(begin, b, before_a));
    return from + (first_b != nullptr ? static_cast<std::size_t>(first_b - begin) : before_a);
}

// The first CR or LF at or after `from`, or text.size().
inline std::size_t find_line_break(std::string_view text, std::size_t from)
{
    return find_either(text, from, '\r', '\n');
}

} // namespace http
