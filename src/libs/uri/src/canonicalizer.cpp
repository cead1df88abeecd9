#include "uri/detail/canonicalizer.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "uri/detail/char_class.h"
#include "uri/detail/host.h"

namespace protocol::detail {

namespace {

// Longer texts are refused so that every offset fits the 32-bit components
// even after the worst escaping (9 output bytes per input byte).
constexpr std::size_t max_input = std::size_t{16} << 20;

enum class scheme_kind { other, http, https, ws, wss, ftp, gopher, file, filesystem };

scheme_kind classify(std::string_view s)
{
    switch (s.size()) {
    case 2:
        return s == "ws" ? scheme_kind::ws : scheme_kind::other;
    case 3:
        return s == "wss" ? scheme_kind::wss : s == "ftp" ? scheme_kind::ftp : scheme_kind::other;
    case 4:
        return s == "http" ? scheme_kind::http : s == "file" ? scheme_kind::file : scheme_kind::other;
    case 5:
        return s == "https" ? scheme_kind::https : scheme_kind::other;
    case 6:
        return s == "gopher" ? scheme_kind::gopher : scheme_kind::other;
    case 10:
        return s == "filesystem" ? scheme_kind::filesystem : scheme_kind::other;
    default:
        return scheme_kind::other;
    }
}

std::string_view default_port(scheme_kind k)
{
    switch (k) {
    case scheme_kind::http:
    case scheme_kind::ws:
        return "80";
    case scheme_kind::https:
    case scheme_kind::wss:
        return "443";
    case scheme_kind::ftp:
        return "21";
    case scheme_kind::gopher:
        return "70";
    default:
        return {};
    }
}

inline bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline void append_pct(std::string& out, unsigned char c)
{
    static constexpr char hex_upper[] = "0123456789ABCDEF";
    char buf[3] = {'%', hex_upper[c >> 4], hex_upper[c & 0xF]};
    out.append(buf, 3);
}

// Length of the UTF-8 sequence at s[i], or of its longest valid prefix when
// it is broken (then `complete` is false and at least one byte is consumed).
std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& complete)
{
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        complete = false;
        return 1;
    }
    std::size_t k = 1;
    while (k <= need && i + k < s.size()) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if (d < lo || d > hi)
            break;
        lo = 0x80;
        hi = 0xBF;
        ++k;
    }
    complete = k == need + 1;
    return k;
}

#ifdef __SSE2__
// The printable ASCII bytes of a class, for the vector scan below; bytes
// under 0x21, 0x7F and above are always candidates and checked one by one.
struct printable_set {
    int count = 0;
    char chars[16] = {};
};

constexpr printable_set make_printable_set(std::uint16_t bits)
{
    printable_set set;
    for (int c = 0x21; c < 0x7F; ++c)
        if ((char_table[static_cast<std::size_t>(c)] & bits) != 0 && set.count < 16)
            set.chars[set.count++] = static_cast<char>(c);
    return set;
}

// Null for classes too wide for the vector scan (user info, which is short).
const printable_set* printable_for(std::uint16_t bits)
{
    static constexpr printable_set opaque = make_printable_set(esc_opaque);
    static constexpr printable_set fragment = make_printable_set(esc_fragment);
    static constexpr printable_set query = make_printable_set(esc_query);
    static constexpr printable_set special_query = make_printable_set(esc_special_query);
    static constexpr printable_set path = make_printable_set(esc_path);
    static constexpr printable_set path_unescape = make_printable_set(esc_path | percent);
    // A set filled to 16 may have been cut short; none of these comes near.
    static_assert(opaque.count < 16 && fragment.count < 16 && query.count < 16 && special_query.count < 16 &&
                  path.count < 16 && path_unescape.count < 16);
    switch (bits) {
    case esc_opaque:
        return &opaque;
    case esc_fragment:
        return &fragment;
    case esc_query:
        return &query;
    case esc_special_query:
        return &special_query;
    case esc_path:
        return &path;
    case esc_path | percent:
        return &path_unescape;
    default:
        return nullptr;
    }
}
#endif

// First index at or after `i` whose byte may belong to `bits`: a quick
// 16-bytes-at-a-time pass over the long plain stretches of queries.
std::size_t skip_plain(std::string_view s, std::size_t i, std::uint16_t bits)
{
    const std::size_t n = s.size();
#ifdef __SSE2__
    const printable_set* set = printable_for(bits);
    const __m128i low = _mm_set1_epi8(0x21);
    const __m128i del = _mm_set1_epi8(0x7F);
    while (set != nullptr && i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // Signed compare: bytes of 0x80 and above count as below 0x21.
        __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, low), _mm_cmpeq_epi8(v, del));
        for (int k = 0; k < set->count; ++k)
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(set->chars[k])));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i < n && !has(s[i], bits))
        ++i;
    return i;
}

// Percent-escapes per `escape`; with `unescape`, escapes of unreserved
// characters are decoded so that equivalent paths compare equal.
void append_text(std::string& out, std::string_view s, std::uint16_t escape, bool unescape)
{
    const std::size_t n = s.size();
    const std::uint16_t stop = unescape ? static_cast<std::uint16_t>(escape | percent) : escape;
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = skip_plain(s, i, stop);
        while (run < n && !has(s[run], stop))
            run = skip_plain(s, run + 1, stop);
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= n)
            break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 < n && has(s[i + 1], hex_digit) && has(s[i + 2], hex_digit)) {
                char v = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
                // A decoded hex digit must not complete a stray "%" before
                // it into a new escape, or the text would not be stable.
                const std::size_t o = out.size();
                const bool joins_escape =
                    has(v, hex_digit) && o > 0 &&
                    (out[o - 1] == '%' || (o > 1 && out[o - 2] == '%' && has(out[o - 1], hex_digit)));
                if (has(v, unreserved) && !joins_escape) {
                    out += v;
                    i += 3;
                    continue;
                }
            }
            out += '%';
            ++i;
            continue;
        }
        if (c < 0x80) {
            append_pct(out, c);
            ++i;
            continue;
        }
        bool complete;
        std::size_t len = utf8_sequence(s, i, complete);
        if (complete) {
            for (std::size_t k = 0; k < len; ++k)
                append_pct(out, static_cast<unsigned char>(s[i + k]));
        } else {
            out.append("%EF%BF%BD");
        }
        i += len;
    }
}

bool is_single_dot(std::string_view seg)
{
    return seg == "." ||
           (seg.size() == 3 && seg[0] == '%' && seg[1] == '2' && (seg[2] == 'e' || seg[2] == 'E'));
}

bool is_double_dot(std::string_view seg)
{
    auto dot_at = [&seg](std::size_t& i) {
        if (i < seg.size() && seg[i] == '.') {
            i += 1;
            return true;
        }
        if (i + 2 < seg.size() && seg[i] == '%' && seg[i + 1] == '2' &&
            (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
            i += 3;
            return true;
        }
        return false;
    };
    if (seg.size() < 2 || seg.size() > 6)
        return false;
    std::size_t i = 0;
    return dot_at(i) && dot_at(i) && i == seg.size();
}

bool is_drive_letter(std::string_view seg)
{
    return seg.size() == 2 && is_alpha(seg[0]) && (seg[1] == ':' || seg[1] == '|');
}

// Position of the first `c` in s[from, to), or `to`.
std::size_t find_byte(std::string_view s, std::size_t from, std::size_t to, char c)
{
    const void* p = std::memchr(s.data() + from, c, to - from);
    return p == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
}

enum class path_mode { special, file, hierarchical, opaque };

// Writes a path that starts with "/", resolving "." and ".." segments. The
// standard schemes also split at back-slashes (written out as slashes).
void append_path(std::string& out, std::string_view raw, path_mode mode)
{
    const bool special = mode == path_mode::special || mode == path_mode::file;
    const std::size_t root = out.size();
    std::size_t floor = root; // ".." never climbs above this (root or a drive letter)
    auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t i = (!raw.empty() && is_sep(raw[0])) ? 1 : 0;
    while (true) {
        std::size_t j = i;
        while (j < raw.size() && !is_sep(raw[j]))
            ++j;
        std::string_view seg = raw.substr(i, j - i);
        const bool last = j >= raw.size();
        if (is_double_dot(seg)) {
            if (out.size() > floor)
                out.resize(out.rfind('/'));
            if (last)
                out += '/';
        } else if (is_single_dot(seg)) {
            if (last)
                out += '/';
        } else {
            // A drive letter counts only as the first segment of what is
            // written so far ("/a/../C|" is a drive too).
            const bool at_root = out.size() == root;
            out += '/';
            if (mode == path_mode::file && at_root && is_drive_letter(seg)) {
                out += seg[0];
                out += ':';
                floor = out.size();
            } else {
                append_text(out, seg, esc_path, special);
            }
        }
        if (last)
            break;
        i = j + 1;
    }
    if (out.size() == root)
        out += '/';
}

bool append_port(std::string& canon, std::string_view port, std::string_view default_digits, url_parts& parts)
{
    if (port.empty())
        return true;
    for (char c : port)
        if (c < '0' || c > '9')
            return false;
    std::size_t z = 0;
    while (z + 1 < port.size() && port[z] == '0')
        ++z;
    std::string_view digits = port.substr(z);
    if (digits.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : digits)
        value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535)
        return false;
    if (digits == default_digits)
        return true;
    canon += ':';
    parts.port = {static_cast<std::uint32_t>(canon.size()), static_cast<std::uint32_t>(digits.size())};
    canon.append(digits);
    return true;
}

void set(component& c, std::size_t begin, std::size_t end)
{
    c = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)};
}

bool append_authority(std::string& canon, std::string_view auth, url_parts& parts, bool special,
                      std::string_view default_digits)
{
    const std::size_t at = auth.rfind('@');
    std::string_view hostport = auth;
    if (at != std::string_view::npos) {
        std::string_view userinfo = auth.substr(0, at);
        hostport = auth.substr(at + 1);
        const std::size_t colon = userinfo.find(':');
        const std::size_t begin = canon.size();
        append_text(canon, userinfo.substr(0, colon), esc_userinfo, false);
        set(parts.username, begin, canon.size());
        if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
            canon += ':';
            const std::size_t pass = canon.size();
            append_text(canon, userinfo.substr(colon + 1), esc_userinfo, false);
            set(parts.password, pass, canon.size());
        }
        if (canon.size() > begin)
            canon += '@';
    }
    std::size_t colon;
    if (!hostport.empty() && hostport.front() == '[') {
        const std::size_t close = hostport.find(']');
        if (close == std::string_view::npos)
            return false;
        colon = close + 1 < hostport.size() ? close + 1 : std::string_view::npos;
        if (colon != std::string_view::npos && hostport[colon] != ':')
            return false;
    } else {
        colon = hostport.find(':');
    }
    std::string_view host = hostport.substr(0, colon);
    const std::size_t begin = canon.size();
    if (special) {
        if (!append_special_host(canon, host))
            return false;
    } else if (!host.empty() && !append_opaque_host(canon, host)) {
        return false;
    }
    set(parts.host, begin, canon.size());
    // Credentials or a port need a host to belong to.
    if (parts.host.len == 0 && (at != std::string_view::npos || colon != std::string_view::npos))
        return false;
    if (colon != std::string_view::npos)
        return append_port(canon, hostport.substr(colon + 1), default_digits, parts);
    return true;
}

// Path, query and fragment: everything after the authority.
void append_tail(std::string& canon, std::string_view tail, url_parts& parts, path_mode mode, bool special,
                 bool has_authority)
{
    // The fragment starts at the first "#", the query at the first "?"
    // before it; memchr keeps long queries cheap.
    const std::size_t hash = find_byte(tail, 0, tail.size(), '#');
    const std::size_t end = find_byte(tail, 0, hash, '?');
    std::string_view path = tail.substr(0, end);
    std::size_t begin = canon.size();
    if (mode == path_mode::opaque) {
        append_text(canon, path, esc_opaque, false);
    } else if (mode != path_mode::hierarchical || !path.empty()) {
        append_path(canon, path, mode);
        // Without an authority, a path starting "//" would read back as one.
        if (!has_authority && canon.size() - begin >= 2 && canon[begin + 1] == '/') {
            canon.insert(begin, "/.");
            begin += 2;
        }
    }
    set(parts.path, begin, canon.size());
    if (end < hash) {
        canon += '?';
        begin = canon.size();
        append_text(canon, tail.substr(end + 1, hash - end - 1), special ? esc_special_query : esc_query,
                    false);
        set(parts.query, begin, canon.size());
    }
    if (hash < tail.size()) {
        canon += '#';
        begin = canon.size();
        append_text(canon, tail.substr(hash + 1), esc_fragment, false);
        set(parts.ref, begin, canon.size());
    }
}

bool is_special_sep(char c)
{
    return c == '/' || c == '\\';
}

std::size_t authority_end(std::string_view s, std::size_t from, bool special)
{
    while (from < s.size()) {
        char c = s[from];
        if (c == '/' || c == '?' || c == '#' || (special && c == '\\'))
            break;
        ++from;
    }
    return from;
}

// With `authority_only` the path, query and fragment are left out: they
// never make a URL invalid, so the answer and the authority stay the same.
bool canonicalize_special(std::string_view rest, std::string& canon, url_parts& parts, scheme_kind kind,
                          bool authority_only)
{
    // Any number of slashes, either way round, may precede the authority.
    std::size_t p = 0;
    while (p < rest.size() && is_special_sep(rest[p]))
        ++p;
    const std::size_t end = authority_end(rest, p, true);
    canon += "//";
    if (!append_authority(canon, rest.substr(p, end - p), parts, true, default_port(kind)))
        return false;
    if (parts.host.len == 0)
        return false;
    if (!authority_only)
        append_tail(canon, rest.substr(end), parts, path_mode::special, true, true);
    return true;
}

bool canonicalize_file(std::string_view rest, std::string& canon, url_parts& parts, bool authority_only)
{
    canon += "//";
    std::string_view path = rest;
    if (rest.size() >= 2 && is_special_sep(rest[0]) && is_special_sep(rest[1])) {
        const std::size_t end = authority_end(rest, 2, true);
        std::string_view host = rest.substr(2, end - 2);
        if (is_drive_letter(host)) {
            path = rest.substr(2); // "file://C:/x": a drive letter, not a host
        } else {
            path = rest.substr(end);
            const std::size_t begin = canon.size();
            if (!host.empty()) {
                if (!append_special_host(canon, host))
                    return false;
                if (std::string_view(canon).substr(begin) == "localhost")
                    canon.resize(begin);
            }
            set(parts.host, begin, canon.size());
        }
    }
    if (!authority_only)
        append_tail(canon, path, parts, path_mode::file, true, true);
    return true;
}

bool canonicalize_other(std::string_view rest, std::string& canon, url_parts& parts, bool authority_only)
{
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        const std::size_t end = authority_end(rest, 2, false);
        canon += "//";
        if (!append_authority(canon, rest.substr(2, end - 2), parts, false, {}))
            return false;
        if (!authority_only)
            append_tail(canon, rest.substr(end), parts, path_mode::hierarchical, false, true);
    } else if (authority_only) {
        return true;
    } else if (!rest.empty() && rest[0] == '/') {
        append_tail(canon, rest, parts, path_mode::hierarchical, false, false);
    } else {
        append_tail(canon, rest, parts, path_mode::opaque, false, false);
    }
    return true;
}

bool canonicalize_trimmed(std::string_view s, std::string& canon, url_parts& parts, bool nested,
                          bool authority_only);

// "filesystem:<standard URL>" whose first path segment names the storage
// type; the outer path is what follows that segment.
bool canonicalize_filesystem(std::string_view rest, std::string& canon, url_parts& parts)
{
    url_parts inner;
    if (!canonicalize_trimmed(rest, canon, inner, true, false))
        return false;
    scheme_kind kind = classify(std::string_view(canon).substr(inner.scheme.begin, inner.scheme.len));
    if (kind == scheme_kind::other || inner.path.len == 0)
        return false;
    std::string_view path = std::string_view(canon).substr(inner.path.begin, inner.path.len);
    const std::size_t slash = path.find('/', 1);
    if (slash == std::string_view::npos)
        return false;
    parts.path = {static_cast<std::uint32_t>(inner.path.begin + slash),
                  static_cast<std::uint32_t>(inner.path.len - slash)};
    parts.query = inner.query;
    parts.ref = inner.ref;
    return true;
}

bool canonicalize_trimmed(std::string_view s, std::string& canon, url_parts& parts, bool nested,
                          bool authority_only)
{
    if (s.empty() || !is_alpha(s[0]))
        return false;
    std::size_t i = 1;
    while (i < s.size() && has(s[i], scheme_char))
        ++i;
    if (i >= s.size() || s[i] != ':')
        return false;
    const std::size_t begin = canon.size();
    for (std::size_t k = 0; k < i; ++k)
        canon += to_lower_ascii(s[k]);
    set(parts.scheme, begin, canon.size());
    const scheme_kind kind = classify(std::string_view(canon).substr(begin));
    canon += ':';
    std::string_view rest = s.substr(i + 1);
    switch (kind) {
    case scheme_kind::other:
        return canonicalize_other(rest, canon, parts, authority_only);
    case scheme_kind::file:
        return canonicalize_file(rest, canon, parts, authority_only);
    case scheme_kind::filesystem:
        // Its validity depends on the inner path: always the whole URL.
        return !nested && canonicalize_filesystem(rest, canon, parts);
    default:
        return canonicalize_special(rest, canon, parts, kind, authority_only);
    }
}

} // namespace

void append_escaped(std::string& out, std::string_view s, std::uint16_t escape)
{
    append_text(out, s, escape, false);
}

bool canonicalize(std::string_view in, std::string& canon, url_parts& parts, bool authority_only)
{
    canon.clear();
    parts = {};
    // Blanks and controls around the URL are dropped, tabs and line breaks
    // inside it too (they come from wrapped or pasted text).
    std::size_t b = 0, e = in.size();
    while (b < e && static_cast<unsigned char>(in[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20)
        --e;
    std::string_view s = in.substr(b, e - b);
    if (s.size() > max_input)
        return false;
    const bool breaks = find_byte(s, 0, s.size(), '\t') < s.size() ||
                        find_byte(s, 0, s.size(), '\n') < s.size() ||
                        find_byte(s, 0, s.size(), '\r') < s.size();
    thread_local std::string cleaned;
    scratch_guard guard(cleaned);
    if (breaks) {
        cleaned.clear();
        for (char c : s)
            if (c != '\t' && c != '\n' && c != '\r')
                cleaned += c;
        s = cleaned;
    }
    canon.reserve(s.size() + 16);
    return canonicalize_trimmed(s, canon, parts, false, authority_only);
}

} // namespace protocol::detail
