/*
 * Turns policy member text into numbers. Ranges, subnets and plain IPv4 addresses must first fit a
 * regular expression, then inet_pton decides whether the address itself is real; parse_ip6 goes
 * straight to inet_pton after cutting off a zone. Results are written out only when the whole text
 * has passed, so a refused text leaves the caller's value as it was. The IPv6 subnet matcher below
 * takes pairs of the kind parse_subnet6 yields.
 */
#include "policy/address_parser.h"

#include <arpa/inet.h>
#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <cstring>
#include <net/if.h>

namespace br {
namespace {

bool to_ip4(const std::string& text, std::uint64_t& out)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    // Host byte order makes numeric order equal address order, which the range check relies on.
    out = ntohl(a.s_addr);
    return true;
}

bool to_ip6(const std::string& text, ipv6_address& out)
{
    in6_addr a{};
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1)
        return false;
    ipv6_address r;
    std::memcpy(r.bytes.data(), a.s6_addr, 16);
    out = r;
    return true;
}

bool is_link_local(const ipv6_address& a)
{
    // The mask keeps the top two bits of the second byte, so fe80 to febf pass and fec0 does not.
    const bool unicast = a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
    const bool multicast = a.bytes[0] == 0xff && (a.bytes[1] & 0x0f) == 0x02;
    return unicast || multicast;
}

} // namespace

address_parser::regex_helper::regex_helper()
    : ip4(R"(\d+\.\d+\.\d+\.\d+)"), subnet4(R"((\d+\.\d+\.\d+\.\d+)/(\d+))"), subnet6(R"(([\w\d:]+)/(\d+))"),
      range4(R"((\d+\.\d+\.\d+\.\d+)-(\d+\.\d+\.\d+\.\d+))"), range6(R"(([\w\d:]+)-([\w\d:]+))")
{
}

bool address_parser::parse_ip4(const std::string& text, std::uint64_t& out) const
{
    if (!boost::regex_match(text, helper_.ip4))
        return false;
    return to_ip4(text, out);
}

bool address_parser::parse_range4(const std::string& text, std::pair<std::uint64_t, std::uint64_t>& out) const
{
    boost::smatch m;
    if (!boost::regex_match(text, m, helper_.range4))
        return false;
    std::uint64_t first = 0, last = 0;
    if (!to_ip4(m[1].str(), first) || !to_ip4(m[2].str(), last) || last < first)
        return false;
    out = {first, last};
    return true;
}

bool address_parser::parse_range6(const std::string& text, std::pair<ipv6_address, ipv6_address>& out) const
{
    boost::smatch m;
    if (!boost::regex_match(text, m, helper_.range6))
        return false;
    ipv6_address first, last;
    if (!to_ip6(m[1].str(), first) || !to_ip6(m[2].str(), last) || last < first)
        return false;
    out = {first, last};
    return true;
}

bool address_parser::parse_subnet4(const std::string& text,
                                   std::pair<std::uint64_t, std::uint64_t>& out) const
{
    boost::smatch m;
    if (!boost::regex_match(text, m, helper_.subnet4))
        return false;
    std::uint64_t address = 0;
    if (!to_ip4(m[1].str(), address))
        return false;
    // An over-long prefix throws bad_lexical_cast and ends the load.
    const auto prefix = boost::lexical_cast<std::uint64_t>(m[2].str());
    if (prefix > 32)
        return false;
    // The address is not masked, so host bits stay in the result.
    out = {address, prefix};
    return true;
}

bool address_parser::parse_subnet6(const std::string& text, std::pair<ipv6_address, std::uint64_t>& out) const
{
    boost::smatch m;
    if (!boost::regex_match(text, m, helper_.subnet6))
        return false;
    ipv6_address address;
    if (!to_ip6(m[1].str(), address))
        return false;
    // A prefix too long for 64 bits throws here as well, while 129 converts and is refused below.
    const auto prefix = boost::lexical_cast<std::uint64_t>(m[2].str());
    if (prefix > 128)
        return false;
    out = {address, prefix};
    return true;
}

bool address_parser::parse_ip6(const std::string& text, ipv6_address& out)
{
    const auto percent = text.find('%');
    ipv6_address r;
    if (!to_ip6(text.substr(0, percent), r))
        return false;
    if (percent != std::string::npos) {
        const std::string zone = text.substr(percent + 1);
        unsigned index = 0;
        // Only link-local addresses have their zone looked up as an interface name. With
        // 2001:db8::1%7 the index stays 0 and the number 7 is used.
        if (is_link_local(r))
            index = ::if_nametoindex(zone.c_str());
        // A zone that names no interface counts as the number it starts with.
        r.scope_id = index != 0 ? index : std::strtoull(zone.c_str(), nullptr, 10);
    }
    out = r;
    return true;
}

subnets6_matcher::subnets6_matcher(std::set<std::pair<ipv6_address, std::uint64_t>> subnets)
    : subnets_(std::move(subnets))
{
}

// True at the first subnet that contains the address, false for an empty set. Scope ids play no
// part.
bool subnets6_matcher::match(const ipv6_address& address) const
{
    for (const auto& [net, prefix] : subnets_) {
        // The clamp keeps the byte comparison within the 16 bytes of an address.
        const std::uint64_t p = prefix > 128 ? 128 : prefix;
        const std::size_t whole = p / 8;
        if (std::memcmp(address.bytes.data(), net.bytes.data(), whole) != 0)
            continue;
        const unsigned rest = p % 8;
        // For fe80::/10 one whole byte is compared, then the top 2 bits after a shift of 6: bf and
        // 80 both give 2, c0 gives 3. At prefix 128 nothing is left over, so byte 16 is never
        // read.
        if (rest != 0) {
            const unsigned shift = 8 - rest;
            if ((address.bytes[whole] >> shift) != (net.bytes[whole] >> shift))
                continue;
        }
        return true;
    }
    return false;
}

} // namespace br
