#include "service/rest_server.h"

#include "common/logging.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <thread>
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

// TCP keep-alive every three minutes, so dead clients free their slots.
void keep_alive(tcp::socket& socket)
{
    const int fd = socket.native_handle();
    const int on = 1;
    const int period = 180;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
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
    explicit State(const RestServerSettings& limits)
        : io(static_cast<int>(std::max(1u, limits.threads))), settings(limits)
    {
    }

    net::io_context io;
    // Accepting, closing and the refusal count run on the acceptor's strand.
    tcp::acceptor acceptor{net::make_strand(io)};
    std::atomic<bool> quiet{false};
    std::shared_ptr<const Handler> handler;
    std::uint16_t port = 0;
    RestServerSettings settings;
    std::atomic<std::size_t> connections{0};
    std::chrono::steady_clock::time_point last_refusal_line{};
    std::uint64_t refused_since_line = 0;
    // Set once the accepting has ended, for Stop.
    std::promise<void> accepting_ended;
};

namespace {

constexpr auto refusal_line_period = std::chrono::seconds(10);
constexpr std::size_t head_limit = 8192; // Beast's default header limit

// One connection: reads a request, answers it through the handler chain and
// reads the next one, all on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<RestServer::State> state)
        : stream_(std::move(socket)), state_(std::move(state))
    {
        ++state_->connections;
    }
    ~Session() { --state_->connections; }

    void Run()
    {
        // The first request has the read time-out from the accept on.
        stream_.expires_after(state_->settings.read_timeout);
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->do_read(); });
    }

private:
    void do_read()
    {
        parser_.emplace();
        parser_->body_limit(max_request_body);
        if (served_ && buffer_.size() == 0) {
            // Between requests the idle time-out applies until the next
            // request's first byte.
            stream_.expires_after(state_->settings.idle_timeout);
            stream_.async_read_some(buffer_.prepare(4096),
                                    [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                                        self->on_first_bytes(error, bytes);
                                    });
            return;
        }
        if (served_)
            stream_.expires_after(state_->settings.read_timeout);
        read_head();
    }

    void on_first_bytes(beast::error_code error, std::size_t bytes)
    {
        if (error)
            return do_close();
        buffer_.commit(bytes);
        stream_.expires_after(state_->settings.read_timeout);
        read_head();
    }

    // Beast's parser waits for all eight bytes of an HTTP version, so a head
    // that ends with fewer ("GET / \r\n\r\n") would wait for the read
    // time-out. The head is read whole first (up to Beast's header limit, past
    // which the parser reports the overflow itself) and one that is complete
    // yet cannot be parsed is answered 400 at once.
    void read_head()
    {
        const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (text.find("\r\n\r\n") != std::string_view::npos) {
            if (head_ends_unparsed())
                return answer_bad_request();
            return read_request();
        }
        if (buffer_.size() >= head_limit)
            return read_request();
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                                    if (error)
                                        return self->on_read(error);
                                    self->buffer_.commit(bytes);
                                    self->read_head();
                                });
    }

    bool head_ends_unparsed() const
    {
        http::request_parser<http::empty_body> probe;
        probe.header_limit(head_limit);
        beast::error_code error;
        probe.put(buffer_.data(), error);
        return error == http::error::need_more && !probe.is_header_done();
    }

    void answer_bad_request()
    {
        response_ = Response{http::status::ok, 11};
        head_ = false;
        PlainText(response_, http::status::bad_request, "400 Bad Request\n");
        response_.keep_alive(false);
        write(true);
    }

    void read_request()
    {
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
    }

    void on_read(beast::error_code error)
    {
        if (error == http::error::end_of_stream || error == net::error::eof ||
            error == net::error::connection_reset || error == beast::error::timeout ||
            error == net::error::operation_aborted)
            return do_close();
        if (error)
            return answer_bad_request();
        response_ = Response{http::status::ok, 11};
        head_ = false;
        Request request;
        request.message = parser_->release();
        response_.version(request.message.version());
        head_ = request.message.method() == http::verb::head;
        if (SplitTarget(View(request.message.target()), request.path, request.raw_query)) {
            PlainText(response_, http::status::bad_request, "400 Bad Request\n");
            response_.keep_alive(false);
            return write(true);
        }
        state_->handler->Serve(request, response_, state_->port);
        const bool keep = request.message.keep_alive();
        response_.keep_alive(keep);
        write(!keep);
    }

    void write(bool close_after)
    {
        close_after_ = close_after;
        // Writing has no time limit of its own: a client that stops reading
        // keeps only its own connection, within the cap.
        stream_.expires_never();
        auto done = [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->on_write(error);
        };
        if (head_) {
            response_.content_length(ReplyBody::size(response_.body()));
            serializer_.emplace(response_);
            http::async_write_header(stream_, *serializer_, std::move(done));
            return;
        }
        response_.prepare_payload();
        serializer_.emplace(response_);
        http::async_write(stream_, *serializer_, std::move(done));
    }

    void on_write(beast::error_code error)
    {
        serializer_.reset();
        // A served file is closed now, not when the connection ends.
        response_ = Response{};
        if (error || close_after_)
            return do_close();
        served_ = true;
        do_read();
    }

    void do_close()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<RestServer::State> state_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    std::optional<http::response_serializer<ReplyBody>> serializer_;
    bool head_ = false;
    bool close_after_ = false;
    bool served_ = false;
};

// Past the cap a client gets a short 503 (when its socket takes it at once)
// and the connection is closed; refusals are logged, at most one line per
// period, with their count (logged first, so the line is there when the
// client sees the answer).
void refuse(RestServer::State& state, tcp::socket& socket)
{
    static const std::string answer = [] {
        const std::string text = "503 too many connections\n";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
               "charset=utf-8\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    }();
    ++state.refused_since_line;
    const auto now = std::chrono::steady_clock::now();
    if (state.last_refusal_line == std::chrono::steady_clock::time_point{} ||
        now - state.last_refusal_line >= refusal_line_period) {
        log().Warning("Refused %d connection(s) to the REST server: %d connections are open, the limit.",
                      state.refused_since_line, state.settings.max_connections);
        state.last_refusal_line = now;
        state.refused_since_line = 0;
    }
    [[maybe_unused]] const auto sent =
        ::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void accepting_ended(RestServer::State& state)
{
    state.accepting_ended.set_value();
}

void accept_next(const std::shared_ptr<RestServer::State>& state)
{
    state->acceptor.async_accept(
        net::make_strand(state->io), [state](beast::error_code error, tcp::socket socket) {
            if (error == net::error::operation_aborted || !state->acceptor.is_open()) {
                if (!state->quiet)
                    log().Info("Serving socket was closed.");
                return accepting_ended(*state);
            }
            if (error == net::error::connection_aborted || error == net::error::no_descriptors ||
                error == net::error::no_buffer_space || error == net::error::no_memory) {
                // Passing shortages: try again shortly instead of giving up the port.
                auto timer = std::make_shared<net::steady_timer>(state->acceptor.get_executor(),
                                                                 std::chrono::milliseconds(10));
                timer->async_wait([state, timer](beast::error_code) {
                    if (state->acceptor.is_open())
                        return accept_next(state);
                    if (!state->quiet)
                        log().Info("Serving socket was closed.");
                    accepting_ended(*state);
                });
                return;
            }
            if (error) {
                if (!state->quiet)
                    log().Error("Error serving '%s'.", error.message());
                return accepting_ended(*state);
            }
            if (state->connections >= state->settings.max_connections) {
                refuse(*state, socket);
            } else {
                keep_alive(socket);
                std::make_shared<Session>(std::move(socket), state)->Run();
            }
            accept_next(state);
        });
}

} // namespace

RestServer::RestServer(std::int64_t port, common::Folders folders, RouteFabric fabric,
                       RestServerSettings settings)
    : port_(port), folders_(std::move(folders)), fabric_(std::move(fabric)), settings_(settings)
{
}

RestServer::~RestServer()
{
    close_listener(true);
}

void RestServer::close_listener(bool quiet)
{
    if (!listening_)
        return;
    listening_ = false;
    if (quiet)
        state_->quiet = true;
    auto ended = state_->accepting_ended.get_future();
    net::post(state_->acceptor.get_executor(), [state = state_] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
    });
    if (!quiet)
        log().Info("Listener closed");
    ended.wait();
    finished_ = 0;
}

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
    state_ = std::make_shared<State>(settings_);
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
    listening_ = true;
    // The pool outlives Stop while kept connections are served on: each
    // thread ends by itself once the listener is closed and the last
    // connection is gone, and the last one out frees the shared state.
    for (unsigned i = 0; i < std::max(1u, settings_.threads); ++i)
        std::thread([state = state_] { state->io.run(); }).detach();
    log().Info("Service module started");
    return {};
}

void RestServer::Stop()
{
    log().Info("Start stopping rest module");
    close_listener(false);
    bound_port_ = 0;
    log().Info("Service module stopped");
}

} // namespace service
