/*
 * Runs one response through the list of checks, first on its headers, then on its partial or full
 * body. The headers step fills the categories and the trusted mark of the record, so it belongs
 * before the body steps that receive the same record. Checks run in the order of
 * default_response_checks, and the first deciding verdict ends the pass.
 */
#include "response/analyzer_resp.h"

#include "http/request.h"
#include "http/response.h"
#include "policy/policy.h"
#include "policy/services.h"

#include <stdexcept>

namespace br {

analyzer_resp::analyzer_resp(const policy& p, const services_ex& services)
    : detector_(services.categories_db, p.recategorized_domains),
      trust_allowed_categories_(p.rule_adult.trust_allowed_categories),
      trusted_categories_(p.rule_adult.trusted_categories), blocked_(p.rule_categories.blocked)
{
    for (const auto& entry : default_response_checks()) {
        checks_.push_back(entry.make(p, services));
    }
}

analyzer_resp::~analyzer_resp()
{
    // Last built first.
    while (!checks_.empty()) {
        // A vector does not promise the order in which it destroys its elements, so they are
        // popped one by one from the back.
        checks_.pop_back();
    }
}

response_result analyzer_resp::analyze(processing_step step, const std::shared_ptr<http::request>& request,
                                       const std::shared_ptr<http::response>& response,
                                       object_info& record) const
{
    switch (step) {
    case processing_step::headers:
        return headers_step(request, response, record);
    case processing_step::partial_body:
        return body_step(true, request, response, record);
    case processing_step::full_body:
        if (!response || !response->body || response->body->empty()) {
            return {response_verdict::unchanged, {}};
        }
        return body_step(false, request, response, record);
    default:
        throw std::runtime_error(
            "processor::analyze_response - unexpected process type requested in process_response()");
    }
}

response_result analyzer_resp::headers_step(const std::shared_ptr<http::request>& request,
                                            const std::shared_ptr<http::response>& response,
                                            object_info& record) const
{
    record.categories = detector_.detect_categories(request);
    for (const auto& check : checks_) {
        auto result = check->on_headers(request, response, record);
        // Only a block ends this step; another verdict is passed over and the next check still
        // runs.
        if (result.verdict == response_verdict::block) {
            return result;
        }
    }
    if ((record.scan_flags & 1) != 0 && response && response->status_code >= 200 &&
        response->status_code <= 299) {
        const std::uint64_t mask = record.categories;
        // Each detected category must be a trusted one and none may be blocked. With trusted bits
        // 0110 and nothing blocked, a mask of 0010 passes, 1010 fails on its top bit, and 0 fails
        // because nothing was detected.
        record.trusted = trust_allowed_categories_ && mask != 0 && (mask & ~trusted_categories_) == 0 &&
                         (mask & blocked_) == 0;
    }
    return {response_verdict::unchanged, {}};
}

response_result analyzer_resp::body_step(bool partial, const std::shared_ptr<http::request>& request,
                                         const std::shared_ptr<http::response>& response,
                                         object_info& record) const
{
    for (const auto& check : checks_) {
        auto result = check->on_body(partial, request, response, record);
        // A wait verdict on a partial body ends the pass too; a full-body step starts again from
        // the first check.
        if (result.verdict != response_verdict::unchanged) {
            return result;
        }
    }
    return {response_verdict::unchanged, {}};
}

} // namespace br
