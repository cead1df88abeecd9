#include "interceptor_icap/connection.h"

#include "interceptor_icap/errors.h"
#include "interceptor_icap/generator.h"
#include "interceptor_icap/history_wrapper.h"
#include "interceptor_icap/states.h"
#include "kernel_daemon/zrlog.h"

namespace icap {

connection::connection(boost::asio::io_context& io, const icap_config& cfg,
                       std::shared_ptr<history::iwriter> writer)
    : strand(io), socket(io), config(cfg), message(cfg.server_text)
{
    if (config.dump_folder.empty())
        dumper = std::make_shared<null_dumper>();
    else
        dumper = std::make_shared<icap::dumper>(config.dump_folder);
    history = std::make_shared<history_wrapper>(std::move(writer), config.hidden_policies, config.modules);
    state = std::make_shared<connection_state_initial>(*this);
}

connection::~connection() = default;

void connection::start(std::shared_ptr<br::processors> selector)
{
    processors = std::move(selector);
    // The connection was built ahead of its accept: the first transaction's
    // duration counts from now, not from when the listener prepared it.
    message.created = std::chrono::system_clock::now();
    message.created_steady = std::chrono::steady_clock::now();
    // Answers are written whole; waiting for the peer's ACK before sending the
    // next one (a 100 Continue, then the answer) only adds latency.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    async_read_some_bytes_from_network();
}

void connection::set_state(std::shared_ptr<connection_state> next)
{
    state = std::move(next);
}

void connection::shutdown_send()
{
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

void connection::reset_for_next_transaction()
{
    input.clear();
    message = icap_message(config.server_text);
    output.clear();
    dumper->reset();
    read_buffer.fill(0);
}

void connection::async_read_some_bytes_from_network()
{
    auto self = shared_from_this();
    socket.async_read_some(
        boost::asio::buffer(read_buffer),
        boost::asio::bind_executor(
            strand, [self](const boost::system::error_code& e, std::size_t n) { self->handle_read(e, n); }));
}

void connection::async_write_bytes_to_network()
{
    dumper->save_sent(output.data(), output.size());
    auto self = shared_from_this();
    boost::asio::async_write(
        socket, boost::asio::buffer(output),
        boost::asio::bind_executor(
            strand, [self](const boost::system::error_code& e, std::size_t) { self->handle_write(e); }));
}

void connection::answer_error(std::string answer)
{
    try {
        output = std::move(answer);
        state = std::make_shared<connection_state_error>(*this);
        async_write_bytes_to_network();
    } catch (...) {
    }
}

void connection::handle_read(const boost::system::error_code& error, std::size_t count)
{
    if (error)
        return;
    try {
        dumper->save_recieved(read_buffer.data(), count);
        input.append(read_buffer.data(), count);
        if (input.size() > config.max_unparsed)
            throw server_error("connection::handle_read - limit for unparsed internal buffer exceeded");
        for (;;) {
            auto current = state; // keeps a state that replaces itself alive until it returns
            if (current->handle_read())
                break;
        }
    } catch (const protocol_error& e) {
        ZRLOG_ERROR << "ICAP protocol error (" << e.what() << ")";
        answer_error(error_generator::generate_reply(e));
    } catch (const server_error& e) {
        ZRLOG_ERROR << "ICAP internal server error (" << e.what() << ")";
        answer_error(error_generator::generate_reply(e));
    } catch (const std::exception& e) {
        ZRLOG_ERROR << "ICAP internal server exception (" << e.what() << ")";
        answer_error(error_generator::generate_reply(e));
    } catch (...) {
        ZRLOG_ERROR << "ICAP unknown server exception";
        answer_error(error_generator::generate_reply());
    }
}

void connection::handle_write(const boost::system::error_code& error)
{
    if (error) {
        shutdown_send();
        return;
    }
    try {
        for (;;) {
            auto current = state;
            if (current->handle_write())
                break;
        }
    } catch (const protocol_error& e) {
        ZRLOG_ERROR << "handle_write: ICAP protocol error (" << e.what() << ")";
    } catch (const server_error& e) {
        ZRLOG_ERROR << "handle_write: ICAP internal server error (" << e.what() << ")";
    } catch (const std::exception& e) {
        ZRLOG_ERROR << "handle_write: ICAP internal server exception (" << e.what() << ")";
    } catch (...) {
        ZRLOG_ERROR << "handle_write: unknown exception";
    }
}

} // namespace icap
