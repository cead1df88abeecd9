/*
 * Completions are queued in `due`, not called from inside the operation that caused them; run()
 * calls them in order. A read parks its buffer and user in the pending fields, and push(),
 * push_end() and close() each retry it through deliver_read(). The caller's buffer must stay valid
 * until then, as bytes are copied straight into it.
 */
#include "memory_channel.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>

namespace icap {

void memory_channel::async_read_some(char* data, std::size_t size, std::shared_ptr<channel_user> user)
{
    read_data = data;
    read_size = size;
    pending_read = std::move(user);
    deliver_read();
}

void memory_channel::async_write(const std::string& bytes, std::shared_ptr<channel_user> user)
{
    if (closed || send_shut) {
        due.push_back([user = std::move(user)] { user->on_written(boost::asio::error::broken_pipe); });
        return;
    }
    written += bytes;
    due.push_back([user = std::move(user)] { user->on_written({}); });
}

bool memory_channel::end_after_last_write()
{
    send_shut = true;
    if (!peer_done || !incoming.empty())
        return false;
    close();
    return true;
}

void memory_channel::close()
{
    // Set before deliver_read(), so that a pending read ends with operation_aborted and not with
    // eof.
    closed = true;
    incoming.clear();
    incoming_ended = true;
    deliver_read();
}

std::function<void()> memory_channel::park(std::shared_ptr<channel_user> user)
{
    parked_user = std::move(user);
    return [this] { due.push_back([user = std::move(parked_user)] { user->on_resumed(); }); };
}

void memory_channel::push(const std::string& bytes)
{
    incoming += bytes;
    deliver_read();
}

void memory_channel::push_end()
{
    incoming_ended = true;
    deliver_read();
}

void memory_channel::deliver_read()
{
    if (!pending_read)
        return;
    if (closed) {
        due.push_back(
            [user = std::move(pending_read)] { user->on_read(boost::asio::error::operation_aborted, 0); });
        pending_read = nullptr;
        return;
    }
    // Bytes still waiting are delivered before the end of stream, even when push_end() has already
    // been called.
    if (incoming.empty()) {
        if (incoming_ended) {
            due.push_back([user = std::move(pending_read)] { user->on_read(boost::asio::error::eof, 0); });
            pending_read = nullptr;
        }
        return;
    }
    // With 10 bytes waiting, a 4-byte buffer and max_read 1, one byte is delivered and 9 stay for
    // later reads.
    const std::size_t n = std::min({incoming.size(), read_size, max_read});
    std::memcpy(read_data, incoming.data(), n);
    incoming.erase(0, n);
    due.push_back([user = std::move(pending_read), n] { user->on_read({}, n); });
    pending_read = nullptr;
}

std::size_t memory_channel::run()
{
    std::size_t ran = 0;
    while (!due.empty()) {
        // Taken off the queue before it is called, because a completion may add to `due`.
        auto next = std::move(due.front());
        due.pop_front();
        next();
        ++ran;
    }
    return ran;
}

} // namespace icap
