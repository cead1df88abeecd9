/*
 * Decides whether a request is blocked by running a heuristic scan first and a URL list second;
 * the first hit builds the block answer and ends the check. The constructor fills in a helper when
 * its rule flag is set, and a helper left null later means that its step is skipped. Trust, worked
 * out from the category mask, switches off the scan alone.
 */
#include "request/adult.h"

#include "classifiers/timing.h"
#include "http/request.h"
#include "policy/policy.h"
#include "lists/hashed_list.h"
#include "policy/services.h"
#include "request/block.h"
#include "request/heuristics_analyzer.h"
#include "request/request_url.h"

namespace br {

adult::adult(const rule_adult& rule, std::uint64_t blocked, const services_ex& services)
    : rule_(rule),
      blocked_(blocked),
      responder_(services.responder),
      codecs_(services.codecs)
{
    if (rule_.enable_heuristics) {
        heuristics_ = std::make_shared<heuristics_analyzer>(rule_);
    }
    if (rule_.fulltext_detection_enable) {
        phrases_ = services.phrases;
    }
    // The IWF list is switched by its own loaded flag.
    if (rule_.loaded) {
        iwf_list_ = services.iwf_list;
    }
}

bool adult::is_trusted(std::uint64_t categories) const
{
    // Every category bit must be trusted and none blocked. With trusted 0b0110 and blocked 0b0100,
    // a mask of 0b0010 passes, 0b0011 fails on the lowest bit and 0b0110 fails on the blocked one.
    // Zero is ruled out first, since an empty mask would otherwise pass both bit tests.
    return rule_.trust_allowed_categories && categories != 0 && (categories & ~rule_.trusted_categories) == 0 &&
           (categories & blocked_) == 0;
}

check_result adult::should_block(const std::shared_ptr<http::request>& request, object_info& info) const
{
    if ((info.scan_flags & scan::adult) == 0 || !request) {
        return {};
    }
    const utility::timing timer;
    info.trusted = is_trusted(info.categories);
    if (!info.trusted && heuristics_) {
        auto r = heuristics_->should_block(request, info);
        if (r.blocked) {
            block_reason reason;
            reason.module = module_type::heuristics;
            reason.result_text = std::move(r.score);
            reason.result_details = std::move(r.description);
            reason.uri = get_url(request);
            return block_request(*responder_, timer, info, std::move(reason));
        }
    }
    // Trusted requests are still checked against the IWF list.
    if (iwf_list_) {
        std::string url = get_url(request);
        if (const auto scheme_end = url.find("://"); scheme_end != std::string::npos) {
            url.erase(0, scheme_end + 3);
        }
        if (!url.empty()) {
            auto r = iwf_list_->match(url);
            if (r.found) {
                block_reason reason;
                reason.module = module_type::iwf;
                reason.result_details = std::move(r.digest);
                reason.uri = std::move(url);
                return block_request(*responder_, timer, info, std::move(reason));
            }
        }
    }
    return {};
}

} // namespace br
