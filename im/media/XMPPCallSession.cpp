/*
 * Keeps the state of a call and its participant list, and runs the timer that limits ringing. A
 * session made by initWithDelegate starts the timer; it ends either through stopRingingTimer or by
 * firing on the session's queue, which stops it and then tells the delegate. Participants have a
 * lock of their own, apart from the session's. The session's lock is released before a timer is
 * cancelled or resumed and before the delegate is called, so a callback may use the session
 * freely.
 */
#include "im/media/XMPPCallSession.h"

#include <algorithm>

namespace dispatch = platform::dispatch;

// ---- call info ----

XMPPCallInfo::XMPPCallInfo(XMPPCallPeerPtr peer) {
    if (peer) peers_.push_back(std::move(peer));
}

// The list is a copy but the participants in it are shared, so a later updatePeer shows through
// it.
std::vector<XMPPCallPeerPtr> XMPPCallInfo::peers() const {
    std::lock_guard l(peersLock_);
    return peers_;
}

XMPPCallPeerPtr XMPPCallInfo::localPeer() {
    std::lock_guard l(peersLock_);
    // The first local participant found is remembered for later calls.
    if (localPeer_) return localPeer_;
    for (const auto& p : peers_) {
        if (p->isLocal) return localPeer_ = p;
    }
    return nullptr;
}

bool XMPPCallInfo::addPeer(const XMPPCallPeerPtr& peer) {
    if (!peer) return false;
    std::lock_guard l(peersLock_);
    // Search and append happen under one lock, so two threads cannot both add the same address.
    for (const auto& p : peers_)
        if (*p == *peer) return false;
    peers_.push_back(peer);
    return true;
}

bool XMPPCallInfo::addPeer(const platform::xmpp::Jid& jid, int callType, TLSDPPtr sdp,
                           bool isLocal) {
    return addPeer(std::make_shared<XMPPCallPeer>(jid, callType, std::move(sdp), isLocal));
}

bool XMPPCallInfo::removePeer(const platform::xmpp::Jid& jid) {
    std::lock_guard l(peersLock_);
    auto it = std::find_if(peers_.begin(), peers_.end(),
                           [&](const auto& p) { return p->peerJid.equalsBare(jid); });
    if (it == peers_.end()) return false;
    // Must come before the erase, which invalidates the iterator. Without it localPeer() would go
    // on returning the removed participant.
    if (*it == localPeer_) localPeer_.reset();
    peers_.erase(it);
    return true;
}

bool XMPPCallInfo::updatePeer(const platform::xmpp::Jid& jid, int callType, TLSDPPtr sdp,
                              bool isLocal) {
    std::lock_guard l(peersLock_);
    for (auto& p : peers_) {
        if (!p->peerJid.equalsBare(jid)) continue;
        p->callType = callType;
        // Moving inside the loop is fine because the method returns after the first match.
        p->sdp = std::move(sdp);
        p->isLocal = isLocal;
        return true;
    }
    return false;
}

XMPPCallPeerPtr XMPPCallInfo::peerWithJid(const platform::xmpp::Jid& jid) const {
    std::lock_guard l(peersLock_);
    for (const auto& p : peers_)
        if (p->peerJid.equalsBare(jid)) return p;
    return nullptr;
}

// ---- session ----

std::shared_ptr<XMPPCallSession> XMPPCallSession::initWithDelegate(
    std::weak_ptr<XMPPCallSessionDelegate> delegate, std::optional<dispatch::Queue> queue) {
    // The constructor is private, so std::make_shared cannot reach it.
    auto session = std::shared_ptr<XMPPCallSession>(new XMPPCallSession());
    session->delegate_ = std::move(delegate);
    // The queue is set from here on; startRingingTimer and sessionQueue dereference it without a
    // test.
    session->queue_ = queue ? queue : dispatch::Queue::global();
    return session;
}

XMPPCallSession::~XMPPCallSession() {
    if (ringingTimer_) ringingTimer_->cancel();
}

bool XMPPCallSession::startRingingTimer(int64_t seconds) {
    auto timer = dispatch::TimerSource::create(*queue_);
    if (!timer) return false;
    // A strong reference would make a cycle of session, timer and handler, and the session would
    // never be freed.
    std::weak_ptr<XMPPCallSession> weak = weak_from_this();
    timer->setTimer(std::chrono::seconds(seconds), dispatch::Duration::zero());
    timer->setEventHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Stopped before the delegate hears of it: isRinging() is false in the callback, and a
        // timer started there is not cancelled afterwards.
        self->stopRingingTimer();
        if (auto d = self->sessionDelegate()) d->xmppCallSessionDidTimeout(self);
    });
    std::shared_ptr<dispatch::TimerSource> old;
    {
        std::lock_guard l(mutex_);
        ringingTimeout_ = seconds;
        isRinging_ = true;
        old = std::exchange(ringingTimer_, timer);
    }
    if (old) old->cancel();
    // Resumed only once it is stored, so that even with a timeout of 0 the handler finds it in
    // ringingTimer_.
    timer->resume();
    return true;
}

bool XMPPCallSession::stopRingingTimer() {
    std::shared_ptr<dispatch::TimerSource> timer;
    {
        std::lock_guard l(mutex_);
        isRinging_ = false;
        // The move empties the member under the lock, so of two simultaneous callers one cancels
        // the timer and the other returns false.
        timer = std::move(ringingTimer_);
    }
    if (!timer) return false;
    timer->cancel();
    return true;
}

bool XMPPCallSession::restartRingingTimer() {
    stopRingingTimer();
    // Stopping leaves ringingTimeout_ alone, so a timer started with 30 seconds gets the full 30
    // again.
    startRingingTimer(ringingTimeout());
    return true;
}

bool XMPPCallSession::isRinging() const {
    std::lock_guard l(mutex_);
    return isRinging_;
}

int64_t XMPPCallSession::ringingTimeout() const {
    std::lock_guard l(mutex_);
    return ringingTimeout_;
}

std::string XMPPCallSession::sessionId() const {
    std::lock_guard l(mutex_);
    return sessionId_;
}

void XMPPCallSession::setSessionId(std::string id) {
    std::lock_guard l(mutex_);
    sessionId_ = std::move(id);
}

int XMPPCallSession::callStatus() const {
    std::lock_guard l(mutex_);
    return callStatus_;
}

void XMPPCallSession::setCallStatus(int status) {
    std::lock_guard l(mutex_);
    callStatus_ = status;
}

int XMPPCallSession::callType() const {
    std::lock_guard l(mutex_);
    return callType_;
}

void XMPPCallSession::setCallType(int type) {
    std::lock_guard l(mutex_);
    callType_ = type;
}

XMPPCallInfoPtr XMPPCallSession::callInfo() const {
    std::lock_guard l(mutex_);
    return callInfo_;
}

void XMPPCallSession::setCallInfo(XMPPCallInfoPtr info) {
    std::lock_guard l(mutex_);
    callInfo_ = std::move(info);
}

std::shared_ptr<XMPPCallSessionDelegate> XMPPCallSession::sessionDelegate() const {
    std::lock_guard l(mutex_);
    // The returned strong reference keeps the delegate alive during the call; it is null once the
    // delegate is gone.
    return delegate_.lock();
}

void XMPPCallSession::setSessionDelegate(std::weak_ptr<XMPPCallSessionDelegate> delegate) {
    std::lock_guard l(mutex_);
    delegate_ = std::move(delegate);
}
