/*
 * Checks a server's TLS certificate in one of two ways. Either configure() makes OpenSSL verify
 * chain and name during the handshake, or it turns that off and a TrustContext, built from the
 * connection afterwards, runs the same kind of check when evaluate() is called. Both take their
 * authorities from makeStore(). TrustContext holds its own references to the certificates, so it
 * can outlive the connection.
 */
#include "platform/xmpp/Tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace platform::xmpp {

namespace {

bool isIpAddress(const std::string& name) {
    unsigned char buf[16];
    // 16 bytes fit the larger result, an IPv6 address; IPv4 fills 4.
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

X509_STORE* makeStore(const TlsSettings& settings, std::string* error) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    // Adds to the default paths loaded above. The caller owns a non-null result.
    if (!settings.caFile.empty() &&
        X509_STORE_load_locations(store, settings.caFile.c_str(), nullptr) != 1) {
        if (error) *error = "cannot load " + settings.caFile;
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

}  // namespace

TrustContext::TrustContext(ssl_st* ssl, TlsSettings settings) : settings_(std::move(settings)) {
    leaf_ = SSL_get1_peer_certificate(ssl);
    // The chain is only borrowed from the connection, so the stack is copied and each
    // certificate's count raised; the leaf call above already returns a reference of its own.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) chain_ = X509_chain_up_ref(chain);
}

TrustContext::~TrustContext() {
    if (leaf_) X509_free(leaf_);
    if (chain_) sk_X509_pop_free(chain_, X509_free);
}

bool TrustContext::evaluate(std::string* error) const {
    if (!leaf_) {
        if (error) *error = "the server sent no certificate";
        return false;
    }
    X509_STORE* store = makeStore(settings_, error);
    if (!store) return false;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = false;
    if (X509_STORE_CTX_init(ctx, store, leaf_, chain_) == 1) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        if (!settings_.peerName.empty()) {
            // An address is matched against the certificate's IP entries, not its DNS names.
            if (isIpAddress(settings_.peerName)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, settings_.peerName.c_str());
            } else {
                X509_VERIFY_PARAM_set1_host(param, settings_.peerName.c_str(), 0);
            }
        }
        ok = X509_verify_cert(ctx) == 1;
        if (!ok && error) *error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

std::vector<std::string> TrustContext::chainPem() const {
    std::vector<std::string> out;
    auto add = [&](X509* cert) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // The bytes belong to the BIO and have no terminator: copy by length before freeing it.
        out.emplace_back(data, static_cast<std::size_t>(n));
        BIO_free(bio);
    };
    if (leaf_) add(leaf_);
    if (chain_) {
        for (int i = 0; i < sk_X509_num(chain_); ++i) {
            X509* c = sk_X509_value(chain_, i);
            // On a client the chain starts with the leaf: leaf plus [leaf, intermediate] gives two
            // entries, not three.
            if (leaf_ && X509_cmp(c, leaf_) == 0) continue;
            add(c);
        }
    }
    return out;
}

namespace tls {

bool configure(ssl_st* ssl, const TlsSettings& settings, std::string* error) {
    // SNI carries host names only, never address literals.
    if (!settings.peerName.empty() && !isIpAddress(settings.peerName)) {
        SSL_set_tlsext_host_name(ssl, settings.peerName.c_str());
    }
    if (settings.manualTrustEvaluation) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    X509_STORE* store = makeStore(settings, error);
    if (!store) return false;
    // Ownership of the store passes to the connection, so unlike in evaluate() it isn't freed
    // here.
    SSL_set0_verify_cert_store(ssl, store);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (!settings.peerName.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (isIpAddress(settings.peerName)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, settings.peerName.c_str());
        } else {
            SSL_set1_host(ssl, settings.peerName.c_str());
        }
    }
    return true;
}

}  // namespace tls

}  // namespace platform::xmpp
