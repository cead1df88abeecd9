/*
 * Decides whether a user may pass to a site for a limited time. Grants are kept per user key as a
 * map from host to expiry second, under one mutex. A lookup first seeks a live grant for the host
 * or its parents, then accepts a token that makes a new grant, and last tries the referer's grant.
 * Expired grants are removed when a lookup meets them.
 */
#include "history/graylist.h"

#include "adblock/tlds.h"

#include <chrono>
#include <vector>

namespace history {

namespace {

std::int64_t system_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void strip_www_label(std::string& host)
{
    if (host.size() >= 4 && lower_ascii(host[0]) == 'w' && lower_ascii(host[1]) == 'w' &&
        lower_ascii(host[2]) == 'w' && host[3] == '.') {
        host.erase(0, 4);
    }
}

// The host itself, then (with `children`) its parents down to its
// registrable domain: a grant stored for a public suffix such as "co.uk" must
// never cover the sites of other owners below it.
std::vector<std::string> candidates(const std::string& domain, bool children, const zradb::itlds& tlds)
{
    std::vector<std::string> out{domain};
    if (!children) {
        return out;
    }
    std::string registrable;
    tlds.get_registered_domain(domain, registrable);
    if (registrable.empty()) {
        // Without a registrable domain there is no limit to stop at, so only the host itself is
        // tried.
        return out;
    }
    // For a.b.example.co.uk with example.co.uk registrable, this adds b.example.co.uk and
    // example.co.uk, then stops at co.uk, which is shorter.
    for (auto dot = domain.find('.'); dot != std::string::npos; dot = domain.find('.', dot + 1)) {
        const std::string rest = domain.substr(dot + 1);
        if (rest.size() < registrable.size() || rest.find('.') == std::string::npos) {
            break; // never above the registrable domain, never a lone last label
        }
        out.push_back(rest);
    }
    return out;
}

} // namespace

std::string graylist_key(const std::string& user_name, const std::string& client_ip)
{
    if (user_name.empty() && client_ip.empty()) {
        return {};
    }
    std::string key;
    key.reserve(user_name.size() + 1 + client_ip.size());
    key += user_name;
    // Kept even when one part is empty, so a name alone and the same text as an address alone give
    // different keys.
    key += '\n';
    key += client_ip;
    return key;
}

// An empty now means the system clock. Another clock must count in seconds too, since expiry times
// are built from it.
graylist::graylist(const graylist_tokens& tokens, clock_function now)
    : tokens_(tokens), now_(now ? std::move(now) : clock_function(system_now)),
      tlds_(zradb::tlds_factory::get_toplevel_domains())
{
}

bool graylist::find(const std::string& key, const gray_entry& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (key.empty()) {
        return false;
    }
    return analyze_domain(grants_[key], entry);
}

// Relies on find holding lock_, since it changes the map.
bool graylist::analyze_domain(site_map& sites, const gray_entry& entry)
{
    if (entry.domain.empty()) {
        return false;
    }
    std::string domain = entry.domain;
    std::string referer = entry.referer;
    if (entry.strip_www) {
        strip_www_label(domain);
        strip_www_label(referer);
    }
    const std::int64_t now = now_();

    for (const auto& site : candidates(domain, entry.children, *tlds_)) {
        const auto it = sites.find(site);
        if (it == sites.end()) {
            continue;
        }
        if (now < it->second) {
            return true;
        }
        sites.erase(it);
    }

    // The duration is in minutes: 30 granted at second 1000 runs out at 2800. A live grant has
    // already returned above, so a repeated token does not extend it.
    if (!entry.token.empty() && (!entry.token_required || tokens_.count(entry.token) != 0)) {
        // Only the host itself is granted, never a parent domain.
        sites[domain] = now + entry.duration * 60;
        return true;
    }

    // The referer must match a granted host exactly; its parents are not tried, and no grant is
    // made for the requested domain.
    if (entry.referers && !referer.empty()) {
        const auto it = sites.find(referer);
        if (it != sites.end()) {
            if (now < it->second) {
                return true;
            }
            sites.erase(it);
        }
    }
    return false;
}

std::size_t graylist::user_count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return grants_.size();
}

std::shared_ptr<igraylist> graylist_factory::get_instance(const graylist_tokens& tokens)
{
    return get_instance(tokens, nullptr);
}

std::shared_ptr<igraylist> graylist_factory::get_instance(const graylist_tokens& tokens, clock_function now)
{
    return std::make_shared<graylist>(tokens, std::move(now));
}

} // namespace history
