/*
 * Drives an ICAP connection through its states, from reading a request head to answering and then
 * reusing or closing the connection. Each completed read or write lands in the current state's
 * handler, which works on the connection's shared input and output buffers, starts the next
 * operation and installs the state meant to receive its completion. A handler called for an
 * operation its state never starts throws a server_error.
 */
#include "states.h"

#include "connection.h"
#include "errors.h"
#include "generator.h"
#include "interceptor_icap/chunking.h"
#include "respmod_entry.h"

#include <chrono>

namespace icap {

// ---- initial -------------------------------------------------------------

bool connection_state_initial::handle_read()
{
    if (!stamped) {
        // A transaction's duration counts from its first bytes, not from the
        // end of the previous one: idle keep-alive time is nobody's work.
        connection.message.created = std::chrono::system_clock::now();
        connection.message.created_steady = std::chrono::steady_clock::now();
        stamped = true;
    }
    if (sub_state != 0)
        throw server_error("connection_state_initial::handle_read - invalid internal sub state encountered");
    return handle_initial_request();
}

bool connection_state_initial::handle_write()
{
    throw server_error("connection_state_initial::handle_write - unexpected call");
}

bool connection_state_initial::handle_initial_request()
{
    // The local reference stays in use after set_state below, when this state's own members must
    // no longer be touched.
    auto& c = connection;
    // The head ends at the first blank line. Until that has arrived the input is kept and this
    // state reads again, so a head split over several reads is searched from its start each time.
    auto end = c.input.find("\r\n\r\n");
    if (end == std::string::npos) {
        c.async_read_some_bytes_from_network();
        return true;
    }
    // Parsed in place; the head leaves the input whether it parses or not.
    icap_header parsed;
    try {
        // With the blank line found at offset 100, the view covers 104 bytes, terminator included.
        // It points into the input, so the erase has to wait until parsing is over; bytes behind
        // the head stay for the next state.
        parsed = icap_header::parse(c.config.labels, std::string_view(c.input).substr(0, end + 4));
    } catch (...) {
        c.input.erase(0, end + 4);
        throw;
    }
    c.input.erase(0, end + 4);
    c.message.header = std::move(parsed);
    switch (c.message.header.method) {
    case icap_method::reqmod:
        // The new state is in place before select_policy runs, and the handler returns the
        // opposite of its result.
        c.set_state(std::make_shared<connection_state_reqmod>(c));
        return !c.select_policy();
    case icap_method::respmod:
        c.set_state(make_respmod_state(c));
        return !c.select_policy();
    case icap_method::options:
        c.output = generate_options_reply(c.message.header.uri);
        c.async_write_last_answer();
        c.set_state(std::make_shared<connection_state_options>(c));
        return true;
    default:
        throw protocol_error(
            "connection_state_initial::handle_initial_request - ICAP method not implemented");
    }
}

// ---- options, error, shutdown ------------------------------------------------

namespace {

// Shared ending for states whose final answer has been written. The shutdown state is installed
// before the read starts, so that read completes there.
bool close_sending_side(icap::connection& c)
{
    c.set_state(std::make_shared<connection_state_shutdown>(c));
    // Closed already when the peer had nothing more to send: no read is
    // started, and the connection goes once this completion returns.
    if (!c.stream->end_after_last_write())
        c.async_read_some_bytes_from_network();
    return true;
}

} // namespace

bool connection_state_options::handle_read()
{
    throw server_error("connection_state_options::handle_read - unexpected call");
}

bool connection_state_options::handle_write()
{
    if (sub_state != 0)
        throw server_error("connection_state_options::handle_write - invalid internal sub state encountered");
    // The connection closes after an OPTIONS answer whatever the header says about keep-alive; the
    // error and forbidden states do the same.
    return close_sending_side(connection);
}

bool connection_state_error::handle_read()
{
    throw server_error("connection_state_error::handle_read - unexpected call");
}

bool connection_state_error::handle_write()
{
    if (sub_state != 0)
        throw server_error("connection_state_error::handle_write - invalid internal sub state encountered");
    return close_sending_side(connection);
}

bool connection_state_shutdown::handle_read()
{
    // Whatever the peer still sends is dropped, which keeps the input from growing. The state has
    // no exit of its own: it reads again after every completed read.
    connection.input.clear();
    connection.async_read_some_bytes_from_network();
    return true;
}

bool connection_state_shutdown::handle_write()
{
    throw server_error("connection_state_shutdown::handle_write - unexpected call");
}

// ---- forbidden, finished -------------------------------------------------------

bool connection_state_forbidden::handle_read()
{
    throw server_error("connection_state_forbidden::handle_read - unexpected call");
}

bool connection_state_forbidden::handle_write()
{
    if (sub_state != 0)
        throw server_error(
            "connection_state_forbidden::handle_write - invalid internal sub state encountered");
    return close_sending_side(connection);
}

bool connection_state_finished::handle_read()
{
    throw server_error("connection_state_finished::handle_read - unexpected call");
}

bool connection_state_finished::handle_write()
{
    auto& c = connection;
    // The check needs the header of the transaction just answered, so it comes before the reset.
    if (!c.message.header.keep_connection_alive())
        return close_sending_side(c);
    c.reset_for_next_transaction();
    c.async_read_some_bytes_from_network();
    c.set_state(std::make_shared<connection_state_initial>(c));
    return true;
}

// ---- direct pump -------------------------------------------------------------

bool connection_state_direct_pump::handle_read()
{
    // The pump alternates strictly between one read and one write, so the output is not replaced
    // while a write is still running.
    if (sub_state != direct_pump_step::receiving)
        throw server_error(
            "connection_state_direct_pump::handle_read - invalid internal sub state encountered");
    return handle_direct_pump_recieved();
}

bool connection_state_direct_pump::handle_write()
{
    if (sub_state != direct_pump_step::sending)
        throw server_error(
            "connection_state_direct_pump::handle_write - invalid internal sub state encountered");
    return handle_sending_direct_pump();
}

bool connection_state_direct_pump::handle_sending_direct_pump()
{
    sub_state = direct_pump_step::receiving;
    connection.async_read_some_bytes_from_network();
    return true;
}

bool connection_state_direct_pump::handle_direct_pump_recieved()
{
    auto& c = connection;
    auto collected = chunking::collector::collect(c.input);
    // Not one complete chunk yet: the partial bytes stay in the input and the step remains
    // receiving.
    if (!collected.found) {
        c.async_read_some_bytes_from_network();
        return true;
    }
    bool last = false;
    bool after_last = false;
    // The test for an earlier last chunk comes first, so the last chunk does not count against
    // itself. Sizes 5, 0 leave after_last false; sizes 5, 0, 3 set it at the third chunk.
    for (const auto& ch : collected.chunks) {
        if (last)
            after_last = true;
        if (ch.is_last()) // "0; ieof" ends the body as "0" does
            last = true;
    }
    // The payloads are joined, so chunks "abc" and "de" go on as "abcde". This must precede the
    // erase, since the chunks hold iterators into the input.
    auto data = unchunk(collected.chunks);
    c.input.erase(0, collected.consumed);
    if (last) {
        // Complete chunks behind the last one are as wrong as any other bytes there.
        if (!c.input.empty() || after_last)
            throw protocol_error("connection_state_direct_pump::handle_direct_pump_recieved - additional "
                                 "data found after zero chunk of "
                                 "ICAP message");
        std::string out;
        // A zero-length chunk would itself end the body, so empty data adds nothing before the
        // closing chunk.
        if (!data->empty())
            out = generator::generate_repack_of_intermediate_body_chunk(data);
        out += framing::last_chunk;
        c.output = std::move(out);
        c.async_write_bytes_to_network();
        // The finished state receives this write's completion and decides between keep-alive and
        // closing.
        c.set_state(std::make_shared<connection_state_finished>(c));
        return true;
    }
    // The body goes on: an incomplete chunk left in the input is completed by the read that
    // follows this write.
    c.output = generator::generate_repack_of_intermediate_body_chunk(data);
    sub_state = direct_pump_step::sending;
    c.async_write_bytes_to_network();
    return true;
}

} // namespace icap
