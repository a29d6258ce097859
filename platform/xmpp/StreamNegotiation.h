#pragma once
// The negotiation half of the XMPP stream, internal to it: STARTTLS and the server's certificate,
// stream compression, SASL, resource binding and session, and in-band registration.
//
// It keeps the negotiation state of the stream's current connection and acts on its stream (it
// is the stream's friend). Everything runs on the stream's queue, except the bodies of the
// stream's public authenticate() and registerWithPassword(), which check under the stream's
// settings lock and hand their work to that queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/xmpp/Element.h"
#include "platform/xmpp/Error.h"
#include "platform/xmpp/Tls.h"

namespace platform::xmpp {

class Stream;
enum class StreamState;
namespace sasl {
class ScramSha1Client;
}

class StreamNegotiation {
public:
    explicit StreamNegotiation(Stream& stream);
    ~StreamNegotiation();
    StreamNegotiation(const StreamNegotiation&) = delete;
    StreamNegotiation& operator=(const StreamNegotiation&) = delete;

    // A new connection starts: nothing of the last one's negotiation is kept.
    void reset();
    // The connection ended.
    void end();
    // An element that arrived while the stream is not yet connected, or is authenticating.
    void handle(const ElementPtr& e);

    bool authenticate(const std::string& password, Error* error);
    bool registerWithPassword(const std::string& password, Error* error);
    bool supportsInBandRegistration() const;

private:
    struct Refusal {
        int code;
        const char* text;
    };
    struct CredentialStep {
        std::string user;
        uint64_t gen;
    };
    // Checks under the stream's settings lock that credentials may go out now (`check` may add a
    // refusal of its own), then moves the stream to `next`.
    std::optional<CredentialStep> beginCredentialStep(
        StreamState next, Error* error, const std::function<std::optional<Refusal>()>& check);
    void handleFeatures(const ElementPtr& features);
    void handleStartTlsResponse(const ElementPtr& e);
    void onSecured(uint64_t gen, std::optional<Error> error, std::shared_ptr<TrustContext> trust);
    void onTrusted(uint64_t gen, bool trusted);
    void handleCompressionResponse(const ElementPtr& e);
    void handleAuthResponse(const ElementPtr& e);
    void handleRegisterResponse(const ElementPtr& e);
    void startBinding();
    void handleBindResponse(const ElementPtr& e);
    void handleSessionResponse(const ElementPtr& e);
    void finishAuthentication();

    Stream& s_;
    // Of the last features, under the stream's settings lock (the public entry points read them).
    std::vector<std::string> mechanisms_;
    bool registerSupported_ = false;
    // The current connection's, on the stream's queue.
    ElementPtr features_;
    bool saslDone_ = false;
    bool compressionDeclined_ = false;
    std::unique_ptr<sasl::ScramSha1Client> scram_;
    bool serverVerified_ = false;
    std::string bindId_, sessionId_, registerId_;
};

}  // namespace platform::xmpp
