/*
 * Runs a whole REST server on a loopback port and talks to it over real sockets, covering routing,
 * faults, connection limits, time-outs, streaming and failed starts. The fixture sends the
 * "service" log into memory, so a test can check the answer on the wire and also the lines the
 * server logged for it. Most tests follow one order: start on port 0, ask for the port the system
 * picked, exchange requests, stop, then read the log. Stopping comes before reading the log
 * because the shutdown lines exist only after it.
 */
#include "common/logging.h"
#include "hv_test/temp_dir.h"
#include "service/rest_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Collects the log text in memory. The server may log from its own threads while a test reads, so
// both methods take the mutex.
class Lines final : public common::LogOutput {
public:
    void Write(std::string_view line) override
    {
        std::lock_guard lock(mutex_);
        text_ += line;
    }
    // Returns a copy made under the lock, so the caller can search it while more lines arrive.
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// One client connection, kept open between requests. Its reads give up
// after ten seconds, so a server that never answers fails the test instead
// of hanging it.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_)
    {
        socket_.connect({net::ip::address_v4::loopback(), port});
        const timeval bound{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        host_ = "127.0.0.1:" + std::to_string(port);
    }
    // Sends bytes as they are.
    void send(const std::string& bytes) { net::write(socket_, net::buffer(bytes)); }
    // Everything the server sends until it closes the connection; empty
    // when the read bound ran out first.
    std::string read_to_close()
    {
        // Three outcomes stay distinguishable: the bytes received, "(closed)" for a close without
        // a single byte, and an empty string for an error other than end of stream. The loop reads
        // the socket directly, so bytes that an earlier get() left in buffer_ would not show up
        // here.
        std::string out;
        beast::error_code error;
        char piece[4096];
        while (true) {
            const auto got = socket_.read_some(net::buffer(piece), error);
            out.append(piece, got);
            if (error == net::error::eof)
                return out.empty() ? "(closed)" : out;
            if (error)
                return "";
        }
    }
    // Sends one request and reads exactly one response, leaving the connection open for the next
    // call. The Beast calls used here throw on failure, which the connection cap test relies on
    // when a refused connection breaks under it. An empty host means the server's own loopback
    // address and port.
    http::response<http::string_body> get(const std::string& target, http::verb method = http::verb::get,
                                          std::string host = "")
    {
        Message request{method, target, 11};
        request.set(http::field::host, host.empty() ? host_ : host);
        request.keep_alive(true);
        http::write(socket_, request);
        http::response_parser<http::string_body> parser;
        // A HEAD answer announces a Content-Length but carries no body. Without the skip the
        // parser would wait for bytes that never come.
        parser.skip(method == http::verb::head);
        // One read may take in more than one message's bytes, so the buffer is a member and has to
        // outlive the call.
        http::read(socket_, buffer_, parser);
        return parser.release();
    }

private:
    // Must be declared before socket_, which is constructed from it and has to be destroyed first.
    net::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::string host_;
};

class RestServerTest : public testing::Test {
protected:
    void SetUp() override { common::ConfigureLogging(lines_, {"service"}, common::LogLevel::Debug); }
    // Replaces what SetUp configured, so that logging after this test no longer goes to its
    // lines_.
    void TearDown() override { common::ConfigureLogging(nullptr, {}, common::LogLevel::Info); }

    // Gives the server a callable that builds the route table, not the table itself. One route
    // echoes a path variable and the other throws, which is enough to tell a served request from a
    // recovered fault.
    static RouteFabric fabric()
    {
        return [] {
            return common::Result<std::vector<RestRoute>>{std::vector<RestRoute>{
                {"GET", "/hello/{name}",
                 [](Response& response, Request& request, const Next&) {
                     response.body() = "hello " + request.vars["name"];
                 }},
                {"GET", "/boom",
                 [](Response&, Request&, const Next&) { throw std::runtime_error("handler fault"); }},
            }};
        };
    }

    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    // None of these folders exist, so an answer in tests using them comes from a route or from the
    // server itself, not from a file on disk.
    common::Folders folders_{"/nonexistent-root/bin", "/nonexistent-root/etc", "/nonexistent-root/var",
                             "linux"};
};

TEST_F(RestServerTest, ServesRoutesOnLoopbackAndSurvivesFaults)
{
    RestServer server(0, folders_, fabric());
    // Start returns an error value that is false on success, hence the inverted assertion.
    ASSERT_FALSE(server.Start());
    ASSERT_NE(server.BoundPort(), 0);
    Client client(server.BoundPort());

    auto hello = client.get("/hello/world");
    EXPECT_EQ(hello.result_int(), 200u);
    EXPECT_EQ(hello.body(), "hello world");

    auto panic = client.get("/boom");
    EXPECT_EQ(panic.result_int(), 500u);
    EXPECT_EQ(panic.body(), "PANIC: handler fault\n");

    // The port is the right one and only the name is foreign, so the 403 must come from the name.
    auto foreign =
        client.get("/hello/world", http::verb::get, "evil.example:" + std::to_string(server.BoundPort()));
    EXPECT_EQ(foreign.result_int(), 403u);

    // The route is registered for GET alone and HEAD does not fall back to it. The length 19 is
    // that of "404 page not found" plus its newline, announced although no body follows.
    auto head = client.get("/hello/x", http::verb::head);
    EXPECT_EQ(head.result_int(), 404u);
    EXPECT_EQ(head[http::field::content_length], "19");

    // The same connection still works after the fault.
    EXPECT_EQ(client.get("/hello/again").body(), "hello again");
    server.Stop();

    const auto log = lines_->text();
    EXPECT_NE(log.find("[service] [INFO] Starting service module\n"), std::string::npos);
    // The log shows the port that was asked for, 0, and not the one that was bound.
    EXPECT_NE(log.find("Start listening to rest requests on address '127.0.0.1:0'...\n"), std::string::npos);
    EXPECT_NE(log.find("[service] [ERROR] PANIC: handler fault\n"), std::string::npos);
    EXPECT_NE(log.find("Service module started\n"), std::string::npos);
    EXPECT_NE(log.find("Start stopping rest module\n"), std::string::npos);
    EXPECT_NE(log.find("Listener closed\n"), std::string::npos);
    EXPECT_NE(log.find("Serving socket was closed.\n"), std::string::npos);
    EXPECT_NE(log.find("Service module stopped\n"), std::string::npos);
}

// Sends raw bytes and returns what comes back until the server closes, or
// until two seconds pass without a byte.
std::string RawExchange(std::uint16_t port, const std::string& bytes)
{
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::address_v4::loopback(), port});
    // The bound applies to each recv call, not to the whole exchange.
    const timeval wait{2, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    net::write(socket, net::buffer(bytes));
    std::string out;
    char chunk[4096];
    ssize_t n = 0;
    // Plain recv: Asio's blocking reads would poll past the socket's time-out.
    while ((n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0)) > 0)
        out.append(chunk, static_cast<std::size_t>(n));
    // recv gives 0 on an orderly close and -1 on a time-out or an error. The marker keeps the
    // second case visible even when a full answer came first.
    return n == 0 ? out : out + "<no close>";
}

TEST_F(RestServerTest, HeadsThatEndUnparsedAreAnsweredBadRequestAndClosed)
{
    RestServer server(0, folders_, fabric());
    ASSERT_FALSE(server.Start());
    const auto port = server.BoundPort();
    const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
    // The malformed heads differ only in the version part. The last row shows that the same
    // exchange works for a good head; it asks for "Connection: close" because a kept connection
    // would end in the "<no close>" marker.
    const struct {
        const char* name;
        std::string bytes;
        std::string answer_start;
    } rows[] = {
        {"empty version", "GET / \r\n\r\n", bad},
        {"version cut short", "GET / HTTP\r\n\r\n", bad},
        {"no version", "GET /\r\n\r\n", bad},
        {"bad version", "GET / HTTP/x.y\r\n\r\n", bad},
        {"a good head is served",
         "GET /hello/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& row : rows) {
        const auto answer = RawExchange(port, row.bytes);
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // ignores the remaining headers and the body.
        EXPECT_EQ(answer.rfind(row.answer_start, 0), 0u) << row.name << ": " << answer;
        EXPECT_EQ(answer.find("<no close"), std::string::npos) << row.name << ": " << answer;
    }
    server.Stop();
}

TEST_F(RestServerTest, StopDoesNotWaitForKeptConnections)
{
    RestServer server(0, folders_, fabric());
    ASSERT_FALSE(server.Start());
    const auto port = server.BoundPort();
    Client client(port);
    // This request makes sure that the connection is accepted and in use before the stop.
    EXPECT_EQ(client.get("/hello/before").body(), "hello before");
    server.Stop();
    // The kept connection goes on with the old routes; new ones are refused.
    EXPECT_EQ(client.get("/hello/after").body(), "hello after");
    net::io_context io;
    tcp::socket fresh(io);
    beast::error_code error;
    // The overload with an error code is needed, since the refusal is the expected result and the
    // other one would throw.
    fresh.connect({net::ip::address_v4::loopback(), port}, error);
    EXPECT_TRUE(error);
}

TEST_F(RestServerTest, ConnectionsPastTheCapAreRefusedAndLogged)
{
    RestServerSettings settings;
    settings.threads = 2;
    settings.max_connections = 2;
    RestServer server(0, folders_, fabric(), settings);
    ASSERT_FALSE(server.Start());
    const auto port = server.BoundPort();
    // Held by pointer so that the test can close this one connection midway, while the second
    // stays open.
    auto first = std::make_unique<Client>(port);
    Client second(port);
    // Served in turn: both are accepted before a third one is looked at.
    EXPECT_EQ(first->get("/hello/1").body(), "hello 1");
    EXPECT_EQ(second.get("/hello/2").body(), "hello 2");

    Client third(port);
    // The third client sends nothing. The refusal is written as soon as the connection is looked
    // at, and the body length of 25 counts the final newline.
    EXPECT_EQ(third.read_to_close(), "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
                                     "charset=utf-8\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
                                     "503 too many connections\n");
    EXPECT_NE(lines_->text().find("[service] [WARNING] Refused 1 connection(s) to the REST server: 2 "
                                  "connections are open, the limit.\n"),
              std::string::npos);

    // A closed connection frees its place (the server notices the close
    // asynchronously, so a few refusals may come first).
    first.reset();
    std::string answer;
    // Each attempt needs a new connection because a refused one is closed. A refusal shows up
    // either as an exception, followed by a 10 ms pause, or as a 503 body that fails the
    // comparison and leads straight to the next attempt. With 500 attempts the pauses add up to at
    // most five seconds.
    for (int attempt = 0; attempt < 500 && answer != "hello again"; ++attempt) {
        Client next(port);
        try {
            answer = next.get("/hello/again").body();
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(answer, "hello again");
    server.Stop();
}

TEST_F(RestServerTest, SilentAndIdleConnectionsAreClosed)
{
    struct Case {
        std::string label;
        std::chrono::milliseconds read_timeout;
        std::chrono::milliseconds idle_timeout;
        bool request_first;
        std::string bytes;
    };
    using std::chrono::milliseconds;
    // Each row sets one limit to 100 ms and the other to a minute, so a quick close can only come
    // from the short one. The last row shows the handover: after an answered request the idle
    // limit applies, but once part of the next head has arrived the read limit takes over. In the
    // body row only 3 of the 10 announced bytes are sent.
    const std::vector<Case> cases = {
        {"nothing sent", milliseconds(100), milliseconds(60000), false, ""},
        {"request head never ends", milliseconds(100), milliseconds(60000), false,
         "GET /hello/x HTTP/1.1\r\n"},
        {"body never ends", milliseconds(100), milliseconds(60000), false,
         "POST /hello/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"},
        {"idle after a request", milliseconds(60000), milliseconds(100), true, ""},
        {"next head never ends", milliseconds(100), milliseconds(60000), true, "GET /hel"},
    };
    for (const auto& c : cases) {
        RestServerSettings settings;
        settings.read_timeout = c.read_timeout;
        settings.idle_timeout = c.idle_timeout;
        RestServer server(0, folders_, fabric(), settings);
        ASSERT_FALSE(server.Start());
        Client client(server.BoundPort());
        if (c.request_first) {
            EXPECT_EQ(client.get("/hello/x").body(), "hello x") << c.label;
        }
        if (!c.bytes.empty())
            client.send(c.bytes);
        // Closed by the server well before the client's own ten seconds.
        EXPECT_EQ(client.read_to_close(), "(closed)") << c.label;
        server.Stop();
    }
}

TEST_F(RestServerTest, LargeFilesAreStreamed)
{
    hv_test::temp_dir root("hv-rest");
    // 3 MiB, which stays below the 8 MB that Beast's response parser accepts by default.
    std::string content(3 << 20, '\0');
    // The alphabet repeats every 26 bytes and is shifted by 0, 1 or 2 from one 4096-byte block to
    // the next, so a lost or swapped block is likely to show. At i = 4096 the letter is 'a' + 14 +
    // 1, which is 'p'.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26 + i / 4096 % 3);
    root.write("public/big.bin", content);
    // The server looks for static files in "public" beside these three folders, which is where
    // big.bin was written.
    RestServer server(0, {root.file("bin"), root.file("etc"), root.file("var"), "linux"}, fabric());
    ASSERT_FALSE(server.Start());
    Client client(server.BoundPort());
    // The second round shows that the connection is still usable after a large streamed body.
    for (int i = 0; i < 2; ++i) {
        const auto whole = client.get("/big.bin");
        EXPECT_EQ(whole.result_int(), 200u);
        EXPECT_EQ(whole.body().size(), content.size());
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
        EXPECT_TRUE(whole.body() == content);
    }
    // This part calls ServeStatic directly, because what the response holds before it is written
    // cannot be seen through a socket. The path is filled in by hand since no server has split the
    // target.
    Message ranged{http::verb::get, "/big.bin", 11};
    ranged.set(http::field::range, "bytes=1000000-1000009");
    Request request;
    request.message = ranged;
    request.path = "/big.bin";
    Response response;
    ASSERT_TRUE(ServeStatic(root.path() / "public", request, response));
    // The answer holds the file, not a copy of its bytes.
    EXPECT_TRUE(response.body().empty());
    // Both ends of a range count, so 1000000-1000009 is ten bytes.
    EXPECT_EQ(ReplyBody::size(response.body()), 10u);
    EXPECT_EQ(BodyText(response), content.substr(1000000, 10));
    EXPECT_EQ(client.get("/hello/after").body(), "hello after");
    server.Stop();
}

TEST_F(RestServerTest, FabricErrorKeepsThePortClosed)
{
    RestServer server(0, folders_, [] {
        return common::Result<std::vector<RestRoute>>{{}, common::Error("database is closed")};
    });
    // The error of the route builder comes back from Start unchanged.
    EXPECT_EQ(server.Start().message(), "database is closed");
    EXPECT_EQ(server.BoundPort(), 0);
    server.Stop();
    const auto log = lines_->text();
    EXPECT_NE(log.find("[service] [ERROR] Routes failed: database is closed\n"), std::string::npos);
    // Routes are built before the port is opened, so a failure there must leave no trace of
    // listening.
    EXPECT_EQ(log.find("Start listening"), std::string::npos);
}

TEST_F(RestServerTest, FailedListenIsLoggedAndStopReturns)
{
    net::io_context io;
    // Keeps the port occupied until the test ends; it has to outlive the server's attempt to
    // listen.
    tcp::acceptor taken(io, {net::ip::address_v4::loopback(), 0});
    const auto port = taken.local_endpoint().port();
    RestServer server(port, folders_, fabric());
    // Unlike a route failure, a failed listen is not returned by Start. It shows only in the log
    // and in a bound port of 0.
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.BoundPort(), 0);
    server.Stop();
    const auto log = lines_->text();
    const auto address = "127.0.0.1:" + std::to_string(port);
    // The match stops at the opening quote because the text after it depends on the system.
    EXPECT_NE(log.find("[service] [ERROR] Cannot listen on address '" + address + "' due to error '"),
              std::string::npos);
    EXPECT_EQ(log.find("Listener closed"), std::string::npos);
    EXPECT_NE(log.find("Service module stopped\n"), std::string::npos);
}

} // namespace
} // namespace service
