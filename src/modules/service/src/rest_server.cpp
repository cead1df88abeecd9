#include "service/rest_server.h"

#include "common/logging.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/stacktrace.hpp>
#include <exception>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <utility>

namespace service {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

common::Logger& log()
{
    return common::GetLogger("service");
}

constexpr std::size_t max_trace_bytes = 8192;
constexpr std::uint64_t max_request_body = 1 << 20;

bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The client learns only the fault's text; the call stack goes to the log.
void answer_panic(Response& response, const std::string& what)
{
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    auto text = trace.str();
    if (text.size() > max_trace_bytes)
        text.resize(max_trace_bytes);
    log().Error("PANIC: %s\n%s", what, common::Verbatim{text});
    const auto version = response.version();
    response = Response{};
    response.version(version);
    PlainText(response, http::status::internal_server_error, "PANIC: " + what + "\n");
}

// TCP keep-alive every three minutes, so dead clients free their threads.
void keep_alive(tcp::socket& socket)
{
    const int fd = socket.native_handle();
    const int on = 1;
    const int period = 180;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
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

bool IsLocalHost(std::string_view host, std::uint16_t port)
{
    const auto suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
        return false;
    const auto name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || iequal(name, "localhost");
}

Handler::Handler(std::shared_ptr<const Router> router, std::filesystem::path public_folder)
    : router_(std::move(router)), public_(std::move(public_folder))
{
}

void Handler::Serve(Request& request, Response& response, std::uint16_t port) const
{
    // Pages in a browser on this host, and names rebound to 127.0.0.1, carry
    // another Host: they must not read what this API serves.
    if (!IsLocalHost(View(request.message[http::field::host]), port)) {
        PlainText(response, http::status::forbidden, "403 host not allowed\n");
        return;
    }
    try {
        if (ServeStatic(public_, request, response))
            return;
        router_->Serve(response, request);
    } catch (const std::exception& fault) {
        answer_panic(response, fault.what());
    } catch (...) {
        answer_panic(response, "unknown fault");
    }
}

struct RestServer::State {
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::atomic<bool> quiet{false};
    std::shared_ptr<const Handler> handler;
    std::uint16_t port = 0;
};

namespace {

void serve_connection(std::shared_ptr<RestServer::State> state, tcp::socket socket);

} // namespace

RestServer::RestServer(std::int64_t port, common::Folders folders, RouteFabric fabric)
    : port_(port), folders_(std::move(folders)), fabric_(std::move(fabric))
{
}

RestServer::~RestServer()
{
    if (serving_.joinable()) {
        state_->quiet = true;
        net::post(state_->io, [state = state_] {
            beast::error_code ignored;
            state->acceptor.close(ignored);
        });
        serving_.join();
    }
}

namespace {

// Beast's parser waits for all eight bytes of an HTTP version, so a head
// that ends with fewer ("GET / \r\n\r\n") would hold this connection's
// thread until the client leaves. Reads until the head is in (or its limit is
// reached) and tells whether it is complete yet cannot be parsed. Read
// failures are left to the full read that follows, which meets them again.
bool HeadEndsUnparsed(tcp::socket& socket, beast::flat_buffer& buffer)
{
    constexpr std::string_view head_end = "\r\n\r\n";
    constexpr std::size_t head_limit = 8192; // Beast's default header limit
    auto text = [&] {
        return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    };
    while (text().find(head_end) == std::string_view::npos) {
        if (buffer.size() >= head_limit)
            return false;
        beast::error_code error;
        const auto n = socket.read_some(buffer.prepare(4096), error);
        if (error)
            return false;
        buffer.commit(n);
    }
    http::request_parser<http::empty_body> probe;
    probe.header_limit(head_limit);
    beast::error_code error;
    probe.put(buffer.data(), error);
    return error == http::error::need_more && !probe.is_header_done();
}

void serve_connection(std::shared_ptr<RestServer::State> state, tcp::socket socket)
{
    beast::flat_buffer buffer;
    beast::error_code error;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(max_request_body);
        if (HeadEndsUnparsed(socket, buffer))
            error = http::error::bad_version;
        else
            http::read(socket, buffer, parser, error);
        if (error) {
            if (error != http::error::end_of_stream && error != net::error::connection_reset &&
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
        state->handler->Serve(request, response, state->port);
        response.keep_alive(request.message.keep_alive());
        write_response(socket, response, head, error);
        if (error || !request.message.keep_alive())
            break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

void accept_next(const std::shared_ptr<RestServer::State>& state)
{
    state->acceptor.async_accept([state](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !state->acceptor.is_open()) {
            if (!state->quiet)
                log().Info("Serving socket was closed.");
            return;
        }
        if (error == net::error::connection_aborted || error == net::error::no_descriptors ||
            error == net::error::no_buffer_space || error == net::error::no_memory) {
            // Passing shortages: try again shortly instead of giving up the port.
            auto timer = std::make_shared<net::steady_timer>(state->io, std::chrono::milliseconds(10));
            timer->async_wait([state, timer](beast::error_code) {
                if (state->acceptor.is_open())
                    accept_next(state);
                else if (!state->quiet)
                    log().Info("Serving socket was closed.");
            });
            return;
        }
        if (error) {
            if (!state->quiet)
                log().Error("Error serving '%s'.", error.message());
            return;
        }
        keep_alive(socket);
        try {
            std::thread(serve_connection, state, std::move(socket)).detach();
        } catch (const std::system_error&) {
            // No thread for this client: it sees its connection closed.
        }
        accept_next(state);
    });
}

} // namespace

common::Error RestServer::Start()
{
    log().Info("Starting service module");
    auto routes = fabric_ ? fabric_() : common::Result<std::vector<RestRoute>>{};
    if (routes.error) {
        log().Error("Routes failed: %s", routes.error);
        return routes.error;
    }
    router_ = NewRouter(std::move(routes.value));
    finished_ = 1;
    handler_ = std::make_shared<const Handler>(router_, PublicFolder(folders_));
    state_ = std::make_shared<State>();
    state_->handler = handler_;

    // The listener is opened before Start returns, so Stop always finds it;
    // a failure is still only logged.
    const auto address = "127.0.0.1:" + std::to_string(port_);
    log().Info("Start listening to rest requests on address '%s'...", address);
    beast::error_code error;
    if (port_ < 0 || port_ > 65535) {
        error = net::error::invalid_argument;
    } else {
        const tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<std::uint16_t>(port_));
        state_->acceptor.open(endpoint.protocol(), error);
        if (!error)
            state_->acceptor.set_option(net::socket_base::reuse_address(true), error);
        if (!error)
            state_->acceptor.bind(endpoint, error);
        if (!error)
            state_->acceptor.listen(net::socket_base::max_listen_connections, error);
    }
    if (error) {
        log().Error("Cannot listen on address '%s' due to error '%s'.", address, error.message());
        beast::error_code ignored;
        state_->acceptor.close(ignored);
        finished_ = 0;
        log().Info("Service module started");
        return {};
    }
    bound_port_ = state_->acceptor.local_endpoint().port();
    state_->port = bound_port_;
    accept_next(state_);
    serving_ = std::thread([this, state = state_] {
        state->io.run();
        finished_ = 0;
    });
    log().Info("Service module started");
    return {};
}

void RestServer::Stop()
{
    log().Info("Start stopping rest module");
    if (serving_.joinable()) {
        net::post(state_->io, [state = state_] {
            beast::error_code ignored;
            state->acceptor.close(ignored);
        });
        log().Info("Listener closed");
        serving_.join();
    }
    bound_port_ = 0;
    log().Info("Service module stopped");
}

} // namespace service
