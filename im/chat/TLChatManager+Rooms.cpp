// The chat manager's side of the session's rooms: the events it hands the rooms' machine
// (TLRoomsMachine), and what the machine's steps ask of it (the account's list asked and taken,
// a room entered or left, a group whose room refused the account for good or ended its
// membership, a way into a room, the agent's leave, the held group chats let go).
#include <algorithm>
#include <set>

#include "im/chat/TLChatManager.h"
#include "im/chat/TLChatManagerGroupSupport.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/core/TLGroupErrors.h"
#include "im/core/TLRequestTurns.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Point.h"
#include "platform/foundation/Log.h"

namespace dispatch = platform::dispatch;
using Json = nlohmann::ordered_json;
using namespace tlgroupapi;

// ---- the session's words ----

// The session's words about the rooms, heard on the machine's queue in the order the stream
// delivered them, and handed to the machine there: no other queue stands between.
class TLChatManager::RoomsListener : public XMPPDelegate {
  public:
    explicit RoomsListener(std::weak_ptr<TLChatManager> manager) : manager_(std::move(manager)) {}

    void xmppDidAnswerMyGroupsList(XMPPManager&, uint64_t request, const GroupInfos& list,
                                   const std::optional<XMPPSessionScope>&) override {
        if (auto m = manager_.lock()) m->handleMyGroupsList(list, request);
    }
    void xmppDidSayGroupMembership(XMPPManager&, uint64_t request, const std::string& room,
                                   XMPPRoomMembership membership,
                                   const std::optional<XMPPSessionScope>&) override {
        if (auto m = manager_.lock()) m->rooms_->membershipSaid(request, room, membership);
    }
    void xmppDidAnswerGroupMemberships(XMPPManager&, uint64_t request,
                                       const GroupMemberships& found,
                                       const std::optional<XMPPSessionScope>&) override {
        if (auto m = manager_.lock()) m->handleGroupMemberships(found, request);
    }
    void xmppDidEndGroupMembership(XMPPManager&, const std::string& room, XMPPRoomMembershipEnd end,
                                   const std::optional<XMPPSessionScope>& work) override {
        auto m = manager_.lock();
        if (!m) return;
        m->rooms_->roomEnded(work, m->groupIdOfRoom(room),
                             end == XMPPRoomMembershipEnd::Destroyed ? TLGroupLeaveReasonDestroyed
                                                                     : TLGroupLeaveReasonRemoved);
    }
    using XMPPDelegate::xmppDidReceiveGroupInvitationFrom;
    void xmppDidReceiveGroupInvitationFrom(XMPPManager&, const Text& room, const Text& inviter,
                                           const Text& message, const TLErrorPtr& error,
                                           bool mediated,
                                           const std::optional<XMPPSessionScope>& work) override {
        if (auto m = manager_.lock())
            m->handleGroupInvitation(room, inviter, message, error, mediated, work);
    }

  private:
    std::weak_ptr<TLChatManager> manager_;
};

// ---- the machine's effects ----

void TLChatManager::setUpRooms() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    TLRoomsMachine::Effects e;
    // The request goes on the session's stream; its answer comes as handleMyGroupsList.
    e.askList = [weak](const XMPPSessionScope&, uint64_t request) {
        if (auto m = weak.lock()) m->env_.session->fetchMyGroupsList(request);
    };
    e.askMemberships = [weak](const XMPPSessionScope&, uint64_t request,
                              const std::vector<std::string>& rooms) {
        if (auto m = weak.lock()) m->env_.session->fetchGroupMemberships(rooms, request);
    };
    e.groupIdOf = [weak](const std::string& room) {
        auto m = weak.lock();
        return m ? m->groupIdOfRoom(room) : std::string();
    };
    e.listMark = [weak]() -> uint64_t {
        auto m = weak.lock();
        if (!m) return 0;
        std::lock_guard lock(m->groupListLock_);
        return m->groupListMark_;
    };
    e.takeList = [weak](uint64_t ticket, const GroupInfos& list, const GroupMemberships& said,
                        uint64_t mark) {
        auto m = weak.lock();
        return m ? m->takeGroupList(ticket, list, said, mark) : std::vector<std::string>{};
    };
    e.leaveRoom = [weak](uint64_t ticket, const std::string& groupId,
                         const XMPPSessionScope& work) {
        auto m = weak.lock();
        if (!m) return;
        std::shared_ptr<TLGroup> group;
        {
            std::lock_guard lock(m->groupListLock_);
            if (ticket != m->groupListSession_) return;
            auto it = m->sessionGroups_.find(groupId);
            if (it != m->sessionGroups_.end()) group = it->second;
        }
        if (group) group->internal()->leaveRoomOn(work);
    };
    e.unlist = [weak](uint64_t ticket, const std::string& groupId) {
        auto m = weak.lock();
        return m && m->unlistGroup(groupId, ticket);
    };
    e.groups = [weak](uint64_t ticket) {
        std::vector<std::string> ids;
        auto m = weak.lock();
        if (!m) return ids;
        std::lock_guard lock(m->groupListLock_);
        if (ticket != m->groupListSession_) return ids;
        for (const auto& g : m->groupList_)
            if (g) ids.push_back(g->groupId());
        return ids;
    };
    e.enter = [weak](const std::string& groupId, const XMPPSessionScope& work,
                     std::function<void(const TLErrorPtr&)> done) {
        auto m = weak.lock();
        if (!m) return done(TLGroupErrors::connectionLost());
        m->enterGroupRoom(groupId, work, std::move(done));
    };
    e.forget = [weak](uint64_t ticket, const std::string& groupId) {
        if (auto m = weak.lock()) m->forgetRefusedGroup(ticket, groupId);
    };
    e.end = [weak](uint64_t ticket, const std::string& groupId, int32_t reason) {
        if (auto m = weak.lock()) m->endGroup(ticket, groupId, reason);
    };
    e.comeIn = [weak](uint64_t ticket, const std::string& groupId, const XMPPSessionScope& work,
                      TLRoomsMachine::WayIn way, const std::optional<std::string>& nickname,
                      TLRoomsMachine::AcceptanceDone done) {
        auto m = weak.lock();
        if (!m) return done(nullptr, TLGroupErrors::connectionLost(), false, false);
        m->comeIntoRoom(ticket, groupId, work, way, nickname,
                        [done = std::move(done)](const std::shared_ptr<TLGroup>& group,
                                                 const TLErrorPtr& error, bool keep, bool entered) {
                            dispatch::passPoint(kWayInEndPoint);
                            done(group, error, keep, entered);
                        });
    };
    e.acceptanceEnded = [weak](uint64_t ticket, const std::string& groupId,
                               const std::shared_ptr<TLGroup>& group,
                               const std::optional<XMPPSessionScope>& work) {
        auto m = weak.lock();
        if (!m) return false;
        {
            std::lock_guard lock(m->groupListLock_);
            m->groupsComing_.erase(groupId);
        }
        // On the machine's queue, where the lists are taken: none comes between the two.
        return group && work && m->storeAndList(group, work, ticket);
    };
    e.entered = [weak](const XMPPSessionScope& work, const std::string& groupId) {
        auto m = weak.lock();
        if (!m) return;
        m->env_.session->roomRejoined(work, m->converter_->groupId2Key(groupId, Json()));
    };
    e.tried = [weak](const XMPPSessionScope& work) {
        if (auto m = weak.lock()) m->env_.session->endRoomRejoin(work);
    };
    rooms_ = TLRoomsMachine::create(std::move(e));
    roomsListener_ = std::make_shared<RoomsListener>(weak);
}

void TLChatManager::addGroupLocked(const std::shared_ptr<TLGroup>& group,
                                   std::weak_ptr<platform::dispatch::Scope> enteredOn,
                                   uint64_t ticket) {
    groupList_.push_back(group);
    sessionGroups_[group->groupId()] = group;
    groupsAdded_[group->groupId()] = {++groupListMark_, std::move(enteredOn), ticket};
}

std::shared_ptr<TLGroup> TLChatManager::sessionGroupLocked(const std::string& groupId,
                                                           std::shared_ptr<TLGroup> fallback) {
    auto& record = sessionGroups_[groupId];
    if (!record) record = fallback ? std::move(fallback) : TLGroup::initWithGroupId(groupId);
    return record;
}

std::vector<std::string> TLChatManager::takeGroupList(uint64_t ticket, const GroupInfos& list,
                                                      const GroupMemberships& said, uint64_t mark) {
    // What the rooms said, by group id.
    std::map<std::string, XMPPRoomMembership> memberships;
    for (const auto& [room, membership] : said) {
        auto id = converter_->key2GroupId(room, TLGroupContext::converterInfo());
        if (!id.empty()) memberships[id] = membership;
    }
    TLGroupList before;
    std::set<std::string> coming;
    std::map<std::string, std::shared_ptr<TLGroup>> records;
    {
        std::lock_guard lock(groupListLock_);
        // Another session's answer, heard late: nothing of this list.
        if (ticket != groupListSession_) return {};
        before = groupList_;
        coming = groupsComing_;
        records = sessionGroups_;
    }
    const auto known = [&](const std::string& id) -> std::shared_ptr<TLGroup> {
        auto it = std::find_if(before.begin(), before.end(),
                               [&](const auto& g) { return g && g->groupId() == id; });
        return it == before.end() ? nullptr : *it;
    };
    // The records the list names, brought up to date outside the list's lock: their rooms take
    // the subject on their own queues.
    TLGroupList listed;
    auto self = shared_from_this();
    for (const auto& info : list) {
        if (!info) continue;
        auto id = converter_->key2GroupId(info->groupJid, TLGroupContext::converterInfo());
        // A group the agent is making or joining now is that operation's to list.
        if (id.empty() || coming.count(id)) continue;
        auto group = known(id);
        // Not among the room's people, or the room is gone: not the account's group. A room that
        // does not say (its lists kept from all but its owners and admins, no answer) stays a
        // group only when the account knew it already.
        auto found = memberships.find(id);
        auto membership = found == memberships.end() ? XMPPRoomMembership::Unknown : found->second;
        if (membership == XMPPRoomMembership::NotAffiliated ||
            (membership == XMPPRoomMembership::Unknown && !group)) {
            platform::foundation::logger("chat")->info(
                "listed room {} passed over: {}", info->groupJid,
                membership == XMPPRoomMembership::NotAffiliated
                    ? "the account is not among its members"
                    : "its membership is not known");
            continue;
        }
        std::shared_ptr<TLGroupStyleSetting> setting;
        if (group) {
            setting = group->internal()->groupSetting();
        } else if (auto record = records.find(id); record != records.end()) {
            // The session had it (a list dropped it since): the same record comes back.
            group = record->second;
        } else {
            group = TLGroup::initWithGroupId(id);
        }
        auto worker = group->internal();
        worker->setGroupSubject(info->groupSubject);
        worker->setGroupDescription(info->groupDescription);
        worker->setGroupSetting(setting);
        worker->setDelegate(self);
        listed.push_back(group);
    }
    TLGroupList copy;
    std::vector<std::string> dropped;
    std::string account;
    {
        std::lock_guard lock(groupListLock_);
        // A log-in set another session's list meanwhile.
        if (ticket != groupListSession_) return {};
        // The list as it is now: a record added meanwhile (a creation, a join) is the one kept,
        // and the session's record of the group otherwise.
        TLGroupList next;
        for (const auto& group : listed) {
            auto it = std::find_if(groupList_.begin(), groupList_.end(), [&](const auto& g) {
                return g && g->groupId() == group->groupId();
            });
            next.push_back(it != groupList_.end() ? *it
                                                  : sessionGroupLocked(group->groupId(), group));
        }
        for (const auto& g : groupList_) {
            if (!g || std::find(next.begin(), next.end(), g) != next.end()) continue;
            // Made or joined by the agent after the list was asked (or being made): the list
            // could not know it.
            auto added = groupsAdded_.find(g->groupId());
            if ((added != groupsAdded_.end() && added->second.mark > mark) ||
                groupsComing_.count(g->groupId())) {
                next.push_back(g);
                continue;
            }
            dropped.push_back(g->groupId());
        }
        for (const auto& id : dropped) groupsAdded_.erase(id);
        groupList_ = std::move(next);
        // The stored groups become the list in one step.
        publishGroupsLocked();
        account = groupListAccount_;
        queueStoreWork([groups = groupList_, account](TLDBManager& db) {
            if (!db.replaceGroupsForAccount(groups, account))
                platform::foundation::logger("chat")->error(
                    "the account's groups could not be stored");
        });
        copy = groupList_;
    }
    raise([copy](TLChatManagerDelegate& d) { d.didUpdateGroupList(copy, nullptr); });
    for (const auto& id : dropped) noteGroupEnded(id);
    removeConversationsLater(dropped, account);
    return dropped;
}

void TLChatManager::enterGroupRoom(const std::string& groupId, const XMPPSessionScope& work,
                                   std::function<void(const TLErrorPtr&)> done) {
    std::shared_ptr<TLGroup> group;
    bool made = false;
    {
        std::lock_guard lock(groupListLock_);
        group = groupByIdLocked(groupId);
        if (auto added = groupsAdded_.find(groupId); added != groupsAdded_.end()) {
            const auto on = added->second.enteredOn.lock();
            made = on && on == work.scope;
        }
    }
    if (!group) return done(TLGroupErrors::groupNotFound(groupId));
    // The agent's own creation got this connection in: the room is kept, and nothing is asked.
    // (Asked anyway, the join would go out should the room end the membership before it does:
    // the end, on its way to the machine, stands.)
    if (made) return done(nullptr);
    // A session with no stream of its own to name enters nothing.
    if (work.stream.expired()) return done(TLGroupErrors::connectionLost());
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    // Off the machine's queue: the join reads from the store from when the room is to send its
    // history.
    dispatch::Queue::global().async([weak, group, work, done = std::move(done)]() mutable {
        dispatch::passPoint(kRejoinNextRoomPoint);
        auto m = weak.lock();
        if (!m || !work.isOpen()) return done(TLGroupErrors::connectionLost());
        // Gone from the list while the join waited (the agent left it, a list dropped it), or
        // the agent is leaving it (the record answers to nobody meanwhile): the machine no
        // longer waits for this join, and nothing goes out.
        if (m->groupById(group->groupId()) != group ||
            group->internal()->delegate().get() != static_cast<TLGroupDelegate*>(m.get()))
            return done(TLGroupErrors::connectionLost());
        const auto me = groupAccount();
        auto worker = group->internal();
        std::optional<std::string> nick;
        auto setting = worker->groupSetting();
        if (setting && setting->groupStyle() == TLGroupStyleAnonymousNicknames) {
            auto occupant = worker->occupantWithUsername(me);
            nick = occupant && occupant->nickname && !occupant->nickname->empty()
                       ? *occupant->nickname
                       : m->nickFromDelegateForAccount(me, group->groupId());
        }
        // Sent, and answered on whatever thread ends it: nothing waits for the room here.
        worker->joinWithNick(nick, true, work, std::move(done), std::nullopt);
    });
}

void TLChatManager::forgetRefusedGroup(uint64_t ticket, const std::string& groupId) {
    platform::foundation::logger("chat")->info("group {} dropped after a refused rejoin", groupId);
    unlistGroup(groupId, ticket);
}

void TLChatManager::endGroup(uint64_t ticket, const std::string& groupId, int32_t reason) {
    platform::foundation::logger("chat")->info("the room of group {} ended the membership ({})",
                                               groupId, reason);
    auto group = groupById(groupId);
    if (!unlistGroup(groupId, ticket)) return;
    // A record the agent stopped listening to (a leave or an end without the delegates) is gone
    // quietly.
    if (!group || group->internal()->delegate().get() != static_cast<TLGroupDelegate*>(this))
        return;
    raise([group, reason](TLChatManagerDelegate& d) { d.groupDidLeave(group, reason, nullptr); });
}

bool TLChatManager::unlistGroup(const std::string& groupId, std::optional<uint64_t> ticket) {
    TLGroupList copy;
    std::string account;
    {
        std::lock_guard lock(groupListLock_);
        if (ticket && *ticket != groupListSession_) return false;
        std::erase_if(groupList_, [&](const auto& g) { return g && g->groupId() == groupId; });
        groupsAdded_.erase(groupId);
        publishGroupsLocked();
        account = groupListAccount_;
        if (!account.empty()) removeGroupLater(groupId, account);
        copy = groupList_;
    }
    noteGroupEnded(groupId);
    removeConversationsLater({groupId}, account);
    raise([copy](TLChatManagerDelegate& d) { d.didUpdateGroupList(copy, nullptr); });
    return true;
}

void TLChatManager::removeConversationsLater(std::vector<std::string> groupIds,
                                             std::string account) {
    if (groupIds.empty() || account.empty()) return;
    // With their messages, off the machine's queue, from the list of the account whose groups
    // they were: a log-in of another account may have listed that one's chats by then.
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, groupIds = std::move(groupIds), account] {
        if (auto m = weak.lock()) m->removeListedNow(groupIds, true, true, account);
    });
}

// ---- events ----

void TLChatManager::handleMyGroupsList(const GroupInfos& list, uint64_t request) {
    rooms_->listAnswered(request, list);
}

void TLChatManager::handleGroupMemberships(const GroupMemberships& found, uint64_t request) {
    rooms_->membershipsAnswered(request, found);
}

// ---- the account's list ----

void TLChatManager::asyncFetchGroupsOfLogin(uint64_t ticket,
                                            TLChatGroupService::FetchCompletion completion) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    rooms_->beginRooms(ticket, [weak, completion](const TLErrorPtr& error) {
        auto m = weak.lock();
        if (!m || !completion) return;
        // Not logged in: no list at all.
        std::optional<TLGroupList> list;
        if (m->isLoggedIn()) list = m->groupList();
        dispatch::Queue::main().async([completion, list, error] { completion(list, error); });
    });
}

void TLChatManager::asyncFetchMyGroupsList(GroupListCompletion completion, QueueOpt queue) {
    TLErrorPtr loginError;
    if (!checkLogin(*this, &loginError)) {
        if (completion) {
            queue.value_or(dispatch::Queue::main()).async([completion, loginError] {
                completion(std::nullopt, loginError);
            });
        }
        return;
    }
    if (!env_.session->isConnected()) {
        // No connection: no request goes out.
        if (completion) {
            auto list = groupList();
            queue.value_or(dispatch::Queue::main()).async([completion, list] {
                completion(list, TLGroupErrors::connectionLost());
            });
        }
        return;
    }
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    // Asked in the scope of the session's connection of now: the fetch is that connection's.
    rooms_->fetch(TLGroupContext::workScope(), [weak, completion, queue](const TLErrorPtr& error) {
        auto m = weak.lock();
        if (!m || !completion) return;
        std::optional<TLGroupList> list;
        if (m->isLoggedIn()) list = m->groupList();
        queue.value_or(dispatch::Queue::main()).async([completion, list, error] {
            completion(list, error);
        });
    });
}

TLGroupList TLChatManager::fetchMyGroupsList(TLErrorPtr* error) {
    if (!checkLogin(*this, error)) return {};
    if (!env_.session->isConnected()) {
        // No connection: no request goes out.
        TLSetError(error, TLGroupErrors::connectionLost());
        return groupList();
    }
    // The machine ends every fetch: answered, run out of time, or with its connection or session.
    // Waited for as a group request is, so that the checks of a test see what the thread waits on.
    const auto work = TLGroupContext::workScope();
    const auto fetchError =
        TLRequestTurns::waitFor("fetch_my_groups_list", [&](TLRequestTurns::Then then) {
            rooms_->fetch(work, [then](const TLErrorPtr& e) { then(e, nullptr); });
        }).first;
    if (fetchError) TLSetError(error, fetchError);
    return groupList();
}
