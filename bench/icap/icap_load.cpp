// ICAP load generator: N keep-alive connections, each sending REQMOD
// transactions back to back for a fixed count; prints transactions per
// second and p50/p99 latency.
//
//   icap_load --port P [--host H] [--service reqmod] [--connections N]
//             [--count M] [--body BYTES]
#include <algorithm>
// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio.hpp>
// clang-format on
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

struct options {
    std::string host = "127.0.0.1";
    std::string port = "1344";
    std::string service = "reqmod";
    int connections = 1;
    int count = 1000;
    std::size_t body = 0;
};

std::string hex(std::size_t n)
{
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

std::string make_request(const options& o)
{
    std::string http = "GET http://www.example.com/index.html?q=1 HTTP/1.1\r\nHost: www.example.com\r\n"
                       "User-Agent: icap_load/1.0\r\nAccept: */*\r\n\r\n";
    if (o.body) {
        http.replace(0, 3, "POST");
        http.insert(http.size() - 2, "Content-Length: " + std::to_string(o.body) + "\r\n");
    }
    std::string icap = "REQMOD icap://" + o.host + ":" + o.port + "/" + o.service +
                       " ICAP/1.0\r\nHost: " + o.host + "\r\nAllow: 204\r\nX-Client-IP: 127.0.0.1\r\n";
    if (o.body) {
        icap += "Encapsulated: req-hdr=0, req-body=" + std::to_string(http.size()) + "\r\n\r\n" + http;
        icap += hex(o.body) + "\r\n" + std::string(o.body, 'a') + "\r\n0\r\n\r\n";
    } else {
        icap += "Encapsulated: req-hdr=0, null-body=" + std::to_string(http.size()) + "\r\n\r\n" + http;
    }
    return icap;
}

// Reads one ICAP answer: the head, then chunks to the last one when the
// Encapsulated header announces a body. 100 Continue is not expected (no preview).
class session : public std::enable_shared_from_this<session> {
public:
    session(asio::io_context& io, const options& o, const std::string& request,
            std::vector<double>& latencies)
        : socket(io), opts(o), req(request), lat(latencies)
    {
    }

    void start(const tcp::resolver::results_type& endpoints)
    {
        auto self = shared_from_this();
        asio::async_connect(socket, endpoints, [self](boost::system::error_code ec, const tcp::endpoint&) {
            if (ec) {
                std::cerr << "connect: " << ec.message() << "\n";
                return;
            }
            socket_option(self->socket);
            self->send();
        });
    }

    int done = 0;
    bool failed = false;

private:
    static void socket_option(tcp::socket& s) { s.set_option(tcp::no_delay(true)); }

    void send()
    {
        if (done == opts.count)
            return;
        started = clock_type::now();
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(req), [self](boost::system::error_code ec, std::size_t) {
            if (ec)
                return self->fail("write", ec);
            self->read_more();
        });
    }

    void read_more()
    {
        if (answer_complete()) {
            lat.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
            ++done;
            send();
            return;
        }
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, std::size_t n) {
            if (ec)
                return self->fail("read", ec);
            self->in.append(self->buf.data(), n);
            self->read_more();
        });
    }

    bool answer_complete()
    {
        auto head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos)
            return false;
        auto head = in.substr(0, head_end + 4);
        if (head.compare(0, 12, "ICAP/1.0 100") == 0) {
            in.erase(0, head_end + 4);
            return answer_complete();
        }
        bool body =
            head.find("req-body=") != std::string::npos || head.find("res-body=") != std::string::npos;
        std::size_t end = head_end + 4;
        if (body) {
            // Skip the encapsulated HTTP head, then chunks up to the last one.
            auto http_end = in.find("\r\n\r\n", end);
            if (http_end == std::string::npos)
                return false;
            std::size_t pos = http_end + 4;
            for (;;) {
                auto line_end = in.find("\r\n", pos);
                if (line_end == std::string::npos)
                    return false;
                std::size_t size = std::stoul(in.substr(pos, line_end - pos), nullptr, 16);
                pos = line_end + 2 + size + 2;
                if (pos > in.size())
                    return false;
                if (size == 0)
                    break;
            }
            end = pos;
        } else if (head.find("null-body=") != std::string::npos && head.find("ICAP/1.0 204") != 0) {
            auto http_end = in.find("\r\n\r\n", end);
            if (http_end == std::string::npos)
                return false;
            end = http_end + 4;
        }
        if (head.find("Connection: close") != std::string::npos) {
            std::cerr << "server closes the connection\n";
            failed = true;
        }
        in.erase(0, end);
        return true;
    }

    void fail(const char* what, boost::system::error_code ec)
    {
        std::cerr << what << ": " << ec.message() << " after " << done << " transactions\n";
        failed = true;
    }

    tcp::socket socket;
    const options& opts;
    const std::string& req;
    std::vector<double>& lat;
    std::array<char, 65536> buf{};
    std::string in;
    clock_type::time_point started;
};

} // namespace

int main(int argc, char** argv)
{
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = v;
        else if (k == "--service")
            o.service = v;
        else if (k == "--connections")
            o.connections = std::stoi(v);
        else if (k == "--count")
            o.count = std::stoi(v);
        else if (k == "--body")
            o.body = std::stoul(v);
        else {
            std::cerr << "unknown option " << k << "\n";
            return 2;
        }
    }
    asio::io_context io;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(o.host, o.port);
    const std::string request = make_request(o);
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(o.connections));
    std::vector<std::shared_ptr<session>> sessions;
    for (int i = 0; i < o.connections; ++i) {
        latencies[static_cast<std::size_t>(i)].reserve(static_cast<std::size_t>(o.count));
        sessions.push_back(std::make_shared<session>(io, o, request, latencies[static_cast<std::size_t>(i)]));
    }
    auto t0 = clock_type::now();
    for (auto& s : sessions)
        s->start(endpoints);
    io.run();
    double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();

    std::vector<double> all;
    long total = 0;
    bool failed = false;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        total += sessions[i]->done;
        failed = failed || sessions[i]->failed || sessions[i]->done != o.count;
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))];
    };
    std::printf("connections=%d transactions=%ld seconds=%.3f tps=%.0f p50_us=%.1f p99_us=%.1f%s\n",
                o.connections, total, seconds, total / seconds, pct(0.50), pct(0.99),
                failed ? " FAILED" : "");
    return failed ? 1 : 0;
}
