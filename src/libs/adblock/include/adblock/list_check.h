#pragma once
// Whether a file's bytes can serve as an ad-block list, judged line by line
// with the filter's own list reading: what the definitions updater asks
// before it installs a downloaded list.

#include <cstddef>
#include <string>
#include <string_view>

namespace zradb {

// The non-blank lines of a list by kind, as the filter reads them.
struct list_lines {
    std::size_t filters = 0;  // request filters ("@@" exceptions included) and element-hiding rules
    std::size_t comments = 0; // lines that start with "!"
    std::size_t headers = 0;  // "[Adblock ...]"
    std::size_t other = 0;    // none of those: text the filter would read as a filter that can never match
};

struct list_check {
    // Empty when the list is usable; otherwise one line saying why not.
    std::string problem;
    list_lines lines;

    bool usable() const { return problem.empty(); }
};

// A list is usable when it is text (no NUL byte, valid UTF-8, see also
// is_text_list), no more than half of its non-blank lines are "other", and
// it holds at least one filter. The first failing rule names the problem.
[[nodiscard]] list_check check_list(std::string_view content);

} // namespace zradb
