#pragma once

#include "interceptor_icap/connection_state.h"

#include <cstdint>
#include <string>

namespace icap {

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
class connection_state_direct_pump : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_direct_pump"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool handle_sending_direct_pump();
    bool handle_direct_pump_recieved();
    std::uint32_t sub_state = 0;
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
    std::uint32_t sub_state = 0;
};

} // namespace icap
