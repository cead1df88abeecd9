/*
 * Works out which scans still apply to a request and gathers the values needed for that.
 * whitelister_impl turns the exclusions into lookup tables once, then found starts from scan::all
 * and narrows it with AND, so a matching entry can only clear bits. whitelister fills an
 * attributes record in two steps, exclusions first and bypass second, because the second reads the
 * Referer the first has stored.
 */
#include "request/whitelister.h"

#include "checks/request_url.h"
#include "history/igraylist.h"
#include "http/request.h"
#include "uri/uri_factory.h"

#include <stdexcept>

namespace br {

namespace {

constexpr const char* bypass_name = "X-Halvetra-ByPass";

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string referer_host_of(const std::string& referer)
{
    std::string host;
    if (!protocol::uri_factory::parse_host(referer, host)) {
        return {};
    }
    return host;
}

} // namespace

whitelister_impl::whitelister_impl(const exclusions& source)
    : ignore_case_(source.ignore_case_exclusions), exclude_by_referer_(source.exclude_by_referer)
{
    for (const auto& [type, flags] : source.content_types) {
        content_types_[to_lower_ascii(type)] = flags;
    }
    for (const auto& [pattern, flags] : source.request_uris) {
        // The URL is lower-cased before matching; the pattern keeps its
        // letters so escapes such as \D or \S keep their meaning.
        boost::regex::flag_type syntax = boost::regex::perl;
        if (ignore_case_) {
            syntax |= boost::regex::icase;
        }
        try {
            uri_patterns_.emplace_back(boost::regex(pattern, syntax), flags);
        } catch (const std::exception&) {
            // A pattern that does not compile fails the whole construction instead of being
            // dropped.
            throw std::runtime_error("matcher_regex - can not parse exclusion uri: " +
                                     (ignore_case_ ? to_lower_ascii(pattern) : pattern));
        }
    }
    for (const auto& [raw_name, flags] : source.domains) {
        const std::string name = to_lower_ascii(raw_name);
        if (name.empty()) {
            continue;
        }
        // A leading dot covers subdomains and, if the name has a further dot, the bare domain too:
        // ".example.com" is stored as a suffix and "example.com" as a name. ".com" is stored as a
        // suffix only, and a lone "." is ignored.
        if (name[0] == '.') {
            if (name.size() == 1) {
                continue;
            }
            domain_suffixes_[name] = flags;
            const std::string rest = name.substr(1);
            if (rest.find('.') != std::string::npos) {
                domain_names_[rest] = flags;
            }
        } else {
            domain_names_[name] = flags;
        }
    }
    addresses_ = source.ip4_addresses;
    ranges_ = source.ip4_ranges;
    subnets_ = source.ip4_subnets;
}

// Tries suffixes from the last dot leftwards and stops at the first one listed, so the shortest
// wins. For "a.example.com" it looks up ".com" and then ".example.com"; if both are listed, the
// flags of ".com" apply.
void whitelister_impl::suffix_step(const std::string& host, scan_flags& flags) const
{
    if (domain_suffixes_.empty()) {
        return;
    }
    for (auto dot = host.rfind('.'); dot != std::string::npos;
         dot = dot == 0 ? std::string::npos : host.rfind('.', dot - 1)) {
        const auto it = domain_suffixes_.find(std::string_view(host).substr(dot));
        if (it != domain_suffixes_.end()) {
            flags &= it->second;
            return;
        }
        if (dot <= 1) {
            return;
        }
    }
}

// Narrows the flags by the exact address, then by the first range that holds it, then by the first
// subnet. A host of 6 characters or fewer cannot be an address, as four digits and three dots
// already make 7. Once the flags are 0 the rest is skipped, since AND cannot set a bit again.
void whitelister_impl::address_step(const std::string& host, scan_flags& flags) const
{
    // Almost every host is a name; only digits and dots can make an address,
    // so names skip the address parser's pattern match.
    if (host.size() <= 6 || host.find_first_not_of("0123456789.") != std::string::npos) {
        return;
    }
    std::uint64_t address = 0;
    if (!address_parser_.parse_ip4(host, address) || address == 0) {
        return;
    }
    if (const auto it = addresses_.find(address); it != addresses_.end()) {
        flags &= it->second;
        if (flags == 0) {
            return;
        }
    }
    for (const auto& [range, range_flags] : ranges_) {
        if (range.first <= address && address <= range.second) {
            flags &= range_flags;
            if (flags == 0) {
                return;
            }
            break;
        }
    }
    for (const auto& [subnet, subnet_flags] : subnets_) {
        // Clears the bits below the prefix: a prefix of 24 shifts by 32 - 24 = 8, so 0xC0000207
        // and 0xC0000200 both mask to 0xC0000200 and match. A prefix of 32 shifts by 0 and needs
        // an equal address.
        const std::uint64_t mask =
            subnet.second >= 64 ? 0
                                : (~std::uint64_t{0} << (32 - std::min<std::uint64_t>(subnet.second, 32)));
        if ((subnet.first & mask) == (address & mask)) {
            flags &= subnet_flags;
            break;
        }
    }
}

scan_flags whitelister_impl::found(const std::string& raw_host, const std::string& raw_referer,
                                   const std::string& raw_url) const
{
    scan_flags flags = scan::all;
    try {
        const std::string host = to_lower_ascii(raw_host);
        std::string referer_host;
        if (exclude_by_referer_ && !raw_referer.empty()) {
            referer_host = referer_host_of(to_lower_ascii(raw_referer));
        }
        const bool use_referer = exclude_by_referer_ && !referer_host.empty();

        if (const auto it = domain_names_.find(host); it != domain_names_.end()) {
            flags = it->second;
        }
        // The referer's flags are combined with AND, so a match on it can remove scans but not
        // restore one that the host's entry cleared.
        if (use_referer) {
            if (const auto it = domain_names_.find(referer_host); it != domain_names_.end()) {
                flags &= it->second;
            }
        }
        suffix_step(host, flags);
        if (use_referer) {
            suffix_step(referer_host, flags);
        }
        // No scan is left to switch off, so the URL patterns and the address lists are not
        // consulted.
        if (flags == 0) {
            return flags;
        }
        if (!uri_patterns_.empty()) {
            const std::string url = ignore_case_ ? to_lower_ascii(raw_url) : raw_url;
            for (const auto& [pattern, pattern_flags] : uri_patterns_) {
                // regex_match needs the pattern to cover the whole URL, not just a part of it, and
                // only the first pattern that matches counts.
                if (boost::regex_match(url, pattern)) {
                    flags &= pattern_flags;
                    break;
                }
            }
            if (flags == 0) {
                return flags;
            }
        }
        address_step(raw_host, flags);
    } catch (const std::exception&) {
        // A pattern the matcher gives up on ends the evaluation; the flags
        // found so far stand.
    }
    return flags;
}

// An unlisted type keeps every scan. The whole string is looked up, so parameters after the type
// would have to match as well.
scan_flags whitelister_impl::found(const std::string& content_type) const
{
    const auto it = content_types_.find(to_lower_ascii(content_type));
    return it == content_types_.end() ? scan::all : it->second;
}

std::shared_ptr<iwhitelister> whitelister_factory::create(const exclusions& source)
{
    return std::make_shared<whitelister_impl>(source);
}

whitelister::whitelister(std::shared_ptr<iwhitelister> compiled, std::shared_ptr<history::igraylist> graylist,
                         const exclusions& settings)
    : compiled_(std::move(compiled)), graylist_(std::move(graylist)), settings_(settings)
{
}

void whitelister::collect_attributes(const std::shared_ptr<http::request>& request,
                                     const std::string& user_name, const std::string& user_ip,
                                     attributes& out) const
{
    collect_exclusion_attributes(request, out);
    // uses_url decides which step fills the URL: the exclusion step when the compiled rules need
    // it, this method otherwise, so it is built only once.
    if (request && !compiled_->uses_url()) {
        out.url = get_url(request);
    }
    collect_bypass_attributes(request, user_name, user_ip, out);
}

void whitelister::collect_exclusion_attributes(const std::shared_ptr<http::request>& request,
                                               attributes& out) const
{
    if (!request) {
        return;
    }
    out.host = request->get_host();
    request->headers.get_header("Referer", out.referer);
    if (!out.referer.empty() && !is_prefixed_with_schema(out.referer)) {
        out.referer = "http://" + out.referer;
    }
    if (compiled_->uses_url()) {
        out.url = get_url(request);
    }
}

void whitelister::collect_bypass_attributes(const std::shared_ptr<http::request>& request,
                                            const std::string& user_name, const std::string& user_ip,
                                            attributes& out) const
{
    // The key depends on the user alone, so it is set even without a request.
    out.key = history::graylist_key(user_name, user_ip);
    if (!request) {
        return;
    }
    if (!out.referer.empty()) {
        out.referer_host = referer_host_of(out.referer);
    }
    request->headers.get_header(bypass_name, out.bypass_token);
    // The header wins; the cookie is read only when the header gave no token.
    if (out.bypass_token.empty()) {
        std::string cookie;
        request->headers.get_header("Cookie", cookie);
        if (!cookie.empty()) {
            out.bypass_token = parse_bypass_in_cookie(cookie);
        }
    }
}

// The cookie a=1; X-Halvetra-ByPass="t9" gives t9: the second pair's name is trimmed and compared
// with its case, and the quotes are taken off. The first pair of that name decides, even if its
// value is empty, and splitting at the first equals sign keeps later ones in the value.
std::string whitelister::parse_bypass_in_cookie(const std::string& cookie) const
{
    // Without the name anywhere no pair can be the bypass one.
    if (cookie.find(bypass_name) == std::string::npos) {
        return {};
    }
    std::size_t start = 0;
    while (start <= cookie.size()) {
        auto end = cookie.find(';', start);
        if (end == std::string::npos) {
            end = cookie.size();
        }
        const std::string pair = cookie.substr(start, end - start);
        const auto equals = pair.find('=');
        if (equals != std::string::npos && trim(pair.substr(0, equals)) == bypass_name) {
            std::string value = trim(pair.substr(equals + 1));
            // The size test leaves a lone quote as it is, since that one character would count as
            // both front and back.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        start = end + 1;
    }
    return {};
}

} // namespace br
