#include "pattern_match.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zradb::detail {

namespace {

constexpr std::array<bool, 256> make_separators()
{
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '%';
        table[static_cast<std::size_t>(c)] = !word;
    }
    return table;
}
constexpr auto separators = make_separators();

bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Does `segment` (literal bytes and "^") match the address at `at`?
bool segment_at(std::string_view segment, std::string_view address, std::size_t at)
{
    if (at > address.size() || address.size() - at < segment.size())
        return false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char s = segment[i];
        char a = address[at + i];
        if (s == '^') {
            if (!separators[static_cast<unsigned char>(a)])
                return false;
        } else if (s != a) {
            return false;
        }
    }
    return true;
}

// Earliest position >= from where the segment matches, or npos.
std::size_t find_segment(std::string_view segment, std::string_view address, std::size_t from)
{
    if (segment.empty())
        return from <= address.size() ? from : std::string_view::npos;
    auto caret = segment.find('^');
    if (caret == std::string_view::npos)
        return address.find(segment, from);
    // Search for the longest literal run, then verify the whole segment.
    std::size_t best_start = 0, best_len = 0;
    for (std::size_t i = 0; i < segment.size();) {
        if (segment[i] == '^') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < segment.size() && segment[j] != '^')
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len == 0) {
        for (std::size_t at = from; at + segment.size() <= address.size(); ++at)
            if (segment_at(segment, address, at))
                return at;
        return std::string_view::npos;
    }
    std::string_view run = segment.substr(best_start, best_len);
    std::size_t search = from + best_start;
    while (true) {
        auto hit = address.find(run, search);
        if (hit == std::string_view::npos)
            return hit;
        std::size_t at = hit - best_start;
        if (segment_at(segment, address, at))
            return at;
        search = hit + 1;
    }
}

// The pieces of a glob between its "*": the first, the last, and those in
// between, walked without copying.
struct pieces {
    explicit pieces(std::string_view glob)
    {
        auto first_star = glob.find('*');
        if (first_star == std::string_view::npos) {
            first = glob;
            return;
        }
        starred = true;
        first = glob.substr(0, first_star);
        auto last_star = glob.rfind('*');
        last = glob.substr(last_star + 1);
        if (last_star > first_star)
            middle = glob.substr(first_star + 1, last_star - first_star - 1);
    }
    std::string_view first, middle, last;
    bool starred = false;
};

// The pieces after the first, placed from `pos`: earliest placement is best
// for every middle piece, the last one is pinned to the end under an end anchor.
bool rest_matches(const pieces& p, std::string_view address, std::size_t pos, bool end)
{
    std::string_view middle = p.middle;
    while (!middle.empty()) {
        auto star = middle.find('*');
        std::string_view segment = middle.substr(0, star);
        if (!segment.empty()) {
            auto at = find_segment(segment, address, pos);
            if (at == std::string_view::npos)
                return false;
            pos = at + segment.size();
        }
        if (star == std::string_view::npos)
            break;
        middle.remove_prefix(star + 1);
    }
    if (end)
        return address.size() >= pos + p.last.size() &&
               segment_at(p.last, address, address.size() - p.last.size());
    return find_segment(p.last, address, pos) != std::string_view::npos;
}

bool match_from(const pieces& p, std::string_view address, std::size_t at, bool end)
{
    if (!segment_at(p.first, address, at))
        return false;
    std::size_t pos = at + p.first.size();
    if (!p.starred)
        return !end || pos == address.size();
    return rest_matches(p, address, pos, end);
}

// Where a domain-anchored expression may start: after an optional scheme,
// at the start or just behind a "." of the leading run of host characters.
template <class F>
bool any_domain_start(std::string_view address, F&& test)
{
    auto from = [&](std::size_t begin) {
        if (test(begin))
            return true;
        for (std::size_t j = begin; j < address.size() && is_host_char(address[j]); ++j)
            if (address[j] == '.' && j > begin && test(j + 1))
                return true;
        return false;
    };
    if (from(0))
        return true;
    if (address.starts_with("http://") && from(7))
        return true;
    return address.starts_with("https://") && from(8);
}

// The prefix test of simple domain-anchored filters.
bool prefix_ok(std::string_view before)
{
    for (std::string_view scheme : {"https://www.", "http://www.", "https://", "http://"}) {
        if (before.starts_with(scheme)) {
            before.remove_prefix(scheme.size());
            break;
        }
    }
    if (before.empty())
        return true;
    if (before.back() != '.')
        return false;
    for (char c : before)
        if (!is_host_char(c))
            return false;
    return true;
}

} // namespace

bool is_separator(unsigned char c)
{
    return separators[c];
}

bool needs_regex(std::string_view address)
{
    // Called once per request on every address: a vectorised search per byte.
    for (char c : {'\n', '\r', '\f', '\0'})
        if (address.find(c) != std::string_view::npos)
            return true;
    return false;
}

bool match_simple(const filter& f, std::string_view address)
{
    std::string_view needle = f.pattern;
    bool start = f.flags & start_anchor;
    bool domain = f.flags & domain_anchor;
    if (f.flags & end_anchor) {
        auto at = address.rfind(needle);
        if (at == std::string_view::npos || at + needle.size() != address.size())
            return false;
        if (start)
            return at == 0;
        if (domain)
            return prefix_ok(address.substr(0, at));
        return true;
    }
    auto at = address.find(needle);
    if (start)
        return at == 0;
    if (domain)
        return at != std::string_view::npos && prefix_ok(address.substr(0, at));
    return at != std::string_view::npos;
}

bool match_glob(const filter& f, std::string_view address)
{
    pieces p(f.glob);
    bool end = f.flags & end_anchor;
    if (f.flags & start_anchor)
        return match_from(p, address, 0, end);
    if (f.flags & domain_anchor)
        return any_domain_start(address, [&](std::size_t at) { return match_from(p, address, at, end); });
    if (!p.starred) {
        if (end)
            return address.size() >= p.first.size() &&
                   segment_at(p.first, address, address.size() - p.first.size());
        return find_segment(p.first, address, 0) != std::string_view::npos;
    }
    auto at = find_segment(p.first, address, 0);
    if (at == std::string_view::npos)
        return false;
    return rest_matches(p, address, at + p.first.size(), end);
}

} // namespace zradb::detail

namespace zradb::detail {

namespace {

// The bytes the expression library ends a line at (for its anchors only:
// its "." matches every byte).
bool is_line_break(unsigned char c)
{
    return c == '\n' || c == '\r' || c == '\f';
}

using byte_set = std::array<bool, 256>;

// One state of the expression: a byte test, a fork, or an anchor. A state
// moves to `next` (and, for a fork, to `other` too).
struct nfa_state {
    enum kind_t : unsigned char { byte, fork, line_start, line_end, accept } kind = accept;
    std::uint32_t set = 0; // index into nfa::sets, for `byte`
    std::uint32_t next = 0;
    std::uint32_t other = 0;
};

class nfa {
public:
    explicit nfa(const filter& f) : icase_(!f.options.match_case)
    {
        const bool end = f.flags & end_anchor;
        if (f.flags & domain_anchor) {
            // ^(?:https?://)?(?:www\.)?(?:[-a-zA-Z0-9.]+\.)?
            add_anchor(nfa_state::line_start);
            optional([&] {
                literal("http");
                optional([&] { literal("s"); });
                literal("://");
            });
            optional([&] { literal("www."); });
            optional([&] {
                byte_set host{};
                for (int c = 0; c < 256; ++c)
                    host[static_cast<std::size_t>(c)] = is_host_char(static_cast<char>(c));
                add_set(host);
                star(host);
                literal(".");
            });
        } else if (f.flags & start_anchor) {
            add_anchor(nfa_state::line_start);
        }
        byte_set any;
        any.fill(true);
        for (char c : f.glob) {
            if (c == '*')
                star(any);
            else if (c == '^')
                add_set(separators);
            else
                add_set(single(static_cast<unsigned char>(c)));
        }
        if (end)
            add_anchor(nfa_state::line_end);
        states_.push_back({nfa_state::accept, 0, 0, 0});
    }

    bool search(std::string_view text) const
    {
        // The byte states waiting at position i; the marks stamp each state
        // with the last position it was added at (i + 1), so none is added twice.
        std::vector<std::uint32_t> current, next;
        std::vector<std::size_t> mark(states_.size(), 0);
        for (std::size_t i = 0;; ++i) {
            // The search may begin at every position.
            if (close(0, text, i, current, mark))
                return true;
            if (i == text.size())
                return false;
            const auto c = static_cast<unsigned char>(text[i]);
            next.clear();
            for (std::uint32_t s : current) {
                const nfa_state& st = states_[s];
                if (sets_[st.set][c] && close(st.next, text, i + 1, next, mark))
                    return true;
            }
            current.swap(next);
        }
    }

private:
    // Adds `s` and every state reachable from it without reading a byte to
    // `out`; true when the accepting state is among them.
    bool close(std::uint32_t s, std::string_view text, std::size_t at, std::vector<std::uint32_t>& out,
               std::vector<std::size_t>& mark) const
    {
        const std::size_t stamp = at + 1;
        auto& stack = stack_;
        stack.assign(1, s);
        while (!stack.empty()) {
            std::uint32_t k = stack.back();
            stack.pop_back();
            if (mark[k] == stamp)
                continue;
            mark[k] = stamp;
            const nfa_state& st = states_[k];
            switch (st.kind) {
            case nfa_state::accept:
                return true;
            case nfa_state::byte:
                out.push_back(k);
                break;
            case nfa_state::fork:
                stack.push_back(st.other);
                stack.push_back(st.next);
                break;
            case nfa_state::line_start:
                if (at_line_start(text, at))
                    stack.push_back(st.next);
                break;
            case nfa_state::line_end:
                if (at_line_end(text, at))
                    stack.push_back(st.next);
                break;
            }
        }
        return false;
    }

    // A line starts at the start of the text and after a line break, but not
    // between the CR and LF of one.
    static bool at_line_start(std::string_view text, std::size_t at)
    {
        if (at == 0)
            return true;
        const auto before = static_cast<unsigned char>(text[at - 1]);
        if (!is_line_break(before))
            return false;
        return at == text.size() || !(before == '\r' && text[at] == '\n');
    }
    static bool at_line_end(std::string_view text, std::size_t at)
    {
        if (at == text.size())
            return true;
        if (!is_line_break(static_cast<unsigned char>(text[at])))
            return false;
        return at == 0 || !(text[at - 1] == '\r' && text[at] == '\n');
    }

    byte_set single(unsigned char c) const
    {
        byte_set s{};
        s[c] = true;
        if (icase_ && c >= 'a' && c <= 'z')
            s[c - 'a' + 'A'] = true;
        if (icase_ && c >= 'A' && c <= 'Z')
            s[c - 'A' + 'a'] = true;
        return s;
    }
    std::uint32_t here() const { return static_cast<std::uint32_t>(states_.size()); }
    void add_set(const byte_set& s)
    {
        sets_.push_back(s);
        states_.push_back({nfa_state::byte, static_cast<std::uint32_t>(sets_.size() - 1), here() + 1, 0});
    }
    void add_anchor(nfa_state::kind_t kind) { states_.push_back({kind, 0, here() + 1, 0}); }
    void literal(std::string_view text)
    {
        for (char c : text)
            add_set(single(static_cast<unsigned char>(c)));
    }
    // Zero or more bytes of `s`: a fork that either reads one and comes back, or goes on.
    void star(const byte_set& s)
    {
        const std::uint32_t fork_at = here();
        states_.push_back({nfa_state::fork, 0, fork_at + 1, 0});
        sets_.push_back(s);
        states_.push_back({nfa_state::byte, static_cast<std::uint32_t>(sets_.size() - 1), fork_at, 0});
        states_[fork_at].other = here();
    }
    // The states `body` adds, or nothing.
    template <class F>
    void optional(F&& body)
    {
        const std::uint32_t fork_at = here();
        states_.push_back({nfa_state::fork, 0, fork_at + 1, 0});
        body();
        states_[fork_at].other = here();
    }

    bool icase_;
    std::vector<byte_set> sets_;
    std::vector<nfa_state> states_;
    mutable std::vector<std::uint32_t> stack_; // scratch of close()
};

} // namespace

bool match_lines(const filter& f, std::string_view address)
{
    return nfa(f).search(address);
}

} // namespace zradb::detail
