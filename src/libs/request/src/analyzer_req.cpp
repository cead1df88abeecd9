/*
 * Builds a policy's checks once and walks them for each request. A normal request goes through the
 * blocking walk first, and the adapters run only if nothing blocked. A CONNECT request goes
 * through the checks flagged for it, and the bump mode then turns the outcome into a plain block,
 * a force or skip header for Squid, or no decision. In the blocking walks a verdict other than
 * allow has to be a block that carries a response, or the walk throws.
 */
#include "request/analyzer_req.h"

#include "classifiers/timing.h"
#include "engines/category_mapper.h"
#include "http/request.h"
#include "request/detail/pipeline.h"

#include <stdexcept>

namespace br {

namespace detail {

// The verdict is tested before the response, so an adapted result without a response is reported
// with the unexpected_verdict text.
request_result accept_block(request_result r, const char* unexpected_verdict, const char* empty_response)
{
    if (r.verdict != request_verdict::block) {
        throw std::runtime_error(unexpected_verdict);
    }
    if (!r.response) {
        throw std::runtime_error(empty_response);
    }
    return r;
}

// Checks after the first that does not pass are not called, so cheap or decisive ones belong at
// the front of the list.
request_result first_block(std::initializer_list<check_ref> checks, const char* unexpected_verdict,
                           const char* empty_response)
{
    for (const auto& check : checks) {
        request_result r = check();
        if (r.verdict != request_verdict::allow) {
            return accept_block(std::move(r), unexpected_verdict, empty_response);
        }
    }
    return {};
}

} // namespace detail

sslbump make_sslbump(const policy& p)
{
    sslbump s;
    s.sslbump = p.sslbump;
    s.tunnel_block = p.tunnel_block;
    s.non_bumped_categories = p.non_bumped_categories;
    s.bump_mode = p.bump_mode;
    return s;
}

namespace {

// Removes the bump headers a client sent itself, every copy of them, so
// only the filter's decision reaches Squid. True when one was there.
bool clear_ssl_bump(http::request& request)
{
    bool removed = false;
    for (const char* name : {ssl_bump_header::decision, ssl_bump_header::reason}) {
        // The header is looked up again after each delete because a name can occur more than once;
        // an empty value ends the loop.
        for (std::string value;;) {
            request.headers.get_header(name, value);
            if (value.empty()) {
                break;
            }
            request.headers.del_header(name);
            removed = true;
        }
    }
    return removed;
}

// The duration runs from the caller's timer. The details hold either category names or a fixed
// note, depending on why the request was changed.
scan_info bump_record(const http::request& request, const utility::timing& timer, std::string details)
{
    scan_info s;
    s.module = module_type::skip_sslbump;
    s.result_text = request.get_host();
    s.duration = static_cast<std::uint64_t>(timer.milliseconds());
    s.result_details = std::move(details);
    return s;
}

std::string category_names(std::uint64_t mask)
{
    std::string names;
    ::categories::mapper().serialize(mask, names);
    return names;
}

} // namespace

analyzer_req::analyzer_req(const policy& p, const services_ex& services)
    : analyzer_req(p, services, default_request_checks())
{
}

// A make that throws ends the construction, so no analyzer exists with part of its checks. List
// order is kept, and both walks depend on it.
analyzer_req::analyzer_req(const policy& p, const services_ex& services,
                           const std::vector<request_check_entry>& checks)
    : policy_(p)
{
    checks_.reserve(checks.size());
    for (const auto& entry : checks) {
        checks_.push_back({entry.make(policy_, services), entry.on_connect});
    }
    sslbump_ = make_sslbump(policy_);
}

// Releases the checks last to first, the reverse of their construction, an order that the vector's
// own destructor does not promise.
analyzer_req::~analyzer_req()
{
    while (!checks_.empty()) {
        checks_.pop_back();
    }
}

request_result analyzer_req::analyze_normal_request(const std::shared_ptr<http::request>& request,
                                                    object_info& info) const
{
    for (const auto& c : checks_) {
        request_result r = c.check->should_block(request, info);
        if (r.verdict != request_verdict::allow) {
            return detail::accept_block(
                std::move(r), "analyzer_req::analyze_normal_request - unexpected non blocked verdict",
                "analyzer_req::analyze_normal_request - unexpected empty response");
        }
    }

    // Every adapter runs; the first that adapted gives the answer.
    request_result result;
    for (const auto& c : checks_) {
        request_result r = c.check->should_adapt(request, info);
        // Later adapters may still change the request, but their responses are dropped: if the
        // second and fourth both adapt, the second's response is returned. A verdict other than
        // adapted has no effect in this loop.
        if (r.verdict == request_verdict::adapted && result.verdict != request_verdict::adapted) {
            result = {request_verdict::adapted, std::move(r.response)};
        }
    }
    return result;
}

request_result analyzer_req::should_block_connect_request(const std::shared_ptr<http::request>& request,
                                                          object_info& info) const
{
    for (const auto& c : checks_) {
        if (!c.on_connect) {
            continue;
        }
        request_result r = c.check->should_block(request, info);
        if (r.verdict != request_verdict::allow) {
            return detail::accept_block(
                std::move(r), "analyzer_req::should_block_connect_request - unexpected verdict",
                "analyzer_req::should_block_connect_request - unexpected empty response");
        }
    }
    return {};
}

request_result analyzer_req::analyze_connect_request(const std::shared_ptr<http::request>& request,
                                                     object_info& info) const
{
    // Started before the checks, so the duration in a bump record includes the time they took.
    const utility::timing timer;
    request_result blocked = should_block_connect_request(request, info);
    const int mode = sslbump_.bump_mode;

    if (blocked.verdict == request_verdict::block) {
        // With mode 0, or with tunnel_block at 0, the block is returned as it is and the headers
        // are left alone.
        if ((mode == 1 || mode == 2) && sslbump_.tunnel_block != 0) {
            // Bumping lets Squid show the block page inside the tunnel.
            clear_ssl_bump(*request);
            // Only the decision is set here, so a reason sent by the client would remain if both
            // headers had not been cleared first.
            request->headers.set_header(ssl_bump_header::decision, ssl_bump_header::force);
            info.scan_info = bump_record(*request, timer, category_names(info.categories));
            // The verdict becomes adapted, yet the blocking check's response is still handed back
            // with it.
            return {request_verdict::adapted, blocked.response};
        }
        return blocked;
    }

    const char* reason = nullptr;
    // Modes 0 and 2 never lead to a skip. The policy switch is tested before the categories, so it
    // supplies the reason when both would apply.
    if (mode == 1) {
        if (!sslbump_.sslbump) {
            // A skip needs every category of the host to be exempt: with non_bumped_categories
            // 0b0110, a mask of 0b0010 skips but 0b0011 does not. A host without categories is
            // kept out by the zero test, as it would pass the mask test.
            reason = ssl_bump_header::disabled_in_policy;
        } else if (info.categories != 0 && (info.categories & ~sslbump_.non_bumped_categories) == 0) {
            reason = ssl_bump_header::nobump_category;
        }
    }
    if (reason != nullptr) {
        clear_ssl_bump(*request);
        request->headers.set_header(ssl_bump_header::decision, ssl_bump_header::skip);
        request->headers.set_header(ssl_bump_header::reason, reason);
        info.scan_info = bump_record(*request, timer, category_names(info.categories));
        return {request_verdict::adapted, {}};
    }
    // Reached when there is no decision to send. Removing client headers has changed the request,
    // so the answer must be adapted rather than allow.
    if (clear_ssl_bump(*request)) {
        info.scan_info = bump_record(*request, timer, "cleared faked sslbump");
        return {request_verdict::adapted, {}};
    }
    return {};
}

} // namespace br
