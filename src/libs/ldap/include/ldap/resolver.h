#pragma once

#include "ldap/connection.h"
#include "ldap/options.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

namespace protocol::ldap {

// One directory group of a policy. Sets of groups are ordered, and unique, by
// name alone.
struct group {
    std::string name;
    std::string dn;
    bool recursive = false; // nested membership counts

    friend bool operator<(const group& a, const group& b) { return a.name < b.name; }
};

// The user to test: the name as the transaction carries it, and that name up
// to its last '@' (the whole name when it has none).
struct user_info {
    std::string user_name;
    std::string user_name_stripped;
};

// The outcome of one membership lookup.
struct result {
    std::int32_t code = 0;               // 0 not a member, 1 member, 2 time-out, 3 error
    std::string detail;                  // member: the group's dn; 2 and 3: the failure text
    std::string group_name;              // member: the group's name
    std::string filter;                  // member: the filter that found the user
    std::set<std::string> tried_filters; // not a member: the filters searched
    bool from_cache = false;
};

// Called once with the outcome of a look-up that ran off the caller's thread.
using result_handler = std::function<void(const result&)>;

class iresolver {
public:
    virtual ~iresolver() = default;
    // Never throws for directory failures: they come back as codes 2 and 3.
    virtual result is_member(const user_info& user) = 0;
    // The same answer without making the caller wait on the directory: the
    // result when no directory traffic is needed, or nothing after the
    // look-up was started (or joined) elsewhere; `later` then gets its result
    // once, on any thread, possibly before this returns. This form answers at
    // once, through is_member.
    virtual std::optional<result> is_member_without_waiting(const user_info& user, result_handler later)
    {
        (void)later;
        return is_member(user);
    }
};

// Opens a bound connection; connection_factory::get outside tests.
using connector =
    std::function<std::shared_ptr<iconnection>(const server_info&, const bind_info&, const connection_info&)>;
// Wall-clock seconds since the epoch.
using clock_seconds = std::function<std::int64_t()>;
// Runs one look-up on a thread of its own; empty runs it on the caller's.
using lookup_runner = std::function<void(std::function<void()>)>;

std::int64_t system_clock_seconds();

class server;

// Which directory servers recently let a look-up run into its time-out,
// shared by the resolvers of one domain: such a server is not asked again
// for a short while, so one dead server costs one time-out, not one per
// look-up.
class server_marks {
public:
    static constexpr std::int64_t down_time = 30; // seconds

    bool is_down(const server_info& s, std::int64_t at) const;
    void mark_down(const server_info& s, std::int64_t at);

private:
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::uint64_t>, std::int64_t> down_until;
};

// The group-membership lookups of one policy, with their cache. Safe to call
// from several threads: the cache has its own lock, held only to read or
// store an entry, never across a directory lookup. Concurrent calls for one
// user name share one look-up.
class resolver final : public iresolver, public std::enable_shared_from_this<resolver> {
public:
    static constexpr std::uint64_t max_cache_time = 28800;
    // Failed lookups are retried after this long at most, and expired entries
    // are swept at this interval.
    static constexpr std::int64_t failure_cache_time = 60;

    // Without `marks` the resolver keeps its own; without `run`,
    // is_member_without_waiting waits like is_member. Calling
    // is_member_without_waiting with a `run` needs shared ownership.
    resolver(const options& opts, const std::set<group>& groups, connector connect = connection_factory::get,
             clock_seconds now = system_clock_seconds, std::shared_ptr<server_marks> marks = {},
             lookup_runner run = {});
    ~resolver() override;
    resolver(const resolver&) = delete;
    resolver& operator=(const resolver&) = delete;

    result is_member(const user_info& user) override;
    std::optional<result> is_member_without_waiting(const user_info& user, result_handler later) override;

    // For tests: entries held, expired ones included until swept.
    std::size_t cache_size() const;

private:
    struct flight; // the look-up running for one user name, and who waits for it
    struct start {
        std::optional<result> hit; // a fresh cache entry
        bool lead = false;         // the caller runs the look-up
    };

    bool fresh(std::int64_t stored, const result& r, std::int64_t now) const;
    std::optional<result> cached(const std::string& user_name, std::int64_t at) const; // under cache_mutex
    std::optional<result> cache_hit(const std::string& user_name) const;
    start begin(const std::string& user_name, result_handler waiter);
    void finish(const std::string& user_name, const result& r);
    result ask(const user_info& user) const;
    result ask(const server& s, const user_info& user) const;

    std::shared_ptr<server> primary;
    std::shared_ptr<server> secondary;
    std::uint64_t cache_time;
    connector connect;
    clock_seconds now;
    std::shared_ptr<server_marks> marks;
    lookup_runner run;

    mutable std::shared_mutex cache_mutex;
    std::map<std::string, std::pair<std::int64_t, result>> cache;
    std::map<std::string, std::shared_ptr<flight>> in_flight; // under cache_mutex
    std::int64_t last_sweep = 0;
};

} // namespace protocol::ldap
