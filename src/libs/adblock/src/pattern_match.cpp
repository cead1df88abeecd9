#include "pattern_match.h"

#include <array>
#include <vector>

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

// The pieces between "*"; `segments` holds at least one (possibly empty) piece.
void split_stars(std::string_view glob, std::vector<std::string_view>& segments) {
    std::size_t start = 0;
    for (;;) {
        auto star = glob.find('*', start);
        if (star == std::string_view::npos) {
            segments.push_back(glob.substr(start));
            return;
        }
        segments.push_back(glob.substr(start, star - start));
        start = star + 1;
    }
}

// Pieces 1.. placed after `pos`: earliest placement is best for every middle
// piece, the last one is pinned to the end under an end anchor.
bool rest_matches(const std::vector<std::string_view>& segments, std::string_view address, std::size_t pos,
                  bool end) {
    std::size_t count = segments.size();
    for (std::size_t i = 1; i + 1 < count; ++i) {
        auto at = find_segment(segments[i], address, pos);
        if (at == std::string_view::npos) return false;
        pos = at + segments[i].size();
    }
    const auto& last = segments.back();
    if (end) return address.size() >= pos + last.size() && segment_at(last, address, address.size() - last.size());
    return find_segment(last, address, pos) != std::string_view::npos;
}

bool match_from(const std::vector<std::string_view>& segments, std::string_view address, std::size_t at,
                bool end) {
    if (!segment_at(segments[0], address, at)) return false;
    std::size_t pos = at + segments[0].size();
    if (segments.size() == 1) return !end || pos == address.size();
    return rest_matches(segments, address, pos, end);
}

// Where a domain-anchored expression may start: after an optional scheme,
// at the start or just behind a "." of the leading run of host characters.
void domain_starts(std::string_view address, std::vector<std::size_t>& starts) {
    auto add_from = [&](std::size_t begin) {
        starts.push_back(begin);
        for (std::size_t j = begin; j < address.size() && is_host_char(address[j]); ++j)
            if (address[j] == '.' && j > begin) starts.push_back(j + 1);
    };
    add_from(0);
    if (address.starts_with("http://")) add_from(7);
    if (address.starts_with("https://")) add_from(8);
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
    std::vector<std::string_view> segments;
    segments.reserve(4);
    split_stars(f.glob, segments);
    bool end = f.flags & end_anchor;
    if (f.flags & start_anchor) return match_from(segments, address, 0, end);
    if (f.flags & domain_anchor) {
        std::vector<std::size_t> starts;
        domain_starts(address, starts);
        for (auto at : starts)
            if (match_from(segments, address, at, end)) return true;
        return false;
    }
    if (segments.size() == 1) {
        if (end) {
            if (address.size() < segments[0].size()) return false;
            return segment_at(segments[0], address, address.size() - segments[0].size());
        }
        return find_segment(segments[0], address, 0) != std::string_view::npos;
    }
    auto at = find_segment(segments[0], address, 0);
    if (at == std::string_view::npos) return false;
    return rest_matches(segments, address, at + segments[0].size(), end);
}

}  // namespace zradb::detail
