#pragma once
// One affiliated user of a room, as the server's affiliation lists name it. Records are equal, and
// hash, by their bare address: a set holds one record per user.
#include <functional>
#include <optional>
#include <string>

#include "platform/xmpp/Jid.h"

class XMPPRoomOccupantTalvane {
  public:
    platform::xmpp::Jid jid;
    std::string affiliation;  // "owner", "admin", "member" or "outcast"
    std::optional<std::string> groupNick;

    bool operator==(const XMPPRoomOccupantTalvane& o) const { return jid.equalsBare(o.jid); }
    struct Hash {
        std::size_t operator()(const XMPPRoomOccupantTalvane& o) const {
            return std::hash<std::string>()(o.jid.bare());
        }
    };
};

// A room user's address and affiliation as two plain texts.
struct XMPPRoomOccupantData {
    std::string jid;
    std::string affiliation;
};
