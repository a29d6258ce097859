// The rooms' machine alone, its effects played by a small owner: which answer counts for which
// question, what a room's end does to an answer asked before it, which join's outcome counts,
// and where an invitation's acceptance runs.
#include "im/chat/TLRoomsMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "im/core/TLErrorCodes.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/dispatch/Clock.h"

namespace {

using namespace std::chrono_literals;
using M = XMPPRoomMembership;
using Memberships = TLRoomsMachine::Memberships;

constexpr uint64_t kTicket = 7;

std::string roomOf(const std::string& id) {
    return id + "@rooms";
}

class RoomsMachineTest : public ::testing::Test {
  protected:
    // The owner of the group list, as the chat manager keeps it.
    struct Owner {
        std::mutex mutex;
        std::vector<std::string> groups;
        std::map<std::string, uint64_t> addedAt;
        uint64_t mark = 0;
        struct Take {
            std::vector<std::string> listed;
            Memberships said;
            uint64_t mark;
        };
        std::vector<Take> takes;
        std::vector<std::pair<uint64_t, uint64_t>> lists;  // (connection, request)
        std::vector<uint64_t> membershipRequests;
        struct Enter {
            std::string groupId;
            uint64_t connection;
            std::function<void(const TLErrorPtr&)> done;
        };
        std::vector<Enter> enters;
        struct Accept {
            std::string groupId;
            uint64_t connection;
            TLRoomsMachine::AcceptanceDone done;
        };
        std::vector<Accept> accepts;
        std::vector<std::string> ended;
        std::vector<std::pair<uint64_t, std::string>> entered;
        std::vector<std::pair<uint64_t, std::string>> left;  // (connection, group) a drop left

        void add(const std::string& id) {
            std::lock_guard l(mutex);
            if (std::count(groups.begin(), groups.end(), id)) return;
            groups.push_back(id);
            addedAt[id] = ++mark;
        }
        std::vector<std::string> take(const TLRoomsMachine::GroupInfos& list,
                                      const Memberships& said, uint64_t asked) {
            std::lock_guard l(mutex);
            Take t{{}, said, asked};
            std::vector<std::string> next;
            for (const auto& info : list) {
                const auto id = info->groupJid.substr(0, info->groupJid.find('@'));
                t.listed.push_back(id);
                auto it = said.find(info->groupJid);
                const auto m = it == said.end() ? M::Unknown : it->second;
                const bool known = std::count(groups.begin(), groups.end(), id) > 0;
                if (m == M::NotAffiliated || (m == M::Unknown && !known)) continue;
                next.push_back(id);
            }
            // Added after the question was asked: the answer could not know it.
            for (const auto& g : groups) {
                if (std::count(next.begin(), next.end(), g) == 0 && addedAt[g] > asked)
                    next.push_back(g);
            }
            std::vector<std::string> dropped;
            for (const auto& g : groups)
                if (std::count(next.begin(), next.end(), g) == 0) dropped.push_back(g);
            groups = next;
            takes.push_back(std::move(t));
            return dropped;
        }
    };

    void SetUp() override {
        TLRoomsMachine::Effects e;
        e.askList = [o = owner_](const XMPPSessionScope& work, uint64_t request) {
            std::lock_guard l(o->mutex);
            o->lists.emplace_back(work.connection, request);
        };
        e.askMemberships = [o = owner_](const XMPPSessionScope&, uint64_t request,
                                        const std::vector<std::string>&) {
            std::lock_guard l(o->mutex);
            o->membershipRequests.push_back(request);
        };
        e.groupIdOf = [](const std::string& room) { return room.substr(0, room.find('@')); };
        e.listMark = [o = owner_] {
            std::lock_guard l(o->mutex);
            return o->mark;
        };
        e.takeList = [o = owner_](uint64_t, const auto& list, const auto& said, uint64_t mark) {
            return o->take(list, said, mark);
        };
        e.leaveRoom = [o = owner_](uint64_t, const std::string& id, const XMPPSessionScope& work) {
            std::lock_guard l(o->mutex);
            o->left.emplace_back(work.connection, id);
        };
        e.unlist = [o = owner_](uint64_t, const std::string& id) {
            std::lock_guard l(o->mutex);
            std::erase(o->groups, id);
            return true;
        };
        e.groups = [o = owner_](uint64_t) {
            std::lock_guard l(o->mutex);
            return o->groups;
        };
        e.enter = [o = owner_](const std::string& id, const XMPPSessionScope& work, auto done) {
            std::lock_guard l(o->mutex);
            o->enters.push_back({id, work.connection, std::move(done)});
        };
        e.forget = [o = owner_](uint64_t, const std::string& id) {
            std::lock_guard l(o->mutex);
            std::erase(o->groups, id);
        };
        e.end = [o = owner_](uint64_t, const std::string& id, int32_t) {
            std::lock_guard l(o->mutex);
            std::erase(o->groups, id);
            o->ended.push_back(id);
        };
        e.comeIn = [o = owner_](uint64_t, const std::string& id, const XMPPSessionScope& work,
                                TLRoomsMachine::WayIn, const std::optional<std::string>&,
                                auto done) {
            std::lock_guard l(o->mutex);
            o->accepts.push_back({id, work.connection, std::move(done)});
        };
        e.acceptanceEnded = [o = owner_](uint64_t, const std::string& id, const auto&,
                                         const std::optional<XMPPSessionScope>& work) {
            if (!work) return false;
            o->add(id);
            return true;
        };
        e.entered = [o = owner_](const XMPPSessionScope& work, const std::string& id) {
            std::lock_guard l(o->mutex);
            o->entered.emplace_back(work.connection, id);
        };
        e.tried = [](const XMPPSessionScope&) {};
        rooms_ = TLRoomsMachine::create(std::move(e));
        rooms_->beginSession(kTicket);
    }

    // A connection of the session, numbered `n`; open until dropped.
    XMPPSessionScope connection(uint64_t n, uint64_t ticket = kTicket) {
        return XMPPSessionScope{ticket, {}, n, platform::dispatch::Scope::open()};
    }
    // The log-in got in on `c` and set the list.
    void logIn(const XMPPSessionScope& c) {
        rooms_->connectionUp(kTicket, c);
        rooms_->beginRooms(kTicket, [](const TLErrorPtr&) {});
        settle();
    }
    static TLRoomsMachine::GroupInfos listing(const std::vector<std::string>& ids) {
        TLRoomsMachine::GroupInfos list;
        for (const auto& id : ids) {
            auto info = std::make_shared<XMPPGroupRoughInfo>();
            info->groupJid = roomOf(id);
            list.push_back(info);
        }
        return list;
    }
    static Memberships affiliated(const std::vector<std::string>& ids) {
        Memberships said;
        for (const auto& id : ids) said[roomOf(id)] = M::Affiliated;
        return said;
    }
    // The request of the latest question asked.
    uint64_t lastQuestion() {
        std::lock_guard l(owner_->mutex);
        return owner_->lists.empty() ? 0 : owner_->lists.back().second;
    }
    // The service answers `request` with `ids`, each room naming the account.
    void answer(uint64_t request, const std::vector<std::string>& ids) {
        rooms_->listAnswered(request, listing(ids));
        rooms_->membershipsAnswered(request, affiliated(ids));
        settle();
    }
    void settle() { clock_->settle(); }
    std::vector<std::string> groups() {
        std::lock_guard l(owner_->mutex);
        return owner_->groups;
    }
    size_t takes() {
        std::lock_guard l(owner_->mutex);
        return owner_->takes.size();
    }
    Owner::Take lastTake() {
        std::lock_guard l(owner_->mutex);
        return owner_->takes.back();
    }

    platform::dispatch::ScopedVirtualClock clock_;
    std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
    std::shared_ptr<TLRoomsMachine> rooms_;
};

// The log-in's question goes unanswered past its time; a group is joined; the window asks again.
// The first answer, sent before the join, comes late: it is taken with its own question's mark
// (the group joined after it stays), and the list stays owed until the newest question's answer.
TEST_F(RoomsMachineTest, ALateAnswerCountsForItsOwnQuestionOnly) {
    auto c1 = connection(1);
    logIn(c1);
    const uint64_t first = lastQuestion();
    (*clock_).advance(TLRoomsMachine::kListTimeout);
    owner_->add("c1");
    TLErrorPtr fetched = TLGroupErrors::joinRefusedWithoutReason();
    bool ended = false;
    rooms_->fetch(c1, [&](const TLErrorPtr& e) {
        fetched = e;
        ended = true;
    });
    settle();
    const uint64_t second = lastQuestion();
    ASSERT_GT(second, first);

    answer(first, {});
    EXPECT_EQ(groups(), std::vector<std::string>{"c1"})
        << "the late answer dropped a group joined after its question";
    EXPECT_TRUE(rooms_->snapshot().owed) << "an older question's answer ended the list owed";
    EXPECT_FALSE(ended) << "the window's fetch ended with an answer to an older question";

    answer(second, {"c1"});
    EXPECT_EQ(groups(), std::vector<std::string>{"c1"});
    EXPECT_FALSE(rooms_->snapshot().owed);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(fetched);
    // An answer to a question taken already changes nothing.
    answer(first, {});
    EXPECT_EQ(takes(), 2u);
}

// A question is answered on the connection it was asked on: one of an earlier connection heard
// after the next is up changes nothing, and an older answer changes nothing once a newer one is
// being checked or was taken.
TEST_F(RoomsMachineTest, AnAnswerOfAnEarlierConnectionOrAnOlderQuestionChangesNothing) {
    auto c1 = connection(1);
    logIn(c1);
    const uint64_t onFirst = lastQuestion();
    c1.scope->close();
    settle();
    answer(onFirst, {"gone"});
    EXPECT_EQ(takes(), 0u) << "an answer was taken after its connection went";
    EXPECT_TRUE(rooms_->snapshot().owed);
    auto c2 = connection(2);
    rooms_->connectionUp(kTicket, c2);
    settle();
    const uint64_t onSecond = lastQuestion();
    ASSERT_NE(onFirst, onSecond);
    answer(onFirst, {"gone"});
    EXPECT_EQ(takes(), 0u) << "an answer of the first connection was taken on the second";

    // The second connection's question runs out of time, the window asks again, and the newer
    // answer is being checked when the older comes.
    (*clock_).advance(TLRoomsMachine::kListTimeout);
    rooms_->fetch(c2, [](const TLErrorPtr&) {});
    settle();
    const uint64_t newest = lastQuestion();
    rooms_->listAnswered(newest, listing({"a"}));
    rooms_->listAnswered(onSecond, listing({"b"}));
    rooms_->membershipsAnswered(onSecond, affiliated({"b"}));
    settle();
    EXPECT_EQ(takes(), 0u) << "the older answer was taken while the newer one was checked";
    rooms_->membershipsAnswered(newest, affiliated({"a"}));
    settle();
    EXPECT_EQ(groups(), std::vector<std::string>{"a"});
    answer(onSecond, {"b"});
    EXPECT_EQ(groups(), std::vector<std::string>{"a"}) << "an older answer undid a newer one";
}

// What the server said last about a room wins: its end heard after the question was asked stands
// against an answer with nothing newer to say about it, and the room's own word after its end
// stands against the end.
TEST_F(RoomsMachineTest, ARoomsEndStandsAgainstAnAnswerAskedBeforeIt) {
    struct Case {
        const char* name;
        // Run between the question and the rooms' whole answer, `q` its request; the list's
        // answer follows unless it came already (`listed`).
        std::function<void(TLRoomsMachine&, uint64_t q)> between;
        bool listed;
        M g2;  // what the take hears of g2
    };
    const auto ended = [](TLRoomsMachine& m, uint64_t) {
        m.roomEnded(std::nullopt, "g2", TLGroupLeaveReasonRemoved);
    };
    const Case cases[] = {
        {"ended while the list is asked", ended, false, M::NotAffiliated},
        {"left by the agent while the list is asked",
         [](TLRoomsMachine& m, uint64_t) { m.leave(kTicket, "g2", [](bool) {}); }, false,
         M::NotAffiliated},
        {"ended after the room said the account is a member",
         [](TLRoomsMachine& m, uint64_t q) {
             m.listAnswered(q, listing({"g1", "g2"}));
             m.membershipSaid(q, roomOf("g2"), M::Affiliated);
             m.roomEnded(std::nullopt, "g2", TLGroupLeaveReasonDestroyed);
         },
         true, M::NotAffiliated},
        {"the account a member again after the end",
         [](TLRoomsMachine& m, uint64_t q) {
             m.listAnswered(q, listing({"g1", "g2"}));
             m.roomEnded(std::nullopt, "g2", TLGroupLeaveReasonRemoved);
             m.membershipSaid(q, roomOf("g2"), M::Affiliated);
         },
         true, M::Affiliated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_ = std::make_shared<Owner>();
        SetUp();
        owner_->add("g1");
        owner_->add("g2");
        auto c1 = connection(1);
        logIn(c1);
        const uint64_t q = lastQuestion();
        c.between(*rooms_, q);
        if (!c.listed) rooms_->listAnswered(q, listing({"g1", "g2"}));
        rooms_->membershipsAnswered(q, affiliated({"g1", "g2"}));
        settle();
        ASSERT_EQ(takes(), 1u);
        EXPECT_EQ(lastTake().said[roomOf("g2")], c.g2);
        const auto now = groups();
        EXPECT_EQ(std::count(now.begin(), now.end(), "g2"), c.g2 == M::Affiliated ? 1 : 0);
    }
}

// An end heard before the question was asked is older than its answer, which decides.
TEST_F(RoomsMachineTest, AnAnswerAskedAfterAnEndDecides) {
    owner_->add("g2");
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {"g2"});
    rooms_->roomEnded(c1, "g2", TLGroupLeaveReasonRemoved);
    settle();
    EXPECT_TRUE(groups().empty());
    rooms_->fetch(c1, [](const TLErrorPtr&) {});
    settle();
    answer(lastQuestion(), {"g2"});
    EXPECT_EQ(groups(), std::vector<std::string>{"g2"});
}

// A join's outcome counts for that join only: the first connection's join of a room, answered
// once the second connection is entering the same room, does not count as the second's.
TEST_F(RoomsMachineTest, AJoinsOutcomeCountsOnlyForThatJoin) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {"g"});
    ASSERT_EQ(owner_->enters.size(), 1u);
    c1.scope->close();
    auto c2 = connection(2);
    rooms_->connectionUp(kTicket, c2);
    settle();
    ASSERT_EQ(owner_->enters.size(), 2u);
    EXPECT_EQ(owner_->enters[1].connection, 2u);
    owner_->enters[0].done(nullptr);
    settle();
    EXPECT_TRUE(rooms_->snapshot().entered.empty())
        << "the first connection's join counted on the second";
    EXPECT_TRUE(owner_->entered.empty());
    owner_->enters[1].done(nullptr);
    settle();
    EXPECT_EQ(rooms_->snapshot().entered, std::set<std::string>{"g"});
    ASSERT_EQ(owner_->entered.size(), 1u);
    EXPECT_EQ(owner_->entered[0], std::make_pair(uint64_t{2}, std::string("g")));
}

// A room's refusal of its join, heard before the end of the join's connection, stands though that
// connection closed before the machine took the refusal: the group is forgotten.
TEST_F(RoomsMachineTest, ARefusalHeardBeforeItsConnectionsEndStands) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {"g"});
    ASSERT_EQ(owner_->enters.size(), 1u);
    owner_->enters[0].done(TLError::errorWithCode(int64_t{1022}, "not a member of the group"));
    c1.scope->close();
    settle();
    EXPECT_TRUE(groups().empty());
}

// An invitation heard on a connection that dropped is accepted on the session's next
// connection, as is one its connection's end cut short; one of another session is not accepted.
TEST_F(RoomsMachineTest, AnInvitationIsTheSessionsNextConnectionsAfterADrop) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {});
    c1.scope->close();
    int told = 0;
    rooms_->accept(c1, "r", true, [&](const auto&, const TLErrorPtr&) { ++told; });
    rooms_->accept(connection(1, kTicket + 1), "theirs", true,
                   [&](const auto&, const TLErrorPtr&) { ++told; });
    settle();
    EXPECT_TRUE(owner_->accepts.empty());
    auto c2 = connection(2);
    rooms_->connectionUp(kTicket, c2);
    settle();
    ASSERT_EQ(owner_->accepts.size(), 1u);
    EXPECT_EQ(owner_->accepts[0].groupId, "r");
    EXPECT_EQ(owner_->accepts[0].connection, 2u);
    // Cut short by the second connection's end: the third takes it.
    c2.scope->close();
    owner_->accepts[0].done(nullptr, TLGroupErrors::connectionLost(), false, false);
    settle();
    EXPECT_EQ(told, 0);
    auto c3 = connection(3);
    rooms_->connectionUp(kTicket, c3);
    settle();
    ASSERT_EQ(owner_->accepts.size(), 2u);
    EXPECT_EQ(owner_->accepts[1].connection, 3u);
    owner_->accepts[1].done(nullptr, nullptr, true, true);
    settle();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(groups(), std::vector<std::string>{"r"});
    EXPECT_EQ(rooms_->snapshot().entered.count("r"), 1u);
}

// One acceptance runs for a group, and the pass over the rooms leaves its room to it: a list
// that names the group meanwhile enters it no second time on the connection.
TEST_F(RoomsMachineTest, OneAcceptanceAGroupAndThePassLeavesItsRoomToIt) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {});
    std::vector<std::string> told;
    rooms_->accept(c1, "r", true, [&](const auto&, const TLErrorPtr&) { told.push_back("auto"); });
    rooms_->accept(c1, "r", false,
                   [&](const auto&, const TLErrorPtr&) { told.push_back("caller"); });
    settle();
    ASSERT_EQ(owner_->accepts.size(), 1u);
    rooms_->fetch(c1, [](const TLErrorPtr&) {});
    settle();
    answer(lastQuestion(), {"r"});
    EXPECT_EQ(groups(), std::vector<std::string>{"r"});
    for (const auto& e : owner_->enters)
        EXPECT_NE(e.groupId, "r") << "the pass entered the room being accepted";
    owner_->accepts[0].done(nullptr, nullptr, true, true);
    settle();
    EXPECT_EQ(told, (std::vector<std::string>{"auto", "caller"}));
    EXPECT_EQ(rooms_->snapshot().entered, std::set<std::string>{"r"});
    // A later pass finds it entered.
    rooms_->fetch(c1, [](const TLErrorPtr&) {});
    settle();
    answer(lastQuestion(), {"r"});
    for (const auto& e : owner_->enters) EXPECT_NE(e.groupId, "r");
}

// A room's end of the membership heard after the invitation stands: the acceptance under way
// lists nothing and enters nothing, and one still waiting for a connection does not run.
TEST_F(RoomsMachineTest, AnAcceptanceListsNothingOfARoomThatEndedTheMembershipMeanwhile) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {});
    TLErrorPtr told;
    rooms_->accept(c1, "r", true, [&](const auto&, const TLErrorPtr& e) { told = e; });
    settle();
    ASSERT_EQ(owner_->accepts.size(), 1u);
    rooms_->roomEnded(c1, "r", TLGroupLeaveReasonRemoved);
    settle();
    owner_->accepts[0].done(nullptr, nullptr, true, true);
    settle();
    EXPECT_TRUE(groups().empty()) << "the acceptance listed a group whose room ended it";
    EXPECT_TRUE(rooms_->snapshot().entered.empty());
    ASSERT_TRUE(told);

    c1.scope->close();
    told = nullptr;
    rooms_->accept(c1, "s", true, [&](const auto&, const TLErrorPtr& e) { told = e; });
    rooms_->roomEnded(c1, "s", TLGroupLeaveReasonDestroyed);
    rooms_->connectionUp(kTicket, connection(2));
    settle();
    EXPECT_EQ(owner_->accepts.size(), 1u) << "an acceptance ran after its room ended";
    EXPECT_TRUE(told);
    EXPECT_TRUE(groups().empty());
}

// A caller's acceptance needs a connection now; the end of a session's memory ends its
// acceptances, and only its own sessions': one that began since is not ended.
TEST_F(RoomsMachineTest, ACallersAcceptanceWithoutAConnectionAndTheEndOfASession) {
    TLErrorPtr error;
    rooms_->accept(std::nullopt, "r", false, [&](const auto&, const TLErrorPtr& e) { error = e; });
    settle();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1003);

    auto c1 = connection(1);
    logIn(c1);
    error = nullptr;
    rooms_->accept(c1, "r", false, [&](const auto&, const TLErrorPtr& e) { error = e; });
    rooms_->beginSession(kTicket + 1);
    rooms_->endSession(kTicket);
    settle();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1003);
    EXPECT_EQ(rooms_->snapshot().ticket, kTicket + 1)
        << "a clearing ended a session begun after it";
    rooms_->endSession(kTicket + 1);
    settle();
    EXPECT_EQ(rooms_->snapshot().ticket, 0u);
}

// What the machine counts as entered is what the room did on the connection: a list that drops
// a group has its record leave the room, and the next list naming the group enters it again.
TEST_F(RoomsMachineTest, AGroupAListDroppedIsEnteredAgainByTheNextListNamingIt) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {"g"});
    ASSERT_EQ(owner_->enters.size(), 1u);
    owner_->enters[0].done(nullptr);
    settle();
    ASSERT_EQ(rooms_->snapshot().entered, std::set<std::string>{"g"});

    rooms_->fetch(c1, [](const TLErrorPtr&) {});
    settle();
    answer(lastQuestion(), {});
    EXPECT_EQ(owner_->left, (std::vector<std::pair<uint64_t, std::string>>{{1, "g"}}))
        << "the dropped group's record did not leave its room";
    EXPECT_TRUE(rooms_->snapshot().entered.empty());

    rooms_->fetch(c1, [](const TLErrorPtr&) {});
    settle();
    answer(lastQuestion(), {"g"});
    ASSERT_EQ(owner_->enters.size(), 2u) << "the list naming the group again did not enter it";
    EXPECT_EQ(owner_->enters[1].groupId, "g");
}

// The agent's leave names its session: one of a session that is over changes nothing; the
// session's own takes the room out and the group off the list, in one step.
TEST_F(RoomsMachineTest, TheAgentsLeaveNamesItsSession) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {"g"});
    owner_->enters[0].done(nullptr);
    settle();
    std::vector<bool> left;
    rooms_->leave(kTicket - 1, "g", [&](bool l) { left.push_back(l); });
    settle();
    EXPECT_EQ(groups(), std::vector<std::string>{"g"}) << "an earlier session's leave unlisted it";
    EXPECT_EQ(rooms_->snapshot().entered, std::set<std::string>{"g"});
    rooms_->leave(kTicket, "g", [&](bool l) { left.push_back(l); });
    settle();
    EXPECT_EQ(left, (std::vector<bool>{false, true}));
    EXPECT_TRUE(groups().empty());
    EXPECT_TRUE(rooms_->snapshot().entered.empty());
}

// While the agent's leave is under way no pass enters the room; a leave that failed (still a
// member) has the pass enter the listed group's room again.
TEST_F(RoomsMachineTest, NoPassEntersARoomTheAgentIsLeavingAndAFailedLeaveEntersItAgain) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {"g"});
    owner_->enters[0].done(nullptr);
    settle();
    rooms_->leaving(kTicket, "g");
    settle();
    EXPECT_TRUE(rooms_->snapshot().entered.empty());
    rooms_->fetch(c1, [](const TLErrorPtr&) {});
    settle();
    answer(lastQuestion(), {"g"});
    EXPECT_EQ(owner_->enters.size(), 1u) << "a pass entered the room being left";
    rooms_->stayed(kTicket, "g");
    settle();
    ASSERT_EQ(owner_->enters.size(), 2u) << "the failed leave's room was not entered again";
    EXPECT_EQ(owner_->enters[1].groupId, "g");
}

// The agent's leave begins while the group's join is under way, and the leave fails: a refusal
// for good of that join still ends the group (nothing enters it again), a time-out does not.
TEST_F(RoomsMachineTest, ARefusalOfAJoinALeaveStoppedWaitingForStillEndsTheGroup) {
    const struct {
        const char* name;
        TLErrorPtr outcome;
        bool stays;
    } cases[] = {
        {"refused", TLError::errorWithCode(int64_t{403}, "banned"), false},
        {"timed out", TLErrors::serverTimeout(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A machine and an owner of the case's own.
        owner_ = std::make_shared<Owner>();
        SetUp();
        auto c1 = connection(1);
        logIn(c1);
        answer(lastQuestion(), {"g"});
        ASSERT_EQ(owner_->enters.size(), 1u);
        rooms_->leaving(kTicket, "g");
        settle();
        owner_->enters[0].done(c.outcome);
        rooms_->stayed(kTicket, "g");
        settle();
        EXPECT_EQ(groups().size(), c.stays ? 1u : 0u);
        EXPECT_EQ(owner_->enters.size(), c.stays ? 2u : 1u);
        EXPECT_TRUE(rooms_->snapshot().entered.empty());
    }
}

// The window's acceptance runs only in the session it was asked in, whatever connection is open
// when the machine hears it.
TEST_F(RoomsMachineTest, TheWindowsAcceptanceOfAnEarlierSessionRunsInNone) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {});
    rooms_->beginSession(kTicket + 1);
    rooms_->connectionUp(kTicket + 1, connection(2, kTicket + 1));
    rooms_->beginRooms(kTicket + 1, [](const TLErrorPtr&) {});
    settle();
    TLErrorPtr error;
    rooms_->accept(c1, "r", false, [&](const auto&, const TLErrorPtr& e) { error = e; });
    settle();
    EXPECT_TRUE(owner_->accepts.empty()) << "an earlier session's acceptance ran in the next";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1003);
}

// A way in that finds its group listed asks nothing; the room of the group, left to it by the
// connection's pass, is then entered by the pass.
TEST_F(RoomsMachineTest, AWayInThatFindsItsGroupListedLeavesItsRoomToThePass) {
    auto c1 = connection(1);
    logIn(c1);
    answer(lastQuestion(), {"g"});
    c1.scope->close();
    rooms_->accept(c1, "g", true, [](const auto&, const TLErrorPtr&) {});
    auto c2 = connection(2);
    rooms_->connectionUp(kTicket, c2);
    settle();
    ASSERT_EQ(owner_->accepts.size(), 1u);
    EXPECT_EQ(owner_->enters.size(), 1u) << "the pass entered the room being accepted";
    owner_->accepts[0].done(nullptr, nullptr, false, false);
    settle();
    ASSERT_EQ(owner_->enters.size(), 2u) << "nothing entered the listed group's room";
    EXPECT_EQ(owner_->enters[1].groupId, "g");
    EXPECT_EQ(owner_->enters[1].connection, 2u);
}

}  // namespace
