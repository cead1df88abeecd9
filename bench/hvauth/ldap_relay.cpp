// The reference relay of the login benchmark: the same helper-mode line
// protocol as hvauth, with the two SASL binds as bare libldap calls on one
// kept connection. It names no user (it answers "AF -"): only the cost of
// relaying is compared.
#include "hvauth/base64.h"

#include <iostream>
#include <ldap.h>
#include <string>

namespace {

int sasl_bind(LDAP* ld, const std::string& base64_token, std::string& server_token)
{
    const auto token = auth::base64::decoder{}.decode(base64_token);
    berval cred{static_cast<ber_len_t>(token.size()),
                const_cast<char*>(reinterpret_cast<const char*>(token.data()))};
    berval* server = nullptr;
    const int rc = ldap_sasl_bind_s(ld, "", "GSS-SPNEGO", &cred, nullptr, nullptr, &server);
    server_token.clear();
    if (server != nullptr) {
        server_token.assign(server->bv_val, server->bv_len);
        ber_bvfree(server);
    }
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string uri = argc > 1 ? argv[1] : "ldap://127.0.0.1:389";
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS)
        return 1;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::string line, server;
    while (std::getline(std::cin, line) && !line.empty()) {
        if (line.rfind("YR ", 0) == 0) {
            const int rc = sasl_bind(ld, line.substr(3), server);
            std::cout << (rc == LDAP_SASL_BIND_IN_PROGRESS
                              ? "TT " + auth::base64::encoder{}.encode({server.begin(), server.end()})
                              : "BH " + std::string(ldap_err2string(rc)))
                      << std::endl;
        } else if (line.rfind("KK ", 0) == 0) {
            const int rc = sasl_bind(ld, line.substr(3), server);
            std::cout << (rc == LDAP_SUCCESS ? "AF -" : "NA " + std::string(ldap_err2string(rc)))
                      << std::endl;
        } else {
            std::cout << "BH unexpected input" << std::endl;
        }
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return 0;
}
