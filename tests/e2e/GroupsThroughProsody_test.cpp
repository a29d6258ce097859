// Groups end to end on the devstack's Prosody: the agent works through the process's chat manager,
// the customer is a second session with its own room module.
#include <gtest/gtest.h>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "im/store/TLDBManager.h"
#include "platform/xmpp/RoomStorage.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

using platform::xmpp::Jid;

constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "100232";

class GroupsThroughProsodyTest : public ChatStackTest {
  protected:
    void TearDown() override {
        if (customerRoom) customerRoom->deactivate();
        if (customer) customer->teardownStream();
        ChatStackTest::TearDown();
    }

    // The agent logged in with the account's groups fetched.
    void loginAgent() {
        ASSERT_EQ(login(kAgent), nullptr);
        ASSERT_TRUE(advanceUntil([&] {
            std::this_thread::sleep_for(20ms);
            return chat->hasFetchedGroupList();
        }));
    }

    void loginCustomer() {
        customer = loginSession(kCustomer, customerEvents);
        ASSERT_TRUE(customer);
    }

    // The customer enters the group's room under its user name.
    void customerJoins(const std::string& room) {
        if (!customerRoom) {
            customerRoom = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                            *Jid::parse(room),
                                            platform::dispatch::Queue::serial("e2e.customer.room"));
            ASSERT_TRUE(customerRoom->activate(customer->xmppStream()));
            customerRoom->addDelegate(roomEvents, events);
        }
        customerRoom->joinRoomUsingNickname(kCustomer, nullptr, false);
    }

    // A text in the group from the customer, in the body format the agent's client reads:
    // `sample` is one of the agent's own bodies.
    void customerSays(const std::string& room, const std::string& sample,
                      const std::string& agentText, const std::string& text, const std::string& id) {
        auto body = Json::parse(sample);
        body["from"] = kCustomer;
        for (auto& b : body["bodies"]) {
            for (auto& [key, value] : b.items()) {
                if (value.is_string() && value.get<std::string>() == agentText) value = text;
            }
        }
        auto c = std::make_shared<XMPPChatdata>();
        c->setToJid(room);
        c->setIsGroup(true);
        c->setChatId(id);
        c->setRawMessage(body.dump());
        customer->sendMessage(c);
    }

    std::shared_ptr<TLMessage> agentSays(const std::string& groupId, const std::string& text) {
        auto m = textMessage(groupId, text);
        m->setIsGroup(true);
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncSendMessage(
            m, nullptr, nullptr, std::nullopt,
            [done](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) { done->put(e); },
            events);
        EXPECT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
        auto s = done->snapshot();
        EXPECT_TRUE(!s.empty() && !s.front()) << "the agent's group text " << text;
        return m;
    }

    size_t storedCount(const std::string& chatter) {
        auto rows = TLDBManager::sharedInstance()->loadMessagesOfChatter(
            chatter, TLChatManager::accountName());
        return rows ? rows->size() : 0;
    }
    // Only inside recorder->waitFor, which holds the recorder's lock.
    size_t receivedFromGroup(const std::string& groupId) {
        size_t n = 0;
        for (const auto& m : recorder->received) n += m->isGroup() && m->from() == groupId;
        return n;
    }
    bool stored(const std::string& groupId) {
        auto groups = TLDBManager::sharedInstance()->loadGroupsForAccount(kAgent);
        if (!groups) return false;
        for (const auto& g : *groups) {
            if (g->groupId() == groupId) return true;
        }
        return false;
    }
    bool listed(const std::string& groupId) { return chat->groupById(groupId) != nullptr; }

    std::unique_ptr<XMPPManager> customer;
    std::shared_ptr<xmppmanager_testing::Events> customerEvents =
        std::make_shared<xmppmanager_testing::Events>();
    std::shared_ptr<XMPPRoom> customerRoom;
    std::shared_ptr<roomtesting::RoomEvents> roomEvents =
        std::make_shared<roomtesting::RoomEvents>();
};

// The agent opens a group, the customer joins, both write, the agent bans and readmits the
// customer, the client restarts, and the agent finally closes the group.
TEST_F(GroupsThroughProsodyTest, AGroupFromCreationToItsEnd) {
    // The customer first: a session's login writes the process's login information, and the
    // agent's must be the one that stays.
    loginCustomer();
    loginAgent();

    TLErrorPtr error;
    auto group = chat->createPublicGroupWithSubject("东区看房", "weekend viewings", {}, "", &error);
    ASSERT_TRUE(group);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = group->groupId();
    EXPECT_TRUE(listed(id));
    EXPECT_TRUE(stored(id));
    EXPECT_EQ(group->groupSubject(), "东区看房");
    const std::string room = group->internal()->roomAddress();

    customerJoins(room);
    ASSERT_TRUE(roomEvents->waitFor("joined"));

    // Both ways; each text is stored once on the agent's side.
    const std::string hello = "周六上午看房";
    agentSays(id, hello);
    auto seen = roomEvents->waitFor("message:");
    ASSERT_TRUE(seen);
    const std::string sample = seen->substr(std::string("message:").size());
    customerSays(room, sample, hello, "好的，十点见", "c-1");
    ASSERT_TRUE(recorder->waitFor([&] { return receivedFromGroup(id) >= 1; }));
    EXPECT_EQ(storedCount(id), 2u);
    EXPECT_TRUE(chat->conversationForChatter(id));

    // Banned: the customer is put out of the room and hears nothing more.
    ASSERT_TRUE(group->internal()->blockOccupant(kCustomer, &error)) << error->description();
    ASSERT_TRUE(roomEvents->waitFor("left:"));
    agentSays(id, "只给成员");
    EXPECT_FALSE(roomEvents->waitFor("message:", std::chrono::milliseconds(500)));

    // Readmitted, the customer can enter again.
    ASSERT_TRUE(group->internal()->unblockOccupant(kCustomer, &error)) << error->description();
    customerJoins(room);
    ASSERT_TRUE(roomEvents->waitFor("joined"));

    // A restart of the client: the group comes back from the service and its history stays.
    const size_t before = storedCount(id);
    {
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncLogoffWithCompletion(
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        ASSERT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
    }
    EXPECT_FALSE(listed(id));
    loginAgent();
    EXPECT_TRUE(listed(id));
    EXPECT_TRUE(stored(id));
    EXPECT_EQ(storedCount(id), before);
    ASSERT_TRUE(advanceUntil([&] {
        std::this_thread::sleep_for(20ms);
        auto g = chat->groupById(id);
        return g && g->internal()->isJoined();
    }));
    customerSays(room, sample, hello, "还在吗", "c-2");
    ASSERT_TRUE(recorder->waitFor([&] { return receivedFromGroup(id) >= 2; }));
    EXPECT_EQ(storedCount(id), before + 1);

    // Closing the group forgets it everywhere and tells the customer.
    auto closed = chat->destroyGroup(id, &error);
    ASSERT_TRUE(closed);
    EXPECT_EQ(error, nullptr) << error->description();
    EXPECT_FALSE(listed(id));
    EXPECT_FALSE(stored(id));
    EXPECT_FALSE(chat->conversationForChatter(id));
    EXPECT_TRUE(roomEvents->waitFor("left:"));
}

}  // namespace
}  // namespace chate2e
