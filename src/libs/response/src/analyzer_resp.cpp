#include "response/analyzer_resp.h"

#include "http/request.h"
#include "http/response.h"
#include "policy/policy.h"
#include "policy/services.h"
#include "request/adult.h"
#include "response/content.h"
#include "response/html.h"
#include "response/image.h"

#include <stdexcept>

namespace br {

analyzer_resp::analyzer_resp(const policy& p, const services_ex& services)
    : detector_(services.categories_db, p.recategorized_domains),
      trust_allowed_categories_(p.rule_adult.trust_allowed_categories),
      trusted_categories_(p.rule_adult.trusted_categories), blocked_(p.rule_categories.blocked)
{
    content_ = std::make_shared<br::content>(p.rule_files, services);
    image_ = std::make_shared<br::image>(p.rule_adult, services);
    adult_ = std::make_shared<br::adult>(p.rule_adult, p.rule_categories.blocked, services);
    html_ = std::make_shared<br::html>(p, services);
}

response_result analyzer_resp::analyze(processing_step step, const std::shared_ptr<http::request>& request,
                                       const std::shared_ptr<http::response>& response,
                                       object_info& record) const
{
    switch (step) {
    case processing_step::headers:
        return headers_step(request, response, record);
    case processing_step::partial_body:
        return partial_step(request, response, record);
    case processing_step::full_body:
        return full_step(request, response, record);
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
    auto result = content_->process_response_headers(request, response, record);
    if (result.verdict == response_verdict::block) {
        return result;
    }
    if ((record.scan_flags & 1) != 0 && response && response->status_code >= 200 &&
        response->status_code <= 299) {
        const std::uint64_t mask = record.categories;
        record.trusted = trust_allowed_categories_ && mask != 0 && (mask & ~trusted_categories_) == 0 &&
                         (mask & blocked_) == 0;
    }
    return {response_verdict::unchanged, {}};
}

response_result analyzer_resp::partial_step(const std::shared_ptr<http::request>& request,
                                            const std::shared_ptr<http::response>& response,
                                            object_info& record) const
{
    auto result = content_->process_response_partial_body(request, response, record);
    if (result.verdict == response_verdict::block) {
        return result;
    }
    result = adult_->process_response(true, request, response, record);
    if (result.verdict == response_verdict::block || result.verdict == response_verdict::need_full_body) {
        return result;
    }
    result = html_->process_response(true, request, response, record);
    if (result.verdict != response_verdict::unchanged) {
        return result;
    }
    return image_->process_response(true, request, response, record);
}

response_result analyzer_resp::full_step(const std::shared_ptr<http::request>& request,
                                         const std::shared_ptr<http::response>& response,
                                         object_info& record) const
{
    if (!response || !response->body || response->body->empty()) {
        return {response_verdict::unchanged, {}};
    }
    auto result = adult_->process_response(false, request, response, record);
    if (result.verdict == response_verdict::block) {
        return result;
    }
    result = html_->process_response(false, request, response, record);
    if (result.verdict != response_verdict::unchanged) {
        return result;
    }
    return image_->process_response(false, request, response, record);
}

} // namespace br
