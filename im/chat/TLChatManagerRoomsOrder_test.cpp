// What the group service and its rooms say, taken as they said it: the room's word after an answer
// wins over it, an answer belongs to its question and to the connection it was asked on, one
// record stands for each room, and work a connection's event started outlives that connection
// only as the next connection's. The chat manager over the real session, against the scripted
// XMPP server playing the group service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "im/chat/RoomsOverSessionTestSupport.h"
#include "im/groups/TLGroup.h"
#include "platform/dispatch/Point.h"
#include "platform/dispatch/testing/ClockGate.h"
#include "platform/xmpp/Reconnect.h"

namespace {

using namespace chattest;
using namespace std::chrono_literals;
using GroupIds = std::set<std::string>;

// An answer belongs to the connection it was asked on. The log-in's list, naming "old" (a room
// the account has left since: its lists no longer name it), reaches "chat_queue" (busy) only
// after that connection dropped and the next got in, where the window has asked for the list
// anew. The next connection's own answer, naming "mine", decides what is listed and entered.
TEST_F(RoomsOverSessionTest, AListAnswerOfAnEarlierConnectionChangesNothing) {
    rooms = {{"old", naming("org#app_bob@localhost", "owner")},
             {"mine", naming(kMe, "owner"), "owner"}};
    holdLists = true;
    auto first = login();
    ASSERT_TRUE(first);
    ASSERT_TRUE(serveUntil(*first, [&] { return heldLists.size() == 1; }));
    std::optional<ChatQueueBusy> busy;
    busy.emplace(manager->chatQueue());
    answerList(*first, *heldLists[0], std::vector<std::string>{"old"});
    ASSERT_TRUE(flush(*first));
    // A lost connection comes back at once: nothing here moves the clock.
    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    first->drop();
    auto second = acceptLetIn("secret");
    ASSERT_TRUE(second);
    // The session is in again (it said so to the server, and has opened the connection's scope).
    ASSERT_TRUE(second->readElementNamed("presence"));
    session->xmppQueue().sync([] {});
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return session->isConnected(); }));
    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    ASSERT_TRUE(serveUntil(*second, [&] { return heldLists.size() == 2; }));
    busy.reset();
    ASSERT_TRUE(flush(*second));
    holdLists = false;
    answerList(*second, *heldLists[1], std::vector<std::string>{"mine"});
    ASSERT_TRUE(serveUntilQuiet(*second));
    EXPECT_EQ(listedGroups(), GroupIds{"mine"});
    EXPECT_EQ(storedGroups(), GroupIds{"mine"});
    EXPECT_EQ(joins("mine"), 1);
    EXPECT_EQ(presences[room("old")], 0);
}

// Holds the first thread that passes between two rooms of a rejoin (before it joins the next)
// until released; those after it pass.
struct FirstRoomOfRejoinHeld {
    FirstRoomOfRejoinHeld() {
        passes = 0;
        gate = std::make_shared<platform::dispatch::testing::ClockGate>();
        platform::dispatch::setPointHandler(&at);
    }
    ~FirstRoomOfRejoinHeld() {
        release();
        platform::dispatch::setPointHandler(nullptr);
    }
    void release() { gate->release(); }
    static void at(std::string_view point) {
        if (point == TLChatManager::kRejoinNextRoomPoint && passes++ == 0)
            gate->waitUntil(platform::dispatch::TimePoint::max());
    }
    static inline std::atomic<int> passes{0};
    static inline std::shared_ptr<platform::dispatch::testing::ClockGate> gate;
};

// A join's outcome counts only for the connection that asked it. The log-in's rejoin is slow to
// join "held" (its thread waits between rooms), and only goes on once the connection has dropped
// and the next is joining "held" itself, which the room does not answer yet: the first
// connection's join, ended with its connection, neither enters the room for the next nor ends
// its pass. The agent's post to the room waits until the room lets the next connection in, then
// goes out once.
TEST_F(RoomsOverSessionTest, AJoinOfAnEarlierConnectionEntersNothingForTheNext) {
    rooms = {{"held", naming(kMe, "owner"), "owner", false}};
    FirstRoomOfRejoinHeld slow;
    auto first = login();
    ASSERT_TRUE(first);
    ASSERT_TRUE(serveUntilQuiet(*first));
    ASSERT_EQ(FirstRoomOfRejoinHeld::passes.load(), 1) << "the rejoin did not reach the room";
    auto post = ChatManagerTest::textTo("held", "hello");
    post->setIsGroup(true);
    manager->asyncSendMessage(post, nullptr);
    ASSERT_TRUE(serveUntilQuiet(*first));
    ASSERT_EQ(posts[room("held")], 0);

    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    first->drop();
    auto second = acceptLetIn("secret");
    ASSERT_TRUE(second);
    ASSERT_TRUE(serveUntil(*second, [&] { return joins("held") == 1; }));
    slow.release();
    ASSERT_TRUE(serveUntilQuiet(*second));
    EXPECT_EQ(posts[room("held")], 0) << "the post went out before the room let the agent in";

    answerJoin(*second, rooms[0]);
    ASSERT_TRUE(serveUntilQuiet(*second));
    EXPECT_EQ(posts[room("held")], 1) << "the post did not go out once the room let the agent in";
    EXPECT_EQ(joins("held"), 1);
}

}  // namespace
