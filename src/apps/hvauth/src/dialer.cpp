/*
 * Holds one blocking TCP connection to a domain controller and moves whole LDAP messages over it.
 * The constructor connects to the first server, or failing that the second, so a constructed
 * object has a connected socket. A caller then alternates `send` and `read_message`, which reads a
 * fixed header, works out the total size and fetches the rest. Failures are reported as
 * exceptions, with time-outs worded separately.
 */
#include "hvauth/dialer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace auth {

namespace {

void close_socket(int& socket)
{
    if (socket > 0)
        ::close(socket);
    // Marks the descriptor as closed, so that a second call does nothing.
    socket = -1;
}

// Splits the time into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
    return tv;
}

// Connect bounded by the time-out: non-blocking connect, then wait for writability.
int connect_bounded(int socket, const sockaddr_in& address, std::chrono::milliseconds timeout)
{
    // The saved flags are put back at the end, because the later send and receive calls rely on a
    // blocking socket with time-outs.
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{socket, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        // A socket also becomes writable when the connect has failed, so SO_ERROR must be asked
        // for the outcome. After a time-out `ready` is 0 and the attempt counts as failed.
        if (ready == 1 && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            result = 0;
        else
            result = -1;
    }
    ::fcntl(socket, F_SETFL, flags);
    return result;
}

// On success the socket is open and `error` is empty; on failure the socket is closed and -1, and
// `error` holds the reason. Closing here matters because the destructor doesn't run when the
// constructor throws.
bool connect_socket(const std::string& name, std::uint64_t port, int& socket, std::string& error,
                    const dialer_limits& limits)
{
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        error = "fatal error, cannot create socket";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // An empty name fails here without a lookup, which is how an unset second server ends up in
    // the combined error text.
    if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        error = "cannot resolve server name: " + name;
        close_socket(socket);
        return false;
    }
    // Uses the first address found, copied out before the list is freed.
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
    const int result = connect_bounded(socket, address, limits.connect_timeout);
    if (result != 0) {
        error = "cannot connect to server: " + name + ", port " + std::to_string(port) + ", error " +
                std::to_string(result);
        close_socket(socket);
        return false;
    }
    // From here on a blocked send or receive gives up with EAGAIN, which `send` and `recv` below
    // report as a time-out.
    const timeval send_tv = to_timeval(limits.send_timeout);
    const timeval recv_tv = to_timeval(limits.recv_timeout);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &recv_tv, sizeof recv_tv);
    // A request is one message the controller answers at once; when the send
    // loop writes it in pieces, the last piece must not wait for an ACK.
    const int nodelay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    error.clear();
    return true;
}

// Whole seconds print as such, so 60000 ms gives "60 s" but 1500 ms gives "1500 ms".
std::string seconds(std::chrono::milliseconds ms)
{
    return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s"
                                  : std::to_string(ms.count()) + " ms";
}

} // namespace

// The second server is tried after the first has failed; if both fail, the exception carries both
// reasons.
dialer::dialer(const std::string& dc1addr, std::uint64_t dc1port, const std::string& dc2addr,
               std::uint64_t dc2port, const dialer_limits& limits)
    : limits_(limits)
{
    if (dc1addr.empty())
        throw std::runtime_error("dialer::dialer - server1 name cannot be empty");
    std::string error1;
    if (connect_socket(dc1addr, dc1port, socket_, error1, limits_))
        return;
    std::string error2;
    if (connect_socket(dc2addr, dc2port, socket_, error2, limits_))
        return;
    throw std::runtime_error("dialer::dialer - cannot connect to configured LDAP servers. Error1: '" +
                             error1 + "', error2: '" + error2 + "'");
}

dialer::~dialer()
{
    close_socket(socket_);
}

void dialer::send(const bytes& message)
{
    std::size_t sent = 0;
    while (sent < message.size()) {
        // The kernel may take part of the message, so the loop continues from `sent`. MSG_NOSIGNAL
        // makes a broken connection an error return instead of a SIGPIPE that could end the
        // process.
        const ssize_t n = ::send(socket_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw std::runtime_error(
                "dialer::dialer - cannot send data, the domain controller took nothing for " +
                seconds(limits_.send_timeout));
        if (n < 0)
            throw std::runtime_error("dialer::dialer - cannot send data, error " + std::to_string(n));
        sent += static_cast<std::size_t>(n);
    }
}

// Appends exactly `count` bytes to `out` or throws. It never asks for more than is missing, so
// bytes of a following message stay in the socket: for 300 bytes it asks for at most 255, then for
// the rest. The time-out applies to each receive call, not to the whole message.
void dialer::recv(std::uint64_t count, bytes& out)
{
    std::uint64_t total = 0;
    std::uint8_t buffer[255];
    while (total < count) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - total, sizeof buffer));
        const ssize_t n = ::recv(socket_, buffer, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw std::runtime_error(
                "dialer::dialer - cannot recv data, no answer from the domain controller "
                "within " +
                seconds(limits_.recv_timeout));
        if (n < 0)
            throw std::runtime_error("dialer::dialer - cannot recv data, error " + std::to_string(n));
        // Zero means the peer closed its side before the message was complete.
        if (n == 0)
            throw std::runtime_error(
                "dialer::dialer - cannot recv required amount of data from socket (got " +
                std::to_string(total) + " instead of " + std::to_string(count));
        out.insert(out.end(), buffer, buffer + n);
        total += static_cast<std::uint64_t>(n);
    }
}

bytes dialer::read_message()
{
    bytes message;
    // Six bytes hold the tag, the first length byte and up to four more length bytes, the longest
    // header `parse_size` accepts. With a short header they already include the start of the body.
    recv(6, message);
    const std::uint64_t total = stream::parse_size(message);
    // Six bytes are already read, and a smaller total would make total - 6 wrap to a huge count.
    if (total < 6)
        throw std::runtime_error("dialer::read_message - invalid LDAP message: its header gives a total of " +
                                 std::to_string(total) + " bytes");
    // Checked before the body is read, so a large announced length can't make the buffer grow past
    // the limit.
    if (total > limits_.max_message)
        throw std::runtime_error("dialer::read_message - LDAP message of " + std::to_string(total) +
                                 " bytes exceeds the limit of " + std::to_string(limits_.max_message) +
                                 " bytes");
    if (total != 6)
        recv(total - 6, message);
    return message;
}

namespace stream {

// Returns the size of the whole message, header included. 30 0C gives 2 + 12 = 14; 30 84 00 00 01
// 00 gives 2 + 4 + 256 = 262.
std::uint64_t parse_size(const bytes& header)
{
    if (header.size() < 6)
        throw std::out_of_range("stream::parse_size - fewer than six header bytes");
    const std::uint8_t first = header[1];
    if (first < 0x80)
        return 2 + std::uint64_t{first};
    const unsigned n = first - 0x80u;
    // Four is the most that fits behind the first two of the six bytes, so the loop below stays
    // inside the header.
    if (n > 4)
        throw std::out_of_range("stream::parse_size - a length of " + std::to_string(n) +
                                " bytes is not supported");
    std::uint64_t length = 0;
    for (unsigned i = 0; i < n; ++i)
        length = length << 8 | header[2 + i];
    return 2 + n + length;
}

} // namespace stream

} // namespace auth
