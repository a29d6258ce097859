// A group's room with an ordinary XMPP client (slixmpp's multi-user chat) as a member: the
// client's rooms are plain multi-user chat rooms that such a client enters, reads and writes.
#include "tests/e2e/GroupsStackTest.h"
#include "tests/e2e/MucMember.h"

namespace chate2e {
namespace {

class GroupsWithAStandardClientTest : public GroupsThroughProsodyTest {
  protected:
    void SetUp() override {
        if (!MucMember::available()) GTEST_SKIP() << "python3-slixmpp is not installed";
        GroupsThroughProsodyTest::SetUp();
    }

    // How many group messages from `sender` with `text` the agent has received.
    size_t heard(const std::string& groupId, const std::string& sender, const std::string& text) {
        size_t n = 0;
        for (const auto& m : recorder->received) {
            n += m->isGroup() && m->from() == groupId && m->groupSenderName() == sender &&
                 textOf(*m) == text;
        }
        return n;
    }
};

// The agent makes a members-only group and invites the member, who enters on the invitation;
// texts go both ways; the member's text reaches the agent again after the agent's client
// restarts; a removal puts the member out; the end of the group reaches the member too.
TEST_F(GroupsWithAStandardClientTest, AMemberOnAnOrdinaryClientTakesPartFromInvitationToTheEnd) {
    loginAgent();
    MucMember member(std::string(kAppkey) + "_" + kStranger + "@" + stack_->prosody().domain(),
                     kAgentPassword, stack_->prosody().port(), stack_->prosody().caFile(),
                     home_->path() / "muc-member.log");
    ASSERT_TRUE(member.waitFor("ready")) << "the member did not log in";

    TLErrorPtr error;
    auto group = chat->createPrivateGroupWithSubject("罗湖看房", "", {}, "", &error);
    ASSERT_TRUE(group);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = group->groupId();
    const std::string room = group->internal()->roomAddress();

    // The invitation names the room, the inviter's address and the welcome text.
    ASSERT_TRUE(chat->addOccupants({kStranger}, id, "欢迎看房", &error));
    ASSERT_EQ(error, nullptr) << error->description();
    auto invited = member.waitFor("invited");
    ASSERT_TRUE(invited);
    EXPECT_EQ((*invited)["room"], room);
    EXPECT_EQ(Jid::parse((*invited)["inviter"].get<std::string>())->bare(), addressOf(kAgent));
    EXPECT_EQ((*invited)["reason"], "欢迎看房");
    auto enter = [&] {
        member.send({{"op", "join"}, {"room", room}, {"nick", kStranger}});
        return member.waitFor("joined", {{"room", room}}).has_value();
    };
    ASSERT_TRUE(enter()) << member.log();

    // The agent's text reaches the member under the agent's name; the member answers in the
    // agent's body format and is heard under its own name.
    agentSays(id, "明早九点集合");
    auto said = member.waitFor("message", {{"nick", kAgent}});
    ASSERT_TRUE(said);
    auto body = Json::parse((*said)["body"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << (*said)["body"];
    auto answer = [&](const std::string& text) {
        auto reply = body;
        reply["from"] = kStranger;
        for (auto& b : reply["bodies"]) {
            for (auto& [key, value] : b.items()) {
                if (value.is_string() && value.get<std::string>() == "明早九点集合") value = text;
            }
        }
        member.send({{"op", "say"}, {"room", room}, {"body", reply.dump()}});
        return recorder->waitFor([&] { return heard(id, kStranger, text) == 1; });
    };
    EXPECT_TRUE(answer("收到"));

    // The agent's client restarts and enters the room again; the member is heard.
    logoffAgent();
    loginAgent();
    ASSERT_TRUE(advanceUntil([&] {
        std::this_thread::sleep_for(20ms);
        auto g = chat->groupById(id);
        return g && g->internal()->isJoined();
    }));
    EXPECT_TRUE(answer("还在"));

    // Removed by the agent: the member is put out of the room.
    ASSERT_TRUE(chat->removeOccupants({kStranger}, id, &error));
    ASSERT_EQ(error, nullptr) << error->description();
    EXPECT_TRUE(member.waitFor("left", {{"room", room}}));

    // Invited again and back in; the end of the group puts the member out with the room.
    ASSERT_TRUE(chat->addOccupants({kStranger}, id, "", &error));
    ASSERT_TRUE(member.waitFor("invited"));
    ASSERT_TRUE(enter()) << member.log();
    ASSERT_TRUE(chat->destroyGroup(id, &error));
    EXPECT_EQ(error, nullptr) << error->description();
    EXPECT_TRUE(member.waitFor("destroyed", {{"room", room}}));
    member.send({{"op", "quit"}});
}

// A room the ordinary client makes itself, named by the service's room addresses but configured
// only as that client does (the form with the room's name, nothing of the service's own fields):
// its invitation brings the agent in, the group is listed under the room's name, and texts go
// both ways.
TEST_F(GroupsWithAStandardClientTest, TheAgentJoinsARoomTheOrdinaryClientMade) {
    loginAgent();
    MucMember member(std::string(kAppkey) + "_" + kStranger + "@" + stack_->prosody().domain(),
                     kAgentPassword, stack_->prosody().port(), stack_->prosody().caFile(),
                     home_->path() / "muc-owner.log");
    ASSERT_TRUE(member.waitFor("ready")) << "the member did not log in";

    // A fresh room each run: a destroyed room stays "gone" on the service.
    const std::string id = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::string room =
        std::string(kAppkey) + "_" + id + "@" + stack_->prosody().groupDomain();
    member.send({{"op", "create"}, {"room", room}, {"nick", kStranger}, {"name", "黄贝岭看房"},
                 {"subject", "本周日下午"}});
    ASSERT_TRUE(member.waitFor("created", {{"room", room}})) << member.log();

    member.send({{"op", "invite"}, {"room", room}, {"jid", addressOf(kAgent)}, {"reason", "一起看"}});
    EXPECT_EQ(noticeFor("autoAccepted:" + id), "autoAccepted:" + id + ":" + kStranger + ":一起看");
    ASSERT_TRUE(advanceUntil([&] {
        std::this_thread::sleep_for(20ms);
        auto g = chat->groupById(id);
        return g && g->internal()->isJoined();
    })) << member.log();
    EXPECT_TRUE(stored(id));
    auto group = chat->groupById(id);
    EXPECT_EQ(group->groupSubject(), "黄贝岭看房");
    EXPECT_EQ(group->owner(), kStranger);

    // Both ways: the agent's text reaches the member under the agent's name, the member's answer
    // in the agent's body format reaches the agent under the member's.
    agentSays(id, "我到了");
    auto said = member.waitFor("message", {{"nick", kAgent}});
    ASSERT_TRUE(said) << member.log();
    auto reply = Json::parse((*said)["body"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << (*said)["body"];
    reply["from"] = kStranger;
    for (auto& b : reply["bodies"]) {
        for (auto& [key, value] : b.items()) {
            if (value.is_string() && value.get<std::string>() == "我到了") value = "马上来";
        }
    }
    member.send({{"op", "say"}, {"room", room}, {"body", reply.dump()}});
    EXPECT_TRUE(recorder->waitFor([&] { return heard(id, kStranger, "马上来") == 1; }));

    // The member ends the room: the agent's client forgets the group.
    member.send({{"op", "destroy"}, {"room", room}});
    EXPECT_EQ(noticeFor("left:" + id), "left:" + id + ":3");
    EXPECT_TRUE(advanceUntil([&] {
        std::this_thread::sleep_for(20ms);
        return !listed(id) && !stored(id);
    }));
    member.send({{"op", "quit"}});
}

}  // namespace
}  // namespace chate2e
