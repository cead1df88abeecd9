/*
 * Decides whether a request or a response body is blocked as adult content. The constructor keeps
 * only the matchers the rule switches on, so an empty pointer means that check is off. Requests go
 * through the heuristics, unless trusted, and then the IWF list. Responses are sorted by type,
 * size and encoding into pass, wait or scan, and scanned text is first brought to UTF-8. Hits end
 * in the shared block procedure, which also records them in the object info.
 */
#include "checks/adult.h"

#include "checks/block.h"
#include "checks/heuristics_analyzer.h"
#include "checks/request_url.h"
#include "classifiers/phrase_matcher.h"
#include "classifiers/timing.h"
#include "http/http_parser.h"
#include "http/request.h"
#include "http/response.h"
#include "lists/hashed_list.h"
#include "localization/factory.h"
#include "policy/policy.h"
#include "policy/services.h"
#include "uri/ascii_case.h"

#include <charconv>

namespace br {

namespace {

bool starts_with(const std::string& text, std::string_view prefix)
{
    // A text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

response_result pass(response_verdict verdict)
{
    return {verdict, {}};
}

} // namespace

void lower_ascii_in_place(std::string& text)
{
    protocol::lower_ascii(text);
}

bool categories_trusted(const rule_adult& rule, std::uint64_t blocked, std::uint64_t mask)
{
    // With trusted bits 0110, mask 0010 passes and 1010 fails on its top bit. Mask 0 needs its own
    // test, because a host without categories would pass both bit tests.
    return rule.trust_allowed_categories && mask != 0 && (mask & ~rule.trusted_categories) == 0 &&
           (mask & blocked) == 0;
}

std::uint64_t get_approximate_length(const std::shared_ptr<http::response>& response)
{
    if (!response) {
        return 0;
    }
    std::string value;
    response->headers.get_header("Content-Length", value);
    std::uint64_t length = 0;
    if (!value.empty()) {
        // The whole value must be a number; "-n" wraps like an unsigned cast.
        std::string_view digits = value;
        bool negative = false;
        // from_chars accepts no plus sign, and no minus sign for unsigned types, so the sign is
        // taken off first. "-5" ends up as 2^64 - 5, which counts as a huge length.
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // Rejects a lone sign, trailing characters as in "12abc", and numbers over 64 bits; length
        // then stays 0.
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
            length = negative ? (~number + 1) : number;
        }
    }
    // Reached with 0 for a missing, malformed or literal zero header alike, so the held body
    // decides in all three cases.
    if (length == 0 && response->body) {
        length = response->body->size();
    }
    return length;
}

adult::adult(const rule_adult& rule, std::uint64_t blocked, const services_ex& services)
    : rule_(rule), blocked_(blocked), responder_(services.responder), codecs_(services.codecs)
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
    return categories_trusted(rule_, blocked_, categories);
}

request_result adult::should_block(const std::shared_ptr<http::request>& request, object_info& info) const
{
    if ((info.scan_flags & scan::adult) == 0 || !request) {
        return {};
    }
    const utility::timing timer;
    // Stored in the info as well as used here; it is left as it was when the adult flag is off or
    // there is no request.
    info.trusted = is_trusted(info.categories);
    if (!info.trusted && heuristics_) {
        auto r = heuristics_->should_block(request, info);
        if (r.blocked) {
            block_reason reason;
            reason.module = module_type::heuristics;
            reason.result_text = std::move(r.score);
            reason.result_details = std::move(r.description);
            reason.uri = get_url(request);
            // Returns before the IWF list is consulted, so a request that both would block is
            // reported as heuristics.
            return block_request(*responder_, timer, info, std::move(reason));
        }
    }
    // Trusted requests are still checked against the IWF list.
    if (iwf_list_) {
        // Must outlive url, which may be a view into it.
        std::string storage;
        const std::string_view url = url_without_scheme(*request, storage);
        if (!url.empty()) {
            auto r = iwf_list_->match(url);
            if (r.found) {
                block_reason reason;
                reason.module = module_type::iwf;
                reason.result_details = std::move(r.digest);
                // This URL has no scheme, unlike the one the heuristics branch reports through
                // get_url.
                reason.uri = std::string(url);
                return block_request(*responder_, timer, info, std::move(reason));
            }
        }
    }
    return {};
}

response_result adult::process_response(bool partial, const std::shared_ptr<http::request>& request,
                                        const std::shared_ptr<http::response>& response,
                                        object_info& record) const
{
    // Only 2xx answers are examined, so redirects and error pages pass without a scan.
    if ((record.scan_flags & 1) == 0 || !response || response->status_code < 200 ||
        response->status_code > 299) {
        return pass(response_verdict::unchanged);
    }
    const utility::timing timer;
    std::string content_type;
    std::string content_encoding;
    response->headers.get_header("Content-Type", content_type);
    response->headers.get_header("Content-Encoding", content_encoding);
    std::string media_type;
    std::string charset;
    http::parse_content_type(content_type, media_type, charset);
    lower_ascii_in_place(media_type);

    const bool html = media_type == "text/html";
    if (!starts_with(media_type, "text/plain") && !starts_with(media_type, "text/html") &&
        media_type != "application/json" && media_type != "application/xhtml+xml") {
        return pass(response_verdict::unchanged);
    }
    const bool skip = is_trusted(record.categories) || !phrases_;
    // Uses the stated length when there is one, so a partial body is judged by its final size and
    // not by the bytes received so far.
    const bool within = get_approximate_length(response) <= rule_.fulltext_detection_maximum_size;
    const bool encoded = content_encoding.find("gzip") != std::string::npos ||
                         content_encoding.find("br") != std::string::npos;

    // No scan at all: wait for the full body only when it will be scanned then.
    response_verdict after_scan = response_verdict::unchanged;
    // Within the limit, a partial plain text is scanned now and, if not blocked, asked for in full
    // and scanned again. Partial HTML or compressed data waits without a scan. A partial body is
    // also waited for when this check has nothing to scan.
    if (within) {
        if (skip) {
            return pass(partial ? response_verdict::need_full_body : response_verdict::unchanged);
        }
        if (!partial) {
            if (html) {
                return pass(response_verdict::unchanged); // the HTML check scans the page text
            }
        } else {
            if (encoded || html) {
                return pass(response_verdict::need_full_body);
            }
            after_scan = response_verdict::need_full_body;
        }
    } else {
        // Over the limit the full body is never requested: a partial body is scanned as it stands,
        // HTML included, unless it is compressed.
        if (skip || (partial && encoded)) {
            return pass(response_verdict::unchanged);
        }
    }

    std::string text;
    encode_body(media_type, charset, response->body, text);
    // Comes after decoding, because in a charset such as UTF-16 a byte in the A to Z range need
    // not be a letter.
    lower_ascii_in_place(text);
    // Text that is empty or could not be decoded is not scanned and gets the same verdict as text
    // without a hit.
    if (!text.empty()) {
        auto r = phrases_->match(text);
        // Reaching the maximum is enough: with a maximum of 100, weight 100 blocks and 99 does
        // not.
        if (r.weight >= rule_.fulltext_detection_maximum_weight) {
            block_reason reason;
            reason.module = module_type::phrases;
            reason.result_text = std::to_string(r.weight);
            reason.result_details = std::move(r.description);
            reason.uri = get_url(request);
            return block_response(*responder_, timer, record, std::move(reason));
        }
    }
    return pass(after_scan);
}

// Converts in two steps, from the charset to the codec's wide form and from there to UTF-8. out is
// written only on success, so the caller must pass it in empty to recognise a failure.
void adult::encode_body(const std::string& /*media_type*/, const std::string& charset,
                        const std::shared_ptr<std::string>& body, std::string& out) const
{
    if (!body || body->empty()) {
        return;
    }
    // A missing charset is taken as UTF-8, and the bytes are copied without checking that they are
    // valid.
    if (charset.empty() || to_lower_ascii(charset) == "utf-8") {
        out = *body;
        return;
    }
    const auto source = codecs_->get_codec(charset);
    const auto utf8 = codecs_->get_codec("utf-8");
    if (!source || !utf8) {
        return;
    }
    const auto wide = source->decode(body->data(), body->size());
    if (!wide || wide->empty()) {
        return;
    }
    if (auto bytes = utf8->encode(wide->data(), wide->size())) {
        out = std::move(*bytes);
    }
}

} // namespace br
