// The room's life cycle: construction and activation, create and join, leave and destroy, the
// room's presences and messages, and the stream's authentication and disconnection.
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"

#include <algorithm>
#include <cassert>
#include <cctype>

#include "im/Utility/IMCommon/XMPPManager/XMPPReceipt.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/foundation/Log.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using platform::xmpp::Stream;
namespace stanza = platform::xmpp::stanza;
namespace P = XMPPMessagePredicates;

namespace {
// Appended to the request id by newId(), so a destroy request goes out with an id of the form
// "<uuid>_OwnerDestroyRoom".
constexpr const char* kDestroyMarker = "OwnerDestroyRoom";

// Status codes of the room's presences (muc#user).
constexpr int kSelfPresence = 110;
constexpr int kRoomCreated = 201;
// 210 and 303 both mark a presence as my own and as a change of name, so an unavailable presence
// carrying either one is not taken for a leave.
constexpr int kNickAssigned = 210;
constexpr int kNickChanged = 303;
constexpr int kBanned = 301;
constexpr int kKicked = 307;
constexpr int kRemovedByAffiliationChange = 321;
}  // namespace

// The constructor is private, which rules out std::make_shared here. The asserts vanish in builds
// with NDEBUG; the constructor then still accepts a null storage and runs without one.
std::shared_ptr<XMPPRoom> XMPPRoom::create(
    std::shared_ptr<platform::xmpp::MemoryRoomStorage> storage, const Jid& roomJid,
    std::optional<Queue> queue) {
    assert(storage && "storage != nil");
    assert(!roomJid.empty() && "aRoomJID != nil");
    return std::shared_ptr<XMPPRoom>(new XMPPRoom(std::move(storage), roomJid, std::move(queue)));
}

// Members are initialised in the order the header declares them: storage_, roomJID_, roomBare_.
// roomBare_ is computed from roomJID_ and must stay after it. configure() runs before roomJID_ is
// set, but after the base class exists, so moduleQueue() is already usable.
XMPPRoom::XMPPRoom(std::shared_ptr<platform::xmpp::MemoryRoomStorage> storage,
                   const Jid& roomJid, std::optional<Queue> queue)
    : ModuleWithDelegates(std::move(queue)),
      storage_(storage && storage->configure(this, moduleQueue()) ? storage : nullptr),
      roomJID_(roomJid.bareJid()),
      roomBare_(roomJID_.bare()) {
    // `storage` was copied, not moved, into storage_, so the two together tell a refused storage
    // (parameter set, member null) from one that was not given.
    if (storage && !storage_) {
        platform::foundation::logger("xmpp")->error("XMPPRoom.cpp: {} - Unable to configure storage!",
                                                    __func__);
    }
}

XMPPRoom::~XMPPRoom() = default;

bool XMPPRoom::activate(const std::shared_ptr<Stream>& stream) {
    if (!Module::activate(stream)) return false;
    // tracker_ belongs to the module queue, so it is created there. The synchronous call means
    // requests can be tracked by the time activate() returns.
    onQueueSync([&] { tracker_ = std::make_unique<platform::xmpp::IdTracker>(moduleQueue(), stream); });
    // The login name serves as the nickname until a join or nickname change sets another one;
    // without a stored name it is empty.
    std::string nick =
        TLSDKInfoCenter::sharedInstance().loginInfo().string(kTLLoginInfoUsername).value_or("");
    std::lock_guard l(mutex_);
    myNickname_ = nick;
    // If the nickname cannot form a valid resource, the address falls back to the bare room
    // address. preJoinWithNickname() and changeNickname() do the same.
    myRoomJID_ = roomJID_.withResource(nick).value_or(roomJID_);
    return true;
}

// Leaves a joined room and drops the pending requests before the module lets go of the stream.
// Once tracker_ is null, sendTracked() answers new requests with a null reply and didReceiveIq()
// claims nothing.
void XMPPRoom::deactivate() {
    onQueueSync([&] {
        if (isJoined()) leaveRoom();
        if (tracker_) tracker_->removeAll();
        tracker_.reset();
    });
    Module::deactivate();
}

// --- values -----------------------------------------------------------------------------------

Jid XMPPRoom::myRoomJID() const {
    std::lock_guard l(mutex_);
    return myRoomJID_;
}
std::string XMPPRoom::myNickname() const {
    std::lock_guard l(mutex_);
    return myNickname_;
}
std::string XMPPRoom::myAffiliation() const {
    std::lock_guard l(mutex_);
    return myAffiliation_;
}
std::string XMPPRoom::roomSubject() const {
    std::lock_guard l(mutex_);
    return roomSubject_;
}
void XMPPRoom::setRoomSubject(const std::string& v) {
    std::lock_guard l(mutex_);
    roomSubject_ = v;
}
std::string XMPPRoom::roomDescription() const {
    std::lock_guard l(mutex_);
    return roomDescription_;
}
void XMPPRoom::setRoomDescription(const std::string& v) {
    std::lock_guard l(mutex_);
    roomDescription_ = v;
}
std::string XMPPRoom::roomPassword() const {
    std::lock_guard l(mutex_);
    return roomPassword_;
}
void XMPPRoom::setRoomPassword(const std::string& v) {
    std::lock_guard l(mutex_);
    roomPassword_ = v;
}
std::string XMPPRoom::roomName() const {
    std::lock_guard l(mutex_);
    return roomName_;
}
uint16_t XMPPRoom::state() const {
    std::lock_guard l(mutex_);
    return state_;
}
// Swaps kJoining and kJoined and keeps the other bits. With kCreated set, a joining room is 2 + 8
// = 10; true turns that into 2 + 16 = 18, and false turns 18 back into 10.
void XMPPRoom::setIsJoined(bool joined) {
    std::lock_guard l(mutex_);
    if (joined) {
        state_ = static_cast<uint16_t>((state_ & ~kJoining) | kJoined);
    } else {
        state_ = static_cast<uint16_t>((state_ & ~kJoined) | kJoining);
    }
}
// Separate from the kLeaving bit: leaveRoom() sets the bit but not this flag. The flag is what
// makes didReceivePresence() report my unavailable presence as my own leave.
bool XMPPRoom::isLeavingRoom() const {
    std::lock_guard l(mutex_);
    return isLeavingRoom_;
}
void XMPPRoom::setIsLeavingRoom(bool v) {
    std::lock_guard l(mutex_);
    isLeavingRoom_ = v;
}
std::shared_ptr<TLGroupStyleSetting> XMPPRoom::roomSetting() const {
    std::lock_guard l(mutex_);
    return roomSetting_;
}
void XMPPRoom::setRoomSetting(std::shared_ptr<TLGroupStyleSetting> v) {
    std::lock_guard l(mutex_);
    roomSetting_ = std::move(v);
}
int64_t XMPPRoom::roomOccupantsCount() const {
    std::lock_guard l(mutex_);
    return roomOccupantsCount_;
}
void XMPPRoom::setRoomOccupantsCount(int64_t v) {
    std::lock_guard l(mutex_);
    roomOccupantsCount_ = v;
}
int64_t XMPPRoom::roomOnlineOccupantsCount() const {
    std::lock_guard l(mutex_);
    return roomOnlineOccupantsCount_;
}
void XMPPRoom::setRoomOnlineOccupantsCount(int64_t v) {
    std::lock_guard l(mutex_);
    roomOnlineOccupantsCount_ = v;
}
// Returns a copy made under the lock, so a caller can iterate over it while another thread
// replaces the list.
std::vector<XMPPRoomOccupantTalvane> XMPPRoom::allMembers() const {
    std::lock_guard l(mutex_);
    return allMembers_;
}
void XMPPRoom::setAllMembers(std::vector<XMPPRoomOccupantTalvane> members) {
    std::lock_guard l(mutex_);
    allMembers_ = std::move(members);
}
void XMPPRoom::setGroupInternal(const std::shared_ptr<XMPPRoomDelegate>& owner) {
    std::lock_guard l(mutex_);
    groupInternal_ = owner;
}

// --- helpers ------------------------------------------------------------------------------------

std::string XMPPRoom::newId(const std::string& marker) const {
    std::string id = Stream::generateUuid();
    // With the marker "x" the id is "<uuid>_x"; without one it is the bare uuid.
    return marker.empty() ? id : id + "_" + marker;
}

void XMPPRoom::send(const ElementPtr& stanza) {
    auto s = stream();
    // Without a stream the stanza is dropped silently; callers get no sign of it.
    if (!s) return;
    if (connection_ != 0) {
        s->send(stanza, connection_);
    } else {
        s->send(stanza);
    }
}

// Gets its result through `handler`, which receives the reply or null. The queue's tracker_ is
// read without a lock, so this must run on the module queue.
void XMPPRoom::sendTracked(const ElementPtr& iq, platform::xmpp::IdTracker::Handler handler) {
    auto s = stream();
    if (!tracker_ || !s) {
        // Not active: the request cannot go out; it fails as one without reply would.
        moduleQueue().async([handler] { handler(nullptr); });
        return;
    }
    // Registering comes first because a reply that arrived before the id was known would find no
    // handler in didReceiveIq().
    tracker_->add(iq, std::move(handler), kRequestTimeout);
    send(iq);
}

// Also clears kCreated and kLeaving, so preJoinWithNickname() accepts a new join afterwards. The
// nickname, my room address and the leaving and destroying flags are left as they are.
void XMPPRoom::clearState() {
    std::lock_guard l(mutex_);
    state_ = kNone;
    myAffiliation_.clear();
}

// Decides in three steps, cheapest first: identical text, then an ASCII comparison ignoring case,
// then a parsed address. For the room "room", a sender "room/bob" matches at once, "ROOM/bob" goes
// on to the parsed comparison, and "lobby/bob" is refused without parsing.
bool XMPPRoom::isFromRoom(const Element& stanza) const {
    // Every room on the stream sees every stanza: compare the text first, and prepare the address
    // only when it could still name this room in another spelling.
    auto text = stanza.attribute("from");
    if (!text) return false;
    // Without a slash find() yields npos, and substr() then keeps the whole text. The view points
    // into `text`, which must outlive it.
    std::string_view bare = std::string_view(*text).substr(0, text->find('/'));
    if (bare == roomBare_) return true;
    bool ascii = std::all_of(bare.begin(), bare.end(), [](unsigned char c) { return c < 0x80; });
    // Only pure ASCII text can be ruled out here. Normalising other characters may change their
    // spelling and length, so such addresses always go on to the parsed comparison.
    if (ascii && (bare.size() != roomBare_.size() ||
                  !std::equal(bare.begin(), bare.end(), roomBare_.begin(), [](char a, char b) {
                      // The cast to unsigned char is required: std::tolower is undefined for
                      // negative values, which a plain char can hold.
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                  }))) {
        return false;
    }
    auto from = stanza::from(stanza);
    return from && from->equalsBare(roomJID_);
}

// A full address names an occupant, and then the message must be a groupchat message with a body.
// For the bare room address a body is enough, whatever the message type.
bool XMPPRoom::isChatMessage(const Element& message, const Jid& sender) const {
    if (sender.isFull()) return P::isGroupChatMessageWithBody(message);
    return stanza::hasBody(message);
}

// An absent value leaves its attribute out altogether instead of writing an empty one.
ElementPtr XMPPRoom::itemWithAffiliation(const std::optional<std::string>& affiliation,
                                         const std::optional<Jid>& jid) {
    auto item = Element::make("item");
    if (affiliation) item->setAttribute("affiliation", *affiliation);
    if (jid) item->setAttribute("jid", jid->full());
    return item;
}

ElementPtr XMPPRoom::itemWithRole(const std::optional<std::string>& role,
                                  const std::optional<Jid>& jid) {
    auto item = Element::make("item");
    if (role) item->setAttribute("role", *role);
    if (jid) item->setAttribute("jid", jid->full());
    return item;
}

// Names the occupant by nickname rather than by address, for role changes where only the nickname
// is at hand.
ElementPtr XMPPRoom::itemWithRole(const std::string& role, const std::string& nickname) {
    auto item = Element::make("item");
    item->setAttribute("role", role);
    item->setAttribute("nick", nickname);
    return item;
}

// --- joining and leaving ------------------------------------------------------------------------

bool XMPPRoom::preJoinWithNickname(const std::string& nickname) {
    std::lock_guard l(mutex_);
    // kLeaving alone does not block a new join: 32 & ~32 is 0. kCreated does block one: a created
    // room that is being left holds 2 + 32 = 34, which leaves 2, so it must wait until
    // clearState() has run.
    if ((state_ & ~kLeaving) != 0) {
        platform::foundation::logger("xmpp")->warn(
            "XMPPRoom.cpp[{}] - Cannot create/join room when already creating/joining/joined",
            roomJID_.bare());
        return false;
    }
    myNickname_ = nickname;
    myRoomJID_ = roomJID_.withResource(nickname).value_or(roomJID_);
    return true;
}

// Creation is a join with no history or password and with the "create" child in place of "join".
void XMPPRoom::createRoomUsingNickname(const std::string& nickname) {
    joinRoomUsingNickname(nickname, nullptr, std::nullopt, true);
}

void XMPPRoom::joinRoomUsingNickname(const std::string& nickname, const ElementPtr& history,
                                     bool isCreate) {
    joinRoomUsingNickname(nickname, history, std::nullopt, isCreate);
}

void XMPPRoom::joinRoomUsingNickname(const std::string& nickname, const ElementPtr& history,
                                     const std::optional<std::string>& password, bool isCreate) {
    // The check, the state change and the sending run as one block on the module queue. On a
    // serial queue a second join queued right behind finds kJoining set and ends at the check. The
    // arguments are copied and `self` keeps the room alive until the block runs.
    onQueueAsync([self = self(), nickname, history, password, isCreate] {
        if (!self->preJoinWithNickname(nickname)) return;
        auto presence = Element::make("presence");
        presence->setAttribute("to", self->myRoomJID().full());
        auto x = presence->addChild("x", mucns::kMuc);
        // A copy goes into the presence, so the caller's element is not tied to this stanza.
        if (history) x->addChild(history->copy());
        if (password) x->addChild("password", {}, *password);
        // didReceivePresence() looks for the "join" child in an error presence to recognise a
        // failed join.
        presence->addChild(isCreate ? "create" : "join", mucns::kMuc);
        {
            std::lock_guard l(self->mutex_);
            // Set before sending, because the answering presence counts as a completed join only
            // while kJoining is set.
            self->state_ = static_cast<uint16_t>(self->state_ | kJoining);
            // A join without a password also forgets the one stored earlier.
            self->roomPassword_ = password.value_or("");
        }
        self->send(presence);
    });
}

// Only asks to leave: delegates hear of it when the room answers with my unavailable presence.
// Until then a joined room goes from 16 to 32, and isJoined() is already false.
void XMPPRoom::leaveRoom() {
    onQueueAsync([self = self()] {
        auto presence = Element::make("presence");
        presence->setAttribute("to", self->myRoomJID().full());
        presence->setAttribute("type", "unavailable");
        self->send(presence);
        std::lock_guard l(self->mutex_);
        self->state_ = static_cast<uint16_t>((self->state_ & ~(kJoining | kJoined)) | kLeaving);
    });
}

void XMPPRoom::destroyRoom() {
    onQueueAsync([self = self()] {
        {
            std::lock_guard l(self->mutex_);
            // Set before the request goes out, since the room's closing presence may arrive ahead
            // of the reply and needs the flag to be reported as destroyed by me.
            self->isDestroyingChatroom_ = true;
        }
        auto iq = stanza::makeIq("set", self->roomJID_.bare(), self->newId(kDestroyMarker));
        iq->addChild("query", mucns::kOwner)->addChild("destroy");
        // The weak reference keeps a pending request from holding the room alive until its reply
        // or timeout.
        self->sendTracked(iq, [w = std::weak_ptr(self)](const ElementPtr& reply) {
            if (auto s = w.lock()) s->handleDestroyResponse(reply);
        });
    });
}

// Reports only the outcome of the request. A null reply, from a timeout or an inactive room,
// counts as a failure. The room state is cleared elsewhere, when the closing presence arrives.
void XMPPRoom::handleDestroyResponse(const ElementPtr& reply) {
    if (reply && stanza::isResult(*reply)) {
        // Capturing `self` keeps the room alive until the delegates' queues have run the callback,
        // which uses *this.
        tell([this, self = self(), reply](XMPPRoomDelegate& d) { d.xmppRoomDidDestroy(*this, reply); });
    } else {
        tell([this, self = self(), reply](XMPPRoomDelegate& d) { d.xmppRoomDidNotDestroy(*this, reply); });
    }
}

// Takes the new name at once, before the room has agreed. The address is copied under the same
// lock, so each presence carries the name of its own call even if another change follows. My next
// available presence overwrites both values with what the room assigned.
void XMPPRoom::changeNickname(const std::string& nickname) {
    Jid to;
    {
        std::lock_guard l(mutex_);
        myNickname_ = nickname;
        myRoomJID_ = roomJID_.withResource(nickname).value_or(roomJID_);
        to = myRoomJID_;
    }
    auto presence = Element::make("presence");
    presence->setAttribute("to", to.full());
    onQueueAsync([self = self(), presence] { self->send(presence); });
}

// The element is changed on the caller's thread and then shared with the queue, not copied, so the
// caller should not modify it afterwards. Storage learns of the message through didSendMessage(),
// not here.
void XMPPRoom::sendMessage(const ElementPtr& message) {
    if (!message) return;
    message->setAttribute("to", roomJID_.bare());
    message->setAttribute("type", "groupchat");
    onQueueAsync([self = self(), message] { self->send(message); });
}

void XMPPRoom::sendMessageWithBody(const std::string& body) {
    if (body.empty()) return;
    auto m = Element::make("message");
    m->addChild("body", {}, body);
    sendMessage(m);
}

// --- stream events ------------------------------------------------------------------------------

void XMPPRoom::didReceivePresence(Stream&, const ElementPtr& presence) {
    if (!presence || !isFromRoom(*presence)) return;
    // The stream drops what names no readable sender; a stanza handed over another way may not.
    auto from = stanza::from(*presence);
    if (!from) return;
    const Jid sender = *from;
    // Storage sees presences of every type, errors included, before they are sorted below.
    if (storage_) storage_->handlePresence(*presence);

    auto x = presence->child("x", mucns::kUser);
    std::string type = stanza::presenceType(*presence);
    bool isDestroy = false;
    if (type == "unavailable" && x) {
        auto item = x->child("item");
        // An unavailable presence means destruction only if the item has lost both affiliation and
        // role and a "destroy" child is present.
        isDestroy = item && item->attributeOr("affiliation") == "none" &&
                    item->attributeOr("role") == "none" && x->hasChild("destroy");
    }
    bool mine = false, created = false, nickChange = false, removed = false;
    if (x) {
        // Read once before the loop, so all status codes of one presence are judged by the same
        // value.
        bool leaving = isLeavingRoom();
        for (const auto& status : x->children("status")) {
            switch (status->attributeInt("code", 0)) {
                case kSelfPresence:
                    mine = true;
                    break;
                case kRoomCreated:
                    mine = created = true;
                    break;
                case kNickAssigned:
                case kNickChanged:
                    mine = nickChange = true;
                    break;
                case kBanned:
                case kKicked:
                case kRemovedByAffiliationChange:
                    if (!leaving) removed = true;
                    break;
                default:
                    break;
            }
        }
    }
    // Fallback for a presence without a self status: the nickname decides. myNickname() takes
    // mutex_, which is not recursive, so the lock must not be held here.
    if (!mine) mine = sender.resource() == myNickname();

    if (type == "error") {
        if (presence->hasChild("join") || presence->hasChild("join", mucns::kMuc)) {
            clearState();
            auto error = presence->child("error");
            tell([this, self = self(), error](XMPPRoomDelegate& d) {
                d.xmppRoomDidFailToJoinWithElement(*this, error);
            });
        }
        return;
    }
    // Runs ahead of the join handling, so delegates hear of the creation before the join. For a
    // joining room the state goes from 8 to 10 here and to 18 below.
    if (created) {
        {
            std::lock_guard l(mutex_);
            state_ = static_cast<uint16_t>(state_ | kCreated);
        }
        tell([this, self = self()](XMPPRoomDelegate& d) { d.xmppRoomDidCreate(*this); });
    }
    if (!mine) {
        if (type == "available") {
            tell([this, self = self(), sender, presence](XMPPRoomDelegate& d) {
                d.xmppRoomOccupantDidJoin(*this, sender, presence);
            });
        } else if (type == "unavailable") {
            tell([this, self = self(), sender, presence](XMPPRoomDelegate& d) {
                d.xmppRoomOccupantDidLeave(*this, sender, presence);
            });
        }
        return;
    }
    if (type == "available") {
        bool joinedNow = false;
        std::string nick;
        auto item = x ? x->child("item") : nullptr;
        {
            std::lock_guard l(mutex_);
            // The room's version of my address wins over the requested one, since the service may
            // have assigned another nickname.
            myRoomJID_ = sender;
            myNickname_ = sender.resource();
            myAffiliation_ = item ? item->attributeOr("affiliation") : std::string();
            nick = myNickname_;
            // Only the first available presence after a join request reports success; later ones
            // just refresh my address, nickname and affiliation.
            if (state_ & kJoining) {
                state_ = static_cast<uint16_t>((state_ & ~kJoining) | kJoined);
                joinedNow = true;
            }
        }
        // Storage and delegates are called after the lock is released, because a callback may use
        // accessors that take mutex_ themselves.
        if (joinedNow) {
            if (storage_) storage_->handleDidJoinRoom(nick);
            tell([this, self = self()](XMPPRoomDelegate& d) {
                d.xmppRoomDidSucceedToJoinWithElement(*this);
            });
        }
        return;
    }
    if (type != "unavailable" || nickChange) return;
    clearState();
    if (storage_) storage_->handleDidLeaveRoom();
    // 0 means that nothing explains the absence; the state is cleared all the same, but delegates
    // are not told.
    int32_t reason = 0;
    {
        std::lock_guard l(mutex_);
        // Destruction outranks the other reasons. Code 307 with isLeavingRoom_ unset gives
        // Removed; with the flag set, `removed` stayed false and the result is OwnLeave.
        if (removed && !isDestroy) {
            reason = XMPPRoomLeaveReasonRemoved;
        } else if (isDestroy) {
            reason = isDestroyingChatroom_ ? XMPPRoomLeaveReasonDestroyedByMe
                                           : XMPPRoomLeaveReasonDestroyedByOther;
            isDestroyingChatroom_ = false;
        } else if (isLeavingRoom_) {
            isLeavingRoom_ = false;
            reason = XMPPRoomLeaveReasonOwnLeave;
        }
    }
    if (reason != 0) {
        tell([this, self = self(), reason](XMPPRoomDelegate& d) { d.xmppRoomDidLeave(*this, reason); });
    }
}

void XMPPRoom::didReceiveMessage(Stream&, const ElementPtr& message) {
    if (!message || !isFromRoom(*message)) return;
    auto from = stanza::from(*message);
    if (!from) return;
    const Jid sender = *from;
    // The order matters: a message taken as a subject change or a refused change ends there and
    // reaches neither storage nor the message callback.
    if (P::isGroupChatMessageWithSubject(*message)) {
        setRoomSubject(stanza::subject(*message));
        tell([this, self = self(), message](XMPPRoomDelegate& d) {
            d.xmppRoomDidChangeSubject(*this, message);
        });
    } else if (P::isGroupChatChangeRoomSubjectErrorMessage(*message)) {
        {
            std::lock_guard l(mutex_);
            // Undoes the subject of a refused change by going back to the value saved before it.
            roomSubject_ = prevRoomSubject_;
        }
        tell([this, self = self(), message](XMPPRoomDelegate& d) {
            d.xmppRoomDidNotChangeSubject(*this, message);
        });
    } else if (isChatMessage(*message, sender)) {
        if (storage_) storage_->handleIncomingMessage(*message);
        tell([this, self = self(), message, sender](XMPPRoomDelegate& d) {
            d.xmppRoomDidReceiveMessage(*this, message, sender);
        });
    }
}

// Returns true only if the tracker claims the reply. Requests of type "get" or "set" are never
// claimed here, and neither is anything while the room is inactive.
bool XMPPRoom::didReceiveIq(Stream&, const ElementPtr& iq) {
    if (!iq || !tracker_) return false;
    auto type = stanza::type(*iq);
    if (type != "result" && type != "error") return false;
    return tracker_->invoke(iq);
}

// Records outgoing chat messages once the stream reports them. sendMessage() addresses the bare
// room, so for its messages a body is enough to be stored.
void XMPPRoom::didSendMessage(Stream&, const ElementPtr& message) {
    if (!message || !storage_) return;
    auto to = stanza::to(*message);
    if (!to || !to->equalsBare(roomJID_)) return;
    if (isChatMessage(*message, *to)) storage_->handleOutgoingMessage(*message);
}

// A newly authenticated session is in no room yet, so the earlier join state no longer holds.
// Joining again is left to the owner, who is called outside the lock so that it can call back into
// the room.
void XMPPRoom::didAuthenticate(Stream&) {
    clearState();
    std::shared_ptr<XMPPRoomDelegate> owner;
    {
        std::lock_guard l(mutex_);
        owner = groupInternal_.lock();
    }
    if (owner) owner->xmppRoomDidAuthenticate(*this);
}

// Storage is told that the room was left, but delegates get no leave callback for a lost
// connection.
void XMPPRoom::didDisconnect(Stream&, const std::optional<platform::xmpp::Error>&) {
    clearState();
    if (storage_) storage_->handleDidLeaveRoom();
}
