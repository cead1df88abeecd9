#pragma once

#include "policy/ipv6_address.h"

#include <boost/regex.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace br {

// Parses the address, range and subnet texts of member and exclusion
// entries. Each parse needs the whole text to match its pattern and the
// platform's address conversion to accept every address in it; on failure
// it returns false and leaves the output unchanged.
class address_parser {
public:
    struct regex_helper {
        regex_helper();
        boost::regex ip4;
        boost::regex subnet4;
        boost::regex subnet6;
        boost::regex range4;
        boost::regex range6;
    };

    bool parse_ip4(const std::string& text, std::uint64_t& out) const;
    bool parse_range4(const std::string& text, std::pair<std::uint64_t, std::uint64_t>& out) const;
    bool parse_range6(const std::string& text, std::pair<ipv6_address, ipv6_address>& out) const;
    bool parse_subnet4(const std::string& text, std::pair<std::uint64_t, std::uint64_t>& out) const;
    bool parse_subnet6(const std::string& text, std::pair<ipv6_address, std::uint64_t>& out) const;

    // A single IPv6 address with an optional "%" zone (interface name or
    // number) giving the scope id; no pattern is applied.
    static bool parse_ip6(const std::string& text, ipv6_address& out);

private:
    regex_helper helper_;
};

// Answers whether an IPv6 address lies in one of a set of subnets.
class subnets6_matcher {
public:
    explicit subnets6_matcher(std::set<std::pair<ipv6_address, std::uint64_t>> subnets);
    bool match(const ipv6_address& address) const;

private:
    std::set<std::pair<ipv6_address, std::uint64_t>> subnets_;
};

} // namespace br
