// The chat manager's group operations: the account's group list kept in step with the store and
// the conversation list, creating, joining and leaving groups, and the fetch of the account's
// groups after login with the rejoin of their rooms.
#include <algorithm>
#include <cstdio>
#include <random>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoomRoughInfo.h"
#include "im/chat/TLChatManager.h"
#include "im/chat/TLChatManagerGroupSupport.h"
#include "im/core/TLDateCategory.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Point.h"
#include "platform/foundation/Log.h"

namespace dispatch = platform::dispatch;

using namespace tlgroupapi;

// ---- the list ----

std::shared_ptr<TLGroup> TLChatManager::groupByIdLocked(const std::string& groupId) const {
    for (const auto& g : groupList_) {
        if (g && g->groupId() == groupId) return g;
    }
    return nullptr;
}

std::shared_ptr<TLGroup> TLChatManager::groupById(const std::string& groupId) const {
    if (groupId.empty()) return nullptr;
    std::lock_guard lock(groupListLock_);
    return groupByIdLocked(groupId);
}

void TLChatManager::saveGroupLater(const std::shared_ptr<TLGroup>& group) {
    queueStoreWork(
        [group, account = groupAccount()](TLDBManager& db) { db.saveGroup(group, account); });
}

void TLChatManager::removeGroupLater(const std::string& groupId, const std::string& account) {
    queueStoreWork([groupId, account](TLDBManager& db) { db.removeGroup(groupId, account); });
}

void TLChatManager::removeGroupById(const std::string& groupId) {
    if (!isLoggedIn() || groupId.empty()) return;
    noteGroupEnded(groupId);
    TLGroupList copy;
    {
        std::lock_guard lock(groupListLock_);
        removeGroupLater(groupId, groupAccount());
        std::erase_if(groupList_, [&](const auto& g) { return g && g->groupId() == groupId; });
        publishGroupsLocked();
        copy = groupList_;
    }
    raise([copy](TLChatManagerDelegate& d) { d.didUpdateGroupList(copy, nullptr); });
    if (conversationForChatter(groupId)) removeConversationByChatter(groupId, true);
}

void TLChatManager::groupDidLeaveWithReason(const std::shared_ptr<TLGroup>& group, int32_t reason) {
    if (!group) return;
    removeGroupById(group->groupId());
    raise([group, reason](TLChatManagerDelegate& d) { d.groupDidLeave(group, reason, nullptr); });
}

// ---- information, creating ----

std::shared_ptr<TLGroup> TLChatManager::fetchGroupInfo(const std::string& groupId,
                                                       TLErrorPtr* error) {
    if (!checkGroupId(groupId, error)) return nullptr;
    if (auto listed = groupById(groupId)) {
        TLErrorPtr fetchError;
        if (listed->internal()->fetchGroupInfoWithError(&fetchError)) {
            TLDBManager::sharedInstance()->saveGroup(listed, groupAccount());
        }
        if (fetchError) TLSetError(error, fetchError);
        // A failure shows in the error only: the listed record stays the caller's.
        return listed;
    }
    // A group of the last public list is fetched into its own record.
    auto group = publicGroupById(groupId);
    if (!group) group = TLGroup::initWithGroupId(groupId);
    TLErrorPtr fetchError;
    if (!group->internal()->fetchGroupInfoWithError(&fetchError)) {
        TLSetError(error, fetchError);
        return nullptr;
    }
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::createGroupWithSubject(
    const std::string& subject, const std::string& description,
    const std::vector<std::string>& invitees, const std::string& welcomeMessage,
    std::shared_ptr<TLGroupStyleSetting> setting, const std::optional<std::string>& nickname,
    bool isAnonymous, TLErrorPtr* error) {
    if (!checkLogin(*this, error)) return nullptr;
    char id[32];
    std::snprintf(id, sizeof id, "%lld",
                  static_cast<long long>(tl_timeIntervalSince1970InMilliSecond() + 0.5));
    auto group = TLGroup::initWithGroupId(id);
    auto worker = group->internal();
    worker->setDelegate(shared_from_this());
    if (!setting) setting = std::make_shared<TLGroupStyleSetting>();
    std::string storedDescription = description;
    TLErrorPtr createError;
    if (isAnonymous) {
        setting->setGroupStyle(TLGroupStyleAnonymousNicknames);
        storedDescription = "true";
        createError = worker->createAnonymousGroupWithSubject(
            subject, storedDescription, nickname.value_or(""), welcomeMessage, setting);
    } else {
        auto others = invitees;
        std::erase(others, groupAccount());
        createError = worker->createGroupWithSubject(subject, description, others, welcomeMessage,
                                                     setting);
    }
    if (createError) {
        TLSetError(error, createError);
        return group;
    }
    noteGroupHistoryStart(id);
    {
        std::lock_guard lock(groupListLock_);
        groupList_.push_back(group);
        publishGroupsLocked();
    }
    // The room's answer can take its whole wait: the list stays free for everyone meanwhile.
    TLErrorPtr infoError;
    worker->fetchGroupInfoWithError(&infoError);
    if (infoError) TLSetError(error, infoError);
    worker->setGroupSubject(subject);
    worker->setGroupDescription(storedDescription);
    TLGroupList copy;
    {
        std::lock_guard lock(groupListLock_);
        // Gone from the list meanwhile (the session ended, the room was destroyed): the
        // account's next list from the service says whether it is still a group of the account.
        if (std::find(groupList_.begin(), groupList_.end(), group) == groupList_.end()) {
            return group;
        }
        saveGroupLater(group);
        copy = groupList_;
    }
    raise([copy](TLChatManagerDelegate& d) { d.didUpdateGroupList(copy, nullptr); });
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::createGroupWithSubject(
    const std::string& subject, const std::string& description,
    const std::vector<std::string>& invitees, const std::string& welcomeMessage,
    std::shared_ptr<TLGroupStyleSetting> setting, TLErrorPtr* error) {
    return createGroupWithSubject(subject, description, invitees, welcomeMessage,
                                  std::move(setting), std::nullopt, false, error);
}

std::shared_ptr<TLGroup> TLChatManager::createAnonymousGroupWithSubject(
    const std::string& subject, const std::string& description, const std::string& welcomeMessage,
    const std::string& nickname, std::shared_ptr<TLGroupStyleSetting> setting, TLErrorPtr* error) {
    return createGroupWithSubject(subject, description, {}, welcomeMessage, std::move(setting),
                                  nickname, true, error);
}

std::shared_ptr<TLGroup> TLChatManager::createPrivateGroupWithSubject(
    const std::string& subject, const std::string& description,
    const std::vector<std::string>& invitees, const std::string& welcomeMessage,
    TLErrorPtr* error) {
    return createGroupWithSubject(subject, description, invitees, welcomeMessage,
                                  TLGroupStyleSetting::withStyle(TLGroupStyleOwnerInvitesOnly),
                                  error);
}

std::shared_ptr<TLGroup> TLChatManager::createPublicGroupWithSubject(
    const std::string& subject, const std::string& description,
    const std::vector<std::string>& invitees, const std::string& welcomeMessage,
    TLErrorPtr* error) {
    return createGroupWithSubject(subject, description, invitees, welcomeMessage,
                                  TLGroupStyleSetting::withStyle(TLGroupStylePublicFreeJoin),
                                  error);
}

void TLChatManager::asyncCreatePublicGroupWithSubject(const std::string& subject,
                                                      const std::string& description,
                                                      const std::vector<std::string>& invitees,
                                                      const std::string& welcomeMessage,
                                                      GroupCompletion completion, QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<std::shared_ptr<TLGroup>>(
        [weak, subject, description, invitees, welcomeMessage](TLErrorPtr* error) {
            auto m = weak.lock();
            return m ? m->createPublicGroupWithSubject(subject, description, invitees,
                                                       welcomeMessage, error)
                     : nullptr;
        },
        std::move(completion), std::move(queue));
}

// ---- joining, leaving ----

std::shared_ptr<TLGroup> TLChatManager::joinPublicGroup(const std::string& groupId,
                                                        const std::optional<std::string>& nickname,
                                                        TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    std::shared_ptr<TLGroup> group;
    {
        std::lock_guard lock(groupListLock_);
        if (groupByIdLocked(groupId)) {
            TLSetError(error, TLGroupErrors::alreadyJoined());
            return nullptr;
        }
        group = publicGroupById(groupId);
        if (!group) group = TLGroup::initWithGroupId(groupId);
        // Listed at once, so that a second join of the same group meets the check above.
        groupList_.push_back(group);
        publishGroupsLocked();
    }
    auto worker = group->internal();
    worker->setDelegate(shared_from_this());
    TLErrorPtr infoError;
    worker->fetchGroupInfoWithOccupants(false, &infoError);
    if (auto joinError = worker->joinWithNick(nickname)) {
        TLSetError(error, joinError);
        std::lock_guard lock(groupListLock_);
        std::erase(groupList_, group);
        publishGroupsLocked();
        return nullptr;
    }
    if (infoError) TLSetError(error, infoError);
    TLGroupList copy;
    {
        std::lock_guard lock(groupListLock_);
        saveGroupLater(group);
        copy = groupList_;
    }
    raise([copy](TLChatManagerDelegate& d) { d.didUpdateGroupList(copy, nullptr); });
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::joinPublicGroup(const std::string& groupId,
                                                        TLErrorPtr* error) {
    return joinPublicGroup(groupId, groupAccount(), error);
}

void TLChatManager::asyncJoinPublicGroup(const std::string& groupId, GroupCompletion completion,
                                         QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<std::shared_ptr<TLGroup>>(
        [weak, groupId](TLErrorPtr* error) {
            auto m = weak.lock();
            return m ? m->joinPublicGroup(groupId, error) : nullptr;
        },
        std::move(completion), std::move(queue));
}

std::shared_ptr<TLGroup> TLChatManager::leaveGroup(const std::string& groupId, bool callDelegate,
                                                   bool isDestroy, TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    auto group = groupById(groupId);
    if (!group) {
        TLSetError(error, TLGroupErrors::groupNotFound(groupId));
        return nullptr;
    }
    if (!callDelegate) group->internal()->setDelegate(nullptr);
    TLErrorPtr leaveError;
    group->internal()->leaveWithError(&leaveError, isDestroy);
    if (leaveError) {
        // Still a member: the record answers for the group again.
        if (!callDelegate) group->internal()->setDelegate(shared_from_this());
        TLSetError(error, leaveError);
        return group;
    }
    if (!callDelegate) removeGroupById(groupId);
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::leaveGroup(const std::string& groupId, TLErrorPtr* error) {
    return leaveGroup(groupId, false, false, error);
}

std::shared_ptr<TLGroup> TLChatManager::destroyGroup(const std::string& groupId,
                                                     TLErrorPtr* error) {
    return leaveGroup(groupId, false, true, error);
}

void TLChatManager::asyncLeaveGroup(const std::string& groupId, LeaveCompletion completion,
                                    QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<std::shared_ptr<TLGroup>>(
        [weak, groupId](TLErrorPtr* error) {
            auto m = weak.lock();
            return m ? m->leaveGroup(groupId, false, false, error) : nullptr;
        },
        [completion](const std::shared_ptr<TLGroup>& g, const TLErrorPtr& e) {
            if (completion) completion(g, TLGroupLeaveReasonOwnLeave, e);
        },
        std::move(queue));
}

// ---- the account's groups ----

void TLChatManager::deliverSessionList(SessionListFetch& fetch, const GroupInfos& list) {
    {
        std::lock_guard l(fetch.deliveredLock);
        fetch.delivered = list;
    }
    semaphoreTracker_->signal(fetch.action, nullptr);
}

TLChatManager::ListFetch TLChatManager::fetchSessionList(
    SessionListFetch& fetch, const std::function<void()>& request,
    std::optional<GroupInfos>* delivered, TLErrorPtr* error,
    const std::function<void(const GroupInfos&)>& confirm,
    const std::optional<XMPPSessionScope>& work) {
    {
        std::unique_lock l(fetch.turnLock);
        const auto ending = [&] { return fetch.busy && fetch.holder && !fetch.holder->isOpen(); };
        dispatch::clock().waitUntil(
            l, fetch.turnChanged,
            dispatch::clock().now() + std::chrono::seconds(fetch.timeoutSeconds),
            [&] { return !ending(); });
        if (fetch.busy) {
            if (error) *error = nullptr;
            return ListFetch::Busy;
        }
        fetch.busy = true;
        fetch.holder = work ? work->scope : nullptr;
    }
    struct Turn {
        SessionListFetch& fetch;
        ~Turn() {
            std::lock_guard l(fetch.turnLock);
            fetch.busy = false;
            fetch.holder.reset();
            fetch.turnChanged.notify_all();
        }
    } turn{fetch};
    if (!env_.session->isConnected()) {
        TLSetError(error, TLGroupErrors::connectionLost());
        return ListFetch::Disconnected;
    }
    {
        std::lock_guard l(fetch.deliveredLock);
        fetch.delivered.reset();
    }
    // The wait is registered before the request, so a fast answer is not lost.
    semaphoreTracker_->prepare(fetch.action);
    request();
    TLErrorPtr waitError;
    // The list comes through `delivered`; only the end of the session answers the wait itself.
    const bool sessionEnded =
        semaphoreTracker_->wait(fetch.action, fetch.timeoutSeconds, nullptr, &waitError,
                                scopeOf(work), TLGroupContext::sessionEndedResponse()) != nullptr;
    if (error) *error = waitError;
    {
        std::lock_guard l(fetch.deliveredLock);
        if (sessionEnded) {
            fetch.delivered.reset();
            return ListFetch::Disconnected;
        }
        if (!waitError) delivered->swap(fetch.delivered);
        fetch.delivered.reset();
    }
    if (*delivered && confirm) confirm(**delivered);
    return ListFetch::Waited;
}

void TLChatManager::handleMyGroupsList(const GroupInfos& list) {
    deliverSessionList(myGroupsFetch_, list);
}

void TLChatManager::handleGroupMemberships(const GroupMemberships& found) {
    semaphoreTracker_->signal(
        kFetchMembershipsAction,
        std::make_shared<TLResponseDictionary>(TLResponseDictionary{{"memberships", found}}));
}

std::optional<std::map<std::string, XMPPRoomMembership>> TLChatManager::fetchMemberships(
    const GroupInfos& rooms, const std::optional<XMPPSessionScope>& work) {
    std::vector<std::string> addresses;
    for (const auto& info : rooms) {
        if (info && !info->groupJid.empty()) addresses.push_back(info->groupJid);
    }
    std::map<std::string, XMPPRoomMembership> byId;
    if (addresses.empty()) return byId;
    semaphoreTracker_->prepare(kFetchMembershipsAction);
    env_.session->fetchGroupMemberships(addresses);
    TLErrorPtr waitError;
    auto response =
        semaphoreTracker_->wait(kFetchMembershipsAction, kFetchMembershipsTimeoutSeconds, nullptr,
                                &waitError, scopeOf(work), TLGroupContext::sessionEndedResponse());
    // The session ended meanwhile: nothing is known, and nothing is to be entered for it.
    if (response && response->count(kTLResponseErrorKey)) return std::nullopt;
    auto it = response ? response->find("memberships") : TLResponseDictionary::const_iterator{};
    auto found =
        response && it != response->end() ? std::any_cast<GroupMemberships>(&it->second) : nullptr;
    for (const auto& [room, membership] : found ? *found : GroupMemberships{}) {
        auto id = converter_->key2GroupId(room, TLGroupContext::converterInfo());
        if (!id.empty()) byId[id] = membership;
    }
    return byId;
}

TLGroupList TLChatManager::fetchMyGroupsList(TLErrorPtr* error) {
    if (!checkLogin(*this, error)) return {};
    // Asked by a caller: the fetch, and the rejoin it ends with, belong to the session work of
    // now, and release the session's hold of now.
    return fetchGroupsInScope(error, TLGroupContext::workScope(), roomRejoinHold_.load());
}

TLChatManager::RoomsStep TLChatManager::noteSessionConnection(
    uint64_t ticket, const std::optional<XMPPSessionScope>& work, uint64_t hold) {
    std::lock_guard l(sessionConnectionLock_);
    if (ticket < sessionConnection_.ticket) return RoomsStep::None;
    if (ticket > sessionConnection_.ticket) sessionConnection_ = SessionConnection{ticket};
    sessionConnection_.noted = true;
    sessionConnection_.work = work;
    sessionConnection_.hold = hold;
    if (!sessionConnection_.listSet) return RoomsStep::None;
    return sessionConnection_.fetched ? RoomsStep::Rejoin : RoomsStep::Fetch;
}

TLChatManager::SessionConnection TLChatManager::startSessionFetch(uint64_t ticket) {
    std::lock_guard l(sessionConnectionLock_);
    if (ticket != sessionConnection_.ticket) return {};
    sessionConnection_.listSet = true;
    return sessionConnection_;
}

void TLChatManager::noteSessionFetched(uint64_t ticket) {
    std::lock_guard l(sessionConnectionLock_);
    if (ticket == sessionConnection_.ticket) sessionConnection_.fetched = true;
}

TLGroupList TLChatManager::fetchSessionGroups(uint64_t ticket,
                                              const std::optional<XMPPSessionScope>& work,
                                              uint64_t hold, TLErrorPtr* error) {
    bool listed = false;
    auto list = fetchGroupsInScope(error, work, hold, &listed);
    if (listed) noteSessionFetched(ticket);
    return list;
}

void TLChatManager::asyncFetchGroupsOfLogin(uint64_t ticket,
                                            TLChatGroupService::FetchCompletion completion) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<std::optional<TLGroupList>>(
        [weak, ticket](TLErrorPtr* error) -> std::optional<TLGroupList> {
            auto m = weak.lock();
            if (!m) return std::nullopt;
            // From here on every connection that comes back enters the rooms itself.
            const auto newest = m->startSessionFetch(ticket);
            if (!newest.noted || (newest.work && !newest.work->isOpen())) {
                // The connection is gone already: nothing is asked on it, and the next one
                // fetches the list.
                TLSetError(error, TLGroupErrors::connectionLost());
                return std::nullopt;
            }
            auto list = m->fetchSessionGroups(ticket, newest.work, newest.hold, error);
            // Not logged in: no list at all.
            if (!m->isLoggedIn()) return std::nullopt;
            return list;
        },
        std::move(completion), std::nullopt);
}

TLGroupList TLChatManager::fetchGroupsInScope(TLErrorPtr* error,
                                              const std::optional<XMPPSessionScope>& work,
                                              uint64_t hold, bool* listed) {
    // Work whose connection is gone never starts.
    if (work && !work->isOpen()) {
        TLSetError(error, TLGroupErrors::connectionLost());
        return groupList();
    }
    std::optional<GroupInfos> delivered;
    // Another fetch waits, or there is no session (from the start, or it ended during the
    // wait): nothing is asked of the rooms either; a live session's own fetch rejoins them.
    // A service may list rooms that are not the account's (every public room): each listed room
    // is asked from outside whether the account is among its owners, admins or members before
    // it is listed or entered.
    std::optional<std::map<std::string, XMPPRoomMembership>> asked;
    if (fetchSessionList(
            myGroupsFetch_, [this] { env_.session->fetchMyGroupsList(); }, &delivered, error,
            [&](const GroupInfos& list) { asked = fetchMemberships(list, work); },
            work) != ListFetch::Waited) {
        return groupList();
    }
    if (delivered && !asked) {
        TLSetError(error, TLGroupErrors::connectionLost());
        return groupList();
    }
    const auto memberships = asked.value_or(std::map<std::string, XMPPRoomMembership>{});
    TLGroupList copy;
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(groupListLock_);
        // An ended session's answer is no list of the next session's.
        if (work && !work->isOpen()) {
            TLSetError(error, TLGroupErrors::connectionLost());
            return groupList_;
        }
        if (delivered) {
            auto snapshot = std::move(groupList_);
            groupList_.clear();
            auto self = shared_from_this();
            for (const auto& info : *delivered) {
                if (!info) continue;
                auto id = converter_->key2GroupId(info->groupJid, TLGroupContext::converterInfo());
                if (id.empty()) continue;
                std::shared_ptr<TLGroup> group;
                std::shared_ptr<TLGroupStyleSetting> setting;
                auto it = std::find_if(snapshot.begin(), snapshot.end(),
                                       [&](const auto& g) { return g && g->groupId() == id; });
                // Not among the room's people, or the room is gone: not the account's group. A
                // room that does not say (its lists kept from all but its owners and admins, no
                // answer) stays a group only when the account knew it already.
                auto said = memberships.find(id);
                auto membership =
                    said == memberships.end() ? XMPPRoomMembership::Unknown : said->second;
                if (membership == XMPPRoomMembership::NotAffiliated ||
                    (membership == XMPPRoomMembership::Unknown && it == snapshot.end())) {
                    platform::foundation::logger("chat")->info(
                        "listed room {} passed over: {}", info->groupJid,
                        membership == XMPPRoomMembership::NotAffiliated
                            ? "the account is not among its members"
                            : "its membership is not known");
                    continue;
                }
                if (it != snapshot.end()) {
                    group = *it;
                    setting = group->internal()->groupSetting();
                    snapshot.erase(it);
                } else {
                    group = TLGroup::initWithGroupId(id);
                }
                auto worker = group->internal();
                worker->setGroupSubject(info->groupSubject);
                worker->setGroupDescription(info->groupDescription);
                worker->setGroupSetting(setting);
                worker->setDelegate(self);
                groupList_.push_back(group);
            }
            for (const auto& g : snapshot) {
                if (g) dropped.push_back(g->groupId());
            }
        }
        // The stored groups become the service's list in one step; without a list in time they
        // stay as they are, for the rejoin of the next login.
        if (delivered) {
            publishGroupsLocked();
            queueStoreWork([groups = groupList_, account = groupAccount()](TLDBManager& db) {
                if (!db.replaceGroupsForAccount(groups, account))
                    platform::foundation::logger("chat")->error(
                        "the account's groups could not be stored");
            });
        }
        copy = groupList_;
    }
    for (const auto& id : dropped) {
        noteGroupEnded(id);
        removeConversationByChatter(id, true);
    }
    if (listed) *listed = true;
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    // Only the hold of the log-in or reconnection whose rooms this pass enters: a pass that began
    // before a later one (it may wait for its joins long after a log-off) leaves its hold alone.
    dispatch::Queue::global().async([weak, copy, hold, work] {
        if (auto m = weak.lock()) m->rejoinGroups(copy, hold, work);
    });
    return copy;
}

void TLChatManager::asyncFetchMyGroupsList(GroupListCompletion completion, QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<std::optional<TLGroupList>>(
        [weak](TLErrorPtr* error) -> std::optional<TLGroupList> {
            auto m = weak.lock();
            if (!m) return std::nullopt;
            auto list = m->fetchMyGroupsList(error);
            // Not logged in: no list at all.
            if (!m->isLoggedIn()) return std::nullopt;
            return list;
        },
        std::move(completion), std::move(queue));
}

void TLChatManager::rejoinGroups(const TLGroupList& groups, uint64_t hold,
                                 const std::optional<XMPPSessionScope>& work) {
    const auto me = groupAccount();
    for (const auto& group : groups) {
        platform::dispatch::passPoint(kRejoinNextRoomPoint);
        // Once the work it belongs to has ended (its connection dropped, its session replaced or
        // ended) no further room is entered: the session after it enters its own.
        if (!work || !work->isOpen()) break;
        if (!group) continue;
        auto worker = group->internal();
        std::optional<std::string> nick;
        auto setting = worker->groupSetting();
        if (setting && setting->groupStyle() == TLGroupStyleAnonymousNicknames) {
            auto occupant = worker->occupantWithUsername(me);
            nick = occupant && occupant->nickname && !occupant->nickname->empty()
                       ? *occupant->nickname
                       : nickFromDelegateForAccount(me, group->groupId());
        }
        auto error = worker->joinWithNick(nick, true, work);
        if (!error) {
            env_.session->roomRejoined(
                hold, converter_->groupId2Key(group->groupId(), nlohmann::ordered_json()));
        }
        // A time-out or the service's own failure may pass: only a membership that is known to
        // be over (refused, room gone) drops the group and its history, here and in the store,
        // so that no later login brings it back.
        if (!TLGroupInternal::isPermanentJoinError(error) || !work->isOpen()) continue;
        platform::foundation::logger("chat")->info("group {} dropped after a refused rejoin ({})",
                                                   group->groupId(), error->signedErrorCode());
        noteGroupEnded(group->groupId());
        {
            std::lock_guard lock(groupListLock_);
            std::erase(groupList_, group);
            publishGroupsLocked();
            removeGroupLater(group->groupId(), me);
        }
        removeConversationByChatter(group->groupId(), true);
    }
    env_.session->endRoomRejoin(hold);
}

std::string TLChatManager::nickFromDelegateForAccount(const std::string& username,
                                                      const std::string& groupId) {
    // No delegate of this client chooses nicknames: one is generated.
    return generateNickForAccount(username, groupId);
}

std::string TLChatManager::generateNickForAccount(const std::string&, const std::string&) {
    static const char* const kSymbols[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                                           "k", "l", "m", "n", "o", "p", "q", "r", "s", "t",
                                           "u", "v", "w", "x", "y", "z", "1", "2", "3", "4",
                                           "5", "6", "7", "8", "9", "0", "<", ">", "!"};
    constexpr uint32_t kCount = sizeof kSymbols / sizeof kSymbols[0];
    thread_local std::mt19937 random{std::random_device{}()};
    std::string nick;
    for (int i = 0; i < 6; ++i) nick += kSymbols[random() % (kCount - 1)];
    return nick;
}
