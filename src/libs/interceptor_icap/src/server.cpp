#include "interceptor_icap/server.h"

#include "connection.h"
#include "history_wrapper.h"
#include "interceptor_icap/sizes.h"
#include "kernel_daemon/zrlog.h"
#include "tcp_channel.h"

#include <atomic>
#include <cerrno>
#include <iterator>
#include <linux/filter.h>
#include <list>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace icap {
namespace {

using boost::asio::ip::tcp;

// One worker thread's share of the server: its own I/O service and its own
// listener on the common port (SO_REUSEPORT), so a connection is accepted,
// registered, served and closed on one thread. With a single listener every
// accept, and the registration of each socket with another thread's poller,
// ran on one thread, which saturated when block answers made the peer
// reconnect for every blocked transaction.
struct worker {
    worker() : acceptor(io), retry_timer(io), gate(std::make_shared<io_gate>(io)) {}

    // Declared first: channels still held by pending handlers of `io` count
    // themselves out of it while `io` is destroyed.
    std::atomic<std::size_t> live{0};
    boost::asio::io_context io{1};
    tcp::acceptor acceptor;
    boost::asio::steady_timer retry_timer;
    std::shared_ptr<io_gate> gate; // for wakers of parked connections, on any thread
    bool accept_failing = false;
    // Each thread's own handle on the processors, so that taking it for a new
    // connection contends with nothing but a reload: one lock shared by all
    // threads was taken for every connection.
    std::mutex processors_lock;
    std::shared_ptr<br::processors> processors;
};

// A descriptor on its way to another thread: closed unless that thread took it.
class owned_fd {
public:
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(owned_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    owned_fd& operator=(owned_fd&&) = delete;
    ~owned_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    void release() { fd_ = -1; }

private:
    int fd_;
};

class server : public iserver, public std::enable_shared_from_this<server> {
public:
    server(const icap_config& cfg, std::shared_ptr<history::iwriter> hist,
           std::shared_ptr<br::processors> procs)
        : threads(cfg.threads)
    {
        if (!hist || !procs)
            throw std::runtime_error("icap::server - invalid history or processors pointers");
        config = std::make_shared<const icap_config>(cfg);
        history = std::make_shared<const history_wrapper>(std::move(hist), cfg.hidden_policies, cfg.modules);

        for (std::uint64_t i = 0; i < std::max<std::uint64_t>(threads, 1); ++i) {
            pool.push_back(std::make_unique<worker>());
            pool.back()->processors = procs;
        }
        for (auto& w : pool)
            guards.emplace_back(w->io.get_executor());

        tcp::resolver resolver(pool.front()->io);
        boost::system::error_code ec;
        auto results = resolver.resolve(config->address, config->port, ec);
        if (ec)
            throw boost::system::system_error(ec, "resolve");
        if (results.empty())
            throw std::runtime_error("ICAP server can not resolve address " + config->address + " and port " +
                                     config->port);
        tcp::endpoint endpoint = results.begin()->endpoint();
        endpoint.port(claim_port(endpoint));
        protocol = endpoint.protocol();
        for (auto& w : pool)
            listen_on(w->acceptor, endpoint);
        steer_by_cpu(true);

        if (!endpoint.address().is_loopback())
            ZRLOG_WARN
                << "ICAP server listens on " << endpoint.address().to_string()
                << ", not a loopback address: any host that reaches this port can claim any user identity";
        if (!config->dump_folder.empty())
            ZRLOG_WARN
                << "ICAP traffic dump is on: dump files hold cookies, credentials and bodies in the clear";
    }

    ~server() override
    {
        stop();
        boost::system::error_code ignored;
        for (auto& w : pool) {
            w->acceptor.close(ignored);
            w->gate->close();
        }
    }

    // Called once right after construction, when weak_from_this works.
    void start_accept()
    {
        for (std::size_t i = 0; i < pool.size(); ++i)
            accept_on(i);
    }

    void run() override
    {
        if (threads == 0)
            return;
        // One thread per I/O service: a connection's completions then never
        // run at the same time, which is what its states rely on.
        std::list<std::thread> workers;
        for (auto& w : pool)
            workers.emplace_back([&io = w->io] { io.run(); });
        for (auto& t : workers)
            t.join();
    }

    void stop() override
    {
        for (auto& w : pool)
            w->io.stop();
    }

    void set_processors(std::shared_ptr<br::processors> p) override
    {
        for (auto& w : pool) {
            std::shared_ptr<br::processors> old; // released outside the lock
            std::lock_guard<std::mutex> guard(w->processors_lock);
            old = std::exchange(w->processors, p);
        }
    }

    unsigned short local_port() const override
    {
        boost::system::error_code ec;
        auto ep = pool.front()->acceptor.local_endpoint(ec);
        return ec ? 0 : ep.port();
    }

private:
    // The port every listener binds, found free by a socket that does not
    // share it: a port already bound by anyone (another server started with
    // port sharing included) fails here, instead of the listeners joining
    // that group and splitting its connections with a stranger. Port "0"
    // becomes the port the system picked.
    static unsigned short claim_port(const tcp::endpoint& endpoint)
    {
        boost::asio::io_context scratch(1);
        tcp::acceptor probe(scratch);
        boost::system::error_code ec;
        probe.open(endpoint.protocol(), ec);
        if (ec)
            throw boost::system::system_error(ec, "open");
        probe.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec)
            throw boost::system::system_error(ec, "set_option");
        probe.bind(endpoint, ec);
        if (ec)
            throw boost::system::system_error(ec, "bind");
        return probe.local_endpoint().port();
    }

    static void listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint)
    {
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (ec)
            throw boost::system::system_error(ec, "open");
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec)
            throw boost::system::system_error(ec, "set_option");
        acceptor.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
        if (ec)
            throw boost::system::system_error(ec, "set_option");
        acceptor.bind(endpoint, ec);
        if (ec)
            throw boost::system::system_error(ec, "bind");
        // Answers are written whole; waiting for the peer's ACK before sending
        // the next one (a 100 Continue, then the answer) only adds latency.
        // Accepted sockets inherit the option, which saves a call per accept.
        acceptor.set_option(tcp::no_delay(true), ec);
        if (ec)
            throw boost::system::system_error(ec, "set_option");
        acceptor.listen(sizes::listen_backlog, ec);
        if (ec)
            throw boost::system::system_error(ec, "listen");
    }

    // While threads idle, a new connection goes to the listener of the CPU
    // its first packet was handled on (the client's own CPU over loopback),
    // not to one picked by a hash of its addresses: a client that reconnects
    // after each block answer finds the thread that served its last
    // connection, its caches warm, instead of waking a random one, and
    // balanced() hands a connection to an idle thread. Once there are as
    // many connections as threads the hash takes over again: a client
    // driving many connections from one thread (one Squid process) would
    // have them all land on one listener and be moved one by one, which
    // measured slower than the hash. The switch back waits until half the
    // threads are free, so that it does not flap. Without the filter (an old
    // kernel) the hash stays, which serves as well.
    void steer_by_cpu(bool on)
    {
        if (pool.size() < 2 || steering.load(std::memory_order_relaxed) == on)
            return;
        std::lock_guard<std::mutex> guard(steering_lock);
        if (steering.load(std::memory_order_relaxed) == on)
            return;
        steering.store(on, std::memory_order_relaxed);
        const int listener = pool.front()->acceptor.native_handle();
        if (!on) {
            int unused = 0;
            ::setsockopt(listener, SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, &unused, sizeof unused);
            return;
        }
        sock_filter code[] = {
            {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<__u32>(SKF_AD_OFF + SKF_AD_CPU)},
            {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<__u32>(pool.size())},
            {BPF_RET | BPF_A, 0, 0, 0},
        };
        sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
        ::setsockopt(listener, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program);
    }

    static bool resource_error(const boost::system::error_code& e)
    {
        return e == boost::system::errc::too_many_files_open ||
               e == boost::system::errc::too_many_files_open_in_system ||
               e == boost::system::errc::no_buffer_space || e == boost::system::errc::not_enough_memory;
    }

    // Waits until the listener has a connection, then accepts it itself:
    // accept4 makes the socket non-blocking in the same call (asio's accept
    // left that to an ioctl before the first wait). One connection is taken
    // per wait: the wait re-arms the listener's registration, which reports
    // it ready at once while more connections are queued, so no accept is
    // made only to learn that none is left (asio's accept made one before
    // every wait).
    void accept_on(std::size_t index)
    {
        auto self = weak_from_this();
        pool[index]->acceptor.async_wait(tcp::acceptor::wait_read,
                                         [self, index](const boost::system::error_code& e) {
                                             if (auto s = self.lock())
                                                 s->handle_ready(index, e);
                                         });
    }

    void handle_ready(std::size_t index, const boost::system::error_code& error)
    {
        if (error == boost::asio::error::operation_aborted)
            return;
        auto& w = *pool[index];
        if (error) {
            accept_failed(index, error);
            return;
        }
        const int fd = ::accept4(w.acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) {
            const int code = errno;
            // Nothing queued (another wake took it), or a connection that went
            // away while queued: wait for the next.
            if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED ||
                code == EPROTO)
                accept_on(index);
            else
                accept_failed(index,
                              boost::system::error_code(code, boost::asio::error::get_system_category()));
            return;
        }
        w.accept_failing = false;
        dispatch(index, owned_fd(fd));
        accept_on(index);
    }

    // Accepting never ends for good: log once per burst, back off briefly on
    // resource exhaustion, and wait again.
    void accept_failed(std::size_t index, const boost::system::error_code& error)
    {
        auto& w = *pool[index];
        if (!w.accept_failing)
            ZRLOG_ERROR << "ICAP server accept failed: " << error.message();
        w.accept_failing = true;
        if (!resource_error(error)) {
            accept_on(index);
            return;
        }
        w.retry_timer.expires_after(sizes::accept_backoff);
        auto self = weak_from_this();
        w.retry_timer.async_wait([self, index](const boost::system::error_code& e) {
            if (auto s = self.lock(); s && !e)
                s->handle_ready(index, {});
        });
    }

    // Serves a socket accepted on `index`'s thread there or on the thread
    // balanced() picks.
    void dispatch(std::size_t index, owned_fd fd)
    {
        try {
            const placement place = balanced(index);
            if (place.total >= pool.size())
                steer_by_cpu(false);
            else if (place.total <= pool.size() / 2)
                steer_by_cpu(true);
            const std::size_t target = place.target;
            // Counted in at once, so that the next accept on any thread sees it.
            pool[target]->live.fetch_add(1, std::memory_order_relaxed);
            if (target == index) {
                adopt(*pool[index], std::move(fd));
                return;
            }
            // Handed over as a bare descriptor: the other thread registers it
            // with its own poller.
            auto self = weak_from_this();
            boost::asio::post(pool[target]->io, [self, target, fd = std::move(fd)]() mutable {
                if (auto s = self.lock())
                    s->adopt(*s->pool[target], std::move(fd));
            });
        } catch (...) {
        }
    }

    // Registers the descriptor with `w`'s poller and serves it there; `w`
    // counted it in already.
    void adopt(worker& w, owned_fd fd)
    {
        owned_socket socket(w.io);
        boost::system::error_code e;
        socket.assign(protocol, fd.get(), e);
        if (e) {
            w.live.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        fd.release();
        socket.mark_sole_owner();
        socket.mark_non_blocking();
        try {
            serve(w, std::move(socket));
        } catch (...) {
        }
    }

    // The listener the kernel picked keeps the connection unless another
    // thread serves none while its own serves some: the kernel spreads
    // connections by a hash of their addresses, and a connection that lands
    // beside another waits behind that one's checks while a thread idles.
    // With every thread busy, the connection moves only when its thread
    // serves at least two more than the least busy one (more, as the load
    // grows): the hash can pile a proxy's few long-lived connections on one
    // thread, but moving every connection that lands one above the least
    // busy thread moved most of the short connections that follow block
    // answers and cost more than it gained.
    // Also gives the connections all threads serve, read in the same pass.
    struct placement {
        std::size_t target;
        std::size_t total;
    };
    placement balanced(std::size_t index) const
    {
        const std::size_t mine = pool[index]->live.load(std::memory_order_relaxed);
        std::size_t least = index;
        std::size_t fewest = mine;
        std::size_t total = 0;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const std::size_t n = pool[i]->live.load(std::memory_order_relaxed);
            total += n;
            if (n < fewest) {
                fewest = n;
                least = i;
            }
        }
        if (fewest == 0 && mine > 0)
            return {least, total};
        return {mine > fewest + 1 + fewest / 2 ? least : index, total};
    }

    // Serves an accepted socket on `w`'s thread; `w` counted it in already.
    void serve(worker& w, owned_socket socket)
    {
        std::shared_ptr<br::processors> selector;
        {
            std::lock_guard<std::mutex> guard(w.processors_lock);
            selector = w.processors;
        }
        std::shared_ptr<tcp_channel> channel;
        try {
            channel = std::make_shared<tcp_channel>(std::move(socket), w.live, w.gate);
        } catch (...) {
            w.live.fetch_sub(1, std::memory_order_relaxed);
            throw;
        }
        auto accepted = std::make_shared<connection>(channel, config, history);
        channel->run([&] { accepted->start(std::move(selector)); });
    }

    std::uint64_t threads;
    tcp protocol = tcp::v4();
    std::shared_ptr<const icap_config> config;
    std::shared_ptr<const history_wrapper> history;
    std::vector<std::unique_ptr<worker>> pool;
    std::atomic<bool> steering{false}; // the listeners pick by CPU (see steer_by_cpu)
    std::mutex steering_lock;          // held while the choice changes
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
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
