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

// The room's word comes after the service's answer, and wins. A fetch of the account's groups
// asks g1 and g2 whether the account is among their members; both say so (their answer reaches
// the client while "chat_queue" is busy), and g2 then tells the account its membership was taken
// away. g2 stays ended: the answer that came before g2's word brings it back neither to the list
// nor to the store, nor enters its room again.
TEST_F(RoomsOverSessionTest, AGroupItsRoomEndedAfterTheMembershipsAnswerStaysEnded) {
    rooms = {{"g1", naming(kMe, "owner"), "owner"}, {"g2", naming(kMe, "owner"), "owner"}};
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(serveUntil(*c, [&] { return joins("g1") && joins("g2"); }));
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_EQ(listedGroups(), (GroupIds{"g1", "g2"}));

    holdRoomLists = true;
    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    // The service's list is in: the rooms are asked about the account.
    ASSERT_TRUE(serveUntil(*c, [&] { return heldRoomLists.size() == 2; }));
    std::optional<ChatQueueBusy> busy;
    busy.emplace(manager->chatQueue());
    holdRoomLists = false;
    for (const auto& request : heldRoomLists) answerRoomList(*c, *request);
    removedFrom(*c, "g2");
    ASSERT_TRUE(flush(*c));
    busy.reset();
    ASSERT_TRUE(serveUntilQuiet(*c));
    EXPECT_EQ(listedGroups(), GroupIds{"g1"})
        << "the answer before the room's word brought g2 back";
    EXPECT_EQ(storedGroups(), GroupIds{"g1"});
    EXPECT_EQ(joins("g2"), 1) << "g2 entered again";
}

// An answer belongs to its question: a late answer to an earlier request for the account's list
// takes away nothing the account joined after that request went out. The log-in's request goes
// unanswered past its minute; the account is then invited through c1, accepts by itself and
// lists c1, and the window asks for the list again. The service answers the log-in's request
// (no rooms, as before the join), then the window's, which names c1: c1 stays listed and stored.
TEST_F(RoomsOverSessionTest, ALateAnswerToAnEarlierListKeepsAGroupJoinedSince) {
    holdLists = true;
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(serveUntil(*c, [&] { return heldLists.size() == 1; }));
    // A minute without an answer: the list is given up for now.
    clock->advance(1min);
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return manager->hasFetchedGroupList(); }));

    rooms = {{"c1", naming(kMe, "member"), "member"}};
    rooms[0].info = [] { return information("c1"); };
    manager->setIsAutoAcceptGroupInvitation(true);
    invite(*c, "c1");
    ASSERT_TRUE(serveUntil(*c, [&] { return joins("c1") == 1; }));
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_EQ(listedGroups(), GroupIds{"c1"}) << "the invitation was not accepted";

    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    ASSERT_TRUE(serveUntil(*c, [&] { return heldLists.size() == 2; }));
    holdLists = false;
    answerList(*c, *heldLists[0], std::vector<std::string>{});
    ASSERT_TRUE(serveUntilQuiet(*c));
    answerList(*c, *heldLists[1]);
    ASSERT_TRUE(serveUntilQuiet(*c));
    EXPECT_EQ(listedGroups(), GroupIds{"c1"})
        << "the answer to the log-in's request took away the group joined since";
    EXPECT_EQ(storedGroups(), GroupIds{"c1"});
    EXPECT_EQ(joins("c1"), 1);
}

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

// A join's outcome counts only for the connection that asked it. The log-in's rejoin is slow to
// join "held" (its thread waits between rooms), and only goes on once the connection has dropped
// and the next is joining "held" itself, which the room does not answer yet: the first
// connection's join, ended with its connection, neither enters the room for the next nor ends
// its pass. The agent's post to the room waits until the room lets the next connection in, then
// goes out once.
TEST_F(RoomsOverSessionTest, AJoinOfAnEarlierConnectionEntersNothingForTheNext) {
    rooms = {{"held", naming(kMe, "owner"), "owner", false}};
    FirstPassHeld slow(TLChatManager::kRejoinNextRoomPoint);
    auto first = login();
    ASSERT_TRUE(first);
    ASSERT_TRUE(serveUntilQuiet(*first));
    ASSERT_EQ(FirstPassHeld::passes.load(), 1) << "the rejoin did not reach the room";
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

// What the window heard of a creation.
struct Made {
    bool done = false;
    std::shared_ptr<TLGroup> group;
    TLErrorPtr error;
};

// The agent makes a group on `c` (`id`, its id, is set once its room is asked for); the service
// makes the room and takes its configuration, and the rest is the rooms' service as played for
// every test here.
void makeGroup(RoomsOverSessionTest& t, ScriptedConnection& c, const std::shared_ptr<Made>& made,
               std::string& id) {
    t.manager->asyncCreatePublicGroupWithSubject(
        "made", "", {}, "",
        [made](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
            *made = {true, group, error};
        },
        std::nullopt);
    for (bool configured = false; !configured;) {
        auto e = c.readElement();
        ASSERT_TRUE(e);
        const auto to = platform::xmpp::Jid::parse(e->attributeOr("to"));
        if (platform::xmpp::stanza::isPresence(*e) && e->child("create", mucns::kMuc)) {
            id = to->user().substr(std::string("org#app_").size());
            t.rooms = {
                {id, RoomsOverSessionTest::naming(RoomsOverSessionTest::kMe, "owner"), "made"}};
            t.rooms[0].info = [id] { return RoomsOverSessionTest::information(id); };
        } else if (e->child("query", mucns::kOwner) && e->attributeOr("type") == "get") {
            c.send("<iq from='" + to->bare() + "' to='" + RoomsOverSessionTest::kMe +
                   "/phone' id='" + e->attributeOr("id") + "' type='result'><query xmlns='" +
                   mucns::kOwner + "'><x xmlns='jabber:x:data' type='form'/></query></iq>");
            configured = true;
            continue;
        }
        t.serve(c, e);
    }
}

// The rejoin keeps the room of a group the agent made on its connection, and asks nothing of it.
// The agent makes a group; the window's fetch then brings a list naming it, and the rejoin of
// that list is slow to go on (its thread waits between rooms) while the room takes the account
// from its members. The end stands: the room the account was taken from is not joined again
// (the room leaves such a join unanswered here), nor is its group listed or stored.
TEST_F(RoomsOverSessionTest, TheRejoinAsksNothingOfARoomTheAgentMadeThere) {
    auto c = loginWithNoGroups();
    ASSERT_TRUE(c);
    auto made = std::make_shared<Made>();
    std::string id;
    makeGroup(*this, *c, made, id);
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return made->done; }));
    ASSERT_TRUE(made->group);
    ASSERT_FALSE(made->error) << made->error->description();
    ASSERT_EQ(listedGroups(), GroupIds{id});
    rooms[0].answersJoin = false;

    FirstPassHeld slow(TLChatManager::kRejoinNextRoomPoint);
    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    ASSERT_TRUE(serveUntilQuiet(*c));
    removedFrom(*c, id);
    ASSERT_TRUE(flush(*c));
    slow.release();
    ASSERT_TRUE(serveUntilQuiet(*c));
    EXPECT_EQ(joins(id), 1) << "the room that ended the membership was joined again";
    EXPECT_EQ(listedGroups(), GroupIds{});
    EXPECT_EQ(storedGroups(), GroupIds{});
}

// An invitation that came through room "r" is acted on (a busy "chat_queue" held it) only after
// its connection dropped: the session's next connection accepts it, entering "r" once and
// listing its group. The queue goes on while the line is down, or once the next connection is in.
class InvitationAfterADropTest : public RoomsOverSessionTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(InvitationAfterADropTest, IsAcceptedOnTheNextConnection) {
    const bool onceIn = GetParam();
    auto first = loginWithNoGroups();
    ASSERT_TRUE(first);
    rooms = {{"r", naming(kMe, "member"), "member"}};
    rooms[0].info = [] { return information("r"); };
    manager->setIsAutoAcceptGroupInvitation(true);
    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    std::optional<ChatQueueBusy> busy;
    busy.emplace(manager->chatQueue());
    invite(*first, "r");
    ASSERT_TRUE(flush(*first));
    first->drop();
    presences.clear();
    leaves.clear();
    auto second = server.accept();
    ASSERT_TRUE(second);
    NegotiationOptions o;
    o.user = "org#app_me";
    if (onceIn) {
        ASSERT_TRUE(second->negotiate(o));
        // The session is in again (it said so to the server, and has opened the connection's
        // scope).
        ASSERT_TRUE(second->readElementNamed("presence"));
        session->xmppQueue().sync([] {});
        busy.reset();
    } else {
        // The session has heard the line drop and is on its way back.
        session->xmppQueue().sync([] {});
        busy.reset();
        clock->settle();
        ASSERT_TRUE(second->negotiate(o));
    }
    ASSERT_TRUE(serveUntilQuiet(*second));
    EXPECT_EQ(joins("r"), 1) << "the room was not entered once on the next connection";
    EXPECT_EQ(listedGroups(), GroupIds{"r"});
    EXPECT_EQ(storedGroups(), GroupIds{"r"});
}

INSTANTIATE_TEST_SUITE_P(ChatQueueGoesOn, InvitationAfterADropTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnceTheNextConnectionIsIn" : "WhileTheLineIsDown";
                         });

// One record stands for each room, and one connection enters a room once. "r" keeps its
// information from those outside it (403), so the acceptance of the account's invitation joins
// it, and the room leaves that join unanswered for now; meanwhile the window's fetch brings the
// service's list, which names "r" (and "r" names the account a member). "r" is joined once, and
// once it lets the account in, one record of it is listed and stored: the one the acceptance
// gives its caller.
class AcceptedWhileListedTest : public RoomsOverSessionTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(AcceptedWhileListedTest, EntersTheRoomOnceAndListsOneRecord) {
    const bool byTheWindow = GetParam();
    auto c = loginWithNoGroups();
    ASSERT_TRUE(c);
    bool inside = false;
    rooms = {{"r", naming(kMe, "member"), "member", false}};
    rooms[0].info = [&inside] { return inside ? information("r") : refused("forbidden", "auth"); };
    struct Accepted {
        bool done = false;
        std::shared_ptr<TLGroup> group;
        TLErrorPtr error;
    };
    auto accepted = std::make_shared<Accepted>();
    if (byTheWindow) {
        manager->asyncAcceptInvitationFromGroup(
            "r",
            [accepted](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
                *accepted = {true, group, error};
            },
            std::nullopt);
    } else {
        manager->setIsAutoAcceptGroupInvitation(true);
        invite(*c, "r");
    }
    ASSERT_TRUE(serveUntil(*c, [&] { return joins("r") == 1; }));
    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    ASSERT_TRUE(serveUntilQuiet(*c));
    EXPECT_EQ(joins("r"), 1) << "one connection joined the room twice";

    inside = true;
    rooms[0].answersJoin = true;
    answerJoin(*c, rooms[0]);
    ASSERT_TRUE(serveUntilQuiet(*c));
    size_t records = 0;
    for (const auto& g : manager->groupList()) records += g->groupId() == "r";
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(storedGroups(), GroupIds{"r"});
    EXPECT_EQ(joins("r"), 1);
    if (byTheWindow) {
        ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return accepted->done; }));
        EXPECT_FALSE(accepted->error) << accepted->error->description();
        EXPECT_EQ(accepted->group, manager->groupById("r"))
            << "the acceptance gave its caller a record the list does not hold";
    }
}

INSTANTIATE_TEST_SUITE_P(Acceptance, AcceptedWhileListedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ByTheWindow" : "ByItself";
                         });

// A group the agent makes once its log-in has got in, but before that log-in has set the
// account's list (its store is slow, say), is the session's: it stays listed and stored, and its
// room is neither left nor joined again.
TEST_F(RoomsOverSessionTest, AGroupMadeBeforeTheLogInSetTheListStaysListedAndInItsRoom) {
    FirstPassHeld held(TLChatManager::kLogInListPoint);
    std::optional<Json> info;
    TLErrorPtr error;
    std::thread t([&] { info = manager->loginWithUsername("me", "secret", &error); });
    auto c = server.accept();
    ASSERT_TRUE(c);
    NegotiationOptions o;
    o.user = "org#app_me";
    ASSERT_TRUE(c->negotiate(o));
    ASSERT_TRUE(c->readElementNamed("presence"));
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([] { return FirstPassHeld::passes > 0; }));

    auto made = std::make_shared<Made>();
    std::string id;
    makeGroup(*this, *c, made, id);
    const bool quiet = serveUntilQuiet(*c);
    const bool done = platform::dispatch::runMainQueueUntil([&] { return made->done; });
    held.release();
    t.join();
    ASSERT_TRUE(quiet && done) << "the creation did not end";
    ASSERT_TRUE(info) << (error ? error->description() : "");
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_TRUE(made->group);
    EXPECT_FALSE(made->error) << made->error->description();
    EXPECT_EQ(listedGroups(), GroupIds{id});
    EXPECT_EQ(storedGroups(), GroupIds{id});
    EXPECT_EQ(leaves[room(id)], 0) << "the room of the group just made was left";
    EXPECT_EQ(joins(id), 1);
}

}  // namespace
