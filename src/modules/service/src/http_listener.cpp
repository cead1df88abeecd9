#include "service/http_listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>
#include <utility>

namespace service {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint64_t max_request_body = 1 << 20;

// TCP keep-alive every three minutes, so dead clients free their threads.
void keep_alive(tcp::socket& socket)
{
    const int fd = socket.native_handle();
    const int on = 1;
    const int period = 180;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    // Answers are written whole; waiting for more data only adds latency.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void write_response(tcp::socket& socket, Response& response, bool head, beast::error_code& error)
{
    if (head) {
        response.content_length(response.body().size());
        http::response_serializer<http::string_body> serializer{response};
        http::write_header(socket, serializer, error);
        return;
    }
    response.prepare_payload();
    http::write(socket, response, error);
}

} // namespace

struct HttpListener::State {
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::atomic<bool> quiet{false};
    ServeFunc serve;
    common::Logger* log = nullptr;
    std::uint16_t port = 0;

    // Connections alive, and those of them between two requests.
    std::mutex lock;
    std::condition_variable idle;
    std::set<int> waiting;
    int connections = 0;
    bool stopping = false;
};

namespace {

using State = HttpListener::State;

// Marks a connection as waiting for its next request; false once the
// listener stops, so the connection closes instead.
bool enter_wait(State& state, int fd)
{
    std::lock_guard lock(state.lock);
    if (state.stopping)
        return false;
    state.waiting.insert(fd);
    return true;
}

// Leaves the waiting set; false when a drain closed the connection meanwhile.
bool leave_wait(State& state, int fd)
{
    std::lock_guard lock(state.lock);
    state.waiting.erase(fd);
    return !state.stopping;
}

void serve_connection(std::shared_ptr<State> state, tcp::socket socket)
{
    const int fd = socket.native_handle();
    beast::flat_buffer buffer;
    beast::error_code error;
    while (enter_wait(*state, fd)) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(max_request_body);
        http::read(socket, buffer, parser, error);
        const bool open = leave_wait(*state, fd);
        if (error) {
            if (open && error != http::error::end_of_stream && error != net::error::connection_reset &&
                error != net::error::eof) {
                Response bad{http::status::bad_request, 11};
                PlainText(bad, http::status::bad_request, "400 Bad Request\n");
                bad.keep_alive(false);
                write_response(socket, bad, false, error);
            }
            break;
        }
        Request request;
        request.message = parser.release();
        Response response{http::status::ok, request.message.version()};
        const bool head = request.message.method() == http::verb::head;
        if (auto bad = SplitTarget(View(request.message.target()), request.path, request.raw_query)) {
            PlainText(response, http::status::bad_request, "400 Bad Request\n");
            response.keep_alive(false);
            write_response(socket, response, head, error);
            break;
        }
        state->serve(request, response, state->port);
        response.keep_alive(request.message.keep_alive() && open);
        write_response(socket, response, head, error);
        if (error || !response.keep_alive())
            break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    std::lock_guard lock(state->lock);
    if (--state->connections == 0)
        state->idle.notify_all();
}

void closed(const State& state)
{
    if (!state.quiet && state.log)
        state.log->Info("Serving socket was closed.");
}

void accept_next(const std::shared_ptr<State>& state)
{
    state->acceptor.async_accept([state](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !state->acceptor.is_open())
            return closed(*state);
        if (error == net::error::connection_aborted || error == net::error::no_descriptors ||
            error == net::error::no_buffer_space || error == net::error::no_memory) {
            // Passing shortages: try again shortly instead of giving up the port.
            auto timer = std::make_shared<net::steady_timer>(state->io, std::chrono::milliseconds(10));
            timer->async_wait([state, timer](beast::error_code) {
                if (state->acceptor.is_open())
                    accept_next(state);
                else
                    closed(*state);
            });
            return;
        }
        if (error) {
            if (!state->quiet && state->log)
                state->log->Error("Error serving '%s'.", error.message());
            return;
        }
        keep_alive(socket);
        {
            std::lock_guard lock(state->lock);
            ++state->connections;
        }
        try {
            std::thread(serve_connection, state, std::move(socket)).detach();
        } catch (const std::system_error&) {
            // No thread for this client: it sees its connection closed.
            std::lock_guard lock(state->lock);
            --state->connections;
        }
        accept_next(state);
    });
}

} // namespace

common::Result<std::unique_ptr<HttpListener>> HttpListener::Listen(std::int64_t port, ServeFunc serve,
                                                                   common::Logger* log)
{
    auto state = std::make_shared<State>();
    state->serve = std::move(serve);
    state->log = log;
    beast::error_code error;
    if (port < 0 || port > 65535) {
        error = net::error::invalid_argument;
    } else {
        const tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
        state->acceptor.open(endpoint.protocol(), error);
        if (!error)
            state->acceptor.set_option(net::socket_base::reuse_address(true), error);
        if (!error)
            state->acceptor.bind(endpoint, error);
        if (!error)
            state->acceptor.listen(net::socket_base::max_listen_connections, error);
    }
    if (error)
        return {nullptr, common::Error(error.message())};
    std::unique_ptr<HttpListener> listener(new HttpListener);
    listener->port_ = state->acceptor.local_endpoint().port();
    state->port = listener->port_;
    listener->state_ = state;
    accept_next(state);
    listener->serving_ = std::thread([state] { state->io.run(); });
    return {std::move(listener), {}};
}

void HttpListener::Stop(bool drain)
{
    if (serving_.joinable()) {
        net::post(state_->io, [state = state_] {
            beast::error_code ignored;
            state->acceptor.close(ignored);
        });
        serving_.join();
    }
    if (!drain)
        return;
    std::unique_lock lock(state_->lock);
    state_->stopping = true;
    // A connection blocked reading its next request sees the end of input.
    for (const int fd : state_->waiting)
        ::shutdown(fd, SHUT_RD);
    state_->idle.wait(lock, [this] { return state_->connections == 0; });
}

HttpListener::~HttpListener()
{
    if (serving_.joinable()) {
        state_->quiet = true;
        Stop(false);
    }
}

} // namespace service
