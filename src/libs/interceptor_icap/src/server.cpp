#include "interceptor_icap/server.h"

#include "connection.h"
#include "interceptor_icap/sizes.h"
#include "kernel_daemon/zrlog.h"
#include "tcp_channel.h"

#include <list>
#include <thread>

namespace icap {
namespace {

using boost::asio::ip::tcp;

class server : public iserver, public std::enable_shared_from_this<server> {
public:
    server(const icap_config& cfg, std::shared_ptr<history::iwriter> hist,
           std::shared_ptr<br::processors> procs)
        : threads(cfg.threads), pool(make_pool(cfg.threads)), io(*pool.front()), acceptor(io), retry_timer(io)
    {
        for (auto& ctx : pool)
            guards.emplace_back(ctx->get_executor());
        processors = std::move(procs);
        config = cfg;
        history = std::move(hist);
        if (!history || !processors)
            throw std::runtime_error("icap::server - invalid history or processors pointers");
        prepare_next();

        tcp::resolver resolver(io);
        boost::system::error_code ec;
        auto results = resolver.resolve(config.address, config.port, ec);
        if (ec)
            throw boost::system::system_error(ec, "resolve");
        if (results.empty())
            throw std::runtime_error("ICAP server can not resolve address " + config.address + " and port " +
                                     config.port);
        tcp::endpoint endpoint = results.begin()->endpoint();
        acceptor.open(endpoint.protocol(), ec);
        if (ec)
            throw boost::system::system_error(ec, "open");
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec)
            throw boost::system::system_error(ec, "set_option");
        acceptor.bind(endpoint, ec);
        if (ec)
            throw boost::system::system_error(ec, "bind");
        acceptor.listen(sizes::listen_backlog, ec);
        if (ec)
            throw boost::system::system_error(ec, "listen");

        if (!endpoint.address().is_loopback())
            ZRLOG_WARN
                << "ICAP server listens on " << endpoint.address().to_string()
                << ", not a loopback address: any host that reaches this port can claim any user identity";
        if (!config.dump_folder.empty())
            ZRLOG_WARN
                << "ICAP traffic dump is on: dump files hold cookies, credentials and bodies in the clear";
    }

    ~server() override
    {
        stop();
        history.reset();
        processors.reset();
        next_connection.reset();
        next_channel.reset();
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

    // Called once right after construction, when shared_from_this works.
    void start_accept()
    {
        auto self = weak_from_this();
        acceptor.async_accept(next_channel->socket, [self](const boost::system::error_code& e) {
            if (auto s = self.lock())
                s->handle_accept(e);
        });
    }

    void run() override
    {
        if (threads == 0)
            return;
        std::list<std::shared_ptr<std::thread>> workers;
        for (std::uint64_t i = 0; i < threads; ++i) {
            auto& ctx = *pool[i % pool.size()];
            workers.push_back(std::make_shared<std::thread>([&ctx] { ctx.run(); }));
        }
        for (auto& t : workers)
            t->join();
    }

    void stop() override
    {
        for (auto& ctx : pool)
            ctx->stop();
    }

    void set_processors(std::shared_ptr<br::processors> p) override
    {
        std::lock_guard<std::mutex> guard(lock);
        processors = std::move(p);
    }

    unsigned short local_port() const override
    {
        boost::system::error_code ec;
        auto ep = acceptor.local_endpoint(ec);
        return ec ? 0 : ep.port();
    }

private:
    static bool resource_error(const boost::system::error_code& e)
    {
        return e == boost::system::errc::too_many_files_open ||
               e == boost::system::errc::too_many_files_open_in_system ||
               e == boost::system::errc::no_buffer_space || e == boost::system::errc::not_enough_memory;
    }

    void handle_accept(const boost::system::error_code& error)
    {
        if (error == boost::asio::error::operation_aborted)
            return;
        if (error) {
            // Accepting never ends for good: log once per burst, back off briefly on
            // resource exhaustion, and re-arm.
            if (!accept_failing)
                ZRLOG_ERROR << "ICAP server accept failed: " << error.message();
            accept_failing = true;
            if (resource_error(error)) {
                retry_timer.expires_after(sizes::accept_backoff);
                auto self = weak_from_this();
                retry_timer.async_wait([self](const boost::system::error_code& e) {
                    if (auto s = self.lock(); s && !e)
                        s->rearm();
                });
            } else {
                rearm();
            }
            return;
        }
        accept_failing = false;
        try {
            std::shared_ptr<br::processors> selector;
            {
                std::lock_guard<std::mutex> guard(lock);
                selector = processors;
            }
            // Answers are written whole; waiting for the peer's ACK before sending
            // the next one (a 100 Continue, then the answer) only adds latency.
            boost::system::error_code ignored;
            next_channel->socket.set_option(tcp::no_delay(true), ignored);
            // The connection runs on its own I/O service; start it there.
            auto accepted = next_connection;
            boost::asio::post(next_channel->strand,
                              [accepted, selector]() mutable { accepted->start(std::move(selector)); });
            prepare_next();
        } catch (...) {
        }
        rearm();
    }

    // Starts the next accept, into a fresh connection when the last one was used.
    void rearm()
    {
        try {
            if (!next_connection || next_channel->socket.is_open())
                prepare_next();
            start_accept();
        } catch (...) {
            // Could not even build a connection: try again shortly.
            retry_timer.expires_after(sizes::accept_backoff);
            auto self = weak_from_this();
            retry_timer.async_wait([self](const boost::system::error_code& e) {
                if (auto s = self.lock(); s && !e)
                    s->rearm();
            });
        }
    }

    // One I/O service per worker thread, each connection bound to one of them
    // round robin: a connection's handlers then stay on one thread instead of
    // being handed between threads at every completion, which was the main
    // cost per transaction. The first service also runs the listener.
    static std::vector<std::unique_ptr<boost::asio::io_context>> make_pool(std::uint64_t threads)
    {
        std::vector<std::unique_ptr<boost::asio::io_context>> p;
        for (std::uint64_t i = 0; i < std::max<std::uint64_t>(threads, 1); ++i)
            p.push_back(std::make_unique<boost::asio::io_context>(1));
        return p;
    }
    boost::asio::io_context& next_context() { return *pool[next_index++ % pool.size()]; }

    // The connection the next accept fills, on the next I/O service in turn.
    void prepare_next()
    {
        auto fresh = std::make_shared<tcp_channel>(next_context());
        next_connection = std::make_shared<connection>(fresh, config, history);
        next_channel = std::move(fresh);
    }

    std::mutex lock;
    std::uint64_t threads;
    std::vector<std::unique_ptr<boost::asio::io_context>> pool;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    boost::asio::io_context& io;
    std::size_t next_index = 0;
    tcp::acceptor acceptor;
    boost::asio::steady_timer retry_timer;
    std::shared_ptr<tcp_channel> next_channel;
    std::shared_ptr<connection> next_connection;
    std::shared_ptr<br::processors> processors;
    icap_config config;
    std::shared_ptr<history::iwriter> history;
    bool accept_failing = false;
};

} // namespace

std::shared_ptr<iserver> server_factory::get_icap_server(const icap_config& config,
                                                         std::shared_ptr<history::iwriter> history,
                                                         std::shared_ptr<br::processors> processors)
{
    auto s = std::make_shared<server>(config, std::move(history), std::move(processors));
    s->start_accept();
    return s;
}

} // namespace icap
