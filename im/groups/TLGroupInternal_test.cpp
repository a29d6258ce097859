/*
 * Drives a TLGroupInternal against a room played by the test, checking what goes out and what the
 * caller is told. A blocking call runs beside the test through start; the test waits with
 * sentAtLeast for the request, compares its short form from describe, answers it and then collects
 * the reported error from the future. sentAtLeast counts what was recorded since sent was last
 * cleared, so a case clears it before its request. Where a case makes a new group, the clock is
 * settled first so that stanzas of the previous room don't leak in. Time-outs are reached by
 * advancing the test clock, not by waiting.
 */
#include "im/groups/TLGroupInternal.h"

#include <optional>
#include <variant>

#include "im/groups/GroupTestSupport.h"

namespace {

using namespace grouptesting;

using Op = std::function<bool(TLGroupInternal&, TLErrorPtr*)>;

// One row of a request table: the call, the request it must cause, the room's answer and the error
// the caller must see. The answered code and the expected one differ where the worker translates,
// as with 407 becoming 1022.
struct RequestCase {
    const char* name;
    Op op;
    std::string request;  // what goes out
    int answerCode;       // 0: a result
    int64_t expected;     // 0: success, else the reported code
};

class GroupWorker : public GroupTest {
  public:
    // Runs `op`, checks what it sent, answers it, and answers what it reported.
    TLErrorPtr run(const RequestCase& c) {
        // Drops what earlier rows sent; otherwise sentAtLeast(1) would hold at once and lastSent
        // could be an old request.
        sent->clear();
        auto f = start([&] {
            TLErrorPtr e;
            bool ok = c.op(*worker, &e);
            // Return value and error have to agree: true exactly when no error was set.
            EXPECT_EQ(ok, e == nullptr) << c.name;
            return e;
        });
        // An ASSERT can't stand here, because it returns without a value and this method returns
        // an error pointer.
        EXPECT_TRUE(sentAtLeast(1)) << c.name;
        EXPECT_EQ(describe(*lastSent()), c.request) << c.name;
        // A success is answered with an empty outcast list whatever was asked. The ban list row
        // needs a list to read; the other successful rows get by with it too.
        answer(c.answerCode == 0 ? items("outcast", {}) : std::string(), c.answerCode);
        return f.get();
    }
};

TEST_F(GroupWorker, EachRequestEndsWithItsAnswerAndTheServiceErrorsAreMapped) {
    // The numbers given to changeAffiliation show in the request: 0 asks for admin, 1 for owner, 2
    // for member. Codes 403 and 404 pass through unchanged, 407 becomes 1022, and 405 becomes 1037
    // for blocking and unblocking. A kick answered with 406 counts as done, since there was no
    // affiliation to take away.
    const RequestCase cases[] = {
        {"make admin", [](auto& w, auto e) { return w.changeAffiliation(0, "bob", e); },
         "iq:admin:admin", 0, 0},
        {"member refused", [](auto& w, auto e) { return w.changeAffiliation(2, "bob", e); },
         "iq:admin:member", 403, 403},
        {"not a member of a members-only room",
         [](auto& w, auto e) { return w.changeAffiliation(1, "bob", e); }, "iq:admin:owner", 407,
         1022},
        {"kick", [](auto& w, auto e) { return w.removeOccupants({"bob"}, e); }, "iq:admin:none", 0,
         0},
        {"kick of someone without affiliation",
         [](auto& w, auto e) { return w.removeOccupants({"bob"}, e); }, "iq:admin:none", 406, 0},
        {"kick refused", [](auto& w, auto e) { return w.removeOccupants({"bob"}, e); },
         "iq:admin:none", 403, 403},
        {"block refused to a non-owner",
         [](auto& w, auto e) { return w.blockOccupants({"bob"}, e); }, "iq:admin:outcast", 405,
         1037},
        {"unblock refused to a non-owner",
         [](auto& w, auto e) { return w.unblockOccupants({"bob"}, e); }, "iq:admin:none", 405,
         1037},
        {"ban list", [](auto& w, auto e) { return w.fetchGroupBansWithError(e); },
         "iq:admin:outcast", 0, 0},
        {"information", [](auto& w, auto e) { return w.fetchGroupInfoWithOccupants(false, e); },
         "iq:info", 0, 0},
        {"search refused",
         [](auto& w, auto e) {
             *e = w.searchGroup();
             // searchGroup returns its error instead of filling a parameter, so the row stores it
             // and derives the bool that run checks.
             return *e == nullptr;
         },
         "iq:info", 404, 404},
    };
    for (const auto& c : cases) {
        auto e = run(c);
        EXPECT_EQ(e ? e->signedErrorCode() : 0, c.expected) << c.name;
    }
}

// Each asynchronous form sends its request and continues once, on its caller's queue: with the
// room's answer, or at once when the work it belongs to ends (its connection drops). No thread
// waits meanwhile.
TEST_F(GroupWorker, AsynchronousFormsContinueOnTheirQueueWhenAnsweredOrWhenTheirWorkEnds) {
    using Then = TLGroupInternal::Then;
    using Work = std::optional<XMPPSessionScope>;
    using Queue = platform::dispatch::Queue;
    struct Case {
        const char* name;
        // Takes the work by reference and the queue by value, as the asynchronous forms are called
        // with the scope they belong to and the queue to continue on.
        std::function<void(TLGroupInternal&, const Work&, Then, Queue)> start;
        std::string request;
        std::function<void(GroupWorker&)> answer;
        int64_t expected;
    };
    const Case cases[] = {
        {"information",
         [](auto& w, auto& work, auto then, auto q) {
             w.fetchGroupInfoWithOccupants(false, work, then, q);
         },
         "iq:info", [](auto& t) { t.answer(); }, 0},
        {"owner", [](auto& w, auto& work, auto then, auto q) { w.fetchGroupOwner(work, then, q); },
         "iq:admin:owner", [](auto& t) { t.answer(items("owner", {"bob"})); }, 0},
        {"owner refused",
         [](auto& w, auto& work, auto then, auto q) { w.fetchGroupOwner(work, then, q); },
         "iq:admin:owner", [](auto& t) { t.answer({}, 403); }, 403},
        {"membership",
         [](auto& w, auto& work, auto then, auto q) {
             w.changeAffiliation(TLGroupAffiliationMember, {"bob"}, work, then, q);
         },
         "iq:admin:member", [](auto& t) { t.answer(); }, 0},
        {"join",
         [](auto& w, auto& work, auto then, auto q) {
             w.joinWithNick(std::nullopt, false, work, then, q);
         },
         "presence:available", [](auto& t) { t.selfPresence("member"); }, 0},
        {"join refused",
         [](auto& w, auto& work, auto then, auto q) {
             w.joinWithNick(std::nullopt, true, work, then, q);
         },
         "presence:available", [](auto& t) { t.joinRefused(407); }, 1022},
    };
    // A queue with a label of its own, so that a continuation run anywhere else shows up in the
    // comparison below.
    const auto continuing = Queue::serial("test.continuing");
    for (const auto& c : cases) {
        // Each row runs twice. The second run sends the same request but closes its work instead
        // of answering.
        for (const bool answered : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (answered ? ", answered" : ", its work ended"));
            // A new worker for each run: after the answered join the old one would be inside the
            // room, and the next join would send nothing.
            group = TLGroup::initWithGroupId(kGroupId);
            worker = group->internal();
            clock->settle();
            worker->setDelegate(leaves);
            sent->clear();
            auto work = manager->workScope();
            ASSERT_TRUE(work);
            // Replaces the session's scope in this copy by one opened here, so closing it ends
            // this piece of work and leaves the session alone for the next run.
            work->scope = platform::dispatch::Scope::open();
            std::mutex m;
            std::vector<std::pair<int64_t, std::string>> continued;
            // The continuation refers to m and continued on this stack, which is why the clock is
            // settled before they go out of scope.
            c.start(
                *worker, work,
                [&](const TLErrorPtr& e) {
                    auto q = Queue::current();
                    std::lock_guard l(m);
                    continued.emplace_back(e ? e->signedErrorCode() : 0, q ? q->label() : "");
                },
                continuing);
            ASSERT_TRUE(sentAtLeast(1));
            EXPECT_EQ(describe(*lastSent()), c.request);
            // Checked between request and answer: a blocking form would show one waiter here.
            EXPECT_EQ(clock->blockedWaiters(), 0);
            if (answered) {
                c.answer(*this);
            } else {
                work->scope->close();
            }
            clock->settle();
            std::lock_guard l(m);
            // Work that ended reports 1003 whatever the row expects from an answer. For "owner
            // refused" that makes 403 when answered and 1003 when closed.
            const std::pair<int64_t, std::string> expected{answered ? c.expected : 1003,
                                                           "test.continuing"};
            // Comparing the whole vector catches a continuation that ran twice as well as one that
            // did not run.
            EXPECT_EQ(continued, std::vector{expected});
        }
    }
}

TEST_F(GroupWorker, AnUnansweredRequestEndsAfterFortySecondsAndAnEmptyIdSendsNothing) {
    auto f = start([&] {
        TLErrorPtr e;
        worker->fetchGroupOwnerWithError(&e);
        return e;
    });
    ASSERT_TRUE(sentAtLeast(1));
    // The call must already be waiting on the clock before time moves; otherwise the seconds could
    // pass before its wait began and the limit would seem longer.
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    // Going to 39 and then one second more pins the limit from both sides: still waiting at 39,
    // ended with 1004 at 40.
    clock->advance(39s);
    EXPECT_EQ(clock->blockedWaiters(), 1) << "the request ended before its forty seconds";
    clock->advance(1s);
    auto e = f.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorCode(), 1004u);

    auto nobody = TLGroup::initWithGroupId("")->internal();
    sent->clear();
    auto g = start([&] {
        TLErrorPtr e2;
        nobody->changeAffiliation(2, "bob", &e2);
        return e2;
    });
    // With an empty group id no request goes out, so sentAtLeast would be the wrong thing to wait
    // for. The call still waits its full forty seconds and ends with the same 1004 as an
    // unanswered one.
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    clock->advance(40s);
    EXPECT_EQ(g.get()->errorCode(), 1004u);
    EXPECT_EQ(sent->count(), 0u);
}

TEST_F(GroupWorker, BlockingChangesTheListsOnlyOnSuccessAndNamesWithoutAddressFailAtOnce) {
    worker->setMembers({"bob", "carol"});
    worker->setBans({"dave"});
    RequestCase block{"block", [](auto& w, auto e) { return w.blockOccupants({"bob"}, e); },
                      "iq:admin:outcast", 0, 0};
    // On success bob moves from the members to the end of the bans, giving dave, bob.
    EXPECT_FALSE(run(block));
    EXPECT_EQ(worker->members(), std::vector<std::string>{"carol"});
    EXPECT_EQ(worker->bans(), (std::vector<std::string>{"dave", "bob"}));

    RequestCase unblock{"unblock", [](auto& w, auto e) { return w.unblockOccupants({"bob"}, e); },
                        "iq:admin:none", 0, 0};
    EXPECT_FALSE(run(unblock));
    EXPECT_EQ(worker->bans(), std::vector<std::string>{"dave"});
    EXPECT_EQ(worker->members(), std::vector<std::string>{"carol"});  // not put back

    sent->clear();
    TLErrorPtr e;
    // An empty name gives no address, so the call fails before sending and can run on the test's
    // own thread.
    EXPECT_FALSE(worker->blockOccupants({""}, &e));
    EXPECT_EQ(e->errorCode(), 1026u);
    EXPECT_EQ(e->description(), "无效的IM username");
    EXPECT_EQ(sent->count(), 0u);
}

TEST_F(GroupWorker, TheMemberCollectionRefreshesTheListsAndAnEmptyOwnerListFails) {
    // A wrong owner set beforehand, so that finding alice later proves the list was really taken
    // from the answer.
    worker->setOwner("zed");
    auto f = start([&] {
        TLErrorPtr e;
        worker->fetchOccupantsListWithError(&e);
        return e;
    });
    ASSERT_TRUE(sentAtLeast(1));
    // Answers the requests for owner, admins, members and outcasts one after another, with the
    // arguments in that order.
    answerMembers("alice", {"carol"}, {"bob", "dave"}, {"eve"});
    EXPECT_FALSE(f.get());
    EXPECT_EQ(group->owner(), "alice");
    // The two lists are ordered differently: occupants has the owner, then admins, then members,
    // while members has the plain members first and the admins after them, without the owner.
    EXPECT_EQ(group->occupants(), (std::vector<std::string>{"alice", "carol", "bob", "dave"}));
    EXPECT_EQ(group->members(), (std::vector<std::string>{"bob", "dave", "carol"}));
    EXPECT_EQ(group->bans(), std::vector<std::string>{"eve"});  // I am the owner
    // Someone banned is missing from occupants() but can still be looked up by name.
    EXPECT_TRUE(group->occupantWithUsername("eve"));

    sent->clear();
    auto g = start([&] {
        TLErrorPtr e;
        worker->fetchGroupOwnerWithError(&e);
        return e;
    });
    ASSERT_TRUE(sentAtLeast(1));
    // A result without any owner is treated as a failure even though the room answered, and the
    // owner known before is kept.
    answer(items("owner", {}));
    auto e = g.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(group->owner(), "alice");  // unchanged
}

// The leave of each kind of member: what goes out, in order, and what is reported.
TEST_F(GroupWorker, LeavingDependsOnWhoLeaves) {
    struct Case {
        const char* name;
        std::optional<std::string> owner;
        std::vector<std::string> admins, members;
        bool destroy;
        std::vector<int> answers;  // one per request, 0 a result
        std::vector<std::string> sent;
        int64_t expected;
    };
    // Who leaves is read from the owner, admin and member values of the row; the rows called
    // "blocked member" have alice among the admins. Where sent is longer than answers, the last
    // stanza is a presence, which is not answered: the demotion rows have two answers and three
    // stanzas.
    const Case cases[] = {
        {"owner destroys, whatever the flag", "alice", {}, {"bob"}, false, {0}, {"iq:owner"}, 0},
        {"the owner's destroy refused: reported",
         "alice",
         {},
         {"bob"},
         true,
         {403},
         {"iq:owner"},
         403},
        {"member leaves", "zed", {}, {"alice"}, false, {0}, {"iq:admin:none"}, 0},
        {"member asked to destroy leaves", "zed", {}, {"alice"}, true, {0}, {"iq:admin:none"}, 0},
        {"blocked member asked to destroy is made a member first, then leaves",
         "zed",
         {"alice"},
         {},
         true,
         {0, 0},
         {"iq:admin:member", "iq:admin:none", "presence:unavailable"},
         0},
        {"blocked member is made a member first, then leaves the room",
         "zed",
         {"alice"},
         {},
         false,
         {0, 0},
         {"iq:admin:member", "iq:admin:none", "presence:unavailable"},
         0},
        {"a failed demotion is reported and nothing else goes out",
         "zed",
         {"alice"},
         {},
         false,
         {403},
         {"iq:admin:member"},
         403},
        {"a refused leave is reported", "zed", {}, {"alice"}, false, {405}, {"iq:admin:none"}, 405},
        {"not a member: nothing to send", "zed", {}, {"bob"}, false, {}, {}, 0},
        {"not a member asked to destroy", "zed", {}, {"bob"}, true, {}, {}, 1037},
    };
    for (const auto& c : cases) {
        group = TLGroup::initWithGroupId(kGroupId);
        worker = group->internal();
        // Giving the worker people to know keeps it from asking for the lists first, which would
        // put further requests before the leave.
        worker->setOwner(c.owner);
        worker->setAdmins(c.admins);
        worker->setMembers(c.members);
        sent->clear();
        auto f = start([&] {
            TLErrorPtr e;
            worker->leaveWithError(&e, c.destroy);
            return e;
        });
        // Request i is awaited before answer i is given, because the next request depends on the
        // previous answer: the leave goes out after the demotion succeeded, and not at all when it
        // got 403.
        for (size_t i = 0; i < c.answers.size(); ++i) {
            ASSERT_TRUE(sentAtLeast(i + 1)) << c.name;
            answer({}, c.answers[i]);
        }
        auto e = f.get();
        // The unavailable presence may go out after the call has returned, so the queues are
        // drained before the stanzas are compared.
        clock->settle();
        EXPECT_EQ(e ? e->signedErrorCode() : 0, c.expected) << c.name;
        EXPECT_EQ(sentNames(), c.sent) << c.name;
    }
}

// A leave that knows nothing of the room's people asks for them first; when the room does not
// tell them, the room's own word on the account (it is inside) stands in, and without that the
// leave fails: done on a guess, it would report success while the membership stays.
TEST_F(GroupWorker, ALeaveWithoutKnownMembersAsksForThemFirst) {
    const struct {
        const char* name;
        bool listsTold;
        const char* inside;  // the account's affiliation as the room said it ("": not inside)
        std::vector<std::string> sent;
        int64_t expected;
    } cases[] = {
        {"lists told",
         true,
         "",
         {"iq:admin:owner", "iq:admin:admin", "iq:admin:member", "iq:admin:outcast",
          "iq:admin:none"},
         0},
        {"lists refused, inside as a member",
         false,
         "member",
         {"iq:admin:owner", "iq:admin:none"},
         0},
        {"lists refused, not inside", false, "", {"iq:admin:owner"}, 403},
    };
    for (const auto& c : cases) {
        group = TLGroup::initWithGroupId(kGroupId);
        worker = group->internal();
        worker->setDelegate(leaves);
        clock->settle();
        // Tests the first character, so an empty string means the account is not inside. Otherwise
        // the joined flag is set first and the presence then tells the affiliation.
        if (*c.inside) {
            worker->setIsJoined(true);
            selfPresence(c.inside);
        }
        sent->clear();
        auto f = start([&] {
            TLErrorPtr e;
            worker->leaveWithError(&e, false);
            return e;
        });
        ASSERT_TRUE(sentAtLeast(1)) << c.name;
        // Refusing the owner list is enough to end the questions: the admin, member and outcast
        // lists are not asked for in the two refused rows.
        if (c.listsTold) {
            answerMembers("zed", {}, {"alice"}, {});
        } else {
            answer({}, 403);
        }
        // The leave itself is the last stanza of the row, the fifth when the lists were told and
        // the second when they were refused. Waiting for that many makes sure the answer goes to
        // it. In the failing row no leave is sent.
        if (!c.expected) {
            ASSERT_TRUE(sentAtLeast(c.sent.size())) << c.name;
            answer();
        }
        auto e = f.get();
        clock->settle();
        EXPECT_EQ(e ? e->signedErrorCode() : 0, c.expected) << c.name;
        auto names = sentNames();
        // The farewell presence is taken out, so the rows compare just the iq requests.
        std::erase(names, "presence:unavailable");
        EXPECT_EQ(names, c.sent) << c.name;
    }
}

TEST_F(GroupWorker, RoomLeaveEventsBecomeGroupLeaveReasons) {
    worker->setMembers({"alice"});
    auto f = start([&] { return worker->joinWithNick(std::nullopt); });
    ASSERT_TRUE(sentAtLeast(1));
    selfPresence("member");
    // The join must have ended before the removal is played, so that the event meets a worker that
    // is inside.
    EXPECT_FALSE(f.get());
    // Removed by the service while not leaving.
    selfPresence("none", "unavailable", "<status code='110'/><status code='321'/>");
    clock->settle();
    // One reason and no more: the removal must not be reported twice.
    EXPECT_EQ(leaves->take(), std::vector<int32_t>{1});
}

// A rejoin of the account's group asks for what came meanwhile; only a membership that is known to
// be over ends the group (1022 when the account is no member).
TEST_F(GroupWorker, ARejoinEndsTheGroupOnlyWhenTheMembershipIsOver) {
    using Ends = grouptesting::RejoinEnds;
    struct Case {
        const char* name;
        int code;  // -1: no answer at all, 0: a refusal without error element
        Ends ends;
    };
    const Case cases[] = {
        {"time-out", -1, Ends::No},
        {"service unavailable", 503, Ends::No},
        {"internal failure", 500, Ends::No},
        {"refusal without a reason", 0, Ends::No},
        {"not a member", 407, Ends::NotAMember},
        {"destroyed room", 302, Ends::Gone},
        {"no such room", 404, Ends::Gone},
    };
    worker->xmppRoom();
    // Thirty seconds back, so that the delegate names a time and the join has a since to carry.
    leaves->setSince(platform::dispatch::wallNowMilliseconds() - 30'000);  // on the server's clock
    for (const auto& c : cases) {
        sent->clear();
        // The stream authenticated again: the room's state starts afresh.
        worker->xmppRoom()->didAuthenticate(*manager->xmppStream());
        auto rejoin = start([&] { return worker->joinWithNick(std::nullopt, true); });
        ASSERT_TRUE(sentAtLeast(1)) << c.name;
        EXPECT_EQ(describe(*lastSent()), "presence:available") << c.name;
        auto history = lastSent()->child("x", mucns::kMuc)->child("history");
        ASSERT_TRUE(history) << c.name;
        EXPECT_TRUE(history->attribute("since")) << c.name;
        if (c.code < 0) {
            // The join has to be waiting before the clock moves. The full forty seconds then pass
            // without an answer, which must not end the group.
            ASSERT_TRUE(clock->awaitBlockedWaiters(1));
            clock->advance(40s);
        } else {
            joinRefused(c.code);
        }
        auto error = rejoin.get();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(grouptesting::rejoinEnds(error), c.ends) << c.name;
    }
}

// A join asks the room for its history since the time its delegate names on the server's clock
// (whole seconds, rounded down), whatever this computer's clock says; with no time named, for all
// the room keeps (no limit given, not even a count of seconds on this computer's clock, which may
// have been set back) or, with nothing to catch up, for no history at all.
TEST_F(GroupWorker, AJoinAsksForTheHistorySinceTheServersTimeItsDelegateNamesOrForAllOrNone) {
    struct Case {
        const char* name;
        std::optional<int64_t> since;  // on the server's clock
        // Matters when since is empty: true asks for everything the room keeps, false for nothing.
        bool all;
        const char* attribute;  // the one attribute asked, none for all the room keeps
        const char* value;
    };
    // Worked through: 1577836800999 ms is 1577836800 whole seconds and 999 ms; the rest is
    // dropped, which gives midnight of 2020-01-01. Rounding up would ask from a second too late
    // and could miss a message.
    const Case cases[] = {
        {"since a time, its part of a second left out", 1'577'836'800'999, false, "since",
         "2020-01-01T00:00:00.000Z"},
        {"since a time this clock has not reached", 4'102'444'800'000, false, "since",
         "2100-01-01T00:00:00.000Z"},
        {"all the room keeps", std::nullopt, true, nullptr, nullptr},
        {"nothing to catch up", std::nullopt, false, "maxstanzas", "0"},
    };
    for (const auto& c : cases) {
        // The previous case's room leaves as its worker goes: that goes out before this case.
        group = TLGroup::initWithGroupId(kGroupId);
        worker = group->internal();
        clock->settle();
        worker->setDelegate(leaves);
        leaves->setSince(c.since, c.all);
        sent->clear();
        auto f = start([&] { return worker->joinWithNick(std::nullopt); });
        ASSERT_TRUE(sentAtLeast(1)) << c.name;
        auto x = lastSent()->child("x", mucns::kMuc);
        auto history = x ? x->child("history") : nullptr;
        ASSERT_TRUE(history) << c.name << ": " << lastSent()->compactString();
        // Counting the attributes shows that since and maxstanzas are not sent together, and that
        // "all" sends a history element with no attribute.
        EXPECT_EQ(history->attributes().size(), c.attribute ? 1u : 0u)
            << c.name << ": " << lastSent()->compactString();
        if (c.attribute) {
            EXPECT_EQ(history->attributeOr(c.attribute), c.value) << c.name;
        }
        // Lets the join finish, so that the future can be read and the thread does not outlive the
        // row.
        selfPresence("member");
        EXPECT_FALSE(f.get()) << c.name;
    }
}

// A join never makes a room: one the service answers as new (the room was gone) is left at once
// and fails as not found. A join as a member (every way into one of the account's groups) keeps
// only a room that counts the account as affiliated: let in as "none", the room's member list,
// read from inside, decides (a service that makes whoever enters a member names the account
// there); entering an open group as a visitor is still a plain join.
TEST_F(GroupWorker, AJoinLeavesARoomItMadeAndAMembersJoinOneWithoutMembership) {
    struct Case {
        const char* name;
        bool asMember;
        const char* affiliation;
        const char* statuses;
        // The room's answer to the member list asked from inside: its members, or an error code
        // (0: no answer at all; none: not asked).
        std::optional<std::variant<std::vector<std::string>, int>> memberList;
        int64_t expected;  // 0: joined
    };
    using Members = std::vector<std::string>;
    // Two rows give the same statuses in opposite order, since 201 must be found wherever it
    // stands. For a member's join as "none" the list decides: bob alone gives 1022, bob and alice
    // 0, a refusal 1022. Silence gives 0, as it says nothing about the membership.
    const Case cases[] = {
        {"a room made by the join", false, "owner", "<status code='110'/><status code='201'/>",
         std::nullopt, 404},
        {"a room made by the rejoin", true, "owner", "<status code='201'/><status code='110'/>",
         std::nullopt, 404},
        {"a rejoin without membership", true, "none", "<status code='110'/>", Members{"bob"}, 1022},
        {"a rejoin whose room keeps its members to itself", true, "none", "<status code='110'/>",
         403, 1022},
        {"a first entry that made the account a member", true, "none", "<status code='110'/>",
         Members{"bob", "alice"}, 0},
        {"a first entry whose member list does not answer", true, "none", "<status code='110'/>", 0,
         0},
        {"a rejoin as a member", true, "member", "<status code='110'/>", std::nullopt, 0},
        {"a rejoin as the owner", true, "owner", "<status code='110'/>", std::nullopt, 0},
        {"a visitor's join", false, "none", "<status code='110'/>", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        group = TLGroup::initWithGroupId(kGroupId);
        worker = group->internal();
        clock->settle();
        worker->setDelegate(leaves);
        sent->clear();
        auto f = start([&] { return worker->joinWithNick(std::nullopt, c.asMember); });
        ASSERT_TRUE(sentAtLeast(1)) << c.name;
        selfPresence(c.affiliation, {}, c.statuses);
        std::vector<std::string> expectedSent = {"presence:available"};
        if (c.memberList) {
            ASSERT_TRUE(sentAtLeast(2)) << c.name;
            expectedSent.push_back("iq:admin:member");
            // Tells the three kinds of answer apart: a list of names, a code other than zero for a
            // refusal, and zero for no answer at all.
            if (auto members = std::get_if<Members>(&*c.memberList)) {
                answer(items("member", *members));
            } else if (int code = std::get<int>(*c.memberList)) {
                answer({}, code);
            } else {
                clock->advance(std::chrono::seconds(TLGroupInternal::kWaitSeconds));
            }
        }
        auto e = f.get();
        clock->settle();
        EXPECT_EQ(e ? e->signedErrorCode() : 0, c.expected) << c.name;
        // A join that fails after the room let the account in has to leave it again, so these rows
        // end with an unavailable presence.
        if (c.expected) expectedSent.push_back("presence:unavailable");
        EXPECT_EQ(sentNames(), expectedSent) << c.name;
        EXPECT_EQ(worker->isJoined(), c.expected == 0) << c.name;
    }
}

TEST_F(GroupWorker, CreatingJoinsUnderTheUserNameFillsTheFormAndInvitesAfterwards) {
    auto setting = TLGroupStyleSetting::withStyle(TLGroupStylePublicFreeJoin);
    auto f = start([&] {
        return worker->createGroupWithSubject("东区", "desc", {"bob", "carol"}, "Nick", false,
                                              "welcome", setting);
    });
    ASSERT_TRUE(sentAtLeast(1));
    // The room is entered under the user name and not under the "Nick" passed above; the nickname
    // checked further down is alice as well.
    EXPECT_EQ(lastSent()->attributeOr("to"), std::string(kRoom) + "/alice");
    EXPECT_TRUE(lastSent()->hasChild("create", mucns::kMuc));
    // Status 201 says the room is new. Creating needs this, whereas a plain join gives the room up
    // because of it.
    selfPresence("owner", {}, "<status code='110'/><status code='201'/>");
    ASSERT_TRUE(sentAtLeast(2));
    // The offered form holds other values than wanted, an empty name, members-only on and 30
    // users, so the three checks below pass only if the worker overwrote them.
    answer(
        "<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
        "type='form'><field var='muc#roomconfig_roomname'><value/></field>"
        "<field var='muc#roomconfig_membersonly'><value>1</value></field>"
        "<field var='muc#roomconfig_maxusers'><value>30</value></field></x></query>");
    ASSERT_TRUE(sentAtLeast(3));
    auto form = lastSent()->child("query", mucns::kOwner)->child("x", "jabber:x:data");
    auto field = [&](const std::string& var) {
        for (const auto& x : form->children("field")) {
            if (x->attributeOr("var") == var) return x->childText("value");
        }
        // A dash stands for a field that is missing, which childText could not tell from an empty
        // one.
        return std::string("-");
    };
    EXPECT_EQ(field("muc#roomconfig_roomname"), "东区");
    EXPECT_EQ(field("muc#roomconfig_membersonly"), "0");  // free joining
    EXPECT_EQ(field("muc#roomconfig_maxusers"), "200");
    answer();
    // Creation ends when the form is accepted. The invitations come afterwards and don't hold up
    // the caller.
    EXPECT_FALSE(f.get());
    EXPECT_EQ(*group->occupantWithUsername("alice")->nickname, "alice");

    // Style 3: each invitee is made a member after the invitation, one after the other.
    ASSERT_TRUE(sentAtLeast(5));
    // The first three stanzas are the join, the request for the form and its submission, so the
    // invitations start at index 3: bob has 3 and 4, carol 5 and 6.
    EXPECT_EQ(describe(*sent->all()[3]), "message:invite");
    EXPECT_EQ(describe(*sent->all()[4]), "iq:admin:member");
    // Answers bob's membership before carol's stanzas are awaited, since the invitees are handled
    // in turn.
    answer();
    ASSERT_TRUE(sentAtLeast(7));
    EXPECT_EQ(describe(*sent->all()[5]), "message:invite");
    answer();
}

TEST_F(GroupWorker, JoiningTwiceSendsNothingAndAnApplicationGoesToTheOwner) {
    // An empty nickname falls back to the user name, as the address below shows.
    auto f = start([&] { return worker->joinWithNick(""); });
    ASSERT_TRUE(sentAtLeast(1));
    EXPECT_EQ(lastSent()->attributeOr("to"), std::string(kRoom) + "/alice");
    selfPresence("member");
    EXPECT_FALSE(f.get());
    sent->clear();
    // Another nickname makes no difference once inside: the call succeeds without renaming or
    // entering again.
    EXPECT_FALSE(worker->joinWithNick("other"));
    EXPECT_EQ(sent->count(), 0u);

    worker->setOwner("alice");
    // The owner can't apply to the own group: 1024 is returned and nothing is sent, so the count
    // below starts with the application to zed.
    EXPECT_EQ(worker->applyJoinGroupWithGroupname("东区", "hi")->errorCode(), 1024u);
    worker->setOwner("zed");
    // The application is a message to the owner's own address, not to the room. It has no answer
    // to wait for, so it is called directly.
    EXPECT_FALSE(worker->applyJoinGroupWithGroupname("东区", "hi"));
    ASSERT_TRUE(sentAtLeast(1));
    EXPECT_EQ(lastSent()->attributeOr("to"), address("zed"));
    EXPECT_EQ(describe(*lastSent()), "message:apply");
}

}  // namespace
