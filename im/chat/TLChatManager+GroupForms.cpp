// The delegate and completion forms of the group operations that make, join, leave and list
// groups, and of the few member and setting operations that had only one form. Each runs its
// blocking operation on the global queue; a delegate form hands the outcome to the callback its
// operation names, a completion form to the completion on the given queue (main when none).
#include "im/chat/TLChatManager.h"
#include "im/chat/TLChatManagerGroupSupport.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"

namespace {

using Strings = std::vector<std::string>;
using Setting = std::shared_ptr<TLGroupStyleSetting>;

}  // namespace

// ---- creating ----

void TLChatManager::asyncCreateGroupWithSubject(const std::string& subject,
                                                const std::string& description,
                                                const Strings& invitees,
                                                const std::string& welcomeMessage, Setting setting,
                                                GroupCompletion completion, QueueOpt queue) {
    // The macro picks up `completion` and `queue` by name from the enclosing scope and brings
    // `error` itself, so renaming either parameter breaks the call. The blocking call can return a
    // group together with an error (a failed creation hands back the record it tried with), so a
    // non-null group alone does not mean success.
    TL_GROUP_ASYNC(
        createGroupWithSubject(subject, description, invitees, welcomeMessage, setting, error));
}

void TLChatManager::asyncCreateGroupWithSubject(const std::string& subject,
                                                const std::string& description,
                                                const Strings& invitees,
                                                const std::string& welcomeMessage,
                                                Setting setting) {
    // The completion and the queue argument are what select the other overload; without them this
    // call would resolve to itself and recurse.
    asyncCreateGroupWithSubject(subject, description, invitees, welcomeMessage, std::move(setting),
                                raisingGroup(&TLChatManagerGroupDelegate::groupDidCreateWithError),
                                std::nullopt);
}

void TLChatManager::asyncCreateAnonymousGroupWithSubject(
    const std::string& subject, const std::string& description, const std::string& welcomeMessage,
    const std::string& nickname, Setting setting, GroupCompletion completion, QueueOpt queue) {
    // On this path the blocking call keeps the text "true" as the group's description instead of
    // `description`, and sets the anonymous style on the `setting` object it is given, so a
    // setting shared with another creation is changed too.
    TL_GROUP_ASYNC(createAnonymousGroupWithSubject(subject, description, welcomeMessage, nickname,
                                                   setting, error));
}

void TLChatManager::asyncCreateAnonymousGroupWithSubject(const std::string& subject,
                                                         const std::string& description,
                                                         const std::string& welcomeMessage,
                                                         const std::string& nickname,
                                                         Setting setting) {
    asyncCreateAnonymousGroupWithSubject(
        subject, description, welcomeMessage, nickname, std::move(setting),
        raisingGroup(&TLChatManagerGroupDelegate::groupDidCreateWithError), std::nullopt);
}

void TLChatManager::asyncCreatePrivateGroupWithSubject(const std::string& subject,
                                                       const std::string& description,
                                                       const Strings& invitees,
                                                       const std::string& welcomeMessage,
                                                       GroupCompletion completion, QueueOpt queue) {
    // There is no setting parameter because the blocking form fixes the style itself, to the one
    // where only the owner invites. The account's own name is dropped from the invitees on the
    // way.
    TL_GROUP_ASYNC(
        createPrivateGroupWithSubject(subject, description, invitees, welcomeMessage, error));
}

void TLChatManager::asyncCreatePrivateGroupWithSubject(const std::string& subject,
                                                       const std::string& description,
                                                       const Strings& invitees,
                                                       const std::string& welcomeMessage) {
    asyncCreatePrivateGroupWithSubject(
        subject, description, invitees, welcomeMessage,
        raisingGroup(&TLChatManagerGroupDelegate::groupDidCreateWithError), std::nullopt);
}

void TLChatManager::asyncCreatePublicGroupWithSubject(const std::string& subject,
                                                      const std::string& description,
                                                      const Strings& invitees,
                                                      const std::string& welcomeMessage) {
    // The overload called here holds the manager weakly: if the manager is gone before the work
    // starts, the outcome is a null group with no error set.
    asyncCreatePublicGroupWithSubject(
        subject, description, invitees, welcomeMessage,
        raisingGroup(&TLChatManagerGroupDelegate::groupDidCreateWithError), std::nullopt);
}

// ---- joining, leaving, destroying ----

std::shared_ptr<TLGroup> TLChatManager::joinAnonymousPublicGroup(const std::string& groupId,
                                                                 const std::string& nickname,
                                                                 TLErrorPtr* error) {
    // The three-argument overload is needed for the nickname to count: the two-argument one joins
    // under the account's own name. The string becomes an engaged optional, so an empty nickname
    // is still passed on as a nickname, not as none.
    return joinPublicGroup(groupId, nickname, error);
}

void TLChatManager::asyncJoinPublicGroup(const std::string& groupId) {
    // This way in joins under the account's name as nickname. A group already listed is refused,
    // and a room that another call is entering gives that call's outcome.
    asyncJoinPublicGroup(groupId, raisingGroup(&TLChatManagerGroupDelegate::didJoinPublicGroup),
                         std::nullopt);
}

void TLChatManager::asyncJoinAnonymousPublicGroup(const std::string& groupId,
                                                  const std::string& nickname,
                                                  GroupCompletion completion, QueueOpt queue) {
    TL_GROUP_ASYNC(joinAnonymousPublicGroup(groupId, nickname, error));
}

void TLChatManager::asyncJoinAnonymousPublicGroup(const std::string& groupId,
                                                  const std::string& nickname) {
    asyncJoinAnonymousPublicGroup(groupId, nickname,
                                  raisingGroup(&TLChatManagerGroupDelegate::didJoinPublicGroup),
                                  std::nullopt);
}

// Passing true for `callDelegate` makes leaveGroup note the id in `leavesReported_` and return
// with the group still listed. The record's later report of its own leave, in
// groupDidLeaveWithReason, claims that id, has the group removed and then raises groupDidLeave. A
// leave that fails withdraws the id again.
void TLChatManager::asyncLeaveGroup(const std::string& groupId) {
    // No callback of its own: the room's leave report reaches the delegates.
    GroupCompletion completion;
    // Both locals exist because the macro expects these names in scope; left empty, they stand for
    // no completion and no chosen queue.
    QueueOpt queue;
    TL_GROUP_ASYNC(leaveGroup(groupId, true, false, error));
}

void TLChatManager::asyncDestroyGroup(const std::string& groupId) {
    GroupCompletion completion;
    QueueOpt queue;
    // It differs from the plain leave only in the destroy flag: this call does not take the group
    // out of the list either, but leaves that to what the room reports.
    TL_GROUP_ASYNC(leaveGroup(groupId, true, true, error));
}

void TLChatManager::asyncDestroyGroup(const std::string& groupId, LeaveCompletion done,
                                      QueueOpt queue) {
    // Adapts the three-argument completion to the two-argument one the macro uses, which is why
    // the parameter is called `done`. The reason is fixed, whatever the outcome: for an id that is
    // not listed, `done` gets a null group, the destroyed reason and a group-not-found error, so
    // only the error tells success from failure.
    GroupCompletion completion = [done](const std::shared_ptr<TLGroup>& g, const TLErrorPtr& e) {
        if (done) done(g, TLGroupLeaveReasonDestroyed, e);
    };
    // With `callDelegate` false the record's delegate is detached for the duration, and leaveGroup
    // waits for the list's removal step before it returns, so `done` follows that step. If the
    // leave fails, the delegate is put back and the group is returned with the error.
    TL_GROUP_ASYNC(leaveGroup(groupId, false, true, error));
}

// ---- information, members, settings ----

void TLChatManager::asyncFetchGroupInfo(const std::string& groupId, GroupCompletion completion,
                                        QueueOpt queue) {
    // For a listed group a failed fetch still yields the listed record beside the error; for one
    // that is not listed it yields null.
    TL_GROUP_ASYNC(fetchGroupInfo(groupId, error));
}

void TLChatManager::asyncFetchGroupInfo(const std::string& groupId) {
    asyncFetchGroupInfo(groupId, raisingGroup(&TLChatManagerGroupDelegate::didFetchGroupInfo),
                        std::nullopt);
}

void TLChatManager::asyncFetchGroupInfo(const std::string& groupId, bool includesOccupantList,
                                        GroupCompletion completion, QueueOpt queue) {
    TL_GROUP_ASYNC(fetchGroupInfo(groupId, includesOccupantList, error));
}

void TLChatManager::asyncChangeAffiliation(int32_t affiliation, const Strings& usernames,
                                           const std::string& groupId, GroupCompletion completion,
                                           QueueOpt queue) {
    TL_GROUP_ASYNC(changeAffiliation(affiliation, usernames, groupId, error));
}

void TLChatManager::asyncChangeAffiliation(int32_t affiliation, const Strings& usernames,
                                           const std::string& groupId) {
    // As with the other delegate forms, the two trailing arguments keep this from calling itself.
    asyncChangeAffiliation(affiliation, usernames, groupId,
                           raisingGroup(&TLChatManagerGroupDelegate::groupDidUpdateInfo),
                           std::nullopt);
}

void TLChatManager::asyncChangePassword(const std::string& password, const std::string& groupId,
                                        GroupCompletion completion, QueueOpt queue) {
    TL_GROUP_ASYNC(changePassword(password, groupId, error));
}

// ---- the account's groups ----

void TLChatManager::asyncFetchMyGroupsList() {
    // A weak reference, so that a fetch still under way does not keep the manager alive.
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    asyncFetchMyGroupsList(
        [weak](const std::optional<TLGroupList>& list, const TLErrorPtr& error) {
            auto m = weak.lock();
            if (!m) return;
            // A missing list becomes an empty one, so delegates can tell a failed fetch from an
            // account without groups only by `error`. The copy is captured by value and stays
            // valid however late the callback runs.
            auto groups = list.value_or(TLGroupList{});
            m->raise(
                [groups, error](TLChatManagerDelegate& d) { d.didUpdateGroupList(groups, error); });
        },
        std::nullopt);
}

TLGroupList TLChatManager::fetchAllPrivateGroups(TLErrorPtr* error) {
    // No filter by style is applied: the result is the account's whole list, public groups
    // included.
    return fetchMyGroupsList(error);
}

void TLChatManager::asyncFetchAllPrivateGroups() {
    asyncFetchMyGroupsList();
}

void TLChatManager::asyncFetchAllPrivateGroups(GroupListCompletion completion, QueueOpt queue) {
    // Both arguments must be passed on, since the overload without them reports to the delegates
    // instead of to this completion.
    asyncFetchMyGroupsList(std::move(completion), std::move(queue));
}
