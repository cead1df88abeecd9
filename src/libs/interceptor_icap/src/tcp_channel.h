#pragma once

#include "channel.h"

// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio.hpp>
// clang-format on
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/socket.h>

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

namespace detail {

// Boost 1.74's reactor tries every read at once while it believes the
// socket readable, which it does from any readiness it saw until a read
// finds the end of the stream: after an answer, the read of the next
// request then almost always comes back empty before the wait, one wasted
// system call per transaction. The belief is a private flag of the
// reactor's record of the socket, reached through an explicit
// instantiation (which may name private members); other versions keep
// asio's way.
#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL)
using descriptor_state = boost::asio::detail::epoll_reactor::descriptor_state;
using read_attempt_flags = bool (descriptor_state::*)[boost::asio::detail::epoll_reactor::max_ops];

read_attempt_flags read_attempt_member();

template <read_attempt_flags member>
struct read_attempt_access {
    friend read_attempt_flags read_attempt_member() { return member; }
};
template struct read_attempt_access<&descriptor_state::try_speculative_>;

inline void skip_read_attempt(descriptor_state* state)
{
    if (state)
        (state->*read_attempt_member())[boost::asio::detail::epoll_reactor::read_op] = false;
}
#else
template <typename state>
void skip_read_attempt(state*)
{
}
#endif

} // namespace detail

// An accepted TCP socket that no other descriptor refers to. Closing it
// then removes it from the poller by itself, so the explicit removal asio
// makes for sockets it did not open (one system call per connection) is
// skipped. Boost 1.74 keeps that knowledge in the socket's state bits.
class owned_socket : public boost::asio::ip::tcp::socket {
public:
    using boost::asio::ip::tcp::socket::socket;
    owned_socket(owned_socket&&) = default;
    owned_socket& operator=(owned_socket&&) = default;

    // Only for a descriptor this process got from accept() and passed to no one.
    void mark_sole_owner()
    {
        impl_.get_implementation().state_ &= ~boost::asio::detail::socket_ops::possible_dup;
    }
    // Only for a descriptor accepted non-blocking (accept4 with SOCK_NONBLOCK):
    // asio then skips the ioctl that would make it so before the first wait.
    void mark_non_blocking()
    {
        impl_.get_implementation().state_ |= boost::asio::detail::socket_ops::internal_non_blocking;
    }
    // The next read waits for the poller instead of trying the socket first.
    // Only when the caller knows that nothing has arrived since its own last
    // read: the poller then still has the readiness of whatever arrives to
    // report, so the read cannot miss it.
    void wait_before_next_read() { detail::skip_read_attempt(impl_.get_implementation().reactor_data_); }
};

// The channel of an accepted TCP connection. Its socket belongs to an I/O
// service run by exactly one thread, so every completion runs on that thread,
// one at a time, and the connection's states need no locks.
class tcp_channel : public channel, public std::enable_shared_from_this<tcp_channel> {
public:
    // `live` counts the connections of the serving thread; the server counted
    // this one in when it chose the thread, and it counts itself out here.
    // `gate` leads into the socket's I/O service.
    tcp_channel(owned_socket accepted, std::atomic<std::size_t>& live, std::shared_ptr<io_gate> gate)
        : socket(std::move(accepted)), parking(socket.get_executor()), gate(std::move(gate)), live(live)
    {
    }
    ~tcp_channel() override { live.fetch_sub(1, std::memory_order_relaxed); }
    tcp_channel(const tcp_channel&) = delete;
    tcp_channel& operator=(const tcp_channel&) = delete;

    // Runs `work` (the server starting the connection) as a completion of
    // this channel. Its first read is tried at once: the request is usually
    // in by the time the connection is accepted, and its completion then
    // runs right after `work` instead of through the I/O service, which cost
    // another pass through the poller.
    template <typename Work>
    void run(Work&& work)
    {
        first_read_at_once = true;
        completing(std::forward<Work>(work));
    }

    void async_read_some(char* data, std::size_t size, std::shared_ptr<channel_user> user) override
    {
        if (depth > 0 && std::exchange(first_read_at_once, false)) {
            read_now(data, size, std::move(user));
            return;
        }
        // After a read in this same completion that took all there was (the
        // one that brought the request now answered, say), the next bytes can
        // only come later, and mostly once the peer has our answer: trying
        // the socket first finds nothing.
        if (depth > 0 && read_in_step) {
            wait_then_read(data, size, std::move(user));
            return;
        }
        // Otherwise (more of a long message, say) asio's read tries at once
        // and hands a completion to the I/O service, so a peer that keeps
        // the socket full cannot hold this thread from its other connections.
        socket.async_read_some(boost::asio::buffer(data, size),
                               [self = shared_from_this(),
                                user = std::move(user)](const boost::system::error_code& e, std::size_t n) {
                                   self->completing([&] { user->on_read(e, n); });
                               });
    }
    // An answer usually fits the socket's send buffer: it is sent at once,
    // and its completion runs right after the completion that started it.
    // Handing that completion to the I/O service instead cost another trip
    // through the poller for every transaction.
    void async_write(const std::string& bytes, std::shared_ptr<channel_user> user) override
    {
        std::size_t sent = 0;
        const bool last = std::exchange(hold_last, false);
        if (depth > 0 && !finished_write) {
            // The last answer is held back in the socket and the stream ended
            // at once: answer and end of stream go in one segment, and the
            // peer is woken once. A partly sent one is pushed out by the rest.
            const ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(),
                                     MSG_DONTWAIT | MSG_NOSIGNAL | (last ? MSG_MORE : 0));
            if (n > 0)
                sent = static_cast<std::size_t>(n);
            if (sent == bytes.size()) {
                if (last)
                    end_stream();
                finished_write = std::move(user);
                return;
            }
            // The rest, or the error, the asynchronous way.
        }
        boost::asio::async_write(socket, boost::asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                 [self = shared_from_this(),
                                  user = std::move(user)](const boost::system::error_code& e, std::size_t) {
                                     self->completing([&] { user->on_written(e); });
                                 });
    }
    void last_write_follows(bool done) override
    {
        hold_last = true;
        peer_done = done;
    }
    bool end_after_last_write() override
    {
        end_stream();
        return closed_at_once;
    }
    void shutdown_send() override
    {
        if (std::exchange(send_shut, true))
            return;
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
            [self = shared_from_this(), user = std::move(user)](const boost::system::error_code&) {
                self->completing([&] { user->on_resumed(); });
            });
        return [gate = gate, self = weak_from_this()] {
            gate->post([self] {
                if (auto channel = self.lock())
                    channel->parking.cancel();
            });
        };
    }

    owned_socket socket;

private:
    struct finished_read_op {
        std::shared_ptr<channel_user> user;
        boost::system::error_code error;
        std::size_t count = 0;
    };

    // Reads what is there; when nothing is, waits for the socket to become
    // readable and reads then.
    void read_now(char* data, std::size_t size, std::shared_ptr<channel_user> user)
    {
        ssize_t n = 0;
        do
            n = ::recv(socket.native_handle(), data, size, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        // A read that filled the buffer may have left bytes behind, whose
        // readiness the poller has reported already.
        read_in_step = n >= 0 ? static_cast<std::size_t>(n) < size : errno == EAGAIN || errno == EWOULDBLOCK;
        if (n > 0) {
            finished_read = finished_read_op{std::move(user), {}, static_cast<std::size_t>(n)};
            return;
        }
        if (n == 0) {
            finished_read = finished_read_op{std::move(user), boost::asio::error::eof, 0};
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            finished_read = finished_read_op{
                std::move(user), boost::system::error_code(errno, boost::asio::error::get_system_category()),
                0};
            return;
        }
        wait_then_read(data, size, std::move(user));
    }

    // Queues a read that the poller's next report of the socket performs,
    // with no attempt before it. Only right after a read of this completion
    // that left nothing behind: the poller has not looked at the socket
    // since, so whatever arrived after that read is still to be reported.
    // (A wait for readability would do as well but re-registers the socket
    // with the poller each time.) The read's completion runs straight after
    // the poller's read, so the next one may wait the same way.
    void wait_then_read(char* data, std::size_t size, std::shared_ptr<channel_user> user)
    {
        socket.wait_before_next_read();
        socket.async_read_some(boost::asio::buffer(data, size),
                               [self = shared_from_this(), size,
                                user = std::move(user)](const boost::system::error_code& e, std::size_t n) {
                                   self->completing([&] {
                                       self->read_in_step = !e && n < size;
                                       user->on_read(e, n);
                                   });
                               });
    }

    // Ends the stream after the last answer. When the peer's request was read
    // whole and none of its bytes wait (a peek, as reading would take them),
    // the socket is closed at once: the system sends the end of stream behind
    // the answer and finishes the exchange with the peer by itself, and this
    // thread does not wake again for the peer's end of stream only to close.
    // Otherwise only the sending side is shut and the caller drains.
    void end_stream()
    {
        if (std::exchange(ended, true))
            return;
        if (peer_done) {
            char byte;
            const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                send_shut = true;
                close();
                closed_at_once = true;
                return;
            }
        }
        shutdown_send();
    }

    // Runs one completion, then the completions of the reads and writes that
    // finished inside it (each may start another), in order.
    template <typename Completion>
    void completing(Completion&& completion)
    {
        struct inside {
            int& depth;
            explicit inside(int& d) : depth(d) { ++depth; }
            ~inside() { --depth; }
        } scope(depth);
        if (depth == 1)
            read_in_step = false; // the poller may have run since any earlier read
        completion();
        while (finished_write || finished_read) {
            if (finished_write) {
                auto done = std::move(finished_write);
                done->on_written({});
                continue;
            }
            auto done = std::move(*finished_read);
            finished_read.reset();
            done.user->on_read(done.error, done.count);
        }
    }

    boost::asio::steady_timer parking;
    std::shared_ptr<io_gate> gate;
    std::atomic<std::size_t>& live;
    bool hold_last = false;                       // the next write is the connection's last
    bool peer_done = false;                       // the peer's request was read whole before the last answer
    bool ended = false;                           // the stream was ended after the last answer
    bool closed_at_once = false;                  // ... by closing the socket
    bool send_shut = false;                       // the sending side is shut down
    int depth = 0;                                // inside a completion of this channel
    bool first_read_at_once = false;              // the next read is tried inline
    bool read_in_step = false;                    // this completion read from the socket (see wait_then_read)
    std::shared_ptr<channel_user> finished_write; // a write that finished at once, its completion due
    std::optional<finished_read_op> finished_read; // a read that finished at once, its completion due
};

} // namespace icap
