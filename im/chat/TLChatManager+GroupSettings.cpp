// The chat manager's group settings and lists: the group's name and description, the information
// fetch with the occupant flag, the occupant and ban lists, the app's public groups and their
// search, and blocking a group's messages for this account through its own affiliation.
#include <algorithm>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoomRoughInfo.h"
#include "im/chat/TLChatManager.h"
#include "im/chat/TLChatManagerGroupSupport.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLDBManager.h"

using namespace tlgroupapi;

// ---- settings ----

std::shared_ptr<TLGroup> TLChatManager::changeGroupSubject(const std::string& subject,
                                                           const std::string& groupId,
                                                           TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    auto group = groupById(groupId);
    if (!group) {
        TLSetError(error, TLGroupErrors::notMemberForRename());
        return nullptr;
    }
    // An unchanged name ends here: the worker is not called and the group is returned with no
    // error set.
    if (group->groupSubject() == subject) return group;
    // The worker's outcome reaches the caller only through error. The group comes back non-null
    // either way, so a non-null result does not prove the rename.
    group->internal()->changeSubject(subject, error);
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::changeDescription(const std::string& description,
                                                          const std::string& groupId,
                                                          TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    auto group = groupById(groupId);
    if (!group) return nullptr;
    // Unlike the rename, the text is not compared with the current one, so an equal description
    // goes to the worker too.
    group->internal()->changeDescription(description, error);
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::changePassword(const std::string&, const std::string&,
                                                       TLErrorPtr* error) {
    // Nothing is read or checked first, so the answer is the same for any arguments, logged in or
    // not.
    TLSetError(error, TLGroupErrors::noLongerOffered());
    return nullptr;
}

// ---- information and lists ----

std::shared_ptr<TLGroup> TLChatManager::knownOrNewGroup(const std::string& groupId) const {
    // The order decides which object gets updated: the account's own list wins over the public
    // one, and an id found in neither gets a new object that is put in no list.
    if (auto g = groupById(groupId)) return g;
    if (auto g = publicGroupById(groupId)) return g;
    return TLGroup::initWithGroupId(groupId);
}

std::shared_ptr<TLGroup> TLChatManager::fetchGroupInfo(const std::string& groupId, bool,
                                                       TLErrorPtr* error) {
    if (!checkGroupId(groupId, error)) return nullptr;
    // Kept apart from group because it decides the save below: only a group of the account's own
    // list goes to the store, not a public or newly made one.
    auto listed = groupById(groupId);
    auto group = listed ? listed : knownOrNewGroup(groupId);
    // The flag does not change the request: the lists come with the member fetch.
    if (!group->internal()->fetchGroupInfoWithOccupants(false, error)) return nullptr;
    if (listed) TLDBManager::sharedInstance()->saveGroup(group, groupAccount());
    return group;
}

std::optional<std::vector<std::string>> TLChatManager::fetchOccupantList(
    const std::string& groupId, TLErrorPtr* error) {
    if (!checkGroupId(groupId, error)) return std::nullopt;
    auto listed = groupById(groupId);
    // The public list is not consulted here, so its object for this id stays as it was.
    auto group = listed ? listed : TLGroup::initWithGroupId(groupId);
    if (!group->internal()->fetchOccupantsListWithError(error)) return std::nullopt;
    if (listed) TLDBManager::sharedInstance()->saveGroup(group, groupAccount());
    std::vector<std::string> out;
    // The owner comes first, then the members: owner ann with members bob and cy gives ann, bob,
    // cy. An unknown or empty owner is left out.
    if (auto owner = group->owner(); owner && !owner->empty()) out.push_back(*owner);
    // Moving the names out relies on members() returning its own copy; through a mutable reference
    // this loop would empty the group's list.
    for (auto& m : group->members()) out.push_back(std::move(m));
    return out;
}

// Answers the group's owner only. No value means a refusal or a failed fetch, while an empty
// vector means that the worker holds no bans.
std::optional<std::vector<std::string>> TLChatManager::fetchGroupBansList(
    const std::string& groupId, TLErrorPtr* error) {
    if (!checkGroupId(groupId, error)) return std::nullopt;
    auto listed = groupById(groupId);
    auto group = listed ? listed : knownOrNewGroup(groupId);
    auto worker = group->internal();
    auto owner = worker->owner();
    // An owner not known yet is asked for once. The call's result is not tested: the owner is read
    // again, and one still missing is refused below.
    if (!owner || owner->empty()) {
        worker->fetchGroupOwnerWithError(error);
        owner = worker->owner();
    }
    const auto me = loggedInUsername();
    // The test for an empty account matters: with nobody logged in and an owner of "", the two
    // names would compare equal and pass.
    if (!owner || me.empty() || *owner != me) {
        TLSetError(error, TLGroupErrors::notOwnerBanList());
        return std::nullopt;
    }
    if (!worker->fetchGroupBansWithError(error)) return std::nullopt;
    if (listed) TLDBManager::sharedInstance()->saveGroup(group, groupAccount());
    return worker->bans();
}

// ---- public groups ----

std::shared_ptr<TLGroup> TLChatManager::publicGroupById(const std::string& groupId) const {
    if (groupId.empty()) return nullptr;
    std::lock_guard lock(groupListLock_);
    // No list yet, which differs from an empty one.
    if (!latestPublicGroupList_) return nullptr;
    for (const auto& g : *latestPublicGroupList_) {
        if (g && g->groupId() == groupId) return g;
    }
    return nullptr;
}

// Returns a copy made under the lock. The vector is the caller's own, but the group objects in it
// are shared with the manager.
std::optional<TLGroupList> TLChatManager::latestPublicGroupList() const {
    std::lock_guard lock(groupListLock_);
    return latestPublicGroupList_;
}

// The receiving half of fetchAllPublicGroupsWithError: both use publicGroupsFetch_, through which
// the session's answer reaches that call.
void TLChatManager::handlePublicGroups(const GroupInfos& list) {
    deliverSessionList(publicGroupsFetch_, list);
}

TLGroupList TLChatManager::fetchAllPublicGroupsWithError(TLErrorPtr* error) {
    std::optional<GroupInfos> delivered;
    fetchSessionList(
        publicGroupsFetch_, [this] { env_.session->fetchAllPublicGroups(); }, &delivered, error,
        nullptr, TLGroupContext::workScope());
    // Taken only after the fetch, so readers of the group lists are not held up while the session
    // answers.
    std::lock_guard lock(groupListLock_);
    if (!latestPublicGroupList_) latestPublicGroupList_.emplace();
    // Without a delivery the earlier list stays and is returned, with error telling of the
    // failure. A delivered empty list does clear it.
    if (delivered) {
        latestPublicGroupList_->clear();
        const auto info = TLGroupContext::converterInfo();
        for (const auto& summary : *delivered) {
            // Null summaries and those whose key gives no id are skipped: three summaries, one
            // null and one without an id, leave one group.
            if (!summary) continue;
            auto id = converter_->key2GroupId(summary->groupJid, info);
            if (id.empty()) continue;
            // Each fetch makes new objects, so a group a caller kept from an earlier list is no
            // longer the one listed here.
            auto group = TLGroup::initWithGroupId(id);
            group->internal()->setGroupDescription(summary->groupDescription);
            group->internal()->setGroupSubject(summary->groupSubject);
            latestPublicGroupList_->push_back(std::move(group));
        }
    }
    return *latestPublicGroupList_;
}

std::shared_ptr<TLGroup> TLChatManager::searchPublicGroupWithGroupId(const std::string& groupId,
                                                                     TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    auto group = TLGroup::initWithGroupId(groupId);
    auto searchError = group->internal()->searchGroup();
    // Written even when the search succeeded, which clears an older error in the caller's
    // variable.
    if (error) *error = searchError;
    auto setting = group->groupSetting();
    // Missing settings count as an invitation-only style, so a group whose style is unknown is
    // reported as not found.
    const int32_t style = setting ? setting->groupStyle() : TLGroupStyleOwnerInvitesOnly;
    if (searchError || style == TLGroupStyleOwnerInvitesOnly ||
        style == TLGroupStyleMembersMayInvite) {
        TLSetError(error, TLGroupErrors::searchFailed());
        return nullptr;
    }
    return group;
}

// ---- blocking a group ----

namespace {

// Moves `name` from one list to the other, once.
void moveName(std::vector<std::string> from, std::vector<std::string> to, const std::string& name,
              std::vector<std::string>* newFrom, std::vector<std::string>* newTo) {
    // Both lists are copies, so the worker's own stay unchanged until the setters run. Moving me
    // from {ann, me} to {bob} gives {ann} and {bob, me}.
    std::erase(from, name);
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
    *newFrom = std::move(from);
    *newTo = std::move(to);
}

std::shared_ptr<TLGroup> changeOwnAffiliation(TLChatManager& m, const std::string& groupId,
                                              bool block, TLErrorPtr* error) {
    if (!checkLogin(m, error) || !checkGroupId(groupId, error)) return nullptr;
    const auto me = groupAccount();
    auto group = m.groupById(groupId);
    if (!group) group = m.publicGroupById(groupId);
    if (!group) {
        // A new object starts from the id alone, so its information is fetched before the owner
        // test and the list changes that depend on it.
        group = TLGroup::initWithGroupId(groupId);
        if (!group->internal()->fetchGroupInfoWithError(error)) return nullptr;
    }
    auto worker = group->internal();
    // Refused before any request, so the owner's affiliation is not replaced.
    if (auto owner = worker->owner(); owner && *owner == me) {
        TLSetError(error, TLGroupErrors::cannotBlockOwnGroup());
        return nullptr;
    }
    TLErrorPtr e;
    // Blocking asks for the admin affiliation and unblocking for the member one. The local lists
    // follow only once this has succeeded, so a failure leaves them as they were.
    if (!worker->changeAffiliation(block ? TLGroupAffiliationAdmin : TLGroupAffiliationMember, me,
                                   &e)) {
        TLSetError(error, e);
        return nullptr;
    }
    std::vector<std::string> members, admins;
    if (block) {
        moveName(worker->members(), worker->admins(), me, &members, &admins);
    } else {
        moveName(worker->admins(), worker->members(), me, &admins, &members);
    }
    worker->setMembers(members);
    worker->setAdmins(admins);
    return group;
}

}  // namespace

std::shared_ptr<TLGroup> TLChatManager::blockGroup(const std::string& groupId, TLErrorPtr* error) {
    return changeOwnAffiliation(*this, groupId, true, error);
}

// Ends in the member affiliation whatever the account held before it blocked the group.
std::shared_ptr<TLGroup> TLChatManager::unblockGroup(const std::string& groupId,
                                                     TLErrorPtr* error) {
    return changeOwnAffiliation(*this, groupId, false, error);
}

// ---- asynchronous forms of the lists ----

void TLChatManager::runUsernamesOperation(
    std::function<UsernamesResult(TLChatManager&, TLErrorPtr*)> work,
    UsernamesCompletion completion, QueueOpt queue) {
    // Held weakly so that queued work does not keep the manager alive. If it is gone by then, the
    // completion gets no value and no error from here.
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<UsernamesResult>(
        [weak, work](TLErrorPtr* error) -> UsernamesResult {
            auto m = weak.lock();
            return m ? work(*m, error) : std::nullopt;
        },
        std::move(completion), std::move(queue));
}

// The id is captured by value because the work may run after the caller's string is gone.
void TLChatManager::asyncFetchOccupantList(const std::string& groupId,
                                           UsernamesCompletion completion, QueueOpt queue) {
    runUsernamesOperation(
        [groupId](TLChatManager& m, TLErrorPtr* e) { return m.fetchOccupantList(groupId, e); },
        std::move(completion), std::move(queue));
}

void TLChatManager::asyncFetchGroupBansList(const std::string& groupId,
                                            UsernamesCompletion completion, QueueOpt queue) {
    runUsernamesOperation(
        [groupId](TLChatManager& m, TLErrorPtr* e) { return m.fetchGroupBansList(groupId, e); },
        std::move(completion), std::move(queue));
}

void TLChatManager::asyncFetchAllPublicGroups(PublicGroupsCompletion completion, QueueOpt queue) {
    // A manager gone before the work runs yields an empty list. The lambda must reach members
    // through m, since naming one directly would capture a raw this.
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<TLGroupList>(
        [=](TLErrorPtr* error) {
            auto m = weak.lock();
            return m ? m->fetchAllPublicGroupsWithError(error) : TLGroupList{};
        },
        std::move(completion), std::move(queue));
}
