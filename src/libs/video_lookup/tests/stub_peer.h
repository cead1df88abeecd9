/*
 * Serves connections one after another on a background thread: accept, read the head, record it,
 * ask the callback, send, then close or hold. The socket listens before the thread starts, so a
 * client can connect as soon as it has the port. Tests read the recorded requests under a lock,
 * and an atomic flag ends the loop when the stub is destroyed.
 */
#pragma once

// A loopback stand-in for the video lookup daemon: it accepts connections,
// reads each request head and then does what it is told.

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace yt_test {

class stub_peer {
public:
    // What to send once the request head is in; `hang` keeps the connection
    // open without a word until the stub stops.
    struct behaviour {
        std::string reply;
        bool hang = false;
    };

    // The callback runs on the serving thread, so whatever it captures must outlive the stub and
    // tolerate use from there.
    explicit stub_peer(std::function<behaviour(const std::string& request)> answer)
        : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        // The address was bound with port 0, for which the kernel picks a free port; this call
        // finds out which.
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // A stub that answers every request with the same bytes and closes.
    explicit stub_peer(std::string reply)
        : stub_peer([reply](const std::string&) { return behaviour{reply}; })
    {
    }

    ~stub_peer()
    {
        // The order matters: serve() uses held_ and the listener without a lock, so both may be
        // touched here only after the join.
        stop_ = true;
        thread_.join();
        for (const int fd : held_)
            ::close(fd);
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(cs_);
        return requests_;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // Waiting at most 20 ms at a time lets the loop notice stop_ even when no client
            // comes.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::string request;
            char chunk[4096];
            // The head may arrive in pieces, so the search covers everything received so far. A
            // client that closes or stays silent for 2 seconds ends the loop, and what it sent is
            // still recorded and answered.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0)
                    break;
                const auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(cs_);
                // Recorded before the answer goes out, so a client that has its reply will find
                // its request in the list.
                requests_.push_back(request);
            }
            const auto b = answer_(request);
            for (std::size_t sent = 0; sent < b.reply.size();) {
                // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write
                // to a client that has already hung up into an error instead of a signal that
                // would kill the test process.
                const auto n = ::send(fd, b.reply.data() + sent, b.reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            if (b.hang)
                held_.push_back(fd);
            else
                ::close(fd);
        }
    }

    std::function<behaviour(const std::string&)> answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    mutable std::mutex cs_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port nobody listens on.
inline std::uint16_t closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel's choice has to be read before the close, while the socket still has its address.
    // Since it never listened, connecting to the port is refused.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace yt_test
