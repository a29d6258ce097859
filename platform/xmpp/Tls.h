#pragma once
// TLS settings of the stream and the server's certificate chain for manual trust evaluation.
#include <memory>
#include <string>
#include <vector>

struct ssl_st;
struct x509_st;
struct stack_st_X509;

namespace platform::xmpp {

struct TlsSettings {
    // The name the server's certificate must carry; empty: the domain of the stream's JID.
    std::string peerName;
    // Hand the server's chain to the listeners' trust callback instead of checking it during the
    // handshake. The chain is still checked by TrustContext::evaluate().
    bool manualTrustEvaluation = false;
    // Extra trusted certificate authorities (a PEM file), beside the system's.
    std::string caFile;
};

// The server's certificates of one handshake and the settings they are checked against.
class TrustContext {
public:
    TrustContext(ssl_st* ssl, TlsSettings settings);
    ~TrustContext();
    TrustContext(const TrustContext&) = delete;
    TrustContext& operator=(const TrustContext&) = delete;

    // Checks the chain against the trusted authorities and the peer name. Answers true when the
    // server is to be trusted; `error` gets the reason otherwise.
    bool evaluate(std::string* error = nullptr) const;
    const std::string& peerName() const { return settings_.peerName; }
    // The server's certificates, leaf first, in PEM.
    std::vector<std::string> chainPem() const;

private:
    TlsSettings settings_;
    x509_st* leaf_ = nullptr;
    stack_st_X509* chain_ = nullptr;
};

namespace tls {
// Applies `settings` to a client connection before its handshake: SNI, and unless manual
// evaluation is asked for, chain and host-name verification.
bool configure(ssl_st* ssl, const TlsSettings& settings, std::string* error);
}  // namespace tls

}  // namespace platform::xmpp
