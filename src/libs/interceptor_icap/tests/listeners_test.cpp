// The server's listeners: one per worker thread on a shared port.
#include "icap_fixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using icap_test::icap_server_fixture;

std::string reqmod_get(const std::string& uri)
{
    const std::string head = "GET " + uri + " HTTP/1.1\r\nHost: a\r\n\r\n";
    return "REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: req-hdr=0, "
           "null-body=" +
           std::to_string(head.size()) + "\r\n\r\n" + head;
}

// A listener of another program that shares its port with every socket of
// the same user that asks to: the server must not join it and take a share
// of its connections.
TEST(icap_server_listeners, a_port_open_for_sharing_is_still_busy)
{
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len), 0);

    icap::icap_config cfg;
    cfg.address = "127.0.0.1";
    cfg.port = std::to_string(ntohs(a.sin_port));
    cfg.threads = 4;
    try {
        icap::server_factory::get_icap_server(cfg, icap_server_fixture::fake_writer(),
                                              std::make_shared<icap_test::test_processors>());
        ADD_FAILURE() << "the server started on a port another socket listens on";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << e.what();
    }
    ::close(other);
}

class icap_listeners : public icap_server_fixture {};

// The answer to reqmod_get(uri) from a processor that adds "X-Policy: tag".
std::string tagged_answer(const std::string& uri, const std::string& tag)
{
    const std::string out = "GET " + uri + " HTTP/1.1\r\nHost: a\r\nX-Policy: " + tag + "\r\n\r\n";
    return "ICAP/1.0 200 OK\r\nServer: Halvetra/7.1.0.3141/amd64\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\n"
           "Encapsulated: req-hdr=0, null-body=" +
           std::to_string(out.size()) + "\r\n\r\n" + out;
}

// Connections that stay open are spread over the threads whichever listener
// the system hands each one to: with twice as many connections as threads,
// less one, every thread serves one and none more than three; and processors
// replaced while serving reach the next connection on every thread.
TEST_F(icap_listeners, concurrent_long_lived_connections_spread_and_see_new_processors)
{
    constexpr int threads = 8;
    std::mutex mutex;
    std::map<std::thread::id, int> serving;
    auto tagging = [&](const std::string& tag) {
        auto p = std::make_shared<icap_test::test_processor>();
        p->on_request = [&, tag](br::processing_step, std::shared_ptr<http::request> r, br::object_info&) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                ++serving[std::this_thread::get_id()];
            }
            r->headers.set_header("X-Policy", tag);
            return br::request_result{br::request_verdict::adapted, nullptr};
        };
        return std::make_shared<icap_test::test_processors>(p);
    };
    start(tagging("first"), {}, threads);

    // Each connection answers once before the next one opens, so the server
    // has counted it in when the next one arrives.
    std::vector<boost::asio::ip::tcp::socket> open;
    for (int i = 0; i < 2 * threads - 1; ++i) {
        const std::string uri = "/" + std::to_string(i);
        open.push_back(connect());
        send(open.back(), reqmod_get(uri));
        const auto expected = tagged_answer(uri, "first");
        ASSERT_EQ(read_n(open.back(), expected.size()), expected);
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(serving.size(), static_cast<std::size_t>(threads));
        for (const auto& [thread, count] : serving)
            EXPECT_LE(count, 3);
    }

    server->set_processors(tagging("second"));
    for (int i = 0; i < 4 * threads; ++i) {
        const std::string uri = "/after" + std::to_string(i);
        auto s = connect();
        send(s, reqmod_get(uri));
        const auto expected = tagged_answer(uri, "second");
        EXPECT_EQ(read_n(s, expected.size()), expected);
    }
}

// Blocks end their connection and the client opens the next one, as Squid
// does: with one thread or several, each new connection is served, on the
// thread that accepted it or on the one it was handed to.
class icap_reconnects : public icap_server_fixture, public ::testing::WithParamInterface<int> {};

TEST_P(icap_reconnects, every_connection_after_a_block_is_served)
{
    auto p = std::make_shared<icap_test::test_processor>();
    p->on_request = [](br::processing_step, std::shared_ptr<http::request> r, br::object_info&) {
        if (r->uri.find("block") != std::string::npos)
            return br::request_result{br::request_verdict::block, icap_test::block_page("blocked")};
        r->headers.set_header("X-Policy", "seen");
        return br::request_result{br::request_verdict::adapted, nullptr};
    };
    start(std::make_shared<icap_test::test_processors>(p), {}, GetParam());
    constexpr int clients = 6;
    constexpr int transactions = 60;
    std::atomic<int> good{0};
    std::vector<std::thread> running;
    for (int c = 0; c < clients; ++c) {
        running.emplace_back([&, c] {
            auto s = connect();
            for (int t = 0; t < transactions; ++t) {
                const bool block = t % 4 == 3;
                const std::string uri =
                    "/" + std::to_string(c) + (block ? "/block/" : "/pass/") + std::to_string(t);
                send(s, reqmod_get(uri));
                if (!block) {
                    const auto expected = tagged_answer(uri, "seen");
                    good += read_n(s, expected.size()) == expected;
                    continue;
                }
                const auto answer = read_all(s); // up to the end of the stream
                good += answer.starts_with("ICAP/1.0 200 OK\r\n") &&
                        answer.ends_with("7\r\nblocked\r\n0\r\n\r\n");
                s = connect();
            }
        });
    }
    for (auto& t : running)
        t.join();
    EXPECT_EQ(good.load(), clients * transactions);
}

INSTANTIATE_TEST_SUITE_P(threads, icap_reconnects, ::testing::Values(1, 4));

} // namespace
