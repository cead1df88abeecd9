/*
 * Builds a self-signed RSA certificate in memory with OpenSSL and can cut the certificate back out
 * of the resulting text. Name, dates, key and extensions are set before signing, because the
 * signature covers them. The key is written first, since certificate_blocks keeps everything from
 * the first certificate header to the end.
 */
#pragma once

// A throw-away cluster CA for tests: key and self-signed certificate as the
// PEM text of a master's myca.pem (key first).

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

namespace hv_test {

inline std::string make_cluster_ca_pem(const std::string& common_name = "Test cluster CA")
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Starting a minute in the past tolerates a slightly slow clock.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate, as it signs itself.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(extension);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The data belongs to the BIO, so it is copied before BIO_free.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// Only the certificate block of a PEM text (what a node's myca.pem holds).
inline std::string certificate_blocks(const std::string& pem)
{
    const auto begin = pem.find("-----BEGIN CERTIFICATE-----");
    return begin == std::string::npos ? std::string() : pem.substr(begin);
}

} // namespace hv_test
