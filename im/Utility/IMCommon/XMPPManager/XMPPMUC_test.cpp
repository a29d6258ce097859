// The multi-user service module on a stream that never connects: which group message is which
// event, room lists, the existence check with its time-out, and the rooms it knows.
#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"

namespace {

using namespace roomtesting;

// Writes each event down as a short string, so a test can compare a whole sequence at once. The
// lock is needed because events arrive on the listener's queue while the test thread calls take().
class MucEvents : public XMPPMUCDelegate {
  public:
    void xmppMUCDidReceiveInvitation(XMPPMUC&, const std::optional<Jid>&, const ElementPtr&) override {
        add("invitation");
    }
    void xmppMUCDidReceiveInvitationDecline(XMPPMUC&, const std::optional<Jid>&,
                                            const ElementPtr&) override {
        add("decline");
    }
    void xmppMUCDidReceiveApplyJoinGroup(XMPPMUC&, const ElementPtr&) override { add("apply"); }
    void xmppMUCDidReceiveRejectApplyJoinGroup(XMPPMUC&, const ElementPtr&) override { add("rejected"); }
    void xmppMUCDidReceiveAcceptApplyJoinGroup(XMPPMUC&, const ElementPtr&) override { add("accepted"); }
    void xmppMUCDidReceiveBeKickFromGroup(XMPPMUC&, const ElementPtr&) override { add("beKick"); }
    void xmppMUCDidCheckRoomExistency(XMPPMUC&, const std::optional<Jid>& j, const ElementPtr&) override {
        add("exists:" + (j ? j->bare() : std::string("-")));
    }
    void xmppMUCDidNotCheckRoomExistency(XMPPMUC&, const std::optional<Jid>& j,
                                         const ElementPtr& iq) override {
        // The ending separates an error reply (":reply") from a time-out (":none"), which arrive
        // through the same callback.
        add("missing:" + (j ? j->bare() : std::string("-")) + (iq ? ":reply" : ":none"));
    }
    // Reached through the default xmppMUCDidAnswerMyRoomsList, which drops the request number and
    // forwards here.
    void xmppMUCDidFetchMyRoomsList(XMPPMUC&, const RoomList& rooms) override {
        std::string s = "mine";
        // An unset subject shows as "?", while an empty one leaves just the colon, so the two can
        // be told apart.
        for (auto& r : rooms) s += ":" + r->roomSubject.value_or("?");
        add(s);
    }
    void xmppMUCDidFetchAllPublicRoomList(XMPPMUC&, const RoomList& rooms) override {
        std::string s = "public";
        for (auto& r : rooms) s += ":" + r->roomSubject.value_or("?");
        add(s);
    }
    std::vector<std::string> take() {
        std::lock_guard l(m_);
        auto out = std::move(events_);
        // A moved-from vector has no guaranteed content, so it is cleared explicitly. The next
        // take() then returns only what came after this one.
        events_.clear();
        return out;
    }

  private:
    void add(const std::string& e) {
        std::lock_guard l(m_);
        events_.push_back(e);
    }
    std::mutex m_;
    std::vector<std::string> events_;
};

// Drives the module without a network: stanzas sent by it are caught in sent, replies are fed in
// by receive() and answer(), and time moves only through the virtual clock. Calls that queue work
// need a clock->settle() before their effect is looked at.
class MucTest : public ::testing::Test {
  public:
    void SetUp() override {
        stream->setMyJid(*Jid::parse(kMe));
        stream->addDelegate(sent, queue);
        auto info = std::make_shared<TLSDKConfigInfo>();
        info->setGroupDomain("conference.localhost");
        info->setChatDomain("localhost");
        info->setAppkey("pelor#ducat");
        config = info;
        // The provider reads the fixture's config member at each request, so it has to stay valid
        // for as long as the module can ask.
        muc = XMPPMUC::create(mucQueue, [this] { return config; });
        ASSERT_TRUE(muc->activate(stream));
        // The listener's queue differs from the module's, so tell() delivers asynchronously and
        // events show up only after the queues have settled.
        muc->addDelegate(events, queue);
    }
    void TearDown() override {
        muc->deactivate();
        // Lets blocks that are still queued run while the fixture's members exist.
        clock->settle();
    }
    void receive(const std::string& xml) {
        auto e = Element::parse(xml);
        ASSERT_TRUE(e) << xml;
        // The stream would make these calls on the module queue, so they are made there too. Being
        // synchronous, the block may use the local element and has set claimed by the time it
        // returns.
        mucQueue.sync([&] {
            // Messages leave claimed as it was; it reflects the latest IQ only.
            if (platform::xmpp::stanza::isMessage(*e)) muc->didReceiveMessage(*stream, e);
            else claimed = muc->didReceiveIq(*stream, e);
        });
        clock->settle();
    }
    void answer(const std::string& from, const std::string& inner) {
        // Borrows the id of the last stanza sent, so the request must already have gone out:
        // settle the clock between asking and answering.
        receive("<iq type='result' from='" + from + "' id='" + sent->last()->attributeOr("id") + "'>" +
                inner + "</iq>");
    }

    // As the first member, it is constructed before the queues and the stream and destroyed after
    // them.
    platform::dispatch::ScopedVirtualClock clock;
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.muc.events");
    platform::dispatch::Queue mucQueue = platform::dispatch::Queue::serial("test.muc");
    std::shared_ptr<Stream> stream = Stream::create();
    std::shared_ptr<SentStanzas> sent = std::make_shared<SentStanzas>();
    std::shared_ptr<MucEvents> events = std::make_shared<MucEvents>();
    TLSDKConfigInfoPtr config;
    std::shared_ptr<XMPPMUC> muc;
    bool claimed = false;
};

// Feeds one message per row and checks the exact events it raises, covering the order of the
// checks as well as the plain cases. The unfamiliar decline type must raise nothing, and the row
// holding both invite and apply must count as an invitation alone.
TEST_F(MucTest, GroupMessagesByTheirFirstMatchingRule) {
    const std::string x = "<x xmlns='http://jabber.org/protocol/muc#user'>";
    struct Row {
        std::string inner;
        std::vector<std::string> events;
    };
    for (const Row& r : std::vector<Row>{
             {x + "<decline type='apply' from='o@h'/></x>", {"rejected"}},
             {x + "<decline type='beKick' from='r@c'/></x>", {"beKick"}},
             {x + "<decline type='other'/></x>", {}},
             {x + "<decline from='b@h'/></x>", {"decline"}},
             {x + "<invite from='b@h'/><apply/></x>", {"invitation"}},
             {"<x xmlns='jabber:x:conference' jid='r@c'/>", {"invitation"}},
             {x + "<apply to='r@c'/></x>", {"apply"}},
             {x + "<accept to='r@c'/></x>", {"accepted"}},
             {"<body>plain</body>", {}},
         }) {
        receive("<message from='" + std::string(kRoom) + "'>" + r.inner + "</message>");
        // take() also empties the record, so no row sees the events of the one before.
        EXPECT_EQ(events->take(), r.events) << r.inner;
    }
}

TEST_F(MucTest, RoomListsAndTheExistenceCheck) {
    muc->fetchMyRoomsList();
    clock->settle();
    // The id is generated afresh for each request, so withId evens it out before the comparison
    // with the literal text.
    EXPECT_TRUE(testsupport::XmlEquals(*RoomTest::withId(sent->last()),
                                       "<iq type='get' to='conference.localhost' id='ID'><query "
                                       "xmlns='http://jabber.org/protocol/disco#items'/></iq>"));
    answer("conference.localhost",
           "<query xmlns='http://jabber.org/protocol/disco#items'><item jid='a@conference.localhost' "
           "name='Team (3)'/><item jid='b@conference.localhost' name='(x'/></query>");
    muc->fetchAllPublicRoomList();
    clock->settle();
    EXPECT_EQ(sent->last()->child("query")->attributeOr("node"), "pelor#ducat");
    answer("conference.localhost",
           "<query xmlns='http://jabber.org/protocol/disco#items'><item jid='a@conference.localhost' "
           "name='Team (3)'/><item jid='b@conference.localhost' name='(x'/></query>");
    // The same two items are read both ways. The account's list keeps "Team (3)" and "(x" whole;
    // the public list cuts the first to "Team" and the second, whose bracket is at position 0, to
    // nothing, hence the trailing colon.
    EXPECT_EQ(events->take(), (std::vector<std::string>{"mine:Team (3):(x", "public:Team:"}));

    // A reply from anyone but the service is not claimed; nor is an id never sent.
    muc->fetchMyRoomsList();
    clock->settle();
    // Carries the right id but the wrong sender, which shows that an id alone does not match a
    // reply to its request.
    answer("evil@localhost", "<query xmlns='http://jabber.org/protocol/disco#items'/>");
    EXPECT_FALSE(claimed);
    receive("<iq type='result' from='conference.localhost' id='never-sent'/>");
    EXPECT_FALSE(claimed);

    muc->checkRoomExistency(*Jid::parse(kRoom));
    clock->settle();
    answer(kRoom, "<query xmlns='http://jabber.org/protocol/disco#info'/>");
    EXPECT_TRUE(claimed);
    muc->checkRoomExistency(*Jid::parse(kRoom));
    clock->settle();
    // Moves exactly to the limit, which is enough to end the check. The room list request left
    // waiting above has no time limit, so it adds no event here.
    clock->advance(XMPPMUC::kRequestTimeout);
    EXPECT_EQ(events->take(), (std::vector<std::string>{"exists:" + std::string(kRoom), "missing:-:none"}));
}

// Follows one room through registration, removal and the delay after it, testing just before and
// exactly at the end of the delay.
TEST_F(MucTest, RoomsStayKnownThirtySecondsAfterTheirModuleLeaves) {
    auto room = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                 *Jid::parse(kRoom));
    // Activating the room on the shared stream is what makes the module learn of it; the test
    // never tells the module directly.
    ASSERT_TRUE(room->activate(stream));
    clock->settle();
    // The sender has an occupant name after the slash, so the match also depends on the comparison
    // by bare address.
    auto presence = Element::parse("<presence from='" + std::string(kRoom) + "/bob'/>");
    EXPECT_TRUE(muc->isMUCRoomPresence(*presence));
    room->deactivate();
    // At 29 seconds the room must still be known; the further second below reaches 30, when the
    // removal runs.
    clock->advance(XMPPMUC::kRoomForgetDelay - std::chrono::seconds(1));
    EXPECT_TRUE(muc->isMUCRoomPresence(*presence));
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(muc->isMUCRoomPresence(*presence));
}

}  // namespace
