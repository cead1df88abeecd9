#pragma once

#include "cluster/tls.h"
#include "common/error.h"

#include <chrono>
#include <string>

namespace cluster {

struct SslClientConfig {
    std::string ServerFullAddress;
    int Port = 0;
};

// A node's HTTPS client to its master: one TLS connection per request, the
// master's certificate checked against the address dialled. Every request is
// bounded in time, so a master that never answers cannot hold a node's tick.
class SslClient {
public:
    explicit SslClient(SslClientConfig config, std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : config_(std::move(config)), timeout_(timeout)
    {
    }

    // Keeps the TLS settings for the next requests; never fails.
    common::Error Connect(TlsContext context);
    bool Connected = false;

    // The answer's body when the status is 200; otherwise the error.
    common::Result<std::string> Post(const std::string& path, const std::string& body);
    common::Result<std::string> Get(const std::string& path);

private:
    common::Result<std::string> request(bool post, const std::string& path, const std::string& body);

    SslClientConfig config_;
    std::chrono::milliseconds timeout_;
    TlsContext context_;
};

} // namespace cluster
