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

    void async_read_some(char* data, std::size_t size, read_handler done) override
    {
        socket.async_read_some(boost::asio::buffer(data, size),
                               boost::asio::bind_executor(strand, std::move(done)));
    }
    void async_write(const std::string& bytes, write_handler done) override
    {
        boost::asio::async_write(
            socket, boost::asio::buffer(bytes),
            boost::asio::bind_executor(strand, [done = std::move(done)](const boost::system::error_code& e,
                                                                        std::size_t) { done(e); }));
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
