#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace http {
class request;
} // namespace http

namespace yt {
class ifinder;
} // namespace yt

namespace br {

struct services_ex;

// The video site's hosts that take the restriction header.
struct ytrestrictor {
    std::int32_t restrict_mode = 0; // 0 off, 1 moderate, 2 strict
    std::set<std::string> restricted_hosts;
};

// Adds the video site's restriction header to requests for its hosts.
class ytenforcer {
public:
    explicit ytenforcer(std::shared_ptr<const ytrestrictor> restrictor);

    // {0} or {2, empty} with the request changed in place.
    request_result should_adapt(const std::shared_ptr<http::request>& request, object_info& info) const;

private:
    std::shared_ptr<const ytrestrictor> restrictor_;
};

// Blocks videos by the policy's video and channel lists, by the video's
// category, or by the default action.
class ytblocker {
public:
    struct yt_url {
        std::uint32_t kind = 0; // 0 not a video request, 1 video request
        std::string url;
        std::string video_id;
    };
    struct answer {
        bool blocked = false;
        std::string reason;
    };

    // Throws without a responder or a finder.
    ytblocker(const rule_youtube& rules, std::shared_ptr<const iresponder> responder,
              std::shared_ptr<const yt::ifinder> finder);
    ytblocker(const ytblocker&) = delete;
    ytblocker& operator=(const ytblocker&) = delete;
    virtual ~ytblocker() = default;

    request_result should_block(const std::shared_ptr<http::request>& request, object_info& info) const;
    yt_url parse(const std::shared_ptr<http::request>& request) const;
    std::string parse_videoid(const std::string& path, const std::string& query) const;
    answer filter(const yt_url& u) const;

private:
    rule_youtube rules_;
    std::shared_ptr<const iresponder> responder_;
    std::shared_ptr<const yt::ifinder> finder_;
};

// A policy's video-site rules: the blocker and the restriction enforcer.
class durozed {
public:
    durozed(const rule_youtube& rules, const services_ex& services);
    durozed(const durozed&) = delete;
    durozed& operator=(const durozed&) = delete;
    virtual ~durozed() = default;

    const ytenforcer& enforcer() const { return *enforcer_; }
    const ytblocker& blocker() const { return *blocker_; }

    // The video site's registered domain and its restricted hosts.
    static const char* const site_domain;
    static std::set<std::string> restricted_host_names();

private:
    std::shared_ptr<const ytenforcer> enforcer_;
    std::shared_ptr<const ytblocker> blocker_;
};

} // namespace br
