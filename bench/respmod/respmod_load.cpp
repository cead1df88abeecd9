// RESPMOD load generator: each benchmark thread keeps one ICAP connection
// open and sends responses back to back the way Squid does: a 4096-byte
// preview, then (after "100 Continue") the rest of the body in 32 KiB chunks
// while the answer is read at the same time.
//
// Targets come from the environment, so one run measures our service and a
// reference server side by side:
//   HV_RESPMOD_TARGETS="echo=127.0.0.1:13440/echo,ours=127.0.0.1:1344/respmod#hv-rewrite"
//   (an optional "#tag" goes into the request URL, for rule-driven test servers)
//   HV_RESPMOD_PREVIEW=0           (no preview: the whole body is sent at once and
//                                   every server has to answer with all of it)
//   HV_RESPMOD_ALLOW_204=1         (send "Allow: 204" as Squid does; off by default,
//                                   because a server may then skip the body at will)
// Figures: bytes_per_second counts response body bytes of finished
// transactions; the counters tell how each was answered.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t preview_size = 4096;
constexpr std::size_t send_chunk = 32 * 1024;

struct target {
    std::string name, host, service, tag;
    int port = 0;
};

std::vector<target> targets_from_env()
{
    std::vector<target> out;
    const char* env = std::getenv("HV_RESPMOD_TARGETS");
    if (!env)
        return out;
    std::string all = env;
    std::size_t pos = 0;
    while (pos <= all.size()) {
        auto end = all.find(',', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(pos, end - pos);
        pos = end + 1;
        std::string tag = "object";
        if (const auto hash = item.find('#'); hash != std::string::npos) {
            tag = item.substr(hash + 1);
            item.erase(hash);
        }
        const auto eq = item.find('='), colon = item.find(':'), slash = item.find('/');
        if (eq == std::string::npos || colon == std::string::npos || slash == std::string::npos)
            continue;
        out.push_back({item.substr(0, eq), item.substr(eq + 1, colon - eq - 1), item.substr(slash + 1), tag,
                       std::atoi(item.substr(colon + 1, slash - colon - 1).c_str())});
    }
    return out;
}

std::string hex(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

class icap_client {
public:
    explicit icap_client(const target& t)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(t.port));
        ::inet_pton(AF_INET, t.host.c_str(), &addr.sin_addr);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to " + t.name);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    icap_client(const icap_client&) = delete;
    icap_client& operator=(const icap_client&) = delete;
    ~icap_client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    enum class outcome { answered_204, answered_200 };

    // One transaction; returns how it was answered and the body bytes echoed.
    outcome transact(const std::string& head_and_preview, const std::string& rest, std::size_t& echoed)
    {
        in_.clear();
        out_ = head_and_preview;
        sent_ = 0;
        echoed = 0;
        // 0: ICAP head, 1: HTTP head of the answer, 2: chunked body
        int stage = 0;
        std::size_t http_head = 0;
        for (;;) {
            pump();
            if (stage == 0) {
                const auto end = in_.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                const std::string head = in_.substr(0, end + 4);
                in_.erase(0, end + 4);
                if (head.compare(0, 13, "ICAP/1.0 100 ") == 0) {
                    out_ += rest; // the rest of the body, already framed
                    continue;
                }
                if (head.compare(0, 13, "ICAP/1.0 204 ") == 0) {
                    finish_sending();
                    return outcome::answered_204;
                }
                if (head.compare(0, 13, "ICAP/1.0 200 ") != 0)
                    throw std::runtime_error("unexpected answer: " + head);
                const auto body = head.find("res-body=");
                const auto null_body = head.find("null-body=");
                if (body == std::string::npos && null_body == std::string::npos)
                    throw std::runtime_error("answer without body offset: " + head);
                http_head = std::strtoull(
                    head.c_str() + (body != std::string::npos ? body + 9 : null_body + 10), nullptr, 10);
                stage = body != std::string::npos ? 1 : 3;
            }
            if (stage == 1 || stage == 3) {
                if (in_.size() < http_head)
                    continue;
                in_.erase(0, http_head);
                if (stage == 3) {
                    finish_sending();
                    return outcome::answered_200;
                }
                stage = 2;
            }
            if (stage == 2) {
                for (;;) {
                    const auto line = in_.find("\r\n");
                    if (line == std::string::npos)
                        break;
                    const std::size_t size = std::strtoull(in_.c_str(), nullptr, 16);
                    if (in_.size() < line + 2 + size + 2)
                        break;
                    in_.erase(0, line + 2 + size + 2);
                    echoed += size;
                    if (size == 0) {
                        finish_sending();
                        return outcome::answered_200;
                    }
                }
            }
        }
    }

private:
    // Sends what is pending and reads what has arrived, waiting for either.
    void pump()
    {
        pollfd p{fd_, POLLIN, 0};
        if (sent_ < out_.size())
            p.events |= POLLOUT;
        if (::poll(&p, 1, 10000) <= 0)
            throw std::runtime_error("no progress for 10 s");
        if (p.revents & POLLOUT) {
            const auto n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw std::runtime_error("send failed");
            if (n > 0)
                sent_ += static_cast<std::size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                throw std::runtime_error("peer closed the connection");
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw std::runtime_error("recv failed");
            if (n > 0)
                in_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // An early answer (before all was sent) still needs the request finished,
    // or the next transaction would start in the middle of this body.
    void finish_sending()
    {
        while (sent_ < out_.size())
            pump();
        if (!in_.empty())
            throw std::runtime_error("bytes after the answer");
    }

    int fd_ = -1;
    std::string in_, out_;
    std::size_t sent_ = 0;
};

struct transaction_bytes {
    std::string head_and_preview;
    std::string rest;
};

transaction_bytes make_transaction(const target& t, std::size_t body_size)
{
    std::string body(body_size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>('a' + x % 26);
    }
    const std::string req =
        "GET http://bench.test/" + t.tag + " HTTP/1.1\r\nHost: bench.test\r\nAccept: */*\r\n\r\n";
    const std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(body_size) + "\r\n\r\n";
    transaction_bytes tx;
    tx.head_and_preview = "RESPMOD icap://" + t.host + ":" + std::to_string(t.port) + "/" + t.service +
                          " ICAP/1.0\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                          (std::getenv("HV_RESPMOD_ALLOW_204") ? "\r\nAllow: 204" : "") +
                          "\r\nPreview: " + std::to_string(preview_size) +
                          "\r\nEncapsulated: req-hdr=0, res-hdr=" + std::to_string(req.size()) +
                          ", res-body=" + std::to_string(req.size() + res.size()) + "\r\n\r\n" + req + res;
    const char* preview_env = std::getenv("HV_RESPMOD_PREVIEW");
    const bool with_preview = !(preview_env && std::string(preview_env) == "0");
    const std::size_t preview = with_preview ? std::min(preview_size, body_size) : 0;
    if (!with_preview) {
        const auto at = tx.head_and_preview.find("Preview: ");
        tx.head_and_preview.erase(at, tx.head_and_preview.find("\r\n", at) + 2 - at);
    } else {
        if (preview)
            tx.head_and_preview += hex(preview) + "\r\n" + body.substr(0, preview) + "\r\n";
        tx.head_and_preview += body_size <= preview_size ? "0; ieof\r\n\r\n" : "0\r\n\r\n";
    }
    std::string& rest = with_preview ? tx.rest : tx.head_and_preview;
    for (std::size_t i = preview; i < body_size; i += send_chunk) {
        const std::size_t n = std::min(send_chunk, body_size - i);
        rest += hex(n) + "\r\n";
        rest.append(body, i, n);
        rest += "\r\n";
    }
    rest += "0\r\n\r\n";
    return tx;
}

void run_respmod(benchmark::State& state, target t, std::size_t body_size)
{
    const transaction_bytes tx = make_transaction(t, body_size);
    std::int64_t answered_204 = 0, answered_200 = 0, echoed_total = 0;
    try {
        icap_client client(t);
        for (auto _ : state) {
            std::size_t echoed = 0;
            if (client.transact(tx.head_and_preview, tx.rest, echoed) == icap_client::outcome::answered_204)
                ++answered_204;
            else
                ++answered_200;
            echoed_total += static_cast<std::int64_t>(echoed);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_size));
    state.counters["answered_204"] =
        benchmark::Counter(static_cast<double>(answered_204), benchmark::Counter::kAvgThreads);
    state.counters["answered_200"] =
        benchmark::Counter(static_cast<double>(answered_200), benchmark::Counter::kAvgThreads);
    // Every byte of a 200 answer's body must be an echo of what was sent.
    state.counters["echo_ok"] = benchmark::Counter(
        answered_200 == 0 || echoed_total == answered_200 * static_cast<std::int64_t>(body_size),
        benchmark::Counter::kAvgThreads);
}

const int registered = [] {
    const std::size_t sizes[] = {20 * 1024, 500 * 1024, 5 * 1024 * 1024};
    for (const auto& t : targets_from_env())
        for (std::size_t size : sizes)
            for (int threads : {1, 8})
                benchmark::RegisterBenchmark(
                    ("respmod/" + t.name + "/" + std::to_string(size / 1024) + "KiB").c_str(), run_respmod, t,
                    size)
                    ->Threads(threads)
                    ->UseRealTime()
                    ->MinTime(1.0);
    return 0;
}();

} // namespace
