/*
 * Plays a fixed list of answers to a client over a real loopback socket, from a thread that the
 * constructor starts and the destructor joins. Each complete request is recorded and uses up one
 * answer, and the position in the list carries over when the client reconnects. The test thread
 * may look at the port, the connection count and the recorded requests; the last are guarded by a
 * mutex. The free functions at the end build the BER bytes to put into the answers.
 */
#pragma once

// A scripted domain controller on loopback: for each request it reads one LDAP
// message and sends the next scripted answer, then optionally closes.

#include "hvauth/asn1.h"
#include "hvauth/dialer.h"

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hvauth_test {

// A silent answer is checked first, so its bytes and close_after have no effect, and it ends the
// script: later answers are not played.
struct answer {
    std::vector<std::uint8_t> bytes; // sent after a request was read
    bool close_after = false;
    bool silent = false; // read the request and never answer
};

class fake_dc {
public:
    explicit fake_dc(std::vector<answer> script) : script_(std::move(script))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which lets the system pick a free one; getsockname then writes the
        // real number back into the same structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake_dc: cannot listen");
        port_ = ntohs(a.sin_port);
        // Started after listen has succeeded, so a client may connect as soon as the constructor
        // returns, even before the thread reaches accept.
        thread_ = std::thread([this] { serve(); });
    }

    ~fake_dc()
    {
        ::shutdown(listener_, SHUT_RDWR);
        if (client_ >= 0)
            ::shutdown(client_, SHUT_RDWR);
        // The shutdowns above are there to wake a thread blocked in accept or recv. Closing waits
        // until after the join, so the descriptors are not closed under a running thread.
        thread_.join();
        ::close(listener_);
        if (client_ >= 0)
            ::close(client_);
    }

    unsigned short port() const { return port_; }
    int connections() const { return connections_; }
    // The LDAP messages received, in order (valid after the conversation).
    std::vector<std::vector<std::uint8_t>> requests() const
    {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Appends n bytes to what is already in the vector, looping because recv may return fewer.
    // With 6 bytes present and n = 62, writing starts at offset 6. On failure the vector keeps its
    // enlarged size.
    bool read_exact(std::vector<std::uint8_t>& out, std::size_t n)
    {
        std::size_t got = 0;
        out.resize(out.size() + n);
        while (got < n) {
            const ssize_t r = ::recv(client_, out.data() + out.size() - n + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // Reads one whole LDAP message; false when the client closed first.
    bool read_request()
    {
        std::vector<std::uint8_t> request;
        // Six bytes are what parse_size needs to find the total. A message starting 30 42 has 2 +
        // 66 = 68 bytes, so 62 remain to be read.
        if (!read_exact(request, 6))
            return false;
        const auto total = auth::stream::parse_size(request);
        if (!read_exact(request, static_cast<std::size_t>(total - 6)))
            return false;
        // Locked only for the append, so requests() does not have to wait while recv blocks.
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        return true;
    }

    // Connections are served one after another, the script going on across them.
    void serve()
    {
        std::size_t next = 0;
        while (next < script_.size()) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                return;
            // A finished connection is only shut down below; its descriptor is released here when
            // the next one arrives, or else by the destructor.
            if (client_ >= 0)
                ::close(client_);
            client_ = client;
            ++connections_;
            // The script is checked first, so no request is awaited once the answers are used up.
            // A client that leaves without a full request uses up no answer.
            while (next < script_.size() && read_request()) {
                const answer& a = script_[next++];
                if (a.silent) {
                    std::vector<std::uint8_t> rest;
                    read_exact(rest, 1); // until the client gives up
                    return;
                }
                ::send(client_, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
                if (a.close_after) {
                    ::shutdown(client_, SHUT_RDWR);
                    break;
                }
            }
        }
        std::vector<std::uint8_t> rest;
        read_exact(rest, 1); // hold the connection until the client closes it
    }

    std::vector<answer> script_;
    int listener_ = -1;
    // Set by the serving thread and read by the destructor, hence atomic; -1 means nobody has
    // connected yet.
    std::atomic<int> client_{-1};
    unsigned short port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::thread thread_;
};

// LDAPMessage { id, BindResponse { code, matchedDN "", diagnostic, extra... } }
inline std::vector<std::uint8_t> bind_response(std::uint64_t id, std::uint8_t code,
                                               const std::string& diagnostic,
                                               const std::vector<std::vector<std::uint8_t>>& extra = {},
                                               const std::vector<std::uint8_t>& controls = {})
{
    // The id is written as a single byte, so keep it below 128. The extra elements and controls
    // must come complete with tag and length. Id 1, code 0 and no text give a 7-byte body and 14
    // bytes in all.
    asn1::writer w;
    std::vector<std::uint8_t> body = w.write(0x0A, {code});
    const auto append = [](std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
        to.insert(to.end(), more.begin(), more.end());
    };
    append(body, w.write(0x04, {}));
    append(body, w.write(0x04, std::vector<std::uint8_t>(diagnostic.begin(), diagnostic.end())));
    for (const auto& e : extra)
        append(body, e);
    std::vector<std::uint8_t> message = w.write(0x02, {static_cast<std::uint8_t>(id)});
    append(message, w.write(0x61, body));
    append(message, controls);
    return w.write(0x30, message);
}

inline std::vector<std::uint8_t> challenge_response(std::uint64_t id, const std::vector<std::uint8_t>& type2)
{
    // In LDAP, result code 14 means that the SASL bind is still in progress, and tag 0x87 carries
    // the server's credentials.
    return bind_response(id, 14, "", {asn1::writer{}.write(0x87, type2)});
}

} // namespace hvauth_test
