// The worker's side of its room's events: each answers the request of the operation it answers,
// and some refresh the state first.
#include <algorithm>
#include <set>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternalListener.h"

using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using Listener = TLGroupInternal::Listener;

// Finds the worker for an event, or null when the worker is gone or the event comes from a room
// that is no longer its present one. Rooms are compared by address, so a late event of a replaced
// room is dropped here before it can touch the state.
std::shared_ptr<TLGroupInternal> Listener::workerFor(const XMPPRoom& room) const {
    auto w = worker_.lock();
    if (!w) return nullptr;
    std::lock_guard l(w->stateMutex_);
    return w->room_.get() == &room ? w : nullptr;
}

// --- life cycle ---------------------------------------------------------------------------------

void Listener::xmppRoomDidCreate(XMPPRoom& room) {
    if (auto w = workerFor(room)) w->roomDidCreate();
}

// Middle step of a creation: the room exists, but the create request stays open until the
// configuration is accepted, so nothing is signalled yet. A room that a plain join happened to
// make finds creating_ false and gets no configuration from here.
void TLGroupInternal::roomDidCreate() {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        if (!creating_) return;
        room = room_;
    }
    // Called with stateMutex_ released, so nothing the room does in this call can run into a mutex
    // that this thread still holds.
    if (room) room->fetchConfigurationForm();
}

void Listener::xmppRoomDidFetchConfigurationForm(XMPPRoom& room, const ElementPtr& form) {
    if (auto w = workerFor(room)) w->roomDidFetchConfigurationForm(form);
}

void TLGroupInternal::roomDidFetchConfigurationForm(const ElementPtr& form) {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        if (!creating_) return;
        room = room_;
    }
    // Without a form nothing is sent and nothing signalled; the create request is then left to its
    // time limit.
    if (!room || !form) return;
    // The form is filled in on a copy, so the received element stays as it came.
    auto filled = form->copy();
    configuration()->fillConfigurationForm(*filled);
    room->configureRoomUsingOptions(filled);
}

void Listener::xmppRoomDidConfigure(XMPPRoom& room, const ElementPtr&) {
    // The accepted configuration, not the creation of the room, is what ends the create request.
    if (auto w = workerFor(room)) w->signal(room, kCreateAction);
}

void Listener::xmppRoomDidNotConfigure(XMPPRoom& room, const ElementPtr& iq) {
    // errorWithIQ turns a null iq into a time-out error, so the request ends as failed with or
    // without a stanza to read.
    if (auto w = workerFor(room)) w->signal(room, kCreateAction, errorWithIQ(iq));
}

void Listener::xmppRoomDidDestroy(XMPPRoom& room, const ElementPtr&) {
    if (auto w = workerFor(room)) w->signal(room, kDestroyAction);
}

void Listener::xmppRoomDidNotDestroy(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kDestroyAction, errorWithIQ(iq));
}

void Listener::xmppRoomDidSucceedToJoin(XMPPRoom& room) {
    if (auto w = workerFor(room)) w->signal(room, kJoinAction);
}

void Listener::xmppRoomDidFailToJoin(XMPPRoom& room, const ElementPtr& error) {
    auto w = workerFor(room);
    if (!w) return;
    // A refusal without an error element is still a refusal.
    auto e = errorWithElement(error);
    // errorWithElement gives null for a missing element, and a null error handed to signal would
    // count as a successful join.
    w->signal(room, kJoinAction, e ? e : TLGroupErrors::joinRefusedWithoutReason());
}

void Listener::xmppRoomDidLeave(XMPPRoom& room, int32_t reason) {
    if (auto w = workerFor(room)) w->roomDidLeave(reason);
}

// Translates the room's reason into the group's and tells the delegate. No request is answered
// here: the event also comes when others end the occupancy. Both destroy reasons become one, so
// the delegate cannot tell who destroyed the group.
void TLGroupInternal::roomDidLeave(int32_t reason) {
    int32_t groupReason = 0;
    switch (reason) {
        case XMPPRoomLeaveReasonRemoved:
            groupReason = TLGroupLeaveReasonRemoved;
            break;
        case XMPPRoomLeaveReasonOwnLeave:
            groupReason = TLGroupLeaveReasonOwnLeave;
            break;
        case XMPPRoomLeaveReasonDestroyedByMe:
        case XMPPRoomLeaveReasonDestroyedByOther:
            groupReason = TLGroupLeaveReasonDestroyed;
            break;
        default:
            // A reason without a counterpart is not passed on at all.
            return;
    }
    auto d = delegate();
    auto g = group();
    // Either may be gone by now; the notice is then dropped.
    if (d && g) d->groupDidLeaveWithReason(g, groupReason);
}

// --- settings -----------------------------------------------------------------------------------

void Listener::xmppRoomDidChangeRoomName(XMPPRoom& room, const ElementPtr&) {
    // The answer carries no text: changeSubject stores the new subject itself once its request has
    // ended without an error.
    if (auto w = workerFor(room)) w->signal(room, kChangeSubjectAction);
}
void Listener::xmppRoomDidNotChangeRoomName(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kChangeSubjectAction, errorWithIQ(iq));
}
void Listener::xmppRoomDidChangeDescription(XMPPRoom& room, const ElementPtr&) {
    if (auto w = workerFor(room)) w->signal(room, kChangeDescriptionAction);
}
void Listener::xmppRoomDidNotChangeDescription(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kChangeDescriptionAction, errorWithIQ(iq));
}
void Listener::xmppRoomDidChangePassword(XMPPRoom& room, const ElementPtr&) {
    if (auto w = workerFor(room)) w->signal(room, kChangePasswordAction);
}
void Listener::xmppRoomDidNotChangePassword(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kChangePasswordAction, errorWithIQ(iq));
}

// --- affiliations -------------------------------------------------------------------------------

void Listener::xmppRoomDidKickOccupants(XMPPRoom& room, const ElementPtr&) {
    if (auto w = workerFor(room)) w->signal(room, kRemoveOccupantsAction);
}
void Listener::xmppRoomDidNotKickOccupants(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kRemoveOccupantsAction, errorWithIQ(iq));
}
void Listener::xmppRoomDidBlockOccupants(XMPPRoom& room, const ElementPtr&) {
    // bans_ and members_ are brought up to date by blockOccupants after its wait, not by this
    // event.
    if (auto w = workerFor(room)) w->signal(room, kBlockOccupantsAction);
}
void Listener::xmppRoomDidNotBlockOccupants(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kBlockOccupantsAction, errorWithIQ(iq));
}
void Listener::xmppRoomDidUnblockOccupants(XMPPRoom& room, const ElementPtr&) {
    if (auto w = workerFor(room)) w->signal(room, kUnblockOccupantsAction);
}
void Listener::xmppRoomDidNotUnblockOccupants(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kUnblockOccupantsAction, errorWithIQ(iq));
}
void Listener::xmppRoomDidChangeAffiliations(XMPPRoom& room, const ElementPtr&) {
    // Neither this event nor changeAffiliation touches the kept lists; they show the former roles
    // until a list is fetched or set.
    if (auto w = workerFor(room)) w->signal(room, kChangeAffiliationAction);
}
void Listener::xmppRoomDidNotChangeAffiliations(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kChangeAffiliationAction, errorWithIQ(iq));
}

// --- information and lists ----------------------------------------------------------------------

void Listener::xmppRoomDidFetchOccupants(XMPPRoom& room, const std::vector<Jid>& jids,
                                         const std::string& affiliation) {
    auto w = workerFor(room);
    if (!w) return;
    std::vector<std::string> addresses;
    // The resource is dropped, so two entries of one account on different devices give the same
    // address.
    for (const auto& j : jids) addresses.push_back(j.bare());
    w->roomDidFetchOccupants(room, addresses, affiliation);
}

// Replaces the one value the affiliation names and then answers the fetch. The order matters: a
// waiter reads the state as soon as it is answered, as keepOnlyAWantedRoom does with members(). An
// affiliation not listed here stores nothing but still counts as a success.
void TLGroupInternal::roomDidFetchOccupants(const XMPPRoom& room,
                                            const std::vector<std::string>& addresses,
                                            const std::string& affiliation) {
    std::vector<std::string> names;
    for (const auto& a : addresses) {
        auto name = usernameOf(a);
        // An address the converter cannot map is left out: three addresses with one such among
        // them store two names.
        if (!name.empty()) names.push_back(name);
    }
    {
        std::lock_guard l(stateMutex_);
        if (affiliation == "owner") {
            // No entry names no owner: the owner stays as it was and the fetch fails.
            if (!names.empty()) owner_ = names.front();
        } else if (affiliation == "admin") {
            // Kept in the order received, whereas updateOccupantsInfo sorts the names and removes
            // duplicates.
            admins_ = names;
        } else if (affiliation == "member") {
            members_ = names;
        } else if (affiliation == "outcast") {
            bans_ = names;
        }
    }
    // signal locks stateMutex_ itself, so both answers wait until the block above has released it.
    if (affiliation == "owner" && names.empty()) {
        signal(room, kFetchOccupantAction, TLGroupErrors::noOwnerListed());
        return;
    }
    signal(room, kFetchOccupantAction);
}

void Listener::xmppRoomDidNotFetchOccupants(XMPPRoom& room, const ElementPtr& iq,
                                            const std::string&) {
    if (auto w = workerFor(room)) w->signal(room, kFetchOccupantAction, errorWithIQ(iq));
}

void Listener::xmppRoomDidSearchRoomInfo(XMPPRoom& room, const ElementPtr&) {
    if (auto w = workerFor(room)) w->signal(room, kSearchAction);
}
void Listener::xmppRoomDidNotSearchRoomInfo(XMPPRoom& room, const ElementPtr& iq) {
    if (auto w = workerFor(room)) w->signal(room, kSearchAction, errorWithIQ(iq));
}

void Listener::xmppRoomDidUpdateRoomInfo(XMPPRoom& room, const ElementPtr&, bool includesOccupants) {
    if (auto w = workerFor(room)) w->roomDidUpdateRoomInfo(room, includesOccupants);
}

void TLGroupInternal::roomDidUpdateRoomInfo(const XMPPRoom& room, bool includesOccupants) {
    // Rebuilt before the signal, so that whoever waits on kFetchInfoAction finds the new lists on
    // waking.
    if (includesOccupants) updateOccupantsInfo();
    signal(room, kFetchInfoAction);
}

void Listener::xmppRoomDidNotUpdateRoomInfo(XMPPRoom& room, const ElementPtr& iq,
                                            const std::string&) {
    if (auto w = workerFor(room)) w->signal(room, kFetchInfoAction, errorWithIQ(iq));
}

// Rebuilds the occupant map and the role lists from the room's member list. The roles are gathered
// in local sets and stored together under one lock, so a reader does not find new admins beside
// old members. The sets also sort and remove duplicates: members c, b, c become b, c.
void TLGroupInternal::updateOccupantsInfo() {
    std::shared_ptr<XMPPRoom> room;
    std::shared_ptr<TLGroupOccupantMap> map;
    {
        std::lock_guard l(stateMutex_);
        room = room_;
        map = occupantMap_;
    }
    if (!room) return;
    std::optional<std::string> owner;
    std::set<std::string> admins, members, bans;
    // The map object is kept and refilled, so those who hold a pointer to it see the new
    // occupants.
    map->removeAllObjects();
    for (const auto& entry : room->allMembers()) {
        auto name = usernameOf(entry.jid.bare());
        // An address that names nobody of this service is no one's entry.
        if (name.empty()) continue;
        // Everyone with a name enters the map, outcasts included; the affiliation only decides
        // which list the name joins as well.
        map->addOccupantToMap(TLGroupOccupant::occupantWithUsername(name, entry.groupNick));
        if (entry.affiliation == "owner") {
            owner = name;
        } else if (entry.affiliation == "admin") {
            admins.insert(name);
        } else if (entry.affiliation == "member") {
            members.insert(name);
        } else if (entry.affiliation == "outcast") {
            bans.insert(name);
        }
    }
    std::lock_guard l(stateMutex_);
    admins_.assign(admins.begin(), admins.end());
    members_.assign(members.begin(), members.end());
    bans_.assign(bans.begin(), bans.end());
    // A list without an owner leaves the former one in place, while the three lists above are
    // replaced even by empty ones.
    if (owner) owner_ = owner;
}

// --- the session ----------------------------------------------------------------------------------

void Listener::xmppDidCheckIfGroupExists(XMPPManager&, const std::string& room, bool isExists) {
    auto w = worker_.lock();
    // The event belongs to the session, so checks of other groups arrive here too and are told
    // apart by address. The answer's "exists" entry has to hold a plain bool, since
    // checkIfGroupNotExistence reads it back with any_cast.
    if (!w || room != w->roomAddress()) return;
    // Not a room's answer: the check is among the requests of the room current when it began.
    w->currentRequests()->answer(
        kCheckExistencyAction,
        std::make_shared<TLResponseDictionary>(TLResponseDictionary{{"exists", isExists}}));
}
