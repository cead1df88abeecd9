/*
 * Turns the raw host text of a URL into its canonical form and appends it to the caller's string,
 * or returns false when the text is no valid host. A host starting with "[" is read as IPv6 into
 * eight 16-bit pieces and written back from them. Any other special host is percent-decoded, then
 * mapped by ICU or just lower-cased, checked for forbidden characters, and only then tested for
 * being an IPv4 address. That order matters, because each step can bring out letters, dots or
 * digits that the next must see. An opaque host is only checked and escaped.
 */
#include "uri/detail/host.h"

#include "uri/detail/canonicalizer.h"
#include "uri/detail/char_class.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unicode/uidna.h>

namespace protocol::detail {

namespace {

constexpr char hex_lower[] = "0123456789abcdef";

// --- IPv6 -----------------------------------------------------------------

bool parse_ipv6(std::string_view s, std::array<std::uint16_t, 8>& pieces)
{
    // `index` is the piece to fill next and `compress` the index just after "::", or -1 without
    // one. Pieces skipped by "::" are not written below, so they rely on this fill.
    pieces.fill(0);
    const std::size_t n = s.size();
    std::size_t p = 0;
    int index = 0;
    int compress = -1;
    // A leading colon is valid only as part of "::". Piece 0 then stays zero and is counted, so
    // "::1" goes on with both `index` and `compress` at 1.
    if (p < n && s[p] == ':') {
        if (p + 1 >= n || s[p + 1] != ':')
            return false;
        p += 2;
        ++index;
        compress = index;
    }
    while (p < n) {
        // Stops a ninth piece before it is written past the end of the array.
        if (index == 8)
            return false;
        // The colon that closed the previous piece is already consumed, so a colon here is the
        // second one of "::". A second "::" is refused because the zeros could not be shared out
        // between two gaps. The gap counts as one piece, so "1:2:3:4:5:6:7::" ends at index 8 and
        // is accepted.
        if (s[p] == ':') {
            if (compress != -1)
                return false;
            ++p;
            ++index;
            compress = index;
            continue;
        }
        unsigned value = 0;
        std::size_t len = 0;
        while (len < 4 && p < n && has(s[p], hex_digit)) {
            value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
            ++p;
            ++len;
        }
        if (p < n && s[p] == '.') {
            // Embedded IPv4 in the last two pieces.
            if (len == 0 || index > 6)
                return false;
            p -= len;
            int numbers_seen = 0;
            // Runs to the end of the text, so anything after the fourth number is an error.
            while (p < n) {
                if (numbers_seen > 0) {
                    if (s[p] == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return false;
                }
                if (p >= n || s[p] < '0' || s[p] > '9')
                    return false;
                int piece = -1;
                while (p < n && s[p] >= '0' && s[p] <= '9') {
                    int digit = s[p] - '0';
                    if (piece == -1)
                        piece = digit;
                    else if (piece == 0)
                        return false; // leading zero
                    else
                        piece = piece * 10 + digit;
                    // Tested after each digit, so a long run of digits cannot overflow `piece`.
                    if (piece > 255)
                        return false;
                    ++p;
                }
                pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++index;
            }
            if (numbers_seen != 4)
                return false;
            break;
        }
        if (p < n && s[p] == ':') {
            ++p;
            // Refuses a single colon at the end, as in "1:". "1::" passes here because its second
            // colon is still to be read.
            if (p >= n)
                return false;
        } else if (p < n) {
            return false;
        }
        pieces[index] = static_cast<std::uint16_t>(value);
        ++index;
    }
    if (compress != -1) {
        // Moves the pieces written after "::" to the end, last one first, and swaps zeros into the
        // gap. For "1::2", `index` is 3 and `compress` 2, so a single swap takes the 2 from piece
        // 2 to piece 7.
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        // Without "::" all eight pieces must be present; this also refuses an empty "[]".
        return false;
    }
    return true;
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& pieces)
{
    // The first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    out += '[';
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written one colon, so only a run at the very
            // start needs both. 1:0:0:0:0:0:0:2 comes out as "1:", ":" and "2".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        unsigned v = pieces[i];
        char buf[4];
        int len = 0;
        // Collects digits lowest first and writes them out backwards, without leading zeros. The
        // body runs at least once so that a zero piece gives "0".
        do {
            buf[len++] = hex_lower[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (len > 0)
            out += buf[--len];
        if (i != 7)
            out += ':';
    }
    out += ']';
}

bool append_bracketed(std::string& out, std::string_view raw)
{
    // Both callers have checked for the "[" already. The size test keeps a lone "[" from reaching
    // the substr below. `out` is untouched on failure, as parsing comes before writing.
    if (raw.size() < 2 || raw.back() != ']')
        return false;
    std::array<std::uint16_t, 8> pieces;
    if (!parse_ipv6(raw.substr(1, raw.size() - 2), pieces))
        return false;
    append_ipv6(out, pieces);
    return true;
}

// --- IPv4 -----------------------------------------------------------------

// A numeric part in decimal, octal (leading 0) or hex (0x); values are capped
// just above 32 bits so overflow cannot wrap.
bool parse_ipv4_number(std::string_view s, std::uint64_t& value)
{
    if (s.empty())
        return false;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare "0x" has no digits left here and counts as 0. "09" fails in the loop, because 9 is
    // not an octal digit.
    value = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (radix == 16 && has(c, hex_digit))
            d = static_cast<unsigned>(hex_value(c));
        else
            return false;
        if (d >= radix)
            return false;
        value = value * radix + d;
        // The cap is still above every limit in append_ipv4, so an oversized number is refused
        // there.
        if (value > 0x1FFFFFFFFull)
            value = 0x1FFFFFFFFull;
    }
    return true;
}

// True when the last label (ignoring one trailing dot) is a number, which
// makes the whole host an IPv4 address or an error.
bool ends_in_number(std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    // Two trailing dots leave an empty last label, which is not a number.
    if (last.empty())
        return false;
    bool digits = true;
    for (char c : last)
        digits = digits && c >= '0' && c <= '9';
    // "09" counts as a number here although parse_ipv4_number refuses it, so "example.09" is an
    // error and not a domain.
    if (digits)
        return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!has(c, hex_digit))
                return false;
        return true;
    }
    return false;
}

bool append_ipv4(std::string& out, std::string_view host)
{
    if (host.size() > 1 && host.back() == '.')
        host.remove_suffix(1);
    std::uint64_t numbers[4];
    int count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string_view part =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The count is tested first, so a fifth part fails before it could be stored past
        // `numbers`.
        if (count == 4 || !parse_ipv4_number(part, numbers[count]))
            return false;
        ++count;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (int i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255)
            return false;
    // The last part fills all the bytes that the parts before it leave over: below 2^32 when
    // alone, below 256 as the fourth.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
        return false;
    // "127.1" has two parts: 1 is the low 24 bits and 127 is shifted by 24, which gives 127.0.0.1.
    std::uint64_t address = numbers[count - 1];
    for (int i = 0; i + 1 < count; ++i)
        address += numbers[i] << (8 * (3 - i));
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned octet = static_cast<unsigned>((address >> shift) & 0xFF);
        char buf[3];
        int len = 0;
        do {
            buf[len++] = static_cast<char>('0' + octet % 10);
            octet /= 10;
        } while (octet != 0);
        while (len > 0)
            out += buf[--len];
        if (shift != 0)
            out += '.';
    }
    return true;
}

// --- domains --------------------------------------------------------------

const UIDNA* idna()
{
    // One immutable UTS #46 processor for the process; ICU allows concurrent
    // use of it. Non-transitional, as browsers map hosts today.
    static const UIDNA* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                                   &status);
        // A failed open is kept as null for the rest of the process, and append_idna then refuses
        // every host it is given.
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return instance;
}

// Errors that browsers do not hold against a host: DNS length limits, empty
// labels (a trailing dot) and hyphen placement.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool append_idna(std::string& out, std::string_view host)
{
    // Punycode encoding is quadratic in the label length; no real host name
    // comes near this bound, so longer ones are refused rather than mapped.
    constexpr std::size_t max_idna_host = 2048;
    const UIDNA* processor = idna();
    if (processor == nullptr || host.size() > max_idna_host)
        return false;
    std::size_t base = out.size();
    std::size_t capacity = host.size() * 4 + 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU writes straight into the tail of `out`, so each way out of here must cut it back to
        // size. `host` must not point into `out`, since this resize may move the buffer.
        out.resize(base + capacity);
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t len =
            uidna_nameToASCII_UTF8(processor, host.data(), static_cast<int32_t>(host.size()),
                                   out.data() + base, static_cast<int32_t>(capacity), &info, &status);
        // On overflow ICU returns the length it needs, so the second attempt has a buffer that
        // fits.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity = static_cast<std::size_t>(len) + 1;
            continue;
        }
        // ICU reports faults of the name in `info.errors`, not in `status`, so both have to be
        // checked.
        if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0 || len <= 0) {
            out.resize(base);
            return false;
        }
        out.resize(base + static_cast<std::size_t>(len));
        return true;
    }
    out.resize(base);
    return false;
}

bool needs_idna(std::string_view host)
{
    for (std::size_t i = 0; i < host.size(); ++i) {
        auto c = static_cast<unsigned char>(host[i]);
        if (c >= 0x80)
            return true;
        // Punycode labels are checked by the IDNA mapping too.
        if ((c == 'x' || c == 'X') && (i == 0 || host[i - 1] == '.') && i + 3 < host.size() &&
            (host[i + 1] == 'n' || host[i + 1] == 'N') && host[i + 2] == '-' && host[i + 3] == '-')
            return true;
    }
    return false;
}

} // namespace

bool append_special_host(std::string& out, std::string_view raw)
{
    // On false `out` may be left with part of the host, so the caller must not use what lies past
    // its old end.
    if (raw.empty())
        return false;
    if (raw.front() == '[')
        return append_bracketed(out, raw);

    // Percent-decode first: escapes may hide letters, dots or non-ASCII.
    thread_local std::string decoded;
    scratch_guard decoded_guard(decoded);
    std::string_view host = raw;
    if (raw.find('%') != std::string_view::npos) {
        decoded.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '%' && i + 2 < raw.size() && has(raw[i + 1], hex_digit) &&
                has(raw[i + 2], hex_digit)) {
                // Decoded once only: "%2541" becomes "%41" and stays so.
                decoded += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
                i += 2;
            } else {
                decoded += raw[i];
            }
        }
        host = decoded;
    }

    const std::size_t base = out.size();
    if (needs_idna(host)) {
        if (!append_idna(out, host))
            return false;
        // Checked after the mapping because it can turn a non-ASCII character into several ASCII
        // ones, a "/" among them.
        for (std::size_t i = base; i < out.size(); ++i)
            if (has(out[i], forbidden_domain))
                return false;
    } else {
        // Plain ASCII: lower-case and check in one pass.
        out.resize(base + host.size());
        char* dst = out.data() + base;
        for (char c : host) {
            if (has(c, forbidden_domain))
                return false;
            *dst++ = to_lower_ascii(c);
        }
    }
    // Taken only now, as the resizing above could have left an earlier view dangling.
    std::string_view mapped(out.data() + base, out.size() - base);
    if (mapped.empty())
        return false;
    if (ends_in_number(mapped)) {
        thread_local std::string numeric;
        scratch_guard numeric_guard(numeric);
        numeric.assign(mapped);
        out.resize(base);
        return append_ipv4(out, numeric);
    }
    return true;
}

bool append_opaque_host(std::string& out, std::string_view raw)
{
    if (!raw.empty() && raw.front() == '[')
        return append_bracketed(out, raw);
    // "%" is let through so that existing escapes stay as written. Nothing is decoded, lower-cased
    // or read as IPv4 here, and an empty host adds nothing and succeeds.
    for (char c : raw)
        if (c != '%' && has(c, forbidden_host))
            return false;
    append_escaped(out, raw, esc_opaque);
    return true;
}

} // namespace protocol::detail
