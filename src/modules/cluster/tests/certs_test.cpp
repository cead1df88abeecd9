/*
 * Checks the loading of a CA file, the issuing of leaves and the way back from a leaf to PEM text.
 * The tests create a CA in a temporary directory, load it through the library and inspect the
 * results directly with OpenSSL, so the issuing code is not judged by its own helpers.
 */
#include "cluster/certs.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <hv_test/cluster_ca.h>
#include <hv_test/temp_dir.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

namespace {

common::Logger& test_log()
{
    static common::Logger log("sync-test");
    return log;
}

// Expects GEN_DNS or GEN_IPADD, as anything but DNS is read as an address. A certificate without
// the extension gives a null list and an empty result. Only 4-byte addresses are written out; an
// IPv6 entry becomes an empty string, so it still counts as an entry.
std::vector<std::string> alternative_names(X509* cert, int type)
{
    std::vector<std::string> names;
    auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; list && i < sk_GENERAL_NAME_num(list); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
        if (name->type != type)
            continue;
        if (type == GEN_DNS) {
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
        } else {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            char text[64] = {};
            if (ip->length == 4)
                snprintf(text, sizeof text, "%d.%d.%d.%d", ip->data[0], ip->data[1], ip->data[2],
                         ip->data[3]);
            names.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(list);
    return names;
}

TEST(LoadX509Certificate, ReadsKeyThenCertificateAndRefusesOtherShapes)
{
    hv_test::temp_dir dir;
    const auto pem = hv_test::make_cluster_ca_pem();
    auto loaded = cluster::LoadX509Certificate(dir.write("myca.pem", pem));
    ASSERT_FALSE(loaded.error) << loaded.error.message();
    EXPECT_EQ(EVP_PKEY_get_base_id(loaded.value.Key.get()), EVP_PKEY_RSA);

    const auto certificate = hv_test::certificate_blocks(pem);
    // Everything before the first certificate marker is the key, which lets the cases below put
    // the same two blocks together in another order or leave one out.
    const auto key = pem.substr(0, pem.find("-----BEGIN CERTIFICATE-----"));
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, ec, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // Copied before BIO_free, because data points into the memory of the BIO.
    const std::string ec_key(data, static_cast<std::size_t>(size));
    BIO_free(out);
    EVP_PKEY_free(ec);

    // The loader wants an RSA key followed by a certificate. Each case breaks one part of that,
    // and the label tells which one failed.
    const std::pair<const char*, std::string> refused[] = {
        {"certificate first", certificate + key}, {"key only", key}, {"certificate only", certificate},
        {"ECDSA key", ec_key + certificate},      {"empty", ""},
    };
    for (const auto& [label, text] : refused)
        EXPECT_TRUE(cluster::LoadX509Certificate(dir.write("bad.pem", text)).error) << label;
    EXPECT_TRUE(cluster::LoadX509Certificate(dir.file("missing.pem")).error);
    EXPECT_EQ(cluster::CertificatesInPem(pem).size(), 1u);
}

TEST(GenerateCertificate, LeafSignedByTheCaWithRoleNamesAndLimits)
{
    hv_test::temp_dir dir;
    auto ca = cluster::LoadX509Certificate(dir.write("myca.pem", hv_test::make_cluster_ca_pem()));
    ASSERT_FALSE(ca.error);
    for (const bool server : {true, false}) {
        auto leaf = cluster::GenerateCertificate(ca.value, server, test_log());
        ASSERT_FALSE(leaf.error) << leaf.error.message();
        X509* cert = leaf.value.Certificate.get();
        // The signature and the issuer name are checked separately: X509_verify looks only at the
        // signature, while chain building also needs the names to match.
        EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca.value.Certificate.get())), 1);
        EXPECT_EQ(
            X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca.value.Certificate.get())), 0);
        // Compared for equality, so a leaf that allowed both roles would fail as well.
        EXPECT_EQ(X509_get_extended_key_usage(cert), server ? XKU_SSL_SERVER : XKU_SSL_CLIENT);
        EXPECT_EQ(X509_check_ca(cert), 0);
        EXPECT_EQ(EVP_PKEY_get_bits(leaf.value.Key.get()), 2048);
        const auto ips = alternative_names(cert, GEN_IPADD);
        ASSERT_FALSE(ips.empty());
        // Loopback has to come last and, by the count below, only once, even if the machine's own
        // address list contains it.
        EXPECT_EQ(ips.back(), "127.0.0.1");
        EXPECT_EQ(std::count(ips.begin(), ips.end(), "127.0.0.1"), 1);
        const auto dns = alternative_names(cert, GEN_DNS);
        ASSERT_GE(dns.size(), 2u);
        EXPECT_EQ(dns[0], "localhost");
        EXPECT_EQ(dns[1], cluster::HostName().value);
        int days = 0, seconds = 0;
        // The span is taken between the two dates in the certificate, not from the current time,
        // so the result does not depend on when the test runs.
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
        EXPECT_EQ(days, 365);
        // The serial is drawn at random for each leaf.
        auto other = cluster::GenerateCertificate(ca.value, server, test_log());
        EXPECT_NE(ASN1_INTEGER_cmp(X509_get_serialNumber(cert),
                                   X509_get_serialNumber(other.value.Certificate.get())),
                  0);
    }
}

TEST(CredentialPem, IssuedLeafReadsBackAsACredential)
{
    hv_test::temp_dir dir;
    auto ca = cluster::LoadX509Certificate(dir.write("myca.pem", hv_test::make_cluster_ca_pem()));
    auto leaf = cluster::MakeLeaf(ca.value, false, {"node-7", {}, {"node-7"}});
    ASSERT_FALSE(leaf.error);
    // Loading succeeds only if the PEM text has the key before the certificate, so this also
    // checks the order in which CredentialPem writes them.
    auto again = cluster::LoadX509Certificate(dir.write("node.pem", cluster::CredentialPem(leaf.value)));
    ASSERT_FALSE(again.error) << again.error.message();
    // X509_cmp compares the certificates only; the key is covered just as far as the loader
    // accepts it.
    EXPECT_EQ(X509_cmp(again.value.Certificate.get(), leaf.value.Certificate.get()), 0);
}

} // namespace
