// What a plain account or a faulty group service sends in a group's name, through the devstack's
// Prosody: nothing of it is taken for the group, and the client goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/GroupsStackTest.h"

namespace chate2e {
namespace {

class GroupsFaultyPeersTest : public GroupsThroughProsodyTest {
  protected:
    void TearDown() override {
        occupantResource(std::nullopt);
        GroupsThroughProsodyTest::TearDown();
    }
    // The resource under which the group service follows every entry into a room with a
    // presence of its own; none: it sends no such presence.
    void occupantResource(const std::optional<std::string>& resource) {
        if (!stack_) return;
        auto dir = stack_->dir() / "prosody" / "test-control";
        std::filesystem::create_directories(dir);
        if (resource) {
            std::ofstream(dir / "occupant-resource") << *resource << "\n";
        } else {
            std::filesystem::remove(dir / "occupant-resource");
        }
    }
};

// A private chat in a group comes from the room's occupant. The same chat straight from a plain
// account would make up a group conversation: it is neither reported nor stored, and the
// account's ordinary chat after it arrives.
TEST_F(GroupsFaultyPeersTest, APlainAccountsPrivateGroupChatIsNotStored) {
    auto strangerEvents = std::make_shared<SessionNotices>();
    stranger = loginSession(kStranger, strangerEvents);
    ASSERT_TRUE(stranger);
    loginAgent();
    const std::string run = freshRun();
    const Json body = {{"from", kStranger},
                       {"to", kAgent},
                       {"bodies", Json::array({{{"type", "txt"}, {"msg", "伪造"}}})}};
    auto agentJid = XMPPManager::sharedInstance().xmppStream()->myJid();
    auto forged = platform::xmpp::Element::make("message");
    forged->setAttribute("to", agentJid.full());
    forged->setAttribute("type", "chat");
    forged->setAttribute("id", "anonymous-" + run);
    forged->setAttribute("isAnonymous", "true");
    forged->addChild("body", {}, body.dump());
    stranger->xmppStream()->send(forged);

    auto plain = std::make_shared<XMPPChatdata>();
    plain->setToJid(agentJid.bare());
    plain->setChatId("plain-" + run);
    Json text = body;
    text["bodies"][0]["msg"] = "真的";
    plain->setRawMessage(text.dump());
    stranger->sendMessage(plain);
    ASSERT_TRUE(recorder->waitFor([&] {
        for (const auto& r : recorder->received) {
            if (r->messageId() == "plain-" + run) return true;
        }
        return false;
    }));
    {
        std::lock_guard l(recorder->mutex);
        for (const auto& r : recorder->received) {
            EXPECT_FALSE(r->isAnonymous()) << "from " << r->from();
            EXPECT_NE(r->messageId(), "anonymous-" + run);
        }
    }
    EXPECT_FALSE(TLDBManager::sharedInstance()->loadMessage("anonymous-" + run,
                                                            TLChatManager::accountName()));
    EXPECT_TRUE(
        TLDBManager::sharedInstance()->loadMessage("plain-" + run, TLChatManager::accountName()));
}

// An occupant whose address cannot be read (an empty resource, one that fails its profile)
// names nobody: the room's presence is dropped, and the group goes on as before.
TEST_F(GroupsFaultyPeersTest, ARoomPresenceWithABrokenResourceIsDroppedAndTheClientGoesOn) {
    loginCustomer();
    loginAgent();
    TLErrorPtr error;
    auto group = chat->createPublicGroupWithSubject("罗湖看房", "", {}, "", &error);
    ASSERT_TRUE(group);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = group->groupId();
    const std::string room = group->internal()->roomAddress();

    for (const std::string resource : {"", "a\tb"}) {
        occupantResource(resource);
        customerJoins(room);
        ASSERT_TRUE(roomEvents->waitFor("joined"));
        occupantResource(std::nullopt);
        customerRoom->setIsLeavingRoom(true);
        customerRoom->leaveRoom();
        ASSERT_EQ(roomEvents->waitFor("left"), "left:2");
    }
    customerJoins(room);
    ASSERT_TRUE(roomEvents->waitFor("joined"));
    EXPECT_FALSE(exchange(id, room, "还在吗", "在", "after-broken-" + id).empty());

    auto storage = group->internal()->xmppRoom()->xmppRoomStorage();
    ASSERT_TRUE(storage);
    for (const auto& [address, presence] : storage->occupants()) {
        EXPECT_TRUE(Jid::parse(address)) << "an occupant without an address was kept: " << address;
    }
    EXPECT_TRUE(chat->destroyGroup(id, &error));
}

}  // namespace
}  // namespace chate2e
