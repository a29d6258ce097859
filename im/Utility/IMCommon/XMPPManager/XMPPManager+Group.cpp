// The session's group service: room lists through the multi-user service module, the service's
// own group notices, the events of received invitations, declines, applications, their answers and
// removal notices, and the room existence check.
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
namespace stanza = platform::xmpp::stanza;

namespace {

using Text = std::optional<std::string>;

// Accepts a null element, so a lookup can be chained onto a child that may be missing:
// attributeOf(invite, "from") gives no value when there is no invite.
Text attributeOf(const ElementPtr& e, const char* name) {
    if (!e) return std::nullopt;
    return e->attribute(name);
}

// Drops the resource, so "ann@host/phone" becomes "ann@host". An address that doesn't parse is
// returned unchanged rather than lost, so a result isn't proof of a well-formed address.
Text bareOf(const Text& address) {
    if (!address) return std::nullopt;
    auto jid = Jid::parse(*address);
    return jid ? jid->bare() : *address;
}

// No value means there was no element or it had no reason child. Callers that need a plain string
// turn that into "" themselves.
Text reasonOf(const ElementPtr& e) {
    if (!e) return std::nullopt;
    auto reason = e->child("reason");
    if (!reason) return std::nullopt;
    return reason->text();
}

ElementPtr userX(const ElementPtr& message) {
    return message ? message->child("x", mucns::kUser) : nullptr;
}

// Gives one entry per room in the order received. A room without an address keeps its place with
// an empty groupJid, so receivers must be ready for that.
XMPPDelegateGroup::GroupInfos groupInfos(const XMPPMUCDelegate::RoomList& rooms,
                                         bool withDescription) {
    XMPPDelegateGroup::GroupInfos out;
    for (const auto& room : rooms) {
        auto info = std::make_shared<XMPPGroupRoughInfo>();
        info->groupJid = room->roomJid ? room->roomJid->bare() : std::string();
        info->groupSubject = room->roomSubject.value_or("");
        // When descriptions aren't asked for, the field keeps its default instead of being filled
        // with a value that would look fetched.
        if (withDescription) info->groupDescription = room->roomDescription.value_or("");
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace

// Receives the multi-user service module's events on "xmpp_queue" and passes them on.
class XMPPManager::GroupListener : public XMPPMUCDelegate {
  public:
    explicit GroupListener(XMPPManager* m) : m_(m) {}

    // Handles both invitation forms and reduces them to the same three values: room, inviter and
    // text. The sender's address means the room in one form and the inviter in the other, so the
    // form has to be settled before the address is used.
    void xmppMUCDidReceiveInvitation(XMPPMUC& module, const std::optional<Jid>& from,
                                     const ElementPtr& message) override {
        // The scope does two jobs: without one the event is dropped, and with one it travels to
        // the delegates, tying their follow-up work to the session the event came from.
        const auto work = m_->scopeOfEventOn(module);
        if (!work) return;
        auto invite = userX(message) ? userX(message)->child("invite") : nullptr;
        auto direct = message ? message->child("x", mucns::kConference) : nullptr;
        Text roomText, inviter, text;
        // An invite element wins even if a conference element is also there. With neither, the
        // message still counts as mediated: the room is the sender's address, and inviter and text
        // stay without a value. Only a conference element on its own makes it direct.
        bool mediated = invite != nullptr || !direct;
        if (mediated) {
            // Through the room: the room sends it and names the inviter inside.
            roomText = from ? Text(from->bare()) : std::nullopt;
            inviter = bareOf(attributeOf(invite, "from"));
            text = reasonOf(invite);
        } else {
            // Straight from the inviter's account, naming the room inside.
            roomText = bareOf(attributeOf(direct, "jid"));
            inviter = from ? Text(from->bare()) : std::nullopt;
            text = attributeOf(direct, "reason");
        }
        auto error = XMPPManager::errorWithXMPPMessage(message);
        // Everything is captured by value, so the closure doesn't refer to the from and message
        // parameters after this method returns.
        m_->notify([m = m_, roomText, inviter, text, error, mediated, work](XMPPDelegate& d) {
            d.xmppDidReceiveGroupInvitationFrom(*m, roomText, inviter, text, error, mediated, work);
        });
    }
    // A message without a decline element is still reported, with invitee and reason missing; the
    // answers to applications below return early in that case. Delegates get no scope here, only
    // the check that the module belongs to the current session.
    void xmppMUCDidReceiveInvitationDecline(XMPPMUC& module, const std::optional<Jid>& room,
                                            const ElementPtr& message) override {
        if (!m_->isFromCurrentSession(module)) return;
        auto decline = userX(message) ? userX(message)->child("decline") : nullptr;
        Text roomText = room ? Text(room->bare()) : std::nullopt;
        Text invitee = bareOf(attributeOf(decline, "from"));
        Text reason = reasonOf(decline);
        auto error = XMPPManager::errorWithXMPPMessage(message);
        m_->notify([m = m_, roomText, invitee, reason, error](XMPPDelegate& d) {
            d.xmppDidReceiveGroupRejectFrom(*m, roomText, invitee, reason, error);
        });
    }
    // The applicant is the sender of the message, while the room is named inside the apply
    // element, because an application is addressed to a person and not to the room. The room is
    // passed on as written, without being cut to its bare form.
    void xmppMUCDidReceiveApplyJoinGroup(XMPPMUC& module, const ElementPtr& message) override {
        if (!m_->isFromCurrentSession(module)) return;
        auto apply = userX(message) ? userX(message)->child("apply") : nullptr;
        if (!apply) return;
        Text room = attributeOf(apply, "to");
        Text sender = bareOf(attributeOf(message, "from"));
        Text groupname = attributeOf(apply, "toNick");
        std::string reason = reasonOf(apply).value_or("");
        auto error = XMPPManager::errorWithXMPPMessage(message);
        m_->notify([m = m_, room, sender, groupname, reason, error](XMPPDelegate& d) {
            d.xmppDidReceiveApplyJoinGroup(*m, room, sender, groupname, reason, error);
        });
    }
    // Reads what rejectApplyJoinGroup writes: "from" is the account that refused and "fromNick"
    // the group's name. The decline's type attribute isn't read here, so it is the choice of
    // callback that tells a refusal from a removal.
    void xmppMUCDidReceiveRejectApplyJoinGroup(XMPPMUC& module,
                                               const ElementPtr& message) override {
        if (!m_->isFromCurrentSession(module)) return;
        auto decline = userX(message) ? userX(message)->child("decline") : nullptr;
        if (!decline) return;
        Text owner = attributeOf(decline, "from");
        Text groupname = attributeOf(decline, "fromNick");
        std::string reason = reasonOf(decline).value_or("");
        auto error = XMPPManager::errorWithXMPPMessage(message);
        m_->notify([m = m_, owner, groupname, reason, error](XMPPDelegate& d) {
            d.xmppDidReceiveRejectApplyJoinGroupFrom(*m, owner, groupname, reason, error);
        });
    }
    // Counterpart of acceptApplyJoinGroup: "to" names the room that was applied for and "from" the
    // account that accepted. The message's own sender is passed separately, in bare form.
    void xmppMUCDidReceiveAcceptApplyJoinGroup(XMPPMUC& module,
                                               const ElementPtr& message) override {
        const auto work = m_->scopeOfEventOn(module);
        if (!work) return;
        auto accept = userX(message) ? userX(message)->child("accept") : nullptr;
        if (!accept) return;
        Text room = attributeOf(accept, "to");
        Text from = attributeOf(accept, "from");
        Text groupname = attributeOf(accept, "fromNick");
        Text sender = bareOf(attributeOf(message, "from"));
        auto error = XMPPManager::errorWithXMPPMessage(message);
        m_->notify([m = m_, room, from, groupname, error, sender, work](XMPPDelegate& d) {
            d.xmppDidReceiveAcceptApplyJoinGroup(*m, room, from, groupname, error, sender, work);
        });
    }
    // Counterpart of kickVisitorFromGroup. Here the decline's "from" holds the room, whereas in a
    // refused application the same attribute holds a person; mixing the two up would report a
    // user's address as the group.
    void xmppMUCDidReceiveBeKickFromGroup(XMPPMUC& module, const ElementPtr& message) override {
        const auto work = m_->scopeOfEventOn(module);
        if (!work) return;
        auto decline = userX(message) ? userX(message)->child("decline") : nullptr;
        if (!decline) return;
        Text room = attributeOf(decline, "from");
        Text sender = bareOf(attributeOf(message, "from"));
        Text groupname = attributeOf(decline, "fromNick");
        auto error = XMPPManager::errorWithXMPPMessage(message);
        m_->notify([m = m_, room, sender, groupname, error, work](XMPPDelegate& d) {
            d.xmppDidReceiveBeKickFromGroup(*m, room, sender, groupname, error, work);
        });
    }
    // This callback and the next one feed a single delegate method and differ only in the final
    // flag. A missing room is reported as an empty string.
    void xmppMUCDidCheckRoomExistency(XMPPMUC& module, const std::optional<Jid>& room,
                                      const ElementPtr&) override {
        if (!m_->isFromCurrentSession(module)) return;
        std::string r = room ? room->bare() : std::string();
        m_->notify([m = m_, r](XMPPDelegate& d) { d.xmppDidCheckIfGroupExists(*m, r, true); });
    }
    void xmppMUCDidNotCheckRoomExistency(XMPPMUC& module, const std::optional<Jid>& room,
                                         const ElementPtr&) override {
        if (!m_->isFromCurrentSession(module)) return;
        std::string r = room ? room->bare() : std::string();
        m_->notify([m = m_, r](XMPPDelegate& d) { d.xmppDidCheckIfGroupExists(*m, r, false); });
    }
    // The request number is handed back untouched, so the caller of fetchMyGroupsList can match
    // the answer to its question. Descriptions are included here, unlike in the public list.
    void xmppMUCDidAnswerMyRoomsList(XMPPMUC& module, uint64_t request,
                                     const RoomList& rooms) override {
        const auto work = m_->scopeOfEventOn(module);
        if (!work) return;
        auto infos = groupInfos(rooms, true);
        m_->notify([m = m_, request, infos, work](XMPPDelegate& d) {
            d.xmppDidAnswerMyGroupsList(*m, request, infos, work);
        });
    }
    // Public lists carry no request number, so an answer can't be matched to one particular call
    // of fetchAllPublicGroups.
    void xmppMUCDidFetchAllPublicRoomList(XMPPMUC& module, const RoomList& rooms) override {
        if (!m_->isFromCurrentSession(module)) return;
        auto infos = groupInfos(rooms, false);
        m_->notify([m = m_, infos](XMPPDelegate& d) { d.xmppDidFetchAllPublicGroups(*m, infos); });
    }
    void xmppMUCDidSayMembership(XMPPMUC& module, uint64_t request, const Jid& room,
                                 XMPPRoomMembership membership) override {
        const auto work = m_->scopeOfEventOn(module);
        if (!work) return;
        // Inside the closure, room is the bare address as a string, not the Jid reference of the
        // parameter, which may be gone by the time the closure runs.
        m_->notify([m = m_, request, room = room.bare(), membership, work](XMPPDelegate& d) {
            d.xmppDidSayGroupMembership(*m, request, room, membership, work);
        });
    }
    // Delivers through the same delegate method as the fallback in fetchGroupMemberships, so
    // delegates handle both outcomes in one place.
    void xmppMUCDidAnswerMemberships(XMPPMUC& module, uint64_t request,
                                     const Memberships& found) override {
        const auto work = m_->scopeOfEventOn(module);
        if (!work) return;
        m_->notify([m = m_, request, found, work](XMPPDelegate& d) {
            d.xmppDidAnswerGroupMemberships(*m, request, found, work);
        });
    }

  private:
    // Not owned: the manager must outlive this listener and the closures it hands to notify, since
    // they copy this pointer.
    XMPPManager* m_;
};

std::shared_ptr<XMPPMUCDelegate> XMPPManager::makeGroupListener() {
    return std::make_shared<GroupListener>(this);
}

// Returns a copy taken under the lock, so the module stays alive for the caller even if the
// manager replaces its own pointer meanwhile. Take it once and use that copy; two calls may give
// different modules.
std::shared_ptr<XMPPMUC> XMPPManager::xmppMuc() const {
    std::lock_guard l(streamLock_);
    return xmppMuc_;
}

std::shared_ptr<platform::xmpp::Capabilities> XMPPManager::xmppCapabilities() const {
    std::lock_guard l(streamLock_);
    return xmppCapabilities_;
}

// The answer arrives later through xmppMUCDidAnswerMyRoomsList. Without a module nothing is asked,
// and this method notifies no one.
void XMPPManager::fetchMyGroupsList(uint64_t request) {
    if (auto muc = xmppMuc()) muc->fetchMyRoomsList(request);
}

void XMPPManager::fetchAllPublicGroups() {
    if (auto muc = xmppMuc()) muc->fetchAllPublicRoomList();
}

// With a module the answer comes through xmppMUCDidAnswerMemberships; without one the delegates
// are told straight from here, under the same request number.
void XMPPManager::fetchGroupMemberships(const std::vector<std::string>& rooms, uint64_t request) {
    std::vector<Jid> jids;
    for (const auto& room : rooms) {
        // Addresses that don't parse are left out of the question, and the rest are cut to their
        // bare form.
        if (auto jid = Jid::parse(room)) jids.push_back(jid->bareJid());
    }
    if (auto muc = xmppMuc()) {
        muc->fetchMemberships(jids, request);
        return;
    }
    // Without the module nothing can be asked: every room stays unknown.
    XMPPDelegateGroup::GroupMemberships unknown;
    // Keys are the strings as the caller passed them, so a room listed twice gives one entry.
    for (const auto& room : rooms) unknown[room] = XMPPRoomMembership::Unknown;
    notify([m = this, request, unknown, work = workScope()](XMPPDelegate& d) {
        d.xmppDidAnswerGroupMemberships(*m, request, unknown, work);
    });
}

// Decides whether a presence means the account has lost its place in a room. An unavailable
// presence with codes 110 and 307 gives Removed; with 110 alone it is an ordinary departure and
// gives no value; with 307 alone, about another occupant, it also gives none.
std::optional<XMPPRoomMembershipEnd> XMPPManager::membershipEndOf(const Element& presence) const {
    if (stanza::presenceType(presence) != "unavailable") return std::nullopt;
    auto from = stanza::from(presence);
    auto x = presence.child("x", mucns::kUser);
    if (!from || !x || !isFromGroupService(from)) return std::nullopt;
    bool self = false, removed = false;
    for (const auto& status : x->children("status")) {
        // A status without a code reads as 0, which matches no case and is passed over.
        switch (status->attributeInt("code", 0)) {
            case 110:  // the presence is about the account's own occupant
                self = true;
                break;
            case 301:  // banned
            case 307:  // kicked
            case 321:  // taken from the members
                removed = true;
                break;
            default:
                break;
        }
    }
    // Code 110 isn't required: the occupant address can also show that the presence is the
    // account's own. Without this test, another member being kicked would look like the end of
    // this account's membership.
    if (!self && !isOwnOccupant(*from)) return std::nullopt;
    // Tested before the removal codes, so a destroyed room is reported as Destroyed even when such
    // a code comes with it.
    if (x->hasChild("destroy")) return XMPPRoomMembershipEnd::Destroyed;
    if (removed) return XMPPRoomMembershipEnd::Removed;
    return std::nullopt;
}

void XMPPManager::xmppStreamDidReceivePresence(uint64_t ticket, const ElementPtr& presence) {
    const auto end = presence ? membershipEndOf(*presence) : std::nullopt;
    if (!end) return;
    // Heard on "xmpp_queue" in the stream's order, with the scope of the connection it came on
    // (a session set up since is not the presence's).
    auto work = workScope();
    // The scope is the current one, while the ticket belongs to the connection that delivered the
    // presence. If the presence came on ticket 4 and the scope now holds 5, it is dropped, so an
    // old connection can't end a membership in the new session.
    if (!work || work->ticket != ticket) return;
    // The sender can be dereferenced without a test because membershipEndOf gives a value only
    // when the presence has one.
    notify([m = this, room = stanza::from(*presence)->bare(), end = *end, work](XMPPDelegate& d) {
        d.xmppDidEndGroupMembership(*m, room, end, work);
    });
}

// The outcome arrives through one of the two existence callbacks above. With no module, or an
// address that doesn't parse, no check is started.
void XMPPManager::checkIfGroupExists(const std::string& room) {
    auto muc = xmppMuc();
    auto jid = Jid::parse(room);
    if (muc && jid) muc->checkRoomExistency(jid->bareJid());
}

// Builds the shared frame of the notices sent straight to a person. The x element is already
// attached when it is returned, so what the caller adds to it becomes part of the message. The x
// pointer must not be null, as it is written without a test.
ElementPtr XMPPManager::groupNoticeFromMe(const std::string& to, ElementPtr* x) const {
    auto m = Element::make("message");
    m->setAttribute("to", to);
    if (auto s = xmppStream()) m->setAttribute("from", s->myJid().full());
    m->setAttribute("id", platform::xmpp::Stream::generateUuid());
    *x = m->addChild("x", mucns::kUser);
    return m;
}

// Goes to the room, not to the inviter: in the multi-user chat protocol the room passes the
// decline on to the person named in its "to". That is why it doesn't use groupNoticeFromMe, whose
// notices go directly to a user.
void XMPPManager::rejectInvitationForGroup(const std::string& room, const std::string& inviter,
                                           const std::string& reason) {
    auto s = xmppStream();
    if (!s) return;
    auto m = Element::make("message");
    m->setAttribute("to", room);
    auto decline = m->addChild("x", mucns::kUser)->addChild("decline");
    decline->setAttribute("to", inviter);
    decline->addChild("reason", {}, reason);
    s->send(m);
}

// Sent directly to the applicant, so the message's own address can't tell which group is meant;
// the decline's "to" and "fromNick" carry the room and its name.
void XMPPManager::rejectApplyJoinGroup(const std::string& room, const std::string& groupname,
                                       const std::string& applicant, const std::string& reason) {
    auto s = xmppStream();
    if (!s) return;
    ElementPtr x;
    auto m = groupNoticeFromMe(applicant, &x);
    auto decline = x->addChild("decline");
    decline->setAttribute("to", room);
    decline->setAttribute("from", s->myJid().bare());
    decline->setAttribute("fromNick", groupname);
    // Refusals and removals both travel as a decline element; this value sets them apart from the
    // "beKick" that kickVisitorFromGroup writes.
    decline->setAttribute("type", "apply");
    decline->addChild("reason", {}, reason);
    s->send(m);
}

// Laid out like the refusal, but the element's name alone carries the answer, so no type attribute
// is needed.
void XMPPManager::acceptApplyJoinGroup(const std::string& room, const std::string& groupname,
                                       const std::string& applicant, const std::string& reason) {
    auto s = xmppStream();
    if (!s) return;
    ElementPtr x;
    auto m = groupNoticeFromMe(applicant, &x);
    auto accept = x->addChild("accept");
    accept->setAttribute("to", room);
    accept->setAttribute("from", s->myJid().bare());
    accept->setAttribute("fromNick", groupname);
    accept->addChild("reason", {}, reason);
    s->send(m);
}

// Only sends the notice to the person concerned; nothing in this method changes the room's member
// list.
void XMPPManager::kickVisitorFromGroup(const std::string& room, const std::string& groupname,
                                       const std::string& visitorJid) {
    auto s = xmppStream();
    if (!s) return;
    ElementPtr x;
    auto m = groupNoticeFromMe(visitorJid, &x);
    auto decline = x->addChild("decline");
    decline->setAttribute("to", visitorJid);
    // Holds the room rather than the account, as xmppMUCDidReceiveBeKickFromGroup reads the
    // group's address from here.
    decline->setAttribute("from", room);
    decline->setAttribute("fromNick", groupname);
    decline->setAttribute("type", "beKick");
    s->send(m);
}

// Tells whether the address is the account's own, ignoring the resource: "me@host/phone" matches
// an account signed in as "me@host/desk". A missing, empty or unparsable address gives false, and
// so does having no stream, so false doesn't prove that the address is someone else's.
bool XMPPManager::roomJidIsEqualToUserJidStr(const std::optional<std::string>& jid) const {
    if (!jid || jid->empty()) return false;
    auto s = xmppStream();
    auto other = Jid::parse(*jid);
    return s && other && s->myJid().equalsBare(*other);
}
