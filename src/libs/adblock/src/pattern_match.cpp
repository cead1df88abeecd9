#include "pattern_match.h"

#include <array>

namespace zradb::detail {

namespace {

constexpr std::array<bool, 256> make_separators() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '%';
        table[static_cast<std::size_t>(c)] = !word;
    }
    return table;
}
constexpr auto separators = make_separators();

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Does `segment` (literal bytes and "^") match the address at `at`?
bool segment_at(std::string_view segment, std::string_view address, std::size_t at) {
    if (at > address.size() || address.size() - at < segment.size()) return false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char s = segment[i];
        char a = address[at + i];
        if (s == '^') {
            if (!separators[static_cast<unsigned char>(a)]) return false;
        } else if (s != a) {
            return false;
        }
    }
    return true;
}

// Earliest position >= from where the segment matches, or npos.
std::size_t find_segment(std::string_view segment, std::string_view address, std::size_t from) {
    if (segment.empty()) return from <= address.size() ? from : std::string_view::npos;
    auto caret = segment.find('^');
    if (caret == std::string_view::npos) return address.find(segment, from);
    // Search for the longest literal run, then verify the whole segment.
    std::size_t best_start = 0, best_len = 0;
    for (std::size_t i = 0; i < segment.size();) {
        if (segment[i] == '^') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < segment.size() && segment[j] != '^') ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len == 0) {
        for (std::size_t at = from; at + segment.size() <= address.size(); ++at)
            if (segment_at(segment, address, at)) return at;
        return std::string_view::npos;
    }
    std::string_view run = segment.substr(best_start, best_len);
    std::size_t search = from + best_start;
    while (true) {
        auto hit = address.find(run, search);
        if (hit == std::string_view::npos) return hit;
        std::size_t at = hit - best_start;
        if (segment_at(segment, address, at)) return at;
        search = hit + 1;
    }
}

// The pieces of a glob between its "*": the first, the last, and those in
// between, walked without copying.
struct pieces {
    explicit pieces(std::string_view glob) {
        auto first_star = glob.find('*');
        if (first_star == std::string_view::npos) {
            first = glob;
            return;
        }
        starred = true;
        first = glob.substr(0, first_star);
        auto last_star = glob.rfind('*');
        last = glob.substr(last_star + 1);
        if (last_star > first_star) middle = glob.substr(first_star + 1, last_star - first_star - 1);
    }
    std::string_view first, middle, last;
    bool starred = false;
};

// The pieces after the first, placed from `pos`: earliest placement is best
// for every middle piece, the last one is pinned to the end under an end anchor.
bool rest_matches(const pieces& p, std::string_view address, std::size_t pos, bool end) {
    std::string_view middle = p.middle;
    while (!middle.empty()) {
        auto star = middle.find('*');
        std::string_view segment = middle.substr(0, star);
        if (!segment.empty()) {
            auto at = find_segment(segment, address, pos);
            if (at == std::string_view::npos) return false;
            pos = at + segment.size();
        }
        if (star == std::string_view::npos) break;
        middle.remove_prefix(star + 1);
    }
    if (end) return address.size() >= pos + p.last.size() && segment_at(p.last, address, address.size() - p.last.size());
    return find_segment(p.last, address, pos) != std::string_view::npos;
}

bool match_from(const pieces& p, std::string_view address, std::size_t at, bool end) {
    if (!segment_at(p.first, address, at)) return false;
    std::size_t pos = at + p.first.size();
    if (!p.starred) return !end || pos == address.size();
    return rest_matches(p, address, pos, end);
}

// Where a domain-anchored expression may start: after an optional scheme,
// at the start or just behind a "." of the leading run of host characters.
template <class F>
bool any_domain_start(std::string_view address, F&& test) {
    auto from = [&](std::size_t begin) {
        if (test(begin)) return true;
        for (std::size_t j = begin; j < address.size() && is_host_char(address[j]); ++j)
            if (address[j] == '.' && j > begin && test(j + 1)) return true;
        return false;
    };
    if (from(0)) return true;
    if (address.starts_with("http://") && from(7)) return true;
    return address.starts_with("https://") && from(8);
}

// The prefix test of simple domain-anchored filters.
bool prefix_ok(std::string_view before) {
    for (std::string_view scheme : {"https://www.", "http://www.", "https://", "http://"}) {
        if (before.starts_with(scheme)) {
            before.remove_prefix(scheme.size());
            break;
        }
    }
    if (before.empty()) return true;
    if (before.back() != '.') return false;
    for (char c : before)
        if (!is_host_char(c)) return false;
    return true;
}

}  // namespace

bool is_separator(unsigned char c) { return separators[c]; }

bool needs_regex(std::string_view address) {
    for (char c : address)
        if (c == '\n' || c == '\r' || c == '\f' || c == '\0') return true;
    return false;
}

bool match_simple(const filter& f, std::string_view address) {
    std::string_view needle = f.pattern;
    bool start = f.flags & start_anchor;
    bool domain = f.flags & domain_anchor;
    if (f.flags & end_anchor) {
        auto at = address.rfind(needle);
        if (at == std::string_view::npos || at + needle.size() != address.size()) return false;
        if (start) return at == 0;
        if (domain) return prefix_ok(address.substr(0, at));
        return true;
    }
    auto at = address.find(needle);
    if (start) return at == 0;
    if (domain) return at != std::string_view::npos && prefix_ok(address.substr(0, at));
    return at != std::string_view::npos;
}

bool match_glob(const filter& f, std::string_view address) {
    pieces p(f.glob);
    bool end = f.flags & end_anchor;
    if (f.flags & start_anchor) return match_from(p, address, 0, end);
    if (f.flags & domain_anchor)
        return any_domain_start(address, [&](std::size_t at) { return match_from(p, address, at, end); });
    if (!p.starred) {
        if (end) return address.size() >= p.first.size() && segment_at(p.first, address, address.size() - p.first.size());
        return find_segment(p.first, address, 0) != std::string_view::npos;
    }
    auto at = find_segment(p.first, address, 0);
    if (at == std::string_view::npos) return false;
    return rest_matches(p, address, at + p.first.size(), end);
}

}  // namespace zradb::detail
