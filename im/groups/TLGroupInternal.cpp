// The worker's state, its room, and the blocking operations. Room events are handled in
// TLGroupInternal+Events.cpp.
#include "im/groups/TLGroupInternal.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string_view>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternalListener.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Point.h"
#include "platform/foundation/Log.h"
#include "platform/xmpp/RoomStorage.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void removeName(std::vector<std::string>& list, const std::string& name) {
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
}

// Any kind other than admin or owner becomes "member". Taking a membership away does not pass
// through here: leaveWithError sends "none" itself.
const char* affiliationText(int32_t kind) {
    switch (kind) {
        case TLGroupAffiliationAdmin:
            return "admin";
        case TLGroupAffiliationOwner:
            return "owner";
        default:
            return "member";
    }
}

}  // namespace

// The worker has to be owned by a shared_ptr, because other methods call shared_from_this and
// weak_from_this. No room is made yet; that waits for the first call that needs one.
std::shared_ptr<TLGroupInternal> TLGroupInternal::initWithGroupId(
    const std::string& groupId, const std::shared_ptr<TLGroup>& group) {
    return std::make_shared<TLGroupInternal>(Key{}, groupId, group);
}

TLGroupInternal::TLGroupInternal(Key, std::string groupId, const std::shared_ptr<TLGroup>& group)
    : groupId_(std::move(groupId)),
      group_(group),
      groupQueue_(platform::dispatch::Queue::global()),
      occupantMap_(std::make_shared<TLGroupOccupantMap>()) {}

// The listener refers to the worker only weakly, so a room that still holds the listener does not
// keep the worker from getting here.
TLGroupInternal::~TLGroupInternal() {
    unregisterNotifications();
}

// --- values -------------------------------------------------------------------------------------

std::string TLGroupInternal::groupSubject() const {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        // The kept text answers only until there is a room; from then on the room's own text
        // counts.
        if (!room_) return groupSubject_;
        room = room_;
    }
    return room->roomSubject();
}

// Written to the kept copy and to the present room, because groupSubject reads the room once there
// is one: with groupSubject_ alone changed, the getter would go on giving the old text. The
// description and the setting follow the same pattern.
void TLGroupInternal::setGroupSubject(const std::string& v) {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        groupSubject_ = v;
        room = room_;
    }
    if (room) room->setRoomSubject(v);
}

std::string TLGroupInternal::groupDescription() const {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        if (!room_) return groupDescription_;
        room = room_;
    }
    return room->roomDescription();
}

void TLGroupInternal::setGroupDescription(const std::string& v) {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        groupDescription_ = v;
        room = room_;
    }
    if (room) room->setRoomDescription(v);
}

int64_t TLGroupInternal::groupOccupantsCount() const {
    std::lock_guard l(stateMutex_);
    // Zero stands for "no room yet" as well as for an empty one.
    return room_ ? room_->roomOccupantsCount() : 0;
}

int64_t TLGroupInternal::groupOnlineOccupantsCount() const {
    std::lock_guard l(stateMutex_);
    return room_ ? room_->roomOnlineOccupantsCount() : 0;
}

// A room without a setting falls back on the kept one. Null is still possible when neither has
// any, which is why callers test the result.
std::shared_ptr<TLGroupStyleSetting> TLGroupInternal::groupSetting() const {
    std::lock_guard l(stateMutex_);
    if (room_) {
        if (auto s = room_->roomSetting()) return s;
    }
    return groupSetting_;
}

void TLGroupInternal::setGroupSetting(const std::shared_ptr<TLGroupStyleSetting>& v) {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        groupSetting_ = v;
        room = room_;
    }
    if (room) room->setRoomSetting(v);
}

std::optional<std::string> TLGroupInternal::owner() const {
    std::lock_guard l(stateMutex_);
    return owner_;
}
void TLGroupInternal::setOwner(const std::optional<std::string>& v) {
    std::lock_guard l(stateMutex_);
    owner_ = v;
}
std::vector<std::string> TLGroupInternal::admins() const {
    std::lock_guard l(stateMutex_);
    return admins_;
}
void TLGroupInternal::setAdmins(const std::vector<std::string>& v) {
    std::lock_guard l(stateMutex_);
    admins_ = v;
}
std::vector<std::string> TLGroupInternal::members() const {
    std::lock_guard l(stateMutex_);
    return members_;
}
void TLGroupInternal::setMembers(const std::vector<std::string>& v) {
    std::lock_guard l(stateMutex_);
    members_ = v;
}
std::vector<std::string> TLGroupInternal::bans() const {
    std::lock_guard l(stateMutex_);
    return bans_;
}
void TLGroupInternal::setBans(const std::vector<std::string>& v) {
    std::lock_guard l(stateMutex_);
    bans_ = v;
}
std::shared_ptr<TLGroupOccupantMap> TLGroupInternal::occupantMap() const {
    std::lock_guard l(stateMutex_);
    return occupantMap_;
}
void TLGroupInternal::setOccupantMap(const std::shared_ptr<TLGroupOccupantMap>& v) {
    std::lock_guard l(stateMutex_);
    // Null is replaced by an empty map, so users of occupantMap() can call into it without a test.
    occupantMap_ = v ? v : std::make_shared<TLGroupOccupantMap>();
}
// The delegate is held weakly: the result is null once its owner has let it go, and callers have
// to test for that.
std::shared_ptr<TLGroupDelegate> TLGroupInternal::delegate() const {
    std::lock_guard l(stateMutex_);
    return delegate_.lock();
}
void TLGroupInternal::setDelegate(const std::shared_ptr<TLGroupDelegate>& d) {
    std::lock_guard l(stateMutex_);
    delegate_ = d;
}

bool TLGroupInternal::isJoined() const {
    std::lock_guard l(stateMutex_);
    return room_ && room_->isJoined();
}

bool TLGroupInternal::isPushNotificationEnabled() const {
    // Enabled unless listed. With no provider installed the list is empty, so every group then
    // counts as enabled.
    return !contains(TLGroupContext::ignoredGroupIds(), groupId_);
}

std::shared_ptr<XMPPChatroomConfigInfo> TLGroupInternal::configuration() {
    std::lock_guard l(stateMutex_);
    // Made at first use and then kept: the values createGroupWithSubject sets have to be found
    // again when roomDidFetchConfigurationForm fills in the form.
    if (!configuration_) configuration_ = std::make_shared<XMPPChatroomConfigInfo>();
    return configuration_;
}

std::shared_ptr<TLGroupOccupant> TLGroupInternal::occupantWithUsername(
    const std::string& username) const {
    return occupantMap()->occupantWithUsername(username);
}

void TLGroupInternal::addOccupantToMap(const std::shared_ptr<TLGroupOccupant>& occupant) {
    occupantMap()->addOccupantToMap(occupant);
}

void TLGroupInternal::updateGroupInfo() {
    updateOccupantsInfo();
}

// Puts a member list into the room and derives the worker's state from it in the same way as for a
// fetched list. Without a room nothing is stored.
void TLGroupInternal::injectOccupants(std::vector<XMPPRoomOccupantTalvane> occupants) {
    auto room = xmppRoom();
    if (!room) return;
    room->setAllMembers(std::move(occupants));
    updateOccupantsInfo();
}

void TLGroupInternal::setIsJoined(bool joined) {
    if (auto room = xmppRoom()) room->setIsJoined(joined);
}

std::string TLGroupInternal::roomAddress() const {
    if (groupId_.empty()) return {};
    return TLGroupContext::usernameConverter()->groupId2Key(groupId_, nullptr);
}

std::string TLGroupInternal::loginUsername() const {
    return TLGroupContext::loginUsername();
}

std::string TLGroupInternal::addressOf(const std::string& username) const {
    return TLGroupContext::usernameConverter()->username2Key(username, nullptr);
}

std::string TLGroupInternal::usernameOf(const std::string& address) const {
    return TLGroupContext::usernameConverter()->key2Username(address, nullptr);
}

// --- the room -----------------------------------------------------------------------------------

std::shared_ptr<XMPPRoom> TLGroupInternal::xmppRoom() {
    // Not a plain getter: it can make the room, or replace one that belonged to an earlier
    // connection. Null when there is no group id or no open session.
    return roomIn(TLGroupContext::workScope());
}

std::shared_ptr<XMPPRoom> TLGroupInternal::roomIn(const std::optional<XMPPSessionScope>& scope) {
    return roomAndRequestsIn(scope).room;
}

std::shared_ptr<TLRequestTurns> TLGroupInternal::currentRequests() const {
    std::lock_guard l(stateMutex_);
    return requests_;
}

std::shared_ptr<TLRequestTurns> TLGroupInternal::newRequests() const {
    return TLRequestTurns::create(groupQueue_);
}

bool TLGroupInternal::waitsFor(const char* key) const {
    return currentRequests()->isUnderWay(key);
}

// Finds or makes the room for the scope's connection, together with the turns in which that room's
// requests wait. Room and turns are read under the same lock, so a request does not pair an
// earlier room with the turns of a later one. The room is null without a group id, an open session
// or a usable address, and for work older than the present room.
TLGroupInternal::RoomAndRequests TLGroupInternal::roomAndRequestsIn(
    const std::optional<XMPPSessionScope>& scope) {
    // Turns are returned even without a room, so the request can still be submitted and its caller
    // still gets an end to the wait.
    if (groupId_.empty() || !scope) return {nullptr, currentRequests()};
    auto stream = scope->stream.lock();
    if (!stream || !scope->isOpen()) return {nullptr, currentRequests()};
    // Pairs compare by ticket first and by connection second, so (2, 1) is later than (1, 9).
    const auto made = std::pair(scope->ticket, scope->connection);
    std::shared_ptr<XMPPRoom> old;
    {
        std::lock_guard l(stateMutex_);
        // A room lives on the connection it was made for; a new connection needs a new room, and
        // the work of an earlier connection or login leaves a later one's room, and its requests,
        // alone.
        if (room_ && room_->isActive() && room_->stream() == stream &&
            std::pair(roomTicket_, roomConnection_) == made) {
            return {room_, requests_};
        }
        // Example: the room was made for (2, 1) and work of (1, 9) asks. The room is later, so
        // that work gets no room and turns of its own, which signal, reading requests_, does not
        // answer.
        if (room_ && std::pair(roomTicket_, roomConnection_) > made)
            return {nullptr, newRequests()};
        // The lock is released while the new room is built; `old` is remembered so that the second
        // block can tell whether another caller was faster.
        old = room_;
    }
    auto jid = Jid::parse(roomAddress());
    if (!jid) return {nullptr, currentRequests()};
    // The room keeps a serial queue of its own; its events reach the worker on the worker's queue.
    auto room = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(), *jid);
    room->setConnection(scope->connection);
    std::shared_ptr<TLRequestTurns> requests;
    {
        std::lock_guard l(stateMutex_);
        // Two callers can both find no room and each build one. The slower one ends here and drops
        // its own, which has not been registered or activated, so nothing has to be undone.
        if (room_ != old) return {room_, requests_};  // made meanwhile by another caller
        // Taken from the former room where there was one, since its values are what the getters
        // have been showing; the kept copies serve only the first room.
        room->setRoomSubject(old ? old->roomSubject() : groupSubject_);
        room->setRoomDescription(old ? old->roomDescription() : groupDescription_);
        room->setRoomSetting(old && old->roomSetting() ? old->roomSetting() : groupSetting_);
        room_ = room;
        // Changed under the same lock as room_, because the comparisons above are only right when
        // the pair describes the room that is stored.
        std::tie(roomTicket_, roomConnection_) = made;
        // Requests of the earlier room keep theirs until they end.
        if (old) requests_ = newRequests();
        requests = requests_;
    }
    // Comes after room_ is set: workerFor and signal ignore a room that is not room_, so events of
    // a room activated earlier could be lost.
    registerRoom(old, room, stream);
    return {room, requests};
}

void TLGroupInternal::registerRoom(const std::shared_ptr<XMPPRoom>& old,
                                   const std::shared_ptr<XMPPRoom>& room,
                                   const std::shared_ptr<platform::xmpp::Stream>& stream) {
    // Made at first need and not in the constructor, where weak_from_this would still give an
    // empty pointer. The same listener then serves each later room.
    if (!listener_) listener_ = std::make_shared<Listener>(weak_from_this());
    if (old) {
        // Taken off before the deactivation, so that events of the shutdown are not delivered to
        // it. One already queued is dropped by workerFor, as room_ has changed.
        old->removeDelegate(listener_.get());
        old->deactivate();
    }
    room->setGroupInternal(listener_);
    // Added before activate, so that no event of the new room passes unheard.
    room->addDelegate(listener_, groupQueue_);
    room->activate(stream);
}

void TLGroupInternal::unregisterNotifications() {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        room = room_;
    }
    // Runs from the destructor, so it must not use shared_from_this. A worker that never had a
    // room, or whose listener was never made, has nothing to undo.
    if (!room || !listener_) return;
    room->removeDelegate(listener_.get());
    room->deactivate();
}

// --- requests -----------------------------------------------------------------------------------

void TLGroupInternal::request(const char* key, std::function<void(XMPPRoom&)> send,
                              const std::optional<XMPPSessionScope>& scope,
                              std::function<bool(XMPPRoom&)> done, Then then, ThenQueue queue) {
    // Without a room (no group id, no session) the request goes nowhere and its time runs out.
    auto found = roomAndRequestsIn(scope);
    // Settled now and not when the request's turn comes: if the worker moves to a newer connection
    // meanwhile, this request is still sent on the room found here.
    auto room = std::move(found.room);
    auto requests = std::move(found.requests);
    TLRequestTurns::Request r;
    r.key = key;
    r.send = [room, key, send = std::move(send), done = std::move(done)] {
        // False says that nothing was sent and no answer is to be awaited, because the goal is
        // already reached; the request then ends without an error. With no room the function still
        // returns true, which is why such a request waits for its time limit.
        if (room && done && done(*room)) return false;
        if (room) send(*room);
        platform::dispatch::passPoint(key);
        return true;
    };
    // Ties the wait to the session: if that ends first, the caller gets the lost connection from
    // r.ended and does not sit out the time limit.
    r.scope = scope ? scope->scope : nullptr;
    r.ended = TLGroupContext::sessionEndedResponse();
    r.timeout = std::chrono::seconds(kWaitSeconds);
    // Only the error is passed on. What a request brings in is read from the worker's state, which
    // the event handlers fill before they signal.
    r.then = [then = std::move(then)](const TLErrorPtr& error, const TLResponsePtr&) {
        if (then) then(error);
    };
    r.queue = std::move(queue);
    requests->submit(std::move(r));
}

// Turns an operation with a continuation into a blocking one: the calling thread stays here until
// the continuation given to `start` is called. Each path in `start` therefore has to call it,
// including refusals made before anything is sent.
TLErrorPtr TLGroupInternal::waitFor(const char* what, const std::function<void(Then)>& start) {
    return TLRequestTurns::waitFor(
               what,
               [&](TLRequestTurns::Then done) {
                   start([done](const TLErrorPtr& error) { done(error, nullptr); });
               })
        .first;
}

TLErrorPtr TLGroupInternal::request(const char* key, const std::function<void(XMPPRoom&)>& send,
                                    const std::optional<XMPPSessionScope>& scope,
                                    const std::function<bool(XMPPRoom&)>& done) {
    // The caller waits until the request has ended: what `send` refers to lives until then.
    return waitFor(
        key, [&](Then then) { request(key, send, scope, done, std::move(then), std::nullopt); });
}

// Takes the scope at the moment of the call. Work that began earlier should pass its own scope, or
// it would go on in the room of a later connection.
TLErrorPtr TLGroupInternal::request(const char* key, const std::function<void(XMPPRoom&)>& send) {
    return request(key, send, TLGroupContext::workScope());
}

// A null error means success and goes out as a null response. An error is wrapped under
// kTLResponseErrorKey, the same key that sessionEndedResponse uses.
void TLGroupInternal::signal(const XMPPRoom& room, const char* key, const TLErrorPtr& error) {
    TLResponsePtr response;
    if (error) {
        response = std::make_shared<TLResponseDictionary>(
            TLResponseDictionary{{kTLResponseErrorKey, error}});
    }
    signal(room, key, std::move(response));
}

void TLGroupInternal::signal(const XMPPRoom& room, const char* key, TLResponsePtr response) {
    std::shared_ptr<TLRequestTurns> requests;
    {
        std::lock_guard l(stateMutex_);
        // Answers are matched by key alone, so a late kJoinAction from the replaced room could
        // otherwise end the join that is waiting on the new one.
        if (room_.get() != &room) return;
        requests = requests_;
    }
    // Done after the lock is released, in case the continuation runs within this call: the one
    // after a join, for instance, reads the occupant map, which takes stateMutex_.
    requests->answer(key, std::move(response));
}

// --- creating, joining, leaving -----------------------------------------------------------------

TLErrorPtr TLGroupInternal::createGroupWithSubject(const std::string& subject,
                                                   const std::string& description,
                                                   const std::vector<std::string>& invitees,
                                                   const std::string& nickname, bool isAnonymous,
                                                   const std::string& welcomeMessage,
                                                   std::shared_ptr<TLGroupStyleSetting> setting) {
    {
        std::lock_guard l(stateMutex_);
        initialInvitees_ = invitees;
        initialWelcomeMessage_ = welcomeMessage;
    }
    // Set before the request because the request may be what makes the room: roomAndRequestsIn
    // fills a first room from these kept values.
    setGroupSubject(subject);
    setGroupDescription(description);
    if (!setting) setting = std::make_shared<TLGroupStyleSetting>();
    setGroupSetting(setting);
    // These values go into the form that the service sends during the creation, so they have to be
    // complete before the request starts.
    auto config = configuration();
    config->muc_roomconfig_roomname = subject;
    config->muc_roomconfig_roomdesc = description;
    config->is_muc_roomconfig_persistentroom = true;
    config->muc_roomconfig_maxusers = setting->groupMaxUsersCount();
    config->applyGroupStyle(setting->groupStyle());
    // Only an anonymous group shows another name than the user's own.
    const std::string nick = isAnonymous ? nickname : loginUsername();
    {
        std::lock_guard l(stateMutex_);
        // Lets roomDidCreate and roomDidFetchConfigurationForm carry the creation on to its
        // configuration. While it is false, both ignore their events.
        creating_ = true;
    }
    // Blocks until the configuration is accepted or refused, or the wait ends otherwise. Capturing
    // `nick` by reference is fine only because of that wait.
    auto error = request(kCreateAction, [&](XMPPRoom& r) { r.createRoomUsingNickname(nick); });
    std::vector<std::string> toInvite;
    std::string welcome;
    {
        std::lock_guard l(stateMutex_);
        // Cleared after a failure too, so that a late event does not start configuring the room.
        // The swap empties the kept invitees as well, so a later creation does not invite them
        // again.
        creating_ = false;
        toInvite.swap(initialInvitees_);
        welcome = initialWelcomeMessage_;
    }
    if (error) return error;
    auto me = loginUsername();
    // The creator is entered by hand, so the own nickname is known without waiting for a fetched
    // list.
    if (auto o = occupantWithUsername(me)) {
        o->nickname = nick;
    } else {
        addOccupantToMap(TLGroupOccupant::occupantWithUsername(me, nick));
    }
    if (!toInvite.empty()) {
        // Handed to another queue because invite can block once per user. `self` keeps the worker
        // alive until it is done. Failed invitations are not reported; by then the creation has
        // already succeeded.
        platform::dispatch::Queue::global().async(
            [self = shared_from_this(), toInvite, welcome] { self->invite(toInvite, welcome); });
    }
    return nullptr;
}

TLErrorPtr TLGroupInternal::createGroupWithSubject(const std::string& subject,
                                                   const std::string& description,
                                                   const std::vector<std::string>& invitees,
                                                   const std::string& welcomeMessage,
                                                   std::shared_ptr<TLGroupStyleSetting> setting) {
    // The empty nickname is not used: with isAnonymous false the login name is taken.
    return createGroupWithSubject(subject, description, invitees, std::string(), false,
                                  welcomeMessage, std::move(setting));
}

TLErrorPtr TLGroupInternal::createAnonymousGroupWithSubject(
    const std::string& subject, const std::string& description, const std::string& nickname,
    const std::string& welcomeMessage, std::shared_ptr<TLGroupStyleSetting> setting) {
    // An anonymous group starts without invitees, so no invitations follow its creation.
    return createGroupWithSubject(subject, description, {}, nickname, true, welcomeMessage,
                                  std::move(setting));
}

TLErrorPtr TLGroupInternal::joinWithNick(const std::optional<std::string>& nickname,
                                         bool asMember) {
    return joinWithNick(nickname, asMember, TLGroupContext::workScope());
}

TLErrorPtr TLGroupInternal::joinWithNick(const std::optional<std::string>& nickname, bool asMember,
                                         const std::optional<XMPPSessionScope>& scope) {
    return waitFor(kJoinAction, [&](Then then) {
        joinWithNick(nickname, asMember, scope, std::move(then), std::nullopt);
    });
}

void TLGroupInternal::joinWithNick(const std::optional<std::string>& nickname, bool asMember,
                                   const std::optional<XMPPSessionScope>& scope, Then then,
                                   ThenQueue queue) {
    // Without a delegate no join is sent, and the continuation is told that there was no error. It
    // still has to be called, since the blocking form waits for it.
    if (!delegate()) {
        TLRequestTurns::deliver([then](const TLErrorPtr&, const TLResponsePtr&) { then(nullptr); },
                                nullptr, nullptr, queue);
        return;
    }
    // A missing nickname and an empty one both mean the login name.
    const std::string nick = nickname && !nickname->empty() ? *nickname : loginUsername();
    auto history = joinHistory();
    // A join of this connection that ran meanwhile (or the creation that made the room) has
    // entered the room already: nothing is asked, and only the answer to a join of this one's
    // says whether the room was made anew or lets the account in without membership.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    request(
        kJoinAction,
        [nick, history, sent](XMPPRoom& r) {
            // Set only in the send step, which is skipped when isJoined() already holds;
            // afterwards it tells a join that was asked for from one found done. The flag is
            // shared because both lambdas outlive this function.
            sent->store(true);
            r.joinRoomUsingNickname(nick, history, false);
        },
        scope, [](XMPPRoom& r) { return r.isJoined(); },
        [self = shared_from_this(), nick, asMember, scope, sent, then](const TLErrorPtr& error) {
            if (error) return then(error);
            // Receives the verdict on the room that was entered. An error becomes the result of
            // the whole join; null enters the own nickname in the occupant map and reports
            // success.
            const auto joined = [self, nick, then](const TLErrorPtr& unwanted) {
                if (unwanted) return then(unwanted);
                auto me = self->loginUsername();
                if (auto o = self->occupantWithUsername(me)) {
                    o->nickname = nick;
                } else {
                    self->addOccupantToMap(TLGroupOccupant::occupantWithUsername(me, nick));
                }
                then(nullptr);
            };
            if (!sent->load()) return joined(nullptr);
            self->keepOnlyAWantedRoom(asMember, scope, joined);
        },
        std::move(queue));
}

// Decides whether the room just entered may be kept, and calls `then` once: with null to stay, or
// with the reason after leaving. A room made by the join itself is left, whatever asMember says.
// Otherwise only a caller who asked to enter as a member, and whose affiliation is "none", needs
// the member list to decide.
void TLGroupInternal::keepOnlyAWantedRoom(bool asMember,
                                          const std::optional<XMPPSessionScope>& scope, Then then) {
    auto room = roomIn(scope);
    // The scope has no room any more, so there is nothing to judge or leave.
    if (!room) return then(nullptr);
    if (room->isCreated()) {
        // The room was gone and the join made a new one, which nobody asked for.
        return then(leaveUnwantedRoom(*room, TLGroupErrors::groupNotFound(groupId_)));
    }
    // With asMember false a visitor may stay. With it true, any affiliation but "none" is proof
    // enough and saves the fetch.
    if (!asMember || room->myAffiliation() != "none") return then(nullptr);
    // Let in without membership, as the room's presence says. A service that makes whoever
    // enters a member says so only after it let the account in: the room's member list, read
    // from inside now, decides. One it keeps to itself names nobody.
    request(
        kFetchOccupantAction, [](XMPPRoom& r) { r.fetchMemberListOnly(); }, scope, nullptr,
        [self = shared_from_this(), room, then](const TLErrorPtr& error) {
            // The connection is gone: there is no room left to leave.
            if (error &&
                error->signedErrorCode() == TLGroupErrors::connectionLost()->signedErrorCode())
                return then(error);
            // No answer says nothing either way: the room stays, as after a join that timed
            // out, and the next list or rejoin settles it.
            if (error && error->signedErrorCode() == TLErrors::serverTimeout()->signedErrorCode())
                return then(nullptr);
            // roomDidFetchOccupants has stored the fresh list in members_ before this runs. An
            // error that is neither of the two above, a refusal for example, falls through and the
            // room is left.
            if (!error && contains(self->members(), self->loginUsername())) return then(nullptr);
            // groupErrorCode gives 1022 for the service's own not-a-member answer too, so
            // isPermanentJoinError treats both in the same way.
            then(self->leaveUnwantedRoom(
                *room, TLError::errorWithCode(int64_t{1022}, "not a member of the group")));
        },
        std::nullopt);
}

// Hands the reason back unchanged, so the caller can leave and report in one expression. The leave
// is sent without waiting for its outcome.
TLErrorPtr TLGroupInternal::leaveUnwantedRoom(XMPPRoom& room, TLErrorPtr why) {
    platform::foundation::logger("group")->info("left room {} at once: {}", roomAddress(),
                                                why->description());
    room.leaveRoom();
    return why;
}

void TLGroupInternal::leaveRoomOn(const XMPPSessionScope& scope) {
    std::shared_ptr<XMPPRoom> room;
    {
        std::lock_guard l(stateMutex_);
        // Reads room_ directly and not through roomIn, which might make a room only to leave it. A
        // room of another connection, earlier or later, is left alone.
        if (!room_ ||
            std::pair(roomTicket_, roomConnection_) != std::pair(scope.ticket, scope.connection))
            return;
        room = room_;
    }
    // In the room, or on its way in: the room hears the leave after the join.
    if (room->state() & (XMPPRoom::kJoined | XMPPRoom::kJoining)) room->leaveRoom();
}

// Builds the history part of a join, with one of three outcomes: a "since" time, "maxstanzas" 0
// for nothing at all, or no attribute, which leaves it to the room to send what it keeps.
ElementPtr TLGroupInternal::joinHistory() const {
    auto d = delegate();
    auto g = group();
    auto history = Element::make("history");
    // What came since the group was last heard from, on the server's clock when that time was
    // kept on it: a correction of this computer's clock between two log-ins does not shorten
    // what is asked.
    if (auto onServer = d && g ? d->groupJoinHistorySinceOnServer(g) : std::nullopt) {
        // Whole seconds, rounded down: nothing after the time given is left out.
        const auto seconds =
            std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(*onServer));
        // Example: 5900 ms gives second 5, so a message from 5950 ms is still asked for; rounding
        // up to 6 would miss it. Messages from 5000 to 5900 ms may come a second time.
        history->setAttribute(
            "since", platform::xmpp::formatDateTime(platform::xmpp::WallClockTime(seconds)));
        return history;
    }
    // Otherwise this computer's clock tells nothing the room can count from (it may have been
    // corrected since): all that the room keeps, whose copies of what is stored are dropped on
    // arrival. A group with nothing to catch up asks for nothing.
    if (!(d && g && d->groupJoinAsksForWhatTheRoomKeeps(g))) {
        // Also the choice when the delegate or the group is gone, since nobody can then say that
        // something is missing.
        history->setAttribute("maxstanzas", "0");
    }
    return history;
}

// What happens depends on the own role: an owner destroys the room, an admin steps down to member
// and then gives that up, a member gives it up at once, and a visitor just goes. Each request
// blocks, so an admin's leave can take several waits in a row. Success as owner or visitor does
// not write to *error, so callers should start with it null.
void TLGroupInternal::leaveWithError(TLErrorPtr* error, bool isDestroy) {
    const std::string me = loginUsername();
    // A record that knows nothing of its people (fresh from a list) learns them first: leaving
    // on a guess would report success while the membership stays.
    bool known;
    {
        std::lock_guard l(stateMutex_);
        // One known role is enough to go on. bans_ does not count, because it says nothing about
        // who belongs to the group.
        known = owner_.has_value() || !admins_.empty() || !members_.empty();
    }
    if (!known) {
        TLErrorPtr listsError;
        if (!fetchOccupantsListWithError(&listsError)) {
            // Not learned (refused, unanswered): the room's own word on the account, when it is
            // inside, stands in; without it the leave would be such a guess.
            auto inside = xmppRoom();
            // Looked at only while joined; otherwise the empty string matches none of the roles
            // below and the leave fails with the error of the fetch.
            const auto mine =
                inside && inside->isJoined() ? inside->myAffiliation() : std::string();
            if (mine == "owner") {
                // Only the own entry is filled in, which is all that the tests further down look
                // at.
                setOwner(me);
            } else if (mine == "admin") {
                setAdmins({me});
            } else if (mine == "member") {
                setMembers({me});
            } else {
                TLSetError(error, listsError ? listsError : TLErrors::serverTimeout());
                return;
            }
        }
    }
    auto room = xmppRoom();
    // An unknown owner is an empty optional and equals no name, so a room is not destroyed on a
    // missing entry.
    if (owner() == me) {
        // The group ends when the room service says so: refused, unanswered or sent while
        // offline, the room and its history stay, and so does the group.
        if (auto e = request(kDestroyAction, [](XMPPRoom& r) { r.destroyRoom(); })) {
            TLSetError(error, e);
        }
        return;
    }
    // Anyone else asking to end the group gives up its own membership instead.
    bool demoted = false;
    if (contains(admins(), me)) {
        TLErrorPtr demotion;
        if (!changeAffiliation(TLGroupAffiliationMember, me, &demotion)) {
            // Still blocked and still a member: the leave did not happen.
            TLSetError(error, demotion ? demotion : TLErrors::serverTimeout());
            return;
        }
        // Needed because the kept lists do not change with the request: admins_ still names the
        // user and members_ does not. The flag stands in for the membership test below and for the
        // isJoined() test at the end.
        demoted = true;
    }
    if (!demoted && !contains(members(), me)) {
        // No membership to give up (an open room's visitor): a request to end the group is
        // refused, a leave still ends the occupancy.
        if (isDestroy) TLSetError(error, TLGroupErrors::permissionDenied());
        // A visitor has no affiliation to change, so no request is made and no answer awaited;
        // leaving the room is all there is to do.
        if (!isDestroy && room && room->isJoined()) {
            room->setIsLeavingRoom(true);
            room->leaveRoom();
        }
        return;
    }
    auto own = Jid::parse(addressOf(me));
    // Raised before the request goes out, since the service may end the occupancy as soon as it
    // grants the change. Taken back below if the request fails, because the user then stays.
    if (room) room->setIsLeavingRoom(true);
    auto e = request(kChangeAffiliationAction, [&](XMPPRoom& r) {
        // An address that cannot be parsed sends nothing, and the request then ends with an error.
        if (own) r.changeAffiliation("none", {*own});
    });
    // Null after a success, so an older value in *error is cleared here.
    if (error) *error = e;
    if (e) {
        if (room) room->setIsLeavingRoom(false);
        return;
    }
    // A members-only room ends the occupancy itself once the membership goes; an open room
    // keeps the user present, so the room is left here unless it has let the user go already.
    if (room && (demoted || room->isJoined())) room->leaveRoom();
}

// Sends an application to the owner without waiting for a reply. Null means only that nothing
// spoke against applying: it is also returned when the owner is unknown or there is no room, and
// nothing is sent then.
TLErrorPtr TLGroupInternal::applyJoinGroupWithGroupname(const std::string& groupname,
                                                        const std::string& message) {
    auto o = owner();
    if (!o || o->empty()) return nullptr;
    auto me = Jid::parse(TLGroupContext::loginJid());
    auto ownerJid = Jid::parse(addressOf(*o));
    // Compared without the resource, so the user is recognised as the owner whichever device is
    // logged in.
    if (me && ownerJid && me->equalsBare(*ownerJid)) return TLGroupErrors::applyToOwnGroup();
    auto room = xmppRoom();
    if (room && me && ownerJid) room->applyJoinGroupFrom(*me, *ownerJid, groupname, message);
    return nullptr;
}

// --- members
// --------------------------------------------------------------------------------------

void TLGroupInternal::invite(const std::vector<std::string>& usernames,
                             const std::string& message) {
    auto room = xmppRoom();
    for (const auto& user : usernames) {
        auto jid = Jid::parse(addressOf(user));
        if (!jid) continue;
        if (room) room->inviteUser(*jid, message);
        auto setting = groupSetting();
        if (setting && setting->groupStyle() == TLGroupStylePublicFreeJoin) {
            // In a free-join group the invited user is also made a member at once. Each of these
            // calls waits for its answer, so ten users can mean ten waits one after the other. The
            // null error pointer means that a failure is passed over and the next user follows.
            changeAffiliation(TLGroupAffiliationMember, user, nullptr);
        }
    }
}

bool TLGroupInternal::removeOccupants(const std::vector<std::string>& usernames,
                                      TLErrorPtr* error) {
    auto setting = groupSetting();
    const bool freeJoin = setting && setting->groupStyle() == TLGroupStylePublicFreeJoin;
    auto o = owner();
    // The lambda refers to the arguments and locals by reference, which holds because this form of
    // request waits until the send step can no longer run.
    auto e = request(kRemoveOccupantsAction, [&](XMPPRoom& r) {
        if (freeJoin) {
            auto& manager = TLGroupContext::xmppManager();
            std::map<std::string, Jid> byName;
            for (const auto& user : usernames) {
                auto address = addressOf(user);
                auto jid = Jid::parse(address);
                if (!jid) continue;
                // The owner is skipped for this call only; when the owner is not known, it is made
                // for everyone. The map below takes each name whose address parses.
                if (!o || user != *o)
                    manager.kickVisitorFromGroup(roomAddress(), groupSubject(), address);
                byName[user] = *jid;
            }
            r.kickOccupantsWithUsername(byName);
        } else {
            std::vector<Jid> jids;
            for (const auto& user : usernames) {
                if (auto jid = Jid::parse(addressOf(user))) jids.push_back(*jid);
            }
            r.kickOccupants(jids);
        }
    });
    // The service answers "not acceptable" for someone who has no affiliation left to take.
    if (e && e->errorCode() == 406) e = nullptr;
    if (e) {
        TLSetError(error, e);
        return false;
    }
    // The kept lists are not changed here; the removed names stay in them until a list is fetched
    // or set.
    return true;
}

namespace {
// The users' addresses, skipping names that give none.
std::vector<Jid> addressesOf(const std::vector<std::string>& usernames,
                             const std::function<std::string(const std::string&)>& toAddress) {
    std::vector<Jid> jids;
    for (const auto& user : usernames) {
        auto address = toAddress(user);
        if (address.empty()) continue;
        // The result can be shorter than the list of names: one usable address out of three gives
        // one entry. Callers refuse only an empty result, so a partial list is still sent.
        if (auto jid = Jid::parse(address)) jids.push_back(*jid);
    }
    return jids;
}
}  // namespace

bool TLGroupInternal::blockOccupants(const std::vector<std::string>& usernames, TLErrorPtr* error) {
    auto jids = addressesOf(usernames, [this](const std::string& u) { return addressOf(u); });
    // Refused here, since a request with nobody in it would only use up a turn.
    if (jids.empty()) {
        TLSetError(error, TLGroupErrors::invalidUsername());
        return false;
    }
    auto e = request(kBlockOccupantsAction, [&](XMPPRoom& r) { r.blockOccupants(jids); });
    // The service's 405 is replaced by an error that says what is missing for handling bans; other
    // errors pass through unchanged.
    if (e && e->errorCode() == 405) e = TLGroupErrors::notOwnerForBans();
    if (e) {
        TLSetError(error, e);
        return false;
    }
    // Entered only after the service has agreed, so readers see the ban without a new fetch. Both
    // lists change under one lock, so nobody is seen as banned and still a member because of this
    // step. With bans [a], blocking a and b gives [a, b]: the test keeps a from appearing twice.
    std::lock_guard l(stateMutex_);
    auto bans = bans_;
    auto members = members_;
    for (const auto& user : usernames) {
        if (!contains(bans, user)) bans.push_back(user);
        removeName(members, user);
    }
    bans_ = std::move(bans);
    members_ = std::move(members);
    return true;
}

bool TLGroupInternal::unblockOccupants(const std::vector<std::string>& usernames,
                                       TLErrorPtr* error) {
    auto jids = addressesOf(usernames, [this](const std::string& u) { return addressOf(u); });
    if (jids.empty()) {
        TLSetError(error, TLGroupErrors::invalidUsername());
        return false;
    }
    auto e = request(kUnblockOccupantsAction, [&](XMPPRoom& r) { r.unblockOccupants(jids); });
    if (e && e->errorCode() == 405) e = TLGroupErrors::notOwnerForBans();
    if (e) {
        TLSetError(error, e);
        return false;
    }
    // Only the ban is taken back. A membership lost through blockOccupants does not return, so
    // members_ stays as it is.
    std::lock_guard l(stateMutex_);
    auto bans = bans_;
    for (const auto& user : usernames) removeName(bans, user);
    bans_ = std::move(bans);
    return true;
}

bool TLGroupInternal::removeOccupant(const std::string& username, TLErrorPtr* error) {
    return removeOccupants({username}, error);
}
bool TLGroupInternal::blockOccupant(const std::string& username, TLErrorPtr* error) {
    return blockOccupants({username}, error);
}
bool TLGroupInternal::unblockOccupant(const std::string& username, TLErrorPtr* error) {
    return unblockOccupants({username}, error);
}

bool TLGroupInternal::changeAffiliation(int32_t affiliation, const std::string& username,
                                        TLErrorPtr* error) {
    return changeAffiliation(affiliation, std::vector<std::string>{username}, error);
}

bool TLGroupInternal::changeAffiliation(int32_t affiliation,
                                        const std::vector<std::string>& usernames,
                                        TLErrorPtr* error) {
    // Capturing by reference is fine here because waitFor does not return before the continuation
    // has been called.
    auto e = waitFor(kChangeAffiliationAction, [&](Then then) {
        changeAffiliation(affiliation, usernames, TLGroupContext::workScope(), std::move(then),
                          std::nullopt);
    });
    TLSetError(error, e);
    return !e;
}

void TLGroupInternal::changeAffiliation(int32_t affiliation,
                                        const std::vector<std::string>& usernames,
                                        const std::optional<XMPPSessionScope>& scope, Then then,
                                        ThenQueue queue) {
    auto jids = addressesOf(usernames, [this](const std::string& u) { return addressOf(u); });
    if (jids.empty()) {
        // The refusal goes through the continuation too: the blocking form above is waiting for it
        // and would not wake if this simply returned.
        TLRequestTurns::deliver([then](const TLErrorPtr& e, const TLResponsePtr&) { then(e); },
                                TLGroupErrors::invalidUsername(), nullptr, queue);
        return;
    }
    // `jids` and `affiliation` are captured by value, because this form returns before the send
    // step has necessarily run.
    request(
        kChangeAffiliationAction,
        [affiliation, jids](XMPPRoom& r) {
            r.changeAffiliation(affiliationText(affiliation), jids);
        },
        scope, nullptr, std::move(then), std::move(queue));
}

// --- settings and information
// ---------------------------------------------------------------------

bool TLGroupInternal::changeSubject(const std::string& subject, TLErrorPtr* error) {
    auto e = request(kChangeSubjectAction, [&](XMPPRoom& r) { r.changeRoomName(subject); });
    // For a rename, 400 is reported as a missing owner right; the same code gets no such reading
    // in changeDescription or changePassword.
    if (e && e->errorCode() == 400) e = TLGroupErrors::notOwnerForRename();
    if (e) {
        TLSetError(error, e);
        return false;
    }
    // Stored only after the service has agreed, so a refused rename leaves the former subject in
    // place.
    setGroupSubject(subject);
    return true;
}

bool TLGroupInternal::changeDescription(const std::string& description, TLErrorPtr* error) {
    auto e =
        request(kChangeDescriptionAction, [&](XMPPRoom& r) { r.changeDescription(description); });
    if (e) {
        TLSetError(error, e);
        return false;
    }
    setGroupDescription(description);
    return true;
}

// The password goes to the service only; the worker keeps no copy, so there is nothing to update
// after a success.
bool TLGroupInternal::changePassword(const std::string& password, TLErrorPtr* error) {
    auto e = request(kChangePasswordAction, [&](XMPPRoom& r) { r.changePassword(password); });
    if (e) {
        TLSetError(error, e);
        return false;
    }
    return true;
}

bool TLGroupInternal::fetchGroupInfoWithOccupants(bool includeOccupants, TLErrorPtr* error) {
    // What was fetched arrives as state, not as a return value: with occupants included,
    // roomDidUpdateRoomInfo rebuilds the map and the lists before it signals this key, so they are
    // in place when this returns true.
    auto e = waitFor(kFetchInfoAction, [&](Then then) {
        fetchGroupInfoWithOccupants(includeOccupants, TLGroupContext::workScope(), std::move(then),
                                    std::nullopt);
    });
    TLSetError(error, e);
    return !e;
}

void TLGroupInternal::fetchGroupInfoWithOccupants(bool includeOccupants,
                                                  const std::optional<XMPPSessionScope>& scope,
                                                  Then then, ThenQueue queue) {
    request(
        kFetchInfoAction,
        [includeOccupants](XMPPRoom& r) { r.fetchRoomInfoWithOccupants(includeOccupants); }, scope,
        nullptr, std::move(then), std::move(queue));
}

// Waits on the key of the information fetch and not on kFetchOccupantAction: the combined list is
// reported by xmppRoomDidUpdateRoomInfo, whereas single lists end in xmppRoomDidFetchOccupants.
// With the other key the answer would not be matched.
bool TLGroupInternal::fetchOccupantsListWithError(TLErrorPtr* error) {
    auto e = request(kFetchInfoAction, [&](XMPPRoom& r) { r.fetchAllMembersList(); });
    if (e) {
        TLSetError(error, e);
        return false;
    }
    return true;
}

// Fetches a single list: roomDidFetchOccupants stores it in bans_ as "outcast" and leaves the
// owner, the admins and the members as they were.
bool TLGroupInternal::fetchGroupBansWithError(TLErrorPtr* error) {
    auto e = request(kFetchOccupantAction, [&](XMPPRoom& r) { r.fetchBanListOnly(); });
    if (e) {
        TLSetError(error, e);
        return false;
    }
    return true;
}

// False is also the result when the service answers with no usable owner: roomDidFetchOccupants
// then signals noOwnerListed, and owner_ keeps its former value.
bool TLGroupInternal::fetchGroupOwnerWithError(TLErrorPtr* error) {
    auto e = waitFor(kFetchOccupantAction, [&](Then then) {
        fetchGroupOwner(TLGroupContext::workScope(), std::move(then), std::nullopt);
    });
    TLSetError(error, e);
    return !e;
}

void TLGroupInternal::fetchGroupOwner(const std::optional<XMPPSessionScope>& scope, Then then,
                                      ThenQueue queue) {
    request(
        kFetchOccupantAction, [](XMPPRoom& r) { r.fetchOwnerListOnly(); }, scope, nullptr,
        std::move(then), std::move(queue));
}

TLErrorPtr TLGroupInternal::searchGroup() {
    return request(kSearchAction, [&](XMPPRoom& r) { r.searchRoom(); });
}

// True means that the group does not exist or that this could not be found out: an error, a
// time-out and an answer without a usable "exists" entry all give true. Only a definite "exists"
// gives false, so true is no proof that the address is free.
bool TLGroupInternal::checkIfGroupNotExistence() {
    // Listens to the session only while it asks.
    auto& manager = TLGroupContext::xmppManager();
    // The listener is the one that also serves the room; it may be made here first, as a check
    // needs no room.
    if (!listener_) listener_ = std::make_shared<Listener>(weak_from_this());
    // Added before the question is sent, so that a quick answer finds a listener.
    manager.addDelegate(listener_, groupQueue_);
    const auto scope = TLGroupContext::workScope();
    const auto address = roomAddress();
    // Not a room's request: it takes its turn among those of the room current when it began.
    auto [error, response] =
        TLRequestTurns::waitFor(kCheckExistencyAction, [&](TLRequestTurns::Then then) {
            TLRequestTurns::Request r;
            r.key = kCheckExistencyAction;
            r.send = [&manager, address] {
                manager.checkIfGroupExists(address);
                return true;
            };
            r.scope = scope ? scope->scope : nullptr;
            r.timeout = std::chrono::seconds(kWaitSeconds);
            r.then = std::move(then);
            currentRequests()->submit(std::move(r));
        });
    // Done before the result is looked at, so the listener comes off after an error or a time-out
    // as well.
    manager.removeDelegate(listener_.get());
    if (error || !response) return true;
    auto it = response->find("exists");
    // The pointer form of any_cast gives null for another type where the reference form would
    // throw; null is then treated like a missing entry.
    const bool* exists = it == response->end() ? nullptr : std::any_cast<bool>(&it->second);
    return !exists || !*exists;
}

// --- errors -------------------------------------------------------------------------------------

namespace {

constexpr int64_t kNotAMember = 407;

// A group error's code: the defined condition decides, as the old protocol numbered it (standard
// servers send the condition alone); the "code" attribute only when the error names no condition
// known here. "undefined-condition" names none, and a condition that shares its old number with
// one that ends a membership does not say so itself: both keep the attribute.
int64_t groupErrorCode(const platform::xmpp::stanza::StanzaError& e) {
    // Example: recipient-unavailable shares 404 with item-not-found. Going by the number alone, a
    // failure that may pass would look like a room that is gone, and isPermanentJoinError would
    // give the group up.
    static constexpr std::string_view kNotDeciding[] = {
        "undefined-condition", "redirect", "recipient-unavailable", "remote-server-not-found",
        "subscription-required"};
    int64_t code = e.code;
    if (std::find(std::begin(kNotDeciding), std::end(kNotDeciding), e.condition) ==
        std::end(kNotDeciding)) {
        // Examples: item-not-found sent without a code gives 404, and undefined-condition with
        // code 405 keeps 405. A condition the lookup does not know gives 0 and leaves the
        // attribute's value standing.
        if (int legacy = platform::xmpp::stanza::legacyErrorCode(e.condition)) code = legacy;
    }
    // Translated last, so it applies whether 407 came from the condition or from the attribute;
    // code further on needs to know only 1022.
    return code == kNotAMember ? 1022 : code;
}

}  // namespace

// Has an answer for each kind of failed request: a time-out for no stanza at all, code 0 with an
// empty text for a stanza without an error element, and otherwise the code and text it carries.
// Callers use it only for refusals, so a null result would wrongly read as success.
TLErrorPtr TLGroupInternal::errorWithIQ(const ElementPtr& iq) {
    if (!iq) return TLErrors::serverTimeout();
    auto error = iq->child("error");
    if (!error) return TLError::errorWithCode(int64_t{0}, std::string());
    auto text = error->child("text");
    return TLError::errorWithCode(groupErrorCode(platform::xmpp::stanza::readErrorElement(*error)),
                                  text ? text->compactString() : std::string());
}

// Unlike errorWithIQ it passes null on as null, so a caller that knows of a refusal has to supply
// an error of its own, as xmppRoomDidFailToJoin does.
TLErrorPtr TLGroupInternal::errorWithElement(const ElementPtr& error) {
    if (!error) return nullptr;
    auto e = platform::xmpp::stanza::readErrorElement(*error);
    return TLError::errorWithCode(groupErrorCode(e), e.text);
}

// Tells an ended membership from a failure worth another try; no error at all counts as not
// permanent. It relies on groupErrorCode having settled the number: 407 needs no case, since it
// has become 1022 by then, and code 0 from a bare refusal falls under the default.
bool TLGroupInternal::isPermanentJoinError(const TLErrorPtr& error) {
    if (!error) return false;
    // Gone, forbidden, no such room, not allowed, not a member: the membership is over. Anything
    // else (a time-out, the service's own failure, an error of no known kind) may pass.
    switch (error->signedErrorCode()) {
        case 302:
        case 403:
        case 404:
        case 405:
        case 1022:
            return true;
        default:
            return false;
    }
}
