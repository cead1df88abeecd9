/*
 * Loads, describes and issues the X.509 credentials that cluster peers use for TLS, on top of
 * OpenSSL. Loading goes from the file's text through its PEM blocks to a parsed key and
 * certificate, in that fixed order, and CredentialPem writes the same order back. Issuing first
 * collects the machine's host name, interface addresses and reverse DNS names, then puts them into
 * a certificate for a new key and signs it with the CA's key. Failures come back as error values,
 * and nothing is kept between calls.
 */
#include "cluster/certs.h"

#include "common/json.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <set>
#include <unistd.h>

namespace cluster {

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue, which is usually the root cause,
// and drops the rest so that a later failure cannot report a stale reason.
std::string openssl_error(const std::string& what)
{
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    // An empty queue gives the bare message, with no meaningless "error 0" text after it.
    if (code == 0)
        return what;
    char text[256];
    ::ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

// One decoded block: `name` is the label from its BEGIN line, `der` the binary content after
// base64 decoding.
struct PemBlock {
    std::string name;
    std::string der;
};

// The PEM blocks of a text, in order.
std::vector<PemBlock> pem_blocks(const std::string& pem)
{
    std::vector<PemBlock> blocks;
    // The BIO reads straight from the caller's string without copying it, so `pem` has to stay
    // alive and unchanged until the loop is done.
    std::unique_ptr<BIO, decltype(&::BIO_free)> in(
        ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), ::BIO_free);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // The end of the text and a malformed block both end the loop here. Blocks read before a
        // malformed one are kept, those after it are not looked at. Running out of blocks also
        // queues an OpenSSL error, hence the clearing after the loop.
        if (::PEM_read_bio(in.get(), &name, &header, &data, &length) != 1)
            break;
        // The bytes are copied with their explicit length, since DER may contain zeros. The three
        // buffers belong to the caller and are freed right after.
        blocks.push_back(
            {name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length))});
        ::OPENSSL_free(name);
        ::OPENSSL_free(header);
        ::OPENSSL_free(data);
    }
    ::ERR_clear_error();
    return blocks;
}

// Gives null when the bytes do not parse as a certificate; the reason is discarded, so callers
// word their own error.
X509Ptr parse_certificate(const std::string& der)
{
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = ::d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ::ERR_clear_error();
    return cert ? X509Ptr(cert, X509Free{}) : nullptr;
}

// Builds an extension from OpenSSL's configuration-style text, such as "critical,CA:FALSE", and
// appends it to `cert`. On false the reason is left in the error queue for openssl_error.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = ::X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr)
        return false;
    // X509_add_ext stores its own copy, so the extension made here is freed whether or not it was
    // added.
    const bool added = ::X509_add_ext(cert, extension, -1) == 1;
    ::X509_EXTENSION_free(extension);
    return added;
}

// Any family other than AF_INET is read as IPv6, so callers must filter out the rest first, as
// interface_addresses does. A link-local address comes out without its interface scope.
std::string address_text(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

int prefix_length(const sockaddr* mask)
{
    if (mask == nullptr)
        return -1;
    const unsigned char* bytes;
    std::size_t size;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes =
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    } else {
        return -1;
    }
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i)
        bits += __builtin_popcount(bytes[i]);
    return bits;
}

bool is_loopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

struct InterfaceAddress {
    std::string text;
    int prefix;
    bool v4;
    bool loopback;
};

// Lists IPv4 and IPv6 addresses in the order the system reports them, loopback included; filtering
// is left to the callers.
common::Result<std::vector<InterfaceAddress>> interface_addresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {{}, common::SystemError("getifaddrs", "", errno)};
    std::vector<InterfaceAddress> found;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so this test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr ||
            (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6))
            continue;
        // Everything is copied out of the entry here, because the list is freed before the
        // function returns.
        found.push_back({address_text(entry->ifa_addr), prefix_length(entry->ifa_netmask),
                         entry->ifa_addr->sa_family == AF_INET, is_loopback(entry->ifa_addr)});
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

common::Result<std::string> HostName()
{
    // The buffer is zeroed and its last byte is kept out of the call, so the name is terminated
    // even if gethostname truncates it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {{}, common::SystemError("gethostname", "", errno)};
    return std::string(name);
}

// Finding no suitable address is not an error: the result is then an empty string, which callers
// must expect.
common::Result<std::string> FirstIpv4Address()
{
    auto addresses = interface_addresses();
    if (addresses.error)
        return {{}, addresses.error};
    for (const auto& address : addresses.value)
        if (address.v4 && !address.loopback && address.prefix >= 0)
            return address.text;
    return std::string();
}

common::Result<std::string> GetCertContent(const std::string& path)
{
    return common::ReadWholeFile(path);
}

common::Result<PkeyPtr> parsePrivateKey(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // PKCS #1 RSA, PKCS #8 (RSA or EC) and SEC 1 EC keys alike.
    EVP_PKEY* key = ::d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr)
        return {nullptr, common::Error(openssl_error("failed to parse private key"))};
    return PkeyPtr(key, PkeyFree{});
}

// Goes by position, not by label: the first block must be the private key and the second its
// certificate. Further blocks are ignored. Keys of other types do parse, but are refused by the
// RSA test at the end.
common::Result<Credential> LoadX509Certificate(const std::string& path)
{
    auto content = GetCertContent(path);
    if (content.error)
        return {{}, content.error};
    const auto blocks = pem_blocks(content.value);
    if (blocks.empty())
        return {{}, common::Error("no PEM block with a private key in " + path)};
    auto key = parsePrivateKey(blocks[0].der);
    if (key.error)
        return {{}, key.error};
    if (blocks.size() < 2)
        return {{}, common::Error("no PEM block with a certificate after the key in " + path)};
    auto certificate = parse_certificate(blocks[1].der);
    if (!certificate)
        return {{}, common::Error("the second PEM block of " + path + " is no X.509 certificate")};
    if (::EVP_PKEY_get_base_id(key.value.get()) != EVP_PKEY_RSA)
        return {{}, common::Error("the private key in " + path + " is not an RSA key")};
    return Credential{certificate, key.value};
}

// Blocks with another label and certificates that do not parse are skipped silently, so a file
// that also holds a key works, and an empty result means that no usable certificate was found.
std::vector<X509Ptr> CertificatesInPem(const std::string& pem)
{
    std::vector<X509Ptr> found;
    for (const auto& block : pem_blocks(pem))
        if (block.name == "CERTIFICATE")
            if (auto certificate = parse_certificate(block.der))
                found.push_back(certificate);
    return found;
}

// Turns an address into its reverse DNS name. The list holds exactly one name on success; failures
// are logged here, so callers need not log them again.
common::Result<std::vector<std::string>> getFqdns(const std::string& address, common::Logger& log)
{
    sockaddr_storage storage{};
    socklen_t size;
    // inet_pton writes only the address bytes, and only when the text is valid. The family and the
    // matching structure size are therefore set afterwards, in the branch that succeeded.
    if (::inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
        storage.ss_family = AF_INET;
        size = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(),
                           &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr) == 1) {
        storage.ss_family = AF_INET6;
        size = sizeof(sockaddr_in6);
    } else {
        common::Error error("not an IP address");
        log.Warning("LookupAddr failed for address '%s', error '%s'", address, error);
        return {{}, error};
    }
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would return the
    // numeric address as if it were a name.
    const int status = ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), size, host, sizeof host, nullptr,
                                     0, NI_NAMEREQD);
    if (status != 0) {
        common::Error error(::gai_strerror(status));
        log.Warning("LookupAddr failed for address '%s', error '%s'", address, error);
        return {{}, error};
    }
    std::string name = host;
    // A fully qualified name may end with the root dot, which does not belong in a certificate
    // name: "n1.example.com." becomes "n1.example.com".
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return std::vector<std::string>{name};
}

common::Result<LeafNames> LocalNames(common::Logger& log)
{
    LeafNames names;
    auto host = HostName();
    if (host.error) {
        log.Warning("Cannot get the host name '%s'. Connection will only be available by ip address",
                    host.error);
    } else {
        names.CommonName = host.value;
        log.Info("Hostname for the certificate is '%s'", host.value);
    }
    log.Info("Certificate common name '%s'", names.CommonName);

    auto addresses = interface_addresses();
    if (addresses.error) {
        log.Error("Cannot get addresses during certificate generation '%s'", addresses.error);
        return {{}, addresses.error};
    }
    std::vector<std::string> reverse;
    std::set<std::string> seen;
    for (const auto& address : addresses.value) {
        const auto with_prefix = address.text + "/" + std::to_string(address.prefix);
        log.Info("Found ip '%s', checking.", with_prefix);
        if (address.prefix < 0 || address.loopback)
            continue;
        log.Info("Found network ip '%s', checking.", with_prefix);
        log.Info(address.v4 ? "Found ip v4 '%s', adding." : "Found ip v6 '%s', adding.", address.text);
        names.Ips.push_back(address.text);
        auto found = getFqdns(address.text, log);
        if (found.error)
            continue;
        // Several addresses may share one reverse name; the set lets it through once, and
        // `reverse` keeps the order of discovery.
        for (auto& name : found.value)
            if (seen.insert(name).second)
                reverse.push_back(name);
    }
    // The loop skipped every loopback address, so this one is added by hand for local connections.
    names.Ips.push_back("127.0.0.1");
    for (const auto& ip : names.Ips)
        log.Info("Address has been added to the certificate '%s'", ip);
    names.Dns.push_back("localhost");
    if (!host.error)
        names.Dns.push_back(host.value);
    log.Info("Adding fqdns");
    for (const auto& name : reverse) {
        names.Dns.push_back(name);
        log.Info("FQDN '%s' added", name);
    }
    return names;
}

// Makes a fresh RSA key and a certificate for it, signed by the CA. `is_server` decides the one
// TLS role the leaf is made for.
common::Result<Credential> MakeLeaf(const Credential& ca, bool is_server, const LeafNames& names)
{
    PkeyPtr key(::EVP_RSA_gen(2048), PkeyFree{});
    if (!key)
        return {{}, common::Error(openssl_error("Cannot generate the key"))};
    // Version numbers count from zero, so the 2 set below means X.509 v3, the version that allows
    // extensions.
    X509Ptr cert(::X509_new(), X509Free{});
    ::X509_set_version(cert.get(), 2);

    unsigned char random[16];
    if (::RAND_bytes(random, sizeof random) != 1)
        return {{}, common::Error(openssl_error("Cannot generate serial number"))};
    // The 16 random bytes are read as one unsigned big-endian number, which keeps the serial
    // positive and within the 20 bytes that RFC 5280 allows.
    std::unique_ptr<BIGNUM, decltype(&::BN_free)> serial(::BN_bin2bn(random, sizeof random, nullptr),
                                                         ::BN_free);
    ::BN_to_ASN1_INTEGER(serial.get(), ::X509_get_serialNumber(cert.get()));

    // The issuer name must equal the CA's subject, or peers cannot build the chain. Validity
    // starts now and lasts 365 days, which is 31,536,000 seconds.
    X509_NAME* subject = ::X509_get_subject_name(cert.get());
    ::X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Vorquell"), -1, -1, 0);
    ::X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names.CommonName.c_str()), -1, -1, 0);
    ::X509_set_issuer_name(cert.get(), ::X509_get_subject_name(ca.Certificate.get()));
    ::X509_gmtime_adj(::X509_getm_notBefore(cert.get()), 0);
    ::X509_gmtime_adj(::X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    ::X509_set_pubkey(cert.get(), key.get());

    std::string alternative;
    for (const auto& ip : names.Ips)
        alternative += (alternative.empty() ? "IP:" : ",IP:") + ip;
    for (const auto& dns : names.Dns)
        alternative += (alternative.empty() ? "DNS:" : ",DNS:") + dns;
    X509* issuer = ca.Certificate.get();
    if (!add_extension(cert.get(), issuer, NID_key_usage,
                       "critical,digitalSignature,keyEncipherment,keyCertSign") ||
        !add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(cert.get(), issuer, NID_ext_key_usage, is_server ? "serverAuth" : "clientAuth") ||
        (!alternative.empty() && !add_extension(cert.get(), issuer, NID_subject_alt_name, alternative)))
        return {{}, common::Error(openssl_error("Cannot create certificate"))};
    // The signature covers all the fields and extensions set above, so signing has to come last.
    // X509_sign returns the signature's size, and zero on failure.
    if (::X509_sign(cert.get(), ca.Key.get(), ::EVP_sha256()) == 0)
        return {{}, common::Error(openssl_error("Cannot create certificate"))};
    return Credential{cert, key};
}

// A failure to collect the names is already logged by LocalNames, so only MakeLeaf's error is
// logged here.
common::Result<Credential> GenerateCertificate(const Credential& ca, bool is_server, common::Logger& log)
{
    auto names = LocalNames(log);
    if (names.error)
        return {{}, names.error};
    auto leaf = MakeLeaf(ca, is_server, names.value);
    if (leaf.error)
        log.Error("%s", leaf.error);
    return leaf;
}

// Writes the private key first and the certificate second, the order LoadX509Certificate expects.
// The key is written unencrypted.
std::string CredentialPem(const Credential& credential)
{
    std::unique_ptr<BIO, decltype(&::BIO_free)> out(::BIO_new(::BIO_s_mem()), ::BIO_free);
    ::PEM_write_bio_PrivateKey(out.get(), credential.Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    ::PEM_write_bio_X509(out.get(), credential.Certificate.get());
    char* data = nullptr;
    // `data` points into memory the BIO owns, so the text is copied into the result before `out`
    // is released.
    const long size = ::BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace cluster
