#include "request/analyzer_req.h"

#include "classifiers/timing.h"
#include "engines/category_mapper.h"
#include "http/request.h"
#include "policy/services.h"
#include "request/adult.h"
#include "request/apps.h"
#include "request/categories.h"
#include "request/custom.h"
#include "request/detail/pipeline.h"
#include "request/durozed.h"
#include "request/dynamic.h"
#include "request/sanitation.h"
#include "request/subs_url.h"

#include <stdexcept>

namespace br {

namespace detail {

request_result first_block(std::initializer_list<check_ref> checks, const char* unexpected_verdict,
                           const char* empty_response)
{
    for (const auto& check : checks) {
        request_result r = check();
        if (r.verdict == request_verdict::allow) {
            continue;
        }
        if (r.verdict != request_verdict::block) {
            throw std::runtime_error(unexpected_verdict);
        }
        if (!r.response) {
            throw std::runtime_error(empty_response);
        }
        return r;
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

analyzer_req::analyzer_req(const policy& p, const services_ex& services) : policy_(p)
{
    subs_url_ = std::make_shared<br::subs_url>(policy_, services.responder, services.url_scanner);
    adult_ = std::make_shared<br::adult>(policy_.rule_adult, policy_.rule_categories.blocked, services);
    categories_ =
        std::make_shared<br::categories>(policy_.rule_categories, services.responder, services.ctiru_list);
    dynamic_ = std::make_shared<br::dynamic>(policy_.rule_adult, policy_.rule_dynamic,
                                             policy_.rule_categories.blocked, services.classifier,
                                             services.responder);
    custom_ = std::make_shared<br::custom>(services.custom_db, policy_.custom_categories, services.responder);
    sanitation_ =
        std::make_shared<br::sanitation>(policy_.ignore_case_rules, policy_.rule_http, services.responder,
                                         std::make_shared<br::apps>(policy_.rule_apps));
    durozed_ = std::make_shared<br::durozed>(policy_.rule_youtube, services);
    sslbump_ = make_sslbump(policy_);
}

analyzer_req::~analyzer_req()
{
    // Release order: SSL bump, video rules, sanitation,
    // custom, dynamic, categories, adult, lists, then the policy copy.
    durozed_.reset();
    sanitation_.reset();
    custom_.reset();
    dynamic_.reset();
    categories_.reset();
    adult_.reset();
    subs_url_.reset();
}

request_result analyzer_req::analyze_normal_request(const std::shared_ptr<http::request>& request,
                                                    object_info& info) const
{
    request_result blocked =
        detail::first_block({
                                [&] { return categories_->should_block(request, info); },
                                [&] { return subs_url_->should_block(request, info); },
                                [&] { return custom_->should_block(request, info); },
                                [&] { return sanitation_->should_block(request, info); },
                                [&] { return adult_->should_block(request, info); },
                                [&]() -> request_result {
                                    if (!dynamic_->applies(info)) {
                                        return {};
                                    }
                                    const utility::timing timer;
                                    request_result r = dynamic_->do_scan_dynamic(timer, request, info);
                                    return r.verdict == request_verdict::block ? r : request_result{};
                                },
                                [&] { return durozed_->blocker().should_block(request, info); },
                            },
                            "analyzer_req::analyze_normal_request - unexpected non blocked verdict",
                            "analyzer_req::analyze_normal_request - unexpected empty response");
    if (blocked.verdict != request_verdict::allow) {
        return blocked;
    }

    request_result result;
    const request_result by_apps =
        sanitation_->apps() ? sanitation_->apps()->should_adapt(request, info) : request_result{};
    const request_result by_enforcer = durozed_->enforcer().should_adapt(request, info);
    if (by_enforcer.verdict == request_verdict::adapted) {
        result = {request_verdict::adapted, by_enforcer.response};
    }
    if (by_apps.verdict == request_verdict::adapted) {
        result = {request_verdict::adapted, by_apps.response};
    }
    return result;
}

request_result analyzer_req::should_block_connect_request(const std::shared_ptr<http::request>& request,
                                                          object_info& info) const
{
    return detail::first_block({
                                   [&] { return categories_->should_block(request, info); },
                                   [&] { return subs_url_->should_block(request, info); },
                                   [&] { return custom_->should_block(request, info); },
                                   [&] { return sanitation_->should_block(request, info); },
                                   [&] { return adult_->should_block(request, info); },
                               },
                               "analyzer_req::should_block_connect_request - unexpected verdict",
                               "analyzer_req::should_block_connect_request - unexpected empty response");
}

request_result analyzer_req::analyze_connect_request(const std::shared_ptr<http::request>& request,
                                                     object_info& info) const
{
    const utility::timing timer;
    request_result blocked = should_block_connect_request(request, info);
    const int mode = sslbump_.bump_mode;

    if (blocked.verdict == request_verdict::block) {
        if ((mode == 1 || mode == 2) && sslbump_.tunnel_block != 0) {
            // Bumping lets Squid show the block page inside the tunnel.
            clear_ssl_bump(*request);
            request->headers.set_header(ssl_bump_header::decision, ssl_bump_header::force);
            info.scan_info = bump_record(*request, timer, category_names(info.categories));
            return {request_verdict::adapted, blocked.response};
        }
        return blocked;
    }

    const char* reason = nullptr;
    if (mode == 1) {
        if (!sslbump_.sslbump) {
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
    if (clear_ssl_bump(*request)) {
        info.scan_info = bump_record(*request, timer, "cleared faked sslbump");
        return {request_verdict::adapted, {}};
    }
    return {};
}

} // namespace br
