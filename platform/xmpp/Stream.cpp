#include "platform/xmpp/Stream.h"

#include <algorithm>
#include <cstdlib>

#include "platform/xmpp/Log.h"
#include "platform/xmpp/Module.h"
#include "platform/xmpp/Parser.h"
#include "platform/xmpp/Sasl.h"
#include "platform/xmpp/Stanza.h"
#include "platform/xmpp/Transport.h"

namespace platform::xmpp {

namespace dispatch = platform::dispatch;

namespace {
constexpr uint16_t kDefaultPort = 5222;
}

struct Stream::Impl {
    // Settings, under Stream::mutex_.
    Jid myJid;
    std::string hostName;
    uint16_t hostPort = 0;
    StartTlsPolicy policy = StartTlsPolicy::Preferred;
    TlsSettings tls;
    bool allowInsecureAuth = false;
    Duration keepAlive{0};
    std::shared_ptr<StreamCompression> compression;
    std::vector<std::weak_ptr<Module>> modules;
    std::vector<std::string> mechanisms;  // of the last features
    bool registerSupported = false;

    // One connection's state, owned by the stream's queue.
    uint64_t gen = 0;
    std::shared_ptr<Transport> transport;
    std::unique_ptr<XmlStreamParser> parser;
    ElementPtr features;
    bool saslDone = false;
    bool connectPending = false;
    bool compressionActive = false;
    bool compressionDeclined = false;
    std::unique_ptr<sasl::ScramSha1Client> scram;
    bool serverVerified = false;
    std::string bindId, sessionId, registerId;
    dispatch::TimePoint lastActivity{};
    uint64_t keepAliveToken = 0;

    std::shared_ptr<StreamCompression> currentCompression(std::mutex& settings) const {
        std::lock_guard lock(settings);
        return compression;
    }

    // Forgets the connection's state; the transport, if any, is already closed.
    void dropConnection(std::mutex& settings) {
        transport.reset();
        parser.reset();
        scram.reset();
        connectPending = false;
        compressionActive = false;
        if (auto c = currentCompression(settings)) c->reset();
    }
};

namespace {

// A callback that hands its arguments to `method` on the stream's queue, while the stream lives.
template <class... Args>
auto onStreamQueue(std::weak_ptr<Stream> w, dispatch::Queue q, uint64_t gen,
                   void (Stream::*method)(uint64_t, Args...)) {
    return [w, q, gen, method](Args... args) {
        q.async([w, gen, method, ... args = std::move(args)]() mutable {
            if (auto s = w.lock()) ((*s).*method)(gen, std::move(args)...);
        });
    };
}

}  // namespace

std::shared_ptr<Stream> Stream::create() { return std::shared_ptr<Stream>(new Stream()); }

Stream::Stream() : queue_(dispatch::Queue::serial("xmpp.stream")), impl_(std::make_unique<Impl>()) {}

Stream::~Stream() {
    if (impl_->transport) impl_->transport->close(false);
}

template <class F>
void Stream::notify(F f) {
    delegates_.invoke([self = shared_from_this(), f](StreamDelegate& d) { f(d, *self); });
}

// --- settings ---------------------------------------------------------------------------------

void Stream::setMyJid(const Jid& jid) {
    std::lock_guard lock(mutex_);
    impl_->myJid = jid;
}
Jid Stream::myJid() const {
    std::lock_guard lock(mutex_);
    return impl_->myJid;
}
void Stream::setHostName(std::string host) {
    std::lock_guard lock(mutex_);
    impl_->hostName = std::move(host);
}
std::string Stream::hostName() const {
    std::lock_guard lock(mutex_);
    return impl_->hostName;
}
void Stream::setHostPort(uint16_t port) {
    std::lock_guard lock(mutex_);
    impl_->hostPort = port;
}
uint16_t Stream::hostPort() const {
    std::lock_guard lock(mutex_);
    return impl_->hostPort;
}
void Stream::setStartTlsPolicy(StartTlsPolicy policy) {
    std::lock_guard lock(mutex_);
    impl_->policy = policy;
}
StartTlsPolicy Stream::startTlsPolicy() const {
    std::lock_guard lock(mutex_);
    return impl_->policy;
}
void Stream::setTlsSettings(TlsSettings settings) {
    std::lock_guard lock(mutex_);
    impl_->tls = std::move(settings);
}
TlsSettings Stream::tlsSettings() const {
    std::lock_guard lock(mutex_);
    return impl_->tls;
}
void Stream::setAllowsAuthenticationWithoutTls(bool allow) {
    std::lock_guard lock(mutex_);
    impl_->allowInsecureAuth = allow;
}
bool Stream::allowsAuthenticationWithoutTls() const {
    std::lock_guard lock(mutex_);
    return impl_->allowInsecureAuth;
}
void Stream::setKeepAliveInterval(Duration interval) {
    {
        std::lock_guard lock(mutex_);
        impl_->keepAlive = interval;
    }
    queue_.async([w = weak_from_this()] {
        if (auto s = w.lock()) s->scheduleKeepAlive();
    });
}
Stream::Duration Stream::keepAliveInterval() const {
    std::lock_guard lock(mutex_);
    return impl_->keepAlive;
}
void Stream::setCompression(std::shared_ptr<StreamCompression> compression) {
    std::lock_guard lock(mutex_);
    impl_->compression = std::move(compression);
}

bool Stream::isConnecting() const {
    auto s = state();
    return s != StreamState::Disconnected && s != StreamState::Connected;
}

bool Stream::isAuthenticating() const {
    auto s = state();
    return s == StreamState::Authenticating || s == StreamState::Binding ||
           s == StreamState::StartingSession;
}

std::string Stream::generateUuid() { return platform::xmpp::generateUuid(); }

// --- connection -------------------------------------------------------------------------------

bool Stream::connect(std::optional<Duration> timeout, Error* error) {
    uint64_t gen;
    {
        std::lock_guard lock(mutex_);
        if (state() != StreamState::Disconnected) {
            if (error) {
                *error = {errors::kStreamDomain, errors::kInvalidState,
                          "Attempting to connect while already connected or connecting."};
            }
            return false;
        }
        if (impl_->myJid.empty()) {
            if (error) {
                *error = {errors::kStreamDomain, errors::kInvalidProperty,
                          "You must set myJID before calling connect."};
            }
            return false;
        }
        gen = ++generation_;
        setState(StreamState::Resolving);
        authenticated_ = false;
        secure_ = false;
    }
    queue_.async([self = shared_from_this(), gen, timeout] { self->startConnect(gen, timeout); });
    return true;
}

void Stream::startConnect(uint64_t gen, std::optional<Duration> timeout) {
    if (gen != generation_) return;
    auto& c = *impl_;
    c.gen = gen;
    c.transport.reset();
    c.parser.reset();
    c.features.reset();
    c.saslDone = false;
    c.connectPending = true;
    c.compressionActive = false;
    c.compressionDeclined = false;
    c.scram.reset();
    c.serverVerified = false;
    if (timeout) {
        queue_.after(*timeout, [w = weak_from_this(), gen] {
            auto s = w.lock();
            if (!s || gen != s->generation_ || !s->impl_->connectPending) return;
            log().info("connect timed out");
            s->notify([](StreamDelegate& d, Stream& st) { d.connectDidTimeout(st); });
            s->closeWithError(Error{errors::kStreamDomain, errors::kConnectTimeout,
                                    "The connection timed out."},
                              false);
        });
    }
    std::string host;
    uint16_t port;
    std::string domain;
    {
        std::lock_guard lock(mutex_);
        host = c.hostName;
        port = c.hostPort ? c.hostPort : kDefaultPort;
        domain = c.myJid.domain();
    }
    auto go = [w = weak_from_this(), gen](std::vector<Transport::Target> targets) {
        auto s = w.lock();
        if (!s || gen != s->generation_) return;
        s->setState(StreamState::Connecting);
        auto q = s->queue_;
        Transport::Handlers h;
        h.onData = onStreamQueue(w, q, gen, &Stream::onData);
        h.onClosed = onStreamQueue(w, q, gen, &Stream::onClosed);
        s->impl_->transport = Transport::create(std::move(h));
        s->impl_->transport->connect(std::move(targets),
                                     onStreamQueue(w, q, gen, &Stream::onTransportConnected));
    };
    if (!host.empty()) {
        go({{host, port}});
        return;
    }
    // The SRV look-up blocks; it runs off the stream's queue.
    dispatch::Queue::global().async([q = queue_, go, domain, port] {
        auto targets = lookupXmppSrv(domain);
        if (targets.empty()) targets.push_back({domain, port});
        q.async([go, targets] { go(targets); });
    });
}

void Stream::onTransportConnected(uint64_t gen, std::optional<Error> error) {
    if (gen != generation_) return;
    if (error) {
        log().info("connect failed: {}", error->description);
        impl_->transport.reset();
        endConnection(error);
        return;
    }
    impl_->lastActivity = dispatch::clock().now();
    openStream();
    scheduleKeepAlive();
}

void Stream::openStream() {
    std::string domain = myJid().domain();
    impl_->parser = std::make_unique<XmlStreamParser>();
    setState(StreamState::Opening);
    writeRaw("<?xml version='1.0'?><stream:stream to='" + xmlEscape(domain) +
             "' version='1.0' xml:lang='en' xmlns='jabber:client' "
             "xmlns:stream='http://etherx.jabber.org/streams'>");
}

void Stream::disconnect() {
    {
        std::lock_guard lock(mutex_);
        if (state() == StreamState::Disconnected) return;
        ++generation_;
        setState(StreamState::Disconnected);
        authenticated_ = false;
    }
    queue_.async([self = shared_from_this()] {
        auto& c = *self->impl_;
        if (c.transport) c.transport->close(false);
        c.dropConnection(self->mutex_);
        self->notify([](StreamDelegate& d, Stream& s) { d.didDisconnect(s, std::nullopt); });
    });
}

void Stream::disconnectWithError(Error error) {
    queue_.async([self = shared_from_this(), error = std::move(error)] {
        if (self->generation_ != self->impl_->gen) return;
        self->closeWithError(error, false);
    });
}

void Stream::disconnectAfterSending() {
    queue_.async([self = shared_from_this()] {
        if (self->generation_ != self->impl_->gen) return;
        self->closeWithError(std::nullopt, true);
    });
}

void Stream::closeWithError(std::optional<Error> error, bool afterWrites) {
    auto s = state();
    if (s == StreamState::Disconnected) return;
    if (impl_->transport) {
        if (afterWrites && s != StreamState::Resolving && s != StreamState::Connecting) {
            writeRaw("</stream:stream>");
        }
        if (impl_->transport) impl_->transport->close(afterWrites);
    }
    endConnection(std::move(error));
}

void Stream::endConnection(std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        if (generation_ != impl_->gen || state() == StreamState::Disconnected) return;
        ++generation_;
        setState(StreamState::Disconnected);
        authenticated_ = false;
    }
    impl_->dropConnection(mutex_);
    notify([error](StreamDelegate& d, Stream& s) { d.didDisconnect(s, error); });
}

void Stream::onClosed(uint64_t gen, Error error) {
    if (gen != generation_) return;
    log().info("connection closed: {}", error.description);
    impl_->transport.reset();
    endConnection(error);
}

// --- reading ----------------------------------------------------------------------------------

void Stream::onData(uint64_t gen, std::string data) {
    if (gen != generation_ || !impl_->parser) return;
    bytesReceived_ += data.size();
    impl_->lastActivity = dispatch::clock().now();
    if (impl_->compressionActive) {
        if (auto compression = impl_->currentCompression(mutex_)) {
            auto inflated = compression->decompress(data);
            if (!inflated) {
                closeWithError(Error{errors::kStreamDomain, errors::kMalformedStream,
                                     "compressed data could not be inflated"},
                               false);
                return;
            }
            data = std::move(*inflated);
        }
    }
    XmlStreamParser* p = impl_->parser.get();
    p->feed(data);
    XmlStreamParser::Event ev;
    // A handler may restart the stream (a new parser) or end the connection (none).
    while (impl_->parser.get() == p && gen == generation_ && p->next(ev)) {
        switch (ev.kind) {
            case XmlStreamParser::Event::Kind::StreamStart: {
                auto version = ev.element->attributeOr("version");
                if (version.empty() || std::strtod(version.c_str(), nullptr) < 1.0) {
                    closeWithError(Error{errors::kStreamDomain, errors::kUnsupportedAction,
                                         "The server does not speak XMPP 1.0."},
                                   true);
                    break;
                }
                if (state() == StreamState::Opening) setState(StreamState::Negotiating);
                break;
            }
            case XmlStreamParser::Event::Kind::Element:
                handleElement(ev.element);
                break;
            case XmlStreamParser::Event::Kind::StreamEnd:
                closeWithError(Error{errors::kSocketDomain, errors::kClosedByPeer,
                                     "The server closed the stream."},
                               true);
                break;
            case XmlStreamParser::Event::Kind::Error: {
                log().warn("malformed stream: {}", ev.error);
                // Tell the server why before closing (our own header is always out by now).
                auto error = Element::make("stream:error", ns::kStreams);
                error->addChild(ev.condition, ns::kStreamErrors);
                writeElement(error);
                closeWithError(Error{errors::kStreamDomain, errors::kMalformedStream, ev.error},
                               true);
                break;
            }
        }
    }
}

void Stream::handleElement(const ElementPtr& e) {
    if (e->localName() == "error" && e->xmlns() == ns::kStreams) {
        std::string condition;
        for (auto& c : e->children()) {
            if (c->xmlns() == ns::kStreamErrors && c->localName() != "text") {
                condition = c->localName();
                break;
            }
        }
        log().info("stream error: {}", condition);
        notify([e](StreamDelegate& d, Stream& s) { d.didReceiveError(s, e); });
        closeWithError(Error{errors::kStreamDomain, errors::kStreamError, condition}, true);
        return;
    }
    switch (state()) {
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
            if (stanza::isIq(*e) && e->attributeOr("id") == impl_->registerId) {
                handleRegisterResponse(e);
            }
            break;
        case StreamState::Binding:
            handleBindResponse(e);
            break;
        case StreamState::StartingSession:
            handleSessionResponse(e);
            break;
        case StreamState::Connected:
            dispatchStanza(e);
            break;
        default:
            break;
    }
}

void Stream::handleFeatures(const ElementPtr& features) {
    auto& c = *impl_;
    c.features = features;
    StartTlsPolicy policy;
    std::shared_ptr<StreamCompression> compression;
    {
        std::lock_guard lock(mutex_);
        c.mechanisms.clear();
        if (auto mechs = features->child("mechanisms", ns::kSasl)) {
            for (auto& m : mechs->children("mechanism")) c.mechanisms.push_back(m->text());
        }
        c.registerSupported = features->hasChild("register", ns::kRegisterFeature);
        policy = c.policy;
        compression = c.compression;
    }
    if (!secure_) {
        auto starttls = features->child("starttls", ns::kTls);
        bool required = starttls && starttls->hasChild("required");
        if (starttls && (policy != StartTlsPolicy::Allowed || required)) {
            writeElement(Element::make("starttls", ns::kTls));
            setState(StreamState::StartingTls);
            return;
        }
        if (policy == StartTlsPolicy::Required) {
            closeWithError(Error{errors::kStreamDomain, errors::kTlsRequired,
                                 "The server does not offer STARTTLS."},
                           true);
            return;
        }
    }
    if (compression && !c.compressionActive && !c.compressionDeclined) {
        if (auto request = compression->requestFor(*features)) {
            setState(StreamState::NegotiatingCompression);
            writeElement(request);
            return;
        }
    }
    if (c.saslDone) {
        startBinding();
        return;
    }
    c.connectPending = false;
    setState(StreamState::Connected);
    notify([](StreamDelegate& d, Stream& s) { d.didConnect(s); });
}

void Stream::handleStartTlsResponse(const ElementPtr& e) {
    if (e->localName() != "proceed" || e->xmlns() != ns::kTls) {
        closeWithError(Error{errors::kTlsDomain, errors::kHandshakeFailed,
                             "The server refused STARTTLS."},
                       false);
        return;
    }
    setState(StreamState::Securing);
    TlsSettings settings = tlsSettings();
    if (settings.peerName.empty()) settings.peerName = myJid().domain();
    delegates_.invokeSync([&](StreamDelegate& d) { d.willSecure(*this, settings); });
    auto gen = impl_->gen;
    impl_->parser.reset();
    impl_->transport->startTls(settings,
                               onStreamQueue(weak_from_this(), queue_, gen, &Stream::onSecured));
}

void Stream::onSecured(uint64_t gen, std::optional<Error> error,
                       std::shared_ptr<TrustContext> trust) {
    if (gen != generation_) return;
    if (error) {
        log().warn("TLS failed: {}", error->description);
        impl_->transport->close(false);
        endConnection(error);
        return;
    }
    if (!trust) {
        onTrusted(gen, true);
        return;
    }
    for (auto& [d, q] : delegates_.live()) {
        if (!d->wantsTrustEvaluation()) continue;
        auto once = std::make_shared<std::atomic<bool>>(false);
        std::function<void(bool)> completion =
            [once, trusted = onStreamQueue(weak_from_this(), queue_, gen, &Stream::onTrusted)](
                bool ok) {
                if (once->exchange(true)) return;
                trusted(ok);
            };
        q.async([d = d, self = shared_from_this(), trust, completion] {
            d->didReceiveTrust(*self, trust, completion);
        });
        return;
    }
    std::string why;
    bool ok = trust->evaluate(&why);
    if (!ok) log().warn("server certificate refused: {}", why);
    onTrusted(gen, ok);
}

void Stream::onTrusted(uint64_t gen, bool trusted) {
    if (gen != generation_) return;
    if (!trusted) {
        closeWithError(Error{errors::kTlsDomain, errors::kTrustRefused,
                             "The server's certificate is not trusted."},
                       false);
        return;
    }
    secure_ = true;
    notify([](StreamDelegate& d, Stream& s) { d.didSecure(s); });
    openStream();
}

void Stream::handleCompressionResponse(const ElementPtr& e) {
    auto compression = impl_->currentCompression(mutex_);
    if (compression && compression->handleResponse(*e)) {
        impl_->compressionActive = true;
        openStream();
        return;
    }
    // Refused: go on with the same features, uncompressed.
    impl_->compressionDeclined = true;
    setState(StreamState::Negotiating);
    handleFeatures(impl_->features);
}

// --- authentication and registration ------------------------------------------------------------

bool Stream::authenticate(const std::string& password, Error* error) {
    std::string mechanism, user;
    uint64_t gen;
    {
        std::lock_guard lock(mutex_);
        auto fail = [&](int code, const char* text) {
            if (error) *error = {errors::kStreamDomain, code, text};
            return false;
        };
        if (state() != StreamState::Connected || authenticated_) {
            return fail(errors::kInvalidState, "Please wait until the stream is connected.");
        }
        if (!secure_ && !impl_->allowInsecureAuth) {
            return fail(errors::kInsecureAuthentication,
                        "Refusing to send credentials over a stream without TLS.");
        }
        auto& m = impl_->mechanisms;
        if (std::find(m.begin(), m.end(), sasl::kScramSha1) != m.end()) {
            mechanism = sasl::kScramSha1;
        } else if (std::find(m.begin(), m.end(), sasl::kPlain) != m.end()) {
            mechanism = sasl::kPlain;
        } else {
            return fail(errors::kUnsupportedAction,
                        "The server offers no supported authentication mechanism.");
        }
        user = impl_->myJid.user();
        if (user.empty()) return fail(errors::kInvalidProperty, "The JID has no user part.");
        setState(StreamState::Authenticating);
        gen = generation_;
    }
    queue_.async([self = shared_from_this(), gen, mechanism, user, password] {
        if (gen != self->generation_) return;
        auto auth = Element::make("auth", ns::kSasl);
        auth->setAttribute("mechanism", mechanism);
        if (mechanism == sasl::kScramSha1) {
            self->impl_->scram = std::make_unique<sasl::ScramSha1Client>(user, password);
            self->impl_->serverVerified = false;
            auth->setText(sasl::base64Encode(self->impl_->scram->clientFirst()));
        } else {
            auth->setText(sasl::base64Encode(sasl::plainMessage(user, password)));
        }
        self->writeElement(auth, true);
    });
    return true;
}

void Stream::handleAuthResponse(const ElementPtr& e) {
    auto& c = *impl_;
    if (e->xmlns() != ns::kSasl) return;
    const auto name = e->localName();
    if (name == "challenge") {
        auto data = sasl::base64Decode(e->text()).value_or("");
        if (c.scram && data.rfind("v=", 0) == 0) {
            // Some servers send the signature as a last challenge.
            c.serverVerified = c.scram->verifyServerFinal(data);
            writeElement(Element::make("response", ns::kSasl), true);
            return;
        }
        std::string why;
        std::optional<std::string> final;
        if (c.scram) final = c.scram->clientFinal(data, &why);
        if (!final) {
            log().warn("authentication aborted: {}", why);
            writeElement(Element::make("abort", ns::kSasl));
            return;
        }
        writeElement(Element::make("response", ns::kSasl, sasl::base64Encode(*final)), true);
        return;
    }
    if (name == "success") {
        if (c.scram) {
            auto data = sasl::base64Decode(e->text()).value_or("");
            if (!data.empty()) c.serverVerified = c.scram->verifyServerFinal(data);
            c.scram.reset();
            if (!c.serverVerified) {
                // The server did not prove it knows the password: not the server we trust.
                auto failure = Element::make("failure", ns::kSasl);
                failure->addChild("not-authorized", ns::kSasl);
                failure->addChild("text", ns::kSasl, "The server's signature is wrong.");
                notify([failure](StreamDelegate& d, Stream& s) { d.didNotAuthenticate(s, failure); });
                closeWithError(Error{errors::kStreamDomain, errors::kInsecureAuthentication,
                                     "The server's signature is wrong."},
                               false);
                return;
            }
        }
        c.saslDone = true;
        openStream();
        return;
    }
    if (name == "failure") {
        c.scram.reset();
        setState(StreamState::Connected);
        notify([e](StreamDelegate& d, Stream& s) { d.didNotAuthenticate(s, e); });
    }
}

void Stream::startBinding() {
    auto& c = *impl_;
    if (!c.features || !c.features->hasChild("bind", ns::kBind)) {
        closeWithError(Error{errors::kStreamDomain, errors::kBindFailed,
                             "The server offers no resource binding."},
                       true);
        return;
    }
    c.bindId = generateUuid();
    auto bind = Element::make("bind", ns::kBind);
    auto resource = myJid().resource();
    if (!resource.empty()) bind->addChild("resource", ns::kBind, resource);
    setState(StreamState::Binding);
    writeElement(stanza::makeIq("set", {}, c.bindId, bind));
}

void Stream::handleBindResponse(const ElementPtr& e) {
    auto& c = *impl_;
    if (!stanza::isIq(*e) || e->attributeOr("id") != c.bindId) return;
    if (!stanza::isResult(*e)) {
        notify([e](StreamDelegate& d, Stream& s) { d.didNotAuthenticate(s, e); });
        closeWithError(Error{errors::kStreamDomain, errors::kBindFailed, "Binding refused."},
                       true);
        return;
    }
    if (auto bind = e->child("bind", ns::kBind)) {
        if (auto jid = Jid::parse(bind->childText("jid"))) {
            std::lock_guard lock(mutex_);
            c.myJid = *jid;
        }
    }
    auto session = c.features->child("session", ns::kSession);
    if (session && !session->hasChild("optional")) {
        c.sessionId = generateUuid();
        setState(StreamState::StartingSession);
        writeElement(stanza::makeIq("set", {}, c.sessionId, Element::make("session", ns::kSession)));
        return;
    }
    finishAuthentication();
}

void Stream::handleSessionResponse(const ElementPtr& e) {
    if (!stanza::isIq(*e) || e->attributeOr("id") != impl_->sessionId) return;
    if (!stanza::isResult(*e)) {
        notify([e](StreamDelegate& d, Stream& s) { d.didNotAuthenticate(s, e); });
        closeWithError(Error{errors::kStreamDomain, errors::kBindFailed, "Session refused."},
                       true);
        return;
    }
    finishAuthentication();
}

void Stream::finishAuthentication() {
    setState(StreamState::Connected);
    authenticated_ = true;
    notify([](StreamDelegate& d, Stream& s) { d.didAuthenticate(s); });
}

bool Stream::supportsInBandRegistration() const {
    std::lock_guard lock(mutex_);
    return impl_->registerSupported;
}

bool Stream::registerWithPassword(const std::string& password, Error* error) {
    std::string user;
    uint64_t gen;
    {
        std::lock_guard lock(mutex_);
        auto fail = [&](int code, const char* text) {
            if (error) *error = {errors::kStreamDomain, code, text};
            return false;
        };
        if (state() != StreamState::Connected || authenticated_) {
            return fail(errors::kInvalidState, "Please wait until the stream is connected.");
        }
        if (!impl_->registerSupported) {
            return fail(errors::kUnsupportedAction,
                        "The server does not support in-band registration.");
        }
        if (!secure_ && !impl_->allowInsecureAuth) {
            return fail(errors::kInsecureAuthentication,
                        "Refusing to send credentials over a stream without TLS.");
        }
        user = impl_->myJid.user();
        if (user.empty()) return fail(errors::kInvalidProperty, "The JID has no user part.");
        setState(StreamState::Registering);
        gen = generation_;
    }
    queue_.async([self = shared_from_this(), gen, user, password] {
        if (gen != self->generation_) return;
        self->impl_->registerId = generateUuid();
        auto query = Element::make("query", ns::kRegister);
        query->addChild("username", ns::kRegister, user);
        query->addChild("password", ns::kRegister, password);
        self->writeElement(stanza::makeIq("set", {}, self->impl_->registerId, query), true);
    });
    return true;
}

void Stream::handleRegisterResponse(const ElementPtr& e) {
    setState(StreamState::Connected);
    if (stanza::isResult(*e)) {
        notify([](StreamDelegate& d, Stream& s) { d.didRegister(s); });
    } else {
        notify([e](StreamDelegate& d, Stream& s) { d.didNotRegister(s, e); });
    }
}

// --- stanzas ----------------------------------------------------------------------------------

void Stream::dispatchStanza(const ElementPtr& e) {
    if (stanza::isIq(*e)) {
        if (!stanza::isGet(*e) && !stanza::isSet(*e)) {
            notify([e](StreamDelegate& d, Stream& s) { d.didReceiveIq(s, e); });
            return;
        }
        // A request nobody handles gets service-unavailable, once every listener has answered.
        auto listeners = delegates_.live();
        struct Tally {
            std::atomic<std::size_t> remaining;
            std::atomic<bool> handled{false};
        };
        auto tally = std::make_shared<Tally>();
        tally->remaining = listeners.size();
        auto self = shared_from_this();
        auto gen = generation_.load();
        auto finish = [self, e, gen] {
            if (gen != self->generation_) return;
            self->sendNow(stanza::makeIqError(*e, "service-unavailable"));
        };
        if (listeners.empty()) {
            finish();
            return;
        }
        for (auto& [d, q] : listeners) {
            q.async([d = d, self, e, tally, finish] {
                if (d->didReceiveIq(*self, e)) tally->handled = true;
                if (--tally->remaining == 0 && !tally->handled) self->queue_.async(finish);
            });
        }
        return;
    }
    if (stanza::isMessage(*e)) {
        notify([e](StreamDelegate& d, Stream& s) { d.didReceiveMessage(s, e); });
    } else if (stanza::isPresence(*e)) {
        notify([e](StreamDelegate& d, Stream& s) { d.didReceivePresence(s, e); });
    }
}

void Stream::send(ElementPtr element) {
    if (!element) return;
    queue_.async([self = shared_from_this(), element] { self->sendNow(element); });
}

void Stream::sendNow(ElementPtr e) {
    enum { Iq, Message, Presence, Other } kind = stanza::isIq(*e)         ? Iq
                                                 : stanza::isMessage(*e)  ? Message
                                                 : stanza::isPresence(*e) ? Presence
                                                                          : Other;
    if (state() != StreamState::Connected) {
        Error err{errors::kStreamDomain, errors::kNotConnected, "The stream is not connected."};
        if (kind == Iq) notify([e, err](StreamDelegate& d, Stream& s) { d.didFailToSendIq(s, e, err); });
        if (kind == Message) {
            notify([e, err](StreamDelegate& d, Stream& s) { d.didFailToSendMessage(s, e, err); });
        }
        if (kind == Presence) {
            notify([e, err](StreamDelegate& d, Stream& s) { d.didFailToSendPresence(s, e, err); });
        }
        return;
    }
    if (kind != Other) {
        for (auto& [d, q] : delegates_.live()) {
            if (!d->interceptsOutgoingStanzas()) continue;
            StreamDelegate& ref = *d;
            q.sync([&] {
                if (kind == Iq) e = ref.willSendIq(*this, e);
                if (kind == Message) e = ref.willSendMessage(*this, e);
                if (kind == Presence) e = ref.willSendPresence(*this, e);
            });
            if (!e) return;
        }
    }
    writeElement(e);
    if (kind == Iq) notify([e](StreamDelegate& d, Stream& s) { d.didSendIq(s, e); });
    if (kind == Message) notify([e](StreamDelegate& d, Stream& s) { d.didSendMessage(s, e); });
    if (kind == Presence) notify([e](StreamDelegate& d, Stream& s) { d.didSendPresence(s, e); });
}

void Stream::writeElement(const ElementPtr& e, bool sensitive) {
    std::string text = e->compactString();
    // Authentication and registration elements carry secrets: never logged.
    log().debug("SEND: {}", sensitive ? std::string("<" + e->localName() + "/> (hidden)") : text);
    writeRaw(std::move(text));
}

void Stream::writeRaw(std::string data) {
    if (!impl_->transport) return;
    if (impl_->compressionActive) {
        if (auto compression = impl_->currentCompression(mutex_)) {
            auto deflated = compression->compress(data);
            if (!deflated) {
                // Nothing of it is written: the stanza counts as not sent.
                closeWithError(Error{errors::kStreamDomain, errors::kMalformedStream,
                                     "data could not be deflated"},
                               false);
                return;
            }
            data = std::move(*deflated);
        }
    }
    bytesSent_ += data.size();
    impl_->lastActivity = dispatch::clock().now();
    impl_->transport->write(std::move(data));
}

void Stream::scheduleKeepAlive() {
    auto interval = keepAliveInterval();
    auto token = ++impl_->keepAliveToken;
    if (interval <= Duration::zero() || !impl_->transport) return;
    auto due = impl_->lastActivity + interval;
    auto now = dispatch::clock().now();
    auto wait = due > now ? due - now : Duration::zero();
    auto gen = impl_->gen;
    queue_.after(wait, [w = weak_from_this(), token, gen] {
        auto s = w.lock();
        if (!s || token != s->impl_->keepAliveToken || gen != s->generation_) return;
        auto idle = dispatch::clock().now() - s->impl_->lastActivity;
        if (idle >= s->keepAliveInterval()) s->writeRaw(" ");
        s->scheduleKeepAlive();
    });
}

// --- listeners and modules ----------------------------------------------------------------------

void Stream::addDelegate(const std::shared_ptr<StreamDelegate>& d, dispatch::Queue q) {
    delegates_.add(d, std::move(q));
}
void Stream::removeDelegate(const StreamDelegate* d) { delegates_.remove(d); }
void Stream::removeDelegate(const StreamDelegate* d, const dispatch::Queue& q) {
    delegates_.remove(d, q);
}

void Stream::registerModule(const std::shared_ptr<Module>& module) {
    if (!module) return;
    {
        std::lock_guard lock(mutex_);
        for (auto& m : impl_->modules) {
            if (m.lock() == module) return;
        }
        impl_->modules.push_back(module);
    }
    notify([module](StreamDelegate& d, Stream& s) { d.didRegisterModule(s, module); });
}

void Stream::unregisterModule(const Module* module) {
    std::shared_ptr<Module> found;
    {
        std::lock_guard lock(mutex_);
        auto& ms = impl_->modules;
        for (auto it = ms.begin(); it != ms.end();) {
            auto m = it->lock();
            if (!m || m.get() == module) {
                if (m) found = m;
                it = ms.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (found) notify([found](StreamDelegate& d, Stream& s) { d.willUnregisterModule(s, found); });
}

std::vector<std::shared_ptr<Module>> Stream::modules() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Module>> out;
    for (auto& m : impl_->modules) {
        if (auto s = m.lock()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace platform::xmpp
