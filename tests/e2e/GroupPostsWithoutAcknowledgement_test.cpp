// The agent's group texts on a server that sends no acknowledgement of its own, as a standard
// server: the room passing a text on from the agent's own occupant, live or in the history a join
// brings, is what tells that it got there.
#include "tests/e2e/GroupsWithAStandardClientTest.h"

namespace chate2e {
namespace {

class GroupPostsWithoutAcknowledgementTest : public GroupsWithAStandardClientTest {
  protected:
    void SetUp() override {
        GroupsWithAStandardClientTest::SetUp();
        if (!IsSkipped()) testControl("acknowledge", "off");
    }
    void TearDown() override {
        testControl("acknowledge", "");
        testControl("nicknames", "");
        GroupsWithAStandardClientTest::TearDown();
    }

    // Waits, the clock moving in small steps, until `done` holds.
    bool inStep(const std::function<bool()>& done) {
        return advanceUntil(
            [&] {
                std::this_thread::sleep_for(20ms);
                return done();
            },
            20ms);
    }
};

// The agent's client wrote two texts in the group and ended before the room's copies came back:
// both are stored as being sent, the second in the session's outbox too, and the room has them
// (written here by another connection of the agent's account, under its nickname). A third text
// was left being sent before the room had it, and a member has since said something else under
// its id. At the next log-in the room's history returns the first two: they end delivered and are
// not written again, so the member gets each once. The member's message settles nothing: the
// third goes out once the room is entered again, and the room passing it on settles it.
TEST_F(GroupPostsWithoutAcknowledgementTest, ATextTheRoomHasIsSettledByItsHistoryAndNotSentTwice) {
    loginAgent();
    const auto account = TLChatManager::accountName();
    auto g = memberInAGroupSaying("muc-posts-history.log", "在吗");
    ASSERT_FALSE(g.id.empty());
    logoffAgent();
    const std::vector<std::string> texts = {"写完就关了", "写完就关了也在发件箱", "编号被人用了"};
    std::vector<std::string> ids;
    for (size_t i = 0; i < texts.size(); ++i) {
        ids.push_back(leftBeingSent(account, g.id, g.room, texts[i], i == 1));
    }

    MucMember elsewhere(addressOf(kAgent), kAgentPassword, stack_->prosody().port(),
                        stack_->prosody().caFile(), home_->path() / "muc-agent-elsewhere.log");
    ASSERT_TRUE(elsewhere.waitFor("ready")) << elsewhere.log();
    elsewhere.send({{"op", "join"}, {"room", g.room}, {"nick", kAgent}});
    ASSERT_TRUE(elsewhere.waitFor("joined", {{"room", g.room}})) << elsewhere.log();
    // Each said once the room passed the one before on (the member takes a command at a time).
    auto say = [&](MucMember& who, const std::string& sender, const std::string& text,
                   const std::string& id) {
        const auto body = agentTextBody(sender, g.id, text);
        who.send({{"op", "say"}, {"room", g.room}, {"body", body}, {"id", id}});
        return who.waitFor("message", {{"room", g.room}, {"body", body}}).has_value();
    };
    ASSERT_TRUE(say(elsewhere, account, texts[0], ids[0])) << elsewhere.log();
    ASSERT_TRUE(say(elsewhere, account, texts[1], ids[1])) << elsewhere.log();
    const std::string borrowed = "借用了编号";
    ASSERT_TRUE(say(*g.member, kStranger, borrowed, ids[2])) << g.member->log();
    elsewhere.send({{"op", "quit"}});

    loginAgentInStep();
    // Written after the log-in: it goes out once the room is entered again, behind whatever the
    // rejoin lets out.
    auto later = textMessage(g.id, "之后");
    later->setIsGroup(true);
    chat->asyncSendMessage(later, nullptr);
    ASSERT_TRUE(inStep([&] { return memberHeard(*g.member, g.room, "之后") == 1; }))
        << g.member->log();
    for (const auto& text : texts) {
        EXPECT_EQ(memberHeard(*g.member, g.room, text), 1u) << text << "\n" << g.member->log();
    }
    EXPECT_TRUE(inStep([&] {
        return sentState(account, ids[2]) != TLMessageDeliveryStateDelivering &&
               sentState(account, later->messageId()) != TLMessageDeliveryStateDelivering;
    }));
    for (const auto& id : {ids[0], ids[1], ids[2], later->messageId()}) {
        EXPECT_EQ(sentState(account, id), TLMessageDeliveryStateDelivered) << id;
    }
    TLErrorPtr error;
    EXPECT_TRUE(chat->destroyGroup(g.id, &error));
    g.member->send({{"op", "quit"}});
}

// On a service where anyone may take a free nickname, as a standard one: while the agent's client
// is closed with a text in its outbox, the member takes the agent's nickname, says something under
// the text's id as far as anyone can tell it (the time the text was written) and then under the
// whole id with a guess for the rest, and takes its own nickname back. The room's history at the
// next log-in shows both under the agent's nickname: they settle nothing, the text goes out once
// and the room passing it on settles it.
TEST_F(GroupPostsWithoutAcknowledgementTest, AMemberUnderTheAgentsNicknameSettlesNothing) {
    loginAgent();
    const auto account = TLChatManager::accountName();
    auto g = memberInAGroupSaying("muc-posts-nickname.log", "在吗");
    ASSERT_FALSE(g.id.empty());
    logoffAgent();
    const std::string text = "还在发件箱";
    const auto id = leftBeingSent(account, g.id, g.room, text, true);

    testControl("nicknames", "free");
    auto& member = *g.member;
    // Out, then in under `nick` (the ordinary client takes one entry of a room at a time).
    auto enterAs = [&](const std::string& nick) {
        member.send({{"op", "leave"}, {"room", g.room}});
        if (!member.waitFor("left", {{"room", g.room}})) return false;
        member.send({{"op", "join"}, {"room", g.room}, {"nick", nick}});
        return member.waitFor("joined", {{"room", g.room}, {"nick", nick}}).has_value();
    };
    ASSERT_TRUE(enterAs(kAgent)) << member.log();
    const std::string known = id.substr(0, id.rfind('-'));
    for (const auto& guess : {known, known + "-0123456789abcdef"}) {
        const auto body = agentTextBody(account, g.id, "冒名 " + guess);
        member.send({{"op", "say"}, {"room", g.room}, {"body", body}, {"id", guess}});
        ASSERT_TRUE(member.waitFor("message", {{"room", g.room}, {"body", body}})) << member.log();
    }
    ASSERT_TRUE(enterAs(kStranger)) << member.log();
    testControl("nicknames", "");

    loginAgentInStep();
    EXPECT_TRUE(inStep([&] { return memberHeard(member, g.room, text) > 0; })) << member.log();
    EXPECT_TRUE(inStep([&] {
        return sentState(account, id) != TLMessageDeliveryStateDelivering;
    }));
    expectDeliveredOnceThenEnd(g, account, id, text);
}

// A text the room passes on is delivered at once, and its time-out passing later leaves it so.
TEST_F(GroupPostsWithoutAcknowledgementTest, ATextTheRoomPassesOnIsDeliveredAndStaysSo) {
    loginAgent();
    const auto account = TLChatManager::accountName();
    auto g = memberInAGroupSaying("muc-posts-live.log", "在吗");
    ASSERT_FALSE(g.id.empty());
    auto m = agentSays(g.id, "收到");
    EXPECT_EQ(sentState(account, m->messageId()), TLMessageDeliveryStateDelivered);
    EXPECT_TRUE(inStep([&] { return memberHeard(*g.member, g.room, "收到") == 1; }))
        << g.member->log();
    // Past its time-out with the client logged off (so that the session's own timers stay still).
    logoffAgent();
    (*clock_)->advance(std::chrono::seconds(TLChatManager::kAckTimeoutSeconds + 1));
    (*clock_)->settle();
    EXPECT_EQ(sentState(account, m->messageId()), TLMessageDeliveryStateDelivered);
    loginAgent();
    TLErrorPtr error;
    EXPECT_TRUE(chat->destroyGroup(g.id, &error));
    g.member->send({{"op", "quit"}});
}

}  // namespace
}  // namespace chate2e
