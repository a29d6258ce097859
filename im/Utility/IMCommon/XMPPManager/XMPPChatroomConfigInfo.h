#pragma once
// The configuration values of one room. A group's creation fills them by style and writes them
// into the configuration form the server returned, one form field per value.
#include <cstdint>
#include <string>

#include "platform/xmpp/Element.h"

class XMPPChatroomConfigInfo {
  public:
    std::string muc_roomconfig_roomname;
    std::string muc_roomconfig_roomdesc;
    bool is_muc_roomconfig_persistentroom = true;
    bool is_muc_roomconfig_publicroom = false;
    bool is_public_list = true;
    bool is_muc_roomconfig_passwordprotectedroom = false;
    std::string muc_roomconfig_roomsecret;
    int64_t muc_roomconfig_maxusers = 500;
    std::string muc_roomconfig_whois = "moderators";
    bool is_muc_roomconfig_membersonly = true;
    bool is_muc_roomconfig_moderatedroom = true;
    bool is_members_by_default = true;
    bool is_muc_roomconfig_changesubject = true;
    bool is_allow_private_message = false;
    bool is_muc_private_message = false;  // has no form field
    std::string allow_private_messages_from_visitors = "nobody";
    bool is_allow_query_users = true;
    bool is_muc_roomconfig_allowinvites = true;
    bool is_muc_roomconfig_allowvisitorstatus = false;
    bool is_muc_roomconfig_allowvisitornickchange = false;

    // Sets the style's flags (0 to 4); another value sets none.
    void applyGroupStyle(int32_t style);
    // Gives the first form field of each value's name that value, whether the server's field held
    // a value or none. Fields the form lacks are skipped: the form gets no new fields.
    void fillConfigurationForm(platform::xmpp::Element& form) const;
};
