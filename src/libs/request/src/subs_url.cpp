/*
 * Runs a request past the filter lists that are switched on and blocks it when one matches.
 * should_block works out the enabled kinds, make_message turns the request into what the scanner
 * reads, and the scanner reports the list, the filter and the matched kinds. Those kinds choose
 * the module named in the block, and the request headers may turn the answer from a page into an
 * image.
 */
#include "request/subs_url.h"

#include "adblock/scanner.h"
#include "checks/block.h"
#include "checks/request_url.h"
#include "http/request.h"
#include "request/browser_expects_image.h"
#include "uri/ascii_case.h"

namespace br {

subs_url::subs_url(const policy& p, std::shared_ptr<const iresponder> responder,
                   std::shared_ptr<zradb::url_scanner> scanner)
    : responder_(std::move(responder)), scanner_(std::move(scanner)), block_ads_(p.block_ads),
      protect_privacy_(p.protect_privacy), hide_yt_comments_(p.hide_yt_comments),
      hide_yt_suggestions_(p.hide_yt_suggestions), hide_yt_other_(p.hide_yt_other),
      replace_with_image_(p.replace_with_image), apply_replace_heuristics_(p.apply_replace_heuristics)
{
}

zradb::http_message subs_url::make_message(const http::request& request)
{
    zradb::http_message message;
    message.host = request.get_host();
    message.url = construct_url_from_request(request.method, request.uri, message.host);
    request.headers.get_header("Referer", message.referer);
    // A Referer given as a bare host and path gets a scheme, so the scanner receives a full URL.
    if (!message.referer.empty() && !is_prefixed_with_schema(message.referer)) {
        message.referer = "http://" + message.referer;
    }
    request.headers.get_header("Accept", message.accept);
    const auto requested_with = http::find_header(request.headers.entries, "X-Requested-With");
    // A missing header makes this false; the iterator is compared with the end before it is read.
    message.xml_http_request = requested_with != request.headers.entries.end() &&
                               protocol::equals_lower_ascii(requested_with->value, "xmlhttprequest");
    return message;
}

request_result subs_url::should_block(const std::shared_ptr<http::request>& request, object_info& info) const
{
    zradb::list_kinds enabled;
    // The ad and privacy lists need both the policy switch and their scan flag, while the three yt
    // kinds follow the policy alone and stay on whatever the flags say.
    enabled.set(zradb::adblock_kind, block_ads_ && (info.scan_flags & scan::adblock) != 0);
    enabled.set(zradb::privacy_kind, protect_privacy_ && (info.scan_flags & scan::privacy) != 0);
    enabled.set(zradb::yt_comments_kind, hide_yt_comments_);
    enabled.set(zradb::yt_suggestions_kind, hide_yt_suggestions_);
    enabled.set(zradb::yt_other_kind, hide_yt_other_);
    if (enabled.none() || !request || !scanner_) {
        return {};
    }
    const utility::timing timer;
    const zradb::http_message message = make_message(*request);
    zradb::list_kinds matched;
    auto [list_name, filter] = scanner_->scan(enabled, message, matched);
    if (list_name.empty()) {
        return {};
    }
    block_reason reason;
    // When several kinds match, the first test that holds names the module: ads before privacy,
    // and privacy before the yt kinds.
    if (matched.test(zradb::adblock_kind)) {
        reason.module = module_type::adblock;
    } else if (matched.test(zradb::privacy_kind)) {
        reason.module = module_type::privacy;
    } else if (matched.test(zradb::yt_comments_kind) || matched.test(zradb::yt_suggestions_kind) ||
               matched.test(zradb::yt_other_kind)) {
        reason.module = module_type::apps;
    }
    reason.result_text = std::move(list_name);
    reason.result_details = std::move(filter);
    reason.uri = message.url;

    auto answer = block_answer::page;
    // With replacement on, a request whose headers suggest an image gets a replacement image;
    // others still get the block page.
    if (replace_with_image_) {
        std::string host, accept, user_agent;
        request->headers.get_header("Host", host);
        request->headers.get_header("Accept", accept);
        request->headers.get_header("User-Agent", user_agent);
        if (browser_expects_image(request->uri, host, accept, user_agent, apply_replace_heuristics_)) {
            answer = block_answer::replacement_image;
        }
    }
    return block_request(*responder_, timer, info, std::move(reason), answer);
}

} // namespace br
