/*
 * Blocks a request by the category bits already stored in info, then by a URL list. The
 * constructor keeps that list only when the rules ask for it, so a null ctiru_ means the second
 * step is off. Both steps hand a filled block_reason to block_request, and an empty result means
 * that neither matched.
 */
#include "request/categories.h"

#include "checks/block.h"
#include "checks/request_url.h"
#include "engines/category_mapper.h"
#include "http/request.h"
#include "lists/hashed_list.h"
#include "policy/policy.h"

namespace br {

categories::categories(const rule_categories& rules, std::shared_ptr<const iresponder> responder,
                       std::shared_ptr<const blacklist::imatcher> ctiru_list)
    : blocked_(rules.blocked), block_noncategorized_domains_(rules.block_noncategorized_domains),
      block_ctiru_(rules.block_ctiru), responder_(std::move(responder)),
      ctiru_(rules.block_ctiru ? std::move(ctiru_list) : nullptr)
{
}

request_result categories::should_block(const std::shared_ptr<http::request>& request,
                                        object_info& info) const
{
    // The categories flag switches off the URL list as well as the category test.
    if ((info.scan_flags & scan::categories) == 0 || !request) {
        return {};
    }
    const utility::timing timer;
    const std::string& host = request->get_host();
    const std::uint64_t mask = info.categories;
    // An uncategorized host has mask 0, which can never meet blocked_, so it needs its own switch.
    // With blocked_ at 0b0110, a mask of 0b0100 leaves 0b0100 and blocks, while 0b1001 leaves 0
    // and passes.
    if (!host.empty() && ((block_noncategorized_domains_ && mask == 0) || (mask & blocked_) != 0)) {
        block_reason reason;
        reason.module = module_type::categories;
        reason.result_text = host;
        if (mask != 0) {
            ::categories::mapper().serialize(mask, reason.result_details);
        } else {
            reason.result_details = "block_non_categorized";
        }
        reason.uri = get_url(request);
        return block_request(*responder_, timer, info, std::move(reason));
    }
    if (ctiru_) {
        // The list holds URLs without their scheme.
        std::string storage;
        // The view may point into storage, so storage has to outlive every use of url.
        const std::string_view url = url_without_scheme(*request, storage);
        if (!url.empty()) {
            auto outcome = ctiru_->match(url);
            if (outcome.found) {
                block_reason reason;
                reason.module = module_type::ctiru;
                reason.result_details = std::move(outcome.digest);
                reason.uri = std::string(url);
                return block_request(*responder_, timer, info, std::move(reason));
            }
        }
    }
    return {};
}

} // namespace br
