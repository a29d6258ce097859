// The chat manager's group operations: the account's group list kept in step with the store and
// the conversation list, creating, joining and leaving groups. The account's list from the
// service and the rooms' entry are the rooms' machine's (+Rooms).
#include <algorithm>
#include <cstdio>
#include <random>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoomRoughInfo.h"
#include "im/chat/TLChatManager.h"
#include "im/chat/TLChatManagerGroupSupport.h"
#include "im/chat/TLRoomsMachine.h"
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
    saveGroupLater(group, groupAccount());
}

void TLChatManager::saveGroupLater(const std::shared_ptr<TLGroup>& group,
                                   const std::string& account) {
    queueStoreWork([group, account](TLDBManager& db) { db.saveGroup(group, account); });
}

void TLChatManager::removeGroupLater(const std::string& groupId, const std::string& account) {
    queueStoreWork([groupId, account](TLDBManager& db) { db.removeGroup(groupId, account); });
}

void TLChatManager::removeGroupById(const std::string& groupId, std::optional<uint64_t> ticket,
                                    std::function<void(bool)> done) {
    if (!done) done = [](bool) {};
    if (!isLoggedIn() || groupId.empty()) return done(false);
    if (!ticket) {
        std::lock_guard lock(groupListLock_);
        ticket = groupListSession_;
    }
    // The rooms' machine hears it first, in its one sequence with the lists' answers: the room
    // is no longer entered, the group leaves the list, and a list asked before does not bring it
    // back. A leave of a session that is over changes nothing of the next one's.
    rooms_->leave(*ticket, groupId, std::move(done));
}

void TLChatManager::groupDidLeaveWithReason(const std::shared_ptr<TLGroup>& group, int32_t reason) {
    // A room's end of the membership (a removal, a ban, a kick, its destruction) is the session's
    // word to the rooms' machine, which hears it in the stream's order with the list's answers
    // (endGroup); the agent's own leave is the record's.
    if (!group || reason != TLGroupLeaveReasonOwnLeave) return;
    std::optional<uint64_t> ticket;
    {
        // Only a leave whose end the room's report tells (the one record of the group comes in
        // again later, and a late report of a leave finished here must not take it out), of the
        // session whose record it is: a record of no session's list leaves nothing.
        std::lock_guard lock(groupListLock_);
        if (!leavesReported_.erase(group->groupId())) return;
        auto it = sessionGroups_.find(group->groupId());
        if (it != sessionGroups_.end() && it->second == group) ticket = groupListSession_;
    }
    if (!ticket) return;
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    removeGroupById(group->groupId(), ticket, [weak, group, reason](bool left) {
        auto m = weak.lock();
        if (!m || !left) return;
        m->raise(
            [group, reason](TLChatManagerDelegate& d) { d.groupDidLeave(group, reason, nullptr); });
    });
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
    // The group is the account's that makes it, in the session that makes it: a log-in asked
    // meanwhile (of another account, say) lists and stores nothing of it.
    const auto account = groupAccount();
    const auto session = env_.session->sessionScope();
    const auto sessionEnded = [&session] { return session && !session->isOpen(); };
    // The connection the creation's room is made on: its scope of now (a later one's is newer,
    // and enters the room itself).
    const auto work = TLGroupContext::workScope();
    // The group's id is the millisecond it is made in. A group this client made in the same one
    // (as any account: an earlier session's room is in no list of this one) or one listed under
    // it takes the next free one, so that two creations never share a room.
    auto ms = static_cast<long long>(tl_timeIntervalSince1970InMilliSecond() + 0.5);
    std::string id;
    {
        std::lock_guard lock(groupListLock_);
        ms = std::max(ms, lastGroupMadeAt_ + 1);
        const auto listed = [&](const std::string& candidate) {
            return std::any_of(groupList_.begin(), groupList_.end(),
                               [&](const auto& g) { return g && g->groupId() == candidate; });
        };
        for (id = std::to_string(ms); listed(id); id = std::to_string(++ms)) {
        }
        lastGroupMadeAt_ = ms;
        groupsComing_.insert(id);
    }
    auto group = TLGroup::initWithGroupId(id);
    auto worker = group->internal();
    worker->setDelegate(shared_from_this());
    struct Arrived {
        TLChatManager& m;
        std::string id;
        ~Arrived() {
            std::lock_guard lock(m.groupListLock_);
            m.groupsComing_.erase(id);
        }
    } arrived{*this, id};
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
        createError =
            worker->createGroupWithSubject(subject, description, others, welcomeMessage, setting);
    }
    if (createError) {
        TLSetError(error, createError);
        return group;
    }
    noteGroupHistoryStart(id);
    {
        std::lock_guard lock(groupListLock_);
        if (sessionEnded()) {
            TLSetError(error, TLGroupErrors::connectionLost());
            return group;
        }
        // Listed as entered on its connection, in one step: the rejoin there asks nothing of it,
        // and a membership end the room says meanwhile is not followed by a join.
        addGroupLocked(group, work ? work->scope : nullptr, work ? work->ticket : 0);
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
        if (std::find(groupList_.begin(), groupList_.end(), group) == groupList_.end() ||
            sessionEnded()) {
            return group;
        }
        saveGroupLater(group, account);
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
    // A way into the room of the rooms' machine's, on the connection of now: one that another
    // way in is entering takes that one's outcome; a listed group is refused.
    const auto work = TLGroupContext::workScope();
    if (!work) {
        TLSetError(error, TLGroupErrors::connectionLost());
        return nullptr;
    }
    std::shared_ptr<TLGroup> joined;
    auto [e, unused] =
        TLRequestTurns::waitFor(TLGroupInternal::kJoinAction, [&](TLRequestTurns::Then then) {
            rooms_->joinPublic(
                work, groupId, nickname,
                [&joined, then](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& outcome) {
                    joined = group;
                    then(outcome, nullptr);
                });
        });
    TLSetError(error, e);
    return joined;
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
    std::shared_ptr<TLGroup> group;
    // The session whose group it leaves: the list's step of a leave that ends after another
    // log-in changes nothing of that session's list.
    uint64_t ticket;
    {
        std::lock_guard lock(groupListLock_);
        group = groupByIdLocked(groupId);
        ticket = groupListSession_;
        if (group && callDelegate) leavesReported_.insert(groupId);
    }
    if (!group) {
        TLSetError(error, TLGroupErrors::groupNotFound(groupId));
        return nullptr;
    }
    // The rooms' machine hears of the leave first: no pass enters the room while it is under
    // way. (One whose end the room's own report tells removes the group then.)
    if (!callDelegate) {
        group->internal()->setDelegate(nullptr);
        rooms_->leaving(ticket, groupId);
    }
    TLErrorPtr leaveError;
    group->internal()->leaveWithError(&leaveError, isDestroy);
    if (leaveError) {
        // Still a member: the record answers for the group again, and its room is entered.
        if (!callDelegate) {
            group->internal()->setDelegate(shared_from_this());
            rooms_->stayed(ticket, groupId);
        } else {
            std::lock_guard lock(groupListLock_);
            leavesReported_.erase(groupId);
        }
        TLSetError(error, leaveError);
        return group;
    }
    if (callDelegate) return group;
    // Out of the list once the rooms' machine has taken the leave, as the caller expects on
    // return.
    TLRequestTurns::waitFor("leave_group_list", [&](TLRequestTurns::Then then) {
        removeGroupById(groupId, ticket, [then](bool) { then(nullptr, nullptr); });
    });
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
