// Calls: the Jingle module's signalling turned into call sessions. An incoming call is accepted at
// once, but only from a full address of an account of this service, while no other call runs;
// every later request must name a session this account knows and come from its peer.
#include <algorithm>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "platform/foundation/Log.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
namespace xmpp = platform::xmpp;

namespace {

// Listeners get one of these with each status change. kReasonNone goes with calling, incoming and
// accepted; endCall passes kReasonEnded whatever ended the call, so the reason does not tell a
// time-out from a refusal.
constexpr int kReasonNone = 0;
constexpr int kReasonEnded = 1;

auto log() {
    return platform::foundation::logger("call");
}

// An <error/> of the type holding the conditions, each in its namespace.
ElementPtr errorElement(std::string_view type,
                        std::initializer_list<std::pair<const char*, const char*>> conditions) {
    auto error = Element::make("error");
    error->setAttribute("type", type);
    for (const auto& [name, ns] : conditions) error->addChild(name, ns);
    return error;
}

ElementPtr busyError() {
    return errorElement("wait", {{"resource-constraint", kStanzaErrorNamespace}});
}
ElementPtr forbiddenError() {
    return errorElement("auth", {{"forbidden", kStanzaErrorNamespace}});
}
ElementPtr badRequestError() {
    return errorElement("cancel", {{"bad-request", kStanzaErrorNamespace}});
}
// Two conditions: a general one that any XMPP client can read, and the Jingle one that names the
// cause. The same answer serves a sid this account does not know and a known sid used by someone
// who is not its peer.
ElementPtr unknownSessionError() {
    return errorElement("cancel", {{"item-not-found", kStanzaErrorNamespace},
                                   {"unknown-session", kJingleErrorsNamespace}});
}

// Call types 0, 1 and 2 pass through and anything else becomes 0, so 2 stays 2 while 7 or -1 gives
// 0.
int mediaForCallType(int callType) {
    return callType == 0 || callType == 1 || callType == 2 ? callType : 0;
}

}  // namespace

// Hears the module and the call sessions on "xmpp_queue" for the manager.
class XMPPManager::CallListener : public XMPPJingleDelegate, public XMPPCallSessionDelegate {
  public:
    explicit CallListener(XMPPManager* m) : m_(m) {}
    void jingleDidReceiveSessionInit(XMPPJingle&, const IQ& iq) override {
        m_->jingleDidReceiveSessionInit(iq);
    }
    void jingleDidReceiveSessionAccept(XMPPJingle&, const IQ& iq) override {
        m_->jingleDidReceiveSessionAccept(iq);
    }
    void jingleDidReceiveSessionTerminate(XMPPJingle&, const IQ& iq) override {
        m_->jingleDidReceiveSessionTerminate(iq);
    }
    void jingleDidNotSendInitSessionToPeer(XMPPJingle&, const IQ& reply,
                                           const std::string& sid) override {
        // A refused initiate and a refused accept end the same way, because the sid alone picks
        // the session to end.
        m_->jingleRequestFailed(reply, sid);
    }
    void jingleDidNotSendAcceptSession(XMPPJingle&, const IQ& reply,
                                       const std::string& sid) override {
        m_->jingleRequestFailed(reply, sid);
    }
    void jingleDidNegotiate(XMPPJingle&, bool ok, const std::string& pair) override {
        m_->jingleDidNegotiate(ok, pair);
    }
    void xmppCallSessionDidTimeout(const std::shared_ptr<XMPPCallSession>& session) override {
        m_->xmppCallSessionDidTimeout(session);
    }

  private:
    // A plain pointer back to the manager, which holds this listener in callListener_. It keeps
    // nothing alive, so the listener must not be called once the manager is gone.
    XMPPManager* m_;
};

// ---- module set-up ----

void XMPPManager::setIceFactory(XMPPJingle::IceFactory factory) {
    std::lock_guard l(settingsLock_);
    // Takes effect at the next setupJingle; a module already running keeps the factory it was
    // built with.
    iceFactory_ = std::move(factory);
}

void XMPPManager::setupJingle(const std::shared_ptr<xmpp::Stream>& stream) {
    if (!config()->enableCallService()) return;
    XMPPJingle::IceFactory factory;
    {
        // Copied under the lock and used outside it, so setIceFactory can run meanwhile without
        // touching the factory being handed to this module.
        std::lock_guard l(settingsLock_);
        factory = iceFactory_;
    }
    if (!factory) {
        // The configuration object is captured now, but the ICE settings are worked out from it
        // each time the factory runs.
        factory = [cfg = config()] {
            const TLICE::Settings settings = TLICE::settingsFromConfiguration(cfg);
            return TLICE::create(settings.options());
        };
    }
    // The previous module's transport goes first: the process has one.
    teardownJingle();
    auto jingle = std::make_shared<XMPPJingle>(xmppQueue_, std::move(factory));
    // Activated before it is published in xmppJingle_, so a caller of xmppJingle() does not get a
    // module that has no stream yet.
    jingle->activate(stream);
    std::lock_guard l(streamLock_);
    // Made once and kept for later modules. Making it does not subscribe it:
    // registerCallNotifications does, and so has to run after this. Since listener and module are
    // set under one lock, a caller that finds a module can count on the listener too.
    if (!callListener_) callListener_ = std::make_shared<CallListener>(this);
    xmppJingle_ = std::move(jingle);
}

void XMPPManager::teardownJingle() {
    std::shared_ptr<XMPPJingle> jingle;
    {
        std::lock_guard l(streamLock_);
        // Moving the pointer out leaves xmppJingle_ null, so a second teardown finds nothing to
        // do, and the module is shut down below without streamLock_ being held.
        jingle = std::move(xmppJingle_);
    }
    if (!jingle) return;
    if (callListener_) jingle->removeDelegate(callListener_.get());
    jingle->deactivate();
}

void XMPPManager::registerCallNotifications() {
    std::lock_guard l(streamLock_);
    // Does nothing, and reports nothing, when no module has been set up, for instance because the
    // call service is off.
    if (xmppJingle_ && callListener_) xmppJingle_->addDelegate(callListener_, xmppQueue_);
}

void XMPPManager::unregisterCallNotifications() {
    std::lock_guard l(streamLock_);
    if (xmppJingle_ && callListener_) xmppJingle_->removeDelegate(callListener_.get());
}

std::shared_ptr<XMPPJingle> XMPPManager::xmppJingle() const {
    std::lock_guard l(streamLock_);
    // The caller shares ownership, so the module it got stays valid even if teardownJingle drops
    // the manager's pointer meanwhile.
    return xmppJingle_;
}

// ---- sessions ----

std::vector<XMPPCallSessionPtr> XMPPManager::callSessions() const {
    // The lock is held by pointer and may be null. The session methods then behave as if there
    // were no calls: nothing is found, added or removed.
    if (!callSessionsLock_) return {};
    std::lock_guard l(*callSessionsLock_);
    // A copy of the list, so a caller can end calls while walking it.
    return *callSessions_;
}

XMPPCallSessionPtr XMPPManager::callSessionWithId(const std::string& sid) const {
    // An empty sid matches nothing, not even a session that has not been given its id yet.
    if (!callSessionsLock_ || sid.empty()) return nullptr;
    std::lock_guard l(*callSessionsLock_);
    for (const auto& s : *callSessions_)
        if (s->sessionId() == sid) return s;
    return nullptr;
}

bool XMPPManager::addCallSession(const XMPPCallSessionPtr& session) {
    if (!callSessionsLock_) return false;
    std::lock_guard l(*callSessionsLock_);
    // Duplicates are judged by the sessions' own equality, not by pointer, so a second object
    // equal to a listed one is refused too.
    for (const auto& s : *callSessions_)
        if (*s == *session) return false;
    callSessions_->push_back(session);
    return true;
}

bool XMPPManager::removeCallSession(const XMPPCallSessionPtr& session) {
    if (!callSessionsLock_ || !session) return false;
    std::lock_guard l(*callSessionsLock_);
    auto& list = *callSessions_;
    // Compares pointers, unlike addCallSession: only the very object that was listed is removed.
    auto it = std::find(list.begin(), list.end(), session);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

void XMPPManager::reportCall(int status, const XMPPCallSessionPtr& session, int reason) {
    // The session is captured by shared pointer, so it is still there for the listeners after
    // endCall has taken it off the list.
    notify([this, status, session, reason](XMPPDelegate& d) {
        d.xmppDidCallStatusChanged(*this, status, session, reason);
    });
}

void XMPPManager::endCall(const XMPPCallSessionPtr& session) {
    // Off the list before anyone is told, so a listener that looks at callSessions() on hearing of
    // the end no longer finds it, and the next incoming call is not refused as busy on its
    // account.
    removeCallSession(session);
    // Cleared before the timer is stopped, so that the session has no delegate left to tell of a
    // late time-out.
    session->setSessionDelegate({});
    session->setCallStatus(XMPPCallStatusEnded);
    session->stopRingingTimer();
    reportCall(XMPPCallStatusEnded, session, kReasonEnded);
}

bool XMPPManager::canProcess(const ElementPtr& iq) {
    return XMPPIQXEP166::isJingleIQ(iq);
}

// On "xmpp_queue", in order with what the module sends from there (inline when already on it).
void XMPPManager::ackJingleIqResult(const ElementPtr& iq) {
    auto work = [this, iq] {
        if (auto s = xmppStream()) s->send(XMPPIQXEP166::ackForIQ(*iq, XMPPJingleAckResult, {}));
    };
    if (xmppQueue_.isCurrent())
        work();
    else
        xmppQueue_.async(work);
}

void XMPPManager::ackJingleIqError(const ElementPtr& iq, const ElementPtr& reason) {
    auto work = [this, iq, reason] {
        // Goes to the request's sender under the request's own id, by which the peer matches the
        // answer to what it asked.
        auto reply = xmpp::stanza::makeIq("error", iq->attributeOr("from"), iq->attributeOr("id"));
        if (reason) reply->addChild(reason);
        if (auto s = xmppStream()) s->send(reply);
    };
    if (xmppQueue_.isCurrent())
        work();
    else
        xmppQueue_.async(work);
}

// ---- placing and accepting ----

XMPPCallSessionPtr XMPPManager::makeCallWithPeer(const std::string& peer, int callType,
                                                 int64_t timeout) {
    // All the checks come before the session is made, so a null result means that nothing was
    // sent, listed or reported.
    if (peer.empty()) return nullptr;
    auto jid = Jid::parse(peer);
    auto jingle = xmppJingle();
    if (!jid || !jingle || !callSessionsLock_) return nullptr;
    // Only the request carries the mapped value; the session and its peer entry keep callType as
    // it was given.
    const int media = mediaForCallType(callType);
    auto info = std::make_shared<XMPPCallInfo>();
    // The peer's SDP is not known yet, hence the null; jingleDidReceiveSessionAccept fills it in
    // from the answer. The last argument is false for the other party and true for this account.
    info->addPeer(*jid, callType, nullptr, false);
    auto session = XMPPCallSession::initWithDelegate(callListener_, xmppQueue_);
    session->setCallType(callType);
    session->setCallStatus(XMPPCallStatusCalling);
    session->setCallInfo(info);
    // Zero and negative values mean the default; 1 is the shortest time-out taken as given.
    if (timeout < 1) timeout = kDefaultCallTimeout;
    // On the session's queue, so that the session is listed before any answer is read.
    onXmppQueueSync([&] {
        // The session id comes from sending the request, so it is set before the session is
        // listed: callSessionWithId could not match the answer otherwise.
        session->setSessionId(jingle->sendInitSessionToPeer(*jid, media, timeout));
        addCallSession(session);
        session->startRingingTimer(timeout);
    });
    reportCall(XMPPCallStatusCalling, session, kReasonNone);
    return session;
}

bool XMPPManager::acceptIncomingCallForPeer(const XMPPCallPeerPtr& peer,
                                            const XMPPCallSessionPtr& session) {
    auto jingle = xmppJingle();
    auto stream = xmppStream();
    if (!peer || !session || !jingle || !stream) return false;
    // Not sent from here: it only hands the caller's address to sendAcceptSessionForIQ, in the
    // "from" where a received request would have it.
    auto request = xmpp::stanza::makeIq("set");
    request->setAttribute("from", peer->peerJid.full());
    // The session must already have its call info, holding the caller; jingleDidReceiveSessionInit
    // sets it before calling this.
    auto info = session->callInfo();
    auto local = std::make_shared<XMPPCallPeer>(stream->myJid(), session->callType(), nullptr, true);
    info->addPeer(local);
    // An incoming session starts without a delegate. It gets one here, before the timer starts, so
    // that a time-out reaches xmppCallSessionDidTimeout.
    session->setSessionDelegate(callListener_);
    session->startRingingTimer(kAcceptRingingSeconds);
    // The caller's SDP was stored from its session-initiate; negotiation is started with it before
    // the accept is sent.
    if (auto caller = info->peerWithJid(peer->peerJid)) jingle->negotiateWithRemoteSDP(caller->sdp);
    jingle->sendAcceptSessionForIQ(request, session->callType() == 1 ? 1 : 0, session->sessionId());
    session->setCallStatus(XMPPCallStatusAccepted);
    reportCall(XMPPCallStatusAccepted, session, kReasonNone);
    return true;
}

// ---- incoming requests ----

void XMPPManager::jingleDidReceiveSessionInit(const ElementPtr& iq) {
    if (!XMPPIQXEP166::isJingleIQ(iq)) return;
    auto stream = xmppStream();
    // A missing or malformed "from" gives no address and falls into the refusal below. So do a
    // bare address and another device of this same account.
    auto from = Jid::parse(iq->attributeOr("from"));
    const std::string domain = config()->chatDomain().value_or("");
    // Only a client of an account of this service calls, from its full address.
    if (!stream || !config()->enableCallService() || !from || !from->isFull() ||
        from->domain() != domain || from->equalsBare(stream->myJid())) {
        log()->warn("call: a session-initiate from an address that cannot call was refused");
        ackJingleIqError(iq, forbiddenError());
        return;
    }
    // Placed calls count as well as incoming ones. The check comes after the one on the address,
    // so only a caller who may call at all is told that the line is busy.
    if (!callSessions().empty()) {
        ackJingleIqError(iq, busyError());
        return;
    }
    auto item = XMPPIQXEP166::toJingleItem(iq);
    // Without a sid no later request could be matched to the session, so none is made.
    if (!item || item->sid.empty()) {
        ackJingleIqError(iq, badRequestError());
        return;
    }
    // The request is answered before the session-accept goes out, so the caller sees its initiate
    // acknowledged first.
    ackJingleIqResult(iq);
    auto session = XMPPCallSession::initWithDelegate({}, xmppQueue_);
    session->setSessionId(item->sid);
    // Anything but 1 becomes 0 here, so a media type of 2 is taken as 0, although a call placed
    // from this side can ask for 2.
    const int callType = item->mediaType == 1 ? 1 : 0;
    session->setCallType(callType);
    auto caller = std::make_shared<XMPPCallPeer>(*from, callType, item->sdp, false);
    session->setCallInfo(std::make_shared<XMPPCallInfo>(caller));
    session->setCallStatus(XMPPCallStatusIncoming);
    addCallSession(session);
    // Reported before the accept, so the incoming status is handed to listeners ahead of the
    // accepted one.
    reportCall(XMPPCallStatusIncoming, session, kReasonNone);
    acceptIncomingCallForPeer(caller, session);
}

void XMPPManager::jingleDidReceiveSessionAccept(const ElementPtr& iq) {
    if (!XMPPIQXEP166::isJingleIQ(iq)) {
        ackJingleIqError(iq, badRequestError());
        return;
    }
    auto item = XMPPIQXEP166::toJingleItem(iq);
    auto from = Jid::parse(iq->attributeOr("from"));
    auto session = item ? callSessionWithId(item->sid) : nullptr;
    // The accept counts only for a call this account placed, from the peer it called.
    XMPPCallPeerPtr called;
    // Requiring the calling status makes an accept count once: a repeated one finds the session
    // already accepted, leaves "called" null and is refused as an unknown session.
    if (session && session->callStatus() == XMPPCallStatusCalling && session->callInfo() && from)
        called = session->callInfo()->peerWithJid(*from);
    // The address is compared again with the one called, so the lookup by peerWithJid alone does
    // not decide who may answer.
    if (!item || !session || !called || !from || !(called->peerJid == *from)) {
        log()->warn("call: a session-accept for no call of this account was refused");
        ackJingleIqError(iq, item ? unknownSessionError() : badRequestError());
        return;
    }
    ackJingleIqResult(iq);
    auto answering = std::make_shared<XMPPCallPeer>(*from, item->mediaType == 1 ? 1 : 0,
                                                    item->sdp, false);
    // Replaces the null SDP left by makeCallWithPeer and takes over the media type the peer
    // answered with, again 1 or else 0.
    session->callInfo()->updatePeer(*from, answering->callType, answering->sdp, false);
    session->setCallStatus(XMPPCallStatusAccepted);
    if (auto jingle = xmppJingle()) jingle->negotiateWithRemoteSDP(answering->sdp);
    reportCall(XMPPCallStatusAccepted, session, kReasonNone);
}

// A terminate changes no session: the call ends by its ringing timer. It is answered, so that the
// peer's request does not hang, and only a known session from its peer gets a result.
void XMPPManager::jingleDidReceiveSessionTerminate(const ElementPtr& iq) {
    auto sid = XMPPElementXEP166::jingleSidFromIQ(*iq);
    auto session = sid ? callSessionWithId(*sid) : nullptr;
    auto from = Jid::parse(iq->attributeOr("from"));
    // Knowing the sid is not enough: the sender must also be a party of that call.
    const bool known = session && from && session->callInfo() &&
                       session->callInfo()->peerWithJid(*from) != nullptr;
    if (known)
        ackJingleIqResult(iq);
    else
        ackJingleIqError(iq, unknownSessionError());
}

// An error reply ends the session the request belonged to; a time-out changes nothing.
void XMPPManager::jingleRequestFailed(const ElementPtr& reply, const std::string& sid) {
    // No reply means the request timed out. The session stays listed and is left to its own
    // ringing timer.
    if (!reply) return;
    // A session that has already ended is no longer found by its sid, so a late error for it is
    // ignored.
    if (auto session = callSessionWithId(sid)) endCall(session);
}

void XMPPManager::jingleDidNegotiate(bool ok, const std::string& pair) {
    // Success needs no status change: the call was marked accepted when the accept was sent or
    // received.
    if (ok) {
        log()->info("call: ICE completed over {}", pair);
        return;
    }
    // Without a path between the parties there is no call.
    log()->warn("call: ICE failed; the call ends");
    // The result names no session, so the status picks the calls to end. One still calling has no
    // SDP from its peer to negotiate with and is left alone. The loop walks a copy, since endCall
    // changes the list.
    for (const auto& session : callSessions())
        if (session->callStatus() == XMPPCallStatusAccepted) endCall(session);
}

void XMPPManager::xmppCallSessionDidTimeout(const XMPPCallSessionPtr& session) {
    // Covers both timers: the one for a placed call that nobody answered and the one started on
    // accepting an incoming call.
    endCall(session);
}
