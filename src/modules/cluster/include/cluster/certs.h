#pragma once

// The cluster's certificates: the CA file, leaf certificates signed by it,
// and the names and addresses a leaf lists.

#include "common/error.h"
#include "common/logging.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace cluster {

struct X509Free {
    void operator()(X509* x) const { ::X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { ::EVP_PKEY_free(k); }
};
using X509Ptr = std::shared_ptr<X509>;
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// A certificate and its private key, held in memory only.
struct Credential {
    X509Ptr Certificate;
    PkeyPtr Key;
};

// Reads a file of two PEM blocks, a private key (PKCS #1 or PKCS #8 RSA)
// first and then its certificate: the master's CA file, or a node's leaf.
common::Result<Credential> LoadX509Certificate(const std::string& path);

// A private key in PKCS #1, PKCS #8 or SEC 1 form.
common::Result<PkeyPtr> parsePrivateKey(const std::string& der);

// The whole content of a file.
common::Result<std::string> GetCertContent(const std::string& path);

// Every block labelled CERTIFICATE in PEM text that parses as one.
std::vector<X509Ptr> CertificatesInPem(const std::string& pem);

// The names and addresses a leaf lists.
struct LeafNames {
    std::string CommonName;
    // IPv4 and IPv6 addresses in text form.
    std::vector<std::string> Ips;
    std::vector<std::string> Dns;
};

// What this machine is called: every non-loopback interface address, then
// 127.0.0.1; "localhost", the host name and the reverse names of those
// addresses. Fails only when the interfaces cannot be listed.
common::Result<LeafNames> LocalNames(common::Logger& log);

// A leaf for this machine, signed by the CA, for TLS server use (the master)
// or client use (a node): fresh 2048-bit RSA key, valid 365 days.
common::Result<Credential> GenerateCertificate(const Credential& ca, bool is_server, common::Logger& log);

// A leaf with the given names, signed by the CA.
common::Result<Credential> MakeLeaf(const Credential& ca, bool is_server, const LeafNames& names);

// The reverse names of an address, without a trailing ".".
common::Result<std::vector<std::string>> getFqdns(const std::string& address, common::Logger& log);

// PEM text of the key and then the certificate, the form LoadX509Certificate reads.
std::string CredentialPem(const Credential& credential);

// The first non-loopback IPv4 address of the interfaces, or "".
common::Result<std::string> FirstIpv4Address();

// The host name, or the error of reading it.
common::Result<std::string> HostName();

} // namespace cluster
