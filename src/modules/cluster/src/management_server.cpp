/*
 * Answers cluster nodes over TLS with two routes: one returns the configuration archive as Base64
 * inside JSON, the other records a heartbeat and replies with the current version and timestamp.
 * NewManagementServer reads the settings, Start builds router, TLS context and listener before it
 * launches the thread pool, and Stop or the destructor ends it all through State::shut_down.
 * Accepted sockets become Sessions, which run on their own strands and stay alive through their
 * pending handlers. The accept loop, the sessions and the pool threads share one State by
 * shared_ptr.
 */
#include "cluster/management_server.h"

#include "common/logging.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace cluster {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

common::Logger& log()
{
    return common::GetLogger("sync");
}

// Heartbeats and requests for the archive are small.
constexpr std::uint64_t max_request_body = 1 << 16;
// Bounds the wait for a peer's answer to the TLS close message, since it may never come.
constexpr auto shutdown_timeout = std::chrono::seconds(2);

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void ConfigController::GetConfig(service::Response& response, service::Request&) const
{
    // Timestamp 1700000000 and version 3 give "1700000000-3.zip", the same form as
    // ConfigVersion::ArchiveName. The file is read again on every request, not cached.
    const auto path = ConfigurationDirectory + "/" + CurrentTimestamp + "-" + CurrentVersion + ".zip";
    auto archive = common::ReadWholeFile(path);
    if (archive.error) {
        log().Error("Could not read configuration '%s'", archive.error);
        service::PlainText(response, http::status::internal_server_error, archive.error.message());
        return;
    }
    // A JSON string cannot carry arbitrary bytes, hence Base64; the text is a third larger, so
    // 3000 archive bytes become 4000 characters.
    ConfigCommandStatus status{CurrentVersion, CurrentTimestamp, EncodeBase64(archive.value)};
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.body() = common::EncodeJson(status).dump();
}

// Parse and decode failures share one exit that answers 500 before the node table is touched, so a
// malformed heartbeat leaves the earlier entry as it was.
void HeartbeatController::PostHeartBeat(service::Response& response, service::Request& request) const
{
    HeartbeatCommand heartbeat;
    auto document = common::ParseJson(request.message.body());
    common::Error error = document.error;
    if (!error)
        error = common::DecodeJson(document.value, heartbeat);
    if (error) {
        log().Error("Heartbeat '%s'", error);
        service::PlainText(response, http::status::internal_server_error, error.message());
        return;
    }
    // The time comes from this machine's clock, not from the heartbeat, so entries from different
    // nodes can be compared. Several pool threads may get here at once; Nodes does its own
    // locking.
    nodes->AddOrUpdateNode(heartbeat.Os, heartbeat.ConfigVersion, heartbeat.Ip, heartbeat.Hostname,
                           heartbeat.Version, now_seconds());
    log().Debug("Received heartbeat, sending back the following config");
    log().Debug("Config: '%d', timestamp: '%d'", currentConfigVersion, currentConfigTimestamp);
    HeartbeatCommandStatus status{productVersion, currentConfigVersion, currentConfigTimestamp};
    response.result(http::status::ok);
    response.body() = common::EncodeJson(status).dump();
}

// The handlers capture the shared_ptrs by value, so the controllers live as long as the routes do.
// They are const because pool threads call them concurrently.
std::vector<service::RestRoute> ManagementRoutes(std::shared_ptr<const ConfigController> config,
                                                 std::shared_ptr<const HeartbeatController> heartbeat)
{
    return {{"GET", "/management/config",
             [config](service::Response& response, service::Request& request, const service::Next&) {
                 config->GetConfig(response, request);
             }},
            {"POST", "/management/heartbeat",
             [heartbeat](service::Response& response, service::Request& request, const service::Next&) {
                 heartbeat->PostHeartBeat(response, request);
             }}};
}

// What Stop closes of a connection still open.
struct Closable {
    virtual ~Closable() = default;
    // Called from the stopping thread, not a pool thread, so an implementation must pass the work
    // to its own executor.
    virtual void Close() = 0;
};

struct ManagementServer::State {
    // A thread setting of 0 counts as 1 here, matching the pool size that Start uses.
    State(const service::RestServerSettings& limits, TlsContext tls)
        : io(static_cast<int>(std::max(1u, limits.threads))), settings(limits), tls(std::move(tls))
    {
    }

    // Declared first so that it is destroyed last, after the acceptor that depends on it.
    net::io_context io;
    // The strand keeps the accept handler and the posted close from running at the same time.
    tcp::acceptor acceptor{net::make_strand(io)};
    service::RestServerSettings settings;
    TlsContext tls;
    // Set before the first accept and not changed afterwards, so sessions read it without a lock.
    std::shared_ptr<const service::Router> router;
    std::atomic<std::size_t> connections{0};
    // Fulfilled once, when the accept loop ends for whatever reason. Its future can be taken only
    // once, so shut_down may run only once per State; Stop resets state_ for that reason.
    std::promise<void> accepting_ended;
    std::vector<std::thread> pool;
    std::mutex sessions_lock;
    // Guarded by sessions_lock. The pointers are weak so that this list does not keep a finished
    // connection alive or its slot in the count occupied.
    std::vector<std::weak_ptr<Closable>> sessions;

    // Closes the listener and every open connection, then waits until the
    // pool has run out of work.
    void shut_down()
    {
        net::post(acceptor.get_executor(), [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
        });
        // After this wait no new Session can be registered, so the list read below is complete. If
        // the loop had already ended on an error, the wait returns at once.
        accepting_ended.get_future().wait();
        // Strong references are gathered under the lock and used after it is released, which keeps
        // each session alive until its Close has been posted.
        std::vector<std::shared_ptr<Closable>> open;
        {
            std::lock_guard lock(sessions_lock);
            for (auto& weak : sessions)
                if (auto session = weak.lock())
                    open.push_back(session);
            sessions.clear();
        }
        for (auto& session : open)
            session->Close();
        // From here on only pending handlers keep a session alive.
        open.clear();
        // Closing the sockets aborts their outstanding operations; once those handlers have run,
        // io has no work and run() returns. This must not be called from a pool thread, which
        // would then wait for itself.
        for (auto& thread : pool)
            thread.join();
        pool.clear();
    }
};

namespace {

using State = ManagementServer::State;

// One TLS connection: handshake, then requests one after another, each
// bounded by the read time-out, the wait between them by the idle time-out.
// A peer without a valid client certificate ends at the handshake.
class Session : public Closable, public std::enable_shared_from_this<Session> {
public:
    // stream_ is declared before state_, so it reads the TLS context from the parameter before
    // that parameter is moved away.
    Session(tcp::socket socket, std::shared_ptr<State> state)
        : stream_(std::move(socket), *state->tls), state_(std::move(state))
    {
        ++state_->connections;
    }
    // The slot is given back when the last handler lets go of the session, which can be later than
    // the closing of the socket.
    ~Session() override { --state_->connections; }

    void Close() override
    {
        // The stream may be in use on a pool thread, so the close is queued on its strand. If a
        // request is being served there, the close runs after that handler returns.
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
    }

    // Needs an object already owned by a shared_ptr, because weak_from_this and shared_from_this
    // depend on it; that is why this is not done in the constructor.
    void Run()
    {
        {
            std::lock_guard lock(state_->sessions_lock);
            auto& list = state_->sessions;
            // Dropping expired entries at each new connection keeps the list from growing with
            // every connection ever accepted.
            list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
                       list.end());
            list.push_back(weak_from_this());
        }
        beast::get_lowest_layer(stream_).expires_after(state_->settings.read_timeout);
        stream_.async_handshake(net::ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code error) {
                                    if (error)
                                        return self->close_socket();
                                    // The first request gets the read time-out rather than the
                                    // idle one, as the peer has just connected in order to send
                                    // it.
                                    self->do_read(false);
                                });
    }

private:
    void do_read(bool idle)
    {
        // A Beast parser handles a single message, so each request needs a fresh one. buffer_ is
        // kept, because it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(max_request_body);
        // The limit covers the whole read: after the first request, the idle time-out spans both
        // the wait and the arrival of the next message.
        beast::get_lowest_layer(stream_).expires_after(idle ? state_->settings.idle_timeout
                                                            : state_->settings.read_timeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
    }

    void on_read(beast::error_code error)
    {
        // The peer ended cleanly between two messages, so it gets a proper TLS close. Other
        // errors, such as a time-out or a body over the limit, close the socket without a reply.
        if (error == http::error::end_of_stream)
            return do_shutdown();
        if (error)
            return close_socket();
        service::Request request;
        request.message = parser_->release();
        response_ = service::Response{http::status::ok, request.message.version()};
        // A true result means the target could not be split; such a request does not reach the
        // router.
        if (service::SplitTarget(service::View(request.message.target()), request.path, request.raw_query)) {
            service::PlainText(response_, http::status::bad_request, "400 Bad Request\n");
        } else {
            // An exception leaving this handler would pass through io.run() and end the process
            // from a pool thread.
            try {
                state_->router->Serve(response_, request);
            } catch (const std::exception& fault) {
                log().Error("PANIC: %s", fault.what());
                // Starts from a new response, so that headers or body set before the throw are not
                // sent.
                response_ = service::Response{http::status::ok, request.message.version()};
                service::PlainText(response_, http::status::internal_server_error,
                                   std::string("PANIC: ") + fault.what() + "\n");
            }
        }
        // Stored in a member because the request is gone by the time the write completes. HTTP/1.1
        // defaults to true and HTTP/1.0 to false, unless the Connection header says otherwise.
        keep_ = request.message.keep_alive();
        response_.keep_alive(keep_);
        response_.prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(state_->settings.read_timeout);
        // response_ is a member because it must outlive this call until the write ends. The next
        // read starts only then, so pipelined requests are answered in order.
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code e, std::size_t) {
            if (e)
                return self->close_socket();
            if (!self->keep_)
                return self->do_shutdown();
            self->do_read(true);
        });
    }

    void do_shutdown()
    {
        beast::get_lowest_layer(stream_).expires_after(shutdown_timeout);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close_socket(); });
    }

    void close_socket()
    {
        // Can run twice, for instance when Close aborts a read whose handler closes again; the
        // error of the second close is ignored.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    std::shared_ptr<State> state_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    service::Response response_;
    bool keep_ = false;
};

// Keeps one accept pending and arms the next from its own handler. Each accepted socket gets its
// own strand, so connections run in parallel while the handlers of one do not.
void accept_next(const std::shared_ptr<State>& state)
{
    state->acceptor.async_accept(
        net::make_strand(state->io), [state](beast::error_code error, tcp::socket socket) {
            // An accept can succeed just before the close runs; its handler then sees no error but
            // a closed acceptor, and without the second test it would start a session during
            // shutdown.
            if (error == net::error::operation_aborted || !state->acceptor.is_open()) {
                log().Info("Serving socket was closed.");
                log().Info("Management listener finished successfully");
                state->accepting_ended.set_value();
                return;
            }
            // The new connection is not counted yet: with a maximum of 2 and two live sessions,
            // the third is refused.
            if (!error) {
                // Past the cap a connection is closed at once; nodes try again
                // at their next tick.
                if (state->connections >= state->settings.max_connections) {
                    beast::error_code ignored;
                    socket.close(ignored);
                } else {
                    std::make_shared<Session>(std::move(socket), state)->Run();
                }
            } else if (error != net::error::connection_aborted && error != net::error::no_descriptors &&
                       error != net::error::no_buffer_space && error != net::error::no_memory) {
                // Aborted connections and shortages of descriptors or memory pass, so those retry.
                // Other errors end the loop; open sessions go on, and the promise is still
                // fulfilled so that shut_down does not hang.
                log().Error("Error serving '%s'.", error.message());
                state->accepting_ended.set_value();
                return;
            }
            accept_next(state);
        });
}

} // namespace

// Both files are read even when the module is disabled, as Enabled is first looked at in Start. On
// failure the half-filled object is destroyed and the caller gets a null pointer with the error.
common::Result<std::unique_ptr<ManagementServer>>
ManagementServer::NewManagementServer(const common::Folders& folders, std::shared_ptr<Nodes> nodes,
                                      service::RestServerSettings limits)
{
    std::unique_ptr<ManagementServer> server(new ManagementServer());
    const auto path = folders.Etc + "/node/cluster_server.json";
    log().Info("Reading management config file: %s...", path);
    if (auto error = common::Deserialize(path, server->config_))
        return {nullptr, error};
    log().Info("Successfully deserialized management config into '%s'",
               common::Verbatim{common::PrettyJson(server->config_)});
    if (auto error =
            DeserializerConfigAndProductVersion(folders, server->config_version_, server->product_version_))
        return {nullptr, error};
    log().Info("Successfully deserialized config version into '%s'",
               common::Verbatim{common::PrettyJson(server->config_version_)});
    server->folders_ = folders;
    server->nodes_ = std::move(nodes);
    server->limits_ = limits;
    return server;
}

// The pool threads hold State themselves, so dropping state_ alone would not end them. After Stop
// the pointer is null and nothing happens here.
ManagementServer::~ManagementServer()
{
    if (state_)
        state_->shut_down();
}

// A disabled module counts as success. Failures after that log the detail and return one general
// error, and state_ is assigned only at the end, so a failed start leaves nothing for Stop to
// close.
common::Error ManagementServer::Start()
{
    log().Info("Starting linked management server module");
    if (!config_.Enabled) {
        log().Info("Linked management module is disabled");
        return {};
    }
    auto config = std::make_shared<ConfigController>(
        ConfigController{folders_.Var + "/cluster", std::to_string(config_version_.Timestamp),
                         std::to_string(config_version_.Version)});
    auto heartbeat = std::make_shared<HeartbeatController>(HeartbeatController{
        config_version_.Timestamp, config_version_.Version, product_version_.Version, nodes_});
    auto router = service::NewRouter(ManagementRoutes(config, heartbeat));

    const auto address = config_.ListenAddress + ":" + std::to_string(config_.ListenPort);
    log().Info("Start listening to management requests on address '%s'...", config_.ListenAddress);
    const common::Error failed("Could not start management server");
    // One file serves twice: its certificate and key sign the server's new leaf, and its
    // certificates are the trust against which clients are verified.
    const auto ca_path = folders_.Etc + "/myca.pem";
    auto ca = LoadX509Certificate(ca_path);
    if (ca.error) {
        log().Error("Cannot load CA certificate '%s'.", ca.error);
        return failed;
    }
    auto leaf = GenerateCertificate(ca.value, true, log());
    if (leaf.error) {
        log().Error("Cannot generate server certificate '%s'.", leaf.error);
        return failed;
    }
    auto content = GetCertContent(ca_path);
    if (content.error) {
        log().Error("Cannot get CA content '%s'.", content.error);
        return failed;
    }
    auto tls = ServerTlsContext(leaf.value, content.value);
    if (tls.error) {
        log().Error("%s", tls.error);
        return failed;
    }

    auto state = std::make_shared<State>(limits_, tls.value);
    state->router = router;
    beast::error_code error;
    net::ip::address ip = net::ip::address_v6::any();
    if (!config_.ListenAddress.empty())
        ip = net::ip::make_address(config_.ListenAddress, error);
    // Checked because the cast below would wrap: 70000 would turn into port 4464.
    if (!error && (config_.ListenPort < 0 || config_.ListenPort > 65535))
        error = net::error::invalid_argument;
    const tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(config_.ListenPort));
    if (!error)
        state->acceptor.open(endpoint.protocol(), error);
    // Lets the wildcard IPv6 socket take IPv4 connections as well. The option has to be set
    // between open and bind.
    if (!error && ip.is_v6() && config_.ListenAddress.empty())
        state->acceptor.set_option(net::ip::v6_only(false), error);
    if (!error)
        state->acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        log().Error("Cannot listen on address '%s' due to error '%s'.", address, error.message());
        return failed;
    }
    // With port 0 the system chooses one, so the real number is read back from the socket.
    bound_port_ = state->acceptor.local_endpoint().port();
    // Must come before the threads start: without pending work, run() would return at once and the
    // pool would end.
    accept_next(state);
    for (unsigned i = 0; i < std::max(1u, limits_.threads); ++i)
        state->pool.emplace_back([state] { state->io.run(); });
    state_ = state;
    log().Info("Management server started");
    return {};
}

// Blocks until the accept loop and all sessions have ended. Calling it again, or before Start,
// skips the shutdown because state_ is null.
void ManagementServer::Stop()
{
    log().Info("Stopping management server");
    if (!config_.Enabled) {
        log().Info("Linked management module is disabled");
        return;
    }
    if (state_) {
        // Connections still open end too: a reload must not leave the old
        // generation serving.
        state_->shut_down();
        log().Info("Listener closed");
        state_.reset();
    }
    bound_port_ = 0;
    log().Info("Management server stopped");
}

} // namespace cluster
