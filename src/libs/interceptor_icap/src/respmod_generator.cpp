/*
 * Builds the bytes of RESPMOD answers that carry an HTTP response: the ICAP head lines, the
 * encapsulated response head and, for a whole answer, the body as one chunk followed by the last
 * chunk. The public functions read message.body.response and throw server_error when it is null,
 * so the response has to be in place before they are called. One body test picks the announced
 * entity and decides whether chunks follow; the two must agree, or the receiver would misread
 * where the answer ends.
 */
#include "respmod_generator.h"

#include "errors.h"
#include "generator.h"
#include "http/response.h"
#include "interceptor_icap/icap_message.h"

namespace icap {

namespace {

bool has_body(const http::response& response)
{
    return response.body && !response.body->empty();
}

void append_encapsulated_head(std::string& out, const http::response& response, bool body)
{
    std::string head;
    response.serialize_http_header(head);
    framing::append_encapsulated(out, "res-hdr", head, body ? "res-body" : "null-body");
}

// Callers check has_body first, because a chunk of size zero would itself read as the end of the
// body.
void append_whole_body(std::string& out, const std::string& body)
{
    framing::append_chunk(out, body);
    out += framing::last_chunk;
}

} // namespace

std::string respmod_generator::generate_forbidden(const icap_message& message)
{
    const auto& response = message.body.response;
    if (!response)
        throw server_error("respmod_generator::generate_forbidden - encountered null forbidden response");
    std::string out = generator::ok_head(message);
    // Must come before the encapsulated part, since header lines can no longer be added once the
    // HTTP head has been appended.
    out += "Connection: close\r\n";
    // A block response without a body is framed like the other answers, with
    // null-body, rather than as an empty chunked body.
    const bool body = has_body(*response);
    append_encapsulated_head(out, *response, body);
    if (body)
        append_whole_body(out, *response->body);
    return out;
}

std::string respmod_generator::generate_repack_of_full_message(const icap_message& message)
{
    const auto& response = message.body.response;
    if (!response)
        throw server_error("respmod_generator::generate_repack_of_full_message - encountered null response");
    std::string out = generator::ok_head(message);
    if (!message.header.keep_connection_alive())
        out += "Connection: close\r\n";
    const bool body = has_body(*response);
    append_encapsulated_head(out, *response, body);
    if (body)
        append_whole_body(out, *response->body);
    return out;
}

std::string respmod_generator::generate_repack_of_message_headers(const icap_message& message)
{
    std::string out = generator::ok_head(message);
    if (!message.header.keep_connection_alive())
        out += "Connection: close\r\n";
    const auto& response = message.body.response;
    if (!response)
        throw server_error(
            "respmod_generator::generate_repack_of_message_headers - encountered null forbidden response");
    append_encapsulated_head(out, *response, has_body(*response));
    return out;
}

} // namespace icap
