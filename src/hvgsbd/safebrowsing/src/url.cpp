/*
 * Brings a URL into one canonical form and lists the host and path combinations under which it may
 * be found in a list. Canonicalize trims and fully unescapes the text, splits it into scheme,
 * host, path and query, normalises the parts and escapes them once at the end. Expressions expects
 * such a result: it relies on a path that begins with a slash and on a host without stray dots.
 * Spellings that differ only in case of the host, nested escapes or dot segments thus give the
 * same strings.
 */
#include "safebrowsing/url.h"

#include "textutil/hex.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace safebrowsing {

namespace {

// One pass of percent-decoding; malformed escapes stay as they are.
std::string unescape_once(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Output is not looked at again within a pass: "%2541" becomes "%41" here, and only the
        // next pass makes it "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = textutil::hex_digit_value(text[i + 1]);
            const int low = textutil::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Escapes blanks, control bytes, bytes from 0x7f up, '#' and '%'. Escaping '%' keeps a literal
// percent sign distinct from an escape in the result.
std::string escape(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f || c == '#' || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Hosts such as "3279880203", "0x7f.1" or "012.1.1.1" in four decimals;
// empty when the host is no IPv4 address in any legal form.
std::string ipv4(const std::string& host)
{
    // Besides refusing ordinary names early, this keeps out a NUL byte, at which c_str() would end
    // the host too soon.
    if (host.empty() || host.find_first_not_of("0123456789abcdefxABCDEFX.") != std::string::npos)
        return {};
    in_addr address{};
    if (::inet_aton(host.c_str(), &address) == 0)
        return {};
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &address, text, sizeof text) ? text : std::string{};
}

std::string canonical_host(std::string host)
{
    std::string out;
    for (const char c : host) {
        if (c == '.' && (out.empty() || out.back() == '.'))
            continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    if (auto address = ipv4(out); !address.empty())
        return address;
    return out;
}

// Resolves "." and ".." and merges slashes: "/a/./b/../c//" becomes "/a/c/". A ".." at the root
// has nothing to remove and is ignored. The result begins with a slash even for an empty path.
std::string canonical_path(const std::string& path)
{
    std::vector<std::string> kept;
    std::size_t start = 0;
    bool folder = false;
    // The bound includes path.size(), so a trailing slash yields one last empty segment, which
    // marks the path as a folder.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto segment =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        folder = true;
        if (segment == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
            folder = false;
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& segment : kept)
        out += "/" + segment;
    if (out.empty() || folder)
        out += "/";
    return out;
}

} // namespace

std::string CanonicalUrl::Text() const
{
    return scheme + "://" + host + path + (has_query ? "?" + query : "");
}

common::Result<CanonicalUrl> Canonicalize(const std::string& url)
{
    std::size_t first = 0;
    std::size_t last = url.size();
    while (first < last && is_space(static_cast<unsigned char>(url[first])))
        ++first;
    while (last > first && is_space(static_cast<unsigned char>(url[last - 1])))
        --last;
    std::string text;
    for (std::size_t i = first; i < last; ++i)
        if (url[i] != '\t' && url[i] != '\r' && url[i] != '\n')
            text += url[i];
    // The fragment is cut before unescaping, so an escaped "%23" is not taken for its start; it
    // comes back as "%23" from escape.
    if (const auto hash = text.find('#'); hash != std::string::npos)
        text.resize(hash);
    // Escapes of escapes are undone too, so "%2525" and "%25" hash alike.
    for (std::string previous; previous != text;) {
        previous = text;
        text = unescape_once(text);
    }

    CanonicalUrl result;
    std::size_t rest = 0;
    if (const auto colon = text.find("://");
        colon != std::string::npos && colon > 0 && text.find_first_of("/?", 0) > colon) {
        result.scheme = text.substr(0, colon);
        for (auto& c : result.scheme)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        rest = colon + 3;
    } else {
        result.scheme = "http";
    }
    const auto authority_end = text.find_first_of("/?", rest);
    std::string authority =
        text.substr(rest, authority_end == std::string::npos ? std::string::npos : authority_end - rest);
    std::string tail = authority_end == std::string::npos ? std::string{} : text.substr(authority_end);
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    if (const auto colon = authority.rfind(':'); colon != std::string::npos)
        authority.resize(colon);
    const std::string host = canonical_host(authority);
    if (host.empty())
        return {{}, common::Error("safebrowsing: invalid URL " + url + ": no host")};
    result.host = escape(host);

    std::string path = tail;
    if (const auto question = tail.find('?'); question != std::string::npos) {
        path = tail.substr(0, question);
        // Kept apart from the query text, so that "/a?" with nothing after the mark still differs
        // from "/a".
        result.has_query = true;
        result.query = escape(tail.substr(question + 1));
    }
    result.path = escape(canonical_path(path));
    return result;
}

std::vector<std::string> Expressions(const CanonicalUrl& url)
{
    std::vector<std::string> hosts{url.host};
    if (ipv4(url.host).empty()) {
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 0; i < url.host.size(); ++i)
            if (url.host[i] == '.')
                starts.push_back(i + 1);
        const std::size_t labels = starts.size();
        // Adds up to four suffixes, from five labels down to two: "a.b.c.d.e.f.g" gives
        // "c.d.e.f.g", "d.e.f.g", "e.f.g" and "f.g". A host of one or two labels adds none, and an
        // IPv4 address has no meaningful suffix.
        for (std::size_t keep = std::min<std::size_t>(5, labels - 1); keep >= 2; --keep)
            hosts.push_back(url.host.substr(starts[labels - keep]));
    }
    std::vector<std::string> paths;
    if (url.has_query)
        paths.push_back(url.path + "?" + url.query);
    paths.push_back(url.path);
    // Adds the root and up to three folders below it, skipping one equal to the path itself. For
    // "/a/b.html?q" the list is "/a/b.html?q", "/a/b.html", "/", "/a/". With five hosts and six
    // paths at most, a URL gives no more than 30 expressions.
    for (std::size_t slash = 0, count = 0; count < 4 && slash != std::string::npos;
         slash = url.path.find('/', slash + 1), ++count) {
        const auto folder = url.path.substr(0, slash + 1);
        if (folder != url.path)
            paths.push_back(folder);
    }
    std::vector<std::string> out;
    for (const auto& host : hosts)
        for (const auto& path : paths)
            out.push_back(host + path);
    return out;
}

} // namespace safebrowsing
