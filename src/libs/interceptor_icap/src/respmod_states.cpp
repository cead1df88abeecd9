// RESPMOD from the parsed ICAP head to the first scan of the response.
#include "respmod_states.h"

#include "errors.h"
#include "generator.h"
#include "http/http_parser.h"
#include "http/response.h"
#include "interceptor_icap/chunking.h"
#include "interceptor_icap/sizes.h"
#include "respmod_entry.h"
#include "respmod_generator.h"
#include "states.h"
#include "transaction_steps.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace icap {

using namespace steps;

namespace {

// Joins the chunk payloads and adds them to the end of the stored body. The response must already
// exist, which holds because the body steps come after the response head has been parsed.
void append_to_response_body(connection& c, const std::vector<chunking::chunk>& chunks)
{
    c.message.body.response->append_to_body(unchunk(chunks));
}

// A response whose body has not been created yet counts as 0 bytes.
std::size_t response_body_size(const connection& c)
{
    const auto& body = c.message.body.response->body;
    return body ? body->size() : 0;
}

} // namespace

std::shared_ptr<connection_state> make_respmod_state(connection& owner)
{
    return std::make_shared<connection_state_respmod>(owner);
}

// ---- connection_state_respmod ----------------------------------------------

bool connection_state_respmod::handle_read()
{
    // Returning false makes the current state's handle_read run again at once, either for the next
    // sub-state or for a state just switched to. Returning true means a read or write has been
    // started and the connection waits for it. A step that lacks input leaves sub_state alone, so
    // the same step is retried after the next read.
    switch (sub_state) {
    case respmod_step::wait_for_request_headers:
        return handle_wait_for_request_headers();
    case respmod_step::recieved_request_headers:
        return handle_recieved_request_headers();
    case respmod_step::wait_for_response_headers:
        return handle_wait_for_response_headers();
    case respmod_step::recieved_response_headers:
        return handle_recieved_response_headers();
    case respmod_step::scan_response_headers:
        return scan_response_headers();
    case respmod_step::wait_for_response_body:
        return handle_wait_for_response_body();
    case respmod_step::recieving_preview_body:
        return handle_recieving_preview_body();
    case respmod_step::first4096bytes_body:
        return handle_first4096bytes_body();
    }
    throw server_error("connection_state_respmod::handle_read - unexpected call");
}

// Not reached in normal flow: whenever this state starts a write, it hands the connection to
// another state before returning.
bool connection_state_respmod::handle_write()
{
    throw server_error("connection_state_respmod::handle_write - invalid internal sub state encountered");
}

bool connection_state_respmod::handle_wait_for_request_headers()
{
    // The request head is optional in RESPMOD. Without it message.body.request is not filled here,
    // and the scans run with whatever it holds.
    sub_state = connection.message.header.has_entity(encapsulated_entity::req_hdr)
                    ? respmod_step::recieved_request_headers
                    : respmod_step::wait_for_response_headers;
    return false;
}

bool connection_state_respmod::handle_recieved_request_headers()
{
    // Takes the head off the front of the input, which leaves the response head next in line for
    // the later step. An incomplete head gives nothing, and the step waits for more bytes.
    const auto head = take_head(connection.input);
    if (!head)
        return start_read(connection);
    auto request = http::request_factory::construct(*head);
    if (!request)
        throw protocol_error("connection_state_respmod::handle_recieved_request_headers - cannot parse HTTP "
                             "request from ICAP message");
    connection.message.body.request = std::move(request);
    sub_state = respmod_step::wait_for_response_headers;
    return false;
}

// Consumes no input; it only checks what the ICAP head announced. A response head is mandatory,
// and the two errors differ just in whether a body was announced without it.
bool connection_state_respmod::handle_wait_for_response_headers()
{
    const auto& header = connection.message.header;
    if (header.has_entity(encapsulated_entity::res_hdr)) {
        sub_state = respmod_step::recieved_response_headers;
        return false;
    }
    if (header.has_entity(encapsulated_entity::res_body))
        throw protocol_error("connection_state_respmod::handle_wait_for_response_headers - unexpected "
                             "RESPMOD without encapsulated "
                             "response headers");
    throw protocol_error("connection_state_respmod::handle_wait_for_response_headers - neither response "
                         "headers not response body "
                         "found in RESPMOD icap message");
}

bool connection_state_respmod::handle_recieved_response_headers()
{
    const auto head = take_head(connection.input);
    if (!head)
        return start_read(connection);
    auto response = http::response_factory::construct(*head);
    if (!response)
        throw protocol_error("connection_state_respmod::handle_recieved_response_headers - cannot parse HTTP "
                             "response from ICAP "
                             "message");
    connection.message.body.set_response(std::move(response));
    sub_state = respmod_step::scan_response_headers;
    return false;
}

// First decision point of the transaction. A block is answered at once, a pass with a body moves
// on to receiving it, and a pass without a body is answered here.
bool connection_state_respmod::scan_response_headers()
{
    const scan_result result = headers_scanner().scan_response(connection.processors, connection.message);
    if (result.verdict == action::generate_artificial_response) {
        record(connection, result);
        // Has to follow the scan, which has put the block response into the message.
        start_last_write(connection, respmod_generator::generate_forbidden(connection.message));
        switch_to<connection_state_forbidden>(connection);
        return true;
    }
    if (result.verdict != action::pass_unmodified)
        throw server_error("connection_state_respmod::scan_response_headers - unexpected scan verdict from "
                           "response header scanner");
    if (connection.message.header.has_entity(encapsulated_entity::res_body)) {
        sub_state = respmod_step::wait_for_response_body;
        return false;
    }
    // With null-body nothing may follow the heads, so leftover bytes mean that the input does not
    // match what the ICAP head announced.
    if (!connection.input.empty())
        throw protocol_error(
            "connection_state_respmod::scan_response_headers - additional data found after null-body");
    // Recorded only on this path; when a body follows, the result is recorded by a later scan.
    record(connection, result);
    // A 204 needs the client's permission through Allow. Without it the response has to be sent
    // back in full, even though nothing changed.
    start_write(connection, connection.message.header.allow_204()
                                ? generator::generate_204_not_interesting(connection.message)
                                : respmod_generator::generate_repack_of_full_message(connection.message));
    switch_to<connection_state_finished>(connection);
    return true;
}

bool connection_state_respmod::handle_wait_for_response_body()
{
    // Only the presence of the Preview header matters here; its value is checked once the preview
    // has arrived.
    sub_state = connection.message.header.headers.count("Preview") ? respmod_step::recieving_preview_body
                                                                   : respmod_step::first4096bytes_body;
    return false;
}

// Receives the preview as one unit: it is parsed from the start of the input on each read and
// erased only when its end has been found. How it ends then selects the next scan.
bool connection_state_respmod::handle_recieving_preview_body()
{
    auto collected = chunking::collector::collect(connection.input);
    if (!collected.found)
        return start_read(connection);
    // The preview ends at a chunk with "ieof" or at a zero-size chunk; until
    // then nothing is consumed and the bytes are parsed again after the next read.
    if (!cut_at_terminal(collected, connection.input,
                         [](const chunking::chunk& ch) { return ch.has_ieof() || ch.size == 0; }))
        return start_read(connection);
    // The list cannot be empty here, because the cut above succeeded and left the terminating
    // chunk as the last one.
    const bool ieof = collected.chunks.back().has_ieof();

    append_to_response_body(connection, collected.chunks);
    const auto& headers = connection.message.header.headers;
    const auto preview = headers.find("Preview");
    if (preview == headers.end())
        throw std::runtime_error(
            "icap_message - unable to find the preview size as no Preview header is found");
    // The announced size is an upper bound: with "Preview: 1024" a body of 1024 bytes or fewer is
    // accepted, while 1025 bytes are a protocol error.
    if (parse_preview_size(preview->second, '"') < response_body_size(connection))
        throw protocol_error("connection_state_respmod::handle_recieving_preview_body - received more "
                             "preview data than specified in "
                             "the Preview ICAP header");
    // After the preview the client has to wait for an answer before it sends more, so bytes
    // remaining after this erase are an error.
    connection.input.erase(0, collected.consumed);
    if (!connection.input.empty())
        throw protocol_error("connection_state_respmod::handle_recieving_preview_body - additional data "
                             "found after Preview of HTTP "
                             "request body");
    // "ieof" says the preview was the entire body, so the full scan can run now. A plain zero
    // chunk only ends the preview, and more body may be requested.
    if (ieof)
        switch_to<connection_state_scan_full_response>(connection);
    else
        switch_to<connection_state_scan_preview_of_response>(connection);
    return false;
}

// Receives a body sent without preview. Unlike the preview step, it stores and erases complete
// chunks on each pass, so the body grows across reads. With a threshold of 4096, reads that bring
// 3000 and then 2000 body bytes continue after the first and go to the partial scan with 5000
// after the second.
bool connection_state_respmod::handle_first4096bytes_body()
{
    auto collected = chunking::collector::collect(connection.input);
    if (!collected.found)
        return start_read(connection);
    if (collected.chunks.empty())
        throw protocol_error(
            "connection_state_respmod::handle_first4096bytes_body - chunks are still empty after parsing");
    // "ieof" has a meaning only at the end of a preview, so it is refused before anything is
    // stored.
    for (const auto& ch : collected.chunks) {
        if (ch.has_ieof())
            throw protocol_error("connection_state_respmod::handle_first4096bytes_body - received ;ieof "
                                 "indicator for a ICAP message "
                                 "without Preview");
    }
    // Tested before the size threshold: a body that has ended goes to the full scan whatever its
    // size, be it 100 bytes or far more than the threshold.
    const bool last =
        cut_at_terminal(collected, connection.input, [](const chunking::chunk& ch) { return ch.size == 0; });
    append_to_response_body(connection, collected.chunks);
    // Removes what was just stored, so the next pass cannot append it twice; a chunk still
    // incomplete stays in the input.
    connection.input.erase(0, collected.consumed);
    if (last) {
        if (!connection.input.empty())
            throw protocol_error("additional data found after end of NOT PREVIEWED body");
        switch_to<connection_state_scan_full_response>(connection);
        return false;
    }
    // The body is still open at this point, so there is enough for a partial scan but not for a
    // full one.
    if (response_body_size(connection) >= sizes::first_body_bytes) {
        switch_to<connection_state_scan_4096_bytes_of_response>(connection);
        return false;
    }
    return start_read(connection);
}

// ---- connection_state_scan_preview_of_response ------------------------------

bool connection_state_scan_preview_of_response::handle_read()
{
    // State 0 means the scan has not run; 2 means 100 Continue is being written. A read event is
    // valid only in the first.
    if (sub_state != 0)
        throw server_error("connection_state_scan_preview_of_response::handle_read - unexpected call");
    return scan();
}

bool connection_state_scan_preview_of_response::handle_write()
{
    // The 100 Continue is the one write that finishes while this state is current, as the final
    // answers switch to another state first.
    if (sub_state != 2)
        throw server_error("connection_state_scan_preview_of_response::handle_write - invalid internal sub "
                           "state encountered");
    return handle_sending_continue_transaction_before_simple_pump();
}

// Runs the partial scan on the preview. Block and pass end the transaction with an answer; a
// request for more data asks the client for the rest of the body.
bool connection_state_scan_preview_of_response::scan()
{
    const scan_result result =
        partial_body_scanner().scan_response(connection.processors, connection.message);
    switch (result.verdict) {
    case action::generate_artificial_response:
        record(connection, result);
        start_last_write(connection, respmod_generator::generate_forbidden(connection.message));
        switch_to<connection_state_forbidden>(connection);
        return true;
    case action::need_more_data_for_analyzis:
        // Recorded later, by the full or limited scan.
        start_interim_write(connection, generator::generate_continue_transaction(connection.message));
        // The state stays current until the interim answer is out, and this value is what lets
        // handle_write accept the event.
        sub_state = 2;
        return true;
    case action::pass_unmodified:
        // A passing preview is answered 204 whatever the Allow header says.
        record(connection, result);
        start_write(connection, generator::generate_204_not_interesting(connection.message));
        switch_to<connection_state_finished>(connection);
        return true;
    default:
        throw server_error("connection_state_respmod::scan_preview_of_response - unexpected scan result from "
                           "partial scanner");
    }
}

// Runs once 100 Continue has been written. The read started here is completed by the simple pump,
// which adds to the preview bytes already stored in the message.
bool connection_state_scan_preview_of_response::handle_sending_continue_transaction_before_simple_pump()
{
    start_read(connection);
    switch_to<connection_state_simple_pump>(connection);
    return true;
}

// ---- connection_state_scan_4096_bytes_of_response ---------------------------

bool connection_state_scan_4096_bytes_of_response::handle_read()
{
    if (sub_state != 0)
        throw server_error("connection_state_scan_4096_bytes_of_response::handle_read - unexpected call");
    return scan();
}

bool connection_state_scan_4096_bytes_of_response::handle_write()
{
    // The scan starts no write of its own, so no write event is expected while this state is
    // current.
    throw server_error("connection_state_scan_4096_bytes_of_response::handle_write - should not be called");
}

// Same scan as for a preview, but the client is already sending the rest of the body. No 100
// Continue is needed, and a final answer is left to the state switched to.
bool connection_state_scan_4096_bytes_of_response::scan()
{
    const scan_result result =
        partial_body_scanner().scan_response(connection.processors, connection.message);
    switch (result.verdict) {
    case action::generate_artificial_response:
        record(connection, result);
        // Nothing is written here; returning false lets the blocking state start at once, with the
        // block response already in the message.
        switch_to<connection_state_blocking_response>(connection);
        return false;
    case action::need_more_data_for_analyzis:
        // The client keeps sending without being asked, so reading on is enough. The bytes scanned
        // so far stay in the message for the later scan.
        start_read(connection);
        switch_to<connection_state_simple_pump>(connection);
        return true;
    case action::pass_unmodified:
        // Without a preview the response is always sent back whole, never 204.
        record(connection, result);
        // The stored bytes have to go out first and the open remainder after them, which is why
        // this is the variant that hands over to the direct pump.
        switch_to<connection_state_pumping_out_before_direct_pump>(connection);
        return false;
    default:
        throw server_error("connection_state_scan_4096_bytes_of_response::scan_first4096_bytes_of_response - "
                           "unexpected scan result "
                           "from partial response scanner");
    }
}

} // namespace icap
