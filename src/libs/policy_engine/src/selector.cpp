/*
 * Chooses the policy that applies to a user by walking the policies from the highest priority down
 * and asking each one's matcher about schedule, name, address and directory groups. The first
 * match wins, and the default policy takes whoever is left. There are two ways through the same
 * walk: one blocks on the directory, the other returns at once and delivers the answer through a
 * callback if a look-up is pending. The time and the parsed client address are fixed at the start
 * of a selection, so a walk resumed on another thread judges by the same moment as it began with.
 */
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
    // A prefix above 32 would make the unsigned 32 - prefix wrap to a huge shift count, which is
    // undefined behaviour.
    if (prefix >= 32)
        return 0xffffffffULL;
    // The shift is done in 64 bits, so the upper part has to be cut off again: /24 gives
    // 0xffffffff00, then 0xffffff00.
    return (0xffffffffULL << (32 - prefix)) & 0xffffffffULL;
}

// Folds one char at a time under the global locale. Policy names and looked-up names both pass
// through here, so they meet in the same form.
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
    // The starting value of -1 cannot match, because a clock reading of -1 has already thrown.
    if (seconds == cached_seconds)
        return cached;
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        throw std::runtime_error("br::now cannot get localtime time");
    // The cast below takes over tm_wday's numbering unchanged, with 0 for Sunday.
    if (local.tm_wday < 0 || local.tm_wday > 6)
        throw std::runtime_error("br::now cannot convert day of week");
    cached = now{local.tm_hour, local.tm_min, static_cast<weekday>(local.tm_wday)};
    // Set last, after the conversion has succeeded, so an exception above leaves the earlier
    // second and its answer paired.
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
    // Without groups the resolver stays null, which is how may_wait and is_member know to leave
    // the directory alone. Groups without a domain throw, and that stops the construction of
    // processors_impl too.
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
    // A policy without schedules applies at any time.
    if (schedules.empty())
        return true;
    const auto moment = at.hour * 60 + at.minute;
    // Day and time must both fit within the same schedule. Both ends are inclusive to the minute:
    // a span from 8:30 to 17:00 is 510 to 1020, so 17:00:59 still matches and 17:01 does not.
    return std::any_of(schedules.begin(), schedules.end(), [&](const schedule& s) {
        if (!s.every_day && !s.days.count(at.day))
            return false;
        return minutes_of(s.from.hours, s.from.minutes) <= moment &&
               moment <= minutes_of(s.to.hours, s.to.minutes);
    });
}

// Returns the stored spelling, which is lower case when ignore_case is set, and not the text the
// user came with.
std::optional<std::string> matcher::match_name(const std::string& user_name) const
{
    const auto key = ignore_case ? lower(user_name) : user_name;
    const auto found = user_names.find(key);
    if (found == user_names.end())
        return std::nullopt;
    return *found;
}

// Parsed once per selection and then shared by the matchers. Text that is neither IPv4 nor IPv6
// leaves both kind flags false, so it matches no address rule.
client_address::client_address(const std::string& text) : empty(text.empty())
{
    if (empty)
        return;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        is_ip4 = true;
        // Converted to host byte order so that the range comparisons below work numerically.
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

namespace {

protocol::ldap::user_info directory_user(const std::string& user_name)
{
    // The last '@' splits the name: "alice@corp" is stripped to "alice", and a name without '@' is
    // used whole in both places.
    const auto at = user_name.rfind('@');
    return {user_name, at == std::string::npos ? user_name : user_name.substr(0, at)};
}

// The member text of a group look-up's answer; failures are logged and match nothing.
std::optional<std::string> group_member(ilogger& logger, const protocol::ldap::result& answer)
{
    // Code 1 is a hit. Codes 2 and 3 are logged, and other codes count as no match without a log
    // entry.
    switch (answer.code) {
    case 1:
        return answer.group_name;
    case 2:
        logger.ldap_search_timeouted(answer.detail);
        return std::nullopt;
    case 3:
        logger.ldap_search_error(answer.detail);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

// Decides which test the walk uses: a false answer sends it to the direct is_member, with no
// continuation built. A name like "@corp" is false here because its stripped form is empty.
bool matcher::may_wait(const std::string& user_name) const
{
    if (!resolver)
        return false;
    const auto user = directory_user(user_name);
    return !user.user_name.empty() && !user.user_name_stripped.empty();
}

// Blocks until the directory answers. Call it only with a resolver set, as is_member does.
std::optional<std::string> matcher::match_group(const std::string& user_name) const
{
    return group_member(*logger, resolver->is_member(directory_user(user_name)));
}

std::optional<std::string> matcher::match_local(const std::string& user_name,
                                                const client_address& address) const
{
    if (!user_name.empty())
        if (auto name = match_name(user_name))
            return name;
    // An address match returns an empty string that is still a match, so callers must test the
    // optional and not the text.
    if (!address.empty && match_address(address))
        return std::string{};
    return std::nullopt;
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
        // Local rules come first, so the directory is asked only about users they do not settle.
        if (auto local = match_local(user_name, address))
            return local;
        if (resolver)
            return match_group(user_name);
    } catch (...) {
        // A member test that fails does not claim the user; the next policy is tried.
    }
    return std::nullopt;
}

// A pending outcome means the answer will come through the callback. Otherwise the outcome itself
// holds the result, and a missing member means no match.
matcher::outcome
matcher::is_member_without_waiting(const now& at, const std::string& user_name, const client_address& address,
                                   std::function<void(std::optional<std::string>)> later) const
{
    if (!active(at))
        return {};
    try {
        if (auto local = match_local(user_name, address))
            return {false, std::move(local)};
        if (!resolver)
            return {};
        // The callback captures the logger and the continuation by value and not this matcher, so
        // it does not depend on the matcher's lifetime.
        auto answer = resolver->is_member_without_waiting(
            directory_user(user_name), [log = logger, later](const protocol::ldap::result& r) {
                std::optional<std::string> member;
                // A logger that throws must not keep the continuation from running, or the waiting
                // selection would get no answer.
                try {
                    member = group_member(*log, r);
                } catch (...) {
                }
                later(std::move(member));
            });
        if (!answer)
            return {true, std::nullopt};
        return {false, group_member(*logger, *answer)};
    } catch (...) {
        // As in is_member: a failing test matches nothing.
    }
    return {};
}

processors_impl::processors_impl(const std::list<policy>& policies, const services& services,
                                 std::shared_ptr<ilogger> log, const processor_maker& make)
    : logger(std::move(log))
{
    std::vector<const policy*> sorted;
    for (const auto& p : policies)
        sorted.push_back(&p);
    // Higher numbers come first, and the stable sort keeps policies of equal priority in their
    // configured order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const policy* a, const policy* b) { return a->priority > b->priority; });
    for (const auto* p : sorted) {
        // The default policy gets no matcher, so its members and schedules are not looked at. It
        // serves as the end of the walk.
        if (p->name == L"default") {
            default_processor = make(*p, services, logger);
            continue;
        }
        auto m = std::make_shared<matcher>(p->members, p->schedules, logger, services.ldap_domain);
        auto made = make(*p, services, logger);
        entries.push_back({std::move(m), made, made ? made->get_name() : std::wstring()});
    }
    // Both walks end in fallback, which needs this processor. A maker that returns null for the
    // default policy ends up here as well.
    if (!default_processor)
        throw std::runtime_error("processors_impl::processors_impl - cannot start without default policy");
    default_name = default_processor->get_name();
}

// The inputs of one selection, held as copies because the caller's strings may be gone by the time
// a look-up ends.
struct processors_impl::walk {
    now at;
    std::string user_name;
    std::string user_ip;
    client_address address;
};

std::shared_ptr<iprocessor> processors_impl::get_processor(const std::string& user_name,
                                                           const std::string& user_ip, std::string& member)
{
    return select(now::current(), user_name, user_ip, member);
}

selection processors_impl::matched(const entry& e, const walk& w, std::string member) const
{
    logger->user_matched(w.user_name, w.user_ip, e.name, member, static_cast<std::uint64_t>(w.at.day),
                         static_cast<std::uint64_t>(w.at.hour));
    return {e.processor, std::move(member)};
}

// Logged like any other match, with "default" in place of a member name.
selection processors_impl::fallback(const walk& w) const
{
    logger->user_matched(w.user_name, w.user_ip, default_name, "default",
                         static_cast<std::uint64_t>(w.at.day), static_cast<std::uint64_t>(w.at.hour));
    return {default_processor, "default"};
}

std::shared_ptr<iprocessor> processors_impl::select(const now& at, const std::string& user_name,
                                                    const std::string& user_ip, std::string& member) const
{
    const walk w{at, user_name, user_ip, client_address(user_ip)};
    for (const auto& e : entries) {
        if (auto text = e.members->is_member(at, user_name, w.address)) {
            auto chosen = matched(e, w, std::move(*text));
            member = std::move(chosen.member);
            return chosen.processor;
        }
    }
    auto chosen = fallback(w);
    member = std::move(chosen.member);
    return chosen.processor;
}

// Returns a selection when it is decided on the spot, and then the handler is not called. An empty
// return means that the handler will receive it.
std::optional<selection> processors_impl::select_without_waiting(const std::string& user_name,
                                                                 const std::string& user_ip,
                                                                 selection_handler later)
{
    walk local{now::current(), user_name, user_ip, client_address(user_ip)};
    // The policies before the first one that may wait on the directory
    // decide here without a continuation: no look-up can be pending for them.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.members->may_wait(local.user_name)) {
            // The inputs move to shared storage once a look-up may outlive this call; local must
            // not be used after this. The shared_from_this below needs the object to be owned by a
            // shared_ptr.
            auto w = std::make_shared<const walk>(std::move(local));
            return walk_from(shared_from_this(), w, i, later);
        }
        if (auto text = e.members->is_member(local.at, local.user_name, local.address))
            return matched(e, local, std::move(*text));
    }
    return fallback(local);
}

std::optional<selection> processors_impl::walk_from(const std::shared_ptr<const processors_impl>& self,
                                                    const std::shared_ptr<const walk>& w, std::size_t from,
                                                    const selection_handler& later)
{
    for (std::size_t i = from; i < self->entries.size(); ++i) {
        const auto& e = self->entries[i];
        if (!e.members->may_wait(w->user_name)) {
            // Nothing to wait for: no continuation to build.
            if (auto text = e.members->is_member(w->at, w->user_name, w->address))
                return self->matched(e, *w, std::move(*text));
            continue;
        }
        // Runs on the look-up's thread: the walk goes on from the next policy there.
        auto go_on = [self, w, i, later](std::optional<std::string> member) {
            std::optional<selection> chosen;
            try {
                if (member)
                    chosen = self->matched(self->entries[i], *w, std::move(*member));
                else
                    chosen = walk_from(self, w, i + 1, later);
            } catch (...) {
                // If the resumed walk throws, the caller still gets an answer: the default policy,
                // without a user_matched entry from this branch.
                chosen = selection{self->default_processor, "default"};
            }
            // Kept outside the try block, so an exception thrown by the handler does not lead to a
            // second call of it.
            if (chosen)
                later(std::move(*chosen));
        };
        auto test = e.members->is_member_without_waiting(w->at, w->user_name, w->address, std::move(go_on));
        if (test.pending)
            return std::nullopt;
        // Neither pending nor matched means this policy is ruled out, and the loop moves to the
        // next.
        if (test.member)
            return self->matched(e, *w, std::move(*test.member));
    }
    return self->fallback(*w);
}

} // namespace br
