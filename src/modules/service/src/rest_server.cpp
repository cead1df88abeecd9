/*
 * Runs the REST service: it opens a listener and answers the requests that arrive on it. Start
 * obtains the routes from the fabric, builds the router and the handler around it, and gives the
 * listener a callback into the handler. A request then passes the Host check, the static files and
 * the router, in that order. Faults thrown on the way become a 500 answer. Stop closes the
 * listener, and the destructor does so if Stop was not called.
 */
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

// Limits one stack trace in the log; the start of the trace is what is kept.
constexpr std::size_t max_trace_bytes = 8192;

bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // The casts are needed because std::tolower is undefined for negative values, which a plain
    // char above 0x7F can have.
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
    // The fresh Response drops headers and body that a handler set before it threw. The HTTP
    // version has to be carried over, as it must match the request.
    const auto version = response.version();
    response = Response{};
    response.version(version);
    PlainText(response, http::status::internal_server_error, "PANIC: " + what + "\n");
}

} // namespace

bool IsLocalHost(std::string_view host, std::uint16_t port)
{
    const auto suffix = ":" + std::to_string(port);
    // The <= also refuses a bare ":8080", which has no name before the port.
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
        // Files come before routes, so a file in the public folder hides a route with the same
        // path. On false ServeStatic has not touched the response, and the router starts from a
        // clean one.
        if (ServeStatic(public_, request, response))
            return;
        router_->Serve(response, request);
    } catch (const std::exception& fault) {
        answer_panic(response, fault.what());
    } catch (...) {
        answer_panic(response, "unknown fault");
    }
}

RestServer::RestServer(std::int64_t port, common::Folders folders, RouteFabric fabric,
                       RestServerSettings settings)
    : port_(port), folders_(std::move(folders)), fabric_(std::move(fabric)), settings_(settings)
{
}

// Stop resets listener_, so this acts only on a server that is still listening.
RestServer::~RestServer()
{
    if (listener_)
        listener_->StopQuietly();
}

// An error is returned only when the routes fail. If listening fails, the caller still gets
// success, and listener_ stays unset.
common::Error RestServer::Start()
{
    log().Info("Starting service module");
    // Without a fabric the route list is empty, which leaves the static files and the 404 answer.
    auto routes = fabric_ ? fabric_() : common::Result<std::vector<RestRoute>>{};
    if (routes.error) {
        log().Error("Routes failed: %s", routes.error);
        return routes.error;
    }
    router_ = NewRouter(std::move(routes.value));
    // The handler has to exist before the listener opens, because requests may come in from then
    // on.
    handler_ = std::make_shared<const Handler>(router_, PublicFolder(folders_));

    // The listener is opened before Start returns, so Stop always finds it;
    // a failure is still only logged.
    const auto address = "127.0.0.1:" + std::to_string(port_);
    log().Info("Start listening to rest requests on address '%s'...", address);
    auto listening = HttpListener::Listen(
        port_,
        [handler = handler_](Request& request, Response& response, std::uint16_t port) {
            handler->Serve(request, response, port);
        },
        &log(), settings_);
    if (listening.error) {
        log().Error("Cannot listen on address '%s' due to error '%s'.", address, listening.error.message());
        log().Info("Service module started");
        return {};
    }
    listener_ = std::move(listening.value);
    // Taken from the listener rather than from port_; Stop sets it back to 0.
    bound_port_ = listener_->Port();
    log().Info("Service module started");
    return {};
}

void RestServer::Stop()
{
    log().Info("Start stopping rest module");
    // A second call, or one after a failed listen, finds no listener and just logs.
    if (listener_) {
        listener_->Stop(false);
        log().Info("Listener closed");
        listener_.reset();
    }
    bound_port_ = 0;
    log().Info("Service module stopped");
}

} // namespace service
