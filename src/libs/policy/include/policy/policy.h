/*
 * Holds the configuration of one filtering policy as plain data: whom it applies to, when, what it
 * exempts and which rules it carries. The policy struct gathers the smaller types here and the
 * rule structs from rules.h. Apart from the interval constructor, nothing here validates values,
 * so limits given in comments must be kept by whoever fills the fields. Types used as set elements
 * or map keys are ordered over their full contents, so entries differing in one field stay
 * separate.
 */
#pragma once

#include "policy/ipv6_address.h"
#include "policy/rules.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace br {

// Groups of checks that still run for an excluded item (bit set).
using scan_flags = std::uint64_t;
namespace scan {
// Each group has its own bit, so masks combine by OR: an exclusion stored with 5 (1 + 4) still
// runs the adult and file checks, and one with 0 runs none.
inline constexpr scan_flags adult = 1;
inline constexpr scan_flags categories = 2;
inline constexpr scan_flags file = 4;
inline constexpr scan_flags adblock = 8;
inline constexpr scan_flags privacy = 16;
inline constexpr scan_flags http = 32;
// The sum of the six bits above (1 + 2 + 4 + 8 + 16 + 32); a new group must be added here too. The
// default of object_info::scan_flags repeats this number.
inline constexpr scan_flags all = 63;
} // namespace scan

// Numbered like tm_wday in the C library, with Sunday as 0.
enum class weekday : std::int32_t {
    sunday = 0,
    monday = 1,
    tuesday = 2,
    wednesday = 3,
    thursday = 4,
    friday = 5,
    saturday = 6,
};

// A time of day; building one out of range throws std::runtime_error
// ("br::interval - invalid hour" / "br::interval - invalid minute").
struct interval {
    std::uint64_t hours = 0;
    std::uint64_t minutes = 0;

    // Gives 00:00 without going through the range check.
    interval() = default;
    interval(std::uint64_t hours, std::uint64_t minutes);

    // Compares in declaration order, hours before minutes, so 9:30 sorts before 10:00. Swapping
    // the two fields would break that.
    friend auto operator<=>(const interval&, const interval&) = default;
    friend bool operator==(const interval&, const interval&) = default;
};

// Has equality but no ordering, so it can't be put in a std::set as it stands; policy keeps its
// schedules in a list.
struct schedule {
    std::set<weekday> days;
    bool every_day = false;
    interval from;
    interval to;

    friend bool operator==(const schedule&, const schedule&) = default;
};

struct ldap_group {
    std::string name;
    std::string dn;
    bool recursive = false;

    // Needed for the set in members. The recursive flag takes part, so one group listed both with
    // and without it makes two entries.
    friend auto operator<=>(const ldap_group&, const ldap_group&) = default;
    friend bool operator==(const ldap_group&, const ldap_group&) = default;
};

using ip4_pair = std::pair<std::uint64_t, std::uint64_t>;
using ip6_range = std::pair<ipv6_address, ipv6_address>;
using ip6_subnet = std::pair<ipv6_address, std::uint64_t>;

// Who a policy applies to; stored as configured.
struct members {
    bool ignore_case = true;
    std::set<std::string> user_names;
    std::set<ldap_group> ldap_groups;
    std::set<std::uint64_t> ip4_addresses;
    // The scope id is part of the comparison, so the same address with two zones is two entries.
    std::set<ipv6_address> ip6_addresses;
    std::set<ip4_pair> ip4_subnets; // (address as written, prefix length)
    std::set<ip6_subnet> ip6_subnets;
    std::set<ip4_pair> ip4_ranges; // (first, last), both included
    std::set<ip6_range> ip6_ranges;
};

// Every map gives its key a single scan_flags mask, so a key can't appear twice with different
// masks.
struct exclusions {
    std::map<std::string, scan_flags> domains;
    std::map<std::uint64_t, scan_flags> ip4_addresses;
    std::map<ip4_pair, scan_flags> ip4_subnets;
    std::map<ip4_pair, scan_flags> ip4_ranges;
    std::map<std::string, scan_flags> request_uris; // regular expressions
    std::map<std::string, scan_flags> content_types;
    bool exclude_by_referer = false;
    bool ignore_case_exclusions = true;
    // Off by default, while the switches for the single check groups further down start on.
    bool bypass_allowed = false;
    bool bypass_strip_www = true;
    bool bypass_children = true;
    bool bypass_referers = false;
    bool bypass_token_required = false;
    std::uint64_t bypass_duration = 60; // minutes, at most 1440
    bool bypass_adblock = true;
    bool bypass_adult = true;
    bool bypass_categories = true;
    bool bypass_file = true;
    bool bypass_http = true;
    bool bypass_privacy = true;
};

struct response_options {
    std::string product_name;
    std::string product_version;
    std::string blocked_page;
    std::string bypass_page;
    bool hide_result_info = true;
    bool show_debug = false;
    std::string blocked_image;

    friend bool operator==(const response_options&, const response_options&) = default;
};

// One filtering policy; a plain value, never changed after loading.
struct policy {
    std::wstring name;
    // Starts at the largest 64-bit value, so an unset priority sorts last in ascending order.
    std::uint64_t priority = ~std::uint64_t{0};
    std::list<schedule> schedules;
    bool sslbump = false;
    bool hide_history = false;
    // The br:: prefix is needed because the member has the same name as its type and hides it
    // inside this struct.
    br::response_options response_options;
    std::map<std::string, std::int64_t> recategorized_domains;
    br::exclusions exclusions;
    br::members members;
    // A default-built policy is not neutral: this and several flags below start as true.
    bool block_ads = true;
    bool protect_privacy = false;
    bool hide_yt_comments = false;
    bool hide_yt_suggestions = false;
    bool hide_yt_other = false;
    bool hide_tags = true;
    bool scan_external_links = false;
    bool replace_with_image = true;
    bool apply_replace_heuristics = true;
    bool mangle_id = false;
    bool mangle_class = false;
    br::rule_http rule_http;
    br::rule_adult rule_adult;
    br::rule_categories rule_categories;
    br::rule_dynamic rule_dynamic;
    std::int32_t tunnel_block = 0;
    std::uint64_t non_bumped_categories = 0;
    std::int32_t bump_mode = 0;
    std::set<std::string> custom_categories;
    br::rule_files rule_files;
    br::rule_apps rule_apps;
    br::rule_youtube rule_youtube;
    // Separate from members::ignore_case and exclusions::ignore_case_exclusions; changing one
    // leaves the other two as they are.
    bool ignore_case_rules = true;
};

} // namespace br
