#pragma once

// The states of one ICAP connection. Each transaction starts in `initial`
// and ends in `finished` (the connection is kept for the next one) or in
// `options`, `error` or `forbidden` (the sending side is closed and the
// connection drained in `shutdown`, or closed at once when the request was
// read whole and nothing of the peer's waits):
//
//   initial --OPTIONS--> options ----------------------------> shutdown
//      |  \--bad input, from any state before the answer--> error --> shutdown
//      |
//      +--REQMOD--> reqmod --block--> forbidden --> shutdown
//      |              |--pass--------------------------------------> finished --> initial
//      |              \--answer head sent, body follows--> direct_pump --> finished
//      |
//      +--RESPMOD-> respmod --block--> forbidden
//                     |--204 / null-body----------------------------> finished
//                     |--preview--> scan_preview_of_response --204--> finished
//                     |                 |--block--> forbidden
//                     |                 \--100 Continue--> simple_pump --+
//                     |--whole body (ieof)--> scan_full_response <------+
//                     |                          |--block--> blocking_response --> forbidden
//                     |                          \--pass--> pumping_out_before_finish --> finished
//                     |--first 4096 bytes--> scan_4096_bytes_of_response
//                     |                          |--block--> blocking_response
//                     |                          |--more--> simple_pump
//                     |                          \--pass--> pumping_out_before_direct_pump --> direct_pump
//                     \  (simple_pump at max_full_scan) --> scan_limited_response
//                                                     --> pumping_out_before_direct_pump
//
// Once any byte of the answer went out, a failure closes the connection
// without a word: a second answer would land inside the first one's body.

#include "connection_state.h"

#include <cstdint>
#include <string>

namespace icap {

class icap_message;
struct scan_result;

// Waits for the whole ICAP head, parses it and hands the transaction over
// (REQMOD, RESPMOD) or answers OPTIONS itself.
class connection_state_initial : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_initial"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool handle_initial_request();
    std::uint32_t sub_state = 0;
    bool stamped = false;
};

// After the OPTIONS answer: close the sending side, drain.
class connection_state_options : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_options"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    std::uint32_t sub_state = 0;
};

// After an error answer: close the sending side, drain.
class connection_state_error : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_error"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    std::uint32_t sub_state = 0;
};

// Discards everything until the peer closes.
class connection_state_shutdown : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_shutdown"; }
    bool handle_read() override;
    bool handle_write() override;
};

// Entered through handle_write after a block answer: close the sending side, drain.
class connection_state_forbidden : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_forbidden"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    std::uint32_t sub_state = 0;
};

// Entered through handle_write after any other complete answer: keeps the
// connection for the next transaction, or closes on "Connection: close".
class connection_state_finished : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_finished"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    std::uint32_t sub_state = 0;
};

// Relays the remaining body chunks from Squid back to Squid, one answer chunk
// per read's batch, then "0\r\n\r\n" and the finished state. Enter it through
// handle_write (right after starting the write of the answer head): its
// handle_write in sub_state 0 starts the first read.
enum class direct_pump_step : std::uint32_t {
    sending = 0,   // a write is out; its completion starts the next read
    receiving = 1, // a read is out; its completion relays what came
};

class connection_state_direct_pump : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_direct_pump"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool handle_sending_direct_pump();
    bool handle_direct_pump_recieved();
    direct_pump_step sub_state = direct_pump_step::sending;
};

// The steps of connection_state_reqmod; each keeps its sub-state number.
enum class reqmod_step : std::uint32_t {
    wait_for_request_headers = 0,     // which encapsulated parts came
    recieved_request_headers = 1,     // the HTTP request head
    scan_request_headers = 2,         // the header scan: block, pass, or on to the body
    wait_for_request_body = 3,        // preview or not
    recieving_preview_body = 4,       // the preview, up to "0" or "0; ieof"
    scan_preview = 5,                 // the preview scan: 204, or 100 Continue
    sending_continue_before_pump = 6, // 100 Continue out: send the head, then pump
    first4096bytes_body = 7,          // without preview: the first body bytes
    scan_first4096_bytes = 8,         // their scan: send them, then pump
    scan_fully_recieved = 9,          // the whole body came: the final scan
};

// A REQMOD transaction from the parsed ICAP head to its answer.
class connection_state_reqmod : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_reqmod"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool handle_wait_for_request_headers();
    bool handle_recieved_request_headers();
    bool scan_request_headers();
    bool handle_wait_for_request_body();
    bool handle_recieving_preview_body();
    bool scan_preview_of_request();
    bool handle_sending_continue_transaction_before_direct_pump();
    bool handle_first4096bytes_body();
    bool scan_first4096_bytes_of_request();
    bool scan_fully_recieved_request();
    bool answer(std::string text, bool finished);
    bool answer_then_record(std::string (*make)(const icap_message&), bool finished,
                            const scan_result& result);
    reqmod_step sub_state = reqmod_step::wait_for_request_headers;
};

} // namespace icap
