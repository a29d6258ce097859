// A group's room with an ordinary XMPP client (slixmpp's multi-user chat) as a member: the
// client's rooms are plain multi-user chat rooms that such a client enters, reads and writes.
#include <sstream>
#include <tuple>

#include "im/store/FullDiskVfs.h"
#include "tests/e2e/GroupsWithAStandardClientTest.h"

namespace chate2e {
namespace {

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
// only as that client does (the form with the room's name, nothing of the service's own fields),
// whose owner makes the agent a member: its invitation brings the agent in, the group is listed
// under the room's name, and texts go both ways.
TEST_F(GroupsWithAStandardClientTest, TheAgentJoinsARoomTheOrdinaryClientMade) {
    loginAgent();
    MucMember member(std::string(kAppkey) + "_" + kStranger + "@" + stack_->prosody().domain(),
                     kAgentPassword, stack_->prosody().port(), stack_->prosody().caFile(),
                     home_->path() / "muc-owner.log");
    ASSERT_TRUE(member.waitFor("ready")) << "the member did not log in";

    // A fresh room each run: a destroyed room stays "gone" on the service.
    const std::string id = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    const std::string room =
        std::string(kAppkey) + "_" + id + "@" + stack_->prosody().groupDomain();
    member.send({{"op", "create"},
                 {"room", room},
                 {"nick", kStranger},
                 {"name", "黄贝岭看房"},
                 {"subject", "本周日下午"}});
    ASSERT_TRUE(member.waitFor("created", {{"room", room}})) << member.log();

    ASSERT_TRUE(agentMadeAMember(member, room)) << member.log();
    member.send(
        {{"op", "invite"}, {"room", room}, {"jid", addressOf(kAgent)}, {"reason", "一起看"}});
    EXPECT_EQ(noticeFor("autoAccepted:" + id), "autoAccepted:" + id + ":" + kStranger + ":一起看");
    ASSERT_TRUE(advanceUntil([&] {
        std::this_thread::sleep_for(20ms);
        auto g = chat->groupById(id);
        return g && g->internal()->isJoined();
    })) << member.log();
    EXPECT_TRUE(stored(id));
    // The subject line the member set shows as the name until the room's information is read
    // again (a member may read it from outside, before the join brings the subject).
    TLErrorPtr infoError;
    auto group = chat->fetchGroupInfo(id, &infoError);
    ASSERT_TRUE(group) << (infoError ? infoError->description() : "");
    EXPECT_EQ(group, chat->groupById(id));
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

// What the member says while the agent's client is closed reaches the agent at its next login:
// the rejoin asks the room for what came since the group's newest stored message, each text
// arrives and is stored once, and what the agent had already is not stored again.
TEST_F(GroupsWithAStandardClientTest, WhatAMemberSaysWhileTheAgentIsAwayArrivesOnce) {
    loginAgent();
    auto g = memberInAGroupSaying("muc-away.log", "在吗");
    ASSERT_FALSE(g.id.empty());

    awayThenBackAndEnd(g, {"周六十点", "东门见"}, {"在吗", "周六十点", "东门见"});
}

// A member's message carrying a delay element of its own with a far-future stamp is dated by its
// arrival, not by the stamp: what the member says while the agent's client is closed still
// arrives at the next login, once.
TEST_F(GroupsWithAStandardClientTest, AStampAMemberWritesDoesNotCutTheAgentOffWhatComesLater) {
    loginAgent();
    auto g = memberInAGroupSaying("muc-forged.log", "先到");
    ASSERT_FALSE(g.id.empty());
    ASSERT_TRUE(memberSays(*g.member, g.id, g.room, "来自未来", "2099-01-01T00:00:00Z"))
        << g.member->log();
    expectOnceEach(g.id, {"先到", "来自未来"});
    auto dated = storedTime(g.id, "来自未来");
    ASSERT_TRUE(dated);
    EXPECT_LE(*dated, platform::dispatch::wallNowMilliseconds());

    awayThenBackAndEnd(g, {"走后才说"}, {"先到", "来自未来", "走后才说"});
}

// This computer's clock set 5 minutes ahead of the server's, or 5 minutes behind it: what a
// member says while the agent's client is closed arrives at the next login, once.
TEST_F(GroupsWithAStandardClientTest, AClockAheadOrBehindTheServersLosesNothingAtTheRejoin) {
    // The suite's calendar time, given back at the end as if it had run on.
    const auto wallBefore = (*clock_)->wallNow();
    const auto monotonicBefore = (*clock_)->now();
    std::shared_ptr<void> restore(nullptr, [&](void*) {
        (*clock_)->setWallNow(wallBefore + ((*clock_)->now() - monotonicBefore));
    });
    struct Case {
        const char* name;
        std::chrono::minutes skew;
    };
    const Case cases[] = {{"ahead", 5min}, {"behind", -5min}};
    for (const auto& c : cases) {
        (*clock_)->setWallNow(std::chrono::time_point_cast<platform::dispatch::WallTime::duration>(
            std::chrono::system_clock::now() + c.skew));
        loginAgent();
        auto g = memberInAGroupSaying(std::string("muc-skew-") + c.name + ".log",
                                      std::string("在线-") + c.name);
        ASSERT_FALSE(g.id.empty()) << c.name;
        const std::string online = std::string("在线-") + c.name;
        const std::string away = std::string("离线-") + c.name;
        awayThenBackAndEnd(g, {away}, {online, away});
        logoffAgent();
    }
}

}  // namespace

// This computer's clock set back between two log-ins (from 5 minutes fast to right, from right
// to 2 hours behind), or moved 2 hours or a day ahead of the server's while logged in: what the
// member says in the group and writes to the agent while the agent's client is closed arrives
// at the next login, once, and is stored after what came before it, whose rows keep their time;
// what comes live after the login is dated on this computer's clock, before those rows when the
// clock was set back.
void GroupsWithAStandardClientTest::clockSetBackOrAheadLosesAndMisordersNothing(
    const std::string& run) {
    // The suite's calendar time, given back at the end as if it had run on.
    const auto wallBefore = (*clock_)->wallNow();
    const auto monotonicBefore = (*clock_)->now();
    std::shared_ptr<void> restore(nullptr, [&](void*) {
        (*clock_)->setWallNow(wallBefore + ((*clock_)->now() - monotonicBefore));
    });
    auto setAhead = [&](std::chrono::minutes skew) {
        (*clock_)->setWallNow(std::chrono::time_point_cast<platform::dispatch::WallTime::duration>(
            std::chrono::system_clock::now() + skew));
    };
    struct Case {
        const char* name;
        std::chrono::minutes atFirstLogin;
        std::optional<std::chrono::minutes> whileLoggedIn;  // moved before the live messages
        std::optional<std::chrono::minutes> atSecondLogin;  // moved before the next login
    };
    const Case cases[] = {
        {"back-5min", 5min, std::nullopt, 0min},
        {"back-2h", 0min, std::nullopt, -120min},
        {"ahead-2h", 0min, 120min, std::nullopt},
        {"ahead-1d", 0min, 1440min, std::nullopt},
    };
    const std::string agent =
        std::string(kAppkey) + "_" + kAgent + "@" + stack_->prosody().domain();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = run + "-" + c.name;
        const std::string before = "离开前-" + name;
        const std::string away = "离开时-" + name;
        const std::string after = "回来后-" + name;
        setAhead(c.atFirstLogin);
        loginAgentInStep();
        // The one-to-one conversation starts empty: what an earlier case stored under a clock
        // far ahead would date this case's catching up after it.
        if (auto alone = chat->conversationForChatter(kStranger, false)) {
            TLErrorPtr cleared;
            alone->removeAllMessages(&cleared);
            ASSERT_EQ(cleared, nullptr);
        }
        auto g = memberInAGroupSaying("muc-clock-" + name + ".log", "第一句");
        ASSERT_FALSE(g.id.empty());
        // The member's text in the group and the same to the agent alone, both heard.
        auto says = [&](const std::string& text) {
            ASSERT_TRUE(memberSays(*g.member, g.id, g.room, text)) << g.member->log();
            const Json body = {{"from", kStranger},
                               {"to", kAgent},
                               {"bodies", Json::array({Json{{"type", "txt"}, {"msg", text}}})}};
            g.member->send({{"op", "chat"}, {"to", agent}, {"id", text}, {"body", body.dump()}});
        };
        auto heardAlone = [&](const std::string& text) {
            size_t n = 0;
            for (const auto& m : recorder->received) {
                n += !m->isGroup() && m->from() == kStranger && textOf(*m) == text;
            }
            return n;
        };
        auto heardBoth = [&](const std::string& text) {
            return recorder->waitFor(
                [&] { return heard(g.id, kStranger, text) == 1 && heardAlone(text) == 1; });
        };
        if (c.whileLoggedIn) setAhead(*c.whileLoggedIn);
        says(before);
        ASSERT_TRUE(heardBoth(before));
        logoffAgentInStep();
        // A while passes on this computer's clock (the server's, on real time, hardly moves).
        (*clock_)->advance(30s);
        says(away);
        if (c.atSecondLogin) setAhead(*c.atSecondLogin);
        loginAgentInStep();
        EXPECT_TRUE(heardBoth(away)) << "what came while away is lost";
        says(after);
        EXPECT_TRUE(heardBoth(after));
        (*clock_)->settle();
        // Each conversation in its stored (and shown) order, and each text once.
        auto order = [&](const std::string& chatter) {
            std::map<std::string, std::string> texts;  // message id -> text
            {
                std::lock_guard l(recorder->mutex);
                for (const auto& m : recorder->received) texts[m->messageId()] = textOf(*m);
            }
            std::vector<std::string> seen;
            auto rows = TLDBManager::sharedInstance()->loadMessagesOfChatter(
                chatter, TLChatManager::accountName());
            for (const auto& row : rows.value_or(std::vector<TLMessageRow>{})) {
                auto it = texts.find(row.messageId);
                if (it != texts.end() &&
                    (it->second == before || it->second == away || it->second == after)) {
                    seen.push_back(it->second);
                }
            }
            return seen;
        };
        // Rows stored under a clock later set back stay dated by it, ahead of what comes live;
        // what was caught up never goes before what it followed.
        const auto expected = c.atSecondLogin ? std::vector<std::string>{after, before, away}
                                              : std::vector<std::string>{before, away, after};
        EXPECT_EQ(order(g.id), expected);
        EXPECT_EQ(order(kStranger), expected);
        TLErrorPtr error;
        EXPECT_TRUE(chat->destroyGroup(g.id, &error));
        g.member->send({{"op", "quit"}});
        logoffAgentInStep();
    }
}

namespace {

TEST_F(GroupsWithAStandardClientTest, AClockSetBackOrRunningAheadLosesAndMisordersNothing) {
    clockSetBackOrAheadLosesAndMisordersNothing("told");
}

// The same with a server that refuses to tell its time: the joins ask for what the room keeps
// (its copies of what is stored dropped by id), and what comes while away is dated from the
// room's and the server's stamps, after what it followed.
TEST_F(GroupsWithAStandardClientTest,
       AClockSetBackOrRunningAheadLosesAndMisordersNothingWhenTheServerDoesNotTellItsTime) {
    serverTellsItsTime(false);
    std::shared_ptr<void> back(nullptr, [&](void*) { serverTellsItsTime(true); });
    clockSetBackOrAheadLosesAndMisordersNothing("untold");
}

// A group in which nothing was said yet when the agent's client closed: what the member says
// meanwhile arrives at the next login, once (the first join asked for nothing, later ones ask
// from it).
TEST_F(GroupsWithAStandardClientTest, WhatIsSaidInAGroupWithNothingStoredYetArrivesAfterTheLogin) {
    loginAgent();
    auto member = startMember("muc-quiet.log");
    ASSERT_TRUE(member);
    auto [id, room] = groupWithTheMember(*member);
    ASSERT_FALSE(id.empty());
    Gathered g{std::move(member), id, room};

    awayThenBackAndEnd(g, {"第一句"}, {"第一句"});
}

// A group conversation the agent cleared stays cleared: the next login's rejoin does not bring
// back what the room said before the clear (in the same second), and what the member says while
// the agent is away after the clear, and after the login, arrives once; with the server telling
// its time or not (the rejoin then asks for all the room keeps, and the clear's copies are told
// apart by id).
TEST_F(GroupsWithAStandardClientTest, AClearedGroupChatStaysClearedAfterTheNextLogin) {
    std::shared_ptr<void> back(nullptr, [&](void*) { serverTellsItsTime(true); });
    for (bool tells : {true, false}) {
        SCOPED_TRACE(tells ? "the server tells its time" : "the server does not tell its time");
        serverTellsItsTime(tells);
        loginAgent();
        auto g = memberInAGroupSaying(
            std::string("muc-cleared-") + (tells ? "told" : "untold") + ".log", "清空之前");
        ASSERT_FALSE(g.id.empty());
        auto conversation = chat->conversationForChatter(g.id);
        ASSERT_TRUE(conversation);
        TLErrorPtr error;
        EXPECT_EQ(conversation->removeAllMessages(&error), 1u);
        ASSERT_EQ(error, nullptr);

        logoffAgentInStep();
        ASSERT_TRUE(memberSays(*g.member, g.id, g.room, "离开时说")) << g.member->log();
        loginAgentInStep();
        ASSERT_TRUE(joinedInStep(g.id));
        ASSERT_TRUE(memberSays(*g.member, g.id, g.room, "清空之后")) << g.member->log();
        EXPECT_TRUE(recorder->waitFor([&] {
            return heard(g.id, kStranger, "清空之后") == 1 &&
                   heard(g.id, kStranger, "离开时说") == 1;
        }));
        (*clock_)->settle();
        {
            std::lock_guard l(recorder->mutex);
            EXPECT_EQ(heard(g.id, kStranger, "清空之前"), 1u);
            EXPECT_EQ(heard(g.id, kStranger, "离开时说"), 1u);
            EXPECT_EQ(heard(g.id, kStranger, "清空之后"), 1u);
        }
        EXPECT_EQ(storedCount(g.id), 2u);
        EXPECT_TRUE(chat->destroyGroup(g.id, &error));
        g.member->send({{"op", "quit"}});
        logoffAgentInStep();
    }
}

// A server that does not tell its time: the agent is brought into a room where the member has
// spoken already. What the room's history holds at that first entry is where the group starts
// for the agent: it is not stored, and the next login's rejoin, which asks from the room's stamps
// on it, does not bring it either; what the member says after the entry and while the agent is
// away arrives once.
TEST_F(GroupsWithAStandardClientTest,
       WithoutTheServersTimeWhatWasSaidBeforeTheAgentEnteredStaysOut) {
    serverTellsItsTime(false);
    std::shared_ptr<void> back(nullptr, [&](void*) { serverTellsItsTime(true); });
    loginAgent();
    auto member = startMember("muc-before-entry.log");
    ASSERT_TRUE(member);
    auto [id, room] = roomMadeByTheMember(*member, "南山看房");
    ASSERT_FALSE(id.empty()) << member->log();
    for (const char* text : {"进来之前一", "进来之前二"}) {
        ASSERT_TRUE(memberSays(*member, id, room, text)) << member->log();
    }
    // A member of the room, so that the service lists it for the agent's next login.
    ASSERT_TRUE(agentMadeAMember(*member, room)) << member->log();
    member->send({{"op", "invite"}, {"room", room}, {"jid", addressOf(kAgent)}, {"reason", ""}});
    ASSERT_TRUE(joinedInStep(id)) << member->log();
    ASSERT_TRUE(memberSays(*member, id, room, "进来之后")) << member->log();
    Gathered g{std::move(member), id, room};
    awayThenBackAndEnd(g, {"离开时"}, {"进来之后", "离开时"});
    std::lock_guard l(recorder->mutex);
    EXPECT_EQ(heard(id, kStranger, "进来之前一"), 0u);
    EXPECT_EQ(heard(id, kStranger, "进来之前二"), 0u);
}

// The agent deletes the group's chat from the list and logs in again: the rejoin's history brings
// the post it held again, which lists nothing; the member's next post lists the chat, unread.
TEST_F(GroupsWithAStandardClientTest, AGroupChatDeletedFromTheListStaysDeletedThroughTheRejoin) {
    loginAgent();
    auto g = memberInAGroupSaying("muc-deleted.log", "删除之前");
    ASSERT_FALSE(g.id.empty());
    ASSERT_TRUE(chat->conversationForChatter(g.id));
    EXPECT_TRUE(chat->removeConversationByChatter(g.id, false));

    logoffAgentInStep();
    loginAgentInStep();
    ASSERT_TRUE(joinedInStep(g.id));
    (*clock_)->settle();
    EXPECT_FALSE(chat->conversationForChatter(g.id));
    ASSERT_TRUE(memberSays(*g.member, g.id, g.room, "删除之后")) << g.member->log();
    EXPECT_TRUE(recorder->waitFor([&] { return heard(g.id, kStranger, "删除之后") == 1; }));
    (*clock_)->settle();
    auto listed = chat->conversationForChatter(g.id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->unreadMessagesCount(), 1u);
    EXPECT_EQ(storedCount(g.id), 2u);
    TLErrorPtr error;
    EXPECT_TRUE(chat->destroyGroup(g.id, &error));
    g.member->send({{"op", "quit"}});
}

// The agent's client restarts, its rejoin brings the room's history, and the agent ends the group
// at once: the copies still on their way are not stored, and the conversation is not listed
// again.
TEST_F(GroupsWithAStandardClientTest, AGroupEndedRightAfterTheRejoinDoesNotComeBack) {
    loginAgent();
    auto g = memberInAGroupSaying("muc-ended.log", "第1条");
    ASSERT_FALSE(g.id.empty());
    std::vector<std::string> texts = {"第1条"};
    for (int i = 2; i <= 12; ++i) {
        texts.push_back("第" + std::to_string(i) + "条");
        ASSERT_TRUE(memberSays(*g.member, g.id, g.room, texts.back())) << g.member->log();
    }
    expectOnceEach(g.id, texts);

    logoffAgent();
    ASSERT_EQ(login(kAgent), nullptr);
    // In the room again, with the clock held: the list's completion still waits on the main
    // queue, and the room's history with it.
    for (;;) {
        auto group = chat->groupById(g.id);
        if (group && group->internal()->isJoined()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(chat->groupById(g.id) && chat->groupById(g.id)->internal()->isJoined());
    TLErrorPtr error;
    EXPECT_TRUE(chat->destroyGroup(g.id, &error));
    EXPECT_EQ(error, nullptr);
    // Whatever was on its way has been handled.
    for (int i = 0; i < 5; ++i) {
        (*clock_)->advance(1s);
        std::this_thread::sleep_for(50ms);
    }
    (*clock_)->settle();
    EXPECT_FALSE(listed(g.id));
    EXPECT_FALSE(stored(g.id));
    EXPECT_EQ(storedCount(g.id), 0u);
    EXPECT_FALSE(chat->conversationForChatter(g.id));
    g.member->send({{"op", "quit"}});
}

// Group messages that reach the agent while its disk is full cannot be stored and have no copy
// waiting on the server: once there is space again the client renews its connection, the rooms
// are joined again asking for what came since the newest stored message, and each text arrives
// and is stored once.
TEST_F(GroupsWithAStandardClientTest, GroupMessagesThatCouldNotBeStoredArriveOnceSpaceIsBack) {
    FullDiskVfs disk;
    // The agent's store is opened again on the disk that fills up, and again as it was at the end.
    TLDBManager::resetSharedInstance();
    struct Reopen {
        ~Reopen() { TLDBManager::resetSharedInstance(); }
    } reopen;
    loginAgent();
    auto g = memberInAGroupSaying("muc-full.log", "先说一句");
    ASSERT_FALSE(g.id.empty());

    disk.full = true;
    const std::vector<std::string> texts = {"满了一", "满了二", "满了三"};
    for (const auto& t : texts) {
        ASSERT_TRUE(memberSays(*g.member, g.id, g.room, t)) << g.member->log();
    }
    // The first cannot be stored; the group's later ones wait with it for the room's history.
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->unsaved >= 1; }));
    disk.full = false;
    ASSERT_TRUE(advanceUntil([&] {
        return recorder->waitFor(
            [&] {
                for (const auto& t : texts) {
                    if (heard(g.id, kStranger, t) == 0) return false;
                }
                return true;
            },
            50ms);
    }));
    expectOnceEach(g.id, {"先说一句", "满了一", "满了二", "满了三"});
    TLErrorPtr error;
    EXPECT_TRUE(chat->destroyGroup(g.id, &error));
    g.member->send({{"op", "quit"}});
}

// A room that goes while the agent is away: the rejoin at the next login (the service's list of
// the account's rooms failing, so the stored groups are rejoined) is refused, and the group is
// forgotten for good, in the store too: neither the list nor a later login brings it back.
TEST_F(GroupsWithAStandardClientTest, AGroupWhoseRoomIsGoneDoesNotComeBack) {
    loginAgent();
    auto member = startMember("muc-gone.log");
    ASSERT_TRUE(member) << "the member did not log in";
    // Kept by the service (a persistent room), so that once destroyed it answers "gone".
    std::string id, room;
    std::tie(id, room) = roomMadeByTheMember(*member, "西乡看房");
    ASSERT_FALSE(id.empty()) << member->log();
    ASSERT_TRUE(agentMadeAMember(*member, room)) << member->log();
    member->send({{"op", "invite"}, {"room", room}, {"jid", addressOf(kAgent)}, {"reason", ""}});
    ASSERT_TRUE(noticeFor("autoAccepted:" + id));
    ASSERT_TRUE(advanceUntil([&] {
        std::this_thread::sleep_for(20ms);
        return stored(id);
    })) << member->log();

    logoffAgent();
    member->send({{"op", "destroy"}, {"room", room}});
    ASSERT_TRUE(member->waitFor("destroyed", {{"room", room}})) << member->log();
    roomListAnswer("fail");
    // Answered normally again at the end, whatever happens.
    std::shared_ptr<void> normally(nullptr, [this](void*) { roomListAnswer(""); });
    loginAgent();
    EXPECT_TRUE(advanceUntil([&] {
        std::this_thread::sleep_for(20ms);
        return !listed(id) && !stored(id);
    }));
    auto inList = [&] {
        for (const auto& g : chat->groupList()) {
            if (g->groupId() == id) return true;
        }
        return false;
    };
    EXPECT_FALSE(inList());
    logoffAgent();
    loginAgent();
    EXPECT_FALSE(inList());
    EXPECT_FALSE(stored(id));
    member->send({{"op", "quit"}});
}

// A service whose list of the account's rooms holds every public room: a public room the ordinary
// client made, which the agent never belonged to, is not entered at the agent's login (its
// occupant sees no presence of the agent) and is neither listed nor stored, while the agent's own
// public group is entered as before.
TEST_F(GroupsWithAStandardClientTest, ALoginEntersNoPublicRoomOfAnotherAccount) {
    loginAgent();
    TLErrorPtr error;
    auto own = chat->createPublicGroupWithSubject("东门看房", "", {}, "", &error);
    ASSERT_TRUE(own);
    const std::string ownId = own->groupId();
    auto member = startMember("muc-public.log");
    ASSERT_TRUE(member) << "the member did not log in";
    std::string id, room;
    std::tie(id, room) = roomMadeByTheMember(*member, "沙头角看房", true);
    ASSERT_FALSE(id.empty()) << member->log();

    logoffAgent();
    roomListAnswer("public");
    std::shared_ptr<void> normally(nullptr, [this](void*) { roomListAnswer(""); });
    loginAgentInStep();
    ASSERT_TRUE(joinedInStep(ownId));
    // Whatever the agent sent the room has reached the member before the member's own text
    // comes back.
    ASSERT_TRUE(memberSays(*member, id, room, "有人吗")) << member->log();
    std::istringstream events(member->log());
    for (std::string line; std::getline(events, line);) {
        auto e = Json::parse(line, nullptr, false);
        EXPECT_FALSE(e.is_object() && e.value("event", "") == "occupant" &&
                     e.value("nick", "") == kAgent)
            << line;
    }
    EXPECT_FALSE(listed(id));
    EXPECT_FALSE(stored(id));
    EXPECT_TRUE(listed(ownId));
    member->send({{"op", "destroy"}, {"room", room}});
    EXPECT_TRUE(member->waitFor("destroyed", {{"room", room}})) << member->log();
    EXPECT_TRUE(chat->destroyGroup(ownId, &error));
    member->send({{"op", "quit"}});
}

// The agent wrote in the group while its connection was down, and its client ended before the
// text was settled (it is in the store and in the session's outbox). At the next log-in the text
// waits until the room is entered again, reaches the member once, and ends delivered.
TEST_F(GroupsWithAStandardClientTest, AGroupTextLeftBeingSentGoesOutOnceTheRoomIsEnteredAgain) {
    loginAgent();
    const auto account = TLChatManager::accountName();
    auto g = memberInAGroupSaying("muc-left-sending.log", "在吗");
    ASSERT_FALSE(g.id.empty());
    logoffAgent();
    const std::string text = "断线时写的";
    const auto id = leftBeingSent(account, g.id, g.room, text, true);

    loginAgentInStep();
    ASSERT_TRUE(advanceUntil(
        [&] {
            std::this_thread::sleep_for(20ms);
            return sentState(account, id) != TLMessageDeliveryStateDelivering;
        },
        20ms));
    expectDeliveredOnceThenEnd(g, account, id, text);
}

// The agent's line breaks under a group text (the server drops the connection before the text
// reaches the room). Once the session is back by itself, the text goes out only after the room
// is entered again: it reaches the member once and ends delivered.
TEST_F(GroupsWithAStandardClientTest, AGroupTextTheLineLostWaitsForTheRoomAfterTheReconnection) {
    loginAgentInStep();
    const auto account = TLChatManager::accountName();
    auto g = memberInAGroupSaying("muc-line-lost.log", "在吗");
    ASSERT_FALSE(g.id.empty());
    auto control = stack_->dir() / "prosody" / "test-control";
    fs::create_directories(control);
    std::ofstream(control / "drop-session") << std::string(kAppkey) + "_" + kAgent << "\n";

    const std::string text = "线断时写的";
    auto m = textMessage(g.id, text);
    m->setIsGroup(true);
    auto sent = std::make_shared<Latch<TLErrorPtr>>();
    chat->asyncSendMessage(
        m, nullptr, nullptr, std::nullopt,
        [sent](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) { sent->put(e); }, events);
    ASSERT_TRUE(advanceUntil(
        [&] {
            std::this_thread::sleep_for(20ms);
            return sent->waitCount(1, 0ms);
        },
        20ms));
    EXPECT_FALSE(fs::exists(control / "drop-session")) << "the line did not break";
    EXPECT_FALSE(sent->snapshot().front());
    expectDeliveredOnceThenEnd(g, account, m->messageId(), text);
}

// The agent is in two groups with the member. The line drops and comes back: the session comes
// back by itself and enters the rooms again, slowly (each entry is answered a second late), and
// meanwhile the application logs in again, as its chat list does when told the network is back.
// That log-in keeps the session, and the agent stays in both rooms: the member's texts in each
// reach the agent, and the agent's reach the member. Nothing of a session that came before speaks
// for the agent in a room once its work would have timed out.
TEST_F(GroupsWithAStandardClientTest, TheLineLostAndBackWithALoginDuringTheRejoinKeepsBothRooms) {
    loginAgentInStep();
    auto member = startMember("muc-two-rooms.log");
    ASSERT_TRUE(member);
    // Named, not bound: the lambdas below capture them.
    const auto firstGroup = groupWithTheMember(*member);
    // A group's id is the time of its making.
    (*clock_)->advance(1s);
    const auto secondGroup = groupWithTheMember(*member);
    const std::string first = firstGroup.first, firstRoom = firstGroup.second;
    const std::string second = secondGroup.first, secondRoom = secondGroup.second;
    ASSERT_FALSE(first.empty() || second.empty());
    ASSERT_TRUE(joinedInStep(first) && joinedInStep(second));

    auto& session = XMPPManager::sharedInstance();
    auto entering = [&] {
        for (const auto& id : {first, second}) {
            auto g = chat->groupById(id);
            if (g && g->internal()->waitsFor(TLGroupInternal::kJoinAction)) return true;
        }
        return false;
    };
    testControl("join-delay", std::string(kAppkey) + "_" + kAgent + " 1");
    session.didConnectionChanged(TLConnectionTypeNone, TLConnectionTypeWIFI);
    ASSERT_TRUE(advanceUntil([&] { return session.isDisconnected(); }, 20ms));
    session.didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
    ASSERT_TRUE(advanceUntil(
        [&] {
            std::this_thread::sleep_for(20ms);
            return session.isLoggedIn() && entering();
        },
        20ms))
        << "the session did not come back to enter its rooms";
    ASSERT_EQ(login(kAgent), nullptr);
    testControl("join-delay", "");
    ASSERT_TRUE(joinedInStep(first));
    ASSERT_TRUE(joinedInStep(second));
    // Longer than a room's entry is waited for.
    (*clock_)->advance(std::chrono::seconds(TLGroupInternal::kWaitSeconds + 5));
    (*clock_)->settle();

    for (const auto& rooms : {std::pair{first, firstRoom}, std::pair{second, secondRoom}}) {
        const std::string& id = rooms.first;
        const std::string& room = rooms.second;
        SCOPED_TRACE(id);
        const std::string text = "还在" + id;
        ASSERT_TRUE(memberSays(*member, id, room, text)) << member->log();
        EXPECT_TRUE(recorder->waitFor([&] { return heard(id, kStranger, text) == 1; }))
            << "the member's text did not reach the agent";
        const std::string reply = "收到" + id;
        agentSays(id, reply);
        EXPECT_TRUE(advanceUntil(
            [&] {
                std::this_thread::sleep_for(20ms);
                return memberHeard(*member, room, reply) == 1;
            },
            20ms))
            << member->log();
    }
    for (const auto& id : {first, second}) {
        TLErrorPtr error;
        EXPECT_TRUE(chat->destroyGroup(id, &error));
    }
    member->send({{"op", "quit"}});
}

// A text left being sent to a room the agent is not in: the server takes it, the room refuses
// it, and the text ends failed, never delivered, whatever the order of the two answers.
TEST_F(GroupsWithAStandardClientTest, AGroupTextTheRoomRefusesFailsAfterTheServerTookIt) {
    loginAgent();
    const auto account = TLChatManager::accountName();
    auto member = startMember("muc-refused.log");
    ASSERT_TRUE(member);
    auto [id, room] = roomMadeByTheMember(*member, "罗湖看房", true);
    ASSERT_FALSE(id.empty()) << member->log();
    logoffAgent();
    const std::string text = "不在房间里写的";
    const auto messageId = leftBeingSent(account, id, room, text, false);

    loginAgentInStep();
    EXPECT_TRUE(advanceUntil(
        [&] {
            std::this_thread::sleep_for(20ms);
            return sentState(account, messageId) == TLMessageDeliveryStateFailed;
        },
        20ms));
    // The member's own text comes back behind anything the room passed on.
    ASSERT_TRUE(memberSays(*member, id, room, "有人吗")) << member->log();
    EXPECT_EQ(memberHeard(*member, room, text), 0u) << member->log();
    EXPECT_EQ(sentState(account, messageId), TLMessageDeliveryStateFailed);
    member->send({{"op", "destroy"}, {"room", room}});
    EXPECT_TRUE(member->waitFor("destroyed", {{"room", room}})) << member->log();
    member->send({{"op", "quit"}});
}

}  // namespace
}  // namespace chate2e
