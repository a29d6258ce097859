// The small records of the group layer: style settings, room summaries read from room
// information, the configuration record written into a server's form, and occupant records.
#include <gtest/gtest.h>

#include <unordered_set>

#include "im/Utility/IMCommon/XMPPManager/XMPPChatroomConfigInfo.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomOccupantTalvane.h"
#include "im/groups/TLGroupStyleSetting.h"
#include "platform/xmpp/Element.h"

namespace {

using platform::xmpp::Element;
using platform::xmpp::Jid;

// Two setters differ only in the case of one letter. setgroupMaxUsersCount() clamps to 3..500, so
// 0 becomes 3 and 501 becomes 500; setGroupMaxUsersCount() stores 1000 unchanged.
TEST(TLGroupStyleSettingTest, ClampingSetterAndPlainSetter) {
    TLGroupStyleSetting s;
    EXPECT_EQ(s.groupStyle(), 0);
    EXPECT_EQ(s.groupMaxUsersCount(), 200);
    for (auto [in, out] : std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {2, 3}, {250, 250}, {501, 500}}) {
        s.setgroupMaxUsersCount(in);
        EXPECT_EQ(s.groupMaxUsersCount(), out) << in;
    }
    s.setGroupMaxUsersCount(1000);
    EXPECT_EQ(s.groupMaxUsersCount(), 1000);
}

TEST(XMPPRoomRoughInfoTest, StyleFromTheFlags) {
    struct Row {
        bool isPublic, privateMessages, membersOnly, allowInvite;
        int32_t style;
    };
    // In these rows a room that is not public has style 1 if invitations are allowed, else 0. A
    // public room has style 4 as soon as private messages are allowed, whatever the other flags;
    // without them it has 2 if members-only, else 3. The last row shows that allowed invitations
    // do not alter a public room's style.
    for (const Row& r : {Row{false, false, false, false, 0}, Row{false, true, true, false, 0},
                         Row{false, true, false, true, 1}, Row{true, true, false, false, 4},
                         Row{true, true, true, true, 4}, Row{true, false, true, false, 2},
                         Row{true, false, false, true, 3}}) {
        XMPPRoomRoughInfo info;
        info.isPublic = r.isPublic;
        info.isAllowPrivateMessage = r.privateMessages;
        info.isMembersOnly = r.membersOnly;
        info.isAllowInvite = r.allowInvite;
        EXPECT_EQ(info.groupStyle(), r.style)
            << r.isPublic << r.privateMessages << r.membersOnly << r.allowInvite;
    }
}

// Wraps the given children in a room information reply. The room's address is taken from the
// `from` attribute of the IQ, not from the query.
std::shared_ptr<XMPPRoomRoughInfo> infoFrom(const std::string& query) {
    return XMPPMUC::generateRoughInfoFromIQ(
        Element::parse("<iq type='result' from='r@conference.localhost' id='1'><query "
                       "xmlns='http://jabber.org/protocol/disco#info'>" +
                       query + "</query></iq>"));
}

// Inserts both texts unescaped, so they must not contain XML special characters. Used for room
// information and for configuration forms alike.
std::string field(const std::string& var, const std::string& value) {
    return "<field var='" + var + "'><value>" + value + "</value></field>";
}

TEST(XMPPRoomRoughInfoTest, ReadFromRoomInformation) {
    auto full = infoFrom("<identity category='conference' name='Sales'/>"
                         "<feature var='muc_public'/><feature var='muc_membersonly'/>"
                         "<feature var='muc_allowinvites'/><x xmlns='jabber:x:data' type='result'>" +
                         field("muc#roominfo_description", "true") + field("muc#roominfo_maxusers", "0") +
                         field("muc#roominfo_affiliations", "7") + field("muc#roominfo_occupants", "0") +
                         "</x>");
    EXPECT_EQ(full->roomJid->bare(), "r@conference.localhost");
    EXPECT_EQ(full->roomSubject, "Sales");
    EXPECT_EQ(full->roomDescription, "true");
    EXPECT_TRUE(full->isAllowPrivateMessage);
    // Public and private messages together give 4, although the room is also members-only and
    // allows invitations.
    EXPECT_EQ(full->groupStyle(), 4);
    EXPECT_EQ(full->maxUsers, 0);  // 0 is no maximum
    // The two counts have separate sources: 7 is the number of affiliations, while the online
    // count comes from the occupants field.
    EXPECT_EQ(full->occupantsCount, 7);
    EXPECT_EQ(full->onlineOccupantsCount, 0);

    // An empty name counts as no subject, a maximum that is not a number reads as 0, and features
    // that are not listed leave their flags false.
    auto bare = infoFrom("<identity category='conference' name=''/><x xmlns='jabber:x:data' type='result'>" +
                         field("muc#roominfo_maxusers", "abc") + "</x>");
    EXPECT_FALSE(bare->roomSubject.has_value());
    EXPECT_FALSE(bare->isPublic || bare->isMembersOnly || bare->isAllowInvite);
    EXPECT_EQ(bare->maxUsers, 0);
    EXPECT_EQ(bare->occupantsCount, 0);
    EXPECT_EQ(XMPPMUC::generateRoughInfoFromIQ(nullptr), nullptr);
}

TEST(XMPPChatroomConfigInfoTest, StylesAndEveryFieldTheServerNamesGetsItsValue) {
    XMPPChatroomConfigInfo c;
    EXPECT_EQ(c.muc_roomconfig_maxusers, 500);
    EXPECT_TRUE(c.is_public_list && c.is_muc_roomconfig_membersonly && c.is_muc_roomconfig_allowinvites);
    // Style 3 has to clear flags that are true by default, such as members-only and allowed
    // invitations, as well as set the public one.
    c.applyGroupStyle(3);
    EXPECT_FALSE(c.is_muc_roomconfig_membersonly || c.is_muc_roomconfig_moderatedroom ||
                 c.is_muc_roomconfig_allowinvites || c.is_allow_private_message);
    EXPECT_TRUE(c.is_muc_roomconfig_publicroom);
    XMPPChatroomConfigInfo other;
    other.applyGroupStyle(7);  // outside the table: no flag changes
    EXPECT_TRUE(other.is_muc_roomconfig_membersonly && other.is_muc_roomconfig_allowinvites &&
                !other.is_muc_roomconfig_publicroom);

    c.muc_roomconfig_roomname = "Sales";
    c.muc_roomconfig_maxusers = 42;
    // Covers the cases of filling: fields with an old value, one without a value, one with two
    // values, and one the record does not know.
    auto form = Element::parse(
        "<x xmlns='jabber:x:data' type='form'>" + field("muc#roomconfig_roomname", "") +
        field("muc#roomconfig_membersonly", "1") + field("muc#roomconfig_maxusers", "200") +
        "<field var='muc#roomconfig_roomdesc'/><field var='custom'><value>kept</value></field>"
        "<field var='muc#roomconfig_whois'><value>anyone</value><value>x</value></field></x>");
    c.fillConfigurationForm(*form);
    auto fields = form->children("field");
    ASSERT_EQ(fields.size(), 6u);  // no field added
    EXPECT_EQ(fields[0]->childText("value"), "Sales");
    // The server's "1" is overwritten because style 3 cleared the members-only flag above.
    EXPECT_EQ(fields[1]->childText("value"), "0");
    EXPECT_EQ(fields[2]->childText("value"), "42");
    // A field the server named without a value gets one; one with several keeps only ours.
    ASSERT_EQ(fields[3]->children("value").size(), 1u);
    // The description was never set, so the new value is an empty text, yet the value element
    // itself is there.
    EXPECT_EQ(fields[3]->childText("value"), "");
    // A field unknown to the record keeps the server's value.
    EXPECT_EQ(fields[4]->childText("value"), "kept");
    ASSERT_EQ(fields[5]->children("value").size(), 1u);
    EXPECT_EQ(fields[5]->childText("value"), "moderators");
}

TEST(XMPPRoomOccupantTalvaneTest, EqualByBareAddress) {
    auto occupant = [](const char* jid) {
        XMPPRoomOccupantTalvane o;
        o.jid = *Jid::parse(jid);
        o.affiliation = "member";
        return o;
    };
    // The set works only while Hash and operator== agree on what they compare, here the bare
    // address.
    std::unordered_set<XMPPRoomOccupantTalvane, XMPPRoomOccupantTalvane::Hash> set;
    set.insert(occupant("a@h/one"));
    set.insert(occupant("a@h/two"));
    set.insert(occupant("b@h/one"));
    // a@h/one and a@h/two differ only in the resource, so the second insert is dropped and the
    // first record stays; b@h is the other entry.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_FALSE(occupant("a@h") == occupant("b@h"));
}

TEST(XMPPMUCTest, PublicRoomNamesLoseTheirCount) {
    // The count in brackets at the end goes together with the space before it; a name without one
    // is returned as it is.
    EXPECT_EQ(XMPPMUC::publicRoomSubject("Sales team (12)"), "Sales team");
    EXPECT_EQ(XMPPMUC::publicRoomSubject("Plain"), "Plain");
    EXPECT_EQ(XMPPMUC::publicRoomSubject("(3)"), "");  // nothing before the count
}

}  // namespace
