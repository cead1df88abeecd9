#include "ldap/library.h"

#include "ldap_error.h"

// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
// clang-format on
#include <functional>
#include <ldap.h>
#include <mutex>
#include <stdexcept>
#include <string>

namespace protocol::ldap {
namespace {

// The threads that run directory look-ups for every domain of the process,
// so a slow directory holds these and not the threads that serve requests.
// Resolvers reach them through a gate that outlives the threads: a look-up
// started after the library is gone (at shutdown) runs on its caller's thread.
class lookup_gate {
public:
    explicit lookup_gate(boost::asio::thread_pool& p) : pool(&p) {}

    void run(std::function<void()> task)
    {
        {
            std::lock_guard lock(mutex);
            if (pool) {
                boost::asio::post(*pool, std::move(task));
                return;
            }
        }
        task();
    }

    void close()
    {
        std::lock_guard lock(mutex);
        pool = nullptr;
    }

private:
    std::mutex mutex;
    boost::asio::thread_pool* pool;
};

class domain final : public idomain {
public:
    domain(options o, std::shared_ptr<lookup_gate> g) : opts(std::move(o)), gate(std::move(g)) {}
    const options& get_options() const override { return opts; }
    std::shared_ptr<iresolver> get_resolver(const std::set<group>& groups) override
    {
        return std::make_shared<resolver>(
            opts, groups, connection_factory::get, system_clock_seconds, marks,
            [gate = gate](std::function<void()> task) { gate->run(std::move(task)); });
    }

private:
    options opts;
    std::shared_ptr<lookup_gate> gate;
    // Shared by the domain's resolvers: a server one policy found dead is
    // skipped by the others too.
    std::shared_ptr<server_marks> marks = std::make_shared<server_marks>();
};

class library_impl final : public library {
public:
    // Look-ups of different user names run side by side up to this many;
    // look-ups of one name share one.
    static constexpr std::size_t lookup_threads = 8;

    library_impl() = default;
    library_impl(const library_impl&) = delete;
    library_impl& operator=(const library_impl&) = delete;
    ~library_impl() override
    {
        gate->close();
        // Waits for the look-ups under way, each bounded by its server's time-out.
        pool.join();
    }

    std::shared_ptr<idomain> get_domain(const options& opts) override
    {
        return std::make_shared<domain>(opts, gate);
    }

private:
    boost::asio::thread_pool pool{lookup_threads};
    std::shared_ptr<lookup_gate> gate = std::make_shared<lookup_gate>(pool);
};

} // namespace

std::shared_ptr<library> library_factory::init_openldap(const connection_info& info)
{
    int restart = 0;
    int rc = ldap_get_option(nullptr, LDAP_OPT_RESTART, &restart);
    if (rc != LDAP_OPT_SUCCESS)
        throw std::runtime_error("ldap::library - error: " + std::to_string(rc) +
                                 ", cannot get LDAP_OPT_RESTART option");
    if (info.type == 2) {
        int demand = LDAP_OPT_X_TLS_DEMAND;
        rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
        if (rc != LDAP_OPT_SUCCESS)
            throw std::runtime_error("ldap::connection_base::set_cert_check - error: " + detail::code(rc) +
                                     detail::reason(rc) + ", cannot set LDAP_OPT_X_TLS_REQUIRE_CERT to 2");
        if (info.ca_file.empty())
            throw std::runtime_error("certificate path configured for LDAPS connection is empty");
        rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, info.ca_file.c_str());
        if (rc != LDAP_OPT_SUCCESS)
            throw std::runtime_error("ldap::connection_base::set_cert_path - error: " + detail::code(rc) +
                                     detail::reason(rc) + ", cannot set LDAP_OPT_X_TLS_CACERTFILE to " +
                                     info.ca_file);
    }
    return std::make_shared<library_impl>();
}

} // namespace protocol::ldap
