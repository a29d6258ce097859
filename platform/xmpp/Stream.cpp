/*
 * Runs one XMPP client connection at a time: it finds the server, opens the XML stream, feeds
 * received bytes to a parser and hands stanzas to listeners. A connect leads through startConnect,
 * the transport's callbacks and openStream; onData then parses, and handleElement passes elements
 * to the negotiation until the state is Connected and to dispatchStanza afterwards. Connection
 * work runs on the serial queue_, while mutex_ guards the settings that callers touch from other
 * threads. generation_ rises whenever a connection begins or ends, so queued work compares its own
 * number with it and gives up when stale.
 */
#include "platform/xmpp/Stream.h"

#include <algorithm>
#include <cstdlib>

#include "platform/xmpp/Log.h"
#include "platform/xmpp/Module.h"
#include "platform/xmpp/Stanza.h"
#include "platform/xmpp/StreamInternals.h"

namespace platform::xmpp {

namespace dispatch = platform::dispatch;

namespace {
// The registered XMPP client port, used when hostPort is 0.
constexpr uint16_t kDefaultPort = 5222;
}

// The stream must be owned by a shared_ptr from the start, because its methods call
// shared_from_this and weak_from_this to queue their work.
std::shared_ptr<Stream> Stream::create() { return std::shared_ptr<Stream>(new Stream()); }

Stream::Stream()
    : queue_(dispatch::Queue::serial("xmpp.stream")), impl_(std::make_unique<Impl>(*this)) {}

// Queued work that holds a strong reference delays this destructor; timers and transport callbacks
// hold weak ones and find nothing afterwards.
Stream::~Stream() {
    if (impl_->transport) impl_->transport->close(false);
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
    // Rearming happens on the stream's queue, where the timer's token lives. The new timer voids
    // the old one, so a shorter interval counts at once instead of after the old wait.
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
    // The state is read once, so both comparisons judge the same value even if it changes
    // meanwhile. Authentication, binding and session start count as connecting too.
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
    // Returning true only means that the attempt has begun; its outcome reaches the listeners. The
    // state is checked and changed under one lock, so of two simultaneous callers just one gets
    // through.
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
        // The new number makes whatever is still queued for an earlier connection stale.
        gen = ++generation_;
        setState(StreamState::Resolving);
        authenticated_ = false;
        secure_ = false;
    }
    queue_.async([self = shared_from_this(), gen, timeout] { self->startConnect(gen, timeout); });
    return true;
}

void Stream::startConnect(uint64_t gen, std::optional<Duration> timeout) {
    // A disconnect may have come in before this ran: connect took number 1, disconnect raised it
    // to 2, and the attempt numbered 1 must not start.
    if (gen != generation_) return;
    auto& c = *impl_;
    // From here impl_->gen names the connection the queue is working on. While it equals
    // generation_ that connection is live; endConnection and the disconnect methods rely on the
    // comparison.
    c.gen = gen;
    c.transport.reset();
    c.parser.reset();
    c.connectPending = true;
    c.compressionActive = false;
    c.negotiation.reset();
    if (timeout) {
        // The timer is never cancelled. It checks for itself that the same attempt is still
        // pending, and its weak reference doesn't keep an abandoned stream alive.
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
        // The settings are copied under the lock, so a setter called during the look-up doesn't
        // affect this attempt.
        std::lock_guard lock(mutex_);
        host = c.hostName;
        port = c.hostPort ? c.hostPort : kDefaultPort;
        domain = c.myJid.domain();
    }
    // Runs on the stream's queue, either straight from here or after the SRV look-up. The number
    // is checked again because the look-up may have outlasted the connection it was made for.
    auto go = [w = weak_from_this(), gen](std::vector<Transport::Target> targets) {
        auto s = w.lock();
        if (!s || gen != s->generation_) return;
        s->setState(StreamState::Connecting);
        auto q = s->queue_;
        Transport::Handlers h;
        // The chunk's hold ends with the closure, once the chunk is parsed.
        h.onData = onStreamQueue<std::string, Transport::ReadHold>(
            w, q, [gen](Stream& st, std::string data, Transport::ReadHold) {
                st.onData(gen, std::move(data));
            });
        // Each callback carries the number of its connection, so a late event from an old
        // transport can't end or feed a newer connection.
        h.onClosed = onStreamQueue<Error>(
            w, q, [gen](Stream& st, Error error) { st.onClosed(gen, std::move(error)); });
        s->impl_->transport = Transport::create(std::move(h));
        s->impl_->transport->connect(
            std::move(targets),
            onStreamQueue<std::optional<Error>>(w, q, [gen](Stream& st, std::optional<Error> e) {
                st.onTransportConnected(gen, std::move(e));
            }));
    };
    if (!host.empty()) {
        // A host set by the caller is used as it is, without an SRV look-up.
        go({{host, port}});
        return;
    }
    // The SRV look-up blocks; it runs off the stream's queue.
    dispatch::Queue::global().async([q = queue_, go, domain, port] {
        auto targets = lookupXmppSrv(domain);
        // Without SRV records the domain itself is tried. The configured port matters only for
        // this fallback, as targets from the look-up bring their own.
        if (targets.empty()) targets.push_back({domain, port});
        // The result returns to the stream's queue before the transport is created. The closures
        // hold the queue but only a weak reference to the stream, which may go away during the
        // look-up.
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
    // Set before scheduleKeepAlive, which counts the first interval from this time.
    impl_->lastActivity = dispatch::clock().now();
    openStream();
    scheduleKeepAlive();
}

void Stream::openStream() {
    std::string domain = myJid().domain();
    // Each stream header begins a new XML document, so it needs a fresh parser. The loop in onData
    // notices the exchange by comparing pointers.
    impl_->parser = std::make_unique<XmlStreamParser>();
    setState(StreamState::Opening);
    // The root element is left open on purpose: stanzas are written as its children, and
    // closeWithError writes the end tag. The domain is escaped because it goes into a quoted
    // attribute.
    writeRaw("<?xml version='1.0'?><stream:stream to='" + xmlEscape(domain) +
             "' version='1.0' xml:lang='en' xmlns='jabber:client' "
             "xmlns:stream='http://etherx.jabber.org/streams'>");
}

// The state changes before this returns, while the transport is closed later on the queue. A
// connect made right afterwards by the same caller is safe in order: its startConnect is queued
// behind this teardown.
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

void Stream::connectAgainIfUnanswered(Duration timeout) {
    // On the stream's queue, where the connection's negotiation runs: it cannot be answered
    // between the look and the close.
    queue_.async([self = shared_from_this(), timeout] {
        auto& c = *self->impl_;
        {
            std::lock_guard lock(self->mutex_);
            // Nothing happens if the attempt was answered, has ended, or has been replaced by a
            // connect whose startConnect is still queued.
            if (!c.connectPending || self->generation_ != c.gen ||
                self->state() == StreamState::Disconnected) {
                return;
            }
            ++self->generation_;
            self->setState(StreamState::Disconnected);
            self->authenticated_ = false;
        }
        if (c.transport) c.transport->close(false);
        c.dropConnection(self->mutex_);
        self->notify([](StreamDelegate& d, Stream& s) { d.didDisconnect(s, std::nullopt); });
        // The connect comes last because it refuses to run unless the state is Disconnected, and
        // it takes mutex_ itself, which must be free by now.
        self->connect(timeout);
    });
}

void Stream::disconnectWithError(Error error) {
    queue_.async([self = shared_from_this(), error = std::move(error)] {
        // Applies to whichever connection is live when this runs. If the numbers differ, that
        // connection has ended or a newer one hasn't started yet, and the error belongs to
        // neither.
        if (self->generation_ != self->impl_->gen) return;
        self->closeWithError(error, false);
    });
}

void Stream::disconnectWithError(Error error, uint64_t connection) {
    queue_.async([self = shared_from_this(), error = std::move(error), connection] {
        // Unlike the overload without a number, this leaves a later connection alone when the one
        // the caller meant is already gone.
        if (self->generation_ != connection || self->impl_->gen != connection) return;
        self->closeWithError(error, false);
    });
}

void Stream::disconnectAfterSending() {
    // The queue is serial, so elements passed to send before this call are written before the
    // stream closes.
    queue_.async([self = shared_from_this()] {
        if (self->generation_ != self->impl_->gen) return;
        self->closeWithError(std::nullopt, true);
    });
}

void Stream::closeWithError(std::optional<Error> error, bool afterWrites) {
    auto s = state();
    if (s == StreamState::Disconnected) return;
    if (impl_->transport) {
        // While resolving or connecting no stream header has gone out, so there is nothing to end.
        if (afterWrites && s != StreamState::Resolving && s != StreamState::Connecting) {
            writeRaw("</stream:stream>");
        }
        // The transport is looked at again because writeRaw can itself end the connection when
        // deflating fails. endConnection below then finds the state Disconnected and returns, so
        // listeners hear of one disconnect, with the first error.
        if (impl_->transport) impl_->transport->close(afterWrites);
    }
    endConnection(std::move(error));
}

void Stream::endConnection(std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        // Lets each connection end once. Raising generation_ below makes the two numbers differ
        // until the next startConnect, so a second close or a late onClosed has no effect.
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
    // Counted before inflating, so this is the number of bytes received from the transport, not
    // the size of the XML.
    bytesReceived_ += data.size();
    impl_->lastActivity = dispatch::clock().now();
    lastReceived_ = impl_->lastActivity.time_since_epoch().count();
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
    // Kept to tell whether a handler swapped the parser. The pointer test must stay first in the
    // loop condition: after a restart p is dangling, and calling next on it would touch freed
    // memory.
    XmlStreamParser* p = impl_->parser.get();
    p->feed(data);
    XmlStreamParser::Event ev;
    // A handler may restart the stream (a new parser) or end the connection (none).
    while (impl_->parser.get() == p && gen == generation_ && p->next(ev)) {
        // A break leaves only the switch. After closeWithError it is the changed generation_ that
        // stops the loop, so remaining events of a closed stream are not handled.
        switch (ev.kind) {
            case XmlStreamParser::Event::Kind::StreamStart: {
                auto version = ev.element->attributeOr("version");
                // strtod gives 0 for text that isn't a number, so an unreadable version is refused
                // like \"0.9\", while \"1.0\" passes.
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
                // The error must be written before closeWithError, which ends the connection;
                // passing true there lets the pending writes go out first.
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
            // The condition is the name of the first child in the stream errors namespace;
            // \"text\" shares that namespace but is only a description, so it is skipped.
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
    // Before the stream is Connected, even an element that looks like a stanza belongs to the
    // negotiation and does not reach the listeners.
    if (state() == StreamState::Connected) {
        dispatchStanza(e);
    } else {
        impl_->negotiation.handle(e);
    }
}

// --- negotiation (StreamNegotiation.cpp) -----------------------------------------------------

bool Stream::authenticate(const std::string& password, Error* error) {
    return impl_->negotiation.authenticate(password, error);
}

bool Stream::registerWithPassword(const std::string& password, Error* error) {
    return impl_->negotiation.registerWithPassword(password, error);
}

bool Stream::supportsInBandRegistration() const {
    return impl_->negotiation.supportsInBandRegistration();
}

// --- stanzas ----------------------------------------------------------------------------------

void Stream::dispatchStanza(const ElementPtr& e) {
    // A sender that cannot be read (an empty resource, one that fails its profile) names nobody:
    // no listener may act on such a stanza, nor answer it. An empty "from" is the server's, as a
    // missing one is.
    if (!e->attributeOr("from").empty() && !stanza::from(*e)) {
        log().warn("{} from an unreadable address dropped", e->localName());
        return;
    }
    if (stanza::isIq(*e)) {
        // Results and errors are answers themselves, so they go to the listeners without any reply
        // being sent, whatever didReceiveIq returns.
        if (!stanza::isGet(*e) && !stanza::isSet(*e)) {
            notify([e](StreamDelegate& d, Stream& s) { d.didReceiveIq(s, e); });
            return;
        }
        // A request nobody handles gets service-unavailable, once every listener has answered.
        auto listeners = delegates_.live();
        // Listeners answer on their own queues in any order, hence the atomics. With three
        // listeners, remaining goes 3, 2, 1, 0, and whoever reaches 0 decides; if one of them
        // returned true, no error is sent.
        struct Tally {
            std::atomic<std::size_t> remaining;
            std::atomic<bool> handled{false};
        };
        auto tally = std::make_shared<Tally>();
        tally->remaining = listeners.size();
        auto self = shared_from_this();
        auto gen = generation_.load();
        auto finish = [self, e, gen] {
            // The listeners may take long to answer, and the error must not go out on a later
            // connection that never saw the request.
            if (gen != self->generation_) return;
            self->sendNow(stanza::makeIqError(*e, "service-unavailable"));
        };
        if (listeners.empty()) {
            finish();
            return;
        }
        for (auto& [d, q] : listeners) {
            q.async([d = d, self, e, tally, finish] {
                // handled has to be set before the count drops; otherwise the last listener could
                // see 0 remaining and miss that another one took the request.
                if (d->didReceiveIq(*self, e)) tally->handled = true;
                if (--tally->remaining == 0 && !tally->handled) self->queue_.async(finish);
            });
        }
        return;
    }
    if (stanza::isMessage(*e)) {
        // Every copy of the pointer the listeners get holds the transport's reading back (see
        // Transport): the stream reads no further while a window of messages is still in use.
        ElementPtr held = e;
        if (impl_->transport) {
            struct Held {
                ElementPtr element;
                Transport::ReadHold hold;
            };
            auto h = std::make_shared<Held>(Held{e, impl_->transport->holdStanza()});
            // This pointer refers to the element but shares ownership of the whole Held, so the
            // hold is released when the last copy is dropped.
            held = ElementPtr(h, h->element.get());
        }
        notify([held](StreamDelegate& d, Stream& s) { d.didReceiveMessage(s, held); });
    } else if (stanza::isPresence(*e)) {
        notify([e](StreamDelegate& d, Stream& s) { d.didReceivePresence(s, e); });
    }
}

void Stream::send(ElementPtr element) {
    if (!element) return;
    queue_.async([self = shared_from_this(), element] { self->sendNow(element); });
}

void Stream::send(ElementPtr element, uint64_t connection) {
    if (!element) return;
    queue_.async([self = shared_from_this(), element, connection] {
        // Compared on the stream's queue, where connections begin and end.
        if (connection != self->generation_) return self->failToSend(element);
        self->sendNow(element);
    });
}

void Stream::sendSensitive(ElementPtr element) {
    if (!element) return;
    // The flag only keeps the text out of the log; the element otherwise takes the same path as in
    // send.
    queue_.async([self = shared_from_this(), element] { self->sendNow(element, true); });
}

void Stream::sendNow(ElementPtr e, bool sensitive) {
    // The kinds are the interceptors' mask bits.
    enum : unsigned {
        Iq = StreamDelegate::kOutgoingIq,
        Message = StreamDelegate::kOutgoingMessage,
        Presence = StreamDelegate::kOutgoingPresence,
        Other = 0
    } kind = stanza::isIq(*e)         ? Iq
             : stanza::isMessage(*e)  ? Message
             : stanza::isPresence(*e) ? Presence
                                      : Other;
    // Stanzas are not stored for later: before the stream is Connected they fail at once.
    if (state() != StreamState::Connected) return failToSend(e);
    if (kind != Other) {
        for (auto& [d, q] : delegates_.live()) {
            if (!(d->interceptedOutgoingStanzas() & kind)) continue;
            StreamDelegate& ref = *d;
            // Waits for each interceptor in turn, because the next one must see the element as the
            // previous one left it. This blocks the stream's queue, so an interceptor must not
            // wait for that queue.
            q.sync([&] {
                if (kind == Iq) e = ref.willSendIq(*this, e);
                if (kind == Message) e = ref.willSendMessage(*this, e);
                if (kind == Presence) e = ref.willSendPresence(*this, e);
            });
            // An interceptor drops a stanza by returning null. Nothing is written then, and
            // neither a sent nor a failed notice follows.
            if (!e) return;
        }
    }
    writeElement(e, sensitive);
    if (kind == Iq) notify([e](StreamDelegate& d, Stream& s) { d.didSendIq(s, e); });
    if (kind == Message) notify([e](StreamDelegate& d, Stream& s) { d.didSendMessage(s, e); });
    if (kind == Presence) notify([e](StreamDelegate& d, Stream& s) { d.didSendPresence(s, e); });
}

// Elements other than the three stanza kinds have no failure notice and are dropped silently.
void Stream::failToSend(const ElementPtr& e) {
    Error err{errors::kStreamDomain, errors::kNotConnected, "The stream is not connected."};
    if (stanza::isIq(*e)) {
        notify([e, err](StreamDelegate& d, Stream& s) { d.didFailToSendIq(s, e, err); });
    } else if (stanza::isMessage(*e)) {
        notify([e, err](StreamDelegate& d, Stream& s) { d.didFailToSendMessage(s, e, err); });
    } else if (stanza::isPresence(*e)) {
        notify([e, err](StreamDelegate& d, Stream& s) { d.didFailToSendPresence(s, e, err); });
    }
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
        // Fetched through mutex_ because setCompression may replace the object from another
        // thread; the local pointer keeps it in use until the data is deflated.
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
    // Writing counts as activity, so a stream that keeps sending needs no keep-alive.
    impl_->lastActivity = dispatch::clock().now();
    impl_->transport->write(std::move(data));
}

void Stream::scheduleKeepAlive() {
    auto interval = keepAliveInterval();
    // A new token voids any timer already waiting, so at most one is effective. It is raised
    // before the early return so that a zero interval also stops the running timer.
    auto token = ++impl_->keepAliveToken;
    if (interval <= Duration::zero() || !impl_->transport) return;
    auto due = impl_->lastActivity + interval;
    auto now = dispatch::clock().now();
    // With a 60 s interval, last activity at second 100 and a call at second 130, this waits 30 s.
    // Had data passed at second 150, the timer would find 10 s of idling, send nothing and wait
    // until second 210.
    auto wait = due > now ? due - now : Duration::zero();
    auto gen = impl_->gen;
    queue_.after(wait, [w = weak_from_this(), token, gen] {
        auto s = w.lock();
        if (!s || token != s->impl_->keepAliveToken || gen != s->generation_) return;
        auto idle = dispatch::clock().now() - s->impl_->lastActivity;
        // Whitespace between stanzas is ignored by XMPP peers. writeRaw renews lastActivity, so
        // the next timer waits a full interval.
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
        // Only a weak reference is kept, so the caller must keep the module alive. Registering the
        // same module twice has no effect and sends no second notice.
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
            // Entries whose module has already been destroyed are swept out along the way, without
            // a notice.
            if (!m || m.get() == module) {
                // The strong reference keeps the module alive until the listeners have been told.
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
        // Destroyed modules are left out, and the returned pointers keep the others alive for the
        // caller.
        if (auto s = m.lock()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace platform::xmpp
