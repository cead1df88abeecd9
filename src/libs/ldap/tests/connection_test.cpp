/*
 * Checks the exact error texts of the connection factory and the rule for when a configuration
 * sends its password in clear. No directory server is needed: failure() turns the outcome of a
 * connection attempt into text, and the bind test aims at a loopback port where nothing listens.
 */
#include "ldap/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace protocol::ldap;

// The prefix on time-outs lets a comparison with plain text also prove that the failure was not a
// search time-out.
std::string failure(const server_info& s, const connection_info& c,
                    bind_info b = {"CN=reader", "pw", "DC=corp"})
{
    try {
        connection_factory::get(s, b, c);
    } catch (const ldap_search_timeout& e) {
        return std::string("timeout: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "connected";
}

// A loopback port that nothing listens on.
std::uint64_t closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays zero, so the system picks a free one, and getsockname writes it back into
    // `a`.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(connection_factory, refuses_before_any_traffic)
{
    server_info dc{"127.0.0.1", 389, 10, 0};
    // Types 0 and 2 get past this check, as the later cases show by failing for other reasons.
    EXPECT_EQ(failure(dc, {1, ""}), "protocol::ldap::connection_factory - invalid connection type");
    EXPECT_EQ(failure(dc, {-1, ""}), "protocol::ldap::connection_factory - invalid connection type");
    EXPECT_EQ(failure({"", 389, 10, 0}, {0, ""}),
              "ldap::connection::constructor - no host configured for the domain controller");
    // An empty CA file name is refused by a check of its own, while a path that does not exist
    // fails only when the TLS context is made.
    EXPECT_EQ(failure(dc, {2, ""}), "certificate path configured for LDAPS connection is empty");
    EXPECT_EQ(
        failure(dc, {2, "/nonexistent/ca.pem"}),
        "ldap::connection_base::set_tls_context - error: -1, 'Can't contact LDAP server', cannot make a TLS "
        "context (LDAP_OPT_X_TLS_NEWCTX) with CA file /nonexistent/ca.pem");
}

TEST(connection_factory, an_unreachable_server_fails_the_bind_without_the_password)
{
    const server_info dc{"127.0.0.1", closed_port(), 5, 0};
    const std::string text = failure(dc, {0, ""}, {"CN=reader,DC=corp", "s3cret", ""});
    // The whole text is compared, so a password anywhere in the message would fail the test.
    EXPECT_EQ(
        text,
        "cannot bind to LDAP host with user name 'CN=reader,DC=corp', error -1, error_str Can't contact "
        "LDAP server");
}

TEST(options, plain_simple_binds_with_a_password_are_flagged)
{
    // Each row after the first changes one thing, the type, the password or the host, and each
    // change alone is enough to clear the flag.
    struct row {
        std::int32_t type;
        const char* host;
        const char* password;
        bool flagged;
    } rows[] = {
        {0, "dc1", "pw", true},
        {2, "dc1", "pw", false},
        {0, "dc1", "", false},
        {0, "", "pw", false},
    };
    for (const auto& r : rows) {
        options o;
        o.dc1.host = r.host;
        o.bind.password = r.password;
        o.connection.type = r.type;
        EXPECT_EQ(sends_password_in_clear(o), r.flagged) << r.type << r.host << r.password;
    }
}

} // namespace
