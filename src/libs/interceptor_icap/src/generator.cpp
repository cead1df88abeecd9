/*
 * Builds ICAP answers as strings; sending them is left to the caller. A repack starts with the
 * status line and headers, append_encapsulated then closes the header block and adds the HTTP
 * head, and append_chunk adds the body. Full and forbidden answers also end their body, while
 * partial and preview answers leave it open for chunks that follow. The functions keep no state
 * between calls and read what they need from the message.
 */
#include "generator.h"

#include "http/request.h"
#include "http/response.h"
#include "interceptor_icap/icap_message.h"

#include <halvetra/version.h>

namespace icap {
namespace {

// Ends with its own CRLF, so it can be placed between any two header lines.
const std::string istag_line = std::string("ISTAG: \"") + service_tag + "\"\r\n";

// A null pointer and an empty string both count as no body. Callers rely on this before
// append_chunk, where empty data would end the body.
bool has_body(const std::shared_ptr<std::string>& body)
{
    return body && !body->empty();
}

// The request head that goes out: re-serialised when the filter changed it,
// else exactly as received.
std::string sent_request_head(const icap_message& message)
{
    if (message.request_adapted) {
        std::string h;
        message.body.request->serialize_http_header(h);
        return h;
    }
    // The received bytes go out untouched, so header order, case and spacing survive when nothing
    // was changed.
    return message.body.request->raw_header;
}

// Leaves the header block open: append_encapsulated must follow, because it writes the blank line.
// "Connection: close" is added only when the client's header does not keep the connection alive.
std::string repack_head(const icap_message& message)
{
    std::string out = generator::ok_head(message);
    if (!message.header.keep_connection_alive())
        out += "Connection: close\r\n";
    return out;
}

} // namespace

std::string to_hex(std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    // The loop below yields no digit for zero, and a chunk size line needs one.
    if (n == 0)
        return "0";
    std::string s;
    while (n) {
        // Digits come out lowest first, so each is put in front: 26 gives "a", then "1a"; 4096
        // gives "1000".
        s.insert(s.begin(), digits[n & 0xf]);
        n >>= 4;
    }
    return s;
}

// Five bytes "hello" become "5\r\nhello\r\n". Empty data would give "0\r\n\r\n", the same bytes as
// last_chunk, so the callers rule it out first.
void framing::append_chunk(std::string& out, std::string_view data)
{
    out += to_hex(data.size());
    out += "\r\n";
    out += data;
    out += "\r\n";
}

void framing::append_encapsulated(std::string& out, std::string_view head_entity, const std::string& head,
                                  std::string_view body_entity)
{
    out += "Encapsulated: ";
    if (!head.empty()) {
        out += head_entity;
        out += "=0, ";
    }
    // The body starts where the head ends, so its offset is the head's size in bytes: a 120-byte
    // request head gives "req-hdr=0, req-body=120". With an empty head and no body the line is
    // "null-body=0". The size must be that of the very string appended below, or the client would
    // split head and body at the wrong place.
    out += body_entity;
    out += '=';
    out += std::to_string(head.size());
    out += "\r\n\r\n";
    out += head;
}

std::string generator::ok_head(const icap_message& message)
{
    return "ICAP/1.0 200 OK\r\nServer: " + message.server_text + "\r\n" + istag_line;
}

// Complete by itself: the last "\r\n" is the blank line that ends the headers, and no Encapsulated
// header is written.
std::string generator::generate_continue_transaction(const icap_message& message)
{
    return "ICAP/1.0 100 Continue\r\nServer: " + message.server_text + "\r\n" + istag_line + "\r\n";
}

std::string generator::generate_204_not_interesting(const icap_message& message)
{
    return "ICAP/1.0 204 No Content\r\nServer: " + message.server_text + "\r\n" + istag_line +
           "Encapsulated: null-body=0\r\n\r\n";
}

std::string generator::generate_repack_of_intermediate_body_chunk(const std::shared_ptr<std::string>& data)
{
    // An empty chunk would tell the client that the body is over while more is still to come.
    if (!data || data->empty())
        throw server_error("generator::generate_repack_of_intermediate_body_chunk - unexpected empty chunk");
    std::string out;
    // The 16 spare bytes hold the size digits and the two CRLFs, which take four of them.
    out.reserve(data->size() + 16);
    framing::append_chunk(out, *data);
    return out;
}

// For a body held in memory as a whole: it goes out as a single chunk followed by last_chunk, so
// nothing may be sent after it for this answer.
std::string reqmod_generator::generate_repack_of_full_message(const icap_message& message)
{
    if (!message.body.request)
        throw server_error("reqmod_generator::generate_repack_of_full_message - cannot repack the ICAP "
                           "REQMOD message containing ONLY "
                           "request body");
    const auto head = sent_request_head(message);
    const auto& body = message.body.request->body;
    std::string out = repack_head(message);
    framing::append_encapsulated(out, "req-hdr", head, has_body(body) ? "req-body" : "null-body");
    if (has_body(body)) {
        framing::append_chunk(out, *body);
        out += framing::last_chunk;
    }
    return out;
}

// Announces req-body whatever is held so far and writes no last_chunk. The body stays open: the
// caller continues it with generate_repack_of_intermediate_body_chunk and has to end it with
// framing::last_chunk.
std::string reqmod_generator::generate_repack_of_partial_4096_message(const icap_message& message)
{
    if (!message.body.request)
        throw server_error("reqmod_generator::generate_repack_of_partial_4096_message - cannot repack the "
                           "ICAP REQMOD message "
                           "containing ONLY request body");
    const auto head = sent_request_head(message);
    const auto& body = message.body.request->body;
    std::string out = repack_head(message);
    framing::append_encapsulated(out, "req-hdr", head, "req-body");
    if (has_body(body))
        framing::append_chunk(out, *body);
    return out;
}

// An unchanged request announces what the client's own Encapsulated header named; an adapted one
// also announces a body it holds now. Like the partial form, this writes no last_chunk, so an
// announced body must still be ended by the caller.
std::string reqmod_generator::generate_repack_of_preview_message(const icap_message& message)
{
    if (!message.body.request)
        throw server_error("reqmod_generator::generate_repack_of_preview_message - cannot repack the ICAP "
                           "REQMOD message containing "
                           "ONLY request body");
    const auto head = sent_request_head(message);
    const auto& body = message.body.request->body;
    // The body continues after the preview in every case that reaches here, so
    // an adapted request with an empty preview still announces req-body.
    bool announce_body = message.request_adapted
                             ? (has_body(body) || message.header.has_entity(encapsulated_entity::req_body))
                             : message.header.has_entity(encapsulated_entity::req_body);
    std::string out = repack_head(message);
    framing::append_encapsulated(out, "req-hdr", head, announce_body ? "req-body" : "null-body");
    if (has_body(body))
        framing::append_chunk(out, *body);
    return out;
}

// Answers a request with an HTTP response, hence res-hdr and res-body in place of the request
// entities. The response must be set in the message beforehand. The head is serialised from its
// fields, and "Connection: close" is sent whatever the client asked for.
std::string reqmod_generator::generate_forbidden(const icap_message& message)
{
    const auto& r = message.body.response;
    if (!r)
        throw server_error("reqmod_generator::generate_forbidden - encountered null forbidden response");
    std::string head;
    r->serialize_http_header(head);
    std::string out = generator::ok_head(message);
    out += "Connection: close\r\n";
    // A block response without a body: announce none rather than an empty chunk.
    framing::append_encapsulated(out, "res-hdr", head, has_body(r->body) ? "res-body" : "null-body");
    if (has_body(r->body)) {
        framing::append_chunk(out, *r->body);
        out += framing::last_chunk;
    }
    return out;
}

namespace {

// Takes no message, so an error can be answered even when the request could not be parsed. The
// header block is closed here, and the callers append only the text.
std::string error_head(const char* status)
{
    return std::string(status) + "\r\n" + istag_line + "Service: Vorquell Halvetra " + hv::product_version +
           "\r\nConnection: close\r\nEncapsulated: resp-body=0\r\n\r\n";
}

// An exception with an empty what() still gives the client a readable line.
std::string text_of(const std::exception& e)
{
    std::string what = e.what();
    return what.empty() ? "No addition information provided" : what;
}

} // namespace

std::string error_generator::generate_reply(const protocol_error& e)
{
    return error_head("ICAP/1.0 400 Protocol Error") + "ICAP Protocol error: " + text_of(e) + "\r\n";
}

std::string error_generator::generate_reply(const server_error& e)
{
    return error_head("ICAP/1.0 500 Internal Server Error") + "ICAP Internal Server Error: " + text_of(e) +
           "\r\n\r\n";
}

// The overload is chosen by the static type: a protocol_error caught as std::exception& would land
// here and lose its own status line, so handlers must catch the specific types first.
std::string error_generator::generate_reply(const std::exception& e)
{
    return error_head("ICAP/1.0 400 Standard Exception") + "ICAP Internal Server Error: " + text_of(e) +
           "\r\n\r\n";
}

// For a thrown object that is not a std::exception and so has no text to pass on.
std::string error_generator::generate_reply()
{
    return error_head("ICAP/1.0 400 Unknown Exception") + "ICAP Internal Server Unknown Error: \r\n\r\n";
}

std::string generate_options_reply(const std::string& icap_uri)
{
    std::string out = "ICAP/1.0 200 OK\r\n" + istag_line + "Service: Halvetra " + hv::product_version +
                      "\r\n"
                      "Service-ID: halvetra\r\n";
    // The search is case-sensitive and matches anywhere in the URI; a URI without "/reqmod" is
    // answered as RESPMOD.
    out += icap_uri.find("/reqmod") != std::string::npos ? "Methods: REQMOD\r\n" : "Methods: RESPMOD\r\n";
    out += "Options-TTL: 3600\r\n"
           "Max-Connections: 15000\r\n"
           "Allow: 204\r\n"
           "Preview: 4096\r\n"
           "Transfer-Preview: *\r\n"
           "Encapsulated: null-body=0\r\n"
           "Connection: close\r\n"
           "\r\n";
    return out;
}

} // namespace icap
