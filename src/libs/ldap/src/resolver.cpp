/*
 * Answers whether a user is in one of a set of groups, with a cache in front of one or two
 * directory servers. A call tries the cache under a shared lock; on a miss, begin() takes the
 * exclusive lock and either joins a running look-up of the same name or makes the caller its
 * leader. The leader asks the directory with no cache lock held and then calls finish(), which
 * stores the result and hands it to the waiters. Marks for servers that timed out have their own
 * mutex, because several resolvers may share them.
 */
#include "ldap/resolver.h"

#include "ldap/server.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

namespace protocol::ldap {

std::int64_t system_clock_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool server_marks::is_down(const server_info& s, std::int64_t at) const
{
    std::lock_guard lock(mutex);
    const auto found = down_until.find({s.host, s.port});
    // The end is exclusive: with a pause of 30 seconds, a server marked at 1000 is down up to 1029
    // and asked again at 1030.
    return found != down_until.end() && at < found->second;
}

void server_marks::mark_down(const server_info& s, std::int64_t at)
{
    std::lock_guard lock(mutex);
    down_until[{s.host, s.port}] = at + down_time;
}

// Handlers waiting for one running look-up, the leader's own among them. Touch it only under
// cache_mutex.
struct resolver::flight {
    std::vector<result_handler> waiters;
};

resolver::resolver(const options& opts, const std::set<group>& groups, connector c, clock_seconds clock,
                   std::shared_ptr<server_marks> m, lookup_runner r)
    : primary(std::make_shared<server>(opts.dc1, opts.bind, opts.connection, groups)),
      cache_time(std::min(opts.cache_time, max_cache_time)), connect(std::move(c)), now(std::move(clock)),
      marks(m ? std::move(m) : std::make_shared<server_marks>()), run(std::move(r))
{
    // Only the host names are compared, so the same host on another port does not count as a
    // second controller.
    if (!opts.dc2.host.empty() && opts.dc2.host != opts.dc1.host)
        secondary = std::make_shared<server>(opts.dc2, opts.bind, opts.connection, groups);
}

resolver::~resolver() = default;

bool resolver::fresh(std::int64_t stored, const result& r, std::int64_t at) const
{
    auto lifetime = static_cast<std::int64_t>(cache_time);
    // A directory that was down or slow is asked again soon, not hours later.
    if (r.code == 2 || r.code == 3)
        lifetime = std::min(lifetime, failure_cache_time);
    // The last second still counts: stored at 1000 with a lifetime of 100, an entry is fresh at
    // 1100 and stale at 1101.
    return stored + lifetime >= at;
}

// The caller must hold cache_mutex, shared or exclusive.
std::optional<result> resolver::cached(const std::string& user_name, std::int64_t at) const
{
    if (cache_time == 0)
        return std::nullopt;
    auto found = cache.find(user_name);
    if (found == cache.end() || !fresh(found->second.first, found->second.second, at))
        return std::nullopt; // an expired entry is replaced when the look-up finishes
    result hit = found->second.second;
    // Set on the copy only; the stored entry keeps the flag it came with.
    hit.from_cache = true;
    return hit;
}

std::optional<result> resolver::cache_hit(const std::string& user_name) const
{
    if (cache_time == 0)
        return std::nullopt;
    const std::int64_t at = now();
    // Hits, the common case, share the lock.
    std::shared_lock lock(cache_mutex);
    return cached(user_name, at);
}

// On a hit the waiter is dropped uncalled. Otherwise it is registered, and a caller told to lead
// must bring the look-up to finish(), or everyone who joins that name waits for ever.
resolver::start resolver::begin(const std::string& user_name, result_handler waiter)
{
    const std::int64_t at = cache_time != 0 ? now() : 0;
    std::unique_lock lock(cache_mutex);
    // A look-up may have finished since the caller missed the cache.
    if (auto hit = cached(user_name, at))
        return {std::move(hit), false};
    // A new name gets a null pointer here, which is how the first caller is recognised as the
    // leader.
    auto& running = in_flight[user_name];
    const bool lead = !running;
    if (lead)
        running = std::make_shared<flight>();
    running->waiters.push_back(std::move(waiter));
    return {std::nullopt, lead};
}

void resolver::finish(const std::string& user_name, const result& r)
{
    std::vector<result_handler> waiters;
    {
        const std::int64_t at = cache_time != 0 ? now() : 0;
        // Storing the result and removing the flight happen under one lock, so with caching on, a
        // caller in begin() finds either the running look-up or its answer and never starts a
        // second one in between.
        std::unique_lock lock(cache_mutex);
        if (cache_time != 0) {
            cache.insert_or_assign(user_name, std::pair{at, r});
            // Users who never come back would otherwise stay until the next reload.
            if (at - last_sweep >= failure_cache_time) {
                std::erase_if(cache, [&](const auto& item) {
                    return !fresh(item.second.first, item.second.second, at);
                });
                last_sweep = at;
            }
        }
        auto found = in_flight.find(user_name);
        if (found != in_flight.end()) {
            waiters = std::move(found->second->waiters);
            in_flight.erase(found);
        }
    }
    // Called after the lock is released, since a waiter that calls back into this resolver would
    // otherwise block on cache_mutex.
    for (auto& w : waiters) {
        try {
            w(r);
        } catch (...) {
            // One waiter's failure is its own; the others still get the answer.
        }
    }
}

result resolver::ask(const server& s, const user_info& user) const
{
    if (s.no_groups())
        return {};
    const auto& info = s.get_info();
    // Code 2 makes the caller turn to the second controller just as a real time-out does. The mark
    // is not renewed here, so the pause ends on time however many callers ask meanwhile.
    if (marks->is_down(info, now()))
        return result{2,
                      "ldap::resolver::is_member - " + info.host + ":" + std::to_string(info.port) +
                          " is not asked for " + std::to_string(server_marks::down_time) +
                          " seconds after a time-out",
                      {},
                      {},
                      {},
                      false};
    // Only a time-out marks the server; after code 3, such as a refused bind, the next look-up
    // tries it again.
    result r = s.lookup(user, connect);
    if (r.code == 2)
        marks->mark_down(info, now());
    return r;
}

result resolver::ask(const user_info& user) const
{
    // Whatever happens, the look-up ends with a result: callers of the same
    // name wait for it.
    try {
        result r = ask(*primary, user);
        // Code 0 is an answer and is not checked against the second controller. If both fail, the
        // second one's failure is returned.
        if ((r.code == 2 || r.code == 3) && secondary)
            r = ask(*secondary, user);
        return r;
    } catch (const std::exception& e) {
        return result{3, e.what(), {}, {}, {}, false};
    } catch (...) {
        return result{3, "ldap::resolver::is_member - unknown failure", {}, {}, {}, false};
    }
}

result resolver::is_member(const user_info& user)
{
    if (user.user_name.empty() || user.user_name_stripped.empty())
        return {};
    if (auto hit = cache_hit(user.user_name))
        return std::move(*hit);
    std::promise<result> answer;
    auto joined = answer.get_future();
    // The handler refers to a promise on this stack, so once it is registered this function must
    // stay until the answer is in.
    const auto step = begin(user.user_name, [&answer](const result& r) { answer.set_value(r); });
    if (step.hit)
        return std::move(*step.hit);
    if (step.lead)
        finish(user.user_name, ask(user));
    // Another caller's look-up of the same name: wait for its answer rather
    // than asking the directory twice.
    return joined.get();
}

// `later` is used only when nothing is returned, and it may then run on this thread before the
// return, for instance if the runner throws. Without a runner the call blocks like is_member().
std::optional<result> resolver::is_member_without_waiting(const user_info& user, result_handler later)
{
    if (!run || user.user_name.empty() || user.user_name_stripped.empty())
        return is_member(user);
    if (auto hit = cache_hit(user.user_name))
        return hit;
    auto self = shared_from_this(); // before `later` is registered: nothing below throws
    auto step = begin(user.user_name, std::move(later));
    if (step.hit)
        return step.hit;
    if (step.lead) {
        try {
            // The task owns a reference to the resolver and a copy of the user, so both last until
            // the look-up has finished.
            run([self, user] { self->finish(user.user_name, self->ask(user)); });
        } catch (...) {
            finish(user.user_name,
                   result{3, "ldap::resolver::is_member - cannot start the look-up", {}, {}, {}, false});
        }
    }
    return std::nullopt;
}

// Counts expired entries too, until a sweep removes them.
std::size_t resolver::cache_size() const
{
    std::shared_lock lock(cache_mutex);
    return cache.size();
}

} // namespace protocol::ldap
