#pragma once

#include "channel.h"

// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio.hpp>
// clang-format on

namespace icap {

// The channel of an accepted TCP connection. Every completion runs on
// `strand`, so the connection's states need no locks.
class tcp_channel : public channel {
public:
    explicit tcp_channel(boost::asio::io_context& io) : strand(io), socket(io) {}

    void async_read_some(char* data, std::size_t size, std::shared_ptr<channel_user> user) override
    {
        socket.async_read_some(boost::asio::buffer(data, size),
                               boost::asio::bind_executor(
                                   strand, [user = std::move(user)](const boost::system::error_code& e,
                                                                    std::size_t n) { user->on_read(e, n); }));
    }
    void async_write(const std::string& bytes, std::shared_ptr<channel_user> user) override
    {
        boost::asio::async_write(socket, boost::asio::buffer(bytes),
                                 boost::asio::bind_executor(
                                     strand, [user = std::move(user)](const boost::system::error_code& e,
                                                                      std::size_t) { user->on_written(e); }));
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

    boost::asio::io_context::strand strand;
    boost::asio::ip::tcp::socket socket;
};

} // namespace icap
