/*
 * Looks the lower-cased host up in a custom category database and blocks when the category found
 * is in the policy's blocked set. The check is skipped when that set is empty, the database is
 * absent or the categories flag is off.
 */
#include "request/custom.h"

#include "checks/block.h"
#include "checks/request_url.h"
#include "http/request.h"
#include "lists/custom_lists.h"
#include "policy/policy.h"

namespace br {

custom::custom(std::shared_ptr<const domains::txt::ikernel> custom_db, std::set<std::string> blocked,
               std::shared_ptr<const iresponder> responder)
    : custom_db_(std::move(custom_db)), blocked_(std::move(blocked)), responder_(std::move(responder))
{
}

request_result custom::should_block(const std::shared_ptr<http::request>& request, object_info& info) const
{
    if (blocked_.empty() || (info.scan_flags & scan::categories) == 0 || !request || !custom_db_) {
        return {};
    }
    const utility::timing timer;
    const std::string host = to_lower_ascii(request->get_host());
    if (host.empty()) {
        return {};
    }
    auto verdict = custom_db_->analyze(host);
    // Only a found value of exactly 1 counts as a hit. The category name must equal an entry in
    // blocked_ letter for letter, as no case folding is done here.
    if (verdict.found != 1 || blocked_.count(verdict.result.category) == 0) {
        return {};
    }
    block_reason reason;
    reason.module = module_type::custom_categories;
    reason.result_text = host;
    reason.result_details = std::move(verdict.result.category);
    reason.uri = get_url(request);
    return block_request(*responder_, timer, info, std::move(reason));
}

} // namespace br
