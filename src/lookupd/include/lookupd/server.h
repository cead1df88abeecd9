#pragma once

#include "common/error.h"
#include "common/json.h"
#include "service/http_listener.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace lookupd {

using service::Request;
using service::Response;
namespace http = service::http;

// One handler per exact path; the request's method is the handler's concern.
using Handler = std::function<void(Request&, Response&)>;
using Routes = std::map<std::string, Handler>;

// The daemon's HTTP server on 127.0.0.1: no TLS, no authentication, exact
// paths only (anything else is 404).
class Server {
public:
    // Binds 127.0.0.1:<port> and starts serving; a port that cannot be bound
    // is the error (the daemon must not run on answering nothing).
    static common::Result<std::unique_ptr<Server>> New(std::int64_t port, Routes routes);
    // The process is ending: idle connections are closed and the requests
    // in progress answered, so no serving thread outlives the server.
    ~Server() { listener_->Stop(true); }

    std::uint16_t Port() const { return listener_->Port(); }

    // Closes the listener; with `drain` also the idle connections, then waits
    // until the requests in progress are answered.
    void Stop(bool drain) { listener_->Stop(drain); }

    // The request through the routes, without a socket.
    static void Serve(const Routes& routes, Request& request, Response& response);

private:
    std::unique_ptr<service::HttpListener> listener_;
};

// The error form of both daemons: the status, a plain UTF-8 text type and the
// message with a line feed.
void Fail(Response& response, http::status status, const std::string& message);

// 200 with "application/json"; "<", ">" and "&" inside texts are written as
// \u escapes so the answer is safe to embed in a page.
void AnswerJson(Response& response, const common::Json& document, bool line_feed);

// The document as compact JSON with the escapes above; invalid UTF-8 is the
// error.
common::Result<std::string> HtmlSafeJson(const common::Json& document);

} // namespace lookupd
