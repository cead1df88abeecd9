#pragma once

#include "hvauth/logger.h"
#include "hvauth/wrapper.h"

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace auth {

class connection;

// The state of one connection; `handle_read` runs once a read's bytes are in
// `unparsed`, `handle_write` once `output` is written. True: the event is dealt with.
class connection_state {
public:
    explicit connection_state(connection& owner) : owner_(owner) {}
    virtual std::string name() const = 0;
    virtual bool handle_read() = 0;
    virtual bool handle_write() = 0;
    virtual ~connection_state() = default;

protected:
    connection& owner_;
};

// Waiting for a whole request; answers it and moves to finished.
class connection_state_initial : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_initial"; }
    bool handle_read() override;
    bool handle_write() override;
    bool handle_initial_request();
};

// A reply is being written; afterwards back to initial.
class connection_state_finished : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_finished"; }
    bool handle_read() override;
    bool handle_write() override;
};

// An error reply is being written; afterwards the sending side is closed.
class connection_state_error : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_error"; }
    bool handle_read() override;
    bool handle_write() override;
};

// Drops whatever the peer still sends until it closes.
class connection_state_shutdown : public connection_state {
public:
    using connection_state::connection_state;
    std::string name() const override { return "connection_state_shutdown"; }
    bool handle_read() override;
    bool handle_write() override;
};

// Counts live connections so the server can stop accepting at its cap.
struct connection_slots {
    std::size_t live = 0;
    std::function<void()> on_free; // cleared when the server goes
};

class connection : public std::enable_shared_from_this<connection> {
public:
    static constexpr std::size_t read_size = 8192;
    static constexpr std::size_t unparsed_limit = 0x100000;

    connection(boost::asio::io_context& loop, std::chrono::milliseconds idle_timeout,
               std::shared_ptr<connection_slots> slots);
    ~connection();

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    void start(boost::shared_ptr<iwrapper> wrapper);

    void async_read_some_bytes_from_network();
    void handle_read(const boost::system::error_code& error, std::size_t count);
    void async_write_bytes_to_network();
    void handle_write(const boost::system::error_code& error);
    void shutdown_send();

    std::string& unparsed() { return unparsed_; }
    std::string& output() { return output_; }
    iwrapper& conversation() { return *wrapper_; }
    void set_state(std::shared_ptr<connection_state> next) { state_ = std::move(next); }
    void clear_read_buffer() { read_buffer_.fill(0); }

private:
    void arm_idle_timer();
    void stop_idle_timer();

    std::shared_ptr<connection_state> state_;
    boost::asio::io_context::strand strand_;
    boost::asio::ip::tcp::socket socket_;
    std::array<char, read_size> read_buffer_{};
    std::string unparsed_;
    std::string output_;
    boost::shared_ptr<iwrapper> wrapper_;
    boost::asio::steady_timer idle_timer_;
    std::chrono::milliseconds idle_timeout_;
    std::shared_ptr<connection_slots> slots_;
};

} // namespace auth
