/*
 * Builds, wires up and takes down the chat stream a login runs on, and turns what that stream
 * reports into manager calls that carry the login's ticket. A set-up tears the former stream down,
 * configures a new one with its modules, stores them under streamLock_, and registers for
 * callbacks last. Events arrive on "xmpp_queue" and must match the current stream and ticket
 * before they change anything. The session's work hangs on nested scopes, one for the session and
 * one for its connection or the drop after it, which are swapped under streamLock_ and closed once
 * it is released.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"

#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Point.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/xmpp/Stanza.h"

using platform::dispatch::Queue;
using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Stream;
namespace xmpp = platform::xmpp;

namespace {
constexpr const char* kXmppQueueLabel = "xmpp_queue";
constexpr const char* kCaFileKey = "TALVANE_CHAT_CA_FILE";
constexpr const char* kAllowPlainKey = "TALVANE_ALLOW_PLAIN_CHAT";
// Its address is what counts, as the key of the queue's tag; the value 0 is not read.
constexpr int kQueueTagKey = 0;
}  // namespace

// Receives the stream's and the reconnect module's callbacks on "xmpp_queue" for the manager.
// Each is matched to the session whose stream raised it: a late callback of a replaced session's
// stream (queued before its listener was removed) changes nothing and answers nobody.
class XMPPManager::Listener : public xmpp::StreamDelegate, public xmpp::ReconnectDelegate {
  public:
    explicit Listener(XMPPManager* m) : m_(m) {}
    void didConnect(Stream& s) override {
        deliver(s, [&](uint64_t t) { m_->xmppStreamDidConnect(t); });
    }
    void didAuthenticate(Stream& s) override {
        deliver(s, [&](uint64_t t) { m_->xmppStreamDidAuthenticate(t); });
    }
    void didNotAuthenticate(Stream& s, const ElementPtr& e) override {
        deliver(s, [&](uint64_t t) { m_->xmppStreamDidNotAuthenticate(t, e); });
    }
    void didRegister(Stream& s) override {
        // The registration handlers take no ticket, so the check in deliver is all that ties them
        // to the current session.
        deliver(s, [&](uint64_t) { m_->xmppStreamDidRegister(); });
    }
    void didNotRegister(Stream& s, const ElementPtr& e) override {
        deliver(s, [&](uint64_t) { m_->xmppStreamDidNotRegister(e); });
    }
    // Applied to whichever stream asks, without the session check. The name expected of the server
    // is the domain of the account, not the host name dialled, which may be a numeric address;
    // with no account address yet, peerName stays as it was.
    void willSecure(Stream& s, xmpp::TlsSettings& settings) override {
        if (!s.myJid().empty()) settings.peerName = s.myJid().domain();
        std::lock_guard l(m_->streamLock_);
        if (m_->customCertEvaluation_) settings.manualTrustEvaluation = true;
    }
    bool wantsTrustEvaluation() const override {
        std::lock_guard l(m_->streamLock_);
        return m_->customCertEvaluation_;
    }
    void didReceiveTrust(Stream& s, std::shared_ptr<xmpp::TrustContext> trust,
                         std::function<void(bool)> completion) override {
        bool current = false;
        // Relies on deliver running the function before it returns: `current` is a local captured
        // by reference. The completion is answered on both paths, so a replaced stream is refused
        // instead of left waiting.
        deliver(s, [&](uint64_t) { current = true; });
        // A replaced session's stream goes no further.
        if (!current) return completion(false);
        m_->trustEvaluation(std::move(trust), std::move(completion));
    }
    void didReceiveError(Stream& s, const ElementPtr& e) override {
        deliver(s, [&](uint64_t t) { m_->xmppStreamDidReceiveError(t, e); });
    }
    bool didReceiveIq(Stream& s, const ElementPtr& iq) override {
        // Stays false for a replaced stream, whose request is then reported as not handled.
        bool handled = false;
        deliver(s, [&](uint64_t) { handled = m_->xmppStreamDidReceiveIq(iq); });
        return handled;
    }
    void didReceiveMessage(Stream& s, const ElementPtr& e) override {
        deliver(s, [&](uint64_t) { m_->xmppStreamDidReceiveMessage(e); });
    }
    void didReceivePresence(Stream& s, const ElementPtr& e) override {
        deliver(s, [&](uint64_t t) { m_->xmppStreamDidReceivePresence(t, e); });
    }
    void didSendPresence(Stream& s, const ElementPtr& e) override {
        // The handler takes a reference, so an empty pointer has to stop here.
        if (e) deliver(s, [&](uint64_t) { m_->noteSentPresence(*e); });
    }
    void didDisconnect(Stream& s, const std::optional<xmpp::Error>& e) override {
        deliver(s, [&](uint64_t t) { m_->xmppStreamDidDisconnect(t, e); });
    }
    void didDetectAccidentalDisconnect(xmpp::Reconnect& r) override {
        deliver(r, [&](uint64_t) { m_->xmppReconnectDidDetectAccidentalDisconnect(); });
    }

  private:
    // Runs `f` at most once and on the calling thread, before returning. No lock is held while it
    // runs, so a newer login may take over meanwhile; handlers that act on the session get the
    // ticket to compare again.
    template <class Source, class F>
    void deliver(const Source& source, F f) {
        platform::dispatch::passPoint(kStreamEventPoint);
        if (auto ticket = m_->ticketOfCurrentStream(source)) f(*ticket);
    }
    // Not owned. The manager's destructor removes this listener and then drains the queue, so that
    // no callback finds the pointer dangling.
    XMPPManager* m_;
};

XMPPManager& XMPPManager::sharedInstance() {
    // Deliberately without a matching delete: the instance lives until the process ends, so no
    // static destructor takes the stream down at exit. With a null configuration, config() asks
    // the info center at each call.
    static XMPPManager* instance = new XMPPManager(nullptr);
    return *instance;
}

std::unique_ptr<XMPPManager> XMPPManager::createIsolated(TLSDKConfigInfoPtr config) {
    // make_unique cannot be used here, as the constructor is private.
    return std::unique_ptr<XMPPManager>(new XMPPManager(std::move(config)));
}

XMPPManager::XMPPManager(TLSDKConfigInfoPtr config)
    : config_(std::move(config)),
      xmppQueue_(Queue::serial(kXmppQueueLabel)),
      queueTag_(std::make_shared<int>(0)),
      listener_(std::make_shared<Listener>(this)),
      groupListener_(makeGroupListener()),
      buddyListener_(makeBuddyListener()) {
    // The tag is an object of this manager alone. Several managers have queues with the same
    // label, and comparing tags tells this one's queue from another's.
    xmppQueue_.setSpecific(&kQueueTagKey, queueTag_);
    // `this->` is needed: the parameter hides the method of the same name and has already been
    // moved from. The setting is read once, so enabling calls later does not create the lock and
    // the list, which exist together or not at all.
    if (this->config()->enableCallService()) {
        callSessionsLock_ = std::make_unique<std::recursive_mutex>();
        callSessions_.emplace();
    }
    auto& info = platform::foundation::Bundle::main();
    // A value that is not text is ignored and leaves the path empty.
    if (auto ca = info.objectForInfoDictionaryKey(kCaFileKey); ca && ca->is_string()) {
        security_.caFile = ca->get<std::string>();
    }
    if (auto plain = info.objectForInfoDictionaryKey(kAllowPlainKey)) {
        security_.allowPlainStream = TLSDKConfigInfo::boolValue(*plain);
    }
}

// To be run off "xmpp_queue": the plain sync below, unlike onXmppQueueSync, does not check whether
// it is already there and would wait for itself. The listeners go first, so that the drain is not
// followed by new callbacks.
XMPPManager::~XMPPManager() {
    teardownStream();
    // Work still queued must not reach a manager that is gone.
    xmppQueue_.sync([] {});
}

TLSDKConfigInfoPtr XMPPManager::config() const {
    if (config_) return config_;
    return TLSDKInfoCenter::sharedInstance().configInfo();
}

std::string XMPPManager::chatHost() const {
    return config()->chatHost().value_or("");
}

std::shared_ptr<TLDBManager> XMPPManager::db() const {
    std::lock_guard l(settingsLock_);
    return db_ ? db_ : TLDBManager::sharedInstance();
}

void XMPPManager::setConnectionTypeProvider(std::function<TLConnectionType()> provider) {
    std::lock_guard l(settingsLock_);
    connectionType_ = std::move(provider);
}

// Takes effect at the next stream set-up, which copies these settings; a stream already made keeps
// the ones it got.
void XMPPManager::setStreamSecurity(StreamSecurity security) {
    std::lock_guard l(settingsLock_);
    security_ = std::move(security);
}

void XMPPManager::setDBManager(std::shared_ptr<TLDBManager> db) {
    std::lock_guard l(settingsLock_);
    db_ = std::move(db);
}

void XMPPManager::addDelegate(const std::shared_ptr<XMPPDelegate>& delegate,
                              std::optional<Queue> queue) {
    std::lock_guard l(delegatesLock_);
    delegates_.add(delegate, queue.value_or(Queue::main()));
}

void XMPPManager::removeDelegate(const XMPPDelegate* delegate) {
    if (!delegate) return;
    std::lock_guard l(delegatesLock_);
    delegates_.remove(delegate);
}

// The returned pointer keeps the stream alive even if a tear-down follows at once. Callers take it
// once and work on that copy, since a second call may give another stream or none.
std::shared_ptr<Stream> XMPPManager::xmppStream() const {
    std::lock_guard l(streamLock_);
    return xmppStream_;
}

std::shared_ptr<xmpp::Reconnect> XMPPManager::xmppReconnect() const {
    std::lock_guard l(streamLock_);
    return xmppReconnect_;
}

// Work asked from the queue itself runs directly, because waiting for a serial queue from within
// it would never end. Either way it has finished on return, so callers may capture locals by
// reference.
void XMPPManager::onXmppQueueSync(const platform::dispatch::Work& w) {
    if (Queue::currentSpecific(&kQueueTagKey) == queueTag_) {
        w();
    } else {
        xmppQueue_.sync(w);
    }
}

int64_t XMPPManager::keepAliveIntervalSeconds() const {
    auto cfg = config();
    TLConnectionType type = TLConnectionTypeNone;
    {
        std::lock_guard l(settingsLock_);
        // The provider is called with settingsLock_ held, and that lock is not recursive: it must
        // not call back into this manager's settings or interval methods.
        if (connectionType_) type = connectionType_();
    }
    // Without a provider the type is None, which uses the WIFI interval like every type but WWAN.
    // A ping of 60 gives 4 * 60 - 20 = 220 seconds; a ping of 5 gives 0, which turns the
    // keep-alive off.
    int64_t ping = type == TLConnectionTypeWWAN ? cfg->pingIntervalWWAN() : cfg->pingIntervalWIFI();
    return 4 * ping - 20;
}

int64_t XMPPManager::livenessIntervalSeconds() const {
    // The configured ping interval, read back from the keep-alive made of it.
    const int64_t ping = (keepAliveIntervalSeconds() + 20) / 4;
    return ping > 0 ? ping : kDefaultLivenessSeconds;
}

void XMPPManager::applyKeepAlive() {
    auto stream = xmppStream();
    if (!stream) return;
    int64_t secs = keepAliveIntervalSeconds();
    stream->setKeepAliveInterval(secs > 0 ? std::chrono::seconds(secs)
                                          : platform::dispatch::Duration::zero());
    // A connection quiet for a ping interval is asked for a sign of life; one that gives none
    // within the ping's time-out is replaced. Whitespace alone never shows a stalled line.
    std::lock_guard l(streamLock_);
    // Takes settingsLock_ inside streamLock_. Code holding settingsLock_ must therefore not ask
    // for streamLock_, or two threads could wait for each other.
    if (ping_) ping_->setInterval(std::chrono::seconds(livenessIntervalSeconds()));
}

void XMPPManager::setupStreamWithIPAddress(const std::string& host) {
    teardownStream();
    // Bound to the log-in it is set up for: its callbacks answer that log-in, or nobody.
    const uint64_t ticket = sessionTicket();
    auto cfg = config();
    StreamSecurity security;
    {
        std::lock_guard l(settingsLock_);
        security = security_;
    }
    auto stream = Stream::create();
    // Turning SSL off still allows TLS. Whether a login may go on without it is decided
    // separately, by allowPlainStream below.
    stream->setStartTlsPolicy(cfg->usingSSL() ? xmpp::StartTlsPolicy::Preferred
                                              : xmpp::StartTlsPolicy::Allowed);
    stream->setAllowsAuthenticationWithoutTls(security.allowPlainStream);
    xmpp::TlsSettings tls;
    tls.caFile = security.caFile;
    stream->setTlsSettings(tls);
    stream->setHostName(host);
    stream->setHostPort(static_cast<uint16_t>(cfg->chatHostPort()));
    auto compression = std::make_shared<XMPPStreamCompression>(cfg->enableXMPPCompression());
    stream->setCompression(compression);

    // The modules are attached while the stream is still a local. Until it is stored below,
    // ticketOfCurrentStream does not recognise it, so an early event could not act on a half-built
    // session.
    auto reconnect = std::make_shared<xmpp::Reconnect>(xmppQueue_);
    reconnect->setConnectTimeout(kLoginConnectTimeout);
    reconnect->activate(stream);
    attachBuddyModules(stream);
    // The room module gets a function instead of a record, so that it can read the configuration
    // in force at the time it asks.
    auto muc = XMPPMUC::create(xmppQueue_, [this] { return config(); });
    muc->activate(stream);
    // The storage is shared across streams: a tear-down lets go of the manager's reference, not of
    // what was learnt.
    auto capabilitiesStorage = xmpp::MemoryCapabilitiesStorage::sharedInstance();
    auto capabilities = std::make_shared<xmpp::Capabilities>(capabilitiesStorage, xmppQueue_);
    capabilities->setAutoFetchHashedCapabilities(true);
    capabilities->setAutoFetchNonHashedCapabilities(false);
    capabilities->activate(stream);
    auto ping = std::make_shared<xmpp::Ping>(xmppQueue_);
    ping->activate(stream);
    setupJingle(stream);
    {
        // Stream, ticket and scopes change in one hold of the lock, so that no reader pairs the
        // new stream with the former login's ticket or scope. Connection 0 means that none has
        // been authenticated yet.
        std::lock_guard l(streamLock_);
        xmppStream_ = stream;
        streamTicket_ = ticket;
        sessionScope_ = platform::dispatch::Scope::open();
        connectionScope_.reset();
        scopeConnection_ = 0;
        dropScope_.reset();
        xmppReconnect_ = reconnect;
        xmppMuc_ = muc;
        xmppCapabilitiesStorage_ = capabilitiesStorage;
        xmppCapabilities_ = capabilities;
        ping_ = ping;
        compression_ = compression;
        idTracker_ = std::make_shared<xmpp::IdTracker>(xmppQueue_, stream);
        customCertEvaluation_ = true;
    }
    {
        // The list may be another account's now. Marking it unknown makes a change read it from
        // the server first.
        std::lock_guard l(buddyListLock_);
        blockedBuddyJIDs_.reset();
        blockListKnown_ = false;
    }
    {
        // The block list's module comes after the keep-alive, as the set-up's order has it.
        auto privacy = std::make_shared<xmpp::Privacy>(xmppQueue_);
        privacy->activate(stream);
        std::lock_guard l(streamLock_);
        xmppPrivacy_ = privacy;
    }
    // Both calls work on the stored members, not the locals, and so must follow the blocks above.
    applyKeepAlive();
    registerNotifications();
}

// May be called with no stream or twice in a row: the pointers are then null and their steps are
// skipped. streamTicket_ and sessionScope_ stay, so sessionScope() goes on answering with the
// closed scope of the ended session.
void XMPPManager::teardownStream() {
    // The session's work ends first: nothing of it goes on, or waits, once its stream is gone.
    endSessionWork();
    unregisterNotifications();
    std::shared_ptr<Stream> stream;
    std::shared_ptr<xmpp::Reconnect> reconnect;
    std::shared_ptr<xmpp::Ping> ping;
    std::shared_ptr<xmpp::IdTracker> tracker;
    std::shared_ptr<XMPPMUC> muc;
    std::shared_ptr<xmpp::Capabilities> capabilities;
    std::shared_ptr<XMPPRoster> roster;
    std::shared_ptr<xmpp::Privacy> privacy;
    {
        // Moved into locals so that the lock is free before the wait for "xmpp_queue" below.
        // Callbacks on that queue take streamLock_ themselves, and waiting for them while holding
        // it would deadlock.
        std::lock_guard l(streamLock_);
        roster = std::move(xmppRoster_);
        xmppRosterStorage_.reset();
        privacy = std::move(xmppPrivacy_);
        stream = std::move(xmppStream_);
        reconnect = std::move(xmppReconnect_);
        muc = std::move(xmppMuc_);
        capabilities = std::move(xmppCapabilities_);
        xmppCapabilitiesStorage_.reset();
        ping = std::move(ping_);
        tracker = std::move(idTracker_);
        compression_.reset();
    }
    teardownJingle();
    onXmppQueueSync([&] {
        if (privacy) privacy->deactivate();
        if (capabilities) capabilities->deactivate();
        if (muc) muc->deactivate();
        if (roster) roster->deactivate();
        // Detached before the stream closes below, so that it is not there to take this intended
        // end for a drop and connect again.
        if (reconnect) reconnect->deactivate();
        if (ping) ping->deactivate();
        // Closed as a session ends, never dropped: its closing tag, then the secured
        // connection's own end, so that the server sees an orderly end.
        if (stream) stream->disconnectAfterSending();
        if (tracker) tracker->removeAll();
    });
    // The closing tag is with the connection once the stream's queue has run its close; off
    // "xmpp_queue", which the stream's queue may itself wait for.
    if (stream && Queue::currentSpecific(&kQueueTagKey) != queueTag_) stream->queue().sync([] {});
}

std::optional<XMPPSessionScope> XMPPManager::workScope() const {
    std::lock_guard l(streamLock_);
    if (!xmppStream_ || !sessionScope_) return std::nullopt;
    // Tried from the narrowest scope to the widest. Only a connection's scope carries a connection
    // number; the 0 of the others can never match the room hold (holdsFor). The session's scope is
    // returned even when closed, so work asked after the session's end belongs to something
    // already over.
    if (connectionScope_ && connectionScope_->isOpen())
        return XMPPSessionScope{streamTicket_, xmppStream_, scopeConnection_, connectionScope_};
    if (dropScope_ && dropScope_->isOpen())
        return XMPPSessionScope{streamTicket_, xmppStream_, 0, dropScope_};
    return XMPPSessionScope{streamTicket_, xmppStream_, 0, sessionScope_};
}

std::shared_ptr<platform::dispatch::Scope> XMPPManager::sessionScope() const {
    std::lock_guard l(streamLock_);
    return sessionScope_;
}

std::optional<uint64_t> XMPPManager::ticketOfCurrentStream(const Stream& stream) const {
    uint64_t ticket = 0;
    {
        std::lock_guard l(streamLock_);
        // Compares identity only. The lock is released before sessionTicket() takes ticketLock_,
        // so the two are not nested here. For example, a stream set up for ticket 3 is refused as
        // soon as the session's ticket is 4.
        if (xmppStream_.get() != &stream) return std::nullopt;
        ticket = streamTicket_;
    }
    // A session asked for meanwhile owns what comes next, though its stream is not set up yet.
    if (ticket != sessionTicket()) return std::nullopt;
    return ticket;
}

std::optional<uint64_t> XMPPManager::ticketOfCurrentStream(const xmpp::Reconnect& reconnect) const {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard l(streamLock_);
        // Module and stream are read in one hold, so they belong together. If the stream is
        // replaced right after, the second look fails on its address.
        if (xmppReconnect_.get() != &reconnect) return std::nullopt;
        stream = xmppStream_;
    }
    return stream ? ticketOfCurrentStream(*stream) : std::nullopt;
}

bool XMPPManager::isFromCurrentSession(const xmpp::Module& module) const {
    auto stream = module.stream();
    return stream && ticketOfCurrentStream(*stream).has_value();
}

std::optional<XMPPSessionScope> XMPPManager::scopeOfEventOn(const xmpp::Module& module) const {
    auto stream = module.stream();
    const auto ticket = stream ? ticketOfCurrentStream(*stream) : std::nullopt;
    if (!ticket) return std::nullopt;
    // A session set up since the look above is not the event's.
    auto work = workScope();
    if (!work || work->ticket != *ticket) return std::nullopt;
    return work;
}

void XMPPManager::endSessionWork(uint64_t through) {
    std::shared_ptr<platform::dispatch::Scope> session, connection;
    {
        std::lock_guard l(streamLock_);
        // Leaves a later login alone: with `through` 4, a stream set up for ticket 5 keeps its
        // work. The default ends the work whatever the ticket.
        if (streamTicket_ > through) return;
        // Copied, while the connection's scope is moved out: the session's must remain readable as
        // closed, the connection's must no longer be offered to new work.
        session = sessionScope_;
        connection = std::move(connectionScope_);
        dropScope_.reset();  // closes with the session's
    }
    // Outside the lock: the endings wake waits that may take it.
    if (session) session->close();
    if (connection) connection->close();
}

std::optional<XMPPSessionScope> XMPPManager::openConnectionScope(uint64_t ticket,
                                                                uint64_t connection) {
    std::shared_ptr<platform::dispatch::Scope> previous, drop;
    std::optional<XMPPSessionScope> opened;
    {
        std::lock_guard l(streamLock_);
        if (streamTicket_ != ticket || !sessionScope_ || !xmppStream_) return std::nullopt;
        // The new scope is in place before the previous one and the drop's are closed, so a caller
        // that asks again as its work ends lands on this connection.
        previous = std::exchange(connectionScope_, sessionScope_->child());
        drop = std::move(dropScope_);
        // Read after the connection got in: should it have ended already, the number names no
        // connection, and nothing of the scope's work goes out.
        scopeConnection_ = connection;
        opened = XMPPSessionScope{ticket, xmppStream_, scopeConnection_, connectionScope_};
    }
    if (previous) previous->close();
    // The drop is over: what was asked during it ends now (its caller may ask again on this one).
    if (drop) drop->close();
    return opened;
}

void XMPPManager::endConnectionWork() {
    std::shared_ptr<platform::dispatch::Scope> connection;
    {
        std::lock_guard l(streamLock_);
        connection = std::move(connectionScope_);
        // Made only when an authenticated connection was lost, and kept if there is one: further
        // failed attempts during the same drop do not end the work waiting in it. It exists before
        // the connection's scope closes, so work asked again at that moment finds it.
        if (connection && sessionScope_ && !dropScope_) dropScope_ = sessionScope_->child();
    }
    if (connection) connection->close();
}

void XMPPManager::registerNotifications() {
    // Removing first keeps a repeated call from adding the listeners twice, which would deliver
    // each event twice.
    unregisterNotifications();
    std::lock_guard l(streamLock_);
    if (xmppStream_) xmppStream_->addDelegate(listener_, xmppQueue_);
    if (xmppReconnect_) xmppReconnect_->addDelegate(listener_, xmppQueue_);
    if (xmppMuc_) xmppMuc_->addDelegate(groupListener_, xmppQueue_);
    registerBuddyNotifications();
    registerCallNotifications();
}

void XMPPManager::unregisterNotifications() {
    std::lock_guard l(streamLock_);
    unregisterBuddyNotifications();
    if (xmppMuc_) xmppMuc_->removeDelegate(groupListener_.get());
    unregisterCallNotifications();
    if (xmppReconnect_) xmppReconnect_->removeDelegate(listener_.get());
    if (xmppStream_) xmppStream_->removeDelegate(listener_.get());
}

std::string XMPPManager::statusText(int status) {
    switch (status) {
        case 0:
            return "unavailable";
        case 2:
            return "Away";
        case 3:
            return "Busy";
        case 4:
            return "Invisible";
        // Takes 1 and every number not listed above.
        default:
            return "Online";
    }
}

void XMPPManager::changeStatus(int status) {
    auto stream = xmppStream();
    if (!stream) return;
    // The presence has no type, so even status 0 travels as text alone and does not sign the
    // account off.
    auto presence = Element::make("presence");
    presence->addChild("status", {}, statusText(status));
    stream->send(presence);
}

bool XMPPManager::isSentFromMyself(const XMPPChatdata& chat) const {
    auto stream = xmppStream();
    if (!stream) return false;
    // In a group chat the sender is held apart from fromJid. The comparison is of whole texts, so
    // an address with a resource does not count as the account's own.
    const std::string& sender = chat.isGroup() ? chat.groupSenderJid() : chat.fromJid();
    return stream->myJid().bare() == sender;
}

TLErrorPtr XMPPManager::errorWithXMPPMessage(const ElementPtr& message) {
    if (!message || xmpp::stanza::type(*message) != "error") return nullptr;
    auto error = message->child("error");
    if (!error) return nullptr;
    int64_t code = error->attributeInt("code", 0);
    // A code beyond 32 bits becomes 0, like a missing one, because the cast could turn it into a
    // different valid code: 4294967700 would come out as 404.
    if (code < INT32_MIN || code > INT32_MAX) code = 0;
    auto text = error->child("text");
    return TLError::errorWithCode(static_cast<int>(code), text ? text->text() : std::string());
}

uint64_t XMPPManager::numberOfBytesSent() const {
    auto s = xmppStream();
    // The count is the current stream's, so it can fall, to 0 when there is none; a running total
    // has to be kept by the caller.
    return s ? s->numberOfBytesSent() : 0;
}

uint64_t XMPPManager::numberOfBytesReceived() const {
    auto s = xmppStream();
    return s ? s->numberOfBytesReceived() : 0;
}

void XMPPManager::_clearLoginInfo() {
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    info.remove(kTLLoginInfoJid);
    info.remove(kTLLoginInfoPassword);
    info.remove(kTLLoginInfoResource);
    info.remove(kTLLoginInfoLastLoginTime);
    {
        // The window of recent messages goes too, so that the next login's chats are not taken for
        // copies of this one's.
        std::lock_guard l(lastMessagesLock_);
        lastMessages_.clear();
    }
    // The stream itself stays; its events stop reaching the manager until registerNotifications
    // runs again, as the next set-up does.
    unregisterNotifications();
}

std::string XMPPManager::ownAccount() const {
    auto s = xmppStream();
    return s ? s->myJid().bare() : std::string();
}
