/*
 * Opens bound LDAP connections through the OpenLDAP client library and turns search results into
 * plain C++ values. The factory picks plain LDAP or LDAPS; the constructor then makes the handle,
 * sets its options and binds, in that order, so a caller only ever receives a connection that is
 * ready to search. A search checks the requested attributes, runs synchronously and copies
 * everything out before the library's message is freed. The raw handle is the one resource shared
 * by these steps, and it is released exactly once, on failure or destruction.
 */
#include "ldap/connection.h"

#include "ldap_error.h"

#include <array>
#include <cstring>
#include <ldap.h>
#include <sys/time.h>
#include <vector>

namespace protocol::ldap {
namespace {

// The attributes this client's searches were checked against on real
// directories; anything else is refused rather than guessed at.
constexpr std::array<const char*, 4> tested_attributes{"sAMAccountName", "userPrincipalName",
                                                       "primaryGroupId", "memberOf"};

// Names and strings the library allocates have to go back through its own deallocator, not through
// delete.
struct ldap_memory {
    void operator()(char* p) const { ldap_memfree(p); }
};
using ldap_text = std::unique_ptr<char, ldap_memory>;

// Frees the whole result chain, so entry pointers taken from it are dead afterwards.
struct message_free {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using message = std::unique_ptr<LDAPMessage, message_free>;

// Per-handle option setters; each names itself in its message.
class connection_base {
protected:
    // The library reads integer options through a pointer, hence the address of the local copy.
    static void set_int(LDAP* ld, int option, int value, const char* where, const std::string& what)
    {
        const int rc = ldap_set_option(ld, option, &value);
        if (rc != LDAP_OPT_SUCCESS)
            throw std::runtime_error(std::string("ldap::connection_base::") + where +
                                     " - error: " + detail::code(rc) + detail::reason(rc) + ", " + what);
    }

    static void set_version(LDAP* ld)
    {
        set_int(ld, LDAP_OPT_PROTOCOL_VERSION, LDAP_VERSION3, "set_version",
                "cannot set LDAP_OPT_PROTOCOL_VERSION to LDAP_VERSION3");
    }

    // Boolean options take LDAP_OPT_OFF itself as the pointer argument, not the address of an int,
    // so set_int cannot be used. With referrals on, the library would follow them to other
    // servers.
    static void disable_referrals(LDAP* ld)
    {
        const int rc = ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
        if (rc != LDAP_OPT_SUCCESS)
            throw std::runtime_error("ldap::connection_base::disable_referrals - error: " + detail::code(rc) +
                                     detail::reason(rc) + ", cannot disable LDAP_OPT_REFERRALS");
    }

    static void set_timelimit(LDAP* ld, std::uint64_t seconds)
    {
        set_int(ld, LDAP_OPT_TIMELIMIT, static_cast<int>(seconds), "set_timelimit",
                "cannot set LDAP_OPT_TIMELIMIT to " + std::to_string(seconds));
    }

    static void set_sizelimit(LDAP* ld, std::uint64_t entries)
    {
        set_int(ld, LDAP_OPT_SIZELIMIT, static_cast<int>(entries), "set_sizelimit",
                "cannot set LDAP_OPT_SIZELIMIT to " + std::to_string(entries));
    }

    // The server-side time limit alone does not bound a server that accepts
    // and never answers; these bound the connect and every synchronous call.
    static void set_client_timeouts(LDAP* ld, std::uint64_t seconds)
    {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(seconds);
        // The first option bounds the connect, the second the wait for results. Both read the same
        // timeval, so a timeout of 10 allows 10 seconds for each, not for the two together.
        for (auto [option, name] : {std::pair{LDAP_OPT_NETWORK_TIMEOUT, "LDAP_OPT_NETWORK_TIMEOUT"},
                                    std::pair{LDAP_OPT_TIMEOUT, "LDAP_OPT_TIMEOUT"}}) {
            const int rc = ldap_set_option(ld, option, &tv);
            if (rc != LDAP_OPT_SUCCESS)
                throw std::runtime_error(
                    "ldap::connection_base::set_client_timeouts - error: " + detail::code(rc) +
                    detail::reason(rc) + ", cannot set " + name + " to " + std::to_string(seconds));
        }
    }

    // TLS demands on the handle itself, in a fresh context, so a
    // configuration that moved to LDAPS after start still verifies the server.
    static void set_tls(LDAP* ld, const std::string& ca_file)
    {
        // The order matters: the certificate demand and the CA file must be set before
        // LDAP_OPT_X_TLS_NEWCTX, which builds the context from the settings present at that
        // moment.
        set_int(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND, "set_cert_check",
                "cannot set LDAP_OPT_X_TLS_REQUIRE_CERT to 2");
        if (ca_file.empty())
            throw std::runtime_error("certificate path configured for LDAPS connection is empty");
        int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
        if (rc != LDAP_OPT_SUCCESS)
            throw std::runtime_error("ldap::connection_base::set_cert_path - error: " + detail::code(rc) +
                                     detail::reason(rc) + ", cannot set LDAP_OPT_X_TLS_CACERTFILE to " +
                                     ca_file);
        // The value 0 asks for a client context; a non-zero one would make a server context.
        set_int(ld, LDAP_OPT_X_TLS_NEWCTX, 0, "set_tls_context",
                "cannot make a TLS context (LDAP_OPT_X_TLS_NEWCTX) with CA file " + ca_file);
    }
};

// The flag settles at compile time which URI scheme is used and whether the TLS options are set.
template <bool ldaps>
class connection : public iconnection, protected connection_base {
public:
    connection(const server_info& server, const bind_info& bind, const connection_info& info)
        : user(bind.user), password(bind.password), base_dn(bind.base_dn)
    {
        // An empty host would let the library fall back to whatever server its
        // own configuration names.
        if (server.host.empty())
            throw std::runtime_error(
                "ldap::connection::constructor - no host configured for the domain controller");

        const std::string uri = make_uri(server);
        // This only prepares the handle; the network is first used by the bind below, which is why
        // all options can still be set in between.
        int rc = ldap_initialize(&handle, uri.c_str());
        if (rc != LDAP_SUCCESS) {
            release();
            throw std::runtime_error("ldap::connection::constructor - error: " + detail::code(rc) +
                                     detail::reason(rc) + ", ldap_initialize call failed");
        }
        // A constructor that throws never gets its destructor run, so each failing path from here
        // on has to release the handle by hand.
        try {
            set_version(handle);
            disable_referrals(handle);
            // A configured 0 skips the call and leaves the handle's default in place.
            if (server.timeout != 0)
                set_timelimit(handle, server.timeout);
            if (server.size_limit != 0)
                set_sizelimit(handle, server.size_limit);
            if (server.timeout != 0)
                set_client_timeouts(handle, server.timeout);
            if constexpr (ldaps)
                set_tls(handle, info.ca_file);
        } catch (...) {
            release();
            throw;
        }

        berval credentials{};
        // Points into the password member without copying it, so the string must stay unchanged
        // until the bind returns. The explicit length means no terminator is relied on.
        credentials.bv_val = password.data();
        credentials.bv_len = password.size();
        rc =
            ldap_sasl_bind_s(handle, user.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            release();
            const std::string text = "cannot bind to LDAP host with user name '" + user + "', error " +
                                     detail::code(rc) + ", error_str " + ldap_err2string(rc);
            // Kept as a type of its own so that callers can tell a silent server from a refused
            // bind.
            if (rc == LDAP_TIMEOUT)
                throw ldap_search_timeout(text);
            throw std::runtime_error(text);
        }
    }

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    ~connection() override { release(); }

    std::list<entry> search(const std::string& filter, const std::list<std::string>& attributes) override
    {
        // In LDAP an empty attribute list asks for all user attributes, which would slip past the
        // check below.
        if (attributes.empty())
            throw std::runtime_error("ldap::connection::search - cannot search for filter '" + filter +
                                     "' because no attributes specified");
        // The comparison is exact, case included: memberOf passes, memberof is refused. One
        // unknown name rejects the search before any traffic.
        for (const auto& name : attributes) {
            bool known = false;
            for (const char* tested : tested_attributes)
                known = known || name == tested;
            if (!known)
                throw std::runtime_error("searching for attribute " + name + " was not tested!");
        }
        return perform_search(filter, attributes);
    }

private:
    static std::string make_uri(const server_info& server)
    {
        // The description and its strings come from the library's allocator because
        // ldap_free_urldesc frees them all together.
        auto* desc = static_cast<LDAPURLDesc*>(ldap_memcalloc(1, sizeof(LDAPURLDesc)));
        if (!desc)
            throw std::bad_alloc();
        desc->lud_scheme = ldap_strdup(ldaps ? "ldaps" : "ldap");
        desc->lud_host = ldap_strdup(server.host.c_str());
        desc->lud_port = static_cast<int>(server.port);
        desc->lud_scope = LDAP_SCOPE_SUBTREE;
        ldap_text text(ldap_url_desc2str(desc));
        ldap_free_urldesc(desc);
        if (!text || !*text)
            throw std::runtime_error(
                "ldap::connection::constructor - cannot construct URI string from host '" + server.host +
                "' and port '" + std::to_string(server.port) + "'");
        return text.get();
    }

    std::list<entry> perform_search(const std::string& filter, const std::list<std::string>& attributes)
    {
        // Holds borrowed pointers into the caller's strings, closed by the null pointer the C
        // interface needs: one attribute makes two elements. The const_cast only fits the
        // signature.
        std::vector<char*> names;
        names.reserve(attributes.size() + 1);
        for (const auto& name : attributes)
            names.push_back(const_cast<char*>(name.c_str()));
        names.push_back(nullptr);

        LDAPMessage* raw = nullptr;
        // Size limit -1 and no timeout here: the handle's limits apply.
        const int rc = ldap_search_ext_s(handle, base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                         names.data(), 0, nullptr, nullptr, nullptr, -1, &raw);
        // Owned before rc is looked at, since the library may hand back a message along with an
        // error and it has to be freed either way.
        message result(raw);
        if (rc == LDAP_NO_SUCH_OBJECT)
            return {};
        if (rc == LDAP_TIMEOUT)
            throw ldap_search_timeout(
                "ldap::connection::perform_search - timeout while searching for filter " + filter);
        // Partial results are dropped too: when the server stops at the size limit, the caller
        // gets this exception and not a shortened list.
        if (rc != LDAP_SUCCESS)
            throw std::runtime_error("ldap::connection::perform_search - search failed for filter '" +
                                     filter + "', error, " + detail::code(rc) + detail::reason(rc));
        if (!result)
            return {};
        return get_entries(result.get());
    }

    std::list<entry> get_entries(LDAPMessage* result)
    {
        std::list<entry> entries;
        // Each entry points into the result message, so names and values are copied into strings
        // while the caller still holds it.
        for (LDAPMessage* e = ldap_first_entry(handle, result); e; e = ldap_next_entry(handle, e)) {
            entry item;
            if (ldap_text dn{ldap_get_dn(handle, e)})
                item.dn = dn.get();
            // The library's cursor over the attributes, allocated by the first call and advanced
            // by the later ones.
            BerElement* ber = nullptr;
            for (char* raw_name = ldap_first_attribute(handle, e, &ber); raw_name;
                 raw_name = ldap_next_attribute(handle, e, ber)) {
                ldap_text name(raw_name);
                field f;
                f.name = name.get();
                // Values carry a length and may hold NUL bytes; strnlen stops at whichever comes
                // first, so five bytes "ab", NUL, "cd" give "ab". An attribute without values
                // still yields a field, with an empty list.
                if (berval** values = ldap_get_values_len(handle, e, name.get())) {
                    for (berval** v = values; *v; ++v)
                        f.values.emplace_back((*v)->bv_val, ::strnlen((*v)->bv_val, (*v)->bv_len));
                    ldap_value_free_len(values);
                }
                item.fields.push_back(std::move(f));
            }
            // The 0 keeps the underlying buffer, which belongs to the message and is freed with
            // it.
            if (ber)
                ber_free(ber, 0);
            entries.push_back(std::move(item));
        }
        return entries;
    }

    void release()
    {
        // Unbinding also frees the handle, so it is set to null and a second call does nothing.
        if (handle) {
            ldap_unbind_ext_s(handle, nullptr, nullptr);
            handle = nullptr;
        }
    }

    LDAP* handle = nullptr;
    std::string user;
    std::string password;
    std::string base_dn;
};

class connection_ldap final : public connection<false> {
public:
    using connection<false>::connection;
};

class connection_ldaps final : public connection<true> {
public:
    using connection<true>::connection;
};

} // namespace

std::shared_ptr<iconnection> connection_factory::get(const server_info& server, const bind_info& bind,
                                                     const connection_info& connection)
{
    // Only 0 and 2 are accepted; a type of 1, for example, throws before any handle is made.
    switch (connection.type) {
    case 0:
        return std::make_shared<connection_ldap>(server, bind, connection);
    case 2:
        return std::make_shared<connection_ldaps>(server, bind, connection);
    default:
        throw std::runtime_error("protocol::ldap::connection_factory - invalid connection type");
    }
}

} // namespace protocol::ldap
