// The chat manager's contacts: friend requests, the buddy list and its groups, and the block list,
// in user names over the session's roster and privacy list; the store keeps the last known lists.
#include <algorithm>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManager.h"
#include "im/chat/TLChatManagerGroupSupport.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLGroupErrors.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLDBManager.h"
#include "platform/xmpp/Jid.h"

namespace dispatch = platform::dispatch;
using Json = nlohmann::ordered_json;

namespace {

// Any value other than From and To, including one added to the enum later, is sent as "both".
const char* relationshipText(TLBuddyBlockRelationship relationship) {
    switch (relationship) {
        case TLBuddyBlockRelationshipFrom:
            return "from";
        case TLBuddyBlockRelationshipTo:
            return "to";
        default:
            return "both";
    }
}

}  // namespace

// ---- the session manager as the contacts' session ----

bool TLXMPPManagerBuddySession::addBuddy(const std::string& jid, const std::string& message,
                                         const std::vector<std::string>& groups) {
    return manager_.addBuddy(jid, message, groups);
}
bool TLXMPPManagerBuddySession::removeBuddy(const std::string& jid, bool removeFromRemoteParty) {
    return manager_.removeBuddy(jid, removeFromRemoteParty);
}
bool TLXMPPManagerBuddySession::acceptBuddyRequest(const std::string& jid, bool addToRoster) {
    return manager_.acceptBuddyRequest(jid, addToRoster);
}
bool TLXMPPManagerBuddySession::rejectBuddyRequest(const std::string& jid,
                                                   const std::string& reason) {
    return manager_.rejectBuddyRequest(jid, reason);
}
// Null means the request was accepted, not that the roster is here: the outcome arrives later
// through xmppDidFetchedBuddyList or xmppDidNotFetchBuddyList.
TLErrorPtr TLXMPPManagerBuddySession::fetchBuddyList() {
    return manager_.fetchBuddyList();
}
std::vector<XMPPBuddyDataPtr> TLXMPPManagerBuddySession::buddyList() const {
    return manager_.buddyList();
}
TLErrorPtr TLXMPPManagerBuddySession::fetchBlockedJids() {
    return manager_.fetchBlockedJids();
}
TLErrorPtr TLXMPPManagerBuddySession::blockBuddy(const std::string& jid,
                                                 const std::string& relationship) {
    return manager_.blockBuddy(jid, relationship);
}
TLErrorPtr TLXMPPManagerBuddySession::unblockBuddy(const std::string& jid) {
    return manager_.unblockBuddy(jid);
}

// ---- conversions and lists ----

std::string TLChatManager::buddyUsername(const std::string& jid) const {
    // A request's sender may carry its resource; the user is the bare address.
    auto parsed = platform::xmpp::Jid::parse(jid);
    // With "ann@host/phone" the converter gets "ann@host", so the same contact maps to one user
    // name whichever device wrote. Text that does not parse as an address is passed on unchanged.
    return converter_->key2Username(parsed ? parsed->bare() : jid, Json());
}

std::string TLChatManager::buddyJid(const std::string& username) const {
    return converter_->username2Key(username, Json());
}

// Builds new TLBuddy records and keeps the session's order. Null records and addresses without a
// user name are dropped, so the result can be shorter than the input and must not be matched to it
// by index.
TLChatManager::BuddyList TLChatManager::buddiesFromSession(const Buddies& list) const {
    BuddyList out;
    for (const auto& record : list) {
        if (!record) continue;
        auto username = buddyUsername(record->jid);
        if (username.empty()) continue;
        auto b = TLBuddy::buddyWithUsername(username);
        b->setIsPendingApproval(record->isPendingApproval);
        b->setFollowState(record->subscriptionState);
        out.push_back(std::move(b));
    }
    return out;
}

// Filters its own copy of the list and keeps the order of what remains. With no known block list
// (nullopt) the contacts come back unfiltered; an empty block list gives the same result.
TLChatManager::BuddyList TLChatManager::withoutBlocked(BuddyList list) const {
    // Works on a snapshot, so blockedBuddyLock_ is not held during the scan.
    auto blocked = blockedList();
    if (!blocked) return list;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::shared_ptr<TLBuddy>& b) {
                                  return std::find(blocked->begin(), blocked->end(),
                                                   b->username()) != blocked->end();
                              }),
               list.end());
    return list;
}

// The vector is copied under the lock, but its shared pointers still lead to the same TLBuddy
// records. Code in this class must therefore replace a record rather than edit it, as changeBuddy
// does.
TLChatManager::BuddyList TLChatManager::buddyList() const {
    std::lock_guard lock(buddyListLock_);
    return buddyList_;
}

TLChatManager::BuddyGroupList TLChatManager::buddyGroupList() const {
    std::lock_guard lock(buddyGroupListLock_);
    return buddyGroupList_;
}

// nullopt means no block list is known; an empty vector means a known list with nobody on it.
// Callers have to keep the two apart.
TLChatManager::BlockedList TLChatManager::blockedList() const {
    std::lock_guard lock(blockedBuddyLock_);
    return blockedList_;
}

void TLChatManager::storeBuddies(bool blockListGone) {
    // Held over the copy and the write: the last change is also the last one written.
    std::lock_guard lock(buddyStoreLock_);
    auto account = accountName();
    // Memory emptied at log-off is no news about the account's contacts.
    if (!isLoggedIn() || account.empty()) return;
    // When the server has no block list, memory holds nullopt, yet the store must learn that
    // nobody is blocked. The flag therefore passes an explicit empty list in place of the one in
    // memory.
    auto blocked = blockListGone ? BlockedList(std::vector<std::string>{}) : blockedList();
    TLDBManager::sharedInstance()->replaceBuddysForAccount(buddyList(), blocked, account);
}

// Fills the contact list from the store without telling delegates or touching the block list. The
// read finishes before the lock is taken, so callers of buddyList() do not wait for the database.
void TLChatManager::loadStoredBuddies() {
    auto account = accountName();
    if (account.empty()) return;
    auto stored = TLDBManager::sharedInstance()->loadBuddysForAccount(account);
    std::lock_guard lock(buddyListLock_);
    buddyList_ = std::move(stored);
}

// The three locks are taken one after another, never together, so a reader on another thread can
// see one list emptied before the next. The block list goes back to nullopt, "not known", rather
// than to an empty list.
void TLChatManager::clearBuddyMemory() {
    {
        std::lock_guard lock(buddyListLock_);
        buddyList_.clear();
    }
    {
        std::lock_guard lock(buddyGroupListLock_);
        buddyGroupList_.clear();
    }
    std::lock_guard lock(blockedBuddyLock_);
    blockedList_.reset();
}

// Applies the change to the first record with this user name. An unknown name changes nothing and
// writes nothing. The callback runs with buddyListLock_ held, so it must not call back into
// methods that take that lock.
void TLChatManager::changeBuddy(const std::string& username,
                                const std::function<void(TLBuddy&)>& change) {
    bool changed = false;
    {
        std::lock_guard lock(buddyListLock_);
        for (auto& b : buddyList_) {
            if (b->username() != username) continue;
            // The list hands out its records: a changed contact is a new record.
            auto copy = std::make_shared<TLBuddy>(*b);
            change(*copy);
            // Replaced in place: the contact keeps its position, and lists handed out earlier keep
            // the old record.
            b = copy;
            changed = true;
            break;
        }
    }
    // storeBuddies reads the list through buddyList(), which takes buddyListLock_ again, so it
    // runs after the block above has released it.
    if (changed) storeBuddies();
}

// Rebuilds the contacts from the session's roster with the block list as it stands now, so a new
// block list must be in place before the call. It does not write to the store; callers follow it
// with storeBuddies.
void TLChatManager::reloadBuddyListFromSession() {
    auto loaded = buddiesFromSession(env_.buddies->buddyList());
    // An empty roster leaves the current list, perhaps loaded from the store, as it is and raises
    // nothing.
    if (loaded.empty()) return;
    auto filtered = withoutBlocked(loaded);
    {
        std::lock_guard lock(buddyListLock_);
        buddyList_ = filtered;
    }
    // Delegates get the full roster first, blocked users included, then the filtered list that was
    // kept.
    raise([loaded, filtered](TLChatManagerDelegate& d) {
        d.didUpdateBuddyList(loaded, filtered, false);
    });
}

// ---- the buddy list ----

std::optional<TLChatManager::BuddyList> TLChatManager::fetchBuddyList(TLErrorPtr* error) {
    // Without a session the roster never answers: say so rather than wait.
    if (!isLoggedIn()) {
        TLSetError(error, TLGroupErrors::notLoggedIn());
        return std::nullopt;
    }
    // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
    // exactly one goes on.
    if (isFetchingBuddyList_.exchange(true)) {
        TLSetError(error, TLGroupErrors::alreadyFetchingBuddyList());
        return std::nullopt;
    }
    // Clears the flag on all the return paths below. It is created after the check, so a refused
    // caller cannot clear the flag of the fetch that is still running.
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{isFetchingBuddyList_};
    // Registered before the request: the roster may arrive before the wait begins.
    semaphoreTracker_->prepare(kFetchBuddyListAction);
    if (auto e = env_.buddies->fetchBuddyList()) {
        // No answer will come for a request that failed to start, so the prepared wait is
        // withdrawn.
        semaphoreTracker_->cancel(kFetchBuddyListAction);
        // A roster that was already fetched counts as success: the list in memory is returned and
        // the caller's error stays untouched.
        if (e->errorCode() == TLGroupErrors::rosterAlreadyFetched()->errorCode()) return buddyList();
        TLSetError(error, e);
        return std::nullopt;
    }
    TLErrorPtr waitError;
    // Blocks the calling thread until one of the roster handlers signals or the wait gives up, so
    // it must not run on the thread that delivers those session events.
    semaphoreTracker_->wait(kFetchBuddyListAction, kBuddyWaitSeconds, nullptr, &waitError);
    if (waitError) {
        TLSetError(error, waitError);
        return std::nullopt;
    }
    // The signal carries no contacts. The result is the list in memory, which
    // xmppDidUpdateBuddyList replaces.
    return buddyList();
}

// Moves the blocking fetch to a background queue. The weak pointer lets the manager be destroyed
// before the task starts, in which case no delegate is called.
void TLChatManager::asyncFetchBuddyList() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        auto list = m->fetchBuddyList(&error);
        m->raise([list, error](TLChatManagerDelegate& d) {
            // A failed fetch also delivers an empty list, so the error is what tells it from an
            // account without contacts.
            d.didFetchedBuddyList(list.value_or(BuddyList{}), error);
        });
    });
}

void TLChatManager::asyncFetchBuddyList(BuddyListCompletion completion, QueueOpt queue) {
    // Without a completion nobody would get the result, so no request is made.
    if (!completion) return;
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<std::optional<BuddyList>>(
        [weak](TLErrorPtr* error) -> std::optional<BuddyList> {
            auto m = weak.lock();
            return m ? m->fetchBuddyList(error) : std::nullopt;
        },
        std::move(completion), queue);
}

// ---- friend requests ----

bool TLChatManager::addBuddy(const std::string& username, const std::string& /*nickname*/,
                             const std::string& message, TLErrorPtr* error) {
    // The nickname is not sent. This overload and the next two all end in the one that takes
    // groups and no nickname.
    return addBuddy(username, message, std::vector<std::string>{}, error);
}

bool TLChatManager::addBuddy(const std::string& username, const std::string& message,
                             TLErrorPtr* error) {
    return addBuddy(username, message, std::vector<std::string>{}, error);
}

bool TLChatManager::addBuddy(const std::string& username, const std::string& /*nickname*/,
                             const std::string& message, const std::vector<std::string>& groups,
                             TLErrorPtr* error) {
    return addBuddy(username, message, groups, error);
}

// True means that the session took the request, not that the other user agreed; the answer comes
// later through xmppDidAcceptedByBuddy or xmppDidRejectedByBuddy. The list in memory is not
// changed here.
bool TLChatManager::addBuddy(const std::string& username, const std::string& message,
                             const std::vector<std::string>& groups, TLErrorPtr* error) {
    if (env_.buddies->addBuddy(buddyJid(username), message, groups)) return true;
    TLSetError(error, TLGroupErrors::networkFailure());
    return false;
}

bool TLChatManager::removeBuddy(const std::string& username, bool removeFromRemote,
                                TLErrorPtr* error) {
    // The session goes first: if it refuses, memory and store keep the contact.
    if (!env_.buddies->removeBuddy(buddyJid(username), removeFromRemote)) {
        TLSetError(error, TLGroupErrors::networkFailure());
        return false;
    }
    {
        std::lock_guard lock(buddyListLock_);
        auto it = std::find_if(buddyList_.begin(), buddyList_.end(),
                               [&](const auto& b) { return b->username() == username; });
        // A contact missing from the list, for instance one filtered out as blocked, is still a
        // successful removal. Nothing changed locally, so the write is skipped.
        if (it == buddyList_.end()) return true;
        buddyList_.erase(it);
    }
    storeBuddies();
    return true;
}

bool TLChatManager::acceptBuddyRequest(const std::string& username, TLErrorPtr* error) {
    // The second argument asks for the sender to be added to the roster as well. The local record
    // changes later, in xmppDidAcceptBuddySucceed.
    if (env_.buddies->acceptBuddyRequest(buddyJid(username), true)) return true;
    TLSetError(error, TLGroupErrors::networkFailure());
    return false;
}

bool TLChatManager::rejectBuddyRequest(const std::string& username, const std::string& reason,
                                       TLErrorPtr* error) {
    if (env_.buddies->rejectBuddyRequest(buddyJid(username), reason)) return true;
    TLSetError(error, TLGroupErrors::networkFailure());
    return false;
}

// ---- the block list ----

TLChatManager::BlockedList TLChatManager::fetchBlockedList(TLErrorPtr* error) {
    if (!isLoggedIn()) {
        TLSetError(error, TLGroupErrors::notLoggedIn());
        return std::nullopt;
    }
    // The flag does two jobs: it refuses a second fetch, and it tells the session handlers that
    // someone is waiting for the answer.
    if (isFetchingBlockedList_.exchange(true)) {
        TLSetError(error, TLGroupErrors::alreadyFetchingBlockedList());
        // A refused caller gets the last known list together with the error, whereas
        // fetchBuddyList returns nullopt in the same case.
        return blockedList();
    }
    // Registered before the request goes out, so an early answer is kept for the wait.
    semaphoreTracker_->prepare(kFetchBlockedListAction);
    if (auto e = env_.buddies->fetchBlockedJids()) {
        semaphoreTracker_->cancel(kFetchBlockedListAction);
        // Cleared here because no handler will do it. Left set, it would refuse later fetches and
        // make the next unrequested list look like an answer.
        isFetchingBlockedList_.store(false);
        TLSetError(error, e);
        return std::nullopt;
    }
    TLErrorPtr waitError;
    semaphoreTracker_->wait(kFetchBlockedListAction, kBuddyWaitSeconds, nullptr, &waitError);
    // When a handler answered, it has already cleared the flag. This covers a wait that ended
    // without an answer: a list arriving after that is treated as a change on the server.
    isFetchingBlockedList_.store(false);
    if (waitError) {
        TLSetError(error, waitError);
        return std::nullopt;
    }
    // The handler stored the new block list before it signalled, so the reload filters with it.
    // The store is written afterwards so that it gets the filtered contacts and the block list
    // together.
    reloadBuddyListFromSession();
    storeBuddies();
    return blockedList();
}

void TLChatManager::asyncFetchBlockedList() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak] {
        auto m = weak.lock();
        if (!m) return;
        // The error is dropped here, so a failed fetch reaches delegates as an empty list. The
        // overload with a completion passes on nullopt instead.
        auto list = m->fetchBlockedList(nullptr);
        m->raise([list](TLChatManagerDelegate& d) {
            d.didUpdateBlockedList(list.value_or(std::vector<std::string>{}));
        });
    });
}

void TLChatManager::asyncFetchBlockedList(BlockedListCompletion completion, QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<BlockedList>(
        [weak](TLErrorPtr* error) -> BlockedList {
            auto m = weak.lock();
            return m ? m->fetchBlockedList(error) : std::nullopt;
        },
        std::move(completion), queue);
}

void TLChatManager::asyncFetchBlockList(BlockedListCompletion completion, QueueOpt queue) {
    asyncFetchBlockedList(std::move(completion), std::move(queue));
}

// The login, empty-name and own-name checks run before anything is sent. Null means that the
// session took the request.
TLErrorPtr TLChatManager::blockBuddy(const std::string& username,
                                     TLBuddyBlockRelationship relationship) {
    if (!isLoggedIn()) return TLGroupErrors::notLoggedIn();
    if (username.empty()) return TLErrors::emptyIMUserName();
    auto me = TLSDKInfoCenter::sharedInstance().loginInfo().string(kTLLoginInfoUsername);
    if (me && *me == username) return TLGroupErrors::cannotBlockSelf();
    // Neither this method nor unblockBuddy edits blockedList_; a new list enters memory through
    // xmppDidFetchBlockedListSucceed.
    return env_.buddies->blockBuddy(buddyJid(username), relationshipText(relationship));
}

TLErrorPtr TLChatManager::unblockBuddy(const std::string& username) {
    if (!isLoggedIn()) return TLGroupErrors::notLoggedIn();
    if (username.empty()) return TLErrors::emptyIMUserName();
    return env_.buddies->unblockBuddy(buddyJid(username));
}

// ---- the session's contact events ----

void TLChatManager::xmppDidReceiveBuddyRequest(XMPPManager&, const std::string& user,
                                               const std::optional<std::string>& message) {
    auto username = buddyUsername(user);
    // A request without a message is reported with empty text. The sender is not added to the
    // contact list here.
    auto text = message.value_or("");
    raise([username, text](TLChatManagerDelegate& d) { d.didReceiveBuddyRequest(username, text); });
}

// Shared path for the four answers below: update the contact, store it if it was found, then tell
// the delegates. They are told even when the user is not in the list. With settled false the
// pending flag keeps its value.
void TLChatManager::buddyAnswered(const std::string& user, int64_t followState, bool settled,
                                  void (TLChatManagerBuddyDelegate::*callback)(const std::string&)) {
    auto username = buddyUsername(user);
    changeBuddy(username, [&](TLBuddy& b) {
        b.setFollowState(followState);
        if (settled) b.setIsPendingApproval(false);
    });
    raise([username, callback](TLChatManagerDelegate& d) { (d.*callback)(username); });
}

void TLChatManager::xmppDidAcceptedByBuddy(XMPPManager&, const std::string& user) {
    // Acceptance sets the follow state to To and leaves the pending flag alone; the other three
    // answers clear it.
    buddyAnswered(user, TLBuddyFollowStateTo, false, &TLChatManagerBuddyDelegate::didAcceptedByBuddy);
}

void TLChatManager::xmppDidRejectedByBuddy(XMPPManager&, const std::string& user) {
    buddyAnswered(user, TLBuddyFollowStateNone, true, &TLChatManagerBuddyDelegate::didRejectedByBuddy);
}

void TLChatManager::xmppDidAcceptBuddySucceed(XMPPManager&, const std::string& user) {
    buddyAnswered(user, TLBuddyFollowStateBoth, true,
                  &TLChatManagerBuddyDelegate::didAcceptBuddySucceed);
}

void TLChatManager::xmppDidRemovedByBuddy(XMPPManager&, const std::string& user) {
    buddyAnswered(user, TLBuddyFollowStateNone, true, &TLChatManagerBuddyDelegate::didRemovedByBuddy);
}

// Copies both values from the session's record, stores the change and raises no delegate call.
void TLChatManager::xmppDidUpdateBuddy(XMPPManager&, const std::shared_ptr<XMPPBuddyData>& buddy) {
    if (!buddy) return;
    changeBuddy(buddyUsername(buddy->jid), [&](TLBuddy& b) {
        b.setIsPendingApproval(buddy->isPendingApproval);
        b.setFollowState(buddy->subscriptionState);
    });
}

// The delivered list is ignored here; a null response wakes the waiting fetch as a success.
void TLChatManager::xmppDidFetchedBuddyList(XMPPManager&, const Buddies&) {
    semaphoreTracker_->signal(kFetchBuddyListAction, nullptr);
}

void TLChatManager::xmppDidNotFetchBuddyList(XMPPManager&, const TLErrorPtr& error) {
    // A refused or unanswered roster request is an error for the waiting fetch, not an empty list.
    auto e = error ? error : TLErrors::serverTimeout();
    semaphoreTracker_->signal(kFetchBuddyListAction, std::make_shared<TLResponseDictionary>(
                                                         TLResponseDictionary{{kTLResponseErrorKey, e}}));
}

void TLChatManager::xmppDidUpdateBuddyList(XMPPManager&, const Buddies& list,
                                           const Buddies& changed, bool isAdd) {
    // The whole list is replaced, even by an empty one, unlike in reloadBuddyListFromSession.
    auto filtered = withoutBlocked(buddiesFromSession(list));
    {
        std::lock_guard lock(buddyListLock_);
        buddyList_ = filtered;
    }
    storeBuddies();
    // The changed contacts are not filtered, so they can include a blocked user who is absent from
    // the first list.
    auto changedBuddies = buddiesFromSession(changed);
    raise([filtered, changedBuddies, isAdd](TLChatManagerDelegate& d) {
        d.didUpdateBuddyList(filtered, changedBuddies, isAdd);
    });
}

// Replaces all groups at once. Null groups and members without a user name are skipped, while a
// group left with no members is kept. Members are not checked against the block list, and groups
// are not written to the store.
void TLChatManager::xmppDidUpdateGroupList(XMPPManager&, const BuddyGroups& groups) {
    BuddyGroupList converted;
    for (const auto& g : groups) {
        if (!g) continue;
        auto group = TLBuddyGroup::buddyGroupWithGroupName(g->groupName);
        std::vector<std::string> members;
        for (const auto& jid : g->members) {
            auto username = buddyUsername(jid);
            if (!username.empty()) members.push_back(username);
        }
        group->setMembers(std::move(members));
        converted.push_back(std::move(group));
    }
    {
        std::lock_guard lock(buddyGroupListLock_);
        buddyGroupList_ = converted;
    }
    raise([converted](TLChatManagerDelegate& d) { d.didUpdateBuddyGroupList(converted); });
}

void TLChatManager::xmppDidFetchBlockedListSucceed(XMPPManager&,
                                                   const std::vector<std::string>& jids) {
    std::vector<std::string> usernames;
    for (const auto& jid : jids) {
        auto username = buddyUsername(jid);
        if (!username.empty()) usernames.push_back(username);
    }
    {
        std::lock_guard lock(blockedBuddyLock_);
        // Must be set before the signal below: the woken fetch reads blockedList_ both to filter
        // the contacts and as its return value.
        blockedList_ = usernames;
    }
    // Reads and clears the flag in one step, so a second answer arriving right behind this one
    // takes the path for unrequested lists.
    if (isFetchingBlockedList_.exchange(false)) {
        // The waiting fetch rebuilds the buddy list and stores both once it wakes.
        semaphoreTracker_->signal(kFetchBlockedListAction, nullptr);
        return;
    }
    // The list changed on the server, or someone else fetched it.
    reloadBuddyListFromSession();
    // Comes after the reload, so the stored contacts are already filtered by the new block list.
    storeBuddies();
    raise([usernames](TLChatManagerDelegate& d) { d.didUpdateBlockedList(usernames); });
}

void TLChatManager::xmppDidFetchBlockedListFailure(XMPPManager&, const TLErrorPtr& error) {
    // Taken before any change, so delegates can be given the list before and after.
    auto kept = buddyList();
    // The server has no block list: nobody is blocked, whoever asked.
    if (error && error->errorCode() == TLGroupErrors::listDoesNotExist()->errorCode()) {
        {
            std::lock_guard lock(blockedBuddyLock_);
            blockedList_.reset();
        }
        // With nobody blocked, the roster goes in unfiltered. If the roster is ann, bob and cal
        // and bob was blocked, kept holds ann and cal, and the new list holds all three.
        auto all = buddiesFromSession(env_.buddies->buddyList());
        {
            std::lock_guard lock(buddyListLock_);
            buddyList_ = all;
        }
        // Memory now says nullopt, so the flag makes the store record an empty block list.
        storeBuddies(/*blockListGone=*/true);
    }
    if (isFetchingBlockedList_.exchange(false)) {
        // A failure is never the waiting fetch's success: without a reason it is a time-out.
        auto e = error ? error : TLErrors::serverTimeout();
        // A waiting fetch gets the error even when the cause is a missing block list; by then
        // memory and store are already updated.
        semaphoreTracker_->signal(kFetchBlockedListAction,
                                  std::make_shared<TLResponseDictionary>(
                                      TLResponseDictionary{{kTLResponseErrorKey, e}}));
        return;
    }
    // For other errors nothing was changed above, so both lists are normally the same.
    auto now = buddyList();
    raise([kept, now](TLChatManagerDelegate& d) { d.didUpdateBuddyList(kept, now, false); });
}
