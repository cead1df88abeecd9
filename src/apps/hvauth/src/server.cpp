/*
 * Listens on a TCP address and gives each accepted connection a wrapper of its own that talks to
 * the domain controller. The constructor binds, listens and queues the first accept; handle_accept
 * starts the connection and queues the next, so one accept is pending at a time. Accepting pauses
 * at the connection cap until a slot comes free, and after an accept error until a timer fires.
 * Separate functions build the ICAP error replies.
 */
#include "hvauth/server.h"

#include "connection.h"

#include <boost/make_shared.hpp>
#include <mutex>
#include <thread>

namespace auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Shared by both replies; the empty line at its end closes the headers, so text appended after it
// is the body.
const char* const error_head = "ISTAG: \"K4TQ8ZR2-61M5-0\"\r\n"
                               "Service: Vorquell Halvetra\r\n"
                               "Connection: close\r\n"
                               "Encapsulated: resp-body=0\r\n"
                               "\r\n";

// "host" or "host:port"; the port defaults to LDAP's.
void split_dc_address(const std::string& address, std::string& host, std::uint64_t& port)
{
    host = address;
    port = 389;
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
        return;
    const std::string digits = address.substr(colon + 1);
    // Five digits at most, so stoull below cannot overflow; "dc:3268" gives host dc and port 3268,
    // while "dc:" is refused.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
        throw std::runtime_error("auth server - the domain controller address '" + address +
                                 "' has no valid port after its colon");
    host = address.substr(0, colon);
    port = std::stoull(digits);
}

class server : public iserver {
public:
    server(const config& settings, boost::shared_ptr<ilogger> logger)
        : listener_(loop_), retry_timer_(loop_), logger_(std::move(logger)), settings_(settings),
          slots_(std::make_shared<connection_slots>())
    {
        split_dc_address(settings.dc_address, dc_host_, dc_port_);
        tcp::resolver resolver(loop_);
        boost::system::error_code ec;
        const auto results = resolver.resolve(settings.address, settings.port, ec);
        if (ec)
            throw boost::system::system_error(ec, "resolve");
        if (results.empty())
            throw std::runtime_error("auth server can not resolve address " + settings.address +
                                     " and port " + settings.port);
        // The first resolved address wins, and its protocol decides whether the socket is IPv4 or
        // IPv6.
        const tcp::endpoint endpoint = *results.begin();
        listener_.open(endpoint.protocol(), ec);
        if (ec)
            throw boost::system::system_error(ec, "open");
        // Has to come before bind to have an effect: it lets a restarted server take its port
        // while old connections are still in TIME_WAIT.
        listener_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec)
            throw boost::system::system_error(ec, "set_option");
        listener_.bind(endpoint, ec);
        if (ec)
            throw boost::system::system_error(ec, "bind");
        listener_.listen(128, ec);
        if (ec)
            throw boost::system::system_error(ec, "listen");
        // A slot freed below the cap lets the paused accept go on.
        slots_->on_free = [this] {
            // Without the paused_ test a freed slot would queue a second accept beside the pending
            // one.
            if (paused_ && slots_->live < settings_.max_connections) {
                paused_ = false;
                start_accept();
            }
        };
        start_accept();
    }

    ~server() override
    {
        // The slots are shared with the connections and may outlive this object, so the callback,
        // which captures this object, is removed first.
        slots_->on_free = nullptr;
        loop_.stop();
    }

    void run() override
    {
        std::thread worker([this] { loop_.run(); });
        worker.join();
    }

    void stop() override { loop_.stop(); }

    // Asked of the socket, so with a configured port of 0 it tells the one the system chose.
    unsigned short port() const override { return listener_.local_endpoint().port(); }

private:
    void start_accept()
    {
        if (slots_->live >= settings_.max_connections) {
            paused_ = true;
            return;
        }
        pending_connection_ = std::make_shared<connection>(loop_, settings_.idle_timeout, slots_);
        listener_.async_accept(pending_connection_->socket(),
                               [this](const boost::system::error_code& error) { handle_accept(error); });
    }

    void handle_accept(const boost::system::error_code& error)
    {
        // The accept was cancelled, so nothing is queued again.
        if (error == asio::error::operation_aborted)
            return;
        boost::shared_ptr<ilogger> logger;
        {
            const std::lock_guard lock(mutex_);
            logger = logger_;
        }
        if (error) {
            // Out of descriptors and the like: wait a little and accept again.
            logger->error("server", "accept failed: " + error.message());
            retry_later();
            return;
        }
        try {
            wrapper_info info;
            info.dc1addr = dc_host_;
            info.dc1port = dc_port_;
            // Moved out, so that the member is free for the next accept; if setting up throws,
            // this local pointer drops its hold on the connection.
            auto accepted = std::move(pending_connection_);
            accepted->start(wrapper_factory::get(info, logger, settings_.maker));
        } catch (const std::exception& e) {
            logger->error("server", std::string("setting up a connection failed: ") + e.what());
        }
        // Reached after a failed setup too, so one bad connection does not stop the listening.
        start_accept();
    }

    void retry_later()
    {
        retry_timer_.expires_after(settings_.accept_retry);
        retry_timer_.async_wait([this](const boost::system::error_code& error) {
            if (!error)
                start_accept();
        });
    }

    std::mutex mutex_;
    // Declared before the listener and the timer, which are built on it and so are destroyed
    // before it.
    asio::io_context loop_;
    tcp::acceptor listener_;
    asio::steady_timer retry_timer_;
    std::shared_ptr<connection> pending_connection_;
    boost::shared_ptr<ilogger> logger_;
    config settings_;
    std::string dc_host_;
    std::uint64_t dc_port_ = 389;
    std::shared_ptr<connection_slots> slots_;
    bool paused_ = false;
};

} // namespace

boost::shared_ptr<iserver> server_factory::get_server(const config& settings,
                                                      boost::shared_ptr<ilogger> logger)
{
    return boost::make_shared<server>(settings, std::move(logger));
}

std::string error_generator::generate_reply(const std::exception& error)
{
    const std::string what = error.what();
    return std::string("ICAP/1.0 400 Standard Exception\r\n") + error_head +
           "ICAP Internal Server Error: " + (what.empty() ? "No addition information provided" : what) +
           "\r\n\r\n";
}

std::string error_generator::generate_reply()
{
    return std::string("ICAP/1.0 400 Unknown Exception\r\n") + error_head +
           "ICAP Internal Server Unknown Error: \r\n\r\n";
}

} // namespace auth
