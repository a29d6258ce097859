/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files for TLS test
 * servers. Both public functions go the same way: makeKey(), then makeCert(), which fills, extends
 * and signs a certificate, then writeCert() and writeKey(). They differ in who signs: a fresh CA,
 * or the certificate's own key. OpenSSL objects are held in owning pointers, and a failed step
 * throws std::runtime_error through check(), so what was made before it is released on the way
 * out.
 */
#include "tests/support/tls/TestPki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

// One deleter for several C types; the pointer's type picks the overload. unique_ptr does not call
// it for null, so fclose() is not reached when a file did not open.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(FILE* p) const { std::fclose(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// Takes the oldest entry from OpenSSL's error queue, usually the root of the failure, and adds its
// text to the message.
[[noreturn]] void fail(const std::string& what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error("test PKI: " + what + ": " + buf);
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context tells OpenSSL which certificates to derive values from: "hash" is computed from the
// public key of `cert`, "keyid:always" is copied from the key identifier of `issuer`. Both must
// therefore be in place before the call. X509_add_ext() stores a copy, so `ext` is still freed
// here; -1 appends it at the end.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

std::string altNames(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
    std::string out;
    for (const auto& d : dns) out += (out.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ips) out += (out.empty() ? "" : ",") + std::string("IP:") + ip;
    return out;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` as `issuer` (itself when
// issuer is null).
CertPtr makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                 bool isCa, const std::vector<std::string>& dns,
                 const std::vector<std::string>& ips, bool expired = false) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f;  // keep the serial positive
    std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    // Written straight into the certificate's own serial field, so there is no separate integer to
    // free.
    check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");

    // Back-dated an hour so that small clock differences do not make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2L * 24 * 3600 : -3600);
    // An expired certificate was valid from 48 to 24 hours ago; others run for 3650 days from now.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -24L * 3600 : 3650L * 24 * 3600);

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "subject");
    // A self-signed certificate is its own signer. Its subject has to be set before this, because
    // the issuer name is copied from it.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");

    // Subject identifier first: for a self-signed certificate the authority identifier on the next
    // line is read from this very extension.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        // A self-signed certificate with names is also presented by a server, whose P-256 key
        // signs in the handshake, so it needs digitalSignature too. A CA without names just signs
        // certificates and lists.
        addExtension(cert.get(), signer, NID_key_usage,
                     issuer == nullptr && !(dns.empty() && ips.empty())
                         ? "critical,digitalSignature,keyCertSign,cRLSign"
                         : "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    }
    // Names mark a certificate that a server presents. The CA of makeTestPki() has none and gets
    // neither extension.
    if (!dns.empty() || !ips.empty()) {
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames(dns, ips));
    }
    // Last, since the signature covers everything set above; a later change would make it invalid.
    // X509_sign() returns the signature's size, hence the test for more than 0.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
    return cert;
}

std::unique_ptr<FILE, Free> openFile(const std::filesystem::path& p) {
    std::unique_ptr<FILE, Free> f(std::fopen(p.c_str(), "wb"));
    // Thrown here and not through check(), as a failed fopen() leaves nothing in OpenSSL's error
    // queue.
    if (!f) throw std::runtime_error("test PKI: cannot write " + p.string());
    return f;
}

void writeCert(const std::filesystem::path& p, X509* cert) {
    auto f = openFile(p);
    check(PEM_write_X509(f.get(), cert) == 1, "write certificate");
}

void writeKey(const std::filesystem::path& p, EVP_PKEY* key) {
    auto f = openFile(p);
    // No cipher and no passphrase: the key is stored unencrypted, so a server can load it without
    // being asked. The mode is then narrowed to 0600; the file is still open, which does not
    // disturb the writing.
    check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
    std::filesystem::permissions(
        p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

// The common name is the first DNS name, else the first address, else a fixed text. `expired`
// reaches just the server certificate: the CA stays valid, so a client's refusal comes from the
// server's dates. The CA's key is not written and is gone when the call returns, so no further
// certificate can be signed by this CA.
TestPki makeTestPki(const std::filesystem::path& dir, const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ipAddresses, bool expired) {
    std::filesystem::create_directories(dir);
    KeyPtr caKey = makeKey();
    CertPtr ca = makeCert(caKey.get(), "Test CA", nullptr, caKey.get(), true, {}, {});
    KeyPtr serverKey = makeKey();
    const std::string cn = !dnsNames.empty()      ? dnsNames.front()
                           : !ipAddresses.empty() ? ipAddresses.front()
                                                  : std::string("test server");
    CertPtr server =
        makeCert(serverKey.get(), cn, ca.get(), caKey.get(), false, dnsNames, ipAddresses, expired);

    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    writeCert(pki.caCert, ca.get());
    writeCert(pki.serverCert, server.get());
    writeKey(pki.serverKey, serverKey.get());
    return pki;
}

// Made as a CA certificate although a server presents it, so that it can act as its own trust
// anchor. `caCert` and `serverCert` are one path, which is why one write is enough.
TestPki makeSelfSigned(const std::filesystem::path& dir, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddresses) {
    std::filesystem::create_directories(dir);
    KeyPtr key = makeKey();
    const std::string cn = !dnsNames.empty()      ? dnsNames.front()
                           : !ipAddresses.empty() ? ipAddresses.front()
                                                  : std::string("self-signed");
    CertPtr cert = makeCert(key.get(), cn, nullptr, key.get(), true, dnsNames, ipAddresses);

    TestPki pki{dir / "self-signed.pem", dir / "self-signed.pem", dir / "self-signed.key"};
    writeCert(pki.serverCert, cert.get());
    writeKey(pki.serverKey, key.get());
    return pki;
}

}  // namespace testsupport
