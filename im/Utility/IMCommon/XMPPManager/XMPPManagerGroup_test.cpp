// The session's group service against the scripted server: the four notices it builds, the
// events it relays from the group messages, the room lists and the own-address check.
#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"

namespace {

using namespace xmppmanager_testing;

class GroupEvents : public Events {
  public:
    static std::string text(const Text& t) { return t ? *t : "(null)"; }
    void xmppDidReceiveGroupInvitationFrom(XMPPManager&, const Text& room, const Text& inviter,
                                           const Text& message, const TLErrorPtr& e,
                                           bool mediated) override {
        record("invitation|" + text(room) + "|" + text(inviter) + "|" + text(message) + "|" + code(e) +
               (mediated ? "|room" : "|direct"));
    }
    void xmppDidReceiveGroupRejectFrom(XMPPManager&, const Text& room, const Text& invitee,
                                       const Text& reason, const TLErrorPtr& e) override {
        record("decline|" + text(room) + "|" + text(invitee) + "|" + text(reason) + "|" + code(e));
    }
    void xmppDidReceiveApplyJoinGroup(XMPPManager&, const Text& room, const Text& from,
                                      const Text& name, const std::string& reason,
                                      const TLErrorPtr& e) override {
        record("apply|" + text(room) + "|" + text(from) + "|" + text(name) + "|" + reason + "|" + code(e));
    }
    void xmppDidReceiveRejectApplyJoinGroupFrom(XMPPManager&, const Text& owner, const Text& name,
                                                const std::string& reason, const TLErrorPtr& e) override {
        record("rejected|" + text(owner) + "|" + text(name) + "|" + reason + "|" + code(e));
    }
    void xmppDidReceiveAcceptApplyJoinGroup(XMPPManager&, const Text& room, const Text& from,
                                            const Text& name, const TLErrorPtr& e,
                                            const Text& sender) override {
        record("accepted|" + text(room) + "|" + text(from) + "|" + text(name) + "|" + code(e) + "|" +
               text(sender));
    }
    void xmppDidReceiveBeKickFromGroup(XMPPManager&, const Text& room, const Text& sender,
                                       const Text& name, const TLErrorPtr& e) override {
        record("beKick|" + text(room) + "|" + text(sender) + "|" + text(name) + "|" + code(e));
    }
    void xmppDidFetchMyGroupsList(XMPPManager&, const GroupInfos& list,
                                  const std::optional<XMPPSessionScope>&) override {
        std::string s = "mine";
        for (auto& g : list) s += "|" + g->groupJid + "=" + g->groupSubject + "/" + g->groupDescription;
        record(s);
    }
    void xmppDidCheckIfGroupExists(XMPPManager&, const std::string& room, bool exists) override {
        record("exists|" + room + "|" + (exists ? "yes" : "no"));
    }
    std::vector<std::string> group;

  private:
    static std::string code(const TLErrorPtr& e) {
        return e ? std::to_string(e->signedErrorCode()) + ":" + e->description() : "-";
    }
    void record(const std::string& s) {
        {
            std::lock_guard l(m);
            group.push_back(s);
            ++counts["group"];
        }
        cv.notify_all();
    }
};

class XMPPManagerGroupTest : public XMPPManagerTest {
  public:
    void SetUp() override {
        XMPPManagerTest::SetUp();
        events = groupEvents;
    }
    std::shared_ptr<GroupEvents> groupEvents = std::make_shared<GroupEvents>();
};

const std::string kRoom = "pelor#ducat_42@conference.localhost";
const std::string kBob = "pelor#ducat_bob@localhost";

TEST_F(XMPPManagerGroupTest, TheFourNoticesAsSent) {
    start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
    auto c = login();
    manager->rejectInvitationForGroup(kRoom, kBob, "busy");
    EXPECT_TRUE(XmlEquals(*c->readElementNamed("message"),
                          "<message xmlns='jabber:client' to='" + kRoom + "'><x "
                          "xmlns='http://jabber.org/protocol/muc#user'><decline to='" + kBob +
                              "'><reason>busy</reason></decline></x></message>"));
    auto withId = [](const platform::xmpp::ElementPtr& e) {
        EXPECT_FALSE(e->attributeOr("id").empty());
        e->setAttribute("id", "ID");
        return e;
    };
    manager->rejectApplyJoinGroup(kRoom, "Sales", kBob, "full");
    EXPECT_TRUE(XmlEquals(*withId(c->readElementNamed("message")),
                          "<message xmlns='jabber:client' to='" + kBob +
                              "' from='alice@localhost/phone' id='ID'><x "
                              "xmlns='http://jabber.org/protocol/muc#user'><decline to='" + kRoom +
                              "' from='alice@localhost' fromNick='Sales' type='apply'><reason>full"
                              "</reason></decline></x></message>"));
    manager->acceptApplyJoinGroup(kRoom, "Sales", kBob, "");
    EXPECT_TRUE(XmlEquals(*withId(c->readElementNamed("message")),
                          "<message xmlns='jabber:client' to='" + kBob +
                              "' from='alice@localhost/phone' id='ID'><x "
                              "xmlns='http://jabber.org/protocol/muc#user'><accept to='" + kRoom +
                              "' from='alice@localhost' fromNick='Sales'><reason/></accept></x>"
                              "</message>"));
    manager->kickVisitorFromGroup(kRoom, "Sales", kBob);
    EXPECT_TRUE(XmlEquals(*withId(c->readElementNamed("message")),
                          "<message xmlns='jabber:client' to='" + kBob +
                              "' from='alice@localhost/phone' id='ID'><x "
                              "xmlns='http://jabber.org/protocol/muc#user'><decline to='" + kBob +
                              "' from='" + kRoom + "' fromNick='Sales' type='beKick'/></x></message>"));

    EXPECT_FALSE(manager->roomJidIsEqualToUserJidStr(std::nullopt));
    EXPECT_FALSE(manager->roomJidIsEqualToUserJidStr(""));
    EXPECT_TRUE(manager->roomJidIsEqualToUserJidStr("alice@localhost"));
    EXPECT_TRUE(manager->roomJidIsEqualToUserJidStr("alice@localhost/other"));
    EXPECT_FALSE(manager->roomJidIsEqualToUserJidStr(kBob));
}

TEST_F(XMPPManagerGroupTest, GroupMessagesBecomeEventsWithTheirFields) {
    start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
    auto c = login();
    const std::string x = "<x xmlns='http://jabber.org/protocol/muc#user'>";
    c->send("<message from='" + kRoom + "'>" + x + "<invite from='" + kBob + "/phone'><reason>hi</reason>"
            "</invite></x></message>");
    c->send("<message from='" + kBob + "/phone'><x xmlns='jabber:x:conference' jid='" + kRoom +
            "' reason='join us'/></message>");
    c->send("<message from='" + kRoom + "'>" + x + "<decline from='" + kBob + "/p'/></x></message>");
    c->send("<message from='" + kBob + "/phone'>" + x + "<apply to='" + kRoom +
            "' from='" + kBob + "' toNick='Sales'/></x></message>");
    c->send("<message from='" + kBob + "/phone' type='error'>" + x + "<decline type='apply' from='" +
            kBob + "' fromNick='Sales'><reason>no</reason></decline></x><error code='403'><text "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>refused</text></error></message>");
    c->send("<message from='pelor#ducat_eve@localhost/phone'>" + x + "<accept to='" + kRoom +
            "' from='" + kBob + "' fromNick='Sales'/></x></message>");
    c->send("<message from='" + kBob + "/phone'>" + x + "<decline type='beKick' to='alice@localhost' from='" +
            kRoom + "' fromNick='Sales'/></x></message>");
    ASSERT_TRUE(groupEvents->waitFor("group", 7));
    EXPECT_EQ(groupEvents->group,
              (std::vector<std::string>{
                  "invitation|" + kRoom + "|" + kBob + "|hi|-|room",
                  "invitation|" + kRoom + "|" + kBob + "|join us|-|direct",
                  "decline|" + kRoom + "|" + kBob + "|(null)|-",
                  "apply|" + kRoom + "|" + kBob + "|Sales||-",
                  "rejected|" + kBob + "|Sales|no|403:refused",
                  "accepted|" + kRoom + "|" + kBob + "|Sales|-|pelor#ducat_eve@localhost",
                  "beKick|" + kRoom + "|" + kBob + "|Sales|-",
              }));
}

TEST_F(XMPPManagerGroupTest, RoomListAndExistenceCheck) {
    start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
    auto c = login();
    manager->fetchMyGroupsList();
    auto iq = c->readElementNamed("iq");
    EXPECT_EQ(iq->attributeOr("to"), "conference.localhost");
    ASSERT_TRUE(iq->child("query", "http://jabber.org/protocol/disco#items"));
    c->send("<iq type='result' from='conference.localhost' id='" + iq->attributeOr("id") +
            "'><query xmlns='http://jabber.org/protocol/disco#items'><item jid='" + kRoom +
            "' name='Sales (3)'/></query></iq>");
    ASSERT_TRUE(groupEvents->waitFor("group"));
    manager->checkIfGroupExists(kRoom + "/nick");
    iq = c->readElementNamed("iq");
    EXPECT_EQ(iq->attributeOr("to"), kRoom);
    c->send("<iq type='error' from='" + kRoom + "' id='" + iq->attributeOr("id") +
            "'><error code='404'/></iq>");
    ASSERT_TRUE(groupEvents->waitFor("group", 2));
    EXPECT_EQ(groupEvents->group,
              (std::vector<std::string>{"mine|" + kRoom + "=Sales (3)/", "exists|" + kRoom + "|no"}));
}

}  // namespace
