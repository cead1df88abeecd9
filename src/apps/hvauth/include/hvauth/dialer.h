#pragma once

// One plain TCP connection to a domain controller's LDAP port, blocking, with
// a bound on every wait so a silent controller cannot hold the helper.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace auth {

using bytes = std::vector<std::uint8_t>;

struct dialer_limits {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds send_timeout{10000};
    std::chrono::milliseconds recv_timeout{10000};
    // Bind responses are a few hundred bytes; anything this large is no answer of ours.
    std::uint64_t max_message = 1024 * 1024;
};

class dialer {
public:
    // Connects to the first server that accepts, or raises with both reasons.
    dialer(const std::string& dc1addr, std::uint64_t dc1port, const std::string& dc2addr,
           std::uint64_t dc2port, const dialer_limits& limits = {});
    ~dialer();
    dialer(const dialer&) = delete;
    dialer& operator=(const dialer&) = delete;

    // Sends every byte (or raises); a reset peer is an error, never SIGPIPE.
    void send(const bytes& message);
    // Appends exactly `count` bytes to `out`, or raises.
    void recv(std::uint64_t count, bytes& out);
    // One whole LDAP message, read exactly to its end.
    bytes read_message();

private:
    int socket_ = -1;
    dialer_limits limits_;
};

namespace stream {
// Total size of the LDAP message whose first six bytes are `header`.
std::uint64_t parse_size(const bytes& header);
} // namespace stream

} // namespace auth
