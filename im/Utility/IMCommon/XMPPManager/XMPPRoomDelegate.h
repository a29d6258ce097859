#pragma once
// What a room reports. Every callback has a no-op default and runs on the listener's queue; the
// first argument is the room. Replies are the server's IQ, or nullptr when none came in time.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/xmpp/Element.h"
#include "platform/xmpp/Jid.h"

class XMPPRoom;

namespace mucns {
inline constexpr const char* kMuc = "http://jabber.org/protocol/muc";
inline constexpr const char* kUser = "http://jabber.org/protocol/muc#user";
inline constexpr const char* kOwner = "http://jabber.org/protocol/muc#owner";
inline constexpr const char* kAdmin = "http://jabber.org/protocol/muc#admin";
inline constexpr const char* kConference = "jabber:x:conference";
}  // namespace mucns

// Why I am no longer in a room.
enum XMPPRoomLeaveReason : int32_t {
    XMPPRoomLeaveReasonRemoved = 1,  // by someone else (kick, ban, membership removed)
    XMPPRoomLeaveReasonOwnLeave = 2,
    XMPPRoomLeaveReasonDestroyedByMe = 3,
    XMPPRoomLeaveReasonDestroyedByOther = 4,
};

class XMPPRoomDelegate {
  public:
    using ElementPtr = platform::xmpp::ElementPtr;
    virtual ~XMPPRoomDelegate() = default;

    // Life cycle.
    virtual void xmppRoomDidCreate(XMPPRoom&) {}
    virtual void xmppRoomDidSucceedToJoin(XMPPRoom&) {}
    // `error` is the "error" child of the server's presence.
    virtual void xmppRoomDidFailToJoin(XMPPRoom&, const ElementPtr& /*error*/) {}
    // What the room reports a join by; unless overridden they go on to the two above.
    virtual void xmppRoomDidSucceedToJoinWithElement(XMPPRoom& room) {
        xmppRoomDidSucceedToJoin(room);
    }
    virtual void xmppRoomDidFailToJoinWithElement(XMPPRoom& room, const ElementPtr& error) {
        xmppRoomDidFailToJoin(room, error);
    }
    virtual void xmppRoomDidLeave(XMPPRoom&, int32_t /*XMPPRoomLeaveReason*/) {}
    virtual void xmppRoomDidDestroy(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotDestroy(XMPPRoom&, const ElementPtr& /*iq*/) {}
    // The stream authenticated again and the room state was cleared. Called on the room's queue
    // for the room's owner (setGroupInternal), which must not block that queue.
    virtual void xmppRoomDidAuthenticate(XMPPRoom&) {}

    // Others and their messages.
    virtual void xmppRoomOccupantDidJoin(XMPPRoom&, const platform::xmpp::Jid&,
                                         const ElementPtr& /*presence*/) {}
    virtual void xmppRoomOccupantDidLeave(XMPPRoom&, const platform::xmpp::Jid&,
                                          const ElementPtr& /*presence*/) {}
    // Declared for delegates that want it; the room never sends it.
    virtual void xmppRoomOccupantDidUpdate(XMPPRoom&, const platform::xmpp::Jid&,
                                           const ElementPtr& /*presence*/) {}
    virtual void xmppRoomDidReceiveMessage(XMPPRoom&, const ElementPtr& /*message*/,
                                           const platform::xmpp::Jid& /*occupant*/) {}
    virtual void xmppRoomDidChangeSubject(XMPPRoom&, const ElementPtr& /*message*/) {}
    virtual void xmppRoomDidNotChangeSubject(XMPPRoom&, const ElementPtr& /*message*/) {}

    // Configuration form and the changes made through it.
    virtual void xmppRoomDidFetchConfigurationForm(XMPPRoom&, const ElementPtr& /*form*/) {}
    // Declared for delegates that want it; the room never sends it.
    virtual void xmppRoomWillSendConfiguration(XMPPRoom&, const ElementPtr& /*form*/) {}
    virtual void xmppRoomDidConfigure(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotConfigure(XMPPRoom&, const ElementPtr& /*iq*/) {}
    // The reply carries a "result" child with the requested value.
    virtual void xmppRoomDidChangeRoomName(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotChangeRoomName(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidChangeDescription(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotChangeDescription(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidChangePassword(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotChangePassword(XMPPRoom&, const ElementPtr& /*iq*/) {}

    // Affiliations and roles.
    virtual void xmppRoomDidKickOccupants(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotKickOccupants(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidBlockOccupants(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotBlockOccupants(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidUnblockOccupants(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotUnblockOccupants(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidChangeAffiliations(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotChangeAffiliations(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidEditPrivileges(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotEditPrivileges(XMPPRoom&, const ElementPtr& /*iq*/) {}
    // Single-occupant forms, declared for delegates that want them; the room reports every
    // change through the forms above and never sends these.
    virtual void xmppRoomDidKickOccupant(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotKickOccupant(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidBlockOccupant(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotBlockOccupant(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidUnblockOccupant(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotUnblockOccupant(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidChangeAffiliation(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotChangeAffiliation(XMPPRoom&, const ElementPtr& /*iq*/) {}

    // Room information and member lists.
    virtual void xmppRoomDidFetchOccupants(XMPPRoom&, const std::vector<platform::xmpp::Jid>&,
                                           const std::string& /*affiliation*/) {}
    virtual void xmppRoomDidNotFetchOccupants(XMPPRoom&, const ElementPtr& /*iq*/,
                                              const std::string& /*affiliation*/) {}
    virtual void xmppRoomDidSearchRoomInfo(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidNotSearchRoomInfo(XMPPRoom&, const ElementPtr& /*iq*/) {}
    virtual void xmppRoomDidUpdateRoomInfo(XMPPRoom&, const ElementPtr& /*iq*/,
                                           bool /*includesOccupants*/) {}
    // `step` names the request that failed: "info", or the affiliation of the list.
    virtual void xmppRoomDidNotUpdateRoomInfo(XMPPRoom&, const ElementPtr& /*iq*/,
                                              const std::string& /*step*/) {}
};
