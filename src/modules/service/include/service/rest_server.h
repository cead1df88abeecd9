#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "service/http_listener.h"
#include "service/rest.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace service {

// The folder of static files: "public" under the install root.
std::filesystem::path PublicFolder(const common::Folders& folders);

// Answers a GET or HEAD for a file under `root` (a folder path gets its
// "index.html", after a 302 to the path with "/"), with conditional and range
// requests. Returns false, leaving the answer untouched, when the request is
// not for such a file: another method, a ".." segment, a link leading out of
// the folder, or nothing there.
bool ServeStatic(const std::filesystem::path& root, const Request& request, Response& response);

// The whole chain a request passes: the Host rule, recovery (a fault in a
// later member becomes 500 "PANIC: <text>", its trace goes to the log), the
// static files, then the router.
class Handler {
public:
    Handler(std::shared_ptr<const Router> router, std::filesystem::path public_folder);

    // `port` is the one the server listens on: only "127.0.0.1:<port>" and
    // "localhost:<port>" are accepted as Host.
    void Serve(Request& request, Response& response, std::uint16_t port) const;

private:
    std::shared_ptr<const Router> router_;
    std::filesystem::path public_;
};

// Whether a Host header names this server on the loopback interface.
bool IsLocalHost(std::string_view host, std::uint16_t port);

// Limits of the REST server's connections.
using RestServerSettings = ListenerSettings;

// The REST module: listens on 127.0.0.1 only and serves every connection
// asynchronously on a small fixed pool of threads, with the routes of its
// fabric and the static files.
class RestServer {
public:
    RestServer(std::int64_t port, common::Folders folders, RouteFabric fabric,
               RestServerSettings settings = {});
    ~RestServer();
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    // Builds the routes and starts serving. Only the fabric's error is
    // returned; a failure to listen is logged and leaves nothing listening.
    common::Error Start();
    // Closes the listener and waits until it no longer accepts; connections
    // in progress are served on (within their time-outs) until they close.
    void Stop();

    // The port actually listened on (the system's choice for port 0); 0 when
    // nothing listens.
    std::uint16_t BoundPort() const { return bound_port_; }

private:
    std::shared_ptr<const Router> router_;
    std::shared_ptr<const Handler> handler_;
    std::int64_t port_;
    std::unique_ptr<HttpListener> listener_;
    common::Folders folders_;
    RouteFabric fabric_;
    RestServerSettings settings_;
    std::atomic<std::uint16_t> bound_port_{0};
};

} // namespace service
