#include "policy_engine/selector.h"

#include "ldap/library.h"
#include "ldap/resolver.h"
#include "policy/address_parser.h"
#include "policy/services.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <locale>
#include <stdexcept>

namespace br {
namespace {

std::uint64_t ip4_mask(std::uint64_t prefix)
{
    if (prefix == 0)
        return 0;
    if (prefix >= 32)
        return 0xffffffffULL;
    return (0xffffffffULL << (32 - prefix)) & 0xffffffffULL;
}

std::string lower(const std::string& text)
{
    const std::locale loc;
    std::string out = text;
    for (auto& c : out)
        c = std::tolower(c, loc);
    return out;
}

std::int64_t minutes_of(std::uint64_t hours, std::uint64_t minutes)
{
    return static_cast<std::int64_t>(hours * 60 + minutes);
}

} // namespace

now now::current()
{
    const std::time_t seconds = std::time(nullptr);
    if (seconds == static_cast<std::time_t>(-1))
        throw std::runtime_error("br::now cannot get current time");
    // localtime_r serialises every thread on the C library's time-zone lock;
    // within one second the answer cannot change, so each thread keeps its last.
    thread_local std::time_t cached_seconds = static_cast<std::time_t>(-1);
    thread_local now cached{};
    if (seconds == cached_seconds)
        return cached;
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        throw std::runtime_error("br::now cannot get localtime time");
    if (local.tm_wday < 0 || local.tm_wday > 6)
        throw std::runtime_error("br::now cannot convert day of week");
    cached = now{local.tm_hour, local.tm_min, static_cast<weekday>(local.tm_wday)};
    cached_seconds = seconds;
    return cached;
}

matcher::matcher(const members& m, const std::list<schedule>& sched, std::shared_ptr<ilogger> log,
                 const std::shared_ptr<protocol::ldap::idomain>& domain)
    : ignore_case(m.ignore_case), logger(std::move(log)), ip4_addresses(m.ip4_addresses),
      ip6_addresses(m.ip6_addresses), ip4_ranges(m.ip4_ranges), ip6_ranges(m.ip6_ranges),
      ip6_subnets(m.ip6_subnets), schedules(sched)
{
    for (const auto& name : m.user_names)
        user_names.insert(ignore_case ? lower(name) : name);
    for (const auto& [address, prefix] : m.ip4_subnets) {
        const auto mask = ip4_mask(prefix);
        ip4_subnets.emplace(address & mask, mask);
    }
    if (!m.ldap_groups.empty()) {
        if (!domain)
            throw std::runtime_error(
                "br::matcher - the policy names directory groups but no LDAP domain is set");
        std::set<protocol::ldap::group> groups;
        for (const auto& g : m.ldap_groups)
            groups.insert(protocol::ldap::group{g.name, g.dn, g.recursive});
        resolver = domain->get_resolver(groups);
    }
}

bool matcher::active(const now& at) const
{
    if (schedules.empty())
        return true;
    const auto moment = at.hour * 60 + at.minute;
    return std::any_of(schedules.begin(), schedules.end(), [&](const schedule& s) {
        if (!s.every_day && !s.days.count(at.day))
            return false;
        return minutes_of(s.from.hours, s.from.minutes) <= moment &&
               moment <= minutes_of(s.to.hours, s.to.minutes);
    });
}

std::optional<std::string> matcher::match_name(const std::string& user_name) const
{
    const auto key = ignore_case ? lower(user_name) : user_name;
    const auto found = user_names.find(key);
    if (found == user_names.end())
        return std::nullopt;
    return *found;
}

client_address::client_address(const std::string& text) : empty(text.empty())
{
    if (empty)
        return;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        is_ip4 = true;
        ip4 = ntohl(v4.s_addr);
        return;
    }
    // A zone suffix ("%eth0") does not parse here, so the zone index is always 0.
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        is_ip6 = true;
        std::memcpy(ip6.bytes.data(), v6.s6_addr, 16);
    }
}

bool matcher::match_address(const client_address& a) const
{
    if (a.is_ip4) {
        const std::uint64_t address = a.ip4;
        if (ip4_addresses.count(address))
            return true;
        for (const auto& [first, last] : ip4_ranges)
            if (first <= address && address <= last)
                return true;
        for (const auto& [network, mask] : ip4_subnets)
            if ((address & mask) == network)
                return true;
        return false;
    }
    if (a.is_ip6) {
        const ipv6_address& address = a.ip6;
        if (ip6_addresses.count(address))
            return true;
        for (const auto& [first, last] : ip6_ranges)
            if (first <= address && address <= last)
                return true;
        return ip6_subnets.match(address);
    }
    return false;
}

std::optional<std::string> matcher::match_group(const std::string& user_name) const
{
    const auto at = user_name.rfind('@');
    const protocol::ldap::user_info user{user_name,
                                         at == std::string::npos ? user_name : user_name.substr(0, at)};
    const auto answer = resolver->is_member(user);
    switch (answer.code) {
    case 1:
        return answer.group_name;
    case 2:
        logger->ldap_search_timeouted(answer.detail);
        return std::nullopt;
    case 3:
        logger->ldap_search_error(answer.detail);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<std::string> matcher::is_member(const now& at, const std::string& user_name,
                                              const std::string& user_ip) const
{
    return is_member(at, user_name, client_address(user_ip));
}

std::optional<std::string> matcher::is_member(const now& at, const std::string& user_name,
                                              const client_address& address) const
{
    if (!active(at))
        return std::nullopt;
    try {
        if (!user_name.empty())
            if (auto name = match_name(user_name))
                return name;
        if (!address.empty && match_address(address))
            return std::string{};
        if (resolver)
            return match_group(user_name);
    } catch (...) {
        // A member test that fails does not claim the user; the next policy is tried.
    }
    return std::nullopt;
}

processors_impl::processors_impl(const std::list<policy>& policies, const services& services,
                                 std::shared_ptr<ilogger> log, const processor_maker& make)
    : logger(std::move(log))
{
    std::vector<const policy*> sorted;
    for (const auto& p : policies)
        sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const policy* a, const policy* b) { return a->priority > b->priority; });
    for (const auto* p : sorted) {
        if (p->name == L"default") {
            default_processor = make(*p, services, logger);
            continue;
        }
        auto m = std::make_shared<matcher>(p->members, p->schedules, logger, services.ldap_domain);
        auto made = make(*p, services, logger);
        entries.push_back({std::move(m), made, made ? made->get_name() : std::wstring()});
    }
    if (!default_processor)
        throw std::runtime_error("processors_impl::processors_impl - cannot start without default policy");
    default_name = default_processor->get_name();
}

std::shared_ptr<iprocessor> processors_impl::get_processor(const std::string& user_name,
                                                           const std::string& user_ip, std::string& member)
{
    return select(now::current(), user_name, user_ip, member);
}

std::shared_ptr<iprocessor> processors_impl::select(const now& at, const std::string& user_name,
                                                    const std::string& user_ip, std::string& member) const
{
    const auto day = static_cast<std::uint64_t>(at.day);
    const auto hour = static_cast<std::uint64_t>(at.hour);
    const client_address address(user_ip);
    for (const auto& e : entries) {
        if (auto text = e.members->is_member(at, user_name, address)) {
            logger->user_matched(user_name, user_ip, e.name, *text, day, hour);
            member = std::move(*text);
            return e.processor;
        }
    }
    logger->user_matched(user_name, user_ip, default_name, "default", day, hour);
    member = "default";
    return default_processor;
}

} // namespace br
