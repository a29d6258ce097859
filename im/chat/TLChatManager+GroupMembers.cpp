// The chat manager's group operations about other people: applying to a group and the answer to
// it, inviting, removing and blocking members, invitations received, and the owner's side of an
// application. Notices that would change this account's groups are believed only when they can
// be checked: an invitation through a room of this service, an answer or a removal from the
// room's owner.
#include <algorithm>

#include "im/chat/TLChatManager.h"
#include "im/chat/TLChatManagerGroupSupport.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Ascii.h"
#include "platform/foundation/Log.h"
#include "platform/xmpp/Jid.h"

namespace dispatch = platform::dispatch;
using platform::xmpp::Jid;
using namespace tlgroupapi;

namespace {

auto log() {
    return platform::foundation::logger("chat");
}

// Works on its own copy, so the caller's vector keeps its names. Each exact match of the user's
// name goes: {"ann", "bob", "ann"} for "ann" becomes {"bob"}. An empty name, which
// loggedInUsername gives when it knows none, leaves the list as it is.
std::vector<std::string> without(std::vector<std::string> names, const std::string& me) {
    if (!me.empty()) std::erase(names, me);
    return names;
}

}  // namespace

// ---- helpers ----

std::string TLChatManager::groupIdOfRoom(const Text& room) const {
    // An absent, empty or unparsable room, like one of another service, ends as an empty id;
    // callers take the empty id as "no group of this service" and need no separate error.
    if (!room || room->empty()) return {};
    auto jid = Jid::parse(*room);
    // An address with a resource (room@host/nick) names an occupant inside a room, not the room
    // itself, so it yields no id.
    if (!jid || !jid->resource().empty()) return {};
    const auto info = TLGroupContext::converterInfo();
    auto id = converter_->key2GroupId(jid->bare(), info);
    if (id.empty()) return {};
    // Only an address the converter would make for that id is a room of this service.
    auto back = Jid::parse(converter_->groupId2Key(id, info));
    // The comparison closes the round trip: address to id, then id back to address. An address the
    // converter can shorten to an id but would not itself build, for instance one on another host,
    // fails here and gives an empty id.
    return back && back->equalsBare(*jid) ? id : std::string();
}

// The resource is cut before conversion, so "ann@host/phone" reaches the converter as "ann@host".
// Text that does not parse as an address goes to the converter unchanged rather than being
// refused.
std::string TLChatManager::usernameOf(const Text& address) const {
    if (!address || address->empty()) return {};
    auto jid = Jid::parse(*address);
    return converter_->key2Username(jid ? jid->bare() : *address, TLGroupContext::converterInfo());
}

// Turns the username into an address instead of the address into a username, so that the domain is
// compared too and the same name on another host does not match. The resource is ignored: any
// device of the user counts. An absent or unparsable address, or an empty username, is no match.
bool TLChatManager::isAddressOf(const Text& address, const std::string& username) const {
    if (!address || username.empty()) return false;
    auto a = Jid::parse(*address);
    auto b = Jid::parse(converter_->username2Key(username, TLGroupContext::converterInfo()));
    return a && b && a->equalsBare(*b);
}

// Empty when there is no log-in information, no "username" in it, or one that is not a string. The
// type is tested first because reading another JSON type as a string throws. Callers must treat
// the empty result as "unknown", not as a name to compare with.
std::string TLChatManager::loggedInUsername() const {
    auto info = loginInfo();
    if (!info || !info->contains("username") || !(*info)["username"].is_string()) return {};
    return (*info)["username"].get<std::string>();
}

// Returns true when the group stands in the list afterwards, whether this call added it or it was
// there already, and false when the step's session is over. Both optional arguments only narrow
// the check: without a scope or a ticket, the list's own state alone decides.
bool TLChatManager::storeAndList(const std::shared_ptr<TLGroup>& group,
                                 const std::optional<XMPPSessionScope>& work,
                                 std::optional<uint64_t> ticket) {
    TLGroupList copy;
    {
        // The session checks and the addition share one hold of the lock, so that what was checked
        // is still true when the group goes into the list.
        std::lock_guard lock(groupListLock_);
        // A step that outlived its session (a log-off, the application's end) lists nothing, in
        // that session or the next.
        if ((work && !work->isOpen()) || groupListState_ == GroupListState::Cleared ||
            (ticket && *ticket != groupListSession_))
            return false;
        // Comes before the duplicate check so that a group already listed still has its record
        // saved. The account is the one the list belongs to, read under the same lock as the list.
        saveGroupLater(group, groupListAccount_);
        // Already listed: no second entry, and the delegates are not told again, since the list
        // did not change.
        if (groupByIdLocked(group->groupId())) return true;
        addGroupLocked(group);
        publishGroupsLocked();
        // Copied under the lock so the delegates can be told after its release, with the list as
        // it stood at this addition.
        copy = groupList_;
    }
    raise([copy](TLChatManagerDelegate& d) { d.didUpdateGroupList(copy, nullptr); });
    return true;
}

// Drops the waiting invitations without telling the delegates. With the applications forgotten
// too, an acceptance that arrives later finds no entry and handleAcceptApplyJoinGroup turns it
// away.
void TLChatManager::clearGroupRequests() {
    std::lock_guard l(groupRequestsLock_);
    groupInvitationBuffer_.clear();
    pendingApplications_.clear();
}

size_t TLChatManager::groupInvitationBufferCount() const {
    std::lock_guard l(groupRequestsLock_);
    return groupInvitationBuffer_.size();
}

// Returns a copy, so the caller can go through it without the lock while further invitations are
// buffered or the buffer is replayed.
std::vector<TLChatManager::GroupInvitation> TLChatManager::groupInvitationBuffer() const {
    std::lock_guard l(groupRequestsLock_);
    return groupInvitationBuffer_;
}

// True from just before an application is sent until its acceptance is verified, its sending fails
// or clearGroupRequests runs.
bool TLChatManager::hasPendingApplication(const std::string& groupId) const {
    std::lock_guard l(groupRequestsLock_);
    return pendingApplications_.contains(groupId);
}

// ---- applying ----

std::shared_ptr<TLGroup> TLChatManager::applyJoinPublicGroup(const std::string& groupId,
                                                             const std::string& groupname,
                                                             const std::string& message,
                                                             TLErrorPtr* error) {
    // Null comes back only when nothing could be tried: no log-in, a bad id, or no information
    // about the group. The later refusals return the group together with an error, so a caller
    // must judge success by the error and not by the returned pointer.
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    TLErrorPtr infoError;
    auto group = fetchGroupInfo(groupId, &infoError);
    if (infoError || !group) {
        TLSetError(error, infoError);
        return nullptr;
    }
    auto worker = group->internal();
    const auto bans = worker->bans();
    const auto me = loggedInUsername();
    // Settled here from the bans in the group's record, so a banned user's application is not
    // sent. With no known username the test is skipped, as an empty name says nothing about the
    // ban list.
    if (!me.empty() && std::find(bans.begin(), bans.end(), me) != bans.end()) {
        TLSetError(error, TLGroupErrors::refusedByGroup());
        return group;
    }
    auto owner = worker->owner();
    if (!owner || owner->empty()) {
        // Nobody to send the application to: saying it went out would be a false success.
        TLSetError(error, TLGroupErrors::noOwnerListed());
        return group;
    }
    {
        // Remembered before it goes out, so that a fast answer finds it.
        std::lock_guard l(groupRequestsLock_);
        // One entry per group: the id leads to the owner's username, which is what a later
        // acceptance's sender is compared with. Applying again to the same group replaces the
        // owner remembered before.
        pendingApplications_[groupId] = *owner;
    }
    // A null result means the application went out. On an error the entry is taken back, as an
    // acceptance must not be matched with an application that was not sent.
    if (auto e = worker->applyJoinGroupWithGroupname(groupname, message)) {
        std::lock_guard l(groupRequestsLock_);
        pendingApplications_.erase(groupId);
        TLSetError(error, e);
    }
    return group;
}

void TLChatManager::handleAcceptApplyJoinGroup(const Text& room, const Text& groupname,
                                               const TLErrorPtr& error, const Text& sender,
                                               const std::optional<XMPPSessionScope>& event) {
    // An acceptance of a session replaced since is not this session's to act on.
    const auto work = workOfEvent(event);
    if (!work) return;
    const auto groupId = groupIdOfRoom(room);
    bool verified = false;
    {
        std::lock_guard l(groupRequestsLock_);
        auto it = pendingApplications_.find(groupId);
        // All three must hold: a room of this service, an application waiting for it, and a sender
        // who is the owner it was addressed to. With "77" waiting on "ann", an acceptance for room
        // 77 from ann's address passes, while one from bob's, or from ann for room 78, does not.
        // The entry is read under the lock because clearGroupRequests may empty the map.
        verified =
            !groupId.empty() && it != pendingApplications_.end() && isAddressOf(sender, it->second);
        // Used up by a clean acceptance, so that a repeated one finds nothing and causes no second
        // entry into the room. An acceptance that carries an error leaves the entry, and a later
        // clean one can still be matched.
        if (verified && !error) pendingApplications_.erase(it);
    }
    if (!verified) {
        log()->warn("an acceptance for {} from {} answers no application of this account",
                    room.value_or("?"), sender.value_or("?"));
        return;
    }
    const auto name = groupname.value_or("");
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    // Success is told through both delegate callbacks, the plain one first and then the one with a
    // null error; a failure goes only to the one with the error. The weak pointer matters because
    // the rooms' machine may finish long after this call, and the manager must not be kept alive
    // just to report.
    const auto tell = [weak, groupId, name](const TLErrorPtr& outcome) {
        auto m = weak.lock();
        if (!m) return;
        if (!outcome) {
            m->raise([groupId, name](TLChatManagerDelegate& d) {
                d.didReceiveAcceptApplyToJoinGroup(groupId, name);
            });
        }
        m->raise([groupId, name, outcome](TLChatManagerDelegate& d) {
            d.didReceiveAcceptApplyToJoinGroup(groupId, name, outcome);
        });
    };
    // The owner's answer itself reports a failure: the delegates hear of it and the room is not
    // entered.
    if (error) return tell(error);
    // The rooms' machine enters the room with the session's record of the group, unless another
    // way in is entering it (this one takes its outcome) or the group is listed.
    rooms_->applicationAccepted(
        event, groupId,
        [tell](const std::shared_ptr<TLGroup>&, const TLErrorPtr& outcome) { tell(outcome); });
}

void TLChatManager::handleRejectApplyJoinGroup(const Text& owner, const Text& groupname,
                                               const std::string& reason, const TLErrorPtr& error) {
    // Only tells the delegates. As neither the group list nor the waiting applications change
    // here, the sender is not compared with the group's owner the way an acceptance or a removal
    // is.
    const auto from = usernameOf(owner);
    const auto name = groupname.value_or("");
    raiseNotice(
        error,
        [from, name, reason](TLChatManagerDelegate& d) {
            d.didReceiveRejectApplyToJoinGroupFrom(from, name, reason);
        },
        [from, name, reason, error](TLChatManagerDelegate& d) {
            d.didReceiveRejectApplyToJoinGroupFrom(from, name, reason, error);
        });
}

// ---- the owner's side of an application ----

void TLChatManager::handleApplyJoinGroup(const Text& room, const Text& applicant,
                                         const Text& groupname, const std::string& reason,
                                         const TLErrorPtr& error) {
    // The id found here is what the delegate later hands to acceptApplyJoinGroup or
    // rejectApplyJoinGroup, so an application without one cannot be answered and is dropped, even
    // if it carries an error.
    const auto groupId = groupIdOfRoom(room);
    if (groupId.empty()) {
        log()->warn("an application for {} names no group of this service", room.value_or("?"));
        return;
    }
    const auto who = usernameOf(applicant);
    const auto name = groupname.value_or("");
    raiseNotice(
        error,
        [groupId, name, who, reason](TLChatManagerDelegate& d) {
            d.didReceiveApplyToJoinGroup(groupId, name, who, reason);
        },
        [groupId, name, who, reason, error](TLChatManagerDelegate& d) {
            d.didReceiveApplyToJoinGroup(groupId, name, who, reason, error);
        });
}

// The room is changed first and the applicant told second, so that the acceptance reaches the
// applicant only once the room has granted the membership. Sent the other way round, the applicant
// could try to enter while still no member, or be told of a membership the room then refuses.
bool TLChatManager::acceptApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                                         const std::string& applicant, TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return false;
    if (applicant.empty()) {
        TLSetError(error, TLGroupErrors::emptyUsername());
        return false;
    }
    const auto address = converter_->username2Key(applicant, TLGroupContext::converterInfo());
    // Checked before the room is asked for anything, so an application refused here leaves the
    // room's member list untouched. rejectApplyJoinGroup makes the same check but returns
    // silently, having no error to set.
    if (env_.session->roomJidIsEqualToUserJidStr(address)) {
        TLSetError(error, TLGroupErrors::invalidApplication());
        return false;
    }
    auto group = groupById(groupId);
    // A group that is not in the list gets a record for this call alone; it is not added to the
    // list.
    if (!group) group = TLGroup::initWithGroupId(groupId);
    auto worker = group->internal();
    // shared_from_this needs the manager to be owned by a shared_ptr already; on one created
    // otherwise it throws.
    worker->setDelegate(shared_from_this());
    TLErrorPtr e;
    // The order is fixed by the short circuit: if the information cannot be fetched, the
    // affiliation change is not attempted. The local error is needed because the caller may have
    // passed no place for one.
    if (!worker->fetchGroupInfoWithError(&e) ||
        !worker->changeAffiliation(TLGroupAffiliationMember, applicant, &e)) {
        // A refusal without a reason is still a refusal.
        TLSetError(error, e ? e : TLGroupErrors::permissionDenied());
        return false;
    }
    // No answer is awaited. A true result means that the room accepted the new member and the
    // message was handed to the session, not that the applicant has received it.
    env_.session->acceptApplyJoinGroup(worker->roomAddress(), groupname, address, "");
    return true;
}

// Has neither a result nor an error to set, so a missing log-in, an empty id or a refused
// applicant address just ends it without sending.
void TLChatManager::rejectApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                                         const std::string& applicant, const std::string& reason) {
    if (!isLoggedIn() || groupId.empty()) return;
    const auto info = TLGroupContext::converterInfo();
    // An empty applicant is passed on as an empty address: it is not converted, and the address
    // check below is skipped for it.
    const auto address =
        applicant.empty() ? std::string() : converter_->username2Key(applicant, info);
    if (!address.empty() && env_.session->roomJidIsEqualToUserJidStr(address)) return;
    env_.session->rejectApplyJoinGroup(converter_->groupId2Key(groupId, info), groupname, address,
                                       reason);
}

// ---- members ----

std::shared_ptr<TLGroup> TLChatManager::addOccupants(const std::vector<std::string>& usernames,
                                                     const std::string& groupId,
                                                     const std::string& welcomeMessage,
                                                     TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    auto group = groupById(groupId);
    // Inviting needs a group from the list. removeOccupants and blockOccupants are looser and make
    // a record for the call when the group is not listed.
    if (!group) return nullptr;
    // The user's own name is taken out first, so nobody invites themselves. Nothing is read back
    // from the invitations; an error the caller sees after this comes from the refresh of the
    // group's information that follows.
    group->internal()->invite(without(usernames, loggedInUsername()), welcomeMessage);
    fetchGroupInfo(groupId, error);
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::removeOccupants(const std::vector<std::string>& usernames,
                                                        const std::string& groupId,
                                                        TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    if (usernames.empty()) return nullptr;
    auto listed = groupById(groupId);
    // The listed group is kept apart from the one worked on: both can be removed from, but only a
    // listed group is refreshed and saved afterwards.
    auto group = listed ? listed : TLGroup::initWithGroupId(groupId);
    TLErrorPtr e;
    // Uses a local error because the next step depends on the outcome, and the caller's pointer
    // may be null.
    group->internal()->removeOccupants(without(usernames, loggedInUsername()), &e);
    if (e) {
        TLSetError(error, e);
    } else if (listed) {
        // The removal has already succeeded, so a failed refresh is not reported; the record is
        // then saved as it stands.
        group->internal()->fetchGroupInfoWithError(nullptr);
        TLDBManager::sharedInstance()->saveGroup(group, groupAccount());
    }
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::blockOccupants(const std::vector<std::string>& usernames,
                                                       const std::string& groupId,
                                                       TLErrorPtr* error) {
    // As with removal, an unlisted group is worked on through a temporary record. The group comes
    // back even when the room refused, so the error has to be looked at.
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    auto group = groupById(groupId);
    if (!group) group = TLGroup::initWithGroupId(groupId);
    group->internal()->blockOccupants(without(usernames, loggedInUsername()), error);
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::unblockOccupants(const std::vector<std::string>& usernames,
                                                         const std::string& groupId,
                                                         TLErrorPtr* error) {
    if (!checkLogin(*this, error) || !checkGroupId(groupId, error)) return nullptr;
    auto group = groupById(groupId);
    // Unlike blocking, this works only on a listed group.
    if (!group) return nullptr;
    group->internal()->unblockOccupants(without(usernames, loggedInUsername()), error);
    return group;
}

std::shared_ptr<TLGroup> TLChatManager::changeAffiliation(int32_t, const std::vector<std::string>&,
                                                          const std::string&, TLErrorPtr* error) {
    // Ignores its arguments and fails without contacting the room; callers get a null group and
    // the error.
    TLSetError(error, TLGroupErrors::noLongerOffered());
    return nullptr;
}

void TLChatManager::handleBeKickFromGroup(const Text& room, const Text& sender, const Text&,
                                          const TLErrorPtr& error,
                                          const std::optional<XMPPSessionScope>& event) {
    // A notice that reports an error tells of no removal, so the list stays as it is.
    if (error) return;
    const auto work = workOfEvent(event);
    if (!work) return;
    const auto groupId = groupIdOfRoom(room);
    auto group = groupId.empty() ? nullptr : groupById(groupId);
    // Only a group in the list can be removed from it; a notice about any other room is logged and
    // dropped before its sender is looked at.
    if (!group) {
        log()->warn("a removal notice for {} names no group of this account", room.value_or("?"));
        return;
    }
    // The owner decides whether the notice is believed. If the record already knows one, the
    // notice is judged at once; otherwise the room is asked first and the same check runs when its
    // answer arrives.
    auto owner = group->internal()->owner();
    // The notice's session (a session set up without a log-in's ticket names none: the list's).
    const std::optional<uint64_t> ticket =
        work->ticket ? std::optional<uint64_t>(work->ticket) : std::nullopt;
    if (owner && !owner->empty()) return removeIfNoticeFromOwner(group, sender, ticket);
    // The owner asked of the room, the notice is judged here once the room has answered.
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    // The fetch's error is not examined: if the owner is still unknown afterwards,
    // removeIfNoticeFromOwner refuses the notice. The group is held by a strong pointer so that it
    // can still be compared with the list's record at that time.
    group->internal()->fetchGroupOwner(
        work,
        [weak, group, sender, ticket](const TLErrorPtr&) {
            if (auto m = weak.lock()) m->removeIfNoticeFromOwner(group, sender, ticket);
        },
        chatQueue_);
}

// Reads the owner and the list afresh, because it may run well after the notice arrived. The
// list's record is compared by pointer and not by id, so a new record that has taken the same id's
// place in the meantime is not removed on the strength of the old notice.
void TLChatManager::removeIfNoticeFromOwner(const std::shared_ptr<TLGroup>& group,
                                            const Text& sender, std::optional<uint64_t> ticket) {
    const auto groupId = group->groupId();
    auto owner = group->internal()->owner();
    // An owner that is still unknown counts as a failed check, so doubt keeps the group. Any
    // device of the owner passes, since isAddressOf ignores the resource.
    if (!owner || owner->empty() || !isAddressOf(sender, *owner)) {
        log()->warn("a removal notice for {} from {}, not the group's owner", groupId,
                    sender.value_or("?"));
        return;
    }
    // Forgotten meanwhile (the session's end, a list without it): nothing left to remove.
    if (groupById(groupId) != group) return;
    // The notice's session's leave: one that ended since changes nothing of the next.
    removeGroupById(groupId, ticket);
}

// Decides where the work caused by an event may run; nullopt means it must not run at all. Work
// without an event takes the scope of now. Suppose an event has ticket 4 and its connection has
// closed: if the current scope also has ticket 4, the work moves there, but with ticket 5 it is
// given up.
std::optional<XMPPSessionScope> TLChatManager::workOfEvent(
    const std::optional<XMPPSessionScope>& event) const {
    if (!event) return TLGroupContext::workScope();
    // Comes before the check for an open connection, so that work of a session which is no longer
    // this log-in's is refused even if its connection still stands. A ticket of zero names no
    // log-in and skips the test.
    if (event->ticket && !loginMachine_.ownsTicket(event->ticket)) return std::nullopt;
    if (event->isOpen()) return event;
    // Its connection dropped before the work started: the session's next one takes it, never
    // another session's.
    auto now = TLGroupContext::workScope();
    if (now && now->ticket == event->ticket) return now;
    return std::nullopt;
}

// ---- invitations ----

void TLChatManager::handleGroupInvitation(const Text& room, const Text& inviter,
                                          const Text& message, const TLErrorPtr& error,
                                          bool mediated,
                                          const std::optional<XMPPSessionScope>& event) {
    GroupInvitation invitation;
    invitation.groupId = groupIdOfRoom(room);
    if (invitation.groupId.empty()) {
        log()->warn("an invitation to {} names no group of this service", room.value_or("?"));
        return;
    }
    invitation.inviter = usernameOf(inviter);
    invitation.message = message;
    // The setting is read on arrival and kept with the invitation. One that waits in the buffer is
    // therefore treated by the setting of that moment, even if the user changes it before the
    // replay.
    invitation.isAuto = settings_->isAutoAcceptGroupInvitation();
    invitation.error = error;
    // A mediated invitation comes from the room's own address; a direct one from any account.
    invitation.throughRoom = mediated;
    invitation.work = event;
    // Until the account's groups are known, invitations wait in the buffer;
    // sendInvitationGroupBuffer replays them. Once the list is there, an invitation goes straight
    // to the rule below.
    if (!hasFetchedGroupList()) {
        std::lock_guard l(groupRequestsLock_);
        // Checked again under the lock: the replay may just have emptied the buffer.
        if (!hasFetchedGroupList()) {
            // The return must stay with the move: the invitation is emptied by it and must not go
            // on to the rule.
            groupInvitationBuffer_.push_back(std::move(invitation));
            return;
        }
    }
    applyInvitationRule(invitation);
}

// Shared by fresh and replayed invitations. Joining without asking needs both the setting and an
// invitation that came through the room: with the setting on, a direct invitation is still only
// told to the delegates, and the user decides.
void TLChatManager::applyInvitationRule(const GroupInvitation& invitation) {
    // One that came in a session replaced since is that session's: neither told nor joined here.
    const auto work = workOfEvent(invitation.work);
    if (!work) return;
    const auto& id = invitation.groupId;
    const auto& inviter = invitation.inviter;
    const auto text = invitation.message.value_or("");
    const auto error = invitation.error;
    if (invitation.isAuto && invitation.throughRoom) {
        // Nothing to accept: in the automatic case a failed invitation is dropped, while otherwise
        // the delegates are told of it together with its error.
        if (error) return;
        // The rooms' machine accepts it on the session's connection, the one it came on or the
        // next one after a drop.
        std::weak_ptr<TLChatManager> weak = weak_from_this();
        // The invitation's own scope is passed on rather than the one just found, leaving it to
        // the machine to choose the connection. The automatic flag lets an invitation without a
        // scope through acceptThroughRooms, which refuses that for a user's request.
        acceptThroughRooms(
            id, invitation.work, true,
            [weak, id, inviter, text](const std::shared_ptr<TLGroup>&, const TLErrorPtr&) {
                if (auto m = weak.lock()) {
                    m->raise([id, inviter, text](TLChatManagerDelegate& d) {
                        d.didAutoAcceptedGroupInvitationFrom(id, inviter, text);
                    });
                }
            });
        return;
    }
    raiseNotice(
        error,
        [id, inviter, text](TLChatManagerDelegate& d) {
            d.didReceiveGroupInvitationFrom(id, inviter, text);
        },
        [id, inviter, text, error](TLChatManagerDelegate& d) {
            d.didReceiveGroupInvitationFrom(id, inviter, text, error);
        });
}

// Must be called after the group list is marked as fetched. An invitation arriving meanwhile then
// either got into the buffer before the swap and is replayed, or sees the mark under the lock and
// is applied directly; with the order reversed, one could be buffered after the replay and stay
// there.
void TLChatManager::sendInvitationGroupBuffer() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    chatQueue_.async([weak] {
        auto m = weak.lock();
        if (!m) return;
        std::vector<GroupInvitation> replay;
        {
            std::lock_guard l(m->groupRequestsLock_);
            // The swap empties the buffer in the same step that takes its content, so no
            // invitation is replayed twice. The rule is applied after the lock is released, since
            // it calls into the rooms' machine and the delegates.
            replay.swap(m->groupInvitationBuffer_);
        }
        for (const auto& invitation : replay) m->applyInvitationRule(invitation);
    });
}

// The blocking form of the same path asyncAcceptInvitationFromGroup takes: waitFor turns the
// completion into a result. It must not be called on a thread the acceptance itself needs in order
// to finish.
std::shared_ptr<TLGroup> TLChatManager::acceptInvitationFromGroup(const std::string& groupId,
                                                                  TLErrorPtr* error) {
    std::shared_ptr<TLGroup> accepted;
    auto [e, unused] =
        TLRequestTurns::waitFor(TLGroupInternal::kJoinAction, [&](TLRequestTurns::Then then) {
            acceptThroughRooms(
                groupId, TLGroupContext::workScope(), false,
                [&accepted, then](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
                    // Set before then is called, because then lets the waiting caller go on and
                    // read it.
                    accepted = group;
                    then(error, nullptr);
                });
        });
    TLSetError(error, e);
    return accepted;
}

// The common gate for automatic and user-made acceptances. A refusal calls done on the calling
// thread before this returns, with a null group, so callers must be ready for their completion to
// run at once.
void TLChatManager::acceptThroughRooms(const std::string& groupId,
                                       const std::optional<XMPPSessionScope>& event, bool automatic,
                                       GroupCompletion done) {
    TLErrorPtr refused;
    if (!checkLogin(*this, &refused) || !checkGroupId(groupId, &refused))
        return done(nullptr, refused);
    // The window's, asked with no connection: no session to run in.
    if (!automatic && !event) return done(nullptr, TLGroupErrors::connectionLost());
    rooms_->accept(event, groupId, automatic, std::move(done));
}

// One way into a room for an invitation, a public join and an accepted application. The two flags
// given to done tell how far it came: true, true after an answered join; true, false after a join
// that timed out; false, false when the room was not entered by this call, be it a failure or a
// group already listed.
void TLChatManager::comeIntoRoom(uint64_t ticket, const std::string& groupId,
                                 const XMPPSessionScope& connection, TLRoomsMachine::WayIn way,
                                 const std::optional<std::string>& nickname,
                                 TLRoomsMachine::AcceptanceDone done) {
    using WayIn = TLRoomsMachine::WayIn;
    TLErrorPtr refused;
    if (!checkLogin(*this, &refused) || !checkGroupId(groupId, &refused))
        return done(nullptr, refused, false, false);
    std::shared_ptr<TLGroup> listed, group;
    {
        std::lock_guard lock(groupListLock_);
        // A step of a session whose list is gone.
        if (ticket != groupListSession_)
            return done(nullptr, TLGroupErrors::connectionLost(), false, false);
        listed = groupByIdLocked(groupId);
        if (!listed) {
            // Until the machine hears its end, a list that names the group leaves it to this
            // way in; the session's one record of the group is the one that enters.
            groupsComing_.insert(groupId);
            // Only a public join offers an existing record, the one publicGroupById finds; the
            // other ways pass null. The choice is made under the list's lock, together with the
            // check that the group is not listed.
            group = sessionGroupLocked(
                groupId, way == WayIn::PublicJoin ? publicGroupById(groupId) : nullptr);
        }
    }
    // Already the account's group, so no join is sent. For a public join that is an error to
    // report; for an invitation or an application the goal is reached, and the listed group comes
    // back without an error.
    if (listed) {
        if (way == WayIn::PublicJoin)
            return done(nullptr, TLGroupErrors::alreadyJoined(), false, false);
        return done(listed, nullptr, false, false);
    }
    // A session that has no connections of its own to name (its work is bound to none) enters
    // on the session's connection of now.
    const std::optional<XMPPSessionScope> work =
        connection.stream.expired() ? TLGroupContext::workScope() : connection;
    auto worker = group->internal();
    worker->setDelegate(shared_from_this());
    // Once the room let the account in: the group is the account's. What the room's information
    // could not tell afterwards (a service may keep its owner list from plain members, 403) is
    // no error of the way in; the end of its connection is.
    const auto inside = [group, done](bool entered) {
        // Built in two steps because the facts arrive at different times: whether the join was
        // answered is known first, the outcome of reading the information later. The result fits
        // as the completion of that read.
        return [group, done, entered](const TLErrorPtr& infoError) {
            // For example, a 403 on the owner list is logged and done gets the group with no
            // error, while a lost connection is passed on as the error. In both cases the first
            // flag says the account is in.
            if (infoError && infoError->signedErrorCode() !=
                                 TLGroupErrors::connectionLost()->signedErrorCode()) {
                platform::foundation::logger("chat")->info(
                    "group {} entered; its information was not read: {}", group->groupId(),
                    infoError->description());
                return done(group, nullptr, true, entered);
            }
            done(group, infoError, true, entered);
        };
    };
    // Every way in keeps the room only when the service counts the account among its members,
    // as the rejoin does. A join that timed out is taken as made: the next rejoin settles it.
    // The join reads from the store from when the room is to send its history: it starts off
    // the thread that ended the step before (the machine's queue, or the one that heard the room).
    const auto join = [group, work, done, nickname](std::function<void(bool entered)> then) {
        dispatch::Queue::global().async([group, work, done, nickname, then] {
            group->internal()->joinWithNick(
                nickname, true, work,
                [group, done, then](const TLErrorPtr& joinError) {
                    // A real failure ends the way in here. A timeout goes on with entered false,
                    // so done can tell it from a join the room has answered.
                    if (joinError && !isTimeout(joinError))
                        return done(group, joinError, false, false);
                    then(!joinError);
                },
                std::nullopt);
        });
    };
    // The ways differ in when the information is read: an invitation reads it before the join and
    // again inside if it was refused, a public join reads it before and goes on without it, and an
    // application reads it only from inside.
    switch (way) {
        case WayIn::Invitation:
            worker->fetchGroupInfoWithOccupants(
                true, work,
                [group, work, done, join, inside](const TLErrorPtr& infoError) {
                    // Remembered for after the join: information read beforehand is not fetched a
                    // second time. With a 403 this is false, the join goes ahead, and the read is
                    // repeated from inside the room.
                    const bool known = !infoError;
                    // A room left out of the public listing shows its member lists only to those
                    // inside it (refused with 403): the invitation lets the user in, and the
                    // information is read from inside. Any other failure (a room that is gone, no
                    // answer) ends the acceptance.
                    if (!known && infoError->signedErrorCode() != 403)
                        return done(group, infoError, false, false);
                    join([group, work, known, inside](bool entered) {
                        // The information is already in the group's record, so the way in ends at
                        // once, with no error to report.
                        if (known) return inside(entered)(nullptr);
                        group->internal()->fetchGroupInfoWithOccupants(true, work, inside(entered),
                                                                       std::nullopt);
                    });
                },
                std::nullopt);
            return;
        case WayIn::PublicJoin:
            worker->fetchGroupInfoWithOccupants(
                false, work,
                [join, inside](const TLErrorPtr& infoError) {
                    if (infoError)
                        platform::foundation::logger("chat")->info(
                            "a public group's information was not read before its join: {}",
                            infoError->description());
                    // The read before the join was only a help: whatever came of it, the join
                    // decides, and after it done gets no error about the information.
                    join([inside](bool entered) { inside(entered)(nullptr); });
                },
                std::nullopt);
            return;
        case WayIn::Application:
            // Starts with the join and makes no read beforehand; a failed read inside is then
            // weighed by the same rule as for the other ways in.
            join([group, work, inside](bool entered) {
                group->internal()->fetchGroupInfoWithOccupants(true, work, inside(entered),
                                                               std::nullopt);
            });
            return;
    }
}

// Nothing is sent without a log-in or a group id, and the caller is not told, as there is no
// result or error to carry it.
void TLChatManager::rejectInvitationForGroup(const std::string& groupId, const std::string& inviter,
                                             const std::string& reason) {
    if (!isLoggedIn() || groupId.empty()) return;
    const auto info = TLGroupContext::converterInfo();
    env_.session->rejectInvitationForGroup(converter_->groupId2Key(groupId, info),
                                           converter_->username2Key(inviter, info), reason);
}

void TLChatManager::handleGroupReject(const Text& room, const Text& invitee, const Text& reason,
                                      const TLErrorPtr& error) {
    // A room that is not of this service does not stop this notice, unlike an application or an
    // invitation: the delegates then get an empty group id.
    const auto groupId = groupIdOfRoom(room);
    const auto who = usernameOf(invitee);
    const auto why = reason.value_or("");
    raiseNotice(
        error,
        [groupId, who, why](TLChatManagerDelegate& d) {
            d.didReceiveGroupRejectFrom(groupId, who, why);
        },
        [groupId, who, why, error](TLChatManagerDelegate& d) {
            d.didReceiveGroupRejectFrom(groupId, who, why, error);
        });
}

// ---- asynchronous forms ----

void TLChatManager::asyncApplyJoinPublicGroup(const std::string& groupId,
                                              const std::string& groupname,
                                              const std::string& message,
                                              GroupCompletion completion, QueueOpt queue) {
    // The call names an error that no parameter here provides: it comes from the macro, which also
    // picks up completion and queue by name. Renaming these parameters, here or in the methods
    // below, breaks the expansion.
    TL_GROUP_ASYNC(applyJoinPublicGroup(groupId, groupname, message, error));
}

void TLChatManager::asyncAddOccupants(const std::vector<std::string>& usernames,
                                      const std::string& groupId, const std::string& welcomeMessage,
                                      AddOccupantsCompletion done, QueueOpt queue) {
    // Adapts the caller's five-part completion to the group-and-error form the macro works with;
    // the local has to be called completion for that. The usernames go back as the caller gave
    // them, with the user's own name still among them if it was there.
    GroupCompletion completion = [done, usernames, welcomeMessage](
                                     const std::shared_ptr<TLGroup>& g, const TLErrorPtr& e) {
        if (done) done(usernames, g, welcomeMessage, e);
    };
    TL_GROUP_ASYNC(addOccupants(usernames, groupId, welcomeMessage, error));
}

void TLChatManager::asyncRemoveOccupants(const std::vector<std::string>& usernames,
                                         const std::string& groupId, GroupCompletion completion,
                                         QueueOpt queue) {
    TL_GROUP_ASYNC(removeOccupants(usernames, groupId, error));
}

void TLChatManager::asyncBlockOccupants(const std::vector<std::string>& usernames,
                                        const std::string& groupId, GroupCompletion completion,
                                        QueueOpt queue) {
    TL_GROUP_ASYNC(blockOccupants(usernames, groupId, error));
}

void TLChatManager::asyncUnblockOccupants(const std::vector<std::string>& usernames,
                                          const std::string& groupId, GroupCompletion completion,
                                          QueueOpt queue) {
    TL_GROUP_ASYNC(unblockOccupants(usernames, groupId, error));
}

// Does without the background run of its neighbours because acceptThroughRooms already reports
// through a completion. With no queue given, the outcome is delivered on the main queue.
void TLChatManager::asyncAcceptInvitationFromGroup(const std::string& groupId,
                                                   GroupCompletion completion, QueueOpt queue) {
    // Continued as the room answers: no thread waits for it.
    const auto target = queue ? *queue : platform::dispatch::Queue::main();
    acceptThroughRooms(
        groupId, TLGroupContext::workScope(), false,
        [completion, target](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
            // Without a completion the acceptance still runs; only its report is left out. The
            // group and the error are copied into the task, as the references end with this
            // callback.
            if (completion) target.async([=] { completion(group, error); });
        });
}

void TLChatManager::asyncChangeGroupSubject(const std::string& subject, const std::string& groupId,
                                            GroupCompletion completion, QueueOpt queue) {
    TL_GROUP_ASYNC(changeGroupSubject(subject, groupId, error));
}

void TLChatManager::asyncChangeDescription(const std::string& description,
                                           const std::string& groupId, GroupCompletion completion,
                                           QueueOpt queue) {
    TL_GROUP_ASYNC(changeDescription(description, groupId, error));
}

void TLChatManager::asyncSearchPublicGroupWithGroupId(const std::string& groupId,
                                                      GroupCompletion completion, QueueOpt queue) {
    TL_GROUP_ASYNC(searchPublicGroupWithGroupId(groupId, error));
}

void TLChatManager::asyncBlockGroup(const std::string& groupId, GroupCompletion completion,
                                    QueueOpt queue) {
    TL_GROUP_ASYNC(blockGroup(groupId, error));
}

void TLChatManager::asyncUnblockGroup(const std::string& groupId, GroupCompletion completion,
                                      QueueOpt queue) {
    TL_GROUP_ASYNC(unblockGroup(groupId, error));
}

#undef TL_GROUP_ASYNC

// Written out instead of using the group macro because the blocking form returns a bool and no
// group. The bool is not handed on: the completion gets the error alone.
void TLChatManager::asyncAcceptApplyJoinGroup(const std::string& groupId,
                                              const std::string& groupname,
                                              const std::string& applicant,
                                              ErrorCompletion completion, QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<bool>(
        [=](TLErrorPtr* error) {
            auto m = weak.lock();
            return m && m->acceptApplyJoinGroup(groupId, groupname, applicant, error);
        },
        [completion](const bool&, const TLErrorPtr& e) {
            if (completion) completion(e);
        },
        std::move(queue));
}

// ---- delegate forms ----

TLChatManager::GroupCompletion TLChatManager::raisingGroup(void (
    TLChatManagerGroupDelegate::*callback)(const std::shared_ptr<TLGroup>&, const TLErrorPtr&)) {
    // Makes a completion that passes its outcome to the given delegate method, so the delegate
    // forms below can reuse the completion forms. A completion that outlives the manager does
    // nothing.
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    return [weak, callback](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
        auto m = weak.lock();
        if (!m) return;
        m->raise(
            [callback, group, error](TLChatManagerDelegate& d) { (d.*callback)(group, error); });
    };
}

void TLChatManager::asyncApplyJoinPublicGroup(const std::string& groupId,
                                              const std::string& groupname,
                                              const std::string& message) {
    // The explicit completion and queue select the longer overload; with the three strings alone
    // this method would call itself. The delegate forms below rest on the same distinction.
    asyncApplyJoinPublicGroup(groupId, groupname, message,
                              raisingGroup(&TLChatManagerGroupDelegate::didApplyJoinPublicGroup),
                              std::nullopt);
}

void TLChatManager::asyncAddOccupants(const std::vector<std::string>& usernames,
                                      const std::string& groupId,
                                      const std::string& welcomeMessage) {
    // Only the group and the error reach the delegates, so the lambda drops the usernames and the
    // welcome message that the completion form hands back.
    auto raising = raisingGroup(&TLChatManagerGroupDelegate::groupDidUpdateInfo);
    asyncAddOccupants(
        usernames, groupId, welcomeMessage,
        [raising](const std::vector<std::string>&, const std::shared_ptr<TLGroup>& g,
                  const std::string&, const TLErrorPtr& e) { raising(g, e); },
        std::nullopt);
}

void TLChatManager::asyncRemoveOccupants(const std::vector<std::string>& usernames,
                                         const std::string& groupId) {
    asyncRemoveOccupants(usernames, groupId,
                         raisingGroup(&TLChatManagerGroupDelegate::groupDidUpdateInfo),
                         std::nullopt);
}

void TLChatManager::asyncBlockOccupants(const std::vector<std::string>& usernames,
                                        const std::string& groupId) {
    asyncBlockOccupants(usernames, groupId,
                        raisingGroup(&TLChatManagerGroupDelegate::groupDidUpdateInfo),
                        std::nullopt);
}

void TLChatManager::asyncUnblockOccupants(const std::vector<std::string>& usernames,
                                          const std::string& groupId) {
    asyncUnblockOccupants(usernames, groupId,
                          raisingGroup(&TLChatManagerGroupDelegate::groupDidUpdateInfo),
                          std::nullopt);
}

void TLChatManager::asyncAcceptInvitationFromGroup(const std::string& groupId) {
    asyncAcceptInvitationFromGroup(
        groupId, raisingGroup(&TLChatManagerGroupDelegate::didAcceptInvitationFromGroup),
        std::nullopt);
}

void TLChatManager::asyncAcceptApplyJoinGroup(const std::string& groupId,
                                              const std::string& groupname,
                                              const std::string& applicant) {
    // Passes no completion, so the outcome of accepting an application is not told to the
    // delegates; a caller who needs it uses the form with a completion.
    asyncAcceptApplyJoinGroup(groupId, groupname, applicant, nullptr, std::nullopt);
}

void TLChatManager::asyncChangeGroupSubject(const std::string& subject,
                                            const std::string& groupId) {
    asyncChangeGroupSubject(subject, groupId,
                            raisingGroup(&TLChatManagerGroupDelegate::groupDidUpdateInfo),
                            std::nullopt);
}

void TLChatManager::asyncChangeDescription(const std::string& description,
                                           const std::string& groupId) {
    asyncChangeDescription(description, groupId,
                           raisingGroup(&TLChatManagerGroupDelegate::groupDidUpdateInfo),
                           std::nullopt);
}

// The macro is undefined by this point, so the background run is spelled out. The manager is
// locked when the task starts and held until the call returns; if it is gone by then, the result
// is a null group.
void TLChatManager::asyncChangePassword(const std::string& password, const std::string& groupId) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<std::shared_ptr<TLGroup>>(
        [=](TLErrorPtr* error) -> std::shared_ptr<TLGroup> {
            auto m = weak.lock();
            return m ? m->changePassword(password, groupId, error) : nullptr;
        },
        raisingGroup(&TLChatManagerGroupDelegate::groupDidUpdateInfo), std::nullopt);
}

// Follows the same pattern as asyncChangePassword; only the blocking call and the delegate method
// told at the end differ.
void TLChatManager::asyncFetchGroupInfo(const std::string& groupId, bool includesOccupantList) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    runInBackground<std::shared_ptr<TLGroup>>(
        [=](TLErrorPtr* error) -> std::shared_ptr<TLGroup> {
            auto m = weak.lock();
            return m ? m->fetchGroupInfo(groupId, includesOccupantList, error) : nullptr;
        },
        raisingGroup(&TLChatManagerGroupDelegate::didFetchGroupInfo), std::nullopt);
}

void TLChatManager::asyncFetchOccupantList(const std::string& groupId) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    asyncFetchOccupantList(
        groupId,
        [weak](const UsernamesResult& list, const TLErrorPtr& error) {
            auto m = weak.lock();
            if (!m) return;
            // A missing list becomes an empty one for the delegates, so only the error tells a
            // failed fetch from a group with nobody to list.
            const auto names = list.value_or(std::vector<std::string>{});
            m->raise([names, error](TLChatManagerDelegate& d) {
                d.didFetchGroupOccupantsList(names, error);
            });
        },
        std::nullopt);
}

void TLChatManager::asyncFetchGroupBansList(const std::string& groupId) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    asyncFetchGroupBansList(
        groupId,
        [weak, groupId](const UsernamesResult& list, const TLErrorPtr& error) {
            auto m = weak.lock();
            if (!m) return;
            const auto names = list.value_or(std::vector<std::string>{});
            // The group id is captured and passed along because the completion receives only names
            // and an error, and the delegate could not otherwise tell which group the bans belong
            // to.
            m->raise([groupId, names, error](TLChatManagerDelegate& d) {
                d.didFetchGroupBans(groupId, names, error);
            });
        },
        std::nullopt);
}

// The list and the error are handed on together and unchanged; both are copied into the delegate
// call, which may run after this completion has returned.
void TLChatManager::asyncFetchAllPublicGroups() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    asyncFetchAllPublicGroups(
        [weak](const TLGroupList& groups, const TLErrorPtr& error) {
            auto m = weak.lock();
            if (!m) return;
            m->raise([groups, error](TLChatManagerDelegate& d) {
                d.didFetchAllPublicGroups(groups, error);
            });
        },
        std::nullopt);
}
