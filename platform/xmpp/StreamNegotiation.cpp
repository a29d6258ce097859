/*
 * Takes an XMPP stream from its first features element to an authenticated, bound session, and
 * handles in-band registration on the way. The stream's state selects which handler sees an
 * incoming element; a handler either writes the next request and moves the state on, or reopens
 * the stream so that new features arrive and are judged afresh. The features and SCRAM exchange
 * belong to the stream's queue, while the offered mechanisms and the registration flag sit under
 * the stream's mutex because callers read them from other threads. Work that crosses a queue
 * carries the connection's generation number and is dropped if that number has changed.
 */
#include "platform/xmpp/StreamNegotiation.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "platform/foundation/Base64.h"
#include "platform/xmpp/Log.h"
#include "platform/xmpp/Sasl.h"
#include "platform/xmpp/Stanza.h"
#include "platform/xmpp/StreamInternals.h"

namespace platform::xmpp {

namespace base64 = platform::foundation::base64;

StreamNegotiation::StreamNegotiation(Stream& stream) : s_(stream) {}

StreamNegotiation::~StreamNegotiation() = default;

// A leftover saslDone_ would send a new connection's first features straight to binding, and a
// leftover compressionDeclined_ would keep it from asking for compression.
void StreamNegotiation::reset() {
    features_.reset();
    saslDone_ = false;
    compressionDeclined_ = false;
    scram_.reset();
    serverVerified_ = false;
}

// Drops only the SCRAM exchange, which was built from the password; the other fields stay as they
// are until reset().
void StreamNegotiation::end() { scram_.reset(); }

// Elements that do not fit the current state are dropped here or by the handler, without an error.
// A registration reply is matched by id here; bind and session replies are matched inside their
// handlers.
void StreamNegotiation::handle(const ElementPtr& e) {
    switch (s_.state()) {
        case StreamState::Negotiating:
            if (e->localName() == "features") handleFeatures(e);
            break;
        case StreamState::StartingTls:
            handleStartTlsResponse(e);
            break;
        case StreamState::NegotiatingCompression:
            handleCompressionResponse(e);
            break;
        case StreamState::Authenticating:
            handleAuthResponse(e);
            break;
        case StreamState::Registering:
            if (stanza::isIq(*e) && e->attributeOr("id") == registerId_) handleRegisterResponse(e);
            break;
        case StreamState::Binding:
            handleBindResponse(e);
            break;
        case StreamState::StartingSession:
            handleSessionResponse(e);
            break;
        default:
            break;
    }
}

// --- features, TLS and compression --------------------------------------------------------------

void StreamNegotiation::handleFeatures(const ElementPtr& features) {
    auto& c = *s_.impl_;
    // Kept beyond this call: a refused compression request replays these features, and binding and
    // session setup look up their offers in them.
    features_ = features;
    StartTlsPolicy policy;
    std::shared_ptr<StreamCompression> compression;
    {
        // authenticate(), registerWithPassword() and supportsInBandRegistration() read these
        // fields from the caller's thread, so they change under the lock. The policy and
        // compression are copied out so that the lock is not held while writing or calling the
        // extension.
        std::lock_guard lock(s_.mutex_);
        mechanisms_.clear();
        if (auto mechs = features->child("mechanisms", ns::kSasl)) {
            for (auto& m : mechs->children("mechanism")) mechanisms_.push_back(m->text());
        }
        registerSupported_ = features->hasChild("register", ns::kRegisterFeature);
        policy = c.policy;
        compression = c.compression;
    }
    if (!s_.secure_) {
        auto starttls = features->child("starttls", ns::kTls);
        bool required = starttls && starttls->hasChild("required");
        // With policy Allowed and an offer that lacks "required", this is skipped and the stream
        // goes on in plain text; with Preferred or Required, the same offer starts TLS.
        if (starttls && (policy != StartTlsPolicy::Allowed || required)) {
            s_.writeElement(Element::make("starttls", ns::kTls));
            s_.setState(StreamState::StartingTls);
            return;
        }
        // Reached with Required only when the server made no STARTTLS offer, since an offer would
        // have been taken just above.
        if (policy == StartTlsPolicy::Required) {
            s_.closeWithError(Error{errors::kStreamDomain, errors::kTlsRequired,
                                    "The server does not offer STARTTLS."},
                              true);
            return;
        }
    }
    // Comes after TLS, so an offered upgrade is settled first. The two flags stop a second request
    // when features arrive again after a restart or are replayed after a refusal.
    if (compression && !c.compressionActive && !compressionDeclined_) {
        if (auto request = compression->requestFor(*features)) {
            s_.setState(StreamState::NegotiatingCompression);
            s_.writeElement(request);
            return;
        }
    }
    // After SASL the stream is reopened and features come once more; this flag tells that round
    // from the one before login, which ends in Connected with authenticated_ still false.
    if (saslDone_) {
        startBinding();
        return;
    }
    c.connectPending = false;
    s_.setState(StreamState::Connected);
    s_.notify([](StreamDelegate& d, Stream& s) { d.didConnect(s); });
}

void StreamNegotiation::handleStartTlsResponse(const ElementPtr& e) {
    if (e->localName() != "proceed" || e->xmlns() != ns::kTls) {
        s_.closeWithError(Error{errors::kTlsDomain, errors::kHandshakeFailed,
                                "The server refused STARTTLS."},
                          false);
        return;
    }
    s_.setState(StreamState::Securing);
    TlsSettings settings = s_.tlsSettings();
    // Filled in before the listeners run, so they see the name that will be checked and can
    // replace it. The settings are a local copy, so their changes last for this handshake only.
    if (settings.peerName.empty()) settings.peerName = s_.myJid().domain();
    // Has to be synchronous: the listeners edit the local settings by reference, and startTls
    // reads them right afterwards.
    s_.delegates_.invokeSync([&](StreamDelegate& d) { d.willSecure(s_, settings); });
    auto gen = s_.impl_->gen;
    // The parser holds the state of the unencrypted XML document, which must not run on into the
    // stream opened after the handshake.
    s_.impl_->parser.reset();
    s_.impl_->transport->startTls(
        settings, onStreamQueue<std::optional<Error>, std::shared_ptr<TrustContext>>(
                      s_.weak_from_this(), s_.queue_,
                      [gen](Stream& s, std::optional<Error> error,
                            std::shared_ptr<TrustContext> trust) {
                          s.impl_->negotiation.onSecured(gen, std::move(error), std::move(trust));
                      }));
}

void StreamNegotiation::onSecured(uint64_t gen, std::optional<Error> error,
                                  std::shared_ptr<TrustContext> trust) {
    // The handshake's result reaches the queue later, when the connection it belongs to may have
    // ended; acting on it would disturb the next one.
    if (gen != s_.generation_) return;
    if (error) {
        log().warn("TLS failed: {}", error->description);
        s_.impl_->transport->close(false);
        s_.endConnection(error);
        return;
    }
    // No trust object means there is no certificate decision left to make here, so the stream goes
    // straight on.
    if (!trust) {
        onTrusted(gen, true);
        return;
    }
    // The first listener that opts in decides alone, and the rest are not asked. Until it answers,
    // the state stays Securing and negotiation waits. With no such listener, the trust object's
    // own evaluation below decides.
    for (auto& [d, q] : s_.delegates_.live()) {
        if (!d->wantsTrustEvaluation()) continue;
        // Shared by the copies of the completion, and atomic because the listener may answer from
        // another thread: the first answer counts and later ones are ignored.
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto trusted = onStreamQueue<bool>(s_.weak_from_this(), s_.queue_, [gen](Stream& s, bool ok) {
            s.impl_->negotiation.onTrusted(gen, ok);
        });
        std::function<void(bool)> completion = [once, trusted](bool ok) {
            if (once->exchange(true)) return;
            trusted(ok);
        };
        q.async([d = d, self = s_.shared_from_this(), trust, completion] {
            d->didReceiveTrust(*self, trust, completion);
        });
        return;
    }
    std::string why;
    bool ok = trust->evaluate(&why);
    if (!ok) log().warn("server certificate refused: {}", why);
    onTrusted(gen, ok);
}

void StreamNegotiation::onTrusted(uint64_t gen, bool trusted) {
    // Checked again because a listener may take its time, for instance by asking the user, and the
    // connection can end meanwhile.
    if (gen != s_.generation_) return;
    if (!trusted) {
        s_.closeWithError(Error{errors::kTlsDomain, errors::kTrustRefused,
                                "The server's certificate is not trusted."},
                          false);
        return;
    }
    // Set before the stream reopens: the next features then skip the STARTTLS step, and
    // beginCredentialStep lets credentials through.
    s_.secure_ = true;
    s_.notify([](StreamDelegate& d, Stream& s) { d.didSecure(s); });
    s_.openStream();
}

void StreamNegotiation::handleCompressionResponse(const ElementPtr& e) {
    auto compression = s_.impl_->currentCompression(s_.mutex_);
    if (compression && compression->handleResponse(*e)) {
        // Set before openStream() so that the new stream header already goes through the
        // compression.
        s_.impl_->compressionActive = true;
        s_.openStream();
        return;
    }
    // Refused: go on with the same features, uncompressed.
    compressionDeclined_ = true;
    // compressionDeclined_ makes this second pass skip compression and move on to binding or
    // Connected. The argument is features_ itself, passed by reference, so handleFeatures must not
    // clear that field before using its parameter.
    s_.setState(StreamState::Negotiating);
    handleFeatures(features_);
}

// --- authentication -----------------------------------------------------------------------------

std::optional<StreamNegotiation::CredentialStep> StreamNegotiation::beginCredentialStep(
    StreamState next, Error* error, const std::function<std::optional<Refusal>()>& check) {
    // Runs on the caller's thread. The lock spans the checks and the state change, so of two calls
    // at once the second finds the state already moved and is refused. `check` runs under this
    // non-recursive mutex and must not lock it again, which is why the callers' checks read the
    // fields directly.
    std::lock_guard lock(s_.mutex_);
    auto refuse = [&](Refusal r) -> std::optional<CredentialStep> {
        if (error) *error = {errors::kStreamDomain, r.code, r.text};
        return std::nullopt;
    };
    if (s_.state() != StreamState::Connected || s_.authenticated_) {
        return refuse({errors::kInvalidState, "Please wait until the stream is connected."});
    }
    if (!s_.secure_ && !s_.impl_->allowInsecureAuth) {
        return refuse({errors::kInsecureAuthentication,
                       "Refusing to send credentials over a stream without TLS."});
    }
    if (auto r = check()) return refuse(*r);
    std::string user = s_.impl_->myJid.user();
    if (user.empty()) return refuse({errors::kInvalidProperty, "The JID has no user part."});
    // Moved last, so a refusal leaves the state untouched. The generation returned with the user
    // lets the queued job notice that the connection has ended since.
    s_.setState(next);
    return CredentialStep{std::move(user), s_.generation_};
}

// SCRAM wins wherever it stands in the server's list: for PLAIN followed by SCRAM-SHA-1, SCRAM is
// chosen. True means only that the attempt has begun; the outcome comes through didAuthenticate or
// didNotAuthenticate.
bool StreamNegotiation::authenticate(const std::string& password, Error* error) {
    std::string mechanism;
    auto step = beginCredentialStep(StreamState::Authenticating, error, [&] {
        auto& m = mechanisms_;
        if (std::find(m.begin(), m.end(), sasl::kScramSha1) != m.end()) {
            mechanism = sasl::kScramSha1;
        } else if (std::find(m.begin(), m.end(), sasl::kPlain) != m.end()) {
            mechanism = sasl::kPlain;
        } else {
            return std::optional<Refusal>(
                Refusal{errors::kUnsupportedAction,
                        "The server offers no supported authentication mechanism."});
        }
        return std::optional<Refusal>();
    });
    if (!step) return false;
    std::string user = step->user;
    uint64_t gen = step->gen;
    s_.queue_.async([self = s_.shared_from_this(), gen, mechanism, user, password] {
        if (gen != self->generation_) return;
        auto& n = self->impl_->negotiation;
        auto auth = Element::make("auth", ns::kSasl);
        auth->setAttribute("mechanism", mechanism);
        if (mechanism == sasl::kScramSha1) {
            // Created on the queue because handleAuthResponse uses it there. With PLAIN it stays
            // null, which is how the response handler knows that no server signature is due.
            n.scram_ = std::make_unique<sasl::ScramSha1Client>(user, password);
            n.serverVerified_ = false;
            auth->setText(base64::encode(n.scram_->clientFirst()));
        } else {
            auth->setText(base64::encode(sasl::plainMessage(user, password)));
        }
        // The flag marks the element as sensitive, which keeps the credentials out of the log.
        self->writeElement(auth, true);
    });
    return true;
}

void StreamNegotiation::handleAuthResponse(const ElementPtr& e) {
    if (e->xmlns() != ns::kSasl) return;
    const auto name = e->localName();
    if (name == "challenge") {
        auto data = base64::decode(e->text()).value_or("");
        if (scram_ && data.rfind("v=", 0) == 0) {
            // Some servers send the signature as a last challenge.
            serverVerified_ = scram_->verifyServerFinal(data);
            s_.writeElement(Element::make("response", ns::kSasl), true);
            return;
        }
        std::string why;
        std::optional<std::string> final;
        // Without a SCRAM exchange `final` stays empty, so a challenge during PLAIN is answered
        // with an abort. The state remains Authenticating, and the server's failure element then
        // ends the attempt.
        if (scram_) final = scram_->clientFinal(data, &why);
        if (!final) {
            log().warn("authentication aborted: {}", why);
            s_.writeElement(Element::make("abort", ns::kSasl));
            return;
        }
        s_.writeElement(Element::make("response", ns::kSasl, base64::encode(*final)), true);
        return;
    }
    if (name == "success") {
        if (scram_) {
            auto data = base64::decode(e->text()).value_or("");
            // Empty data keeps the verdict from an earlier "v=" challenge. If neither place
            // brought a valid signature, serverVerified_ is false and the login is rejected
            // despite the server's success.
            if (!data.empty()) serverVerified_ = scram_->verifyServerFinal(data);
            scram_.reset();
            if (!serverVerified_) {
                // The server did not prove it knows the password: not the server we trust.
                auto failure = Element::make("failure", ns::kSasl);
                failure->addChild("not-authorized", ns::kSasl);
                failure->addChild("text", ns::kSasl, "The server's signature is wrong.");
                s_.notify(
                    [failure](StreamDelegate& d, Stream& s) { d.didNotAuthenticate(s, failure); });
                s_.closeWithError(Error{errors::kStreamDomain, errors::kInsecureAuthentication,
                                        "The server's signature is wrong."},
                                  false);
                return;
            }
        }
        // Set before reopening, so that the next features lead to startBinding(). Listeners hear
        // didAuthenticate only once binding, and a session if needed, is done.
        saslDone_ = true;
        s_.openStream();
        return;
    }
    if (name == "failure") {
        scram_.reset();
        // Back to Connected before the listeners are told, so that one of them can call
        // authenticate() again on the same connection.
        s_.setState(StreamState::Connected);
        s_.notify([e](StreamDelegate& d, Stream& s) { d.didNotAuthenticate(s, e); });
    }
}

// --- resource binding and session ---------------------------------------------------------------

void StreamNegotiation::startBinding() {
    if (!features_ || !features_->hasChild("bind", ns::kBind)) {
        s_.closeWithError(Error{errors::kStreamDomain, errors::kBindFailed,
                                "The server offers no resource binding."},
                          true);
        return;
    }
    bindId_ = Stream::generateUuid();
    auto bind = Element::make("bind", ns::kBind);
    auto resource = s_.myJid().resource();
    // Without a resource in the JID the request carries none, and the server picks one.
    if (!resource.empty()) bind->addChild("resource", ns::kBind, resource);
    s_.setState(StreamState::Binding);
    s_.writeElement(stanza::makeIq("set", {}, bindId_, bind));
}

void StreamNegotiation::handleBindResponse(const ElementPtr& e) {
    if (!stanza::isIq(*e) || e->attributeOr("id") != bindId_) return;
    if (!stanza::isResult(*e)) {
        s_.notify([e](StreamDelegate& d, Stream& s) { d.didNotAuthenticate(s, e); });
        s_.closeWithError(Error{errors::kStreamDomain, errors::kBindFailed, "Binding refused."},
                          true);
        return;
    }
    // The server may assign a different resource from the one asked for, so its JID replaces the
    // stored one. If the reply has no readable JID, the configured one stays.
    if (auto bind = e->child("bind", ns::kBind)) {
        if (auto jid = Jid::parse(bind->childText("jid"))) {
            std::lock_guard lock(s_.mutex_);
            s_.impl_->myJid = *jid;
        }
    }
    auto session = features_->child("session", ns::kSession);
    // The session request is a separate step that some servers still demand; it is skipped when
    // not offered or when marked optional.
    if (session && !session->hasChild("optional")) {
        sessionId_ = Stream::generateUuid();
        s_.setState(StreamState::StartingSession);
        s_.writeElement(
            stanza::makeIq("set", {}, sessionId_, Element::make("session", ns::kSession)));
        return;
    }
    finishAuthentication();
}

void StreamNegotiation::handleSessionResponse(const ElementPtr& e) {
    if (!stanza::isIq(*e) || e->attributeOr("id") != sessionId_) return;
    if (!stanza::isResult(*e)) {
        s_.notify([e](StreamDelegate& d, Stream& s) { d.didNotAuthenticate(s, e); });
        s_.closeWithError(Error{errors::kStreamDomain, errors::kBindFailed, "Session refused."},
                          true);
        return;
    }
    finishAuthentication();
}

void StreamNegotiation::finishAuthentication() {
    s_.setState(StreamState::Connected);
    // Connected is also the state before login; this flag tells the two apart and makes
    // beginCredentialStep refuse another login or registration.
    s_.authenticated_ = true;
    s_.notify([](StreamDelegate& d, Stream& s) { d.didAuthenticate(s); });
}

// --- in-band registration -----------------------------------------------------------------------

bool StreamNegotiation::supportsInBandRegistration() const {
    std::lock_guard lock(s_.mutex_);
    return registerSupported_;
}

bool StreamNegotiation::registerWithPassword(const std::string& password, Error* error) {
    // Shares the login's preconditions, so registration too needs TLS unless the setting allows
    // otherwise, and it cannot run alongside an authentication.
    auto step = beginCredentialStep(StreamState::Registering, error, [this] {
        if (registerSupported_) return std::optional<Refusal>();
        return std::optional<Refusal>(Refusal{
            errors::kUnsupportedAction, "The server does not support in-band registration."});
    });
    if (!step) return false;
    std::string user = step->user;
    uint64_t gen = step->gen;
    s_.queue_.async([self = s_.shared_from_this(), gen, user, password] {
        if (gen != self->generation_) return;
        auto& n = self->impl_->negotiation;
        // handle() accepts only a reply with this id, so it is stored before the request is
        // written.
        n.registerId_ = Stream::generateUuid();
        auto query = Element::make("query", ns::kRegister);
        query->addChild("username", ns::kRegister, user);
        query->addChild("password", ns::kRegister, password);
        self->writeElement(stanza::makeIq("set", {}, n.registerId_, query), true);
    });
    return true;
}

void StreamNegotiation::handleRegisterResponse(const ElementPtr& e) {
    // Either outcome returns to Connected, still unauthenticated: after success the caller can log
    // in with the new account, after a refusal it can try again.
    s_.setState(StreamState::Connected);
    if (stanza::isResult(*e)) {
        s_.notify([](StreamDelegate& d, Stream& s) { d.didRegister(s); });
    } else {
        s_.notify([e](StreamDelegate& d, Stream& s) { d.didNotRegister(s, e); });
    }
}

}  // namespace platform::xmpp
