/*
 * Takes one REQMOD transaction from the encapsulated HTTP head to the answer, one `sub_state` step
 * per call. A step returns false when it has only moved on and the next step can work with the
 * bytes in hand, and true once it has started a read or a write. The head is parsed and scanned
 * first; a body then goes through the preview path or the path without preview. Each path ends in
 * a full scan when the whole body has arrived, or in a partial scan after which the direct pump
 * state takes over the rest. What the steps share lives in the connection: `input`, `output` and
 * `message`.
 */
#include "connection.h"
#include "errors.h"
#include "generator.h"
#include "history_wrapper.h"
#include "http/http_parser.h"
#include "interceptor_icap/chunking.h"
#include "interceptor_icap/sizes.h"
#include "scan_result.h"
#include "states.h"
#include "transaction_steps.h"

namespace icap {
namespace {

// Gives 0 while there is no request or its body has not been created, so callers can compare sizes
// without testing pointers.
std::size_t body_size(const icap_message& m)
{
    return (m.body.request && m.body.request->body) ? m.body.request->body->size() : 0;
}

} // namespace

bool connection_state_reqmod::handle_read()
{
    switch (sub_state) {
    case reqmod_step::wait_for_request_headers:
        return handle_wait_for_request_headers();
    case reqmod_step::recieved_request_headers:
        return handle_recieved_request_headers();
    case reqmod_step::scan_request_headers:
        return scan_request_headers();
    case reqmod_step::wait_for_request_body:
        return handle_wait_for_request_body();
    case reqmod_step::recieving_preview_body:
        return handle_recieving_preview_body();
    case reqmod_step::scan_preview:
        return scan_preview_of_request();
    case reqmod_step::first4096bytes_body:
        return handle_first4096bytes_body();
    case reqmod_step::scan_first4096_bytes:
        return scan_first4096_bytes_of_request();
    case reqmod_step::scan_fully_recieved:
        return scan_fully_recieved_request();
    case reqmod_step::sending_continue_before_pump: // waits for a write, not a read
        break;
    }
    throw server_error("connection_state_reqmod::handle_read - unexpected call");
}

// Only the step after "100 Continue" waits for a write in this state. The other writes are started
// together with a change to the finished, forbidden or direct pump state.
bool connection_state_reqmod::handle_write()
{
    if (sub_state == reqmod_step::sending_continue_before_pump)
        return handle_sending_continue_transaction_before_direct_pump();
    throw server_error("connection_state_reqmod::handle_write - invalid internal sub state encountered");
}

// Writes `text` and moves to the finished (or forbidden) state.
bool connection_state_reqmod::answer(std::string text, bool finished)
{
    auto& c = connection;
    // The text goes into the connection's `output` first, as the write calls take no argument and
    // send what is there.
    c.output = std::move(text);
    if (finished)
        c.async_write_bytes_to_network();
    else
        c.async_write_last_answer();
    if (finished)
        c.set_state(std::make_shared<connection_state_finished>(c));
    else
        c.set_state(std::make_shared<connection_state_forbidden>(c));
    return true;
}

// The answer goes out first and the transaction is recorded after it: the
// activity event is not on the peer's path. An answer that cannot be made
// is recorded all the same, before its error answer.
bool connection_state_reqmod::answer_then_record(std::string (*make)(const icap_message&), bool finished,
                                                 const scan_result& result)
{
    auto& c = connection;
    std::string text;
    try {
        text = make(c.message);
    } catch (...) {
        // The catch covers only the making of the text. Once the text exists, recording is left to
        // the call after answer(), so a transaction is not recorded twice.
        c.history->save_history(c.message, result);
        throw;
    }
    answer(std::move(text), finished); // may replace this state: only `c` is used below
    c.history->save_history(c.message, result);
    return true;
}

bool connection_state_reqmod::handle_wait_for_request_headers()
{
    const auto& h = connection.message.header;
    // Whether a body follows is not looked at here: scan_request_headers() asks for it once the
    // head has been judged.
    if (h.has_entity(encapsulated_entity::req_hdr)) {
        sub_state = reqmod_step::recieved_request_headers;
        return false;
    }
    if (h.has_entity(encapsulated_entity::req_body))
        throw server_error("connection_state_reqmod::handle_wait_for_request_headers - REQMOD adaptation of "
                           "ONLY request body is not "
                           "implemented");
    throw protocol_error("connection_state_reqmod::handle_wait_for_request_headers - neither request headers "
                         "not request body found in "
                         "REQMOD icap message");
}

bool connection_state_reqmod::handle_recieved_request_headers()
{
    auto& c = connection;
    const auto head = steps::take_head(c.input);
    // The head is not complete yet. `sub_state` stays as it is, so the next read comes back to
    // this step and tries again with more input.
    if (!head) {
        c.async_read_some_bytes_from_network();
        return true;
    }
    auto request = http::request_factory::construct(*head);
    if (!request)
        throw protocol_error("connection_state_reqmod::handle_recieved_request_headers - cannot parse HTTP "
                             "request from ICAP message");
    c.message.body.request = std::move(request);
    sub_state = reqmod_step::scan_request_headers;
    return false;
}

bool connection_state_reqmod::scan_request_headers()
{
    auto& c = connection;
    auto result = headers_scanner().scan_request(c.processors, c.message);
    switch (result.verdict) {
    case action::pass_unmodified:
    case action::pass_adapted: {
        // Remembered for the later body steps: a 204 tells the client to go on with its own copy
        // of the request, which would lose the adaptation.
        if (result.verdict == action::pass_adapted)
            c.message.request_adapted = true;
        // With a body to come, nothing is answered or recorded yet; the body scans record their
        // own result. A forbidding verdict does not get here, so it is answered without waiting
        // for the body.
        if (c.message.header.has_entity(encapsulated_entity::req_body)) {
            sub_state = reqmod_step::wait_for_request_body;
            return false;
        }
        // Without a body the ICAP message ends with the HTTP head, so leftover bytes break the
        // protocol. The scan has already been made, so its result is recorded before the error is
        // thrown.
        if (!c.input.empty()) {
            c.history->save_history(c.message, result);
            throw protocol_error(
                "connection_state_reqmod::scan_request_headers - additional data found after null-body");
        }
        // A 204 needs both an unchanged request and a client that sent "Allow: 204"; otherwise the
        // full message is sent back.
        if (result.verdict == action::pass_unmodified && c.message.header.allow_204())
            return answer_then_record(generator::generate_204_not_interesting, true, result);
        return answer_then_record(reqmod_generator::generate_repack_of_full_message, true, result);
    }
    case action::generate_artificial_response:
        // Passing false for `finished` sends this as the connection's last answer and moves to the
        // forbidden state.
        return answer_then_record(reqmod_generator::generate_forbidden, false, result);
    default:
        throw server_error("connection_state_reqmod::scan_request_headers - unexpected scan verdict from "
                           "REQMOD headers scanner");
    }
}

bool connection_state_reqmod::handle_wait_for_request_body()
{
    // The presence of the header decides, not its value: "Preview: 0" also takes the preview path.
    sub_state = connection.message.header.headers.count("Preview") ? reqmod_step::recieving_preview_body
                                                                   : reqmod_step::first4096bytes_body;
    return false;
}

bool connection_state_reqmod::handle_recieving_preview_body()
{
    auto& c = connection;
    // Chunks stay in `input` until the terminal one is there, and each call collects them again
    // from the start. The body is therefore appended once, when the preview is complete.
    auto collected = chunking::collector::collect(c.input);
    if (!collected.found) {
        c.async_read_some_bytes_from_network();
        return true;
    }
    // Both flags mark the end of the preview. "0; ieof" says that the preview was the whole body,
    // while a plain zero chunk says that the client waits for an answer before it sends more.
    bool ieof = false, zero = false;
    for (const auto& ch : collected.chunks) {
        if (ch.has_ieof())
            ieof = true;
        if (ch.is_last())
            zero = true;
    }
    if (!ieof && !zero) {
        c.async_read_some_bytes_from_network();
        return true;
    }
    c.message.body.request->append_to_body(unchunk(collected.chunks));
    auto preview = c.message.header.headers.find("Preview");
    if (preview == c.message.header.headers.end())
        throw std::runtime_error(
            "icap_message - unable to find the preview size as no Preview header is found");
    // A shorter preview is fine, a longer one is not: with "Preview: 1024", 1024 bytes pass and
    // 1025 throw.
    if (steps::parse_preview_size(preview->second, '\'') < body_size(c.message))
        throw protocol_error("connection_state_reqmod::handle_recieving_preview_body - received more preview "
                             "data than specified in the "
                             "Preview ICAP header");
    // After its preview the client has to wait for the answer, so nothing may be left once the
    // collected chunks are removed.
    c.input.erase(0, collected.consumed);
    if (!c.input.empty())
        throw protocol_error("connection_state_reqmod::handle_recieving_preview_body - additional data found "
                             "after Preview of HTTP request "
                             "body");
    // With ieof there is nothing to continue with, so the full scan runs and "100 Continue" is
    // skipped.
    sub_state = ieof ? reqmod_step::scan_fully_recieved : reqmod_step::scan_preview;
    return false;
}

bool connection_state_reqmod::scan_preview_of_request()
{
    auto& c = connection;
    auto result = partial_body_scanner().scan_request(c.processors, c.message);
    // The partial scanner may not block or adapt here; any verdict but pass_unmodified is treated
    // as an internal error.
    if (result.verdict != action::pass_unmodified)
        throw server_error(
            "connection_state_reqmod::scan_preview_of_request - unexpected scan result from partial scanner");
    c.history->save_history(c.message, result);
    // This 204 ends the transaction after the preview, so the client need not send the rest of the
    // body. An adapted request cannot use it and goes on with "100 Continue".
    if (!c.message.request_adapted && c.message.header.allow_204())
        return answer(generator::generate_204_not_interesting(c.message), true);
    c.output = generator::generate_continue_transaction(c.message);
    // handle_write() accepts only this step, so it is set before the write is started.
    sub_state = reqmod_step::sending_continue_before_pump;
    c.async_write_interim_to_network();
    return true;
}

bool connection_state_reqmod::handle_sending_continue_transaction_before_direct_pump()
{
    auto& c = connection;
    // Sent only now that the "100 Continue" is out: the real answer starts with the head and the
    // preview bytes, and the direct pump state handles what the client sends next.
    c.output = reqmod_generator::generate_repack_of_preview_message(c.message);
    c.async_write_bytes_to_network();
    c.set_state(std::make_shared<connection_state_direct_pump>(c));
    return true;
}

bool connection_state_reqmod::handle_first4096bytes_body()
{
    auto& c = connection;
    auto collected = chunking::collector::collect(c.input);
    if (!collected.found) {
        c.async_read_some_bytes_from_network();
        return true;
    }
    bool zero = false;
    for (const auto& ch : collected.chunks) {
        // The ieof extension has a meaning only at the end of a preview, and this path is taken
        // when no Preview header was sent.
        if (ch.has_ieof())
            throw protocol_error("connection_state_reqmod::handle_first4096bytes_body - received ;ieof "
                                 "indicator for a ICAP message without "
                                 "Preview");
        if (ch.is_last())
            zero = true;
    }
    // Unlike the preview step, this one appends and erases on each call, so the body grows over
    // several reads and no chunk is counted twice.
    c.message.body.request->append_to_body(unchunk(collected.chunks));
    c.input.erase(0, collected.consumed);
    // Tested before the size, so a body that has ended gets the full scan however long it is.
    if (zero) {
        if (!c.input.empty())
            throw protocol_error("additional data found after end of NOT PREVIEWED body");
        sub_state = reqmod_step::scan_fully_recieved;
        return false;
    }
    // A body of exactly first_body_bytes still reads on, as the zero chunk may be next; one byte
    // more goes to the partial scan.
    if (body_size(c.message) <= sizes::first_body_bytes) {
        c.async_read_some_bytes_from_network();
        return true;
    }
    sub_state = reqmod_step::scan_first4096_bytes;
    return false;
}

bool connection_state_reqmod::scan_first4096_bytes_of_request()
{
    auto& c = connection;
    auto result = partial_body_scanner().scan_request(c.processors, c.message);
    if (result.verdict != action::pass_unmodified)
        throw server_error("connection_state_reqmod::scan_first4096_bytes_of_request - unexpected scan "
                           "result from partial scanner");
    c.history->save_history(c.message, result);
    // There is no 204 branch here, even for an unadapted request: the stored start of the body is
    // sent back and the direct pump state takes over.
    c.output = reqmod_generator::generate_repack_of_partial_4096_message(c.message);
    c.async_write_bytes_to_network();
    c.set_state(std::make_shared<connection_state_direct_pump>(c));
    return true;
}

// Reached from a preview that ended with ieof and from a body without preview whose zero chunk has
// arrived; in both cases the message holds the whole body.
bool connection_state_reqmod::scan_fully_recieved_request()
{
    auto& c = connection;
    auto result = full_body_scanner().scan_request(c.processors, c.message);
    if (result.verdict != action::pass_unmodified)
        throw server_error("connection_state_reqmod::scan_fully_recieved_request - unexpected return from "
                           "final request scanner");
    c.history->save_history(c.message, result);
    // The same rule as after the headers scan, with request_adapted standing in for that scan's
    // verdict.
    if (!c.message.request_adapted && c.message.header.allow_204())
        return answer(generator::generate_204_not_interesting(c.message), true);
    return answer(reqmod_generator::generate_repack_of_full_message(c.message), true);
}

} // namespace icap
