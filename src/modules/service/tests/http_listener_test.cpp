#include "service/http_listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <future>
#include <gtest/gtest.h>

namespace service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// A drain waits for the request in progress, answers it, and closes the
// connections that only wait for their next request.
TEST(HttpListenerTest, DrainingStopAnswersRequestsInProgressAndClosesIdleConnections)
{
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto listening = HttpListener::Listen(
        0,
        [&, released](Request& request, Response& response, std::uint16_t) {
            if (request.path == "/slow") {
                entered.set_value();
                released.wait();
            }
            response.body() = "done " + request.path;
        },
        nullptr);
    ASSERT_FALSE(listening.error);
    auto& listener = *listening.value;

    net::io_context io;
    // An idle keep-alive connection: one request answered, then nothing.
    tcp::socket idle(io);
    idle.connect({net::ip::address_v4::loopback(), listener.Port()});
    http::request<http::string_body> quick{http::verb::get, "/quick", 11};
    quick.keep_alive(true);
    http::write(idle, quick);
    beast::flat_buffer idle_buffer;
    http::response<http::string_body> answer;
    http::read(idle, idle_buffer, answer);
    EXPECT_EQ(answer.body(), "done /quick");

    tcp::socket busy(io);
    busy.connect({net::ip::address_v4::loopback(), listener.Port()});
    http::request<http::string_body> slow{http::verb::get, "/slow", 10};
    http::write(busy, slow);
    entered.get_future().wait();

    auto stopped = std::async(std::launch::async, [&] { listener.Stop(true); });
    // The idle connection is closed while the slow request still runs.
    beast::error_code error;
    http::response<http::string_body> none;
    http::read(idle, idle_buffer, none, error);
    EXPECT_TRUE(error == http::error::end_of_stream || error == net::error::eof ||
                error == net::error::connection_reset)
        << error.message();
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    release.set_value();
    stopped.wait();
    beast::flat_buffer busy_buffer;
    http::response<http::string_body> late;
    http::read(busy, busy_buffer, late);
    EXPECT_EQ(late.body(), "done /slow");
    EXPECT_FALSE(late.keep_alive());
    // Nothing listens any more.
    tcp::socket after(io);
    after.connect({net::ip::address_v4::loopback(), listener.Port()}, error);
    EXPECT_TRUE(error);
}

} // namespace
} // namespace service
