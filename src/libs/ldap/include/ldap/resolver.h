#pragma once

#include "ldap/connection.h"
#include "ldap/options.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class iresolver {
public:
    virtual ~iresolver() = default;
    // Never throws for directory failures: they come back as codes 2 and 3.
    virtual result is_member(const user_info& user) = 0;
};

// Opens a bound connection; connection_factory::get outside tests.
using connector =
    std::function<std::shared_ptr<iconnection>(const server_info&, const bind_info&, const connection_info&)>;
// Wall-clock seconds since the epoch.
using clock_seconds = std::function<std::int64_t()>;

std::int64_t system_clock_seconds();

class server;

// The group-membership lookups of one policy, with their cache. Safe to call
// from several threads: the cache has its own lock, held only to read or
// store an entry, never across a directory lookup.
class resolver final : public iresolver {
public:
    static constexpr std::uint64_t max_cache_time = 28800;
    // Failed lookups are retried after this long at most, and expired entries
    // are swept at this interval.
    static constexpr std::int64_t failure_cache_time = 60;

    resolver(const options& opts, const std::set<group>& groups, connector connect = connection_factory::get,
             clock_seconds now = system_clock_seconds);
    ~resolver() override;
    resolver(const resolver&) = delete;
    resolver& operator=(const resolver&) = delete;

    result is_member(const user_info& user) override;

    // For tests: entries held, expired ones included until swept.
    std::size_t cache_size() const;

private:
    bool fresh(std::int64_t stored, const result& r, std::int64_t now) const;
    void store(const std::string& user_name, const result& r);

    std::shared_ptr<server> primary;
    std::shared_ptr<server> secondary;
    std::uint64_t cache_time;
    connector connect;
    clock_seconds now;

    mutable std::shared_mutex cache_mutex;
    std::map<std::string, std::pair<std::int64_t, result>> cache;
    std::int64_t last_sweep = 0;
};

} // namespace protocol::ldap
