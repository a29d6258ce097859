// Every way into and out of a room, over the real session and the scripted group service, whose
// rooms answer a leave as a room does and refuse a post from a connection that is not inside:
// one record of a group joins and leaves its room, a second way in takes the first one's join,
// a list that drops a group and names it again enters it again, a leave and a window's
// acceptance belong to their session, and an acceptance's outcome says what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "im/chat/RoomsOverSessionTestSupport.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/groups/TLGroup.h"
#include "platform/dispatch/Point.h"
#include "platform/dispatch/testing/ClockGate.h"
#include "platform/xmpp/Reconnect.h"

namespace {

using namespace chattest;
using GroupIds = std::set<std::string>;

class RoomsWaysInTest : public RoomsOverSessionTest {
  public:
    // A room of bob's whose lists name the account a member, entered as one; its information is
    // shown to anyone; its joins wait for the test.
    void bobsRoomNamingMe(const std::string& id) {
        rooms = {{id,
                  [](const std::string& a) {
                      if (a == "owner")
                          return result("<item affiliation='owner' jid='org#app_bob@localhost'/>");
                      return result(a == "member" ? "<item affiliation='member' jid='" +
                                                        std::string(kMe) + "'/>"
                                                  : std::string());
                  },
                  "member", false}};
        rooms[0].info = [id] { return information(id); };
    }
    // Serves `c` until `done` holds once the client is quiet (work of the client's own threads
    // may come between two quiet spells); false once the client fell silent, or stayed quiet
    // spell after spell without `done` (a client that waits for an answer it will not get).
    bool serveUntilQuietAnd(ScriptedConnection& c, const std::function<bool()>& done) {
        for (int spells = 0; spells < 100; ++spells) {
            if (!serveUntilQuiet(c)) return false;
            if (done()) return true;
        }
        return false;
    }
    template <class T>
    static bool ready(const std::future<T>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // The agent applies to join the group (bob, its owner, is found in its lists); returns once
    // the application went out.
    void apply(ScriptedConnection& c, const std::string& id) {
        auto applied = std::async(std::launch::async, [&] {
            TLErrorPtr error;
            auto group = manager->applyJoinPublicGroup(id, id, "hi", &error);
            EXPECT_FALSE(error) << error->description();
            return group != nullptr;
        });
        ASSERT_TRUE(serveUntilQuietAnd(c, [&] { return ready(applied); }));
        ASSERT_TRUE(applied.get());
        ASSERT_TRUE(manager->hasPendingApplication(id));
    }
    // Bob, the owner, accepts the agent's application.
    static void acceptApplication(ScriptedConnection& c, const std::string& id) {
        c.send("<message from='org#app_bob@localhost/pc' to='" + std::string(kMe) +
               "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><accept to='" + room(id) +
               "' from='org#app_bob@localhost' fromNick='" + id + "'><reason/></accept></x>" +
               "</message>");
    }
    // The agent writes in the group; returns once the client is quiet.
    bool writeIn(ScriptedConnection& c, const std::string& id) {
        auto post = ChatManagerTest::textTo(id, "hello");
        post->setIsGroup(true);
        manager->asyncSendMessage(post, nullptr);
        return serveUntilQuiet(c);
    }
    size_t recordsOf(const std::string& id) {
        size_t n = 0;
        for (const auto& g : manager->groupList()) n += g->groupId() == id;
        return n;
    }
    struct Outcome {
        std::atomic<bool> done{false};
        std::shared_ptr<TLGroup> group;
        TLErrorPtr error;
    };
    // The window's acceptance, its outcome in `outcome`.
    void windowAccepts(const std::string& id, const std::shared_ptr<Outcome>& outcome) {
        manager->asyncAcceptInvitationFromGroup(
            id,
            [outcome](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
                outcome->group = group;
                outcome->error = error;
                outcome->done = true;
            },
            completions_);
    }
    // Another account logs in over the agent's session; returns its connection once quiet.
    std::unique_ptr<ScriptedConnection> otherLogsIn() {
        auto& replacing = loginAsked("other", "secret");
        NegotiationOptions o;
        o.user = "org#app_other";
        auto next = server.accept();
        if (!next || !next->negotiate(o) || !replacing.await() || !serveUntilQuiet(*next))
            return nullptr;
        return next;
    }
    platform::dispatch::Queue completions_ = platform::dispatch::Queue::serial("test.completions");
};

// A second way into a room takes the first one's join: the room is joined once, nothing leaves
// it, and the agent's post reaches it. The first way in waits for the room's answer while the
// second comes: the owner accepts the agent's application and invites it (accepted by itself);
// the window joins the public group while the invitation's acceptance is joining it; the
// window's list names the group while an accepted application is joining it.
enum class Second { Invitation, PublicJoin, List };
struct TwoWays {
    const char* name;
    bool applied;  // the first way in: an application accepted, else an invitation
    Second second;
};
void PrintTo(const TwoWays& ways, std::ostream* os) {
    *os << ways.name;
}
class SecondWayInTest : public RoomsWaysInTest, public ::testing::WithParamInterface<TwoWays> {};

TEST_P(SecondWayInTest, TakesTheFirstOnesJoin) {
    const auto& k = GetParam();
    auto c = loginWithNoGroups();
    ASSERT_TRUE(c);
    bobsRoomNamingMe("r");
    manager->setIsAutoAcceptGroupInvitation(true);
    if (k.applied) {
        ASSERT_NO_FATAL_FAILURE(apply(*c, "r"));
        acceptApplication(*c, "r");
    } else {
        invite(*c, "r");
    }
    ASSERT_TRUE(serveUntil(*c, [&] { return joins("r") == 1; }));
    std::future<std::shared_ptr<TLGroup>> joined;
    switch (k.second) {
        case Second::Invitation:
            invite(*c, "r");
            break;
        case Second::PublicJoin:
            joined = std::async(std::launch::async, [&] {
                TLErrorPtr error;
                auto group = manager->joinPublicGroup("r", &error);
                EXPECT_FALSE(error) << error->description();
                return group;
            });
            // The join has reached the invitation's way in before the room answers it.
            ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
                const auto callers = manager->roomsMachine().snapshot().wayInCallers;
                const auto it = callers.find("r");
                return it != callers.end() && it->second == 2;
            }));
            break;
        case Second::List:
            manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
            break;
    }
    ASSERT_TRUE(serveUntilQuiet(*c));
    answerJoin(*c, rooms[0]);
    ASSERT_TRUE(serveUntilQuietAnd(*c, [&] { return !joined.valid() || ready(joined); }));
    if (joined.valid()) {
        auto group = joined.get();
        EXPECT_TRUE(group);
        EXPECT_EQ(group, manager->groupById("r"))
            << "the join answered a record the list does not hold";
    }
    EXPECT_EQ(joins("r"), 1) << "the room was joined twice on one connection";
    EXPECT_EQ(leaves[room("r")], 0) << "a record left the room the listed one is in";
    EXPECT_EQ(recordsOf("r"), 1u);
    EXPECT_EQ(storedGroups(), GroupIds{"r"});
    ASSERT_TRUE(writeIn(*c, "r"));
    EXPECT_EQ(posts[room("r")], 1);
    EXPECT_EQ(refusedPosts[room("r")], 0) << "the agent's post came from outside the room";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SecondWayInTest,
    ::testing::Values(TwoWays{"AnApplicationAcceptedThenAnInvitation", true, Second::Invitation},
                      TwoWays{"AnInvitationThenThePublicJoin", false, Second::PublicJoin},
                      TwoWays{"AnApplicationAcceptedThenTheWindowsList", true, Second::List}),
    [](const ::testing::TestParamInfo<TwoWays>& info) { return info.param.name; });

// What counts as entered is what the room did: a list drops a group whose room stopped naming
// the account (its record leaves the room); once the room names the account again, the next list
// enters the room again, and the agent's post reaches it.
TEST_F(RoomsWaysInTest, AGroupAListDroppedIsEnteredAgainByTheNextListNamingIt) {
    rooms = {{"g", naming(kMe, "member"), "member"}};
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_EQ(joins("g"), 1);

    rooms[0].lists = naming("org#app_bob@localhost", "owner");
    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_EQ(listedGroups(), GroupIds{});
    EXPECT_EQ(leaves[room("g")], 1) << "the dropped group's room was not left";

    rooms[0].lists = naming(kMe, "member");
    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    ASSERT_TRUE(serveUntilQuiet(*c));
    EXPECT_EQ(listedGroups(), GroupIds{"g"});
    EXPECT_EQ(joins("g"), 2) << "the list naming the group again did not enter its room";
    ASSERT_TRUE(writeIn(*c, "g"));
    EXPECT_EQ(refusedPosts[room("g")], 0) << "the agent's post came from outside the room";
}

// An invitation to a listed group, heard while the log-in's list was asked and acted on (a busy
// "chat_queue" held it) after the line dropped: the next connection enters the room once, and
// the agent's post reaches it.
TEST_F(RoomsWaysInTest, AnInvitationToAListedGroupHeldOverADropLeavesTheRoomEntered) {
    rooms = {{"g", naming(kMe, "member"), "member"}};
    rooms[0].info = [] { return information("g"); };
    holdLists = true;
    auto first = login();
    ASSERT_TRUE(first);
    ASSERT_TRUE(serveUntil(*first, [&] { return heldLists.size() == 1; }));
    manager->setIsAutoAcceptGroupInvitation(true);
    invite(*first, "g");
    ASSERT_TRUE(flush(*first));
    std::optional<ChatQueueBusy> busy;
    busy.emplace(manager->chatQueue());
    holdLists = false;
    answerList(*first, *heldLists[0]);
    ASSERT_TRUE(serveUntil(*first, [&] { return joins("g") == 1; }));
    ASSERT_TRUE(serveUntilQuiet(*first));

    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    first->drop();
    presences.clear();
    leaves.clear();
    auto second = acceptLetIn("secret");
    ASSERT_TRUE(second);
    // The session is in again (it said so to the server, and has opened the connection's scope).
    ASSERT_TRUE(second->readElementNamed("presence"));
    session->xmppQueue().sync([] {});
    busy.reset();
    ASSERT_TRUE(serveUntilQuiet(*second));
    EXPECT_EQ(joins("g"), 1) << "the next connection did not enter the listed group's room once";
    EXPECT_EQ(listedGroups(), GroupIds{"g"});
    ASSERT_TRUE(writeIn(*second, "g"));
    EXPECT_EQ(refusedPosts[room("g")], 0) << "the agent's post came from outside the room";
}

// A window's acceptance runs only in the session it was asked in: one that reaches the rooms'
// machine once another account's session is in ends with 1003, and nothing of it goes to the
// room on that account's connection.
TEST_F(RoomsWaysInTest, AWindowsAcceptanceOfAnEarlierSessionRunsInNone) {
    auto c = loginWithNoGroups();
    ASSERT_TRUE(c);
    const auto asked = TLGroupContext::workScope();
    ASSERT_TRUE(asked);
    auto next = otherLogsIn();
    ASSERT_TRUE(next);
    rooms = {{"r", naming("org#app_other@localhost", "member"), "member"}};
    rooms[0].info = [] { return information("r"); };
    stanzasTo.clear();

    auto outcome = std::make_shared<Outcome>();
    manager->roomsMachine().accept(
        asked, "r", false,
        [outcome](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
            outcome->group = group;
            outcome->error = error;
            outcome->done = true;
        });
    ASSERT_TRUE(serveUntilQuietAnd(*next, [&] { return outcome->done.load(); }));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->signedErrorCode(), 1003);
    EXPECT_EQ(stanzasTo[room("r")], 0) << "the acceptance ran on another account's connection";
    EXPECT_EQ(listedGroups(), GroupIds{});
}

// The agent's leave tells the rooms' machine first: a list asked before the leave, whose answer
// the machine takes just before the leave's step (its queue was busy), does not list or store
// the group again.
TEST_F(RoomsWaysInTest, ALeaveAndAListTakenMeanwhileLeaveTheGroupGone) {
    rooms = {{"g1", naming(kMe, "member"), "member"}, {"g2", naming(kMe, "member"), "member"}};
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_EQ(listedGroups(), (GroupIds{"g1", "g2"}));

    holdRoomLists = true;
    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_FALSE(heldRoomLists.empty());
    std::optional<ChatQueueBusy> busy;
    busy.emplace(manager->roomsMachine().queue());
    holdRoomLists = false;
    for (const auto& request : heldRoomLists) answerRoomList(*c, *request);
    // The rooms' whole answer waits for the machine.
    ASSERT_TRUE(serveUntilQuiet(*c));
    auto left = std::async(std::launch::async, [&] {
        TLErrorPtr error;
        manager->leaveGroup("g2", &error);
        return error;
    });
    ASSERT_TRUE(serveUntil(*c, [&] { return leaves[room("g2")] == 1; }));
    ASSERT_TRUE(flush(*c));
    busy.reset();
    ASSERT_TRUE(serveUntilQuietAnd(*c, [&] { return ready(left); }));
    EXPECT_FALSE(left.get());
    EXPECT_EQ(listedGroups(), GroupIds{"g1"}) << "a list taken during the leave brought it back";
    EXPECT_EQ(storedGroups(), GroupIds{"g1"});
}

constexpr char kAffiliationChange[] = "change_affiliation_actions";

// The agent's leave names its session: one that ends (its thread was slow after the room took
// it) once another account's log-in has set that account's list changes nothing of that list,
// which holds the same group.
TEST_F(RoomsWaysInTest, ALeaveThatEndsAfterAnotherAccountsLogInLeavesThatListAlone) {
    rooms = {{"g",
              [](const std::string& a) {
                  return result(a == "member"
                                    ? "<item affiliation='member' jid='" + std::string(kMe) +
                                          "'/><item affiliation='member' "
                                          "jid='org#app_other@localhost'/>"
                                    : std::string());
              },
              "member"}};
    ASSERT_TRUE(ownStore()->saveGroup(TLGroup::initWithGroupId("g"), "other"));
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(serveUntilQuiet(*c));
    ASSERT_EQ(listedGroups(), GroupIds{"g"});

    std::optional<FirstPassHeld> slow;
    slow.emplace(kAffiliationChange);
    auto left = std::async(std::launch::async, [&] {
        TLErrorPtr error;
        manager->leaveGroup("g", &error);
    });
    // The room took the account's leave of its membership.
    ASSERT_TRUE(serveUntil(*c, [&] { return FirstPassHeld::passes > 0; }));
    ASSERT_TRUE(flush(*c));

    auto next = otherLogsIn();
    ASSERT_TRUE(next);
    ASSERT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return manager->hasFetchedGroupList(); }));
    ASSERT_EQ(listedGroups(), GroupIds{"g"});
    slow.reset();
    ASSERT_TRUE(serveUntilQuietAnd(*next, [&] { return ready(left); }));
    EXPECT_EQ(listedGroups(), GroupIds{"g"}) << "the leave of the earlier session unlisted it";
    auto stored = ownStore()->loadGroupsForAccount("other");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 1u) << "the leave of the earlier session removed the other's row";
}

// An acceptance's outcome says what happened. The room keeps its information from those outside
// (403) and its owner list from plain members even inside (403, as a standard server may): the
// account is let in as a member, and the window hears the group, listed and stored, and no error.
TEST_F(RoomsWaysInTest, AnAcceptanceThatKeptTheGroupReportsNoError) {
    auto c = loginWithNoGroups();
    ASSERT_TRUE(c);
    rooms = {{"r",
              [](const std::string& a) {
                  if (a == "owner") return refused("forbidden", "auth");
                  return result(a == "member"
                                    ? "<item affiliation='member' jid='" + std::string(kMe) + "'/>"
                                    : std::string());
              },
              "member"}};
    bool inside = false;
    rooms[0].info = [&inside] { return inside ? information("r") : refused("forbidden", "auth"); };
    auto outcome = std::make_shared<Outcome>();
    windowAccepts("r", outcome);
    ASSERT_TRUE(serveUntil(*c, [&] { return joins("r") > 0; }));
    inside = true;
    ASSERT_TRUE(serveUntilQuietAnd(*c, [&] { return outcome->done.load(); }));
    EXPECT_FALSE(outcome->error) << outcome->error->description();
    EXPECT_TRUE(outcome->group);
    EXPECT_EQ(outcome->group, manager->groupById("r"));
    EXPECT_EQ(storedGroups(), GroupIds{"r"});
}

// One rule at every door: a room that lets the account in without membership (and whose member
// list does not name it) is no group of the account's. Its invitation's acceptance leaves the
// room at once and reports 1022 and no group; nothing is listed or stored, and the next
// connection's rejoin asks nothing of it.
TEST_F(RoomsWaysInTest, AnAcceptanceKeepsNoRoomThatLetsTheAccountInWithoutMembership) {
    auto c = loginWithNoGroups();
    ASSERT_TRUE(c);
    rooms = {{"open", naming("org#app_bob@localhost", "owner"), "none"}};
    rooms[0].info = [] { return information("open"); };
    auto outcome = std::make_shared<Outcome>();
    windowAccepts("open", outcome);
    ASSERT_TRUE(serveUntilQuietAnd(*c, [&] { return outcome->done.load(); }));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->signedErrorCode(), 1022);
    EXPECT_FALSE(outcome->group);
    EXPECT_EQ(leaves[room("open")], 1) << "the room was not left";
    EXPECT_EQ(listedGroups(), GroupIds{});
    EXPECT_EQ(storedGroups(), GroupIds{});

    session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
    c->drop();
    presences.clear();
    auto next = acceptLetIn("secret");
    ASSERT_TRUE(next);
    ASSERT_TRUE(serveUntilQuiet(*next));
    EXPECT_EQ(presences[room("open")], 0);
    EXPECT_EQ(listedGroups(), GroupIds{});
}

}  // namespace
