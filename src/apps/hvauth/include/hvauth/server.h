#pragma once

// Remote mode: the helper line protocol over TCP, one request line followed by
// CR LF CR LF, the reply followed by CR LF CR LF, one conversation per connection.

#include "hvauth/logger.h"
#include "hvauth/wrapper.h"

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace auth {

struct config {
    std::string address = "127.0.0.1";
    std::string port = "1345";
    // The one domain controller of remote mode: host or host:port (port 389 when absent).
    std::string dc_address;
    // Every connection has a cap and a time-out: a peer cannot hold the helper open.
    std::size_t max_connections = 256;
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds accept_retry{500};
    acceptor_maker maker; // empty: the LDAP relay
};

class iserver {
public:
    virtual ~iserver() = default;
    // Serves on one worker thread until the loop runs out of work or is stopped.
    virtual void run() = 0;
    virtual void stop() = 0;
    // The port actually bound (for a configured port 0).
    virtual unsigned short port() const = 0;
};

struct server_factory {
    // Resolves, opens, binds and listens before returning; raises on failure.
    static boost::shared_ptr<iserver> get_server(const config& settings, boost::shared_ptr<ilogger> logger);
};

// The reply to a connection that failed outside the line protocol.
struct error_generator {
    static std::string generate_reply(const std::exception& error);
    static std::string generate_reply();
};

} // namespace auth
