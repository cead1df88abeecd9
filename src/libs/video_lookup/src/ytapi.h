#pragma once

#include "video_lookup/finder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yt {

// The reply as read from the daemon.
struct http_response {
    std::string http_version;
    std::string status_message;
    std::uint32_t status_code = 0;
    std::vector<std::string> headers; // each line with its trailing "\r"
    std::string body;
};

// One HTTP/1.0 exchange with the lookup daemon on 127.0.0.1, over its own
// I/O context; built for one cache miss and thrown away afterwards.
class ytapi {
public:
    static constexpr std::size_t head_limit = 64 * 1024;
    static constexpr std::size_t body_limit = 1048576;
    // The whole exchange, from resolving to the last byte, must fit in it.
    static constexpr std::chrono::seconds time_limit{3};

    ytapi(std::uint64_t port, std::shared_ptr<ilogger> logger);

    // Puts the body of a 200 JSON reply into `body`; throws a
    // std::exception for every other outcome.
    void call_find(const std::string& id, std::string& body);

private:
    // Runs the operation `start` begins until it completes or the exchange
    // runs out of time; throws a system error named `step` on failure.
    template <typename Start>
    boost::system::error_code run(Start start);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::uint64_t port_;
    std::shared_ptr<ilogger> logger_;
    std::chrono::steady_clock::time_point deadline_;
};

// `text` cut at `limit` bytes ("..." marks a cut) with control characters
// escaped, for quoting peer data in a log line.
std::string printable(const std::string& text, std::size_t limit = 256);

} // namespace yt
