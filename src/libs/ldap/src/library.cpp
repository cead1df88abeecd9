#include "ldap/library.h"

#include "ldap_error.h"

#include <ldap.h>
#include <stdexcept>
#include <string>

namespace protocol::ldap {
namespace {

class domain final : public idomain {
public:
    explicit domain(options o) : opts(std::move(o)) {}
    const options& get_options() const override { return opts; }
    std::shared_ptr<iresolver> get_resolver(const std::set<group>& groups) override
    {
        return std::make_shared<resolver>(opts, groups);
    }

private:
    options opts;
};

class library_impl final : public library {
public:
    library_impl() = default;
    library_impl(const library_impl&) = delete;
    library_impl& operator=(const library_impl&) = delete;
    std::shared_ptr<idomain> get_domain(const options& opts) override
    {
        return std::make_shared<domain>(opts);
    }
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
