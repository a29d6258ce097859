/*
 * Turns contact operations into roster and presence stanzas, and feeds the server's answers into
 * the roster storage. Requests build their stanza where they are called and leave through send on
 * the module queue. Incoming roster items and presences go to the storage, whose events come back
 * through the rosterDid methods and are passed on to the delegates. The flags and the recorded
 * outgoing requests are guarded by mutex_, while the reply tracker exists from activate to
 * deactivate and is needed for fetching.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPRoster.h"

#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using platform::xmpp::Stream;
namespace stanza = platform::xmpp::stanza;
namespace ns = platform::xmpp::ns;

std::shared_ptr<XMPPRoster> XMPPRoster::create(
    std::shared_ptr<platform::xmpp::MemoryRosterStorage> storage,
    std::optional<platform::dispatch::Queue> queue) {
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<XMPPRoster>(new XMPPRoster(std::move(storage), std::move(queue)));
}

XMPPRoster::XMPPRoster(std::shared_ptr<platform::xmpp::MemoryRosterStorage> storage,
                       std::optional<platform::dispatch::Queue> queue)
    : ModuleWithDelegates(std::move(queue)), storage_(std::move(storage)) {}

XMPPRoster::~XMPPRoster() = default;

bool XMPPRoster::activate(const std::shared_ptr<Stream>& stream) {
    if (!storage_ || !Module::activate(stream)) return false;
    storage_->configure(self(), moduleQueue());
    onQueueSync([&] { tracker_ = std::make_unique<platform::xmpp::IdTracker>(moduleQueue(), stream); });
    return true;
}

void XMPPRoster::deactivate() {
    // Runs synchronously so that the tracker is gone before the base class detaches; a fetch task
    // that runs later finds none and reports failure.
    onQueueSync([&] {
        if (tracker_) tracker_->removeAll();
        tracker_.reset();
    });
    Module::deactivate();
}

bool XMPPRoster::autoFetchRoster() const {
    std::lock_guard l(mutex_);
    return autoFetchRoster_;
}
void XMPPRoster::setAutoFetchRoster(bool v) {
    std::lock_guard l(mutex_);
    autoFetchRoster_ = v;
}
bool XMPPRoster::allowRosterlessOperation() const {
    std::lock_guard l(mutex_);
    return allowRosterlessOperation_;
}
void XMPPRoster::setAllowRosterlessOperation(bool v) {
    std::lock_guard l(mutex_);
    allowRosterlessOperation_ = v;
}
bool XMPPRoster::autoAcceptKnownPresenceSubscriptionRequests() const {
    std::lock_guard l(mutex_);
    return autoAcceptKnown_;
}
void XMPPRoster::setAutoAcceptKnownPresenceSubscriptionRequests(bool v) {
    std::lock_guard l(mutex_);
    autoAcceptKnown_ = v;
}
bool XMPPRoster::hasRequestedRoster() const {
    std::lock_guard l(mutex_);
    return requestedRoster_;
}

// With no stream there is no own address to compare with, so only an empty jid is refused then.
bool XMPPRoster::refuses(const Jid& jid) const {
    if (jid.empty()) return true;
    auto s = stream();
    return s && s->myJid().equalsBare(jid);
}

void XMPPRoster::send(const ElementPtr& stanza) {
    // The stream is looked up when the task runs, not when the caller asks; if there is none by
    // then, the stanza is dropped silently.
    onQueueAsync([self = self(), stanza] {
        if (auto s = self->stream()) s->send(stanza);
    });
}

// std::nullopt leaves out the status child, while an empty string still adds an empty one.
void XMPPRoster::sendPresence(const char* type, const Jid& to,
                              const std::optional<std::string>& status) {
    auto p = stanza::makePresence(type, to.bare());
    if (status) p->addChild("status", {}, *status);
    send(p);
}

// --- requests -----------------------------------------------------------------------------------

void XMPPRoster::addUser(const Jid& jid, const std::string& reason, bool isAccept) {
    addUser(jid, {}, reason, isAccept);
}

void XMPPRoster::addUser(const Jid& jid, const std::vector<std::string>& groups,
                         const std::string& reason, bool isAccept, bool subscribeToPresence) {
    if (refuses(jid)) return;
    // A roster set names its request so that the server's answer can be told apart.
    auto iq = stanza::makeIq("set", {}, Stream::generateUuid());
    auto item = iq->addChild("query", ns::kRoster)->addChild("item");
    item->setAttribute("jid", jid.bare());
    for (const auto& g : groups) item->addChild("group", {}, g);
    send(iq);
    // With subscribeToPresence false the contact is only put in the roster, and reason and
    // isAccept go unused.
    if (subscribeToPresence) subscribePresenceToUser(jid, reason, isAccept);
}

void XMPPRoster::subscribePresenceToUser(const Jid& jid, const std::string& reason, bool isAccept) {
    if (refuses(jid)) return;
    // An ordinary request is recorded before it is sent, so that askedFirst knows it when the
    // marked answer arrives. An accepting request is itself an answer: it is not recorded, and the
    // marker replaces its reason.
    if (!isAccept) {
        std::lock_guard l(mutex_);
        outgoingRequests_.insert(jid.bare());
    }
    sendPresence("subscribe", jid, isAccept ? std::string(kAcceptMarker) : reason);
}

// With addToRoster three stanzas go out: "subscribed", the roster set and a marked "subscribe".
// The empty reason is never sent, because isAccept puts the marker in its place.
void XMPPRoster::acceptPresenceSubscriptionRequestFrom(const Jid& jid, bool addToRoster) {
    sendPresence("subscribed", jid, std::nullopt);
    if (addToRoster) addUser(jid, std::string(), true);
}

void XMPPRoster::rejectPresenceSubscriptionRequestFrom(const Jid& jid) {
    sendPresence("unsubscribed", jid, std::nullopt);
}

void XMPPRoster::removeUser(const Jid& jid) {
    if (refuses(jid)) return;
    auto iq = stanza::makeIq("set", {}, Stream::generateUuid());
    auto item = iq->addChild("query", ns::kRoster)->addChild("item");
    item->setAttribute("jid", jid.bare());
    item->setAttribute("subscription", "remove");
    send(iq);
}

void XMPPRoster::unsubscribePresenceFromUser(const Jid& jid) {
    if (refuses(jid)) return;
    sendPresence("unsubscribe", jid, std::nullopt);
}

void XMPPRoster::fetchRoster() {
    {
        std::lock_guard l(mutex_);
        // Testing and setting under one lock lets a single caller through when several threads ask
        // at once. A failed fetch or a disconnect clears the flag.
        if (requestedRoster_) return;
        requestedRoster_ = true;
    }
    onQueueAsync([self = self()] {
        auto s = self->stream();
        auto iq = stanza::makeIq("get", {}, Stream::generateUuid());
        iq->addChild("query", ns::kRoster);
        // Nothing can be sent, so the failure path is run by hand; it clears requestedRoster_,
        // which would otherwise block later fetches on this connection.
        if (!s || !self->tracker_) {
            self->handleFetchResponse(nullptr);
            return;
        }
        // Registered before the send so that the reply finds its handler. The callback holds a
        // weak_ptr because this module owns the tracker, and a strong one would form a cycle while
        // the request waits.
        self->tracker_->add(iq->attributeOr("id"),
                            [w = std::weak_ptr(self)](const ElementPtr& reply) {
                                if (auto r = w.lock()) r->handleFetchResponse(reply);
                            },
                            kFetchTimeout);
        s->send(iq);
    });
}

void XMPPRoster::handleFetchResponse(const ElementPtr& reply) {
    if (!reply || !stanza::isResult(*reply)) {
        // A refused or unanswered request is not an empty roster: the contacts stay as they are
        // and a later request may try again.
        {
            std::lock_guard l(mutex_);
            requestedRoster_ = false;
        }
        tell([this, self = self(), reply](XMPPRosterDelegate& d) {
            d.xmppRosterDidNotPopulate(*this, reply);
        });
        return;
    }
    // A result without a query still completes the population, with no items, and counts as a
    // loaded roster.
    storage_->beginRosterPopulation();
    if (auto query = reply->child("query", ns::kRoster)) {
        for (const auto& item : query->children("item")) storage_->handleRosterItem(*item);
    }
    {
        // Set before the population ends, so that didReceivePresence already lets presences
        // through by then. The lock is released before the storage is called, since std::mutex is
        // not recursive and a callback may use the locked getters.
        std::lock_guard l(mutex_);
        hasRoster_ = true;
    }
    storage_->endRosterPopulation();
}

// --- stream events ------------------------------------------------------------------------------

void XMPPRoster::didAuthenticate(Stream&) {
    if (autoFetchRoster()) fetchRoster();
}

bool XMPPRoster::didReceiveIq(Stream& s, const ElementPtr& iq) {
    if (!iq) return false;
    auto type = stanza::type(*iq);
    // Only fetchRoster registers its id with the tracker; answers to roster sets and removals are
    // not tracked.
    if (type == "result" || type == "error") return tracker_ && tracker_->invoke(iq);
    auto query = iq->child("query", ns::kRoster);
    if (type != "set" || !query) return false;
    // A push comes from the server on the account's behalf, never from anyone else.
    auto from = stanza::from(*iq);
    // A missing sender passes, as do the account's own address with any resource and the plain
    // server domain. A push naming a contact is neither stored nor acknowledged.
    if (from && !from->equalsBare(s.myJid()) && from->full() != s.myJid().domain()) return false;
    for (const auto& item : query->children("item")) storage_->handleRosterItem(*item);
    s.send(stanza::makeIqResult(*iq));
    return true;
}

bool XMPPRoster::askedFirst(const Jid& jid) const {
    // Either sign is enough: a roster entry with "to" or "both", or a request recorded by
    // subscribePresenceToUser. For an entry with "from", the recorded set alone decides.
    if (auto user = storage_->user(jid)) {
        if (user->subscription == "to" || user->subscription == "both") return true;
    }
    std::lock_guard l(mutex_);
    return outgoingRequests_.count(jid.bare()) > 0;
}

void XMPPRoster::didReceivePresence(Stream& s, const ElementPtr& presence) {
    if (!presence) return;
    auto type = stanza::presenceType(*presence);
    auto from = stanza::from(*presence);
    // Subscription stanzas are handled ahead of the room check and the roster gate, so they are
    // reported even before a roster has arrived.
    if (type == "subscribe") {
        if (!from) return;
        auto status = presence->child("status");
        bool marked = status && status->text() == kAcceptMarker;
        // Only an answer to a request of mine is approved without asking the user.
        if (marked && autoAcceptKnownPresenceSubscriptionRequests() && askedFirst(*from)) {
            {
                std::lock_guard l(mutex_);
                // The answer uses up the record. A later marked request passes only if the roster
                // shows "to" or "both" or a new request was recorded.
                outgoingRequests_.erase(from->bare());
            }
            sendPresence("subscribed", *from, std::nullopt);
            std::string bare = from->bare();
            tell([this, self = self(), bare](XMPPRosterDelegate& d) {
                d.xmppRosterDidAcceptedByBuddy(*this, bare);
            });
        } else {
            tell([this, self = self(), presence](XMPPRosterDelegate& d) {
                d.xmppRosterDidReceivePresenceSubscriptionRequest(*this, presence);
            });
        }
        return;
    }
    if (type == "unsubscribed") {
        if (!from) return;
        std::string bare = from->bare();
        tell([this, self = self(), bare](XMPPRosterDelegate& d) {
            d.xmppRosterDidRemovedByBuddy(*this, bare);
        });
        return;
    }
    for (const auto& muc : s.modulesOfType<XMPPMUC>()) {
        if (muc->isMUCRoomPresence(*presence)) return;
    }
    {
        std::lock_guard l(mutex_);
        // Presence that comes before the roster is dropped, not queued, unless rosterless
        // operation is allowed.
        if (!hasRoster_ && !allowRosterlessOperation_) return;
    }
    storage_->handlePresence(*presence);
}

void XMPPRoster::didDisconnect(Stream&, const std::optional<platform::xmpp::Error>&) {
    {
        std::lock_guard l(mutex_);
        // With requestedRoster_ left true, the fetch after the next log-in would return at once.
        // outgoingRequests_ is kept, so an answer arriving over a later connection is still
        // recognised.
        requestedRoster_ = false;
        hasRoster_ = false;
    }
    if (tracker_) tracker_->removeAll();
    storage_->clearAllResources();
}

// --- storage events -----------------------------------------------------------------------------

void XMPPRoster::rosterDidPopulate() {
    // Here and in the events below, self keeps the module alive until the delegates have run, and
    // users and resources are captured by value so that no lambda refers to the caller's objects.
    tell([this, self = self()](XMPPRosterDelegate& d) { d.xmppRosterDidPopulate(*this); });
}
void XMPPRoster::rosterDidAddUser(const platform::xmpp::RosterUser& u) {
    tell([this, self = self(), u](XMPPRosterDelegate& d) { d.xmppRosterDidAddUser(*this, u); });
}
void XMPPRoster::rosterDidUpdateUser(const platform::xmpp::RosterUser& u) {
    tell([this, self = self(), u](XMPPRosterDelegate& d) { d.xmppRosterDidUpdateUser(*this, u); });
}
void XMPPRoster::rosterDidRemoveUser(const platform::xmpp::RosterUser& u) {
    tell([this, self = self(), u](XMPPRosterDelegate& d) { d.xmppRosterDidRemoveUser(*this, u); });
}
void XMPPRoster::rosterDidAddResource(const platform::xmpp::RosterUser& u,
                                      const platform::xmpp::RosterResource& r) {
    tell([this, self = self(), u, r](XMPPRosterDelegate& d) {
        d.xmppRosterDidAddResource(*this, u, r);
    });
}
void XMPPRoster::rosterDidRemoveResource(const platform::xmpp::RosterUser& u,
                                         const platform::xmpp::RosterResource& r) {
    tell([this, self = self(), u, r](XMPPRosterDelegate& d) {
        d.xmppRosterDidRemoveResource(*this, u, r);
    });
}
