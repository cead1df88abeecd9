/*
 * Checks which process-wide TLS options the library's start-up changes, reading them back through
 * a null LDAP handle. These options are global, so what one test sets stays set for later tests in
 * the same process.
 */
#include "ldap/library.h"

#include <gtest/gtest.h>
#include <ldap.h>

namespace {

TEST(init_openldap, plain_ldap_sets_no_tls_option)
{
    // Compared with the value found, not a fixed one, since earlier code may have changed it.
    int before = -1;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &before), LDAP_OPT_SUCCESS);
    auto lib = protocol::ldap::library_factory::init_openldap({0, ""});
    ASSERT_TRUE(lib);
    int after = -1;
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &after);
    EXPECT_EQ(before, after);
    protocol::ldap::options o;
    o.dc1.host = "dc.example";
    EXPECT_EQ(lib->get_domain(o)->get_options().dc1.host, "dc.example");
}

TEST(init_openldap, ldaps_demands_certificates_and_needs_a_ca_file)
{
    try {
        protocol::ldap::library_factory::init_openldap({2, ""});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "certificate path configured for LDAPS connection is empty");
    }
    // The demand is set before the CA file name is checked, so it holds although the call threw.
    int demand = -1;
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    EXPECT_EQ(demand, LDAP_OPT_X_TLS_DEMAND);
    ASSERT_TRUE(protocol::ldap::library_factory::init_openldap({2, "/tmp/ca.pem"}));
    char* path = nullptr;
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &path);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/tmp/ca.pem");
    // ldap_get_option allocates this string, and the caller must free it.
    ldap_memfree(path);
}

} // namespace
