#pragma once

// Relays one NTLM conversation to a domain controller inside two LDAPv3 SASL
// binds (mechanism GSS-SPNEGO, the raw NTLM messages as credentials).

#include "hvauth/dialer.h"
#include "hvauth/logger.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace auth {

// The domain-controller settings of one conversation; copied, never changed.
struct wrapper_info {
    std::string dc1addr;
    std::uint64_t dc1port = 389;
    std::string dc2addr;
    std::uint64_t dc2port = 389;
    bool keepdomain = false;
};
using ntlm_info = wrapper_info;

// The controller refused the login itself (invalid credentials): Squid is told
// "NA <reason>" so the browser asks again, not "BH" as for a fault.
class login_refused : public std::runtime_error {
public:
    login_refused(const std::string& text, std::string reason)
        : std::runtime_error(text), reason_(std::move(reason))
    {
    }
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// The NT status name for the data code in an AD diagnostic message
// ("... AcceptSecurityContext error, data 52e, v4563").
std::string refusal_reason(const std::string& diagnostic);

// The connection a finished conversation leaves behind, for the next one: a
// DC lets a connection be bound again, so each login costs two binds and no
// TCP and LDAP session set-up. One per conversation owner, never shared.
struct connection_pool {
    boost::shared_ptr<dialer> idle;
};

class acceptor {
public:
    virtual ~acceptor() = default;
    // Type 1 in, type 2 out.
    virtual bytes negotiate(const bytes& type1) = 0;
    // Type 3 in; on success the user name (with the domain when kept) and an empty output.
    virtual std::pair<std::string, bytes> authenticate(const bytes& type3) = 0;
};

class ntlm_acceptor : public acceptor {
public:
    ntlm_acceptor(const ntlm_info& info, boost::shared_ptr<ilogger> logger, std::string name,
                  const dialer_limits& limits = {}, boost::shared_ptr<connection_pool> pool = {});
    ~ntlm_acceptor() override;

    bytes negotiate(const bytes& type1) override;
    std::pair<std::string, bytes> authenticate(const bytes& type3) override;

    const std::string& name() const { return name_; }
    static std::string next_instance();

private:
    bytes bind_request(const bytes& credentials) const;
    // Sends the negotiate bind on `connection` and reads the answer.
    bytes exchange(dialer& connection, const bytes& request);

    std::string dc1addr_;
    std::uint64_t dc1port_;
    std::string dc2addr_;
    std::uint64_t dc2port_;
    bool keepdomain_;
    boost::shared_ptr<dialer> dialer_;
    std::uint32_t message_id_ = 0;
    boost::shared_ptr<ilogger> logger_;
    std::string name_;
    dialer_limits limits_;
    boost::shared_ptr<connection_pool> pool_;
    bool reusable_ = false; // the last bind ended with a clean answer
};

struct ntlm_factory {
    static boost::shared_ptr<acceptor> get(const ntlm_info& info, boost::shared_ptr<ilogger> logger,
                                           const std::string& owner, const dialer_limits& limits = {},
                                           boost::shared_ptr<connection_pool> pool = {});
};

// The LDAP bind request carrying one NTLM message (exposed for tests and the benchmark).
bytes ldap_bind_request(std::uint64_t message_id, const bytes& credentials);

} // namespace auth
