// The session's contacts: friend requests through the roster module, the buddy list and its
// groups kept from the roster, and the block list as the privacy list "special".
#include <algorithm>
#include <cmath>
#include <map>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLGroupErrors.h"
#include "im/core/TLUsernameConverter.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using platform::xmpp::RosterResource;
using platform::xmpp::RosterUser;
namespace xmpp = platform::xmpp;

namespace {
// These three strings are the keys under which a step waits in blockListTurns_. The answer has to
// be given under the same key as the step was submitted with, or the wait runs to its time-out.
constexpr const char* kBlockListAction = "fetch_block_list_action";
constexpr const char* kSetBlockListAction = "set_block_list_action";
constexpr const char* kActivateBlockListAction = "activate_block_list_action";
constexpr const char* kSystemAccount = "admin";
// This limit holds for a single step, not for a whole change: reading, setting and activating the
// list each get their own 40 seconds.
constexpr int64_t kBlockListWaitSeconds = 40;
constexpr const char* kItemNotFound = "item-not-found";

// A privacy request the server did not take, as an error: its code (the legacy one, else the one
// of its condition) and its text (else its condition); without an answer, a time-out.
TLErrorPtr privacyRefusal(const ElementPtr& reply) {
    auto e = reply ? xmpp::stanza::readError(*reply) : std::nullopt;
    // This covers a missing reply and also a reply in which no error can be read.
    if (!e) return TLErrors::serverTimeout();
    int code = e->code != 0 ? e->code : xmpp::stanza::legacyErrorCode(e->condition);
    return TLError::errorWithCode(code, e->text.empty() ? e->condition : e->text);
}

// Wraps an error in the shape that blockListTurns_ takes as a failed answer. A null response in
// the same place stands for success.
TLResponsePtr errorResponse(const TLErrorPtr& error) {
    return std::make_shared<TLResponseDictionary>(
        TLResponseDictionary{{kTLResponseErrorKey, error}});
}

// Whether `name` leaves room for the block list: it is the block list, or no list at all.
bool blockListMayTake(const std::string& name) {
    return name.empty() || name == XMPPManager::kBlockListName;
}
}  // namespace

// Receives the roster and privacy modules' events, and the stream's disconnection, on
// "xmpp_queue".
class XMPPManager::BuddyListener : public XMPPRosterDelegate,
                                   public xmpp::PrivacyDelegate,
                                   public xmpp::StreamDelegate {
  public:
    // The manager is held as a raw pointer, so the listener must be taken off the modules and the
    // stream before the manager goes.
    explicit BuddyListener(XMPPManager* m) : m_(m) {}

    void xmppRosterDidReceivePresenceSubscriptionRequest(XMPPRoster& module,
                                                         const ElementPtr& presence) override {
        // Events of a module that does not belong to the current session are dropped here, before
        // they can touch the manager's lists. The other roster and privacy handlers open with the
        // same test; didDisconnect, which comes from the stream, does not.
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidReceiveSubscriptionRequest(presence);
    }
    void xmppRosterDidAcceptedByBuddy(XMPPRoster& module, const std::string& jid) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidAcceptedByBuddy(jid);
    }
    void xmppRosterDidRemovedByBuddy(XMPPRoster& module, const std::string& jid) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidRemovedByBuddy(jid);
    }
    void xmppRosterDidPopulate(XMPPRoster& module) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidPopulate();
    }
    void xmppRosterDidNotPopulate(XMPPRoster& module, const ElementPtr& iq) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidNotPopulate(iq);
    }
    void xmppRosterDidAddUser(XMPPRoster& module, const RosterUser& u) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidChangeUser(u, true);
    }
    void xmppRosterDidRemoveUser(XMPPRoster& module, const RosterUser& u) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidChangeUser(u, false);
    }
    void xmppRosterDidUpdateUser(XMPPRoster& module, const RosterUser& u) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidUpdateUser(u);
    }
    void xmppRosterDidAddResource(XMPPRoster& module, const RosterUser& u,
                                  const RosterResource&) override {
        // Only the user is passed on: the manager works out the online status from the user as a
        // whole, not from the single resource that came or went.
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidChangeResource(u);
    }
    void xmppRosterDidRemoveResource(XMPPRoster& module, const RosterUser& u,
                                     const RosterResource&) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->rosterDidChangeResource(u);
    }

    void didReceiveListWithName(xmpp::Privacy& module, const std::string& name,
                                const std::vector<ElementPtr>& items) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->privacyDidReceiveList(name, items);
    }
    void didNotReceiveListWithName(xmpp::Privacy& module, const std::string& name,
                                   const ElementPtr& error) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->privacyDidNotReceiveList(name, error);
    }
    void didReceivePushWithListName(xmpp::Privacy& module, const std::string& name) override {
        if (!m_->isFromCurrentSession(module)) return;
        m_->privacyDidReceivePush(name);
    }
    void didSetListWithName(xmpp::Privacy& privacy, const std::string& name) override {
        if (!m_->isFromCurrentSession(privacy)) return;
        // The server pushes a changed list but not a removed one: the block list is read again
        // (a removed one answers "not found", which empties what is known).
        if (name == kBlockListName) privacy.retrieveListWithName(name);
    }

    void didSetActiveListName(xmpp::Privacy& module, const std::string& name) override {
        if (!m_->isFromCurrentSession(module)) return;
        // A null response ends the waiting activation step as a success. Answers about lists with
        // another name are ignored, as no step here waits for them.
        if (name == kBlockListName) m_->blockListActivated(nullptr);
    }
    void didNotSetActiveListName(xmpp::Privacy& module, const std::string& name,
                                 const ElementPtr& error) override {
        if (!m_->isFromCurrentSession(module)) return;
        if (name == kBlockListName) m_->blockListActivated(errorResponse(privacyRefusal(error)));
    }

    void didDisconnect(xmpp::Stream&, const std::optional<xmpp::Error>&) override {
        // The module forgets its lists with the connection.
        std::lock_guard l(m_->buddyListLock_);
        // The next change therefore reads the list again before building on it. blockedBuddyJIDs_
        // is left as it was, so callers keep seeing the last known names while disconnected.
        m_->blockListKnown_ = false;
    }

  private:
    XMPPManager* m_;
};

std::shared_ptr<XMPPManager::BuddyListener> XMPPManager::makeBuddyListener() {
    return std::make_shared<BuddyListener>(this);
}

// Sets up the roster module fully and ties it to the stream before publishing it in the manager's
// fields. The lock is taken just for that last step, so other threads see either the earlier
// roster or one that is ready for use.
void XMPPManager::attachBuddyModules(const std::shared_ptr<xmpp::Stream>& stream) {
    auto storage = std::make_shared<xmpp::MemoryRosterStorage>();
    auto roster = XMPPRoster::create(storage, xmppQueue_);
    // The roster is not requested on its own at login; it is asked for through fetchBuddyList.
    roster->setAutoFetchRoster(false);
    roster->setAllowRosterlessOperation(true);
    // A subscription request from somebody already known to the roster is accepted by the module
    // itself, without the user being asked.
    roster->setAutoAcceptKnownPresenceSubscriptionRequests(true);
    roster->activate(stream);
    std::lock_guard l(streamLock_);
    xmppRosterStorage_ = storage;
    xmppRoster_ = roster;
}

// The one listener serves all three sources, and its callbacks are delivered on xmppQueue_.
// Modules that do not exist are skipped. The stream is included for the sake of didDisconnect,
// which marks the block list as unknown.
void XMPPManager::registerBuddyNotifications() {
    if (xmppRoster_) xmppRoster_->addDelegate(buddyListener_, xmppQueue_);
    if (xmppPrivacy_) xmppPrivacy_->addDelegate(buddyListener_, xmppQueue_);
    if (xmppStream_) xmppStream_->addDelegate(buddyListener_, xmppQueue_);
}

// Removal goes by the listener's address, so buddyListener_ must still be the object that was
// registered.
void XMPPManager::unregisterBuddyNotifications() {
    if (xmppStream_) xmppStream_->removeDelegate(buddyListener_.get());
    if (xmppPrivacy_) xmppPrivacy_->removeDelegate(buddyListener_.get());
    if (xmppRoster_) xmppRoster_->removeDelegate(buddyListener_.get());
}

// Returns a shared pointer copied under the lock. The caller can go on using the module after the
// lock is released, even if the session replaces its own pointer meanwhile.
std::shared_ptr<XMPPRoster> XMPPManager::xmppRoster() const {
    std::lock_guard l(streamLock_);
    return xmppRoster_;
}

std::shared_ptr<xmpp::Privacy> XMPPManager::xmppPrivacy() const {
    std::lock_guard l(streamLock_);
    return xmppPrivacy_;
}

// --- friend requests ----------------------------------------------------------------------------

bool XMPPManager::addBuddy(const std::string& jid, const std::string& message) {
    return addBuddy(jid, message, {});
}

bool XMPPManager::addBuddy(const std::string& jid, const std::string& message,
                           const std::vector<std::string>& groups) {
    return addBuddy(jid, message, groups, false);
}

// The result tells whether there was a connection, not whether the request succeeded. A jid that
// does not parse sends nothing and still gives true. The other party's answer arrives later as a
// roster event.
bool XMPPManager::addBuddy(const std::string& jid, const std::string& message,
                           const std::vector<std::string>& groups, bool isAccept) {
    if (!isConnected()) return false;
    auto roster = xmppRoster();
    auto to = Jid::parse(jid);
    // The work is done on the XMPP queue and waited for, which is why the block may capture the
    // locals by reference.
    onXmppQueueSync([&] {
        if (roster && to) roster->addUser(*to, groups, message, isAccept);
    });
    return true;
}

bool XMPPManager::removeBuddy(const std::string& jid, bool removeFromRemoteParty) {
    if (!isConnected()) return false;
    auto roster = xmppRoster();
    auto to = Jid::parse(jid);
    onXmppQueueSync([&] {
        if (!roster || !to) return;
        // removeUser takes the contact off the roster altogether, while
        // unsubscribePresenceFromUser merely ends our subscription to the contact's presence and
        // leaves the roster entry in place.
        if (removeFromRemoteParty) {
            roster->removeUser(*to);
        } else {
            roster->unsubscribePresenceFromUser(*to);
        }
    });
    return true;
}

bool XMPPManager::acceptBuddyRequest(const std::string& jid, bool addToRoster) {
    if (!isConnected()) return false;
    auto roster = xmppRoster();
    auto to = Jid::parse(jid);
    onXmppQueueSync([&] {
        if (roster && to) roster->acceptPresenceSubscriptionRequestFrom(*to, addToRoster);
    });
    return true;
}

// The reason is accepted for the interface's sake but is not sent: the rejection carries the jid
// alone.
bool XMPPManager::rejectBuddyRequest(const std::string& jid, const std::string& /*reason*/) {
    if (!isConnected()) return false;
    auto roster = xmppRoster();
    auto to = Jid::parse(jid);
    onXmppQueueSync([&] {
        if (roster && to) roster->rejectPresenceSubscriptionRequestFrom(*to);
    });
    return true;
}

// --- the buddy list -----------------------------------------------------------------------------

TLErrorPtr XMPPManager::fetchBuddyList() {
    auto roster = xmppRoster();
    if (!roster) return TLGroupErrors::notLoggedIn();
    // A roster is requested once per module. Later changes arrive as separate events, so a second
    // fetch is answered with an error instead of being sent.
    if (roster->hasRequestedRoster()) return TLGroupErrors::rosterAlreadyFetched();
    roster->fetchRoster();
    return nullptr;
}

// The returned vector is a copy, but its entries are the same objects the manager holds. Later
// roster events that change a buddy in place show through lists handed out earlier.
std::vector<XMPPBuddyDataPtr> XMPPManager::buddyList() const {
    std::lock_guard l(buddyListLock_);
    return buddyList_;
}

std::vector<XMPPBuddyGroupDataPtr> XMPPManager::buddyGroupList() const {
    std::lock_guard l(buddyListLock_);
    return groupList_;
}

// Turns a roster entry into the list's own data, or returns null for the system account, so
// callers must check the result. With the app key "demo", the user "demo_admin" loses the prefix
// "demo_", becomes "admin" and is left out.
XMPPBuddyDataPtr XMPPManager::createBuddyFromRosterUser(const RosterUser& user) const {
    // The service's system account is nobody's contact, with or without the app key.
    auto local = TLRemoveOccurrencesIgnoringCase(user.jid.user(),
                                                 config()->appkey().value_or("") + "_");
    if (local == kSystemAccount) return nullptr;
    auto b = std::make_shared<XMPPBuddyData>();
    b->nickname = user.nickname;
    // The jid is kept without its resource. Lookups elsewhere compare against this bare form, so a
    // jid with a resource finds no buddy.
    b->jid = user.jid.bare();
    b->isOnline = user.isOnline();
    b->isPendingApproval = user.isPendingApproval();
    b->groups = user.groups;
    b->subscriptionState = user.subscriptionState();
    // A user without a primary resource, such as one who is offline, keeps the default values of
    // these two fields.
    if (auto primary = user.primaryResource()) {
        b->resource = primary->jid.resource();
        auto ms = std::chrono::duration<double, std::milli>(
            primary->presenceDate.time_since_epoch());
        // The time is kept in whole milliseconds since the clock's epoch, rounded to the nearest:
        // 1234.6 ms becomes 1235.
        b->lastResourceUpdateTime = static_cast<int64_t>(std::llround(ms.count()));
    }
    return b;
}

// Builds a fresh list from the roster storage without changing buddyList_. The storage pointer is
// copied under streamLock_ and read after its release, so the conversion does not hold up other
// users of that lock. Without a session the list is empty.
std::vector<XMPPBuddyDataPtr> XMPPManager::loadBuddyList() const {
    std::vector<XMPPBuddyDataPtr> list;
    std::shared_ptr<xmpp::MemoryRosterStorage> storage;
    {
        std::lock_guard l(streamLock_);
        storage = xmppRosterStorage_;
    }
    if (!storage) return list;
    for (const auto& user : storage->users()) {
        if (auto b = createBuddyFromRosterUser(user)) list.push_back(std::move(b));
    }
    return list;
}

// Derives the groups from buddyList_, which must already be up to date. With a in "Work", b in no
// group and c in "Friends" and "Work", the result is "Work" with a and c, "Friends" with c, then
// the default group with b.
std::vector<XMPPBuddyGroupDataPtr> XMPPManager::loadGroupList() const {
    std::lock_guard l(buddyListLock_);
    std::map<std::string, std::vector<std::string>> byName;
    // The map sorts by name, so the order in which groups are first met is kept separately and
    // decides the order of the result.
    std::vector<std::string> order, withoutGroup;
    for (const auto& b : buddyList_) {
        if (b->groups.empty()) {
            withoutGroup.push_back(b->jid);
            continue;
        }
        for (const auto& g : b->groups) {
            if (!byName.count(g)) order.push_back(g);
            byName[g].push_back(b->jid);
        }
    }
    // The default group is part of the result even when each buddy has a group; it is then empty.
    if (!byName.count(XMPPBuddyGroupData::kDefaultGroupName)) {
        order.push_back(XMPPBuddyGroupData::kDefaultGroupName);
    }
    byName[XMPPBuddyGroupData::kDefaultGroupName] = withoutGroup;
    std::vector<XMPPBuddyGroupDataPtr> groups;
    for (const auto& name : order) {
        auto g = std::make_shared<XMPPBuddyGroupData>();
        g->groupName = name;
        g->members = byName[name];
        groups.push_back(std::move(g));
    }
    return groups;
}

// --- roster events ------------------------------------------------------------------------------

void XMPPManager::rosterDidReceiveSubscriptionRequest(const ElementPtr& presence) {
    std::string requester = presence->attributeOr("from");
    std::optional<std::string> message;
    // A missing status and an empty one are treated alike: the delegate gets no message rather
    // than an empty string.
    if (auto status = presence->child("status"); status && !status->text().empty()) {
        message = status->text();
    }
    notify([this, requester, message](XMPPDelegate& d) {
        d.xmppDidReceiveBuddyRequest(*this, requester, message);
    });
}

namespace {

// The buddy's subscription as the list shows it, under the list's lock.
void setSubscription(std::recursive_mutex& lock, std::vector<XMPPBuddyDataPtr>& list,
                     const std::string& jid, int state) {
    std::lock_guard l(lock);
    for (auto& b : list) {
        if (b->jid == jid) {
            b->subscriptionState = state;
            return;
        }
    }
}

}  // namespace

// The list is brought up to date before the delegates are told, so a delegate that reads
// buddyList() in its callback finds the new state. The notice goes out even if the jid is not in
// the list.
void XMPPManager::rosterDidAcceptedByBuddy(const std::string& jid) {
    setSubscription(buddyListLock_, buddyList_, jid, 1);
    notify([this, jid](XMPPDelegate& d) { d.xmppDidAcceptedByBuddy(*this, jid); });
}

void XMPPManager::rosterDidRemovedByBuddy(const std::string& jid) {
    setSubscription(buddyListLock_, buddyList_, jid, 0);
    notify([this, jid](XMPPDelegate& d) { d.xmppDidRemovedByBuddy(*this, jid); });
}

// Replaces the buddy list and the groups with what the roster now holds. The buddies must be
// stored first, because loadGroupList reads buddyList_ and not the local copy; in the other order
// the groups would describe the previous list.
void XMPPManager::rosterDidPopulate() {
    auto list = loadBuddyList();
    {
        std::lock_guard l(buddyListLock_);
        buddyList_ = list;
    }
    auto groups = loadGroupList();
    {
        std::lock_guard l(buddyListLock_);
        groupList_ = groups;
    }
    // While reconnecting, the update notices are held back and the delegates just hear that the
    // list was fetched.
    if (!isReconnecting()) {
        // The whole list is passed twice, as the full list and as the changed part, since after a
        // complete load each entry counts as added.
        notify([this, list](XMPPDelegate& d) { d.xmppDidUpdateBuddyList(*this, list, list, true); });
        notify([this, groups](XMPPDelegate& d) { d.xmppDidUpdateGroupList(*this, groups); });
    }
    notify([this, list](XMPPDelegate& d) { d.xmppDidFetchedBuddyList(*this, list); });
}

void XMPPManager::rosterDidNotPopulate(const ElementPtr& iq) {
    TLErrorPtr error;
    if (iq) {
        // An answer without an error element, or one without a code or text, still becomes an
        // error, with code 0 and an empty text.
        auto e = iq->child("error");
        auto text = e ? e->child("text") : nullptr;
        error = TLError::errorWithCode(e ? e->attributeInt("code", 0) : 0,
                                       text ? text->text() : std::string());
    } else {
        error = TLErrors::serverTimeout();
    }
    notify([this, error](XMPPDelegate& d) { d.xmppDidNotFetchBuddyList(*this, error); });
}

// Handles both the arrival and the removal of a contact. Lists and groups are changed under one
// lock, and snapshots taken there are used for the notices once it is released, so a delegate is
// not called with the list locked.
void XMPPManager::rosterDidChangeUser(const RosterUser& user, bool added) {
    auto buddy = createBuddyFromRosterUser(user);
    // The system account yields no buddy, so its coming and going is not reported.
    if (!buddy) return;
    std::vector<XMPPBuddyDataPtr> list;
    bool newGroup = false;
    std::vector<XMPPBuddyGroupDataPtr> groups;
    {
        std::lock_guard l(buddyListLock_);
        // What counts as the same contact is decided by XMPPBuddyData's own comparison. An added
        // contact that is already there replaces its entry instead of appearing twice.
        auto same = std::find_if(buddyList_.begin(), buddyList_.end(),
                                 [&](const XMPPBuddyDataPtr& b) { return *b == *buddy; });
        if (added) {
            if (same != buddyList_.end()) {
                *same = buddy;
            } else {
                buddyList_.push_back(buddy);
            }
        } else if (same != buddyList_.end()) {
            buddyList_.erase(same);
        }
        list = buddyList_;
        // If "Work" exists and a contact arrives with "Work" and "Friends", it joins the first,
        // "Friends" is created for it, and newGroup makes the group list notice go out as well.
        for (const auto& name : buddy->groups) {
            auto g = std::find_if(groupList_.begin(), groupList_.end(),
                                  [&](const XMPPBuddyGroupDataPtr& x) { return x->groupName == name; });
            if (added) {
                if (g == groupList_.end()) {
                    auto made = std::make_shared<XMPPBuddyGroupData>();
                    made->groupName = name;
                    groupList_.push_back(made);
                    // Appending can move the vector's storage, which would leave the old iterator
                    // invalid, so it is taken again from the end.
                    g = groupList_.end() - 1;
                    newGroup = true;
                }
                auto& members = (*g)->members;
                // The roster may report the same contact as added more than once; the check keeps
                // a member from being listed twice.
                if (std::find(members.begin(), members.end(), buddy->jid) == members.end()) {
                    members.push_back(buddy->jid);
                }
            } else if (g != groupList_.end()) {
                auto& members = (*g)->members;
                // The group stays in the list even when its last member leaves.
                members.erase(std::remove(members.begin(), members.end(), buddy->jid), members.end());
            }
        }
        groups = groupList_;
    }
    std::vector<XMPPBuddyDataPtr> changed{buddy};
    notify([this, list, changed, added](XMPPDelegate& d) {
        d.xmppDidUpdateBuddyList(*this, list, changed, added);
    });
    // Group delegates are told when a group was created. A change of members within existing
    // groups is reported through the buddy notice alone.
    if (newGroup) {
        notify([this, groups](XMPPDelegate& d) { d.xmppDidUpdateGroupList(*this, groups); });
    }
}

// Compares the stored buddy with the roster's new state to tell a rejection, an acceptance and a
// plain update apart, and sends exactly one of the three notices. A user who is not in the list is
// ignored.
void XMPPManager::rosterDidUpdateUser(const RosterUser& user) {
    enum { Update, Rejected, Accepted } what = Update;
    XMPPBuddyDataPtr buddy;
    {
        std::lock_guard l(buddyListLock_);
        auto bare = user.jid.bare();
        auto it = std::find_if(buddyList_.begin(), buddyList_.end(),
                               [&](const XMPPBuddyDataPtr& b) { return b->jid == bare; });
        if (it == buddyList_.end()) return;
        buddy = *it;
        const bool nowPending = user.isPendingApproval();
        const int64_t now = user.subscriptionState();
        // Pending before, no longer pending and still at state 0 reads as a rejection. Going from
        // 0 to 2 reads as an acceptance, whether or not the request was pending. A step such as 1
        // to 2 is a plain update.
        if (buddy->isPendingApproval && !nowPending && now == 0) {
            what = Rejected;
        } else if (buddy->subscriptionState == 0 && now == 2) {
            what = Accepted;
        }
        // The stored fields are overwritten after the comparison above, which needs their old
        // values. The object is changed in place; its online status and groups are not touched
        // here.
        buddy->nickname = user.nickname;
        buddy->isPendingApproval = nowPending;
        buddy->subscriptionState = now;
    }
    std::string jid = buddy->jid;
    if (what == Rejected) {
        notify([this, jid](XMPPDelegate& d) { d.xmppDidRejectedByBuddy(*this, jid); });
    } else if (what == Accepted) {
        notify([this, jid](XMPPDelegate& d) { d.xmppDidAcceptBuddySucceed(*this, jid); });
    } else {
        notify([this, buddy](XMPPDelegate& d) { d.xmppDidUpdateBuddy(*this, buddy); });
    }
}

void XMPPManager::rosterDidChangeResource(const RosterUser& user) {
    // Our own account's other devices also show up as resources; they are not a contact going
    // online or offline.
    if (user.jid.equalsBare(Jid::parse(ownAccount()).value_or(Jid()))) return;
    XMPPBuddyDataPtr buddy;
    {
        std::lock_guard l(buddyListLock_);
        auto bare = user.jid.bare();
        for (auto& b : buddyList_) {
            if (b->jid == bare) {
                // The user's overall status is taken, so a contact who closes one of two connected
                // devices can still be reported as online.
                b->isOnline = user.isOnline();
                buddy = b;
                break;
            }
        }
    }
    if (!buddy) return;
    bool online = user.isOnline();
    notify([this, online, buddy](XMPPDelegate& d) {
        d.xmppDidChangedOnlineStatus(*this, online, buddy);
    });
}

// --- the block list -----------------------------------------------------------------------------

TLErrorPtr XMPPManager::fetchBlockedJids() {
    auto privacy = xmppPrivacy();
    if (!privacy) return TLGroupErrors::notLoggedIn();
    privacy->retrieveListWithName(kBlockListName);
    return nullptr;
}

// No value means that no list has been received yet or that the server said it has none. An empty
// vector means a list was received that names no jid.
std::optional<std::vector<std::string>> XMPPManager::blockedBuddyJIDs() const {
    std::lock_guard l(buddyListLock_);
    return blockedBuddyJIDs_;
}

// The default list applies to the account's sessions that have chosen no list, the active one to
// this session alone, so both are set. If the list is already active, neither request is sent.
void XMPPManager::makeBlockListActive() {
    auto privacy = xmppPrivacy();
    if (!privacy || privacy->activeListName() == kBlockListName) return;
    privacy->setDefaultListName(kBlockListName);
    privacy->setActiveListName(kBlockListName);
}

void XMPPManager::privacyDidReceiveList(const std::string& name,
                                        const std::vector<ElementPtr>& items) {
    if (name != kBlockListName) return;
    // Receiving the list also puts it in force, so a block list stored in an earlier session takes
    // effect as soon as it has been read.
    makeBlockListActive();
    std::vector<std::string> jids;
    for (const auto& item : items) {
        // Items that match by group or subscription have no single jid to report. They are left
        // out here but kept by copyBlockList when the list is sent again.
        if (item->attributeOr("type") == "jid") jids.push_back(item->attributeOr("value"));
    }
    {
        std::lock_guard l(buddyListLock_);
        blockedBuddyJIDs_ = jids;
        blockListKnown_ = true;
    }
    // The stored names and blockListKnown_ are set before the waiting step is answered, because
    // the change that continues from it, and those queued behind it, rely on them.
    blockListTurns_->answer(kBlockListAction, nullptr);
    notify([this, jids](XMPPDelegate& d) { d.xmppDidFetchBlockedListSucceed(*this, jids); });
}

void XMPPManager::privacyDidReceivePush(const std::string& name) {
    // The module fetches a pushed list again; its arrival follows as a received list.
    if (name == kBlockListName) makeBlockListActive();
}

// Treats a missing list as something now known about the server, and other errors as leaving the
// list unknown. In both cases the delegates hear of a failure.
void XMPPManager::privacyDidNotReceiveList(const std::string& name, const ElementPtr& error) {
    if (name != kBlockListName) return;
    auto e = error ? xmpp::stanza::readError(*error) : std::nullopt;
    TLErrorPtr reported;
    // "No such list" is the condition; older servers say it with the code 404 alone.
    if (e && (e->condition == kItemNotFound || e->code == 404)) {
        reported = TLGroupErrors::listDoesNotExist();
        std::lock_guard l(buddyListLock_);
        blockedBuddyJIDs_.reset();
        blockListKnown_ = true;  // the server has none: nothing to overwrite
    } else {
        // Any other answer is a failure too, with the server's code and its text (or condition).
        reported = privacyRefusal(error);
    }
    auto code = reported->errorCode();
    TLResponsePtr response;
    // For a change that waits to read the list, 404 is no obstacle: it gets a null response, goes
    // on and builds on an empty list. Other codes end the change with the error.
    if (code != 404) response = errorResponse(reported);
    blockListTurns_->answer(kBlockListAction, response);
    notify([this, reported](XMPPDelegate& d) { d.xmppDidFetchBlockedListFailure(*this, reported); });
}

namespace {
// What a wait of the connection's work answers once the connection has gone.
TLResponsePtr connectionLostResponse() {
    // The response is built on first use and then shared by all waits. C++ guarantees that a local
    // static is initialised once even if several threads arrive together.
    static const auto lost = std::make_shared<TLResponseDictionary>(
        TLResponseDictionary{{kTLResponseErrorKey, TLGroupErrors::connectionLost()}});
    return lost;
}

// A request the privacy module gave up on as its connection ended answers "no answer" (1004),
// and may reach the wait before the connection's work has ended: once the stream has left the
// work's connection, it reads as the connection lost, whichever ending came first.
TLErrorPtr lostOnceEnded(TLErrorPtr error, const std::optional<XMPPSessionScope>& work) {
    // Only time-outs are reconsidered. A refusal by the server keeps its own error, and without a
    // scope there is no connection to compare with.
    if (!error || error->errorCode() != TLErrorCode::kTimeout || !work) return error;
    auto stream = work->stream.lock();
    // If the work began on connection 7 and the stream is now on 8, or is gone, the connection was
    // left. With a connection of 0 there is no number to compare, and the scope's own state
    // decides.
    const bool left =
        work->connection != 0 && (!stream || stream->connection() != work->connection);
    return left || !work->isOpen() ? TLGroupErrors::connectionLost() : error;
}
}  // namespace

// Builds a clean item to send back, with just the attributes and children named below. It returns
// null for an item without a type, which is a list's fall-through rule, and for a jid item without
// a value.
ElementPtr XMPPManager::elementWithBlockItem(const Element& item) {
    auto type = item.attributeOr("type");
    if (type.empty()) return nullptr;
    if (type == "jid" && item.attributeOr("value").empty()) return nullptr;
    auto copy = Element::make("item");
    for (const char* a : {"type", "value", "action", "order"}) {
        if (auto v = item.attribute(a)) copy->setAttribute(a, *v);
    }
    // These children narrow the item to certain kinds of stanza. Losing them would widen it, since
    // an item without children applies to all kinds.
    for (const char* c : {"iq", "message", "presence-in", "presence-out"}) {
        if (item.hasChild(c)) copy->addChild(c);
    }
    return copy;
}

// Copies the module's current block list, in its order, leaving out what `keep` turns down. The
// module's own items stay unchanged, so a plan can be altered or dropped freely.
std::vector<ElementPtr> XMPPManager::copyBlockList(
    const xmpp::Privacy& privacy, const std::function<bool(const Element&)>& keep) {
    std::vector<ElementPtr> items;
    for (const auto& item : privacy.listWithName(kBlockListName)) {
        if (!keep(*item)) continue;
        if (auto copy = elementWithBlockItem(*item)) items.push_back(copy);
    }
    return items;
}

// ---- the block list's changes ----

void XMPPManager::submitBlockListStep(const char* key, std::function<bool()> send,
                                      const std::optional<XMPPSessionScope>& work,
                                      BlockListDone then) {
    TLRequestTurns::Request r;
    r.key = key;
    r.send = std::move(send);
    // The connection's work: it ends with the connection, and nothing of it waits on the next.
    r.scope = work ? work->scope : nullptr;
    r.ended = connectionLostResponse();
    r.timeout = std::chrono::seconds(kBlockListWaitSeconds);
    r.then = [then = std::move(then), work](const TLErrorPtr& error, const TLResponsePtr&) {
        then(lostOnceEnded(error, work));
    };
    blockListTurns_->submit(std::move(r));
}

// Runs one change from start to end and blocks the caller until it is over. It must not be called
// on the XMPP queue, as the events that end its steps are delivered there.
TLErrorPtr XMPPManager::changeBlockList(const char* what, BlockListPlanner planner) {
    if (!isConnected()) return TLGroupErrors::noNetwork();
    const auto work = workScope();
    auto [error, unused] = TLRequestTurns::waitFor(what, [&](TLRequestTurns::Then then) {
        auto run = [this, planner, work, then] {
            runBlockListChange(planner, work, [this, then](const TLErrorPtr& e) {
                // The next change's turn first: once told, the caller may let the manager go.
                blockListChangeEnded();
                then(e, nullptr);
            });
        };
        // Changes run one at a time because each sends the whole list. Started together from a
        // list holding x, blocking a would send x and a, blocking b would send x and b, and the
        // later one would undo the earlier.
        bool first;
        {
            std::lock_guard l(blockListChangesLock_);
            blockListChanges_.push_back(run);
            // The front entry is the running change. Size and insertion share one lock, so just
            // the caller that found the queue empty starts its change; the others are started by
            // blockListChangeEnded.
            first = blockListChanges_.size() == 1;
        }
        // Started outside the lock, since a change can end at once, for example without a privacy
        // module, and its ending takes the same lock.
        if (first) run();
    });
    return error;
}

void XMPPManager::blockListChangeEnded() {
    std::function<void()> next;
    {
        std::lock_guard l(blockListChangesLock_);
        if (!blockListChanges_.empty()) blockListChanges_.pop_front();
        // The next change stays at the front while it runs, so that changes arriving meanwhile see
        // a non-empty queue and wait.
        if (!blockListChanges_.empty()) next = blockListChanges_.front();
    }
    // On a thread of its own: the change that ended may still be inside an answer's handling.
    if (next) platform::dispatch::Queue::global().async(next);
}

// Reads the list if needed, lets the planner decide on the new content, and sends it. Each way out
// calls `done` exactly once; a path without it would leave the caller waiting and hold up the
// changes queued behind.
void XMPPManager::runBlockListChange(const BlockListPlanner& planner,
                                     const std::optional<XMPPSessionScope>& work,
                                     BlockListDone done) {
    auto privacy = xmppPrivacy();
    if (!privacy) return done(TLGroupErrors::notLoggedIn());
    // The list read first when this connection has not received it: the change builds on it.
    submitBlockListStep(
        kBlockListAction,
        [this, privacy] {
            {
                std::lock_guard l(buddyListLock_);
                if (blockListKnown_) return false;
            }
            privacy->retrieveListWithName(kBlockListName);
            return true;
        },
        work,
        [this, planner, work, done](const TLErrorPtr& error) {
            if (error) return done(error);
            // The module is looked up again because the session may have ended while the list was
            // being read.
            auto privacy = xmppPrivacy();
            if (!privacy) return done(TLGroupErrors::noNetwork());
            auto plan = planner(*privacy);
            // No plan means there is nothing to change, which counts as success.
            if (!plan) return done(nullptr);
            // These go out before the new content, because the server would refuse to remove a
            // list still in use.
            if (plan->releaseActive) privacy->declineActiveList();
            if (plan->releaseDefault) privacy->clearDefaultList();
            sendBlockList(*plan, work, [privacy, plan = *plan, done](const TLErrorPtr& e) {
                // Refused: the list is still there, and so still enforced.
                if (e && plan.releaseDefault) privacy->setDefaultListName(kBlockListName);
                if (e && plan.releaseActive) privacy->setActiveListName(kBlockListName);
                done(e);
            });
        });
}

void XMPPManager::sendBlockList(const BlockListPlan& plan,
                                const std::optional<XMPPSessionScope>& work, BlockListDone done) {
    auto privacy = xmppPrivacy();
    if (!privacy) return done(TLGroupErrors::noNetwork());
    // The list's answer and its activation's, whichever comes first; the change ends with the
    // list's refusal, or once both have ended.
    struct Outcome {
        // The outer optional tells whether that step has ended, and the pointer inside it whether
        // it failed: no value is still waiting, a null pointer is success.
        std::mutex m;
        std::optional<TLErrorPtr> set, activated;
        bool told = false;
    };
    auto outcome = std::make_shared<Outcome>();
    // If the list is stored first, nothing is told until the activation ends, and its error, if
    // there is one, is the result. If the list is refused, that is told at once, and the
    // activation's later answer stops at `told`.
    auto settle = [outcome, done](bool isSet, const TLErrorPtr& e) {
        TLErrorPtr told;
        {
            std::lock_guard l(outcome->m);
            (isSet ? outcome->set : outcome->activated) = e;
            const bool refused = outcome->set && *outcome->set;
            if (outcome->told || !(refused || (outcome->set && outcome->activated))) return;
            outcome->told = true;
            told = *outcome->set ? *outcome->set : *outcome->activated;
        }
        // Called after the lock is released, since `done` starts further work that should not run
        // inside it.
        done(told);
    };
    // The reply handler may outlive the manager's session. A weak pointer lets a late reply find
    // nothing to answer instead of keeping the turns alive.
    std::weak_ptr<TLRequestTurns> turns = blockListTurns_;
    submitBlockListStep(
        kSetBlockListAction,
        [privacy, items = plan.items, turns] {
            privacy->setListWithName(kBlockListName, items, [turns](const ElementPtr& reply) {
                const bool taken = reply && xmpp::stanza::isResult(*reply);
                if (auto t = turns.lock()) {
                    t->answer(kSetBlockListAction,
                              taken ? nullptr : errorResponse(privacyRefusal(reply)));
                }
            });
            return true;
        },
        work, [settle](const TLErrorPtr& e) { settle(true, e); });
    // Made the default and active list right behind the list itself: the server takes the three
    // in order, so the list is enforced before its new content is read back and reported. The
    // caller hears back once the list is in force, not merely stored. Asked when its list is not
    // the active one already: an answer to an activation asked earlier (when the list arrived)
    // ends the wait too, as the list is then in force.
    submitBlockListStep(
        kActivateBlockListAction,
        [this, privacy, activate = plan.activate] {
            // Returning false ends this step without a request: either the plan does not ask for
            // activation, as when unblocking, or the list is already in force.
            if (!activate || privacy->activeListName() == kBlockListName) return false;
            makeBlockListActive();
            return true;
        },
        work, [settle](const TLErrorPtr& e) { settle(false, e); });
}

void XMPPManager::blockListActivated(TLResponsePtr response) {
    blockListTurns_->answer(kActivateBlockListAction, std::move(response));
}

// Adds one deny item at the end of the list as it stands and has the list put in force. The caller
// is blocked until the server has answered.
TLErrorPtr XMPPManager::blockBuddy(const std::string& jid, const std::string& relationship) {
    if (jid.empty()) return TLErrors::emptyIMUserName();
    return changeBlockList("a block", [jid, relationship](const xmpp::Privacy& privacy) {
        BlockListPlan plan;
        plan.items = copyBlockList(privacy, [](const Element&) { return true; });
        // The module keeps the items by ascending order: the last one has the largest.
        int64_t order = plan.items.empty() ? 2 : plan.items.back()->attributeInt("order", 0) + 1;
        // Orders must differ within a privacy list. After a last item with order 5 the new one
        // gets 6; in an empty list it gets 2.
        auto item = xmpp::Privacy::makeItem("deny", order, "jid", jid);
        // With the "message" child the item stops just incoming messages from the jid. Without a
        // child it applies to all stanzas in both directions.
        if (relationship == "from") item->addChild("message");
        plan.items.push_back(item);
        plan.activate = true;
        return std::optional(plan);
    });
}

// Sends the list back without the jid's items. From a and b, unblocking a sends b alone and leaves
// the list in force; from a alone, nothing remains, so the list itself is removed.
TLErrorPtr XMPPManager::unblockBuddy(const std::string& jid) {
    return changeBlockList("an unblock", [jid](const xmpp::Privacy& privacy)
                                             -> std::optional<BlockListPlan> {
        // The server holds no block list: nobody to unblock, nothing to remove.
        if (privacy.listWithName(kBlockListName).empty()) return std::nullopt;
        BlockListPlan plan;
        // An empty jid matches no item, so nothing is filtered out for it.
        plan.items = copyBlockList(privacy, [&](const Element& item) {
            return jid.empty() || item.attributeOr("value") != jid;
        });
        // No items removes the list, which a server refuses while it is in use: it stops being
        // this session's active list and the account's default first (the server takes the
        // requests in order). Another list chosen by someone else is left alone.
        const bool removing = plan.items.empty();
        // If the server refuses the removal, runBlockListChange uses these same two flags to put
        // the list back in force.
        plan.releaseActive = removing && blockListMayTake(privacy.activeListName());
        plan.releaseDefault = removing && blockListMayTake(privacy.defaultListName());
        return std::optional(plan);
    });
}
