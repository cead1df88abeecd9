// The listener after the process has run out of descriptors. A program of its
// own, because while no descriptor is free the sanitizers' memory probe (it
// needs a pipe) cannot work and their type checks report false failures; its
// runs switch those checks off (see CMakeLists.txt).
#include "icap_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

int open_descriptors()
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

class reqmod_server : public icap_test::icap_server_fixture {};

// Running out of descriptors makes accepts fail; once descriptors are free
// again the listener must serve again.
TEST_F(reqmod_server, accepting_survives_descriptor_exhaustion)
{
    start(std::make_shared<icap_test::test_processors>());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(open_descriptors() + 12);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<boost::asio::ip::tcp::socket> clients;
    boost::system::error_code ec;
    for (int i = 0; i < 20; ++i) {
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), server->local_port()}, ec);
        if (ec)
            break;
        clients.push_back(std::move(s));
    }
    clients.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    const std::string head = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
    auto s = connect();
    send(s, "REQMOD icap://127.0.0.1:1344/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
            "Encapsulated: req-hdr=0, null-body=" +
                std::to_string(head.size()) + "\r\n\r\n" + head);
    const std::string answer = "ICAP/1.0 204 No Content\r\nServer: Halvetra/7.1.0.3141/amd64\r\n"
                               "ISTAG: \"K4TQ8ZR2-61M5-0\"\r\nEncapsulated: null-body=0\r\n\r\n";
    EXPECT_EQ(read_n(s, answer.size()), answer);
}

} // namespace
