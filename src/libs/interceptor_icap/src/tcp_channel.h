#pragma once

#include "channel.h"

// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio.hpp>
// clang-format on
#include <atomic>

namespace icap {

// The channel of an accepted TCP connection. Its socket belongs to an I/O
// service run by exactly one thread, so every completion runs on that thread,
// one at a time, and the connection's states need no locks.
class tcp_channel : public channel {
public:
    // `live` counts the connections of the serving thread; the server counted
    // this one in when it chose the thread, and it counts itself out here.
    tcp_channel(boost::asio::ip::tcp::socket accepted, std::atomic<std::size_t>& live)
        : socket(std::move(accepted)), live(live)
    {
    }
    ~tcp_channel() override { live.fetch_sub(1, std::memory_order_relaxed); }
    tcp_channel(const tcp_channel&) = delete;
    tcp_channel& operator=(const tcp_channel&) = delete;

    void async_read_some(char* data, std::size_t size, std::shared_ptr<channel_user> user) override
    {
        socket.async_read_some(boost::asio::buffer(data, size),
                               [user = std::move(user)](const boost::system::error_code& e, std::size_t n) {
                                   user->on_read(e, n);
                               });
    }
    void async_write(const std::string& bytes, std::shared_ptr<channel_user> user) override
    {
        boost::asio::async_write(socket, boost::asio::buffer(bytes),
                                 [user = std::move(user)](const boost::system::error_code& e, std::size_t) {
                                     user->on_written(e);
                                 });
    }
    void shutdown_send() override
    {
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    void close() override
    {
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    boost::asio::ip::tcp::socket socket;

private:
    std::atomic<std::size_t>& live;
};

} // namespace icap
