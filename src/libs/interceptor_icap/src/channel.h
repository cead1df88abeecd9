#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace icap {

// What a channel reports its completions to (the connection).
class channel_user {
public:
    // A read ended: `count` bytes are in the buffer given (0 on an error,
    // end of stream included).
    virtual void on_read(const boost::system::error_code& error, std::size_t count) = 0;
    // A write ended: all bytes are out, or `error` says why not.
    virtual void on_written(const boost::system::error_code& error) = 0;
    // The wait that park() began is over.
    virtual void on_resumed() = 0;

protected:
    ~channel_user() = default;
};

// The byte stream under one ICAP connection. The connection states see only
// this, so a transaction runs the same over TCP (tcp_channel, used by the
// server) and over memory (memory_channel, used by tests and fuzzing).
//
// A completion never runs inside the call that started its operation: the
// caller may still change its state after starting a read or a write.
// At most one read and one write are outstanding at a time; each holds the
// user alive until its completion has run.
class channel {
public:
    virtual ~channel() = default;

    // Reads at least one byte and at most `size` into `data`.
    virtual void async_read_some(char* data, std::size_t size, std::shared_ptr<channel_user> user) = 0;
    // Writes all of `bytes`, which the caller keeps unchanged until the completion.
    virtual void async_write(const std::string& bytes, std::shared_ptr<channel_user> user) = 0;
    // Says that the next write carries the last bytes of the connection. A
    // channel may end the stream right behind those bytes already, so that
    // both leave together. `peer_done`: the peer's request was read to its
    // end, so no byte of it is still to come.
    virtual void last_write_follows(bool peer_done) = 0;
    // After the last write: ends the sending direction and returns false, the
    // caller then reads (and drops) what the peer still sends until its end
    // of stream, so that no byte of the peer meets a closed socket, which
    // would reset the connection under the answer. Returns true when the
    // channel closed the connection instead: the peer was done and none of
    // its bytes were waiting, so there was nothing to wait for.
    virtual bool end_after_last_write() = 0;
    // Ends the sending direction; the peer sees the end of the stream.
    // Failures are ignored.
    virtual void shutdown_send() = 0;
    // Ends both directions at once; outstanding operations complete with an
    // error. Failures are ignored.
    virtual void close() = 0;
    // Keeps `user` alive while it waits for something other than the network
    // (a policy selection that needs a directory look-up), with no read or
    // write outstanding. Returns the waker: any thread calls it once, and
    // `user->on_resumed()` then runs on the channel's thread. Once that thread
    // has ended for good, the waker does nothing.
    virtual std::function<void()> park(std::shared_ptr<channel_user> user) = 0;
};

} // namespace icap
