/*
 * Turns a numeric group style into room flags and copies a room's values into a configuration form
 * as text. The two steps meet only in the record's members: the form receives whatever they hold
 * at that moment, so a style has to be applied before the form is filled. Values that no style
 * touches, such as the name or the user limit, go out as the caller or the defaults left them.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPChatroomConfigInfo.h"

#include <utility>
#include <vector>

#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;

void XMPPChatroomConfigInfo::applyGroupStyle(int32_t style) {
    struct Flags {
        bool membersOnly, moderated, allowInvites, publicRoom, membersByDefault, privateMessages;
    };
    // The row index is the style number, and each row is read in the order the Flags members are
    // declared, so reordering either changes what a style means. Style 2, for example, gives a
    // members-only, moderated, public room without member invites.
    static constexpr Flags kStyles[] = {
        {true, true, false, false, true, false},  // owner invites only
        {true, true, true, false, true, false},   // members may invite
        {true, true, false, true, true, false},   // public by approval
        {false, false, false, true, true, false}, // public, free joining
        {false, false, false, true, true, true},  // anonymous nicknames
    };
    // Returning here keeps the table index within its five rows and leaves every flag as it was.
    if (style < 0 || style > 4) return;
    const Flags& f = kStyles[style];
    is_muc_roomconfig_membersonly = f.membersOnly;
    is_muc_roomconfig_moderatedroom = f.moderated;
    is_muc_roomconfig_allowinvites = f.allowInvites;
    is_muc_roomconfig_publicroom = f.publicRoom;
    is_members_by_default = f.membersByDefault;
    // The other styles leave the record's default for private messages as it is.
    if (f.privateMessages) is_allow_private_message = true;
}

void XMPPChatroomConfigInfo::fillConfigurationForm(Element& form) const {
    // Booleans travel in the form as "1" or "0", so a true persistent flag is written as "1".
    auto flag = [](bool v) { return std::string(v ? "1" : "0"); };
    const std::vector<std::pair<const char*, std::string>> values = {
        {"muc#roomconfig_roomname", muc_roomconfig_roomname},
        {"muc#roomconfig_roomdesc", muc_roomconfig_roomdesc},
        {"muc#roomconfig_persistentroom", flag(is_muc_roomconfig_persistentroom)},
        {"muc#roomconfig_publicroom", flag(is_muc_roomconfig_publicroom)},
        {"public_list", flag(is_public_list)},
        {"muc#roomconfig_passwordprotectedroom", flag(is_muc_roomconfig_passwordprotectedroom)},
        {"muc#roomconfig_roomsecret", muc_roomconfig_roomsecret},
        {"muc#roomconfig_maxusers", std::to_string(muc_roomconfig_maxusers)},
        {"muc#roomconfig_whois", muc_roomconfig_whois},
        {"muc#roomconfig_membersonly", flag(is_muc_roomconfig_membersonly)},
        {"muc#roomconfig_moderatedroom", flag(is_muc_roomconfig_moderatedroom)},
        {"members_by_default", flag(is_members_by_default)},
        {"muc#roomconfig_changesubject", flag(is_muc_roomconfig_changesubject)},
        {"allow_private_messages", flag(is_allow_private_message)},
        {"allow_private_messages_from_visitors", allow_private_messages_from_visitors},
        {"allow_query_users", flag(is_allow_query_users)},
        {"muc#roomconfig_allowinvites", flag(is_muc_roomconfig_allowinvites)},
        {"muc#roomconfig_allowvisitorstatus", flag(is_muc_roomconfig_allowvisitorstatus)},
        {"muc#roomconfig_allowvisitornickchange", flag(is_muc_roomconfig_allowvisitornickchange)},
    };
    auto fields = form.children("field");
    for (const auto& [name, value] : values) {
        for (const auto& field : fields) {
            // Matching is by the exact "var" name, so the order of the server's fields does not
            // matter.
            if (field->attributeOr("var") != name) continue;
            platform::xmpp::stanza::setFieldValue(*field, value);
            break;
        }
    }
}
