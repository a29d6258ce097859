// The chat manager's group operations with the rooms' answers scripted: what the rejoin after a
// login asks the rooms for and what a room that is gone does to its group, the end of a group
// that the service has not confirmed, a creation while others read the list, and the group list
// around a login and a log-off.
#include <SQLiteCpp/SQLiteCpp.h>

#include <future>
#include <thread>

#include <gtest/gtest-spi.h>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"
#include "im/chat/GroupRoomsTestSupport.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/xmpp/Stanza.h"

using namespace chattest;
using namespace std::chrono_literals;
using platform::xmpp::Element;
using platform::xmpp::Jid;

namespace {

// What the workers' rooms send is recorded, and the service's answers are handed to them here.
class GroupRoomsTest : public GroupRoomsTestBase {
  public:
    void SetUp() override {
        GroupRoomsTestBase::SetUp();
        rooms_->xmppStream()->addDelegate(sent_, sentQueue_);
    }

    // The service lists these groups of the account.
    void serviceLists(const std::vector<std::string>& ids) {
        std::lock_guard l(session_->mutex);
        session_->myGroups.clear();
        for (const auto& id : ids) {
            auto info = std::make_shared<XMPPGroupRoughInfo>();
            info->groupJid = room(id);
            session_->myGroups.push_back(info);
        }
    }
    void serviceAnswersTheList(bool answers) {
        std::lock_guard l(session_->mutex);
        session_->answersGroupFetch = answers;
    }
    // A login whose fetch of the account's groups is left unanswered: it runs out after its
    // minute and the stored groups are rejoined.
    void loginWithoutTheList() {
        serviceAnswersTheList(false);
        TLErrorPtr error;
        ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername(kMe, "secret", &error));
        settle();
        advance(TLRoomsMachine::kListTimeout);
        settle();
        ASSERT_TRUE(manager_->hasFetchedGroupList());
    }
    void logoff() {
        auto done = std::async(std::launch::async, [&] {
            TLErrorPtr e;
            manager_->logoffWithError(&e);
            return e;
        });
        while (done.wait_for(0s) != std::future_status::ready) {
            (*clock_)->awaitBlockedWaiters(1, 20ms);
            advance(100ms);
        }
        EXPECT_FALSE(done.get());
        settle();
    }

    // Waits until the rooms were asked to send `n` stanzas in all. No bound of its own: a send
    // that never comes is left to the test's time limit, not to a guess at the machine's load.
    bool sentAtLeast(size_t n) {
        while (sent_->count() < n) {
            settle();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // The agent making a group "东区", on a thread of its own as the window's call does.
    struct Making {
        TLErrorPtr error;  // before `group`, whose end waits for the call that sets it
        std::string roomAddress;
        std::future<std::shared_ptr<TLGroup>> group;
    };
    // Starts `making`, up to the room's creation asked for.
    void startMaking(Making& making) {
        const size_t before = sent_->count();
        making.group = std::async(std::launch::async, [&] {
            return manager_->createPublicGroupWithSubject("东区", "", {}, "", &making.error);
        });
        ASSERT_TRUE(sentAtLeast(before + 1));
        making.roomAddress = Jid::parse(sent_->last()->attributeOr("to"))->bare();
    }
    // Starts `making`: the service lets the agent into the new room as made anew and takes its
    // configuration, up to the room's information asked for.
    void makeAGroup(Making& making) {
        ASSERT_NO_FATAL_FAILURE(startMaking(making));
        inTheRoom(making.roomAddress, "owner", "<status code='110'/><status code='201'/>");
        ASSERT_TRUE(sentAtLeast(2));  // the configuration form is asked for
        answerLast(making.roomAddress,
                   "<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
                   "type='form'/></query>");
        ASSERT_TRUE(sentAtLeast(3));  // and submitted
        answerLast(making.roomAddress);
        ASSERT_TRUE(sentAtLeast(4));  // the room's information
    }
    // Ends `making` (makeAGroup's): the service answers the room's information and its lists.
    std::shared_ptr<TLGroup> madeAGroup(Making& making) {
        answerLast(making.roomAddress,
                   "<query xmlns='http://jabber.org/protocol/disco#info'><identity "
                   "category='conference' type='text' name='东区'/></query>");
        for (size_t n = 5; n <= 8; ++n) {  // the owner, admin, member and outcast lists
            if (!sentAtLeast(n)) return nullptr;
            answerLast(making.roomAddress, "<query xmlns='http://jabber.org/protocol/muc#admin'/>");
        }
        return making.group.get();
    }
    std::shared_ptr<XMPPRoom> roomAt(const std::string& roomAddress) {
        return roomtesting::roomOn(*rooms_->xmppStream(), roomAddress);
    }
    // Hands the room at `roomAddress` a stanza of the service, as the stream would.
    void fromService(const std::string& roomAddress, const std::string& xml) {
        auto e = Element::parse(xml);
        ASSERT_TRUE(e) << xml;
        auto r = roomAt(roomAddress);
        ASSERT_TRUE(r) << roomAddress;
        auto& stream = *rooms_->xmppStream();
        r->moduleQueue().sync([&] {
            if (platform::xmpp::stanza::isPresence(*e)) {
                r->didReceivePresence(stream, e);
            } else {
                r->didReceiveIq(stream, e);
            }
        });
        settle();
    }
    // The service's result for the last request sent, holding `inner`.
    void answerLast(const std::string& roomAddress, const std::string& inner = {}) {
        auto request = sent_->last();
        ASSERT_TRUE(request);
        fromService(roomAddress, "<iq type='result' from='" + roomAddress + "' id='" +
                                     request->attributeOr("id") + "'>" + inner + "</iq>");
    }
    // My own presence in the room; with `statuses` as the service marks it.
    void inTheRoom(const std::string& roomAddress, const std::string& affiliation = "member",
                   const std::string& statuses = "<status code='110'/>") {
        fromService(roomAddress, "<presence from='" + roomAddress + "/" + kMe +
                                     "'><x xmlns='http://jabber.org/protocol/muc#user'><item "
                                     "affiliation='" +
                                     affiliation + "' role='participant'/>" + statuses +
                                     "</x></presence>");
    }
    // The service refuses my join with `condition` (and its legacy code).
    void joinRefused(const std::string& roomAddress, const std::string& condition, int code) {
        fromService(roomAddress, "<presence from='" + roomAddress + "/" + kMe +
                                     "' type='error'><join xmlns='http://jabber.org/protocol/muc'/>"
                                     "<error type='cancel' code='" +
                                     std::to_string(code) + "'><" + condition +
                                     " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
                                     "</presence>");
    }
    // What the last join sent asks of the room's history: "seconds <n>", "at most <n>",
    // "since <time>", "all" it keeps, or "none".
    std::string historyOfLastJoin() {
        auto presence = sent_->last();
        if (!presence || !platform::xmpp::stanza::isPresence(*presence)) return "no join";
        auto x = presence->child("x", mucns::kMuc);
        auto history = x ? x->child("history") : nullptr;
        if (!history) return "none";
        if (history->attribute("maxstanzas"))
            return "at most " + history->attributeOr("maxstanzas");
        if (history->attribute("seconds")) return "seconds " + history->attributeOr("seconds");
        if (history->attribute("since")) return "since " + history->attributeOr("since");
        return "all";
    }

    void storeGroupMessage(const std::string& groupId, const std::string& from,
                           const std::string& id, int64_t timestamp) {
        auto m = textTo(from == kMe ? groupId : kMe, id);
        m->setFrom(from == kMe ? std::string(kMe) : groupId);
        m->setMessageId(id);
        m->setIsGroup(true);
        m->setGroupSenderName(from);
        m->setTimestamp(timestamp);
        ASSERT_TRUE(ownStore()->saveMessage(m, kMe));
    }
    size_t storedMessages(const std::string& groupId) {
        auto rows = ownStore()->loadMessagesOfChatter(groupId, kMe);
        return rows ? rows->size() : 0;
    }
    std::vector<std::string> storedGroups() {
        std::vector<std::string> ids;
        auto groups = ownStore()->loadGroupsForAccount(kMe);
        for (const auto& g : groups.value_or(TLGroupList{})) ids.push_back(g->groupId());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        for (const auto& g : manager_->groupList()) ids.push_back(g->groupId());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    platform::dispatch::Queue sentQueue_ = platform::dispatch::Queue::serial("test.rooms.sent");
    std::shared_ptr<roomtesting::SentStanzas> sent_ = std::make_shared<roomtesting::SentStanzas>();
};

using Ids = std::vector<std::string>;

// After a login every room is joined again. With the server's time unknown, a group with stored
// messages asks for all the room keeps (no count of seconds on this computer's clock, which a
// row dated ahead of it or a clock set back would cut short), and so does one with nothing
// stored, whose history is then taken as where it starts. A room that refuses the rejoin because it
// is gone takes its group with it for good: out of the list and the store, so that neither the list
// nor the next login brings it back.
TEST_F(GroupRoomsTest, TheRejoinAsksForWhatCameMeanwhileAndAGoneRoomIsForgottenForGood) {
    ASSERT_EQ(ownStore()->saveGroups(
                  {TLGroup::initWithGroupId("g1"), TLGroup::initWithGroupId("g2")}, kMe),
              2);
    const int64_t now = platform::dispatch::wallNowMilliseconds();
    storeGroupMessage("g1", "bob", "b1", now - 100'000);
    storeGroupMessage("g1", "bob", "b0", now - 200'000);
    storeGroupMessage("g1", "bob", "forged", now + 365LL * 86'400'000);
    storeGroupMessage("g1", kMe, "mine", now - 10'000);  // my own, later
    serviceLists({"g1", "g2"});
    login();

    ASSERT_TRUE(sentAtLeast(1));
    EXPECT_EQ(Jid::parse(sent_->last()->attributeOr("to"))->bare(), room("g1"));
    EXPECT_EQ(historyOfLastJoin(), "all");
    inTheRoom(room("g1"));
    ASSERT_TRUE(sentAtLeast(2));
    EXPECT_EQ(Jid::parse(sent_->last()->attributeOr("to"))->bare(), room("g2"));
    EXPECT_EQ(historyOfLastJoin(), "all");
    joinRefused(room("g2"), "item-not-found", 404);

    EXPECT_EQ(listed(), Ids{"g1"});
    EXPECT_EQ(storedGroups(), Ids{"g1"});
    // A later login whose list from the service does not come rejoins the stored groups only.
    logoff();
    loginWithoutTheList();
    EXPECT_EQ(listed(), Ids{"g1"});
    EXPECT_EQ(storedGroups(), Ids{"g1"});
    advance(40s);
}

// A service whose list of the account's rooms holds every public room (as some standard servers
// answer): the rejoin keeps only the rooms that count the account as affiliated. A room that
// lets the account in without membership (and whose member list, asked from inside then, does
// not name the account), and one that the join made anew, are left at once and their groups
// dropped from the list and the store, so that no later login joins them again.
TEST_F(GroupRoomsTest, TheRejoinLeavesRoomsThatAreNotTheAccounts) {
    serviceLists({"g1", "other", "made"});
    login();
    struct Answer {
        const char* id;
        const char* affiliation;
        const char* statuses;
    };
    const Answer answers[] = {
        {"g1", "member", "<status code='110'/>"},
        {"other", "none", "<status code='110'/>"},
        {"made", "owner", "<status code='201'/><status code='110'/>"},
    };
    // The rooms' presences to `id` of `type` ("" for a join) sent so far.
    auto sentTo = [&](const std::string& id, const std::string& type) {
        size_t n = 0;
        for (const auto& e : sent_->all()) {
            n += platform::xmpp::stanza::isPresence(*e) && e->attributeOr("type") == type &&
                 Jid::parse(e->attributeOr("to"))->bare() == room(id);
        }
        return n;
    };
    for (const auto& a : answers) {
        // Joined one after the other: the next join goes out once the last is answered.
        for (int i = 0; i < 500 && sentTo(a.id, "") == 0; ++i) {
            settle();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(sentTo(a.id, ""), 1u) << a.id;
        const size_t before = sent_->count();
        inTheRoom(room(a.id), a.affiliation, a.statuses);
        if (std::string(a.affiliation) != "none") continue;
        // Let in as "none": the member list, asked from inside, names others only.
        ASSERT_TRUE(sentAtLeast(before + 1));
        answerLast(room(a.id),
                   "<query xmlns='http://jabber.org/protocol/muc#admin'><item "
                   "affiliation='member' jid='" +
                       std::string(kAppkey) + "_bob@" + kChatDomain + "'/></query>");
    }
    for (int i = 0; i < 500 && (listed() != Ids{"g1"} || sentTo("made", "unavailable") == 0); ++i) {
        settle();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sentTo("g1", "unavailable"), 0u);
    EXPECT_EQ(sentTo("other", "unavailable"), 1u);
    EXPECT_EQ(sentTo("made", "unavailable"), 1u);
    EXPECT_EQ(listed(), Ids{"g1"});
    EXPECT_EQ(storedGroups(), Ids{"g1"});
}

// The owner's end of a group is the service's to confirm: with the stream down the request goes
// nowhere, the wait for the answer runs out, and the error is reported with the group, its
// conversation and its messages all kept.
TEST_F(GroupRoomsTest, DestroyingWithTheStreamDownReportsTheErrorAndKeepsTheGroup) {
    serviceLists({"g3"});
    login();
    ASSERT_TRUE(sentAtLeast(1));
    inTheRoom(room("g3"), "owner");
    auto group = manager_->groupById("g3");
    ASSERT_TRUE(group);
    group->internal()->setOwner(std::string(kMe));
    storeGroupMessage("g3", "bob", "b1", 1000);
    ASSERT_TRUE(manager_->conversationForChatter("g3", true));

    TLErrorPtr error;
    auto destroyed =
        std::async(std::launch::async, [&] { return manager_->destroyGroup("g3", &error); });
    ASSERT_TRUE(sentAtLeast(2));
    auto request = sent_->last();
    auto query = request->child("query", mucns::kOwner);
    EXPECT_TRUE(query && query->child("destroy")) << request->compactString();
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    advance(40s);
    EXPECT_EQ(destroyed.get(), group);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1004);
    EXPECT_EQ(manager_->groupById("g3"), group);
    EXPECT_EQ(storedGroups(), Ids{"g3"});
    EXPECT_TRUE(manager_->conversationForChatter("g3"));
    EXPECT_EQ(storedMessages("g3"), 1u);
}

// While a new group's information is fetched (a room service that does not answer holds that
// wait for 40 seconds) the list answers everyone else at once, the new group included.
TEST_F(GroupRoomsTest, TheListAnswersWhileACreatedGroupsInformationIsFetched) {
    login();
    Making making;
    ASSERT_NO_FATAL_FAILURE(makeAGroup(making));  // the room's information, never answered
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));

    auto list = std::async(std::launch::async, [&] { return manager_->groupList(); });
    const bool answered = list.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the list waited for the room";
    advance(40s);
    auto group = making.group.get();
    ASSERT_TRUE(group);
    ASSERT_TRUE(making.error);
    EXPECT_EQ(making.error->signedErrorCode(), 1004);
    EXPECT_EQ(list.get(), TLGroupList{group});
    EXPECT_EQ(storedGroups(), Ids{group->groupId()});
}

// A group the agent made stays through a fetch of the account's groups that lists it: the rejoin
// after the fetch finds its room entered, and reads no "made anew" into the creation's own answer.
// Neither the room is left nor the group dropped.
TEST_F(GroupRoomsTest, AFetchKeepsAGroupTheAgentMade) {
    login();
    Making making;
    ASSERT_NO_FATAL_FAILURE(makeAGroup(making));
    auto group = madeAGroup(making);
    ASSERT_TRUE(group);
    ASSERT_FALSE(making.error) << making.error->description();
    const std::string id = group->groupId();

    serviceLists({id});
    TLErrorPtr error;
    allowedOnMain(manager_)->fetchMyGroupsList(&error);
    ASSERT_FALSE(error) << error->description();
    settle();
    size_t left = 0;
    for (const auto& e : sent_->all()) {
        left += platform::xmpp::stanza::isPresence(*e) && e->attributeOr("type") == "unavailable" &&
                Jid::parse(e->attributeOr("to"))->bare() == making.roomAddress;
    }
    EXPECT_EQ(left, 0u) << "the agent left the room it made";
    EXPECT_EQ(listed(), Ids{id});
    EXPECT_EQ(storedGroups(), Ids{id});
    EXPECT_TRUE(group->internal()->isJoined());
}

// A group's id is the millisecond it is made in. One made as another account in the same
// millisecond as the group of an earlier session (in no list of this one) takes another id: the
// new account asks for a room of its own, never the first account's.
TEST_F(GroupRoomsTest, AGroupMadeAsAnotherAccountInTheSameMillisecondHasARoomOfItsOwn) {
    login();
    Making mine;
    ASSERT_NO_FATAL_FAILURE(makeAGroup(mine));
    ASSERT_TRUE(madeAGroup(mine));
    login("other");
    ASSERT_TRUE(listed().empty());

    Making theirs;  // in the same millisecond: the clock has not moved
    ASSERT_NO_FATAL_FAILURE(startMaking(theirs));
    EXPECT_NE(theirs.roomAddress, mine.roomAddress) << "two creations asked for one room";
    advance(40s);  // the new room never answers
    theirs.group.get();
}

// The login's answer to the fetch of the account's groups runs on the main queue. For an account
// without groups it reads nothing from the store (whose queue is busy with the login's own work),
// and nor does the conversation list's read of the groups after it.
TEST_F(GroupRoomsTest, TheLoginsGroupListAnswerDoesNotWaitForTheStore) {
    TLErrorPtr error;
    ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername(kMe, "secret", &error));
    // Everything but the main queue runs: the fetch is done and its answer waits on main.
    std::async(std::launch::async, [&] { settle(); }).get();
    ASSERT_FALSE(manager_->hasFetchedGroupList());

    std::promise<void> release;
    auto released = release.get_future().share();
    auto storeWaitedOut = std::make_shared<std::atomic<bool>>(false);
    TLDBManager::sharedInstance()->queue().async([released, storeWaitedOut] {
        if (released.wait_for(10s) != std::future_status::ready) storeWaitedOut->store(true);
    });
    platform::dispatch::drainMainQueue();
    auto groups = manager_->groupList();
    const bool mainWaitedForTheStore = storeWaitedOut->load();
    release.set_value();
    settle();
    EXPECT_FALSE(mainWaitedForTheStore);
    EXPECT_TRUE(groups.empty());
    EXPECT_TRUE(manager_->hasFetchedGroupList());
}

// The service's list replaces the stored groups in one step: when its writing fails, the stored
// groups stay as they were, and a later login whose list does not come still rejoins them.
TEST_F(GroupRoomsTest, AListThatCannotBeStoredLeavesTheStoredGroups) {
    login();
    serviceLists({"g1", "g2"});
    TLErrorPtr error;
    allowedOnMain(manager_)->fetchMyGroupsList(&error);
    ASSERT_FALSE(error);
    for (int i = 0; i < 2; ++i) {  // the rejoins go unanswered
        settle();
        advance(40s);
    }
    ASSERT_EQ(storedGroups(), (Ids{"g1", "g2"}));

    // Writing the group g3 fails (as on a disk that fills up midway).
    auto db = TLDBManager::sharedInstance();
    allowedOnMain(db)->run([&] {
        db->database().exec(
            "CREATE TEMP TRIGGER no_room BEFORE INSERT ON main.TLGroup WHEN NEW.groupId = 'g3' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    });
    serviceLists({"g1", "g3"});
    allowedOnMain(manager_)->fetchMyGroupsList(&error);
    EXPECT_EQ(listed(), (Ids{"g1", "g3"}));
    EXPECT_EQ(storedGroups(), (Ids{"g1", "g2"}));
    for (int i = 0; i < 2; ++i) {
        settle();
        advance(40s);
    }

    logoff();
    loginWithoutTheList();
    EXPECT_EQ(listed(), (Ids{"g1", "g2"}));
    for (int i = 0; i < 2; ++i) {
        settle();
        advance(40s);
    }
}

// A group of the last public list that is not the account's is fetched into that list's record,
// which the answer brings up to date; the account's list and store stay without it.
TEST_F(GroupRoomsTest, APublicGroupsInformationIsFetchedIntoItsPublicListRecord) {
    login();
    servicePublicGroup("p1", "南山");
    TLErrorPtr error;
    auto publicList = allowedOnMain(manager_)->fetchAllPublicGroupsWithError(&error);
    ASSERT_EQ(publicList.size(), 1u);

    auto fetched =
        std::async(std::launch::async, [&] { return manager_->fetchGroupInfo("p1", &error); });
    ASSERT_TRUE(sentAtLeast(1));
    answerLast(room("p1"),
               "<query xmlns='http://jabber.org/protocol/disco#info'><identity "
               "category='conference' type='text' name='南山花园'/></query>");
    for (size_t n = 2; n <= 5; ++n) {  // the owner, admin, member and outcast lists
        ASSERT_TRUE(sentAtLeast(n));
        answerLast(room("p1"), "<query xmlns='http://jabber.org/protocol/muc#admin'/>");
    }
    auto group = fetched.get();
    EXPECT_FALSE(error);
    EXPECT_EQ(group, publicList[0]);
    EXPECT_EQ(publicList[0]->groupSubject(), "南山花园");
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(storedGroups().empty());
}

// Closing the window clears the session's memory, which waits for "chat_queue": that queue waits
// for no room. With the room of a notice it handles silent (an invitation accepted by itself, a
// removal notice whose group's owner is asked of the room, the acceptance of the agent's
// application, which enters the room), the clearing ends while the room has answered nothing,
// and what the notice's work learns later lists nothing.
TEST_F(GroupRoomsTest, ClearingTheMemoryWaitsForNoRoomOfANoticeOnTheChatQueue) {
    struct Case {
        const char* name;
        std::function<void(GroupRoomsTest&)> before;  // what the notice needs, answered
        std::function<void(TLChatManager&)> notice;   // on "chat_queue"
        std::string asked;                            // what it asks the room, left unanswered
    };
    const Case cases[] = {
        {"an invitation accepted by itself",
         [](GroupRoomsTest& t) {
             allowedOnMain(&t.manager_->settings())->setIsAutoAcceptGroupInvitation(true);
         },
         [](TLChatManager& m) {
             m.handleGroupInvitation(room("g7"), address("bob"), "hi", nullptr, true);
         },
         "disco#info"},
        {"a removal notice whose owner is asked",
         [](GroupRoomsTest& t) {
             t.serviceLists({"g7"});
             t.manager_->asyncFetchMyGroupsList(nullptr, std::nullopt);
             t.settle();
             ASSERT_EQ(t.listed(), Ids{"g7"});
         },
         [](TLChatManager& m) {
             m.handleBeKickFromGroup(room("g7"), address("bob"), "n", nullptr);
         },
         "muc#admin"},
        {"the acceptance of the agent's application",
         [](GroupRoomsTest& t) {
             auto applied = std::make_shared<std::optional<TLErrorPtr>>();
             const size_t sentBefore = t.sent_->count();
             t.manager_->asyncApplyJoinPublicGroup(
                 "g7", "n", "hi",
                 [applied](const std::shared_ptr<TLGroup>&, const TLErrorPtr& e) { *applied = e; },
                 std::nullopt);
             ASSERT_TRUE(t.sentAtLeast(sentBefore + 1));
             t.answerLast(room("g7"), "<query xmlns='http://jabber.org/protocol/disco#info'/>");
             // The owner, admin, member and outcast lists, one after the other.
             size_t asked = sentBefore + 1;
             for (const char* affiliation : {"owner", "admin", "member", "outcast"}) {
                 ASSERT_TRUE(t.sentAtLeast(++asked));
                 t.answerLast(room("g7"),
                              std::string("<query xmlns='http://jabber.org/protocol/muc#admin'>") +
                                  (affiliation == std::string("owner")
                                       ? "<item affiliation='owner' jid='" + address("bob") + "'/>"
                                       : "") +
                                  "</query>");
             }
             ASSERT_TRUE(
                 platform::dispatch::runMainQueueUntil([&] { return applied->has_value(); }));
             ASSERT_FALSE(**applied);
             ASSERT_TRUE(t.manager_->hasPendingApplication("g7"));
         },
         [](TLChatManager& m) {
             m.handleAcceptApplyJoinGroup(room("g7"), "n", nullptr, address("bob"));
         },
         "muc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sent_->clear();
        login();
        ASSERT_NO_FATAL_FAILURE(c.before(*this));
        settle();
        const auto storedBefore = storedGroups();
        const size_t sentBefore = sent_->count();
        manager_->chatQueue().async([m = manager_, &c] { c.notice(*m); });
        ASSERT_TRUE(sentAtLeast(sentBefore + 1));
        const auto asked = sent_->last();
        ASSERT_TRUE(asked && !asked->children().empty());
        EXPECT_TRUE(asked->children().front()->xmlns().ends_with(c.asked))
            << asked->compactString();
        {
            // The window's close: its store work is its own, but not a wait for the room.
            platform::dispatch::storecheck::AllowedOnMain closing;
            manager_->_clearMemoryInfo();
        }
        advance(200s);
        settle();
        EXPECT_TRUE(listed().empty()) << "listed after the clearing";
        EXPECT_EQ(storedGroups(), storedBefore) << "stored after the clearing";
    }
}

// The test build's check fails a list fetch made on the main thread (as a screen's slot might
// make it), answered or not: the main thread would wait for the chat server's answer.
TEST_F(GroupRoomsTest, TheCheckFailsAListFetchOnTheMainThread) {
    login();
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answered" : "unanswered");
        serviceLists({});
        serviceAnswersTheList(answers);
        std::thread timeRunsOut;
        if (!answers)
            timeRunsOut = std::thread([this] {
                ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
                advance(60s);
            });
        platform::dispatch::storecheck::AllowedOnMain storeWork;
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
            manager_->fetchMyGroupsList(nullptr),
            "the main thread waits on the network: the chat server's answer");
        if (timeRunsOut.joinable()) timeRunsOut.join();
        settle();
    }
}

// The test build's check fails the main thread waiting for "chat_queue" while that queue waits
// for a room's answer, as a main-thread wait on the room itself fails.
TEST_F(GroupRoomsTest, TheCheckFailsAMainThreadWaitForTheChatQueueWhileItWaitsForARoom) {
    login();
    auto group = TLGroup::initWithGroupId("g7");
    group->internal()->setDelegate(manager_);
    // A blocking request, which "chat_queue" never makes, made there all the same.
    manager_->chatQueue().async([group] { group->internal()->fetchGroupOwnerWithError(nullptr); });
    ASSERT_TRUE(sentAtLeast(1));
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    // The room's time runs out once the main thread waits for the queue.
    std::thread timeRunsOut([this] {
        while (manager_->chatQueue().pending() < 2) std::this_thread::yield();
        advance(40s);
    });
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        manager_->chatQueue().sync([] {}),
        "the main thread waits on the network: a queue waiting for the chat server's answer");
    timeRunsOut.join();
}

}  // namespace
