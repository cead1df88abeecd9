/*
 * Splits URL text into its parts and writes the path back in escaped form. ParseUrl cuts off the
 * fragment, then parse peels away scheme, query and authority in that order and leaves the rest to
 * set_path. Each part is unescaped under its own Mode, because the characters that are legal
 * differ from part to part. Path holds the decoded text, and RawPath the original spelling when
 * re-escaping would not reproduce it; EscapedPath and RequestURI choose between the two.
 */
#include "url.h"

namespace monitoring {

namespace {

enum class Mode { Path, Host, Zone, UserPassword, Fragment };

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that is_hex accepts; anything else gives a meaningless number.
int unhex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Whether `c` must be escaped in the part of the URL that `mode` names.
bool should_escape(char c, Mode mode)
{
    if (is_alnum(c))
        return false;
    // Delimiters that are legal in a host are let through first. Others, such as "/", "?" and "@",
    // fall through to the general rules and end as true.
    if (mode == Mode::Host || mode == Mode::Zone) {
        switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '[':
        case ']':
        case '<':
        case '>':
        case '"':
            return false;
        default:
            break;
        }
    }
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
        return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
        switch (mode) {
        // Only "?" would end the path early. A "/" stays as it is, so an escaped slash can survive
        // only through RawPath.
        case Mode::Path:
            return c == '?';
        // These characters would end the user name or the whole user part if they stood unescaped.
        case Mode::UserPassword:
            return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment:
            return false;
        default:
            break;
        }
        break;
    default:
        break;
    }
    if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*'))
        return false;
    return true;
}

std::string quoted(std::string_view s)
{
    return "\"" + std::string(s) + "\"";
}

// Works in two passes: the first checks each escape and, in hosts, each plain character; the
// second decodes. A "+" stays a plus and is not turned into a blank.
common::Result<std::string> unescape(std::string_view s, Mode mode)
{
    bool any = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '%') {
            any = true;
            // Both digits must exist: in "%4" i + 2 equals the size, so the escape is rejected
            // before any read past the end.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
                return {{}, common::Error("invalid URL escape " + quoted(s.substr(i, 3)))};
            // In a host only bytes of non-ASCII names may be escaped.
            if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
                return {{}, common::Error("invalid URL escape " + quoted(s.substr(i, 3)))};
            if (mode == Mode::Zone) {
                const char v = static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                // A zone may escape ASCII, but only blanks, "%25" and characters a host could hold
                // anyway: "%41" passes and "%2F" does not.
                if (s.substr(i, 3) != "%25" && v != ' ' && should_escape(v, Mode::Host))
                    return {{}, common::Error("invalid URL escape " + quoted(s.substr(i, 3)))};
            }
            i += 3;
        } else {
            // Bytes from 0x80 up are accepted unescaped, so host names in raw UTF-8 pass.
            if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
                should_escape(c, mode))
                return {{}, common::Error("invalid character " + quoted(s.substr(i, 1)) + " in host name")};
            ++i;
        }
    }
    if (!any)
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // No bounds check is needed here, since the first pass has proved that two hex digits
        // follow each "%".
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 3;
        } else {
            out += s[i++];
        }
    }
    return out;
}

std::string escape(std::string_view s, Mode mode)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (should_escape(c, mode)) {
            // The unsigned value keeps the table index in range for bytes from 0x80 up, which a
            // signed char would make negative.
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Tells whether text can stand as an already escaped part. It is more lenient than should_escape:
// "!" or "(" is accepted in a path although escape would encode it. "%" passes too, as unescape
// checks what follows it.
bool valid_encoded(std::string_view s, Mode mode)
{
    for (const char c : s) {
        switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '[':
        case ']':
        case '%':
            break;
        default:
            if (should_escape(c, mode))
                return false;
        }
    }
    return true;
}

// Accepts no port or a colon followed by digits. The number itself may be missing and its range is
// not checked, so ":" and ":99999" both pass.
bool valid_optional_port(std::string_view port)
{
    if (port.empty())
        return true;
    if (port[0] != ':')
        return false;
    for (const char c : port.substr(1))
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Checks and decodes a host together with its port, and leaves the port in the result.
common::Result<std::string> parse_host(std::string_view host)
{
    if (!host.empty() && host[0] == '[') {
        // The colons inside an IPv6 address are no port separators, so the port is looked for only
        // after the last "]".
        const auto close = host.rfind(']');
        if (close == std::string_view::npos)
            return {{}, common::Error("missing ']' in host")};
        const auto port = host.substr(close + 1);
        if (!valid_optional_port(port))
            return {{}, common::Error("invalid port " + quoted(port) + " after host")};
        // An IPv6 zone ("%25eth0") has looser rules than the rest.
        const auto zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto h1 = unescape(host.substr(0, zone), Mode::Host);
            if (h1.error)
                return h1;
            // For "[fe80::1%25eth0]:80" the three pieces are "[fe80::1", "%25eth0" and "]:80";
            // joined again after decoding they give "[fe80::1%eth0]:80".
            auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
            if (h2.error)
                return h2;
            auto h3 = unescape(host.substr(close), Mode::Host);
            if (h3.error)
                return h3;
            return h1.value + h2.value + h3.value;
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const auto port = host.substr(colon);
        if (!valid_optional_port(port))
            return {{}, common::Error("invalid port " + quoted(port) + " after host")};
    }
    return unescape(host, Mode::Host);
}

// Checks the user part before decoding. "@" is allowed because parse_authority splits at the last
// one, and "%" because unescape checks the escapes later.
bool valid_userinfo(std::string_view s)
{
    for (const char c : s) {
        if (is_alnum(c))
            continue;
        switch (c) {
        case '-':
        case '.':
        case '_':
        case ':':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '%':
        case '@':
            continue;
        default:
            return false;
        }
    }
    return true;
}

common::Error parse_authority(std::string_view authority, Url& url)
{
    // The last "@" separates the host, so "a@b@host" has the user part "a@b".
    const auto at = authority.rfind('@');
    auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (host.error)
        return host.error;
    url.Host = std::move(host.value);
    if (at == std::string_view::npos)
        return {};
    // The user and password are checked but not kept: nothing shows them.
    const auto userinfo = authority.substr(0, at);
    if (!valid_userinfo(userinfo))
        return common::Error("net/url: invalid userinfo");
    const auto colon = userinfo.find(':');
    if (auto user = unescape(userinfo.substr(0, colon), Mode::UserPassword); user.error)
        return user.error;
    if (colon != std::string_view::npos)
        if (auto password = unescape(userinfo.substr(colon + 1), Mode::UserPassword); password.error)
            return password.error;
    return {};
}

// Decodes the path and decides whether its spelling must be kept. "/a%20b" becomes "/a b" and
// escapes back to the same text, so RawPath is empty. "/a%2Fb" becomes "/a/b", which would not
// regain its "%2F", so RawPath keeps the original.
common::Error set_path(std::string_view p, Url& url)
{
    auto path = unescape(p, Mode::Path);
    if (path.error)
        return path.error;
    url.Path = std::move(path.value);
    if (escape(url.Path, Mode::Path) == p)
        url.RawPath.clear();
    else
        url.RawPath = std::string(p);
    return {};
}

// The scheme before the first ":", when the text starts with one.
common::Error get_scheme(std::string_view raw, std::string_view& scheme, std::string_view& rest)
{
    scheme = {};
    // Until a scheme is found the whole text counts as rest, so the early returns below mean "no
    // scheme" and not an error.
    rest = raw;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            continue;
        // These characters may occur in a scheme but not start it, so "1a:b" has none.
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0)
                return {};
            continue;
        }
        if (c == ':') {
            if (i == 0)
                return common::Error("missing protocol scheme");
            scheme = raw.substr(0, i);
            rest = raw.substr(i + 1);
        }
        // Any other character ends the search: "/a:b" stops at the slash, and its colon is never
        // taken for a scheme's.
        return {};
    }
    return {};
}

// Fills url piece by piece and may leave it half filled on an error; ParseUrl then returns an
// empty one instead.
common::Error parse(std::string_view raw, Url& url)
{
    for (const char c : raw)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return common::Error("net/url: invalid control character in URL");
    // The request target "*" names the server as a whole and has no parts to split.
    if (raw == "*") {
        url.Path = "*";
        return {};
    }
    std::string_view scheme, rest;
    if (auto error = get_scheme(raw, scheme, rest))
        return error;
    url.Scheme.assign(scheme);
    for (char& c : url.Scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');

    // A single "?" at the very end means an empty query. ForceQuery remembers it, so that "/a?" is
    // written back with its question mark.
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        url.ForceQuery = true;
        rest.remove_suffix(1);
    } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
        url.RawQuery.assign(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.empty() || rest[0] != '/') {
        if (!url.Scheme.empty()) {
            // A rootless path after a scheme is opaque ("mailto:a@b").
            url.Opaque.assign(rest);
            return {};
        }
        // "cache_object:x/y" is no scheme; keep it from passing as a path.
        const auto segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos)
            return common::Error("first path segment in URL cannot contain colon");
    }
    if ((!url.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        auto authority = rest.substr(2);
        rest = {};
        // The slash stays with the path: "//h/p" gives the authority "h" and the path "/p".
        if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (auto error = parse_authority(authority, url))
            return error;
    }
    return set_path(rest, url);
}

} // namespace

// Prefers the received spelling, but only if it is validly escaped and still decodes to Path. A
// caller that changes Path alone therefore gets the new path escaped afresh, not the stale
// RawPath.
std::string Url::EscapedPath() const
{
    if (!RawPath.empty() && valid_encoded(RawPath, Mode::Path)) {
        auto p = unescape(RawPath, Mode::Path);
        if (!p.error && p.value == Path)
            return RawPath;
    }
    if (Path == "*")
        return "*";
    return escape(Path, Mode::Path);
}

// The request target: the opaque part if there is one, else the escaped path with "/" for an empty
// one, then the query. The fragment is left out.
std::string Url::RequestURI() const
{
    std::string result = Opaque;
    if (result.empty()) {
        result = EscapedPath();
        if (result.empty())
            result = "/";
    } else if (result.rfind("//", 0) == 0) {
        result = Scheme + ":" + result;
    }
    if (ForceQuery || !RawQuery.empty())
        result += "?" + RawQuery;
    return result;
}

common::Result<Url> ParseUrl(std::string_view text)
{
    Url url;
    // Cutting at the first "#" before anything else keeps a "?" or ":" in the fragment from being
    // read as part of the URL proper.
    const auto hash = text.find('#');
    const auto main = text.substr(0, hash);
    if (auto error = parse(main, url))
        return {{}, common::Error("parse " + quoted(main) + ": " + error.message())};
    if (hash != std::string_view::npos) {
        // A bad escape in the fragment fails the whole URL, even when the part before it parsed
        // well.
        auto fragment = unescape(text.substr(hash + 1), Mode::Fragment);
        if (fragment.error)
            return {{}, common::Error("parse " + quoted(text) + ": " + fragment.error.message())};
        url.Fragment = std::move(fragment.value);
    }
    return url;
}

} // namespace monitoring
