// ICAP load generator: N keep-alive connections, each sending transactions
// back to back, for a fixed count or for a fixed time. Prints transactions
// per second, p50/p99 latency, MB/s of message body and how the server
// answered.
//
//   icap_load --port P [--host H] [--mode reqmod|respmod] [--service NAME]
//             [--connections N] [--count M | --seconds S] [--body BYTES]
//             [--preview on|off] [--allow-204 on|off] [--tag T] [--threads T]
//             [--urls FILE] [--body-file FILE] [--content-type TYPE]
//
// The connections are dealt out over --threads client threads; by default
// one per connection up to half the machine's cores (one thread driving 64
// connections was found to be the bottleneck, not the server).
//
// REQMOD sends a GET (a POST carrying --body bytes when it is not 0).
// RESPMOD sends a 200 response of --body bytes for "GET http://bench.test/<tag>"
// (the tag lets a rule-driven test server pick its behaviour), typed
// --content-type, its bytes read from --body-file when one is given. With
// --preview on, the first 4096 bytes go as a preview and the rest follows
// "100 Continue", as Squid does; the body is sent in 32 KiB chunks while the
// answer is read at the same time. "Allow: 204" is sent for REQMOD and, by
// default, not for RESPMOD, where a server could then skip the body at will.
//
// Output, one line: connections transactions seconds tps p50_us p99_us mbps
// answered_200 answered_204 reconnects echo_ok threads busy load_cpu_us; "FAILED" at the
// end when a connection failed. mbps counts body bytes of finished transactions; echo_ok
// says every 200 answer carried back as many body bytes as were sent; busy is the CPU time
// the generator spent while the load ran, as a share of its threads' time (near 1, the
// figures are the generator's own limit), and load_cpu_us the same time per transaction:
// what a server makes its client pay, reconnects included.
#include <algorithm>
// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio.hpp>
// clang-format on
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr std::size_t preview_size = 4096;
constexpr std::size_t send_chunk = 32 * 1024;

struct options {
    std::string host = "127.0.0.1";
    std::string port = "1344";
    bool respmod = false;
    std::string service;
    std::string tag = "object";
    int connections = 1;
    long count = 1000;
    double seconds = 0;
    std::size_t body = 0;
    bool preview = false;
    int allow_204 = -1;    // -1: the mode's default
    int threads = 0;       // 0: chosen from --connections and the cores
    std::string urls;      // REQMOD: a file of absolute URLs, one a line, sent in turn
    std::string body_file; // RESPMOD: the body's bytes (an HTML page, say) instead of generated letters
    std::string body_bytes;
    std::string content_type = "application/octet-stream";
};

std::string hex(std::size_t n)
{
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

// What goes on the wire first, and what follows "100 Continue" (empty
// without a preview, or when the preview already held the whole body).
struct transaction_bytes {
    std::string first;
    std::string rest;
};

std::string make_body(std::size_t size)
{
    std::string body(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>('a' + x % 26);
    }
    return body;
}

transaction_bytes make_transaction(const options& o,
                                   const std::string& url = "http://www.example.com/index.html?q=1")
{
    const bool allow_204 = o.allow_204 < 0 ? !o.respmod : o.allow_204 == 1;
    std::string icap = (o.respmod ? "RESPMOD" : "REQMOD") + std::string(" icap://") + o.host + ":" + o.port +
                       "/" + o.service + " ICAP/1.0\r\nHost: " + o.host + ":" + o.port + "\r\n";
    if (allow_204)
        icap += "Allow: 204\r\n";
    std::string http;
    std::string encapsulated;
    if (o.respmod) {
        const std::string req =
            "GET http://bench.test/" + o.tag + " HTTP/1.1\r\nHost: bench.test\r\nAccept: */*\r\n\r\n";
        const std::string res = "HTTP/1.1 200 OK\r\nContent-Type: " + o.content_type +
                                "\r\nContent-Length: " + std::to_string(o.body) + "\r\n\r\n";
        http = req + res;
        encapsulated = "req-hdr=0, res-hdr=" + std::to_string(req.size()) +
                       (o.body ? ", res-body=" : ", null-body=") + std::to_string(http.size());
    } else {
        icap += "X-Client-IP: 127.0.0.1\r\n";
        const auto scheme_end = url.find("://");
        const auto host_from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
        const auto host = url.substr(host_from, url.find('/', host_from) - host_from);
        http = "GET " + url + " HTTP/1.1\r\nHost: " + host +
               "\r\n"
               "User-Agent: icap_load/1.0\r\nAccept: */*\r\n\r\n";
        if (o.body) {
            http.replace(0, 3, "POST");
            http.insert(http.size() - 2, "Content-Length: " + std::to_string(o.body) + "\r\n");
        }
        encapsulated =
            (o.body ? "req-hdr=0, req-body=" : "req-hdr=0, null-body=") + std::to_string(http.size());
    }
    const bool preview_sent = o.preview && o.body;
    if (preview_sent)
        icap += "Preview: " + std::to_string(preview_size) + "\r\n";
    transaction_bytes tx;
    tx.first = icap + "Encapsulated: " + encapsulated + "\r\n\r\n" + http;
    if (!o.body)
        return tx;
    const std::string body = o.body_file.empty() ? make_body(o.body) : o.body_bytes;
    std::size_t from = 0;
    if (preview_sent) {
        from = std::min(preview_size, o.body);
        tx.first += hex(from) + "\r\n" + body.substr(0, from) + "\r\n";
        if (o.body <= preview_size) {
            tx.first += "0; ieof\r\n\r\n";
            return tx;
        }
        tx.first += "0\r\n\r\n";
    }
    std::string& out = preview_sent ? tx.rest : tx.first;
    for (std::size_t i = from; i < o.body; i += send_chunk) {
        const std::size_t n = std::min(send_chunk, o.body - i);
        out += hex(n) + "\r\n";
        out.append(body, i, n);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return tx;
}

// Reads one ICAP answer as it arrives, without keeping the body: the ICAP
// head, the encapsulated HTTP head (its length is the body offset of
// Encapsulated), then chunks up to the last one.
class answer_reader {
public:
    enum class result { more, continue_100, answered_200, answered_204 };

    void reset()
    {
        stage_ = stage::icap_head;
        echoed = 0;
        closes = false;
    }

    // Consumes what it can of `in`; what is left belongs to a later call.
    result feed(std::string& in)
    {
        std::size_t pos = 0;
        result r = run(in, pos);
        in.erase(0, pos);
        return r;
    }

    std::size_t echoed = 0;
    bool closes = false;

private:
    enum class stage { icap_head, http_head, chunk_line, chunk_data };

    result run(const std::string& in, std::size_t& pos)
    {
        for (;;) {
            switch (stage_) {
            case stage::icap_head: {
                const auto end = in.find("\r\n\r\n", pos);
                if (end == std::string::npos)
                    return result::more;
                const std::string head = in.substr(pos, end + 4 - pos);
                pos = end + 4;
                if (head.compare(0, 13, "ICAP/1.0 100 ") == 0)
                    return result::continue_100;
                if (head.find("Connection: close") != std::string::npos)
                    closes = true;
                if (head.compare(0, 13, "ICAP/1.0 204 ") == 0)
                    return result::answered_204;
                if (head.compare(0, 13, "ICAP/1.0 200 ") != 0)
                    throw std::runtime_error("unexpected answer: " + head.substr(0, head.find('\r')));
                const auto at = head.find("-body=");
                if (at == std::string::npos)
                    throw std::runtime_error("answer without body offset");
                body_ = head.compare(at - 4, 4, "null") != 0;
                left_ = std::strtoull(head.c_str() + at + 6, nullptr, 10);
                stage_ = stage::http_head;
                break;
            }
            case stage::http_head: {
                const std::size_t n = std::min(left_, in.size() - pos);
                pos += n;
                left_ -= n;
                if (left_)
                    return result::more;
                if (!body_)
                    return result::answered_200;
                stage_ = stage::chunk_line;
                break;
            }
            case stage::chunk_line: {
                const auto end = in.find("\r\n", pos);
                if (end == std::string::npos)
                    return result::more;
                const std::size_t size = std::strtoull(in.c_str() + pos, nullptr, 16);
                pos = end + 2;
                echoed += size;
                last_ = size == 0;
                left_ = size + 2; // the data and its CRLF; the last chunk has only its CRLF
                stage_ = stage::chunk_data;
                break;
            }
            case stage::chunk_data: {
                const std::size_t n = std::min(left_, in.size() - pos);
                pos += n;
                left_ -= n;
                if (left_)
                    return result::more;
                if (last_)
                    return result::answered_200;
                stage_ = stage::chunk_line;
                break;
            }
            }
        }
    }

    stage stage_ = stage::icap_head;
    std::size_t left_ = 0;
    bool body_ = false;
    bool last_ = false;
};

struct shared_state {
    const options& opts;
    const std::vector<transaction_bytes>& txs; // sent in turn, each connection from its own offset
    clock_type::time_point t0;
};

// One connection. Writing and reading run at the same time (the server may
// answer before the body is all sent); the next transaction starts only when
// the answer is complete and the request fully written, or it would begin
// in the middle of this body.
class session : public std::enable_shared_from_this<session> {
public:
    session(asio::io_context& io, const shared_state& s, std::size_t first)
        : socket(io), st(s), next_tx(first)
    {
        if (st.opts.seconds <= 0)
            lat.reserve(static_cast<std::size_t>(st.opts.count));
    }

    void start(const tcp::resolver::results_type& to)
    {
        endpoints = to;
        auto self = shared_from_this();
        asio::async_connect(socket, endpoints, [self](boost::system::error_code ec, const tcp::endpoint&) {
            if (ec)
                return self->fail("connect", ec.message());
            self->socket.set_option(tcp::no_delay(true));
            self->send();
        });
    }

    std::vector<double> lat;
    long done = 0;
    long answered_200 = 0, answered_204 = 0;
    long reconnects = 0;
    bool echo_ok = true;
    bool failed = false;

private:
    bool finished() const
    {
        if (st.opts.seconds > 0)
            return std::chrono::duration<double>(clock_type::now() - st.t0).count() >= st.opts.seconds;
        return done >= st.opts.count;
    }

    void send()
    {
        if (finished())
            return;
        started = clock_type::now();
        reader.reset();
        answered = false;
        rest_wanted = false;
        rest_sent = false;
        tx = &st.txs[next_tx++ % st.txs.size()];
        write(tx->first);
        read_more();
    }

    void write(const std::string& bytes)
    {
        writing = true;
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(bytes), [self](boost::system::error_code ec, std::size_t) {
            self->writing = false;
            if (ec)
                return self->fail("write", ec.message());
            if (self->rest_wanted)
                return self->send_rest();
            self->maybe_next();
        });
    }

    void send_rest()
    {
        rest_wanted = false;
        if (rest_sent || tx->rest.empty())
            return fail("read", "100 Continue without a preview to continue");
        rest_sent = true;
        write(tx->rest);
    }

    void read_more()
    {
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, std::size_t n) {
            if (ec)
                return self->fail("read", ec.message());
            self->in.append(self->buf.data(), n);
            self->parse();
        });
    }

    void parse()
    {
        try {
            for (;;) {
                switch (reader.feed(in)) {
                case answer_reader::result::more:
                    return read_more();
                case answer_reader::result::continue_100:
                    rest_wanted = true;
                    if (!writing)
                        send_rest();
                    continue;
                case answer_reader::result::answered_204:
                    ++answered_204;
                    break;
                case answer_reader::result::answered_200:
                    ++answered_200;
                    echo_ok = echo_ok && reader.echoed == st.opts.body;
                    break;
                }
                break;
            }
        } catch (const std::exception& e) {
            return fail("read", e.what());
        }
        if (reader.closes && !st.opts.urls.empty() && in.empty() && !writing)
            return reconnect();
        if (reader.closes)
            return fail("read", "server closes the connection");
        if (!in.empty())
            return fail("read", "bytes after the answer");
        answered = true;
        maybe_next();
    }

    void maybe_next()
    {
        if (!answered || writing || failed)
            return;
        answered = false;
        lat.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
        ++done;
        send();
    }

    // A server may close after an answer (hvicapd does after a block page);
    // with a corpus that is part of the traffic, so the connection is opened
    // again: the time it takes counts in the throughput, not in a latency.
    void reconnect()
    {
        lat.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
        ++done;
        ++reconnects;
        boost::system::error_code ignored;
        socket.close(ignored);
        if (finished())
            return;
        start(endpoints);
    }

    void fail(const char* what, const std::string& why)
    {
        if (failed)
            return;
        std::cerr << what << ": " << why << " after " << done << " transactions\n";
        failed = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    tcp::socket socket;
    tcp::resolver::results_type endpoints;
    const shared_state& st;
    std::size_t next_tx;
    const transaction_bytes* tx = nullptr;
    answer_reader reader;
    std::array<char, 65536> buf{};
    std::string in;
    clock_type::time_point started;
    bool writing = false;
    bool answered = false;
    bool rest_wanted = false;
    bool rest_sent = false;
};

bool on_off(const std::string& v)
{
    if (v == "on" || v == "1" || v == "yes")
        return true;
    if (v == "off" || v == "0" || v == "no")
        return false;
    throw std::invalid_argument("expected on or off, not " + v);
}

options parse_options(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string k = argv[i];
        if (i + 1 >= argc)
            throw std::invalid_argument("option " + k + " needs a value");
        const std::string v = argv[i + 1];
        if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = v;
        else if (k == "--mode" && (v == "reqmod" || v == "respmod"))
            o.respmod = v == "respmod";
        else if (k == "--service")
            o.service = v;
        else if (k == "--tag")
            o.tag = v;
        else if (k == "--connections")
            o.connections = std::stoi(v);
        else if (k == "--count")
            o.count = std::stol(v);
        else if (k == "--seconds")
            o.seconds = std::stod(v);
        else if (k == "--body")
            o.body = std::stoul(v);
        else if (k == "--preview")
            o.preview = on_off(v);
        else if (k == "--allow-204")
            o.allow_204 = on_off(v) ? 1 : 0;
        else if (k == "--threads")
            o.threads = std::stoi(v);
        else if (k == "--urls")
            o.urls = v;
        else if (k == "--body-file")
            o.body_file = v;
        else if (k == "--content-type")
            o.content_type = v;
        else
            throw std::invalid_argument("unknown option " + k + " " + v);
    }
    if (o.service.empty())
        o.service = o.respmod ? "respmod" : "reqmod";
    if (!o.body_file.empty()) {
        std::ifstream in(o.body_file, std::ios::binary);
        if (!in)
            throw std::invalid_argument("cannot read " + o.body_file);
        o.body_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        o.body = o.body_bytes.size();
    }
    if (o.connections < 1 || o.threads < 0 || o.count < 1)
        throw std::invalid_argument("--connections and --count must be at least 1, --threads at least 0");
    if (o.threads == 0) {
        const int half = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()) / 2);
        o.threads = std::min(o.connections, half);
    }
    return o;
}

// User and system CPU time of the whole process so far.
double process_cpu_seconds()
{
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(use.ru_utime) + secs(use.ru_stime);
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    try {
        o = parse_options(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "icap_load: " << e.what() << "\n";
        return 2;
    }
    // One io_context per thread, the connections dealt out among them: a
    // connection's handlers never run at the same time, and threads share
    // no queue.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (int i = 0; i < o.threads; ++i)
        ios.push_back(std::make_unique<asio::io_context>(1));
    tcp::resolver resolver(*ios.front());
    const auto endpoints = resolver.resolve(o.host, o.port);
    std::vector<transaction_bytes> txs;
    if (!o.urls.empty() && !o.respmod) {
        std::ifstream in(o.urls);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                txs.push_back(make_transaction(o, line));
        if (txs.empty()) {
            std::cerr << "icap_load: no URL in " << o.urls << "\n";
            return 2;
        }
    } else {
        txs.push_back(make_transaction(o));
    }
    shared_state st{o, txs, clock_type::now()};
    std::vector<std::shared_ptr<session>> sessions;
    for (int i = 0; i < o.connections; ++i)
        sessions.push_back(std::make_shared<session>(*ios[static_cast<std::size_t>(i % o.threads)], st,
                                                     static_cast<std::size_t>(i) * 7919));
    const double cpu_before = process_cpu_seconds();
    st.t0 = clock_type::now();
    for (auto& s : sessions)
        s->start(endpoints);
    std::vector<std::thread> extra;
    for (std::size_t i = 1; i < ios.size(); ++i)
        extra.emplace_back([&io = *ios[i]] { io.run(); });
    ios.front()->run();
    for (auto& t : extra)
        t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - st.t0).count();
    const double spent = process_cpu_seconds() - cpu_before;
    const double busy = spent / (seconds * o.threads);

    std::vector<double> all;
    long total = 0, answered_200 = 0, answered_204 = 0, reconnects = 0;
    bool failed = false, echo_ok = true;
    for (const auto& s : sessions) {
        total += s->done;
        answered_200 += s->answered_200;
        answered_204 += s->answered_204;
        reconnects += s->reconnects;
        echo_ok = echo_ok && s->echo_ok;
        failed = failed || s->failed || (o.seconds <= 0 && s->done != o.count);
        all.insert(all.end(), s->lat.begin(), s->lat.end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    std::printf("connections=%d transactions=%ld seconds=%.3f tps=%.0f p50_us=%.1f p99_us=%.1f mbps=%.1f "
                "answered_200=%ld answered_204=%ld reconnects=%ld echo_ok=%d threads=%d busy=%.2f "
                "load_cpu_us=%.1f%s\n",
                o.connections, total, seconds, total / seconds, pct(0.50), pct(0.99),
                static_cast<double>(total) * static_cast<double>(o.body) / seconds / 1e6, answered_200,
                answered_204, reconnects, echo_ok ? 1 : 0, o.threads, busy,
                total > 0 ? spent * 1e6 / static_cast<double>(total) : 0.0, failed ? " FAILED" : "");
    return failed ? 1 : 0;
}
