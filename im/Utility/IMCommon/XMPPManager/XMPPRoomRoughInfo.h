#pragma once
// What the service tells about a room without joining it: from the room's service-discovery
// information, or from one entry of a room list.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/xmpp/Jid.h"

class XMPPRoomRoughInfo {
  public:
    std::optional<platform::xmpp::Jid> roomJid;
    // Unset (not empty) when the answer names no subject.
    std::optional<std::string> roomSubject;
    std::optional<std::string> roomDescription;
    int64_t maxUsers = 0;
    int64_t occupantsCount = 0;        // affiliated users
    int64_t onlineOccupantsCount = 0;  // users present
    bool isPublic = false;
    bool isMembersOnly = false;
    bool isAllowInvite = false;
    // A style-4 room carries "true" as its description, which is what allows private messages.
    bool isAllowPrivateMessage = false;

    // The group style these flags stand for (see TLGroupStyleSetting).
    int32_t groupStyle() const {
        if (!isPublic) return isAllowInvite ? 1 : 0;
        if (isAllowPrivateMessage) return 4;
        return isMembersOnly ? 2 : 3;
    }
};

// What a room's affiliation lists, asked from outside the room, say of the account: among the
// owners, admins or members; in none of them, or the room is gone; or not known (the room keeps
// its lists to itself, failed, or did not answer).
enum class XMPPRoomMembership { Affiliated, NotAffiliated, Unknown };

// How a room ended the account's membership, as its presence to the account's own occupant says:
// taken from its members, banned or kicked (status 321, 301, 307); or the room was destroyed.
enum class XMPPRoomMembershipEnd { Removed, Destroyed };

// A room as the session hands it to the chat manager.
class XMPPGroupRoughInfo {
  public:
    std::string groupJid;  // bare room address
    std::string groupSubject;
    std::string groupDescription;
};
