#pragma once

#include "common/error.h"
#include "common/logging.h"
#include "service/rest.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace service {

// Answers one parsed request; `port` is the one the listener is bound to.
using ServeFunc = std::function<void(Request&, Response&, std::uint16_t port)>;

// Limits of a listener's connections; the defaults are the daemons', tests
// shrink them.
struct ListenerSettings {
    // Threads serving every connection. Handlers run on them, so a slow
    // answer holds one thread while the others go on serving.
    unsigned threads = 4;
    // Open connections beyond which new ones are answered 503 and closed,
    // with a warning in the log.
    std::size_t max_connections = 512;
    // How long a request may take to arrive whole: from the accept for the
    // first one, from its first byte for the next ones.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    // How long a kept connection may wait for its next request; as long as
    // the TCP keep-alive period of the accepted connections.
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(3)};
};

// An HTTP/1.1 listener on 127.0.0.1 that serves every connection
// asynchronously on a small fixed pool of threads (keep-alive honoured,
// HTTP/1.0 and requests without Host accepted), within the limits of its
// settings. The daemons put their own rules in front through `serve`.
class HttpListener {
public:
    // Binds and starts accepting; a port that cannot be bound is the error.
    // `log` (may be null) gets the listener's own lines ("Serving socket was
    // closed.", accept failures, refused connections).
    static common::Result<std::unique_ptr<HttpListener>>
    Listen(std::int64_t port, ServeFunc serve, common::Logger* log, ListenerSettings settings = {});
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    std::uint16_t Port() const { return port_; }

    // Closes the listener and waits until it no longer accepts. With
    // `drain`, also closes the connections that wait for a request and waits,
    // with no time limit, until the requests in progress have been answered,
    // then ends the pool's threads; without it, connections in progress are
    // served on (within their time-outs) until their clients close.
    void Stop(bool drain);

    // Stops without the "Serving socket was closed." line.
    void StopQuietly();

    // What the accepting task, the pool and the connections share.
    struct State;

private:
    HttpListener() = default;

    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    bool accepting_ = false;
    // The pool, until a drain joins it or a plain stop leaves it to end by
    // itself with the last connection.
    std::vector<std::thread> pool_;
};

} // namespace service
