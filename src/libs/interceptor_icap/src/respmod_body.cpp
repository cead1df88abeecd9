// RESPMOD after the first scan: collecting the body for the full scan, the
// full and limited scans, sending a stored body, and the block answer.
#include "errors.h"
#include "generator.h"
#include "http/response.h"
#include "interceptor_icap/chunking.h"
#include "interceptor_icap/sizes.h"
#include "respmod_generator.h"
#include "respmod_states.h"
#include "states.h"
#include "transaction_steps.h"

#include <algorithm>
#include <charconv>

namespace icap {

using namespace steps;

void wrap_non_zero_chunk(std::string& out, const std::shared_ptr<std::string>& body, std::uint64_t offset,
                         std::uint64_t length)
{
    // The offset is checked first, so the subtraction cannot wrap, as offset + length could. With
    // a body of 10 bytes and offset 8, length 2 passes and length 3 throws.
    if (!body || offset >= body->size() || length > body->size() - offset)
        throw server_error("wrap_non_zero_chunk - incorrect parameters");
    // A chunk of size zero marks the end of a chunked body, so writing one here would cut the
    // answer short.
    if (length == 0)
        throw server_error("generator::generate_repack_of_intermediate_body_chunk - unexpected empty chunk");
    framing::append_chunk(out, std::string_view(*body).substr(offset, length));
}

// ---- connection_state_simple_pump -------------------------------------------

namespace {

// The body is collected whole: room for all of it at once when the response
// names its length (up to the collecting limit), so that growing it does not
// copy it again and touch fresh memory at every doubling.
void reserve_collected_body(connection& c)
{
    const auto& response = *c.message.body.response;
    if (!response.body)
        return;
    std::string value;
    response.headers.get_header("Content-Length", value);
    std::uint64_t length = 0;
    // The length is only a hint, so a value that is not wholly a number is ignored, not reported.
    // "1024" reserves 1024 bytes; for "1024, 1024" the parse stops at the comma, `end` is short of
    // the end of the value, and nothing is reserved.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        return;
    // The client's side names the length, so the limit keeps a huge value from reserving more than
    // is collected for a full scan.
    const auto wanted = std::min<std::uint64_t>(length, c.config.max_full_scan);
    if (wanted > response.body->capacity())
        response.body->reserve(wanted);
}

} // namespace

bool connection_state_simple_pump::handle_read()
{
    if (sub_state != 0)
        throw server_error(
            "connection_state_simple_pump::handle_read - invalid internal sub state encountered");
    return handle_recieved();
}

bool connection_state_simple_pump::handle_write()
{
    // This state starts reads only, so a finished write has no step to go to.
    throw server_error("connection_state_simple_pump::handle_write - invalid internal sub state encountered");
}

bool connection_state_simple_pump::handle_recieved()
{
    auto collected = chunking::collector::collect(connection.input);
    if (!collected.found)
        return start_read(connection);
    // Any zero-size chunk ends the body, "0; ieof" as well as "0".
    const bool last =
        cut_at_terminal(collected, connection.input, [](const chunking::chunk& ch) { return ch.is_last(); });
    // Tried once, before the first append, when growing the body has the least to copy.
    if (!reserved) {
        reserve_collected_body(connection);
        reserved = true;
    }
    connection.message.body.response->append_to_body(unchunk(collected.chunks));
    connection.input.erase(0, collected.consumed);
    if (last) {
        // The zero chunk ends the ICAP message, so bytes after it are a protocol error.
        if (!connection.input.empty())
            throw protocol_error("connection_state_simple_pump::handle_recieved - additional data found "
                                 "after zero chunk of ICAP message");
        switch_to<connection_state_scan_full_response>(connection);
        return false;
    }
    const auto& body = connection.message.body.response->body;
    // The limit is tested only when the body has not ended. With a limit of 100, 99 bytes read on
    // and 100 go to the limited scan, but a body whose zero chunk came in the same read gets the
    // full scan even above the limit.
    if ((body ? body->size() : 0) < connection.config.max_full_scan)
        return start_read(connection);
    switch_to<connection_state_scan_limited_response>(connection);
    return false;
}

// ---- connection_state_pumping_out -------------------------------------------

bool connection_state_pumping_out::handle_read()
{
    // `sub_state` is 0 until the head is written and 2 while the stored body follows, so a call
    // out of turn throws.
    if (sub_state != 0)
        throw server_error(name() + "::handle_read - unexpected call");
    return start_pumping_out();
}

bool connection_state_pumping_out::handle_write()
{
    if (sub_state != 2)
        throw server_error(name() + "::handle_write - unexpected call");
    return handle_pumping_out_body();
}

bool connection_state_pumping_out::start_pumping_out()
{
    std::string out = respmod_generator::generate_repack_of_message_headers(connection.message);
    const auto& body = connection.message.body.response->body;
    // Both are set before append_next_pieces(), which cuts its batch from them.
    sent = 0;
    total = body ? body->size() : 0;
    if (total == 0 && !before_direct_pump()) {
        // The head announced null-body: nothing follows, not even the last chunk.
        start_write(connection, std::move(out));
        switch_to<connection_state_finished>(connection);
        return true;
    }
    // The head and the first chunks leave together.
    append_next_pieces(out);
    start_write(connection, std::move(out));
    // Asked after append_next_pieces(), which has moved `sent`. A short body may leave whole with
    // the head, and then no further write step is needed.
    if (answer_complete()) {
        switch_to<connection_state_finished>(connection);
        return true;
    }
    sub_state = 2;
    return true;
}

bool connection_state_pumping_out::handle_pumping_out_body()
{
    if (sent == total) {
        // Only the direct-pump variant gets here: the stored part is out, and the
        // direct pump's handle_write starts its first read.
        switch_to<connection_state_direct_pump>(connection);
        return false;
    }
    // One batch per finished write, so a large stored body is not copied into the output all at
    // once.
    std::string out;
    append_next_pieces(out);
    start_write(connection, std::move(out));
    if (answer_complete())
        switch_to<connection_state_finished>(connection);
    return true;
}

// Appends the next batch of the stored body as chunks and moves `sent` past it. If the batch were
// 10 bytes and the chunk 4, a body of 25 would go out as 4, 4, 2, then 4, 4, 2, then 4, 1.
void connection_state_pumping_out::append_next_pieces(std::string& out)
{
    const auto& body = connection.message.body.response->body;
    const std::uint64_t end = std::min(total, sent + sizes::answer_batch);
    // Room for the bytes plus an allowance for the framing of each chunk. It is only an estimate:
    // if it were too small, the string would grow by itself.
    out.reserve(out.size() + (end - sent) + (end - sent) / sizes::answer_chunk * 10 + 16);
    while (sent < end) {
        const std::uint64_t n = std::min(end - sent, sizes::answer_chunk);
        wrap_non_zero_chunk(out, body, sent, n);
        sent += n;
    }
    // The last chunk is added only when the answer ends with the stored part. Before a direct pump
    // the body has to stay open for the bytes that follow.
    if (answer_complete())
        out += framing::last_chunk;
}

// ---- connection_state_scan_full_response ------------------------------------

bool connection_state_scan_full_response::handle_read()
{
    if (sub_state != 0)
        throw server_error("connection_state_scan_full_response::handle_read - unexpected call");
    return scan();
}

bool connection_state_scan_full_response::handle_write()
{
    throw server_error("connection_state_scan_full_response::handle_write - should not be called");
}

bool connection_state_scan_full_response::scan()
{
    const scan_result result = full_body_scanner().scan_response(connection.processors, connection.message);
    // Recorded before the verdict is acted on, so a verdict that throws below is in the history
    // too.
    record(connection, result);
    switch (result.verdict) {
    case action::pass_unmodified:
    case action::pass_adapted:
        // Never 204 here, even when the ICAP request allows it.
        switch_to<connection_state_pumping_out_before_finish>(connection);
        return false;
    case action::generate_artificial_response:
        // The response head is written by start_pumping_out(), which has not run for this body, so
        // the block answer can still take the place of the whole response.
        switch_to<connection_state_blocking_response>(connection);
        return false;
    default:
        throw server_error(
            "connection_state_scan_full_response::scan - unexpected return from final request scanner");
    }
}

// ---- connection_state_scan_limited_response ---------------------------------

bool connection_state_scan_limited_response::handle_read()
{
    if (sub_state != 0)
        throw server_error("connection_state_scan_limited_response::handle_read - unexpected call");
    return scan();
}

bool connection_state_scan_limited_response::handle_write()
{
    throw server_error("connection_state_scan_limited_response::handle_write - unexpected call");
}

bool connection_state_scan_limited_response::scan()
{
    const scan_result result =
        limited_body_scanner().scan_response(connection.processors, connection.message);
    record(connection, result);
    // Only the full scan can lead to the block answer; here any verdict but pass_unmodified is an
    // internal error.
    if (result.verdict != action::pass_unmodified)
        throw server_error(
            "connection_state_scan_limited_response::scan - unexpected return from limited request scanner");
    // The end of the body has not arrived yet, so this variant sends the stored part without a
    // last chunk and then hands over to the direct pump.
    switch_to<connection_state_pumping_out_before_direct_pump>(connection);
    return false;
}

// ---- connection_state_blocking_response -------------------------------------

bool connection_state_blocking_response::handle_read()
{
    if (sub_state != 0)
        throw server_error(
            "connection_state_blocking_response::handle_read - invalid internal sub state encountered");
    return send_blocked_page();
}

bool connection_state_blocking_response::handle_write()
{
    throw server_error(
        "connection_state_blocking_response::handle_write - invalid internal sub state encountered");
}

bool connection_state_blocking_response::send_blocked_page()
{
    // Sent as the last answer, built by generate_forbidden(); the collected body is not pumped
    // out.
    start_last_write(connection, respmod_generator::generate_forbidden(connection.message));
    switch_to<connection_state_forbidden>(connection);
    return true;
}

} // namespace icap
