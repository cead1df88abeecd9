/*
 * Checks the address parsers, the IPv6 subnet matcher and the values a new policy record starts
 * with. The matcher tests build their subnets and addresses through parse_ip6, so a fault in that
 * parser shows up there too.
 */
#include "policy/address_parser.h"
#include "policy/policy.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// A text that does not parse is reported but does not stop the test, which goes on with a default
// address.
br::ipv6_address v6(const char* text)
{
    br::ipv6_address a;
    EXPECT_TRUE(br::address_parser::parse_ip6(text, a)) << text;
    return a;
}

TEST(address_parser, ipv4_addresses)
{
    const br::address_parser p;
    // The 7 is a marker: if it survives a refused text, the parser did not touch its output.
    std::uint64_t out = 7;
    EXPECT_TRUE(p.parse_ip4("10.0.0.1", out));
    // 10 * 2^24 + 1, the first octet being the most significant.
    EXPECT_EQ(out, 167772161u);
    for (const char* bad : {"999.1.1.1", " 10.0.0.1", "10.0.0.1 ", "10.0.0", "::1", "a.b.c.d"}) {
        out = 7;
        EXPECT_FALSE(p.parse_ip4(bad, out)) << bad;
        EXPECT_EQ(out, 7u) << bad;
    }
}

TEST(address_parser, ranges_and_subnets)
{
    const br::address_parser p;
    struct row {
        const char* text;
        bool range4, range6, subnet4, subnet6;
    };
    // Each text goes through all four parsers and at most one may accept it. A range may hold a
    // single address but not run backwards, and prefixes 0 and 128 are the accepted extremes.
    const row rows[] = {
        {"10.0.0.1-10.0.0.1", true, false, false, false},
        {"10.0.0.9-10.0.0.1", false, false, false, false},
        {"::1-::2", false, true, false, false},
        {"::2-::1", false, false, false, false},
        {"2001:db8::1-2001:db8::ff", false, true, false, false},
        {"10.0.0.1/24", false, false, true, false},
        {"10.0.0.1/0", false, false, true, false},
        {"10.0.0.1/33", false, false, false, false},
        {"fe80::/10", false, false, false, true},
        {"2001:db8::/128", false, false, false, true},
        {"2001:db8::/129", false, false, false, false},
        {"fe80::1%1/64", false, false, false, false},
        {"256.1.1.1/8", false, false, false, false},
    };
    for (const auto& r : rows) {
        std::pair<std::uint64_t, std::uint64_t> p4;
        std::pair<br::ipv6_address, br::ipv6_address> r6;
        std::pair<br::ipv6_address, std::uint64_t> s6;
        EXPECT_EQ(p.parse_range4(r.text, p4), r.range4) << r.text;
        EXPECT_EQ(p.parse_range6(r.text, r6), r.range6) << r.text;
        EXPECT_EQ(p.parse_subnet4(r.text, p4), r.subnet4) << r.text;
        EXPECT_EQ(p.parse_subnet6(r.text, s6), r.subnet6) << r.text;
    }

    std::pair<std::uint64_t, std::uint64_t> out;
    ASSERT_TRUE(p.parse_subnet4("192.168.1.7/24", out));
    // The octets 192, 168, 1 and 7 are C0, A8, 01 and 07; masking to /24 would have turned the
    // last into 00.
    EXPECT_EQ(out, std::make_pair(std::uint64_t{0xC0A80107}, std::uint64_t{24})); // host bits kept
    ASSERT_TRUE(p.parse_range4("10.0.0.1-10.0.0.5", out));
    EXPECT_EQ(out, std::make_pair(std::uint64_t{167772161}, std::uint64_t{167772165}));

    // A prefix too long for 64 bits is a hard failure, not a false answer.
    EXPECT_THROW(p.parse_subnet4("10.0.0.0/123456789012345678901234", out), std::bad_cast);
}

TEST(address_parser, ipv6_zone_becomes_scope_id)
{
    EXPECT_EQ(v6("::1").scope_id, 0u);
    // Not a link-local address, so the zone is read as a number without an interface look-up.
    EXPECT_EQ(v6("2001:db8::1%7").scope_id, 7u);
    // Holds only on a host whose loopback interface is called lo and has index 1.
    EXPECT_EQ(v6("fe80::1%lo").scope_id, 1u); // loopback interface index
    // The name matches no interface, so its leading digits count.
    EXPECT_EQ(v6("fe80::1%42nosuchif").scope_id, 42u);
    br::ipv6_address a;
    EXPECT_FALSE(br::address_parser::parse_ip6("10.0.0.1", a));
    EXPECT_FALSE(br::address_parser::parse_ip6(" ::1", a));
}

TEST(subnets6_matcher, prefix_bits)
{
    std::set<std::pair<br::ipv6_address, std::uint64_t>> nets{{v6("2001:db8::"), 32}};
    const br::subnets6_matcher m(nets);
    // A /32 covers the first four bytes, so the 8000 in the third group lies outside the
    // comparison, while db9 below differs in the fourth byte.
    EXPECT_TRUE(m.match(v6("2001:db8:8000::1")));
    EXPECT_TRUE(m.match(v6("2001:db8::1")));
    EXPECT_FALSE(m.match(v6("2001:db9::1")));

    const br::subnets6_matcher exact({{v6("2001:db8::1"), 128}});
    EXPECT_TRUE(exact.match(v6("2001:db8::1")));
    EXPECT_FALSE(exact.match(v6("2001:db8::2")));

    // Ten bits end inside the second byte, which exercises the shifted comparison: febf shares its
    // top two bits with fe80, fec0 does not.
    const br::subnets6_matcher odd({{v6("fe80::"), 10}});
    EXPECT_TRUE(odd.match(v6("febf::1")));
    EXPECT_FALSE(odd.match(v6("fec0::1")));

    // Prefix 0 compares no bits at all, so every address matches.
    const br::subnets6_matcher any({{v6("::"), 0}});
    EXPECT_TRUE(any.match(v6("ffff::1")));
}

TEST(policy_records, new_record_values)
{
    const br::policy p;
    // The largest 64-bit value.
    EXPECT_EQ(p.priority, ~std::uint64_t{0});
    EXPECT_EQ(p.exclusions.bypass_duration, 60u);
    EXPECT_TRUE(p.exclusions.bypass_adblock && p.exclusions.bypass_adult && p.exclusions.bypass_categories &&
                p.exclusions.bypass_file && p.exclusions.bypass_http && p.exclusions.bypass_privacy);
    EXPECT_TRUE(p.response_options.hide_result_info);
    EXPECT_TRUE(p.ignore_case_rules && p.exclusions.ignore_case_exclusions && p.members.ignore_case);
    EXPECT_TRUE(p.block_ads);
    EXPECT_EQ(p.rule_adult.heuristics_maximum_weight, 40);
    EXPECT_EQ(p.rule_youtube.daemon_port, 18891u);

    EXPECT_THROW(br::interval(24, 0), std::runtime_error);
    try {
        // Both values are out of range, so the message shows which check ran first.
        br::interval(24, 60);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "br::interval - invalid hour"); // hours are tested first
    }
    // The highest hour and minute still accepted.
    EXPECT_NO_THROW(br::interval(23, 59));
}

} // namespace
