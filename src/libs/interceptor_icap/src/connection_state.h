#pragma once

#include <cstdint>
#include <string>

namespace icap {

class connection;

// One step of the per-connection state machine.
//
// handle_read() runs after bytes were appended to connection.input;
// handle_write() runs after connection.output was completely written.
// Each returns true when it started a read or a write (the connection waits
// for its completion) and false when it switched the connection to another
// state or advanced its own sub_state (the connection then calls the same
// operation again at once, on whatever state is current).
// A state throws icap::protocol_error / icap::server_error on anything it
// cannot handle; from handle_read the connection answers with an ICAP error
// and closes, from handle_write it only logs and drops the connection.
class connection_state {
public:
    explicit connection_state(icap::connection& owner) : connection(owner) {}
    connection_state(const connection_state&) = delete;
    connection_state& operator=(const connection_state&) = delete;
    virtual ~connection_state() = default;

    virtual std::string name() const = 0;
    virtual bool handle_read() = 0;
    virtual bool handle_write() = 0;

protected:
    icap::connection& connection; // owns this state
};

} // namespace icap
