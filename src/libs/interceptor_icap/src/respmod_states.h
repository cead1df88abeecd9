#pragma once

// The connection states of a RESPMOD transaction: from the parsed ICAP head
// through the header scan, the preview or first body bytes, collecting or
// relaying the rest of the body, to the final answer.

#include "connection_state.h"

#include <cstdint>
#include <memory>
#include <string>

namespace icap {

// The steps of connection_state_respmod; each keeps its sub-state number.
enum class respmod_step : std::uint32_t {
    wait_for_request_headers = 0,  // is there an encapsulated request head?
    recieved_request_headers = 1,  // the HTTP request head
    wait_for_response_headers = 2, // is there an encapsulated response head?
    recieved_response_headers = 3, // the HTTP response head
    scan_response_headers = 4,     // the header scan: block, pass, or on to the body
    wait_for_response_body = 5,    // preview or not
    recieving_preview_body = 6,    // the preview, up to "0" or "0; ieof"
    first4096bytes_body = 7,       // without preview: the first body bytes
};

// Reads the encapsulated HTTP heads, runs the header scan, then receives the
// preview (or, without one, at least the first 4096 body bytes).
class connection_state_respmod : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_respmod"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool handle_wait_for_request_headers();
    bool handle_recieved_request_headers();
    bool handle_wait_for_response_headers();
    bool handle_recieved_response_headers();
    bool scan_response_headers();
    bool handle_wait_for_response_body();
    bool handle_recieving_preview_body();
    bool handle_first4096bytes_body();
    respmod_step sub_state = respmod_step::wait_for_request_headers;
};

// Scans Squid's preview: block, 204, or 100 Continue and collect the rest.
class connection_state_scan_preview_of_response : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_scan_preview_of_response"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool scan();
    bool handle_sending_continue_transaction_before_simple_pump();
    std::uint32_t sub_state = 0;
};

// Scans the first 4096 or more body bytes of a response sent without preview.
class connection_state_scan_4096_bytes_of_response : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_scan_4096_bytes_of_response"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool scan();
    std::uint32_t sub_state = 0;
};

// Scans a response whose whole body has arrived.
class connection_state_scan_full_response : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_scan_full_response"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool scan();
    std::uint32_t sub_state = 0;
};

// A body that reached max_full_scan while still open passes unscanned.
class connection_state_scan_limited_response : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_scan_limited_response"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool scan();
    std::uint32_t sub_state = 0;
};

// Sends the block answer after body bytes had started to flow.
class connection_state_blocking_response : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_blocking_response"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool send_blocked_page();
    std::uint32_t sub_state = 0;
};

// Collects the rest of the body in memory for the full scan, up to max_full_scan.
class connection_state_simple_pump : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_simple_pump"; }
    bool handle_read() override;
    bool handle_write() override;

private:
    bool handle_recieved();
    std::uint32_t sub_state = 0;
    bool reserved = false;
};

// Sends a response held whole in memory: the answer head, the body as chunks
// of at most 8192 bytes, the last chunk; then the finished state. The
// "before direct pump" variant sends the stored part and hands the rest of
// the body to the direct pump. Several chunks go out in one write (one write
// outstanding at a time), so a large body costs few round trips through the
// connection's handlers; the bytes on the wire are the same as one write per
// chunk.
class connection_state_pumping_out : public connection_state {
public:
    using connection_state::connection_state;
    bool handle_read() override;
    bool handle_write() override;

protected:
    virtual bool before_direct_pump() const = 0;

private:
    bool start_pumping_out();
    bool handle_pumping_out_body();
    // Appends the next chunks (up to sizes::answer_batch of body) to `out`, and the
    // last chunk once the body is out when this state ends the answer.
    void append_next_pieces(std::string& out);
    bool answer_complete() const { return sent == total && !before_direct_pump(); }
    std::uint32_t sub_state = 0;
    std::uint64_t total = 0;
    std::uint64_t sent = 0;
};

class connection_state_pumping_out_before_finish : public connection_state_pumping_out {
public:
    using connection_state_pumping_out::connection_state_pumping_out;
    std::string name() const override { return "connection_state_pumping_out_before_finish"; }

protected:
    bool before_direct_pump() const override { return false; }
};

class connection_state_pumping_out_before_direct_pump : public connection_state_pumping_out {
public:
    using connection_state_pumping_out::connection_state_pumping_out;
    std::string name() const override { return "connection_state_pumping_out_before_direct_pump"; }

protected:
    bool before_direct_pump() const override { return true; }
};

// Appends the piece [offset, offset + length) of the stored body to `out`,
// framed as one chunk. Throws server_error "wrap_non_zero_chunk - incorrect
// parameters" unless body is set, offset < size and offset + length <= size,
// and "generator::generate_repack_of_intermediate_body_chunk - unexpected
// empty chunk" for an empty piece.
void wrap_non_zero_chunk(std::string& out, const std::shared_ptr<std::string>& body, std::uint64_t offset,
                         std::uint64_t length);

} // namespace icap
