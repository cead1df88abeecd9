#pragma once

#include "channel.h"

// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio.hpp>
// clang-format on
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace icap {

// The way into one serving thread's I/O service from other threads; closed
// before that service is destroyed, after which whatever comes is dropped.
class io_gate {
public:
    explicit io_gate(boost::asio::io_context& io) : io(&io) {}

    void post(std::function<void()> work)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (io)
            boost::asio::post(*io, std::move(work));
    }
    void close()
    {
        std::lock_guard<std::mutex> guard(mutex);
        io = nullptr;
    }

private:
    std::mutex mutex;
    boost::asio::io_context* io;
};

// The channel of an accepted TCP connection. Its socket belongs to an I/O
// service run by exactly one thread, so every completion runs on that thread,
// one at a time, and the connection's states need no locks.
class tcp_channel : public channel, public std::enable_shared_from_this<tcp_channel> {
public:
    // `live` counts the connections of the serving thread; the server counted
    // this one in when it chose the thread, and it counts itself out here.
    // `gate` leads into the socket's I/O service.
    tcp_channel(boost::asio::ip::tcp::socket accepted, std::atomic<std::size_t>& live,
                std::shared_ptr<io_gate> gate)
        : socket(std::move(accepted)), parking(socket.get_executor()), gate(std::move(gate)), live(live)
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
    // The parked user is held by a timer wait in the I/O service, so it goes
    // with the service if the server ends first; the waker holds nothing.
    std::function<void()> park(std::shared_ptr<channel_user> user) override
    {
        parking.expires_at(boost::asio::steady_timer::time_point::max());
        parking.async_wait(
            [user = std::move(user)](const boost::system::error_code&) { user->on_resumed(); });
        return [gate = gate, self = weak_from_this()] {
            gate->post([self] {
                if (auto channel = self.lock())
                    channel->parking.cancel();
            });
        };
    }

    boost::asio::ip::tcp::socket socket;

private:
    boost::asio::steady_timer parking;
    std::shared_ptr<io_gate> gate;
    std::atomic<std::size_t>& live;
};

} // namespace icap
