/*
 * Checks page reading, number encoding and the whole exchange in turn. The page tests pass sample
 * text straight to Read or Parse and need no network. The ExecuteCommands tests run the client
 * against Stub, a server on its own thread that plays back a fixed reply, so the request, the
 * error texts and the final JSON can be compared literally. Sample pages mix wanted lines with
 * near misses whose odd values would show up if matching became looser.
 */
#include "squid_client/squid_client.h"

#include <atomic>
#include <boost/asio.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace squid_client {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Ends with the empty line that Parse looks for, so a test can append a body directly.
const std::string ok_head = "HTTP/1.1 200 OK\r\nServer: squid\r\nContent-Type: text/plain\r\n\r\n";

// Splits as Parse does, keeping the empty piece after a final newline, so Read sees the same lines
// as in a real exchange.
std::vector<std::string> lines(const std::string& body)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto feed = body.find('\n', start);
        out.push_back(body.substr(start, feed == std::string::npos ? std::string::npos : feed - start));
        if (feed == std::string::npos)
            return out;
        start = feed + 1;
    }
}

TEST(Pages, Info)
{
    // The "bytes sent" and "5 minute avg" lines share the start of a wanted line but differ before
    // its beginning is complete; 99.0, 98.0 and 7.00 must not turn up in the result. The lines
    // also come in another order than the rules.
    const auto info = InfoCommand::Read(lines("Squid Object Cache: Version 5.7\n"
                                              "\tNumber of clients accessing cache:\t3\n"
                                              "\tNumber of HTTP requests received:\t1234\n"
                                              "\tAverage HTTP requests per minute since start:\t17.5\n"
                                              "\tHits as % of all requests:\t5min: 12.3%, 60min: 45.6%\n"
                                              "\tHits as % of bytes sent:\t5min: 99.0%, 60min: 98.0%\n"
                                              "\tStorage Swap capacity:\t 1.5% used, 98.5% free\n"
                                              "\tStorage Mem capacity:\t 2.6% used, 97.4% free\n"
                                              "\tDNS Lookups:           0.04237  0.50000\n"
                                              "\tCPU Usage:\t0.88%\n"
                                              "\tCPU Usage, 5 minute avg:\t7.00%\n"
                                              "\tTotal accounted:          606.9 KB\n"
                                              "\tNumber of file desc currently in use:   10\n"
                                              "\tAvailable number of file descriptors: 1014\n"));
    EXPECT_EQ(info.NumberOfClients, 3);
    EXPECT_EQ(info.HttpRequestsReceived, 1234);
    EXPECT_DOUBLE_EQ(info.AvgHttpRequestsPerMinuteSinceStart, 17.5);
    EXPECT_DOUBLE_EQ(info.RequestHit5Min, 12.3);
    EXPECT_DOUBLE_EQ(info.RequestHit60Min, 45.6);
    EXPECT_DOUBLE_EQ(info.StorageSwapCapacity, 1.5);
    EXPECT_DOUBLE_EQ(info.StorageMemCapacity, 2.6);
    EXPECT_DOUBLE_EQ(info.DnsLookup5Min, 0.04237);
    EXPECT_DOUBLE_EQ(info.DnsLookup60Min, 0.5);
    EXPECT_DOUBLE_EQ(info.CPUUsage, 0.88);
    // 606.9 KB is cut, not rounded, which would give 607.
    EXPECT_EQ(info.MemoryAccounted, 606);
    EXPECT_EQ(info.UsedFileDescriptors, 10);
    EXPECT_EQ(info.AvailableNumberOfFileDescriptors, 1014);
}

TEST(Pages, LineFormsKeepWhatWasReadBeforeADifference)
{
    // Hit line broken after the first number; a later line overwrites an earlier one.
    const auto info = InfoCommand::Read(lines("\tHits as % of all requests:\t5min: 7.5% and more\n"
                                              "\tNumber of clients accessing cache:\t1\n"
                                              "\tNumber of clients accessing cache:\t9\n"
                                              "\tCPU Usage:\tbusy\n"
                                              " \tNumber of HTTP requests received:\t5\n"));
    // After 7.5 and "%" the form wants a comma but the line has a blank, so scan stops there: the
    // first number stays and the second is never reached.
    EXPECT_DOUBLE_EQ(info.RequestHit5Min, 7.5);
    EXPECT_EQ(info.RequestHit60Min, 0);
    EXPECT_EQ(info.NumberOfClients, 9);
    // "busy" has no digits, so nothing is stored and the initial zero remains.
    EXPECT_EQ(info.CPUUsage, 0);
    // The blank before the tab moves the text off column 0, so no rule matches the line.
    EXPECT_EQ(info.HttpRequestsReceived, 0);
}

TEST(Pages, CountersAndFiveMin)
{
    // "server.all.requests" is the near miss here: its 99 must not replace the 9 of
    // "server.http.requests". The sample time is followed by a date that has to be ignored.
    const auto counters =
        CountersCommand::Read(lines("sample_time = 1797547435.91765 (Thu, 17 Dec 2026 22:43:55 GMT)\n"
                                    "client_http.requests = 11\n"
                                    "client_http.hits = 2\n"
                                    "client_http.errors = 1\n"
                                    "client_http.kbytes_in = 30\n"
                                    "client_http.kbytes_out = 40\n"
                                    "client_http.hit_kbytes_out = 5\n"
                                    "server.all.requests = 99\n"
                                    "server.http.requests = 9\n"
                                    "server.http.errors = 3\n"
                                    "server.http.kbytes_in = 70\n"
                                    "server.http.kbytes_out = 8\n"
                                    "icp.queries_recv = 4\n"));
    EXPECT_DOUBLE_EQ(counters.SampleTime, 1797547435.91765);
    EXPECT_EQ(counters.ClientRequests, 11);
    EXPECT_EQ(counters.ClientHits, 2);
    EXPECT_EQ(counters.ClientErrors, 1);
    EXPECT_EQ(counters.ClientKbytesIn, 30);
    EXPECT_EQ(counters.ClientKbytesOut, 40);
    EXPECT_EQ(counters.ClientHitKbytesOut, 5);
    EXPECT_EQ(counters.ServerRequests, 9);
    EXPECT_EQ(counters.ServerErrors, 3);
    EXPECT_EQ(counters.ServerKbytesIn, 70);
    EXPECT_EQ(counters.ServerKbytesOut, 8);
    EXPECT_EQ(counters.IcpQueriesRecv, 4);

    // The miss_median line, with 9.0, must not be taken for the all_median one.
    // "client_http.requests" also occurs on the counters page, but here it carries a fraction and
    // a unit.
    const auto five = FiveMinCommand::Read(lines("client_http.requests = 2.500000/sec\n"
                                                 "client_http.all_median_svc_time = 0.012000 seconds\n"
                                                 "client_http.miss_median_svc_time = 9.000000 seconds\n"
                                                 "dns.median_svc_time = 0.003000 seconds\n"
                                                 "page_faults = 0.100000/sec\n"
                                                 "cpu_usage = 1.234567%\n"));
    EXPECT_DOUBLE_EQ(five.ClientRequests, 2.5);
    EXPECT_DOUBLE_EQ(five.AllMedianSvcTime, 0.012);
    EXPECT_DOUBLE_EQ(five.DnsMedianSvcTime, 0.003);
    EXPECT_DOUBLE_EQ(five.PageFaults, 0.1);
    EXPECT_DOUBLE_EQ(five.CpuUsage, 1.234567);
}

TEST(Pages, ActiveRequests)
{
    // Of four blocks two survive. The second is the manager's own request and the third has no
    // "uri " line, so both are dropped, while the first and fourth are kept. The "Connection:" and
    // "FD" lines match no rule and serve as filler.
    const auto body = "Connection: 0x1\n"
                      "\tFD 13, read 55, wrote 0\n"
                      "\tremote: 10.0.0.5:59436\n"
                      "uri http://example.com/a%20b?q=1\n"
                      "logType TCP_MISS\n"
                      "out.offset 10, out.size 200\n"
                      "req_sz 56\n"
                      "start 1500000000.75 (2.9 seconds ago)\n"
                      "username alice\n"
                      "\n"
                      "Connection: 0x2\n"
                      "\tremote: 127.0.0.1:4000\n"
                      "uri cache_object://localhost/active_requests\n"
                      "\n"
                      "Connection: 0x3\n"
                      "\tremote: 10.0.0.6\n"
                      "logType TCP_TUNNEL\n"
                      "\n"
                      "Connection: 0x4\n"
                      "\tremote: 10.0.0.7:1\n"
                      "uri example.org:443\n"
                      "username -\n"
                      "\n";
    const auto connections = ActiveRequestCommand::Read(lines(body));
    // ASSERT rather than EXPECT, because the lines below index into the vector.
    ASSERT_EQ(connections.size(), 2u);
    const auto& first = connections[0];
    EXPECT_EQ(first.Remote, "10.0.0.5");
    EXPECT_EQ(first.Uri, "http://example.com/a%20b?q=1");
    EXPECT_EQ(first.LogType, "TCP_MISS");
    EXPECT_EQ(first.Username, "alice");
    EXPECT_EQ(first.OutputOffset, 10);
    EXPECT_EQ(first.OutputSize, 200);
    EXPECT_EQ(first.RequestSize, 56);
    // 1500000000.75 and 2.9 both lose their fraction.
    EXPECT_EQ(first.Start, 1500000000);
    EXPECT_EQ(first.SecondsAgo, 2);
    EXPECT_EQ(connections[1].Remote, "10.0.0.7");
    // Only the remote address is cut at a colon; a URI without a scheme keeps its port.
    EXPECT_EQ(connections[1].Uri, "example.org:443");
    // The fourth block has no "start" line, so the field keeps its default and nothing carries
    // over from the first block.
    EXPECT_EQ(connections[1].Start, 0);
}

TEST(Pages, ReplyWithoutEndOfHeadersIsAnEmptyList)
{
    // One line end after the last header is not the end of the headers, so even a page that is
    // normally an object comes back as [].
    EXPECT_EQ(Parse(InfoCommand(), "HTTP/1.1 200 OK\r\nServer: squid\r\n").dump(), "[]");
    // The same text by another route: the headers do end here, and the empty body holds no
    // connections.
    EXPECT_EQ(Parse(ActiveRequestCommand(), ok_head).dump(), "[]");
    EXPECT_EQ(Parse(FiveMinCommand(), ok_head + "cpu_usage = 2%\n")["CpuUsage"].get<double>(), 2.0);
}

TEST(Encoding, NumbersAndNonFiniteValues)
{
    struct Case {
        double value;
        std::string text;
    };
    // The pairs 1e-6 and 1e-7, and 1e20 and 1e21, sit on either side of the limits between fixed
    // and exponent form. 1e-7 also checks that the padding zero is dropped, and 1.5e-10 that a
    // real two-digit exponent is left alone.
    const std::vector<Case> cases = {
        {0, "0"},
        {12, "12"},
        {12.3, "12.3"},
        {-0.5, "-0.5"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1797547435.91765, "1797547435.91765"},
        {NAN, "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
    };
    // The expected text is added to the message to show which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(Encode(Json(c.value)), c.text) << c.text;
    // "Uri" was inserted before "N" and must stay first. The quote is escaped, while the percent
    // sequence passes through unchanged.
    Json page = Json::object();
    page["Uri"] = "http://x/%41\"";
    page["N"] = 5;
    EXPECT_EQ(Encode(page), R"({"Uri":"http://x/%41\"","N":5})");
}

// A loopback peer that answers every connection with one fixed reply (or
// keeps it open without a word).
class Stub {
public:
    // Port 0 lets the system choose a free port. The acceptor is already listening when the
    // constructor returns, so a client may connect before the thread has reached accept.
    explicit Stub(std::string reply, bool silent = false)
        : acceptor_(io_, {net::ip::address_v4::loopback(), 0}), reply_(std::move(reply)), silent_(silent)
    {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { run(); });
    }
    ~Stub()
    {
        // The flag goes up before the connection below wakes the blocking accept, so the loop sees
        // it and returns. Without that connection join() could wait for ever.
        stop_ = true;
        boost::system::error_code ignored;
        tcp::socket poke(io_);
        poke.connect({net::ip::address_v4::loopback(), port_}, ignored);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Call it once the client has its reply: run stores the request before it writes the answer,
    // from the stub's own thread and without a lock.
    std::string last_request() const { return last_request_; }

private:
    void run()
    {
        // Holds the silent connections open. If the sockets were destroyed, the client would see
        // the end of the stream instead of running into its time limit.
        std::vector<tcp::socket> kept;
        while (!stop_) {
            tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error || stop_)
                return;
            std::array<char, 512> buffer{};
            // A single read of up to 512 bytes is taken as the whole request, which is enough for
            // the short ones sent here.
            const auto n = socket.read_some(net::buffer(buffer), error);
            last_request_ = std::string(buffer.data(), n);
            if (silent_) {
                kept.push_back(std::move(socket));
                continue;
            }
            net::write(socket, net::buffer(reply_), error);
            // Gives the client the end of stream that it takes as the end of the reply.
            socket.shutdown(tcp::socket::shutdown_send, error);
            socket.close(error);
        }
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    std::string reply_;
    bool silent_;
    std::uint16_t port_ = 0;
    // Written by the destructor and read by the stub's thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::string last_request_;
    std::thread thread_;
};

TEST(ExecuteCommandsTest, AsksForThePageAndEncodesIt)
{
    // "nan%" is read as a number and must come out as null, not as an error or 0. The two lines
    // are in the reverse order of the keys in the result.
    Stub stub(ok_head + "\tCPU Usage:\tnan%\n\tNumber of clients accessing cache:\t2\n");
    auto answer = ExecuteCommands("localhost", stub.port(), {"info"});
    ASSERT_FALSE(answer.error) << answer.error.message();
    // The host appears as the caller gave it, and the request ends in two bare newlines.
    EXPECT_EQ(stub.last_request(), "get cache_object://localhost/info HTTP/1.0\n\n");
    // Compares the whole text, so it also fixes the order of the keys, the zeros for absent lines
    // and the form "0" for reals.
    EXPECT_EQ(answer.value,
              R"({"info":{"NumberOfClients":2,"RequestHit5Min":0,"RequestHit60Min":0,)"
              R"("StorageSwapCapacity":0,"StorageMemCapacity":0,"CPUUsage":null,"MemoryAccounted":0,)"
              R"("AvailableNumberOfFileDescriptors":0,"UsedFileDescriptors":0,)"
              R"("HttpRequestsReceived":0,"AvgHttpRequestsPerMinuteSinceStart":0,)"
              R"("DnsLookup5Min":0,"DnsLookup60Min":0}})");

    // A 200 reply whose headers never end is not an error: the status passes and Parse supplies
    // the empty list.
    Stub unended("HTTP/1.1 200 OK\r\nServer: squid\r\n");
    auto empty = ExecuteCommands("localhost", unended.port(), {"active_requests"});
    ASSERT_FALSE(empty.error);
    EXPECT_EQ(empty.value, R"({"active_requests":[]})");
}

TEST(ExecuteCommandsTest, Failures)
{
    // The reply has proper headers and a body. If the status were not checked first, it would read
    // as a counters page full of zeros.
    Stub denied("HTTP/1.1 403 Forbidden\r\nServer: squid\r\n\r\n<html>Access Denied</html>\n");
    auto refused = ExecuteCommands("localhost", denied.port(), {"counters"});
    EXPECT_EQ(refused.error.message(), "cache manager answered 'HTTP/1.1 403 Forbidden' for counters");

    // No "HTTP/" at the start, so the line is turned down before any code is looked for.
    Stub garbage("SSH-2.0-OpenSSH\r\n\r\n");
    EXPECT_TRUE(ExecuteCommands("localhost", garbage.port(), {"info"}).error);

    // Reachable peer, unknown page: the page name is the error.
    auto unknown = ExecuteCommands("localhost", denied.port(), {"status"});
    EXPECT_EQ(unknown.error.message(), "Unknown command.");

    // Unreachable peer: the connection error, whatever the page name.
    std::uint16_t closed_port = 0;
    {
        net::io_context io;
        tcp::acceptor probe(io, {net::ip::address_v4::loopback(), 0});
        // The acceptor goes out of scope right after this, which leaves a port number that was
        // free a moment ago and has no listener.
        closed_port = probe.local_endpoint().port();
    }
    // "info" is a known page and "status" is not; both must give the same text, which shows that
    // connecting comes before the name lookup.
    for (const std::string name : {"info", "status"}) {
        auto down = ExecuteCommands("127.0.0.1", closed_port, {name});
        EXPECT_EQ(down.error.message(),
                  "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");
    }

    Stub silent("", true);
    // The stub accepts, so connecting succeeds and the 200 ms read limit is the one that runs out.
    // The "read tcp" prefix tells this apart from a failed dial.
    auto slow = ExecuteCommands("localhost", silent.port(), {"info"},
                                Limits{std::chrono::milliseconds(500), std::chrono::milliseconds(200)});
    EXPECT_EQ(slow.error.message(), "read tcp localhost:" + std::to_string(silent.port()) + ": i/o timeout");
}

} // namespace
TEST(ExecuteCommandsTest, OnlyStatus200IsAPage)
{
    const struct {
        std::string status_line;
        bool page;
    } rows[] = {
        {"HTTP/1.1 200 OK", true},          {"HTTP/1.0 200", true},
        {"HTTP/1.1 204 No Content", false}, {"HTTP/1.1 206 Partial Content", false},
        {"HTTP/1.1 201 Created", false},    {"HTTP/1.1 2000 OK", false},
        {"HTTP/1.1 20 OK", false},          {"ICY 200 OK", false},
    };
    for (const auto& row : rows) {
        Stub stub(row.status_line + "\r\nServer: squid\r\n\r\n\tCPU Usage:\t1%\n");
        auto answer = ExecuteCommands("localhost", stub.port(), {"info"});
        if (row.page) {
            EXPECT_FALSE(answer.error) << row.status_line << ": " << answer.error.message();
        } else {
            // The status line is quoted back in full, without its line end.
            EXPECT_EQ(answer.error.message(), "cache manager answered '" + row.status_line + "' for info");
        }
    }
}

} // namespace squid_client
