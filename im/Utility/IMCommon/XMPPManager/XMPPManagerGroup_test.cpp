// The session's group service against the scripted server: the four notices it builds, the
// events it relays from the group messages, the room lists and the own-address check.
#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"

namespace {

using namespace xmppmanager_testing;

// Turns each group callback into one line of text, its fields joined by "|", and keeps the lines
// in the order they arrived. A test drives the session or the scripted server, waits until enough
// lines are counted under "group", then compares the whole list, so a missing, extra, reordered or
// wrongly filled event shows up in one comparison.
class GroupEvents : public Events {
  public:
    // An unset text reads "(null)", so it stays distinct from one that is set but empty.
    static std::string text(const Text& t) { return t ? *t : "(null)"; }
    void xmppDidReceiveGroupInvitationFrom(XMPPManager&, const Text& room, const Text& inviter,
                                           const Text& message, const TLErrorPtr& e,
                                           bool mediated) override {
        // The last field tells an invitation passed on by the room from one the inviter sent
        // directly.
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
        // The reason is a plain string here, not an optional one, so an application without a
        // reason leaves an empty field, as in "Sales||-".
        record("apply|" + text(room) + "|" + text(from) + "|" + text(name) + "|" + reason + "|" + code(e));
    }
    void xmppDidReceiveRejectApplyJoinGroupFrom(XMPPManager&, const Text& owner, const Text& name,
                                                const std::string& reason, const TLErrorPtr& e) override {
        record("rejected|" + text(owner) + "|" + text(name) + "|" + reason + "|" + code(e));
    }
    // Both the address named in the acceptance (from) and the address the message came from
    // (sender) are recorded, since the two can differ.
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
        // Each group adds "|jid=subject/description"; an empty description leaves the slash at the
        // end, as in "=Sales (3)/".
        std::string s = "mine";
        for (auto& g : list) s += "|" + g->groupJid + "=" + g->groupSubject + "/" + g->groupDescription;
        record(s);
    }
    // One answered list makes two lines, "list <request>" and then the "mine" line from the call
    // below. Counts passed to waitFor must allow for both.
    void xmppDidAnswerMyGroupsList(XMPPManager& m, uint64_t request, const GroupInfos& list,
                                   const std::optional<XMPPSessionScope>& work) override {
        record("list " + std::to_string(request));
        xmppDidFetchMyGroupsList(m, list, work);
    }
    void xmppDidSayGroupMembership(XMPPManager&, uint64_t request, const std::string& room,
                                   XMPPRoomMembership membership,
                                   const std::optional<XMPPSessionScope>&) override {
        // Every membership value other than Affiliated is written as "not".
        record("said " + std::to_string(request) + " " + room + " " +
               (membership == XMPPRoomMembership::Affiliated ? "member" : "not"));
    }
    // Only the request number is kept; what the answer says of a single room is recorded by the
    // "said" line.
    void xmppDidAnswerGroupMemberships(XMPPManager&, uint64_t request, const GroupMemberships&,
                                       const std::optional<XMPPSessionScope>&) override {
        record("memberships " + std::to_string(request));
    }
    void xmppDidEndGroupMembership(XMPPManager&, const std::string& room,
                                   XMPPRoomMembershipEnd end,
                                   const std::optional<XMPPSessionScope>&) override {
        record("ended " + room +
               (end == XMPPRoomMembershipEnd::Destroyed ? " destroyed" : " removed"));
    }
    void xmppDidCheckIfGroupExists(XMPPManager&, const std::string& room, bool exists) override {
        record("exists|" + room + "|" + (exists ? "yes" : "no"));
    }
    // Filled under the mutex m together with the "group" count, so a test compares it after
    // waiting for the number of lines it expects.
    std::vector<std::string> group;

  private:
    // "-" stands for no error; otherwise the code and the description are joined, so code 403 with
    // the text "refused" gives "403:refused".
    static std::string code(const TLErrorPtr& e) {
        return e ? std::to_string(e->signedErrorCode()) + ":" + e->description() : "-";
    }
    // The line and its count change under one lock, so a waiter that sees the count reach n also
    // finds n lines. The notification comes after the inner block has released the lock, so a
    // woken thread need not wait for it again.
    void record(const std::string& s) {
        {
            std::lock_guard l(m);
            group.push_back(s);
            ++counts["group"];
        }
        cv.notify_all();
    }
};

// Runs the session fixture with the group recorder as its listener.
class XMPPManagerGroupTest : public XMPPManagerTest {
  public:
    void SetUp() override {
        XMPPManagerTest::SetUp();
        // Set after the base set-up and before a test calls start(), so the session that start()
        // brings up reports to this recorder.
        events = groupEvents;
    }
    // The same object as events, held under its own type so that tests can reach the recorded
    // lines.
    std::shared_ptr<GroupEvents> groupEvents = std::make_shared<GroupEvents>();
};

// The part after the "@" has to match the TALVANE_GROUP_DOMAIN value the tests pass to start().
const std::string kRoom = "pelor#ducat_42@conference.localhost";
// A bare address: stanzas below often add "/phone" or "/p", and the expected events show it
// without that resource.
const std::string kBob = "pelor#ducat_bob@localhost";

TEST_F(XMPPManagerGroupTest, TheFourNoticesAsSent) {
    start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
    auto c = login();
    // Declining an invitation is addressed to the room, with the inviter named inside. The three
    // notices after it go straight to Bob and name the room inside instead.
    manager->rejectInvitationForGroup(kRoom, kBob, "busy");
    EXPECT_TRUE(XmlEquals(*c->readElementNamed("message"),
                          "<message xmlns='jabber:client' to='" + kRoom + "'><x "
                          "xmlns='http://jabber.org/protocol/muc#user'><decline to='" + kBob +
                              "'><reason>busy</reason></decline></x></message>"));
    // The id differs from message to message, so it is checked to be present and then overwritten
    // with "ID", which lets the rest be compared as fixed XML. The element passed in is itself
    // changed.
    auto withId = [](const platform::xmpp::ElementPtr& e) {
        EXPECT_FALSE(e->attributeOr("id").empty());
        e->setAttribute("id", "ID");
        return e;
    };
    // The type='apply' on the decline marks it as the answer to an application; the declined
    // invitation above carries no type.
    manager->rejectApplyJoinGroup(kRoom, "Sales", kBob, "full");
    EXPECT_TRUE(XmlEquals(*withId(c->readElementNamed("message")),
                          "<message xmlns='jabber:client' to='" + kBob +
                              "' from='alice@localhost/phone' id='ID'><x "
                              "xmlns='http://jabber.org/protocol/muc#user'><decline to='" + kRoom +
                              "' from='alice@localhost' fromNick='Sales' type='apply'><reason>full"
                              "</reason></decline></x></message>"));
    // An empty text still sends an empty reason element, whereas the removal notice below has no
    // reason element at all.
    manager->acceptApplyJoinGroup(kRoom, "Sales", kBob, "");
    EXPECT_TRUE(XmlEquals(*withId(c->readElementNamed("message")),
                          "<message xmlns='jabber:client' to='" + kBob +
                              "' from='alice@localhost/phone' id='ID'><x "
                              "xmlns='http://jabber.org/protocol/muc#user'><accept to='" + kRoom +
                              "' from='alice@localhost' fromNick='Sales'><reason/></accept></x>"
                              "</message>"));
    // The decline's addresses turn round here: "to" names the person removed and "from" names the
    // room, while the message itself still comes from the account.
    manager->kickVisitorFromGroup(kRoom, "Sales", kBob);
    EXPECT_TRUE(XmlEquals(*withId(c->readElementNamed("message")),
                          "<message xmlns='jabber:client' to='" + kBob +
                              "' from='alice@localhost/phone' id='ID'><x "
                              "xmlns='http://jabber.org/protocol/muc#user'><decline to='" + kBob +
                              "' from='" + kRoom + "' fromNick='Sales' type='beKick'/></x></message>"));

    // An unset or empty address matches nothing. The resource is left out of the comparison, so
    // "alice@localhost/other" counts as the account although this session is
    // "alice@localhost/phone".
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
    // In an invitation passed on by the room, the room is the message's sender and the inviter
    // stands in the invite element.
    c->send("<message from='" + kRoom + "'>" + x + "<invite from='" + kBob + "/phone'><reason>hi</reason>"
            "</invite></x></message>");
    // In a direct invitation the places change: the inviter is the message's sender, and the room
    // and reason are attributes of the x element.
    c->send("<message from='" + kBob + "/phone'><x xmlns='jabber:x:conference' jid='" + kRoom +
            "' reason='join us'/></message>");
    // A decline without a type is an invitee's refusal. It has no reason element, which the event
    // reports as unset, "(null)", and not as empty.
    c->send("<message from='" + kRoom + "'>" + x + "<decline from='" + kBob + "/p'/></x></message>");
    // The applicant's message names the room in "to", and the name reported, "Sales", comes from
    // toNick; the other notices carry it in fromNick.
    c->send("<message from='" + kBob + "/phone'>" + x + "<apply to='" + kRoom +
            "' from='" + kBob + "' toNick='Sales'/></x></message>");
    // The type 'apply' makes this decline a refused application. The reason "no" comes from the
    // decline, while the error, 403 with "refused", comes from the stanza's error element.
    c->send("<message from='" + kBob + "/phone' type='error'>" + x + "<decline type='apply' from='" +
            kBob + "' fromNick='Sales'><reason>no</reason></decline></x><error code='403'><text "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>refused</text></error></message>");
    // Eve sends the message while the accept names Bob, which shows that the event takes "from"
    // out of the accept and the sender from the message's own address.
    c->send("<message from='pelor#ducat_eve@localhost/phone'>" + x + "<accept to='" + kRoom +
            "' from='" + kBob + "' fromNick='Sales'/></x></message>");
    // With the type 'beKick' the room is read from the decline's "from", and the person who sent
    // the notice from the message's address.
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
    // Called without a request number, the answer is reported as request 0.
    manager->fetchMyGroupsList();
    // The reply has to carry the id of this request, since XMPP matches an iq result or error to
    // its request by id.
    auto iq = c->readElementNamed("iq");
    EXPECT_EQ(iq->attributeOr("to"), "conference.localhost");
    ASSERT_TRUE(iq->child("query", "http://jabber.org/protocol/disco#items"));
    c->send("<iq type='result' from='conference.localhost' id='" + iq->attributeOr("id") +
            "'><query xmlns='http://jabber.org/protocol/disco#items'><item jid='" + kRoom +
            "' name='Sales (3)'/></query></iq>");
    ASSERT_TRUE(groupEvents->waitFor("group"));
    // The nickname is cut off before asking: the request below goes to the bare room address.
    manager->checkIfGroupExists(kRoom + "/nick");
    iq = c->readElementNamed("iq");
    EXPECT_EQ(iq->attributeOr("to"), kRoom);
    // A 404 error from the room is an answer too, and is reported as "no".
    c->send("<iq type='error' from='" + kRoom + "' id='" + iq->attributeOr("id") +
            "'><error code='404'/></iq>");
    // Three lines in all: the list's answer made two, and the existence check adds the third.
    ASSERT_TRUE(groupEvents->waitFor("group", 3));
    EXPECT_EQ(groupEvents->group,
              (std::vector<std::string>{"list 0", "mine|" + kRoom + "=Sales (3)/",
                                        "exists|" + kRoom + "|no"}));
}

// What the server says about the rooms reaches a listener in the order the stream brought it,
// each answer naming its request: a room's end of the membership that came after the rooms'
// answers is heard after them, an invitation after that.
TEST_F(XMPPManagerGroupTest, TheRoomsWordsKeepTheStreamsOrder) {
    start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
    auto c = login();
    // The numbers 5 and 6 are chosen by the caller and come back in the events, which ties each
    // answer to its request.
    manager->fetchMyGroupsList(5);
    // Both requests are read before either is answered, so that their ids are at hand for the
    // single write below.
    auto list = c->readElementNamed("iq");
    manager->fetchGroupMemberships({kRoom}, 6);
    auto owners = c->readElementNamed("iq");
    // Membership is asked of the room itself with an admin query; finding the account's own
    // address among the owners makes it "member".
    ASSERT_TRUE(owners->child("query", mucns::kAdmin));
    const std::string x = "<x xmlns='http://jabber.org/protocol/muc#user'>";
    // One write: the stream hands the stanzas over together.
    c->send("<iq type='result' from='conference.localhost' id='" + list->attributeOr("id") +
            "'><query xmlns='http://jabber.org/protocol/disco#items'><item jid='" + kRoom +
            "' name='Sales'/></query></iq>"
            "<iq type='result' from='" + kRoom + "' id='" + owners->attributeOr("id") +
            "'><query xmlns='" + mucns::kAdmin +
            "'><item affiliation='owner' jid='alice@localhost'/></query></iq>"
            "<presence type='unavailable' from='" + kRoom + "/alice'>" + x +
            "<item affiliation='none' role='none'/><status code='321'/><status code='110'/></x>"
            "</presence>"
            "<message from='" + kRoom + "'>" + x + "<invite from='" + kBob +
            "/phone'><reason>again</reason></invite></x></message>");
    // Six lines from four stanzas: the list and the membership answer make two each, the presence
    // and the invitation one each.
    ASSERT_TRUE(groupEvents->waitFor("group", 6));
    EXPECT_EQ(groupEvents->group,
              (std::vector<std::string>{
                  "list 5", "mine|" + kRoom + "=Sales/", "said 6 " + kRoom + " member",
                  "memberships 6", "ended " + kRoom + " removed",
                  "invitation|" + kRoom + "|" + kBob + "|again|-|room"}));
}

// A presence ends the account's membership only when it is a room of the group service speaking
// of the account's own occupant, and says so.
TEST_F(XMPPManagerGroupTest, OnlyTheAccountsOwnOccupantsEndEndsItsMembership) {
    start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
    auto c = login();
    const std::string x = "<x xmlns='http://jabber.org/protocol/muc#user'>";
    // Builds the presence without sending it, so membershipEndOf is tested alone. An empty type
    // leaves the attribute out, which in XMPP means the occupant is available.
    const auto presence = [&](const std::string& from, const std::string& type,
                              const std::string& inside) {
        return platform::xmpp::Element::parse("<presence" +
                                              (type.empty() ? "" : " type='" + type + "'") +
                                              " from='" + from + "'>" + x + inside + "</x></presence>");
    };
    using End = std::optional<XMPPRoomMembershipEnd>;
    // The first four rows end the membership: each is an unavailable presence from a room of the
    // service, with status 110 marking the account's own occupant and a code or a destroy element
    // giving the cause. Each later row lacks one of these conditions. The codes come in both
    // orders, so their order must not matter.
    const struct {
        const char* name;
        std::string from, type, inside;
        // Unset means the presence leaves the membership as it was.
        End end;
    } cases[] = {
        {"taken from the members", kRoom + "/alice", "unavailable",
         "<status code='321'/><status code='110'/>", XMPPRoomMembershipEnd::Removed},
        {"banned", kRoom + "/alice", "unavailable", "<status code='110'/><status code='301'/>",
         XMPPRoomMembershipEnd::Removed},
        {"kicked", kRoom + "/alice", "unavailable", "<status code='307'/><status code='110'/>",
         XMPPRoomMembershipEnd::Removed},
        {"destroyed", kRoom + "/alice", "unavailable",
         "<item affiliation='none' role='none'/><destroy/><status code='110'/>",
         XMPPRoomMembershipEnd::Destroyed},
        {"another occupant removed", kRoom + "/bob", "unavailable", "<status code='321'/>",
         std::nullopt},
        {"the account leaving by itself", kRoom + "/alice", "unavailable",
         "<status code='110'/>", std::nullopt},
        {"present", kRoom + "/alice", "", "<status code='110'/><status code='321'/>",
         std::nullopt},
        {"not a room of the group service", "room@elsewhere/alice", "unavailable",
         "<status code='110'/><status code='321'/>", std::nullopt},
    };
    for (const auto& k : cases) {
        auto p = presence(k.from, k.type, k.inside);
        // Stops the test if the text did not parse, since the next line dereferences the element;
        // the row's name in the message tells which case failed.
        ASSERT_TRUE(p) << k.name;
        EXPECT_EQ(manager->membershipEndOf(*p), k.end) << k.name;
    }
}

}  // namespace
