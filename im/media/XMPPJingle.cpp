/*
 * Sends and receives the Jingle requests of a call and feeds the ICE transport. Activation creates
 * a reply tracker and a transport; deactivation empties the one and destroys the other. Outgoing
 * initiate and accept requests, and the negotiation, hop to the module queue and wait there until
 * the local candidates are gathered. Requests whose outcome matters are registered with the
 * tracker before they are sent, and the reply becomes a delegate call. Incoming replies go to the
 * tracker, incoming Jingle requests to the delegates by their action.
 */
#include "im/media/XMPPJingle.h"

#include "platform/xmpp/Stanza.h"

namespace xmpp = platform::xmpp;

namespace {

constexpr const char* kMediaVideo = "video";
constexpr const char* kMediaAudio = "audio";
constexpr const char* kContentVoice = "voice";
constexpr const char* kCreatorInitiator = "initiator";

}  // namespace

XMPPJingle::XMPPJingle(std::optional<platform::dispatch::Queue> queue, IceFactory makeIce)
    : ModuleWithDelegates(std::move(queue)), makeIce_(std::move(makeIce)) {
    // Guarantees a factory, so activate can call it without a test.
    if (!makeIce_) makeIce_ = [] { return TLICE::create(); };
}

XMPPJingle::~XMPPJingle() {
    std::shared_ptr<xmpp::IdTracker> tracker;
    {
        std::lock_guard l(mutex_);
        // Taken out under the lock but emptied after it is released. Weak references to the module
        // no longer lock at this point, so a reply callback that still runs returns without
        // telling anyone.
        tracker = std::move(xmppIdTracker_);
    }
    if (tracker) tracker->removeAll();
}

std::shared_ptr<xmpp::IdTracker> XMPPJingle::xmppIdTracker() const {
    std::lock_guard l(mutex_);
    return xmppIdTracker_;
}

bool XMPPJingle::activate(const std::shared_ptr<xmpp::Stream>& stream) {
    // When the base class refuses, neither tracker nor transport is made.
    if (!Module::activate(stream)) return false;
    auto tracker = std::make_shared<xmpp::IdTracker>(moduleQueue(), stream);
    // Made at every log-in, not at the first call: a call's initiate and accept carry the
    // candidates gathered now, which a call would otherwise wait for.
    auto ice = makeIce_();
    if (ice) {
        // The module owns the transport, and the transport its handler, so a strong reference here
        // would keep all of them alive.
        std::weak_ptr<Module> weak = weak_from_this();
        ice->setNegotiationHandler([weak](bool ok, const std::string& pair) {
            auto self = std::static_pointer_cast<XMPPJingle>(weak.lock());
            if (!self) return;
            self->tell(
                [ok, pair, self](XMPPJingleDelegate& d) { d.jingleDidNegotiate(*self, ok, pair); });
        });
    }
    std::lock_guard l(mutex_);
    xmppIdTracker_ = std::move(tracker);
    ice_ = std::move(ice);
    return true;
}

void XMPPJingle::deactivate() {
    // The waiting list has no lock and belongs to the module queue, so it is cleared there. The
    // call is synchronous: the list and the tracker are empty before the transport is destroyed.
    onQueueSync([this] {
        // What waited for the gathering belonged to this activation's stream.
        waitingForGathering_.clear();
        std::shared_ptr<xmpp::IdTracker> tracker;
        {
            std::lock_guard l(mutex_);
            // Once the member is null, track() registers nothing and didReceiveIq takes no more
            // replies.
            tracker = std::move(xmppIdTracker_);
        }
        if (tracker) tracker->removeAll();
    });
    // The transport goes with the activation, not with the last reference to the module: the
    // process has one, and the next session's module makes its own.
    if (auto transport = ice()) transport->destroyInstance();
    Module::deactivate();
}

std::optional<std::string> XMPPJingle::sessionId() const {
    std::lock_guard l(mutex_);
    return sessionId_;
}

std::shared_ptr<TLICE> XMPPJingle::ice() const {
    std::lock_guard l(mutex_);
    return ice_;
}

void XMPPJingle::send(const xmpp::ElementPtr& iq) {
    // Without a stream the element is dropped silently.
    if (auto s = stream()) s->send(iq);
}

// Runs the work at once when there is no transport or nothing to wait for, otherwise keeps it for
// runGathered. It must be called on the module queue, which guards the list in place of a lock and
// has to run one block at a time.
void XMPPJingle::whenGathered(std::function<void()> work) {
    // A non-empty list means that a wait is registered already. If an initiate and then a
    // negotiation arrive during gathering, the first registers, the second only joins, and both
    // run in that order.
    if (waitingForGathering_.empty()) {
        auto transport = ice();
        std::weak_ptr<Module> weak = weak_from_this();
        const bool waits = transport && transport->runAfterGathering(moduleQueue(), [weak] {
            if (auto self = std::static_pointer_cast<XMPPJingle>(weak.lock())) self->runGathered();
        });
        if (!waits) {
            work();
            return;
        }
    }
    waitingForGathering_.push_back(std::move(work));
}

void XMPPJingle::runGathered() {
    while (!waitingForGathering_.empty()) {
        auto work = std::move(waitingForGathering_.front());
        // Removed before it runs, so work that changes the list, by calling whenGathered or by
        // clearing it, does not disturb the loop.
        waitingForGathering_.pop_front();
        work();
    }
}

xmpp::ElementPtr XMPPJingle::contentForMedia(int media) {
    // 1 means video; every other value is treated as voice.
    const bool video = media == 1;
    auto content = XMPPElementXEP166::jingleContentWithCreator(
        kCreatorInitiator, std::nullopt, video ? kMediaVideo : kContentVoice, std::nullopt);
    auto description = XMPPElementXEP166::jingleContentDescription();
    // For voice the content is named "voice" while its description says "audio"; for video both
    // say "video".
    description->setAttribute("media", video ? kMediaVideo : kMediaAudio);
    content->addChild(description);
    auto local = ice() ? ice()->localSDP() : nullptr;
    // With no local description yet, the transport element goes out without credentials and
    // candidates.
    auto transport = XMPPElementXEP176::jingleContentTransportWithPwd(
        local ? local->pwd : std::nullopt, local ? local->ufrag : std::nullopt);
    if (local && local->candidates) {
        for (const auto& c : *local->candidates) {
            auto candidate = xmpp::Element::make("candidate");
            const std::pair<const char*, const TLCandidate::Field*> attributes[] = {
                {"component", &c->component},
                {"foundation", &c->foundation},
                {"generation", &c->generation},
                {"id", &c->cand_id},
                {"network", &c->network},
                {"ip", &c->ip},
                {"port", &c->port},
                {"priority", &c->priority},
                {"protocol", &c->protocol},
                {"type", &c->type},
                {"rel-addr", &c->raddr},
                {"rel-port", &c->rport}};
            // Unset and empty fields are left out: a candidate with no related address gets no
            // rel-addr attribute at all.
            for (const auto& [name, field] : attributes)
                if (*field && !(*field)->empty()) candidate->setAttribute(name, **field);
            transport->addChild(candidate);
        }
    }
    content->addChild(transport);
    return content;
}

// Registers a request so that its reply reaches one of the two given delegate methods. Callers do
// this before sending, since a quick reply would otherwise find no entry. sid is handed on to the
// delegate and need not be the id of the request.
void XMPPJingle::track(const xmpp::ElementPtr& iq, const std::string& sid,
                       platform::dispatch::Duration timeout,
                       void (XMPPJingleDelegate::*didSend)(XMPPJingle&, const xmpp::ElementPtr&,
                                                           const std::string&),
                       void (XMPPJingleDelegate::*didNotSend)(XMPPJingle&, const xmpp::ElementPtr&,
                                                              const std::string&)) {
    std::shared_ptr<xmpp::IdTracker> tracker;
    {
        std::lock_guard l(mutex_);
        tracker = xmppIdTracker_;
    }
    // After deactivation there is no tracker, and then neither delegate method is called.
    if (!tracker) return;
    std::weak_ptr<Module> weak = weak_from_this();
    tracker->add(
        iq,
        [weak, sid, didSend, didNotSend](const xmpp::ElementPtr& reply) {
            auto self = std::static_pointer_cast<XMPPJingle>(weak.lock());
            if (!self) return;
            // A null reply counts as not sent, just like an error reply.
            const bool result = reply && xmpp::stanza::isResult(*reply);
            auto callback = result ? didSend : didNotSend;
            self->tell([self, reply, sid, callback](XMPPJingleDelegate& d) {
                (d.*callback)(*self, reply, sid);
            });
        },
        timeout);
}

// Returns the new session id at once, while the request itself may still wait for candidates.
// sessionId() reports the id from here on, even if the request never goes out.
std::string XMPPJingle::sendInitSessionToPeer(const xmpp::Jid& peer, int media,
                                              int64_t timeoutSeconds) {
    const std::string sid = XMPPElementXEP166::generateJingleSID();
    {
        std::lock_guard l(mutex_);
        sessionId_ = sid;
    }
    onQueueAsync([this, self = shared_from_this(), peer, media, timeoutSeconds, sid] {
        // The work captures only the plain pointer, because the list that may store it is a member
        // of the module and a strong reference would be a cycle. The module is held by self during
        // a direct run and by the caller of runGathered during a later one.
        whenGathered([this, peer, media, timeoutSeconds, sid] {
            auto s = stream();
            // The stream may have gone during the wait; then nothing is sent and no delegate is
            // told.
            if (!s) return;
            // The tracker counts the reply only from the peer; the request goes to its full
            // address.
            auto jingle = XMPPElementXEP166::jingleElementWithAction(
                XMPPJingleActionSessionInitiate, s->myJid(), std::nullopt, sid);
            jingle->addChild(contentForMedia(media));
            // The session id doubles as the id of this request, unlike in accept and terminate,
            // which generate a separate one.
            auto iq = xmpp::stanza::makeIq("set", peer.full(), sid, jingle);
            // The tracker waits longer than the caller's timeout by kExtraInitiateSeconds.
            track(iq, sid, std::chrono::seconds(timeoutSeconds + kExtraInitiateSeconds),
                  &XMPPJingleDelegate::jingleDidSendInitSessionToPeer,
                  &XMPPJingleDelegate::jingleDidNotSendInitSessionToPeer);
            send(iq);
        });
    });
    return sid;
}

void XMPPJingle::sendAcceptSessionForIQ(const xmpp::ElementPtr& iq, int media,
                                        const std::string& sid) {
    // Only the sender's address is needed later, so it is copied now; a null request gives an
    // empty address.
    const std::string to = iq ? iq->attributeOr("from") : std::string();
    onQueueAsync([this, self = shared_from_this(), to, media, sid] {
        whenGathered([this, to, media, sid] {
            auto s = stream();
            if (!s) return;
            // The own address goes in the second address argument here, while initiate puts it in
            // the first.
            auto jingle = XMPPElementXEP166::jingleElementWithAction(XMPPJingleActionSessionAccept,
                                                                     std::nullopt, s->myJid(), sid);
            jingle->addChild(contentForMedia(media));
            auto accept =
                xmpp::stanza::makeIq("set", to, XMPPElementXEP166::generateJingleSID(), jingle);
            track(accept, sid, std::chrono::seconds(kReplySeconds),
                  &XMPPJingleDelegate::jingleDidSendAcceptSession,
                  &XMPPJingleDelegate::jingleDidNotSendAcceptSession);
            send(accept);
        });
    });
}

void XMPPJingle::sendTerminateSessionForPeer(const xmpp::Jid& peer, int reason,
                                             const std::optional<std::string>& info) {
    // Carries no candidates, so it does not go through whenGathered.
    onQueueAsync([this, self = shared_from_this(), peer, reason, info] {
        // Read when the block runs, so it is the session id of that moment and not of the call.
        const std::string sid = sessionId().value_or("");
        auto jingle = XMPPElementXEP166::jingleElementWithAction(XMPPJingleActionSessionTerminate,
                                                                 std::nullopt, std::nullopt, sid);
        auto reasonElement = jingle->addChild("reason");
        xmpp::ElementPtr description;
        // Only this reason uses info, as the id of the other session; for the others the text is
        // ignored.
        if (reason == XMPPJingleReasonAlternativeSession)
            description = xmpp::Element::make("sid", {}, info.value_or(""));
        // A reason without an element of its own leaves the reason element empty.
        if (auto named = XMPPJinglePrivate::jingleReason(reason, description))
            reasonElement->addChild(named);
        auto iq = xmpp::stanza::makeIq("set", peer.full(), XMPPElementXEP166::generateJingleSID(),
                                       jingle);
        track(iq, sid, std::chrono::seconds(kReplySeconds),
              &XMPPJingleDelegate::jingleDidSendTerminateSessionForPeer,
              &XMPPJingleDelegate::jingleDidNotSendTerminateSessionForPeer);
        send(iq);
    });
}

// Sent directly on the caller's thread and not tracked, so no delegate learns of the reply.
void XMPPJingle::sendSessionInfo(int info, const xmpp::Jid& peer) {
    auto jingle = XMPPElementXEP166::jingleElementWithAction(
        XMPPJingleActionSessionInfo, std::nullopt, std::nullopt, sessionId().value_or(""));
    if (auto node = XMPPJinglePrivate::sessionInfoNode(info)) jingle->addChild(node);
    send(xmpp::stanza::makeIq("set", peer.full(), {}, jingle));
}

// The error has two children, the general stanza condition and the Jingle one, told apart by their
// namespaces.
void XMPPJingle::sendUnsupportedInfoEventForPeer(const xmpp::Jid& peer) {
    auto iq = xmpp::stanza::makeIq("error", peer.full());
    auto error = iq->addChild("error");
    error->setAttribute("type", "modify");
    error->addChild("feature-not-implemented", kStanzaErrorNamespace);
    error->addChild("unsupported-info", kJingleErrorsNamespace);
    send(iq);
}

// Same form as the unsupported-info error, but with type "cancel".
void XMPPJingle::sendJingleConflictForPeer(const xmpp::Jid& peer) {
    auto iq = xmpp::stanza::makeIq("error", peer.full());
    auto error = iq->addChild("error");
    error->setAttribute("type", "cancel");
    error->addChild("conflict", kStanzaErrorNamespace);
    error->addChild("tie-break", kJingleErrorsNamespace);
    send(iq);
}

// Waits for the local candidates like the requests do, and therefore keeps its place behind those
// already waiting. The outcome arrives through jingleDidNegotiate.
void XMPPJingle::negotiateWithRemoteSDP(const TLSDPPtr& remote) {
    onQueueAsync([this, self = shared_from_this(), remote] {
        whenGathered([this, remote] {
            auto transport = ice();
            // Both are looked up when the work runs, so nothing is negotiated once the stream has
            // gone.
            if (transport && stream()) transport->negotiateRemoteSDP(remote);
        });
    });
}

bool XMPPJingle::didReceiveIq(xmpp::Stream&, const xmpp::ElementPtr& iq) {
    if (!iq) return false;
    const std::string type = iq->attributeOr("type");
    // Replies never reach the Jingle dispatch below. The result is false when the tracker does not
    // take the reply, or when there is none.
    if (type == "result" || type == "error") {
        std::shared_ptr<xmpp::IdTracker> tracker;
        {
            std::lock_guard l(mutex_);
            // Copied so that the tracker runs its callback without mutex_ held; code reached from
            // it can then take the lock again.
            tracker = xmppIdTracker_;
        }
        return tracker && tracker->invoke(iq);
    }
    if (!XMPPIQXEP166::isJingleIQ(iq)) return false;
    dispatchJingleEventForType(XMPPIQXEP166::jingleActionForIQ(iq), iq);
    // True for every Jingle request, including those whose action the dispatch passes over.
    return true;
}

void XMPPJingle::dispatchJingleEventForType(int action, const xmpp::ElementPtr& iq) {
    // The callbacks share ownership of the module and the request, so both last until the
    // delegates have run.
    auto self = std::static_pointer_cast<XMPPJingle>(shared_from_this());
    switch (action) {
        case XMPPJingleActionSessionInitiate:
            tell([self, iq](XMPPJingleDelegate& d) { d.jingleDidReceiveSessionInit(*self, iq); });
            break;
        case XMPPJingleActionSessionAccept:
            tell([self, iq](XMPPJingleDelegate& d) { d.jingleDidReceiveSessionAccept(*self, iq); });
            break;
        case XMPPJingleActionSessionTerminate:
            tell([self, iq](XMPPJingleDelegate& d) {
                d.jingleDidReceiveSessionTerminate(*self, iq);
            });
            break;
        // Other actions, session-info among them, reach no delegate.
        default:
            break;
    }
}
