/*
 * Applies the video rules in two independent halves. The blocker picks the video id out of a
 * request URL and judges it by the lists and the looked-up video details, while the enforcer adds
 * a restriction header to requests for a fixed set of hosts. The durozed constructor builds both
 * from one set of rules. Both halves act only on GET and POST requests.
 */
#include "request/durozed.h"

#include "checks/block.h"
#include "checks/request_url.h"
#include "classifiers/timing.h"
#include "http/request.h"
#include "policy/policy.h"
#include "policy/services.h"
#include "uri/uri_factory.h"
#include "video_lookup/finder.h"

#include <stdexcept>

namespace br {

namespace {

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// The method is lower-cased first, so "Get" and "GET" both pass.
bool get_or_post(const http::request& request)
{
    const std::string method = to_lower_ascii(request.method);
    return method == "get" || method == "post";
}

} // namespace

const char* const durozed::site_domain = "youtube.com";

std::set<std::string> durozed::restricted_host_names()
{
    return {"www.youtube.com", "m.youtube.com", "youtubei.googleapis.com", "youtube.googleapis.com",
            "www.youtube-nocookie.com"};
}

ytenforcer::ytenforcer(std::shared_ptr<const ytrestrictor> restrictor) : restrictor_(std::move(restrictor)) {}

request_result ytenforcer::should_adapt(const std::shared_ptr<http::request>& request,
                                        object_info& info) const
{
    // Without a restriction nothing below can adapt the request.
    if ((info.scan_flags & scan::adult) == 0 || !request ||
        (restrictor_ && restrictor_->restrict_mode == 0)) {
        return {};
    }
    const utility::timing timer;
    const std::string& host = request->get_host();
    if (host.empty() || !get_or_post(*request)) {
        return {};
    }
    // Compared lower-cased, so a Host header in capitals cannot escape the
    // restriction.
    if (restrictor_->restrict_mode == 0 || restrictor_->restricted_hosts.count(to_lower_ascii(host)) == 0) {
        return {};
    }
    // Mode 0 has already returned, so 1 sets Moderate and every other value, such as 2, sets
    // Strict.
    request->headers.set_header("YouTube-Restrict", restrictor_->restrict_mode == 1 ? "Moderate" : "Strict");
    // Reset first, so details left by an earlier check do not mix with this record.
    info.scan_info = {};
    info.scan_info.module = module_type::enforce_safety_mode;
    info.scan_info.result_text = host;
    info.scan_info.duration = static_cast<std::uint64_t>(timer.milliseconds());
    return {request_verdict::adapted, {}};
}

ytblocker::ytblocker(const rule_youtube& rules, std::shared_ptr<const iresponder> responder,
                     std::shared_ptr<const yt::ifinder> finder)
    : rules_(rules), responder_(std::move(responder)), finder_(std::move(finder))
{
    // A missing collaborator fails at construction, so should_block and filter can use both
    // pointers without testing them.
    if (!responder_) {
        throw std::runtime_error("ytblocker - responder is null");
    }
    if (!finder_) {
        throw std::runtime_error("ytblocker - finder is null");
    }
}

request_result ytblocker::should_block(const std::shared_ptr<http::request>& request, object_info& info) const
{
    if (!rules_.enable || (info.scan_flags & scan::categories) == 0) {
        return {};
    }
    const utility::timing timer;
    const yt_url u = parse(request);
    // Kind 0 stands for a request that names no video; parse sets kind to 1 only after all of its
    // tests have passed.
    if (u.kind == 0) {
        return {};
    }
    answer a = filter(u);
    if (!a.blocked) {
        return {};
    }
    block_reason reason;
    reason.module = module_type::youtube_guard;
    reason.result_text = std::move(a.reason);
    reason.uri = u.url;
    return block_request(*responder_, timer, info, std::move(reason));
}

ytblocker::yt_url ytblocker::parse(const std::shared_ptr<http::request>& request) const
{
    yt_url u;
    if (!request || request->get_host().empty() || !get_or_post(*request)) {
        return u;
    }
    const std::string url = get_url(request);
    protocol::uri parsed;
    if (!protocol::uri_factory::parse(url, parsed)) {
        return u;
    }
    // On a label boundary, so "notyoutube.com" is not the video site.
    if (!host_in_domain(parsed.host, durozed::site_domain)) {
        return u;
    }
    std::string id = parse_videoid(parsed.path, parsed.query);
    if (id.empty()) {
        return u;
    }
    u.kind = 1;
    u.url = url;
    u.video_id = std::move(id);
    return u;
}

// Walks the query pair by pair and returns the first v or video_id value. For a path with "watch"
// and the query "t=5&V= abc ", the piece "t=5" is passed over, then "V" lower-cases to "v" and the
// value is trimmed to "abc". Only the name is lower-cased; the id keeps its letters. An empty
// value ends the search too, and parse then treats the request as naming no video.
std::string ytblocker::parse_videoid(const std::string& path, const std::string& query) const
{
    if (path.find("watch") == std::string::npos && path.find("player_204") == std::string::npos &&
        path.find("get_video_info") == std::string::npos) {
        return {};
    }
    std::size_t start = 0;
    while (true) {
        const auto end = query.find('&', start);
        const std::string piece =
            query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (const auto eq = piece.find('='); eq != std::string::npos) {
            const std::string name = trim(to_lower_ascii(piece.substr(0, eq)));
            if (name == "v" || name == "video_id") {
                return trim(piece.substr(eq + 1));
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

// The order sets the priority: lists of single videos win over channels, channels over categories,
// and allowing over blocking at the same level. A video in allowed_videos therefore passes even
// when its channel is blocked. The video lists are tested before the lookup, so they also hold for
// videos the finder does not know.
ytblocker::answer ytblocker::filter(const yt_url& u) const
{
    const std::string& id = u.video_id;
    if (rules_.allowed_videos.count(id) != 0) {
        return {false, "video " + id + " is in always allow video list"};
    }
    if (rules_.blocked_videos.count(id) != 0) {
        return {true, "video " + id + " is in always block video list"};
    }
    yt::video v;
    // Without details no channel or category can be judged, so the default action decides. An
    // action of 2 would block here, while a video that was found needs exactly 1 to be blocked by
    // default.
    if (!finder_->find(id, v)) {
        if (rules_.action != 0) {
            return {true, id + " is blocked by default"};
        }
        return {false, id + " is allowed by default"};
    }
    if (rules_.allowed_channels.count(v.channel_id) != 0) {
        return {false, "video " + id + " belongs to allowed channel " + v.channel_id};
    }
    if (rules_.blocked_channels.count(v.channel_id) != 0) {
        return {true, "video " + id + " belongs to blocked channel " + v.channel_id};
    }
    if (const auto it = rules_.blocked_categories.find(v.category_id);
        it != rules_.blocked_categories.end()) {
        return {true, "video " + id + " belongs to the blocked category " + it->second.name};
    }
    if (rules_.action == 1) {
        return {true, "video " + id + " is blocked by default"};
    }
    return {false, "video " + id + " is allowed by default"};
}

// Throws when the responder or the video finder is missing, through the ytblocker constructor.
durozed::durozed(const rule_youtube& rules, const services_ex& services)
{
    auto restrictor = std::make_shared<ytrestrictor>();
    restrictor->restrict_mode = rules.restrictions;
    restrictor->restricted_hosts = restricted_host_names();
    enforcer_ = std::make_shared<ytenforcer>(std::move(restrictor));
    blocker_ = std::make_shared<ytblocker>(rules, services.responder, services.video_finder);
}

} // namespace br
