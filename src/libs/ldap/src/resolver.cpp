#include "ldap/resolver.h"

#include "ldap/server.h"

#include <algorithm>
#include <chrono>

namespace protocol::ldap {

std::int64_t system_clock_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

resolver::resolver(const options& opts, const std::set<group>& groups, connector c, clock_seconds clock)
    : primary(std::make_shared<server>(opts.dc1, opts.bind, opts.connection, groups)),
      cache_time(std::min(opts.cache_time, max_cache_time)), connect(std::move(c)), now(std::move(clock))
{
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
    return stored + lifetime >= at;
}

result resolver::is_member(const user_info& user)
{
    if (user.user_name.empty() || user.user_name_stripped.empty())
        return {};

    if (cache_time != 0) {
        const std::int64_t at = now();
        std::shared_lock lock(cache_mutex);
        auto found = cache.find(user.user_name);
        if (found != cache.end() && fresh(found->second.first, found->second.second, at)) {
            result hit = found->second.second;
            hit.from_cache = true;
            return hit;
        }
        // An expired entry is replaced by the store below.
    }

    result r = primary->lookup(user, connect);
    if ((r.code == 2 || r.code == 3) && secondary)
        r = secondary->lookup(user, connect);

    if (cache_time != 0)
        store(user.user_name, r);
    return r;
}

void resolver::store(const std::string& user_name, const result& r)
{
    const std::int64_t at = now();
    std::unique_lock lock(cache_mutex);
    cache.insert_or_assign(user_name, std::pair{at, r});
    // Users who never come back would otherwise stay until the next reload.
    if (at - last_sweep >= failure_cache_time) {
        std::erase_if(cache,
                      [&](const auto& item) { return !fresh(item.second.first, item.second.second, at); });
        last_sweep = at;
    }
}

std::size_t resolver::cache_size() const
{
    std::shared_lock lock(cache_mutex);
    return cache.size();
}

} // namespace protocol::ldap
