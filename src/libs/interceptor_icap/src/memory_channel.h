#pragma once

#include "channel.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace icap {

// A channel over memory for running transactions without a socket: the test
// pushes the peer's bytes, run() delivers the completions that are due, and
// `written` collects every byte the connection wrote. Single-threaded.
class memory_channel : public channel {
public:
    // `max_read` caps the bytes one read delivers (1 feeds a byte at a time).
    explicit memory_channel(std::size_t max_read = static_cast<std::size_t>(-1)) : max_read(max_read) {}

    void async_read_some(char* data, std::size_t size, std::shared_ptr<channel_user> user) override;
    void async_write(const std::string& bytes, std::shared_ptr<channel_user> user) override;
    void last_write_follows(bool done) override { peer_done = done; }
    // Closes when the peer was done and none of its bytes are waiting, as
    // the TCP channel does.
    bool end_after_last_write() override;
    void shutdown_send() override { send_shut = true; }
    void close() override;
    // The waker, called on the test's thread, makes the resumption due.
    std::function<void()> park(std::shared_ptr<channel_user> user) override;

    // Bytes from the peer, read by the connection on its next reads.
    void push(const std::string& bytes);
    // The peer closes its sending side: a pending read then ends with end of stream.
    void push_end();
    // Runs due completions (and those they make due) until none is left;
    // returns how many ran.
    std::size_t run();

    bool reading() const { return static_cast<bool>(pending_read); }
    bool parked() const { return static_cast<bool>(parked_user); }
    bool peer_input_left() const { return !incoming.empty(); }

    std::string written;
    bool send_shut = false;
    bool closed = false;

private:
    void deliver_read();

    bool peer_done = false;
    std::size_t max_read;
    std::string incoming;
    bool incoming_ended = false;
    char* read_data = nullptr;
    std::size_t read_size = 0;
    std::shared_ptr<channel_user> pending_read;
    std::shared_ptr<channel_user> parked_user;
    std::deque<std::function<void()>> due;
};

} // namespace icap
