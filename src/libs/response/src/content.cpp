/*
 * Applies the administrator's rules on size, media type, charset, file name and file type to
 * successful responses. The first four are judged from the headers, the file type from the first
 * bytes of the body. An empty rule list leaves its engine unset, and an unset engine skips its
 * test. The first rule that matches builds the block answer and ends the step.
 */
#include "response/content.h"

#include "checks/adult.h"
#include "checks/block.h"
#include "checks/request_url.h"
#include "classifiers/timing.h"
#include "engines/content_engines.h"
#include "http/http_parser.h"
#include "http/request.h"
#include "http/response.h"
#include "policy/services.h"

#include <cctype>
#include <cstdint>

namespace br {

namespace {

// A missing response counts as no success, so code behind this test may use the pointer freely.
bool success_status(const std::shared_ptr<http::response>& response)
{
    return response && response->status_code >= 200 && response->status_code <= 299;
}

// Leading white space and a sign allowed, digits up to the first other
// byte, no digits 0; a negative value wraps, so it exceeds every limit, and
// so does one too long for 64 bits.
std::uint64_t read_decimal(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying whether value * 10 + digit still fits. The division rounds
        // down, so the largest 64-bit number itself is still read exactly.
        if (value > (UINT64_MAX - digit) / 10) {
            return UINT64_MAX;
        }
        value = value * 10 + digit;
    }
    // Two's complement negation: "-5" becomes 2^64 - 5, while "-0" stays 0.
    return negative ? (~value + 1) : value;
}

// Only the first text is lowered, so the second must already be in lower case.
bool iequals(const std::string& a, std::string_view b)
{
    return a.size() == b.size() && to_lower_ascii(a) == b;
}

std::string name_from_target(const std::string& target)
{
    const auto query = target.find('?');
    // The query is cut off first, so that a slash inside it is not taken for part of the path:
    // "/a/b.zip?x=/y" gives "b.zip". Without a question mark the whole target is kept, and a path
    // that ends in a slash gives an empty name.
    const std::string_view path = std::string_view(target).substr(0, query);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    return std::string(path.substr(slash + 1));
}

// Gathers the reason for a block, with the URL of the request, and hands it to the shared
// block_response, which gives the final result.
response_result block(const iresponder& responder, const utility::timing& timer,
                      const std::shared_ptr<http::request>& request, object_info& record, module_type module,
                      std::string result_text, std::string result_details = {})
{
    block_reason reason;
    reason.module = module;
    reason.result_text = std::move(result_text);
    reason.result_details = std::move(result_details);
    reason.uri = get_url(request);
    return block_response(responder, timer, record, std::move(reason));
}

} // namespace

// A name given by the response headers wins. The URL is a fallback, used only if the rules allow
// it and the request is present, and then only for application types other than JSON and for FTP
// targets. Other responses have no name, which the callers see as an empty string.
std::string get_filename(bool use_url_as_filename, const std::shared_ptr<http::request>& request,
                         const std::shared_ptr<http::response>& response)
{
    std::string content_type;
    std::string disposition;
    if (response) {
        response->headers.get_header("Content-Type", content_type);
        response->headers.get_header("Content-Disposition", disposition);
    }
    std::string name;
    http::parse_filename(content_type, disposition, name);
    if (!name.empty()) {
        return name;
    }
    if (!use_url_as_filename || !request) {
        return {};
    }
    // A shorter or missing type is no problem here: compare stops at the end of the string and
    // reports a difference.
    if (content_type.compare(0, 12, "application/") == 0) {
        if (iequals(content_type, "application/json")) {
            return {};
        }
        return name_from_target(request->uri);
    }
    if (to_lower_ascii(request->uri.substr(0, 6)) == "ftp://") {
        return name_from_target(request->uri);
    }
    return {};
}

content::content(const rule_files& rules, const services_ex& services)
    : file_names_(rules.file_names), charsets_(rules.charsets), file_types_(rules.file_types),
      content_types_(rules.content_types), use_url_as_filename_(rules.use_url_as_filename),
      max_file_size_(rules.max_file_size)
{
    if (!charsets_.empty()) {
        charset_engine_ = vq::content::factory::get_exact_engine(charsets_);
    }
    if (!content_types_.empty()) {
        content_type_engine_ = vq::content::factory::get_exact_engine(content_types_);
    }
    if (!file_names_.empty()) {
        file_name_engine_ = vq::content::factory::get_regex_engine(file_names_);
    }
    // This engine comes from the services and knows nothing of the rules, so its answer is
    // compared with file_types_ later. The other three engines are built from their own lists.
    if (!file_types_.empty()) {
        file_type_engine_ = services.content_engine;
    }
    responder_ = services.responder;
}

// The tests run in a fixed order: size, media type, charset, file name. A response that breaks
// several rules is therefore reported for the first of them only.
response_result content::process_response_headers(const std::shared_ptr<http::request>& request,
                                                  const std::shared_ptr<http::response>& response,
                                                  object_info& record) const
{
    if ((record.scan_flags & 4) == 0 || !success_status(response)) {
        return {response_verdict::unchanged, {}};
    }
    const utility::timing timer;
    // A limit of 0 means no limit. A response without Content-Length passes, and so does one
    // exactly as long as the limit: with a limit of 1000, "1000" passes and "1001" is blocked.
    if (max_file_size_ != 0) {
        std::string length;
        response->headers.get_header("Content-Length", length);
        if (!length.empty() && read_decimal(length) > max_file_size_) {
            return block(*responder_, timer, request, record, module_type::filesize, length);
        }
    }
    if (content_type_engine_ || charset_engine_) {
        std::string value;
        response->headers.get_header("Content-Type", value);
        std::string media_type;
        std::string charset;
        http::parse_content_type(value, media_type, charset);
        // Header values may come in either case; lowered, "Text/HTML" and "text/html" get the same
        // answer.
        media_type = to_lower_ascii(media_type);
        charset = to_lower_ascii(charset);
        if (content_type_engine_) {
            auto answer = content_type_engine_->analyze(media_type);
            // A non-empty answer means that a rule matched, and it becomes the result text of the
            // block.
            if (!answer.empty()) {
                return block(*responder_, timer, request, record, module_type::content_type,
                             std::move(answer));
            }
        }
        if (charset_engine_) {
            auto answer = charset_engine_->analyze(charset);
            if (!answer.empty()) {
                return block(*responder_, timer, request, record, module_type::charset, std::move(answer));
            }
        }
    }
    if (file_name_engine_) {
        // A response without a file name has nothing for the name rules.
        const std::string name = to_lower_ascii(get_filename(use_url_as_filename_, request, response));
        if (!name.empty()) {
            auto answer = file_name_engine_->analyze(name);
            if (!answer.empty()) {
                return block(*responder_, timer, request, record, module_type::filename, std::move(answer));
            }
        }
    }
    return {response_verdict::unchanged, {}};
}

// Judges the file type from the bytes received so far together with the file name. Without an
// engine or any bytes there is nothing to judge, and the response stays unchanged.
response_result content::process_response_partial_body(const std::shared_ptr<http::request>& request,
                                                       const std::shared_ptr<http::response>& response,
                                                       object_info& record) const
{
    if ((record.scan_flags & 4) == 0 || !success_status(response)) {
        return {response_verdict::unchanged, {}};
    }
    const utility::timing timer;
    if (!file_type_engine_ || !response->body || response->body->empty()) {
        return {response_verdict::unchanged, {}};
    }
    const std::string name = to_lower_ascii(get_filename(use_url_as_filename_, request, response));
    auto [type, score] = file_type_engine_->analyze(name, *response->body);
    // Recognising a type is not enough; it must also be on the administrator's list. If the engine
    // answers "zip" and the list holds only "exe", the response passes. On a block the score goes
    // into the details.
    if (!type.empty() && file_types_.count(type) != 0) {
        return block(*responder_, timer, request, record, module_type::filetype, type, std::to_string(score));
    }
    return {response_verdict::unchanged, {}};
}

} // namespace br
