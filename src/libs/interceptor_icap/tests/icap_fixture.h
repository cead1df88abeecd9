#pragma once

// Runs a real icap::server on 127.0.0.1 with an ephemeral port and talks to
// it through blocking sockets, so tests see the exact bytes on the wire.
#include "dumper.h"
#include "generator.h"
#include "interceptor_icap/icap_config.h"
#include "interceptor_icap/server.h"
#include "test_processor.h"

// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio.hpp>
// clang-format on
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace history {
class iwriter;
}

namespace icap_test {

class icap_server_fixture : public ::testing::Test {
public:
    static std::shared_ptr<history::iwriter> fake_writer();

protected:
    // Without a writer, the module mask must keep the server from recording.
    void start(std::shared_ptr<br::processors> selector, icap::icap_config cfg = {},
               std::uint64_t threads = 2, std::shared_ptr<history::iwriter> writer = nullptr)
    {
        cfg.address = "127.0.0.1";
        cfg.port = "0";
        cfg.threads = threads;
        if (cfg.server_text.empty())
            cfg.server_text = "Halvetra/7.1.0.3141/amd64";
        config = cfg;
        server = icap::server_factory::get_icap_server(cfg, writer ? std::move(writer) : fake_writer(),
                                                       std::move(selector));
        runner = std::thread([s = server] { s->run(); });
    }

    void TearDown() override
    {
        if (server)
            server->stop();
        if (runner.joinable())
            runner.join();
        server.reset();
    }

    boost::asio::ip::tcp::socket connect()
    {
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), server->local_port()});
        return s;
    }

    static void send(boost::asio::ip::tcp::socket& s, const std::string& bytes)
    {
        boost::asio::write(s, boost::asio::buffer(bytes));
    }

    // One read with a bound, so that a wrong expectation fails instead of hanging.
    static bool read_some(boost::asio::ip::tcp::socket& s, std::string& out)
    {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        char buf[8192];
        auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        out.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Reads until the peer closes (or shuts down its sending side).
    static std::string read_all(boost::asio::ip::tcp::socket& s)
    {
        std::string out;
        while (read_some(s, out)) {
        }
        return out;
    }

    // Reads n bytes (fewer when the peer closes or stays silent).
    static std::string read_n(boost::asio::ip::tcp::socket& s, std::size_t n)
    {
        std::string out;
        while (out.size() < n && read_some(s, out)) {
        }
        return out;
    }

    std::string exchange_until_close(const std::string& request)
    {
        auto s = connect();
        send(s, request);
        return read_all(s);
    }

    boost::asio::io_context io;
    icap::icap_config config;
    std::shared_ptr<icap::iserver> server;
    std::thread runner;
};

// The server insists on a writer. With the module mask 0 of these tests no
// transaction is ever recorded, so the handle is never dereferenced.
inline std::shared_ptr<history::iwriter> icap_server_fixture::fake_writer()
{
    static auto anchor = std::make_shared<int>(0);
    return std::shared_ptr<history::iwriter>(anchor, reinterpret_cast<history::iwriter*>(anchor.get()));
}

} // namespace icap_test
