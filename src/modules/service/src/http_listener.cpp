#include "service/http_listener.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace service {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// TCP keep-alive every three minutes, so dead clients free their slots.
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

class Session;

} // namespace

struct HttpListener::State {
    explicit State(const ListenerSettings& limits)
        : io(static_cast<int>(std::max(1u, limits.threads))), settings(limits)
    {
    }

    net::io_context io;
    // Accepting, closing and the refusal count run on the acceptor's strand.
    tcp::acceptor acceptor{net::make_strand(io)};
    std::atomic<bool> quiet{false};
    ServeFunc serve;
    common::Logger* log = nullptr;
    std::uint16_t port = 0;
    ListenerSettings settings;
    std::atomic<std::size_t> connections{0};
    std::chrono::steady_clock::time_point last_refusal_line{};
    std::uint64_t refused_since_line = 0;
    // Set once the accepting has ended, for Stop.
    std::promise<void> accepting_ended;

    // The open connections, for a draining stop, which waits on `gone`.
    std::mutex lock;
    std::condition_variable gone;
    std::map<Session*, std::weak_ptr<Session>> live;
};

namespace {

constexpr auto refusal_line_period = std::chrono::seconds(10);
constexpr std::uint64_t max_request_body = 1 << 20;
constexpr std::size_t head_limit = 8192; // Beast's default header limit

// One connection: reads a request, answers it through the handler chain and
// reads the next one, all on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpListener::State> state)
        : stream_(std::move(socket)), state_(std::move(state))
    {
        ++state_->connections;
    }
    ~Session()
    {
        std::lock_guard lock(state_->lock);
        state_->live.erase(this);
        if (--state_->connections == 0)
            state_->gone.notify_all();
    }

    void Run()
    {
        {
            std::lock_guard lock(state_->lock);
            state_->live.emplace(this, weak_from_this());
        }
        // The first request has the read time-out from the accept on.
        stream_.expires_after(state_->settings.read_timeout);
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->do_read(); });
    }

    // A draining stop: a connection that waits for its next request is
    // closed, one in the middle of a request is closed once it is answered.
    net::any_io_executor executor() { return stream_.get_executor(); }

    void Drain()
    {
        draining_ = true;
        if (waiting_)
            do_close();
    }

private:
    void do_read()
    {
        if (draining_)
            return do_close();
        parser_.emplace();
        parser_->body_limit(max_request_body);
        if (served_ && buffer_.size() == 0) {
            // Between requests the idle time-out applies until the next
            // request's first byte.
            stream_.expires_after(state_->settings.idle_timeout);
            waiting_ = true;
            stream_.async_read_some(buffer_.prepare(4096),
                                    [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                                        self->waiting_ = false;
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
        waiting_ = buffer_.size() == 0;
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                                    self->waiting_ = false;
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
        state_->serve(request, response_, state_->port);
        const bool keep = request.message.keep_alive() && !draining_;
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
    std::shared_ptr<HttpListener::State> state_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    std::optional<http::response_serializer<ReplyBody>> serializer_;
    bool head_ = false;
    bool close_after_ = false;
    bool served_ = false;
    // On the connection's strand: it waits for the first byte of a request.
    bool waiting_ = false;
    bool draining_ = false;
};

// Past the cap a client gets a short 503 (when its socket takes it at once)
// and the connection is closed; refusals are logged, at most one line per
// period, with their count (logged first, so the line is there when the
// client sees the answer).
void refuse(HttpListener::State& state, tcp::socket& socket)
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
        if (state.log)
            state.log->Warning(
                "Refused %d connection(s) to the REST server: %d connections are open, the limit.",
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

void accepting_ended(HttpListener::State& state)
{
    state.accepting_ended.set_value();
}

void closed(const HttpListener::State& state)
{
    if (!state.quiet && state.log)
        state.log->Info("Serving socket was closed.");
}

void accept_next(const std::shared_ptr<HttpListener::State>& state)
{
    state->acceptor.async_accept(
        net::make_strand(state->io), [state](beast::error_code error, tcp::socket socket) {
            if (error == net::error::operation_aborted || !state->acceptor.is_open()) {
                closed(*state);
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
                    closed(*state);
                    accepting_ended(*state);
                });
                return;
            }
            if (error) {
                if (!state->quiet && state->log)
                    state->log->Error("Error serving '%s'.", error.message());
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

common::Result<std::unique_ptr<HttpListener>>
HttpListener::Listen(std::int64_t port, ServeFunc serve, common::Logger* log, ListenerSettings settings)
{
    auto state = std::make_shared<State>(settings);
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
    listener->accepting_ = true;
    accept_next(state);
    for (unsigned i = 0; i < std::max(1u, settings.threads); ++i)
        listener->pool_.emplace_back([state] { state->io.run(); });
    return {std::move(listener), {}};
}

void HttpListener::Stop(bool drain)
{
    if (accepting_) {
        accepting_ = false;
        auto ended = state_->accepting_ended.get_future();
        net::post(state_->acceptor.get_executor(), [state = state_] {
            beast::error_code ignored;
            state->acceptor.close(ignored);
        });
        ended.wait();
    }
    if (!drain) {
        // The pool outlives the listener while kept connections are served
        // on: each thread ends by itself once the last connection is gone,
        // and the last one out frees the shared state.
        for (auto& thread : pool_)
            thread.detach();
        pool_.clear();
        return;
    }
    {
        std::unique_lock lock(state_->lock);
        for (const auto& [raw, weak] : state_->live)
            if (auto session = weak.lock())
                net::post(session->executor(), [session] { session->Drain(); });
        state_->gone.wait(lock, [this] { return state_->connections == 0; });
    }
    // Nothing is left to serve: the threads end here, with what they hold.
    state_->io.stop();
    for (auto& thread : pool_)
        thread.join();
    pool_.clear();
}

void HttpListener::StopQuietly()
{
    state_->quiet = true;
    Stop(false);
}

HttpListener::~HttpListener()
{
    if (accepting_)
        StopQuietly();
    for (auto& thread : pool_)
        thread.detach();
}

} // namespace service
