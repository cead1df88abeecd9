/*
 * Matches requests against the configured HTTP rules and blocks those that hit one. The
 * constructor obtains one engine for the rules; should_block tests the http flag, and
 * process_blacklist puts the request into the form the engine compares and turns a returned rule
 * into a block.
 */
#include "request/sanitation.h"

#include "checks/adult.h"
#include "checks/block.h"
#include "checks/request_url.h"
#include "http/request.h"
#include "lists/request_rules.h"
#include "policy/policy.h"
#include "policy/rule_loader.h"

namespace br {

namespace {

// Changes only the bytes a to z, whatever the locale, so other bytes pass through unchanged.
std::string to_upper_ascii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

} // namespace

// The rule loader and process_blacklist get the same ignore_case setting and have to agree on it.
sanitation::sanitation(bool ignore_case, const rule_http& rules, std::shared_ptr<const iresponder> responder,
                       std::shared_ptr<const br::apps> adapter)
    : ignore_case_(ignore_case),
      engine_(zrhttpb::bl::engine_factory::get_engine(std::make_shared<rule_loader>(ignore_case, rules))),
      responder_(std::move(responder)), apps_(std::move(adapter))
{
}

request_result sanitation::should_block(const std::shared_ptr<http::request>& request,
                                        object_info& info) const
{
    if ((info.scan_flags & scan::http) == 0 || !request) {
        return {};
    }
    const utility::timing timer;
    auto result = process_blacklist(timer, request, info);
    if (result.verdict != request_verdict::block) {
        return {};
    }
    return result;
}

request_result sanitation::process_blacklist(const utility::timing& timer,
                                             const std::shared_ptr<http::request>& request,
                                             object_info& info) const
{
    zrhttpb::bl::item item;
    // The host is always lower-cased and goes into the URL, so it must be set before the URL is
    // built. The rest of the URL and the User-Agent change case only under ignore_case_.
    item.host = to_lower_ascii(request->get_host());
    item.method = to_upper_ascii(request->method);
    item.url = construct_url_from_request(request->method, request->uri, item.host);
    request->headers.get_header("User-Agent", item.user_agent);
    if (ignore_case_) {
        lower_ascii_in_place(item.url);
        lower_ascii_in_place(item.user_agent);
    }
    std::string rule = engine_->analyze(item);
    if (rule.empty()) {
        return {};
    }
    block_reason reason;
    reason.module = module_type::sanitation;
    reason.result_text = std::move(rule);
    // The block reports the URL as it was matched, so it is lower-cased when case is ignored.
    reason.uri = std::move(item.url);
    return block_request(*responder_, timer, info, std::move(reason));
}

} // namespace br
