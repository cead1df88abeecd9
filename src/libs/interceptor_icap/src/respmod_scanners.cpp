// Response side of the scanners: maps the engine's response verdicts to ICAP
// actions, and decodes / re-encodes the body around the full-body scan.
#include "errors.h"
#include "http/content_encoder.h"
#include "http/response.h"
#include "interceptor_icap/icap_message.h"
#include "kernel_daemon/predefined_paths.h"
#include "policy/processors.h"
#include "scan_result.h"

namespace icap {

namespace {

std::string temporary_folder()
{
    return zr::predefined_paths().get_temp_path();
}

} // namespace

// Runs the engine on the response head alone. The step accepts just block and unchanged; the
// remaining verdicts leave the switch and end in the throw.
action headers_scanner::scan_response_impl(std::shared_ptr<br::iprocessor> processor,
                                           icap_message& message) const
{
    auto result = processor->process_response(br::processing_step::headers, message.body.request,
                                              message.body.response, message.info);
    switch (result.verdict) {
    case br::response_verdict::block:
        // The engine's block response replaces the one received, because generate_forbidden later
        // serialises whatever message.body.response holds.
        message.body.set_response(result.response);
        return action::generate_artificial_response;
    case br::response_verdict::unchanged:
        return action::pass_unmodified;
    case br::response_verdict::rewritten:      // no body to rewrite at the header step
    case br::response_verdict::need_full_body: // only the partial step may ask
        break;
    }
    throw server_error(
        "basic_scanner::scan_response_impl - unexpected request_action returned from process_request");
}

// Scans the body bytes collected so far, which may be a preview or the first part of a longer
// body. The message keeps those bytes, so a later scan can work on them together with the rest.
action partial_body_scanner::scan_response_impl(std::shared_ptr<br::iprocessor> processor,
                                                icap_message& message) const
{
    auto result = processor->process_response(br::processing_step::partial_body, message.body.request,
                                              message.body.response, message.info);
    switch (result.verdict) {
    case br::response_verdict::rewritten:
        return action::pass_adapted;
    case br::response_verdict::block:
        message.body.set_response(result.response);
        return action::generate_artificial_response;
    case br::response_verdict::unchanged:
        return action::pass_unmodified;
    // The scanning state reacts to this action by collecting the rest of the body instead of
    // answering.
    case br::response_verdict::need_full_body:
        return action::need_more_data_for_analyzis;
    }
    throw server_error("partial_body_scanner::scan_response_impl - unexpected request_action returned "
                       "from process_request");
}

// Does not call the engine or touch the message, so the response keeps the body it had.
action limited_body_scanner::scan_response_impl(std::shared_ptr<br::iprocessor>, icap_message&) const
{
    return action::pass_unmodified;
}

// Lets the engine see a decoded body while the message can still go out encoded. The decoded
// string is put into the shared response before the call; afterwards the verdict decides whether
// the received bytes are put back, the new body is packed again, or the whole response is
// replaced.
action full_body_scanner::scan_response_impl(std::shared_ptr<br::iprocessor> processor,
                                             icap_message& message) const
{
    // This pointer shares the object held by the message, so changes to response->body here are
    // what the answer generator later sends.
    const auto response = message.body.response;
    // Keeps the received, still encoded string alive while response->body points to the decoded
    // one.
    const std::shared_ptr<std::string> kept_body = response ? response->body : nullptr;
    const std::shared_ptr<std::string> decoded = response ? unpack_response(response) : nullptr;
    if (decoded)
        response->body = decoded;

    auto result = processor->process_response(br::processing_step::full_body, message.body.request, response,
                                              message.info);
    switch (result.verdict) {
    // The body swap needs no undoing here, because the message stops using the old response.
    case br::response_verdict::block:
        message.body.set_response(result.response);
        return action::generate_artificial_response;
    case br::response_verdict::unchanged:
        // The encoded bytes go out as they came, never a re-compressed copy.
        if (decoded)
            response->body = kept_body;
        return action::pass_unmodified;
    case br::response_verdict::rewritten: {
        // A rewrite may leave no body at all; an empty string stands in so that the size below can
        // be taken.
        if (!response->body)
            response->body = std::make_shared<std::string>();
        // Packs again only what was decoded above. A body that went to the engine as received
        // keeps its Content-Encoding header untouched. If packing yields null, the plain body is
        // sent and the header is removed, since it would otherwise name a coding the bytes do not
        // have.
        if (decoded) {
            std::string encoding;
            response->headers.get_header("Content-Encoding", encoding);
            auto packed = pack_body(encoding, response->body);
            if (packed)
                response->body = packed;
            else
                response->headers.del_header("Content-Encoding");
        }
        // Set after packing, as the length must count the bytes that are sent: a rewritten body of
        // 500 bytes that packs to 200 gets "200".
        response->headers.set_header("Content-Length", std::to_string(response->body->size()));
        return action::pass_adapted;
    }
    case br::response_verdict::need_full_body: // the whole body is already here
        break;
    }
    throw server_error("full_body_scanner::scan_response_impl - unexpected request_action returned from "
                       "process_response");
}

// Returns the decoded body, or null when there is no body, the coding is not handled or no codec
// is available. The caller takes null as "scan the bytes as received", not as an error. A value
// such as "gzip, br" fails the exact comparison and so gives null.
std::shared_ptr<std::string>
full_body_scanner::unpack_response(std::shared_ptr<http::response> response) const
{
    if (!response || !response->body)
        return nullptr;
    std::string encoding;
    response->headers.get_header("Content-Encoding", encoding);
    // Only a single coding, written exactly so, is decoded; anything else goes
    // to the engine as received.
    if (encoding != "gzip" && encoding != "br")
        return nullptr;
    auto codec = http::content_encoder_factory::get_instance(encoding, temporary_folder());
    if (!codec)
        return nullptr;
    return codec->unpack(response->body);
}

// Counterpart of unpack_response. Null tells the caller to send the body unpacked and drop the
// Content-Encoding header.
std::shared_ptr<std::string> full_body_scanner::pack_body(const std::string& encoding,
                                                          std::shared_ptr<std::string> body) const
{
    if (!body)
        return nullptr;
    auto codec = http::content_encoder_factory::get_instance(encoding, temporary_folder());
    if (!codec)
        return nullptr;
    return codec->pack(body);
}

} // namespace icap
