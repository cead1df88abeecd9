/*
 * Builds the TLS contexts for both ends of a cluster connection from a leaf certificate and a PEM
 * text of trusted authorities. make_context does the shared part, and the two public functions add
 * the peer's role and the verify mode. OpenSSL takes its own references to the certificates and
 * key, so the credential need not outlive the call.
 */
#include "cluster/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace cluster {

namespace ssl = boost::asio::ssl;

namespace {

common::Result<TlsContext> make_context(ssl::context::method method, const Credential& leaf,
                                        const std::string& trust_pem, int purpose)
{
    auto context = std::make_shared<ssl::context>(method);
    SSL_CTX* native = context->native_handle();
    ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    if (::SSL_CTX_use_certificate(native, leaf.Certificate.get()) != 1 ||
        ::SSL_CTX_use_PrivateKey(native, leaf.Key.get()) != 1 || ::SSL_CTX_check_private_key(native) != 1)
        return {nullptr, common::Error("the certificate and its key do not match")};
    const auto authorities = CertificatesInPem(trust_pem);
    X509_STORE* store = ::SSL_CTX_get_cert_store(native);
    int added = 0;
    // A certificate the store refuses is skipped; one that is accepted is enough to go on.
    for (const auto& certificate : authorities)
        if (::X509_STORE_add_cert(store, certificate.get()) == 1)
            ++added;
    if (added == 0)
        return {nullptr, common::Error("Cannot add CA certificate to the pool.")};
    // The peer's extended key usage must allow its role.
    ::X509_STORE_set_purpose(store, purpose);
    return context;
}

} // namespace

common::Result<TlsContext> ServerTlsContext(const Credential& leaf, const std::string& trust_pem)
{
    // The purpose names the peer's role, not our own, so the server asks for client certificates
    // here.
    auto made = make_context(ssl::context::tls_server, leaf, trust_pem, X509_PURPOSE_SSL_CLIENT);
    if (made.error)
        return made;
    // verify_peer alone would let in a client that sends no certificate; the second flag makes the
    // handshake fail.
    made.value->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    return made;
}

common::Result<TlsContext> ClientTlsContext(const Credential& leaf, const std::string& trust_pem)
{
    auto made = make_context(ssl::context::tls_client, leaf, trust_pem, X509_PURPOSE_SSL_SERVER);
    if (made.error)
        return made;
    // A server presents its certificate in these handshakes anyway, so the extra flag used above
    // is not needed here.
    made.value->set_verify_mode(ssl::verify_peer);
    return made;
}

} // namespace cluster
