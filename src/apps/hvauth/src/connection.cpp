#include "connection.h"

#include "hvauth/server.h"

namespace auth {

namespace asio = boost::asio;

connection::connection(asio::io_context& loop, std::chrono::milliseconds idle_timeout,
                       std::shared_ptr<connection_slots> slots)
    : state_(std::make_shared<connection_state_initial>(*this)), strand_(loop), socket_(loop),
      idle_timer_(loop), idle_timeout_(idle_timeout), slots_(std::move(slots))
{
}

connection::~connection()
{
    // Only an accepted connection holds a slot (see start).
    if (wrapper_ && slots_) {
        --slots_->live;
        if (slots_->on_free)
            slots_->on_free();
    }
}

void connection::start(boost::shared_ptr<iwrapper> wrapper)
{
    wrapper_ = std::move(wrapper);
    ++slots_->live;
    async_read_some_bytes_from_network();
}

void connection::arm_idle_timer()
{
    // The timer holds no handle to the connection: a connection that ends
    // otherwise is destroyed at once and its timer cancelled with it.
    idle_timer_.expires_after(idle_timeout_);
    std::weak_ptr<connection> weak = shared_from_this();
    idle_timer_.async_wait(asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
        if (error)
            return;
        if (auto self = weak.lock()) {
            boost::system::error_code ignored;
            self->socket_.close(ignored);
        }
    }));
}

// Only waiting for a request counts as idle, not the time spent answering one.
void connection::stop_idle_timer()
{
    idle_timer_.cancel();
}

void connection::async_read_some_bytes_from_network()
{
    arm_idle_timer();
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        asio::bind_executor(
            strand_, [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                self->handle_read(error, count);
            }));
}

void connection::handle_read(const boost::system::error_code& error, std::size_t count)
{
    stop_idle_timer();
    if (error)
        return;
    try {
        unparsed_.append(read_buffer_.data(), count);
        if (unparsed_.size() > unparsed_limit)
            throw std::runtime_error("connection::handle_read - limit for unparsed internal buffer exceeded");
        auto current = state_;
        while (!current->handle_read())
            current = state_;
        return;
    } catch (const std::exception& e) {
        output_ = error_generator::generate_reply(e);
    } catch (...) {
        output_ = error_generator::generate_reply();
    }
    try {
        state_ = std::make_shared<connection_state_error>(*this);
        async_write_bytes_to_network();
    } catch (...) {
        // Nothing more can be sent; the connection ends with its last handle.
    }
}

void connection::async_write_bytes_to_network()
{
    stop_idle_timer();
    asio::async_write(socket_, asio::buffer(output_),
                      asio::bind_executor(
                          strand_, [self = shared_from_this()](const boost::system::error_code& error,
                                                               std::size_t) { self->handle_write(error); }));
}

void connection::handle_write(const boost::system::error_code& error)
{
    if (error) {
        shutdown_send();
        return;
    }
    try {
        auto current = state_;
        while (!current->handle_write())
            current = state_;
    } catch (...) {
        // A state that cannot go on ends the connection without a reply.
    }
}

void connection::shutdown_send()
{
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

} // namespace auth
