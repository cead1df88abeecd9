#pragma once

#include "policy/address_parser.h"
#include "policy/policy.h"
#include "policy/processors.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace protocol::ldap {
class idomain;
class iresolver;
} // namespace protocol::ldap

namespace br {

struct services;

// The moment of one selection, in local time.
struct now {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    weekday day = weekday::sunday;

    // The process's local time. Throws "br::now cannot get current time",
    // "br::now cannot get localtime time" or "br::now cannot convert day of week".
    static now current();
};

// The client address of one selection, parsed once for every policy tried.
struct client_address {
    explicit client_address(const std::string& text);

    bool empty = true; // no address text at all
    bool is_ip4 = false;
    bool is_ip6 = false; // only when the text is not an IPv4 address
    std::uint64_t ip4 = 0;
    ipv6_address ip6{};
};

// Who belongs to one policy, compiled once per build. Read-only afterwards,
// so any number of selections may test it at once.
class matcher {
public:
    // Asks the domain for a resolver only when the members name directory groups.
    matcher(const members& m, const std::list<schedule>& schedules, std::shared_ptr<ilogger> logger,
            const std::shared_ptr<protocol::ldap::idomain>& domain);

    // The member text on a match (empty for an address, the group's name for
    // a directory group). A failing test counts as no match.
    std::optional<std::string> is_member(const now& at, const std::string& user_name,
                                         const std::string& user_ip) const;
    std::optional<std::string> is_member(const now& at, const std::string& user_name,
                                         const client_address& address) const;

    // The member test without waiting on the directory: `pending` when a
    // group look-up was started elsewhere, and `later` then gets the member
    // text (or nothing) once, on any thread.
    struct outcome {
        bool pending = false;
        std::optional<std::string> member;
    };
    outcome is_member_without_waiting(const now& at, const std::string& user_name,
                                      const client_address& address,
                                      std::function<void(std::optional<std::string>)> later) const;

    bool active(const now& at) const;
    // Whether the member test of this user may have to wait on the
    // directory: never without groups, nor for a user without a name (or
    // with nothing before its "@"), whom the directory is not asked about.
    bool may_wait(const std::string& user_name) const;

private:
    std::optional<std::string> match_name(const std::string& user_name) const;
    bool match_address(const client_address& address) const;
    std::optional<std::string> match_group(const std::string& user_name) const;
    // The tests before the directory's: a match, or nothing to decide yet.
    std::optional<std::string> match_local(const std::string& user_name, const client_address& address) const;

    bool ignore_case;
    std::shared_ptr<ilogger> logger;
    std::set<std::string> user_names;
    std::set<std::uint64_t> ip4_addresses;
    std::set<ipv6_address> ip6_addresses;
    std::set<ip4_pair> ip4_ranges;
    std::set<ip6_range> ip6_ranges;
    std::set<ip4_pair> ip4_subnets; // (network, mask)
    subnets6_matcher ip6_subnets;
    std::list<schedule> schedules;
    std::shared_ptr<protocol::ldap::iresolver> resolver;
};

// Builds one policy's processor; the selector calls it for every policy.
using processor_maker = std::function<std::shared_ptr<iprocessor>(const policy&, const services&,
                                                                  const std::shared_ptr<ilogger>&)>;

// The policy selector of one configuration. Nothing in it changes after
// construction and the directory resolvers keep their own caches under their
// own locks, so selections run concurrently and no lock is held across a
// directory lookup.
class processors_impl final : public processors, public std::enable_shared_from_this<processors_impl> {
public:
    // Throws "processors_impl::processors_impl - cannot start without default
    // policy", or whatever building a matcher or processor throws.
    processors_impl(const std::list<policy>& policies, const services& services,
                    std::shared_ptr<ilogger> logger, const processor_maker& make);
    processors_impl(const processors_impl&) = delete;
    processors_impl& operator=(const processors_impl&) = delete;

    std::shared_ptr<iprocessor> get_processor(const std::string& user_name, const std::string& user_ip,
                                              std::string& member) override;
    // A selection that needs a directory look-up goes on, from the policy that
    // asked, on the look-up's thread. Needs shared ownership.
    std::optional<selection> select_without_waiting(const std::string& user_name, const std::string& user_ip,
                                                    selection_handler later) override;

    // The selection at a given moment; get_processor reads the clock once
    // and calls this.
    std::shared_ptr<iprocessor> select(const now& at, const std::string& user_name,
                                       const std::string& user_ip, std::string& member) const;

private:
    struct entry {
        std::shared_ptr<matcher> members;
        std::shared_ptr<iprocessor> processor;
        std::wstring name; // the processor's, which never changes
    };
    struct walk; // one selection under way: its moment, user and address

    // Tries the entries from `from` on; nothing when one of them waits on a look-up.
    static std::optional<selection> walk_from(const std::shared_ptr<const processors_impl>& self,
                                              const std::shared_ptr<const walk>& w, std::size_t from,
                                              const selection_handler& later);
    selection matched(const entry& e, const walk& w, std::string member) const;
    selection fallback(const walk& w) const;
    std::vector<entry> entries;
    std::shared_ptr<iprocessor> default_processor;
    std::wstring default_name;
    std::shared_ptr<ilogger> logger;
};

struct processors_factory {
    // One processor per policy, through `make` (the policy processor of this
    // library when empty).
    static std::shared_ptr<processors> get_processors(const std::list<policy>& policies,
                                                      const services& services,
                                                      std::shared_ptr<ilogger> logger,
                                                      processor_maker make = {});
};

} // namespace br
