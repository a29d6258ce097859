// The rooms the chat manager over the real session enters after a log-in and after its
// connection comes back, against the scripted XMPP server playing the group service.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/chat/RoomsOverSessionTestSupport.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/xmpp/Reconnect.h"

namespace {

using namespace chattest;
using namespace std::chrono_literals;

// A service whose list of the account's rooms holds every public room: before a login enters a
// listed room, the room's owner, admin and member lists are asked from outside. Entered are the
// rooms whose lists name the account, and a room the account knew already whose lists are kept
// from it (a plain member may be refused them); another account's room gets no presence at all,
// and neither it nor a room that is gone is listed or stored.
TEST_F(RoomsOverSessionTest, ALoginEntersOnlyTheRoomsTheAccountBelongsTo) {
    ASSERT_EQ(ownStore()->saveGroups(
                  {TLGroup::initWithGroupId("known"), TLGroup::initWithGroupId("gone")}, "me"),
              2);
    auto forbidden = [](const std::string&) {
        return std::string(
            "error'><error type='auth'><forbidden "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>");
    };
    rooms = {
        // Another account's room, whose lists only its owner and admins may read.
        {"theirs", forbidden},
        // An open room whose lists name others only.
        {"open", naming("org#app_bob@localhost", "owner")},
        // The account's own, and one it is a member of (the last list asked).
        {"mine", naming(kMe, "owner"), "owner"},
        {"joined", naming(kMe, "member"), "member"},
        // Known from before, its lists kept from a plain member.
        {"known", forbidden, "member"},
        // Gone since.
        {"gone", [](const std::string&) { return refused("item-not-found"); }, "made"},
    };
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(serveUntil(*c, [&] {
        return presences[room("mine")] && presences[room("joined")] && presences[room("known")];
    })) << "the login stopped short of entering its rooms";
    ASSERT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return manager->hasFetchedGroupList(); }));
    for (const char* id : {"theirs", "open", "gone"}) EXPECT_EQ(presences[room(id)], 0) << id;
    for (const char* id : {"mine", "joined", "known"}) EXPECT_EQ(presences[room(id)], 1) << id;
    const std::set<std::string> ours = {"joined", "known", "mine"};
    EXPECT_EQ(listedGroups(), ours);
    EXPECT_EQ(storedGroups(), ours);
}

// A room that leaves the requests for its lists unanswered is passed over once the session gives
// up on it, without taking along the rooms that did answer.
TEST_F(RoomsOverSessionTest, ARoomThatDoesNotAnswerIsPassedOverAlone) {
    auto c = loginBesideASilentRoom();
    ASSERT_TRUE(c);
    clock->advance(XMPPMUC::kMembershipRequestTimeout);
    ASSERT_TRUE(serveUntil(*c, [&] { return presences[room("mine")] > 0; }))
        << "the room that answered was not entered";
    ASSERT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return manager->hasFetchedGroupList(); }));
    EXPECT_EQ(presences[room("silent")], 0);
    EXPECT_EQ(listedGroups(), std::set<std::string>{"mine"});
}

// The rejoin of a session that another log-in replaces ends with it: the room it waited for is no
// longer waited for, and no room is entered, or left, from it on the next session's stream. Only
// the next session's own rejoin speaks to the rooms there, once each: the account's own rooms
// after a log-in with another password, none after another account's (whom the rooms' lists do
// not name).
TEST_F(RoomsOverSessionTest, TheRejoinOfAReplacedSessionSendsNothingOnTheNextStream) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        int presencesEach;  // on the next stream, for each of the first account's rooms
    };
    for (const auto& [name, user, password, presencesEach] :
         {Case{"another password", "me", "changed", 1},
          Case{"another account", "other", "secret", 0}}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        // A rejoin that went on after its session would reach the next stream by the third room.
        auto c = loginWhileARoomsJoinIsHeld({"third"});
        ASSERT_TRUE(c);
        auto& replacing = loginAsked(user, password);
        NegotiationOptions o;
        o.user = std::string("org#app_") + user;
        o.password = password;
        auto next = server.accept();
        ASSERT_TRUE(next && next->negotiate(o));
        ASSERT_TRUE(replacing.await());
        rooms[0].answersJoin = true;
        presences.clear();
        ASSERT_TRUE(serveUntilQuiet(*next));
        // Longer than a room's join is waited for, within the session's own timers.
        clock->advance(std::chrono::seconds(TLGroupInternal::kWaitSeconds + 5));
        ASSERT_TRUE(serveUntilQuiet(*next));
        for (const char* id : {"held", "open", "third"}) {
            EXPECT_EQ(presences[room(id)], presencesEach)
                << id << ": spoken to by the replaced session's rejoin, or not by the next's";
            EXPECT_EQ(leaves[room(id)], 0) << id << ": left from the replaced session";
        }
    }
}

// An invitation that came while the log-in's list was not in yet waits for the list. What its
// acceptance sends belongs to the session it came in: after a drop the same session's next
// connection accepts it; after a log-in of another account nothing of it reaches the new stream.
// Each case has a server of its own: a dropped session's further connections stay out of the
// next case's.
TEST_F(RoomsOverSessionTest, AnInvitationIsAcceptedByTheSessionItCameInAfterADrop) {
    EXPECT_GT(invitedThenNextConnection("me"), 0) << "the invitation was lost with the drop";
}

TEST_F(RoomsOverSessionTest, AnInvitationIsNotAcceptedByTheSessionOfAnotherAccount) {
    EXPECT_EQ(invitedThenNextConnection("other"), 0)
        << "another account's session spoke to the room \"me\" was invited to";
}

// Each connection's rejoin belongs to that connection. The session comes back twice while
// "chat_queue" is busy (as it is storing what the server hands over after a reconnection): the
// second connection is gone before the queue hears that it came, and its rejoin never starts, so
// the rooms are entered on the third at once, not after the 40 s a join of the second would wait.
TEST_F(RoomsOverSessionTest, ARejoinOfAConnectionGoneBeforeItStartedHoldsUpNoLaterOne) {
    rooms = {{"one", naming(kMe, "owner"), "owner"}, {"two", naming(kMe, "owner"), "owner"}};
    auto first = login();
    ASSERT_TRUE(first);
    ASSERT_TRUE(
        serveUntil(*first, [&] { return presences[room("one")] && presences[room("two")]; }));
    ASSERT_TRUE(flush(*first));
    auto third = backTwiceWhileChatQueueIsBusy(*first);
    ASSERT_TRUE(third);
    ASSERT_TRUE(serveUntilQuiet(*third));
    for (const char* id : {"one", "two"})
        EXPECT_EQ(presences[room(id)], 1) << id << " not entered on the third connection";
}

// A log-in whose connection is gone before its fetch of the groups could start (chat_queue busy
// meanwhile) owes that fetch: the connection that comes back asks the service for the list and
// enters the account's rooms, though none was stored.
TEST_F(RoomsOverSessionTest, ALogInsFetchOwedByAGoneConnectionIsTheNextConnections) {
    rooms = {{"mine", naming(kMe, "owner"), "owner"}};
    std::optional<platform::dispatch::testing::QueueHeld> busy;
    busy.emplace(manager->chatQueue());
    auto& asked = loginAsked("me", "secret");
    auto first = acceptLetIn("secret");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->readElementNamed("presence"));
    // A lost connection comes back at once: nothing here moves the clock.
    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    first->drop();
    auto second = server.accept();
    ASSERT_TRUE(second);
    session->xmppQueue().sync([] {});
    busy->release();
    NegotiationOptions o;
    o.user = "org#app_me";
    ASSERT_TRUE(second->negotiate(o));
    ASSERT_TRUE(asked.await());
    // The fetch's steps (the list, then each room's lists) follow one another across threads:
    // served until the room is entered, then until nothing more comes.
    ASSERT_TRUE(serveUntil(*second, [&] { return presences[room("mine")] > 0; }))
        << "the account's room was not entered";
    ASSERT_TRUE(serveUntilQuiet(*second));
    EXPECT_EQ(presences[room("mine")], 1) << "the account's room was entered more than once";
    EXPECT_EQ(listedGroups(), std::set<std::string>{"mine"});
}

// A list request left unanswered until it ran out leaves the list owed: on a first log-in, with
// nothing stored to enter meanwhile, the connection that comes back asks the service again and
// enters the account's room.
TEST_F(RoomsOverSessionTest, AListThatGotNoAnswerIsAskedAgainByTheNextConnection) {
    rooms = {{"mine", naming(kMe, "owner"), "owner"}};
    holdLists = true;
    auto first = login();
    ASSERT_TRUE(first);
    ASSERT_TRUE(serveUntil(*first, [&] { return heldLists.size() == 1; }));
    clock->advance(TLRoomsMachine::kListTimeout);
    ASSERT_TRUE(serveUntilQuiet(*first));
    ASSERT_EQ(presences[room("mine")], 0);
    holdLists = false;
    // A lost connection comes back at once: nothing here moves the clock.
    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    first->drop();
    auto second = acceptLetIn("secret");
    ASSERT_TRUE(second);
    ASSERT_TRUE(serveUntilQuiet(*second));
    EXPECT_EQ(presences[room("mine")], 1) << "the account's room was not entered";
    EXPECT_EQ(listedGroups(), std::set<std::string>{"mine"});
}

// The window asks for the account's groups on a connection that "chat_queue" has not heard of yet
// (it is busy, as while it stores what the server handed over): that fetch is the connection's
// own, whose rejoin lets the posts held for its rooms go, and the connection's event, heard after
// it, starts no second one. The agent's post to the room goes out once.
TEST_F(RoomsOverSessionTest, AWindowsFetchBeforeTheReconnectionIsHeardLetsThePostsGo) {
    rooms = {{"mine", naming(kMe, "owner"), "owner"}};
    holdLists = true;
    auto first = login();
    ASSERT_TRUE(first);
    ASSERT_TRUE(serveUntil(*first, [&] { return heldLists.size() == 1; }));
    heldLists.clear();
    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    std::optional<platform::dispatch::testing::QueueHeld> busy;
    busy.emplace(manager->chatQueue());
    first->drop();
    auto second = acceptLetIn("secret");
    ASSERT_TRUE(second);
    // The session is in again (it says so to the server); "chat_queue" has not heard of it.
    ASSERT_TRUE(second->readElementNamed("presence"));
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return session->isConnected(); }));
    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    ASSERT_TRUE(serveUntil(*second, [&] { return heldLists.size() == 1; }));
    busy->release();
    clock->settle();
    holdLists = false;
    for (const auto& request : heldLists) answerList(*second, *request);
    ASSERT_TRUE(serveUntil(*second, [&] { return presences[room("mine")] > 0; }));
    ASSERT_TRUE(serveUntilQuiet(*second));
    auto post = ChatManagerTest::textTo("mine", "hello");
    post->setIsGroup(true);
    manager->asyncSendMessage(post, nullptr);
    ASSERT_TRUE(serveUntilQuiet(*second));
    clock->advance(20s);
    ASSERT_TRUE(serveUntilQuiet(*second));
    EXPECT_EQ(presences[room("mine")], 1);
    EXPECT_EQ(posts[room("mine")], 1) << "the agent's post did not go out once";
}

// A caller's request on a group (here its end) waits for nothing of an earlier connection's work:
// neither for a rejoin of a connection that is gone nor for the live connection's join of the room,
// which the room leaves unanswered. (A caller that waited for them and moved the clock itself, as
// a test does, would never get its answer.)
TEST_F(RoomsOverSessionTest, ARequestOnAGroupWaitsForNoRejoin) {
    auto first = loginWhileARoomsJoinIsHeld();
    ASSERT_TRUE(first);
    auto third = backTwiceWhileChatQueueIsBusy(*first);
    ASSERT_TRUE(third);
    ASSERT_TRUE(serveUntilQuiet(*third));
    auto ended = std::make_shared<std::promise<TLErrorPtr>>();
    auto answer = ended->get_future();
    // On a queue: settling waits for it, unless it waits for the server.
    platform::dispatch::Queue::global().async([m = manager, ended] {
        TLErrorPtr error;
        m->destroyGroup("held", &error);
        ended->set_value(error);
    });
    ASSERT_TRUE(serveUntilQuiet(*third));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the group's end waits for something the server was not asked";
    EXPECT_FALSE(answer.get());
}

// A request on a group asked while the session is on its way back after a drop goes nowhere (no
// connection is in) and ends once the drop is over, when the next connection gets in: it does not
// wait out its time for an answer no server was asked for.
TEST_F(RoomsOverSessionTest, ARequestAskedDuringADropEndsWhenTheConnectionIsBack) {
    rooms = {{"mine", naming(kMe, "owner"), "owner"}};
    auto first = login();
    ASSERT_TRUE(first);
    ASSERT_TRUE(serveUntil(*first, [&] { return presences[room("mine")] > 0; }));
    ASSERT_TRUE(serveUntilQuiet(*first));
    auto group = manager->groupById("mine");
    ASSERT_TRUE(group);
    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    first->drop();
    auto second = server.accept();
    ASSERT_TRUE(second);
    session->xmppQueue().sync([] {});
    auto ended = std::make_shared<std::promise<TLErrorPtr>>();
    auto answer = ended->get_future();
    platform::dispatch::Queue::global().async([group, ended] {
        TLErrorPtr error;
        group->internal()->changeSubject("renamed", &error);
        ended->set_value(error);
    });
    // Settled: the request waits, on the clock, for an answer.
    clock->settle();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    NegotiationOptions o;
    o.user = "org#app_me";
    ASSERT_TRUE(second->negotiate(o));
    ASSERT_TRUE(serveUntilQuiet(*second));
    // Without moving the clock: only the connection's return can have ended it.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "a request asked during the drop waits for its time to run out";
    auto error = answer.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 1003u);
}

// The end of the connection (dropped by the server) or of the session (a log-off, the
// application's) ends a room's join under way at once: the rejoin waits for nothing on the
// network, enters no further room, and nothing holds the process's end.
TEST_F(RoomsOverSessionTest, TheEndOfTheConnectionOrSessionEndsARoomsJoinAtOnce) {
    using End = std::function<void(RoomsOverSessionTest&, ScriptedConnection&)>;
    const std::vector<std::pair<const char*, End>> ends = {
        {"connection dropped", [](RoomsOverSessionTest&, ScriptedConnection& c) { c.drop(); }},
        {"log-off", [](RoomsOverSessionTest& t, ScriptedConnection&) { t.manager->asyncLogoff(); }},
        {"application's end",
         [](RoomsOverSessionTest& t, ScriptedConnection&) {
             allowedOnMain(t.manager)->_clearMemoryInfo();
             t.session->closeSession();
         }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        auto c = loginWhileARoomsJoinIsHeld();
        ASSERT_TRUE(c);
        // Looked at before the end: the session's end forgets the account's groups.
        auto held = manager->groupById("held");
        ASSERT_TRUE(held);
        ASSERT_TRUE(held->internal()->waitsFor(TLGroupInternal::kJoinAction));
        end(*this, *c);
        // Without moving the clock: only the end can end the wait.
        EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] {
            clock->settle();
            return !held->internal()->waitsFor(TLGroupInternal::kJoinAction);
        })) << "the room's join is still waited for";
        EXPECT_EQ(presences[room("open")], 0) << "a room entered after the end";
    }
}

// A log-off while the rooms are still asked for their lists ends that wait at once: the ended
// session's fetch enters none of them, not even the room whose lists name the account.
TEST_F(RoomsOverSessionTest, ALogOffWhileTheRoomsAreAskedEntersNone) {
    auto c = loginBesideASilentRoom();
    ASSERT_TRUE(c);
    auto& tracker = manager->semaphoreTracker();
    auto& rooms = manager->roomsMachine();
    const auto asking = [&] {
        return rooms.snapshot().list == TLRoomsMachine::ListStep::Checking;
    };
    ASSERT_TRUE(asking());
    manager->asyncLogoff();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return tracker.hasWait(TLChatManager::kLogoffAction);
    }));
    clock->advance(XMPPManager::kLogoffDelay);
    EXPECT_TRUE(c->waitForClose());
    // Without moving the clock: only the end of the session can end the wait.
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return !asking(); }))
        << "the rooms' lists are still waited for after the log-off";
    clock->settle();
    EXPECT_EQ(presences[room("mine")], 0);
    EXPECT_EQ(presences[room("silent")], 0);
}

// The server's clock goes on while this computer sleeps: a group first entered, and a group
// cleared, after a sleep in the session are dated on the server's clock as it is then, not as it
// was when it told its time (a time set early lets the room's history before it back in).
TEST_F(RoomsOverSessionTest, AFirstJoinAndAClearAfterASleepTakeTheServersTimeThen) {
    using std::chrono::milliseconds;
    rooms = {{"mine", naming(kMe, "owner"), "owner"}};
    auto c = login();
    ASSERT_TRUE(c);
    // The server's clock is five minutes behind this computer's.
    const auto told = std::chrono::floor<std::chrono::seconds>(clock->wallNow()) - 5min;
    tellServerTime(*c, told);
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return session->serverNowMilliseconds().has_value();
    }));
    // The group's start, or its last clear, on the server's clock: how long after the time told,
    // which must be the time slept, give or take the little the test's own steps take.
    auto sinceTold = [&]() -> std::optional<milliseconds> {
        auto times = ownStore()->groupServerTimes("mine", "me");
        if (!times || !times->cleared) return std::nullopt;
        return milliseconds(*times->cleared) - told.time_since_epoch();
    };
    auto isAbout = [&](std::chrono::hours slept) {
        const auto since = sinceTold();
        return since && *since >= slept && *since < slept + 1min;
    };

    clock->suspend(1h);
    ASSERT_TRUE(serveUntil(*c, [&] { return presences[room("mine")] > 0; }));
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return sinceTold().has_value(); }));
    EXPECT_TRUE(isAbout(1h)) << "the first join is "
                             << sinceTold().value_or(milliseconds::min()).count()
                             << " ms after the time told";

    clock->suspend(2h);
    auto conversation = manager->conversationForChatter("mine", true);
    ASSERT_TRUE(conversation);
    TLErrorPtr error;
    allowedOnMain(conversation)->removeAllMessages(&error);
    ASSERT_FALSE(error) << error->description();
    EXPECT_TRUE(isAbout(3h)) << "the clear is " << sinceTold().value_or(milliseconds::min()).count()
                             << " ms after the time told";
}

}  // namespace
