#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <string>

namespace icap {

// The byte stream under one ICAP connection. The connection states see only
// this, so a transaction runs the same over TCP (tcp_channel, used by the
// server) and over memory (memory_channel, used by tests and fuzzing).
//
// A completion never runs inside the call that started its operation: the
// caller may still change its state after starting a read or a write.
// At most one read and one write are outstanding at a time.
class channel {
public:
    using read_handler = std::function<void(const boost::system::error_code&, std::size_t)>;
    using write_handler = std::function<void(const boost::system::error_code&)>;

    virtual ~channel() = default;

    // Reads at least one byte and at most `size` into `data`; an error (end
    // of stream included) completes with a count of 0.
    virtual void async_read_some(char* data, std::size_t size, read_handler done) = 0;
    // Writes all of `bytes`, which the caller keeps unchanged until `done` runs.
    virtual void async_write(const std::string& bytes, write_handler done) = 0;
    // Ends the sending direction; the peer sees the end of the stream.
    // Failures are ignored.
    virtual void shutdown_send() = 0;
    // Ends both directions at once; outstanding operations complete with an
    // error. Failures are ignored.
    virtual void close() = 0;
};

} // namespace icap
