#pragma once

#include "common/error.h"
#include "common/logging.h"
#include "service/rest.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace service {

// Answers one parsed request; `port` is the one the listener is bound to.
using ServeFunc = std::function<void(Request&, Response&, std::uint16_t port)>;

// An HTTP/1.1 listener on 127.0.0.1 that serves each connection on a thread
// of its own (keep-alive honoured, HTTP/1.0 and requests without Host
// accepted). The daemons put their own rules in front through `serve`.
class HttpListener {
public:
    // Binds and starts accepting; a port that cannot be bound is the error.
    // `log` (may be null) gets the listener's own lines ("Serving socket was
    // closed.", accept failures).
    static common::Result<std::unique_ptr<HttpListener>> Listen(std::int64_t port, ServeFunc serve,
                                                                common::Logger* log);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    std::uint16_t Port() const { return port_; }

    // Closes the listener and waits for the accepting task. With `drain`,
    // also closes the connections that wait for a request and waits, with no
    // time limit, until the requests in progress have been answered; without
    // it, connections in progress are served on until their clients close.
    void Stop(bool drain);

    struct State;

private:
    HttpListener() = default;

    std::shared_ptr<State> state_;
    std::thread serving_;
    std::uint16_t port_ = 0;
};

} // namespace service
