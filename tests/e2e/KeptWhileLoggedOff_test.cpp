// What the chat server keeps for an account while it is logged off, handed over at its log-in.
#include "tests/e2e/GroupsStackTest.h"
#include "tests/e2e/MucMember.h"

namespace chate2e {

class KeptWhileLoggedOffTest : public GroupsThroughProsodyTest {
  protected:
    // The stranger on a session of its own, with the client's room module on an open group of
    // the agent's (an invitation through a room needs one); the agent logged off.
    void senderWithARoom() {
        loginAgent();
        TLErrorPtr error;
        auto group = chat->createGroupWithSubject(
            kGroupName, "", {}, "", TLGroupStyleSetting::withStyle(TLGroupStylePublicFreeJoin),
            &error);
        ASSERT_TRUE(group);
        ASSERT_EQ(error, nullptr) << error->description();
        room = group->internal()->roomAddress();
        group.reset();
        logoffAgent();
        stranger = loginSession(kStranger, strangerEvents);
        ASSERT_TRUE(stranger);
        strangerRoom = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                        *Jid::parse(room), roomQueue);
        ASSERT_TRUE(strangerRoom->activate(stranger->xmppStream()));
    }
    void TearDown() override {
        if (strangerRoom) strangerRoom->deactivate();
        GroupsThroughProsodyTest::TearDown();
    }

    // The stranger sends the absent account, on its one connection in this order, a chat, every
    // group notice in the client's own form (an invitation through the room, one straight from
    // the stranger's account, an application, its acceptance and refusal, a removal notice) and
    // another chat; returns once the server has taken the last chat, and so all before it.
    void sendWhileAway(const std::string& round) {
        const std::string absent = addressOf(kAbsentAccount);
        const auto chatOnce = [&](const std::string& text) {
            auto c = std::make_shared<XMPPChatdata>();
            c->setToJid(absent);
            c->setChatId("kept-" + text);
            c->setRawMessage(text);
            stranger->sendMessage(c);
        };
        const int acked = strangerEvents->count("ack");
        chatOnce(round + " first");
        // The room module writes on its own queue: each of its stanzas is on the stream before
        // the next one is written.
        strangerRoom->inviteUser(*Jid::parse(absent), round);
        roomQueue.sync([] {});
        auto direct = platform::xmpp::Element::make("message");
        direct->setAttribute("to", absent);
        direct->setAttribute("id", "direct-" + round);
        auto x = direct->addChild("x", "jabber:x:conference");
        x->setAttribute("jid", room);
        x->setAttribute("reason", round);
        stranger->xmppStream()->send(direct);
        strangerRoom->applyJoinGroupFrom(*Jid::parse(addressOf(kStranger)), *Jid::parse(absent),
                                         kGroupName, round);
        roomQueue.sync([] {});
        stranger->acceptApplyJoinGroup(room, kGroupName, absent, "");
        stranger->rejectApplyJoinGroup(room, kGroupName, absent, round);
        stranger->kickVisitorFromGroup(room, kGroupName, absent);
        chatOnce(round + " last");
        strangerEvents->waitFor("ack", acked + 2);
    }

    struct Login {
        std::vector<std::string> received;  // the kinds of what came, in order
        bool stayed = false;  // in until its first request after the log-in was answered
    };
    // The absent account logs in on an ordinary client, which answers no chat: what the server
    // hands over then. The client's first request follows its presence, so everything handed
    // over has come when the answer has; a connection the server drops has none. Logged off
    // again when this returns, as far as the server knows: what comes next is kept.
    Login logInTheAbsentAccount(const std::string& log) {
        MucMember member(addressOf(kAbsentAccount), "hb-customer", stack_->prosody().port(),
                         stack_->prosody().caFile(), home_->path() / log);
        Login login;
        login.stayed = member.waitFor("ready").has_value();
        for (const auto& e : member.all("received")) login.received.push_back(e.value("kind", ""));
        if (login.stayed) member.send({{"op", "quit"}});
        member.waitForEnd();
        return login;
    }

    static constexpr const char* kGroupName = "留言看房";
    std::string room;
    std::shared_ptr<SessionNotices> strangerEvents = std::make_shared<SessionNotices>();
    platform::dispatch::Queue roomQueue = platform::dispatch::Queue::serial("e2e.stranger.room");
    std::shared_ptr<XMPPRoom> strangerRoom;
};

// Everything sent to a logged-off account reaches it at its log-in, once, in the order it came:
// the chats the server keeps till they are answered first, then the rest. A line that breaks
// while the server hands over costs nothing: what went out before the break does not come again,
// the rest comes at the next log-in.
TEST_F(KeptWhileLoggedOffTest, WhatCameForALoggedOffAccountReachesItOnceAtItsLogin) {
    if (!MucMember::available()) GTEST_SKIP() << "python3-slixmpp is not installed";
    ASSERT_NO_FATAL_FAILURE(senderWithARoom());
    const std::vector<std::string> notices = {"invite", "direct",        "apply",
                                              "accept", "decline:apply", "decline:beKick"};
    const auto kinds = [](std::vector<std::string> chats, const std::vector<std::string>& rest) {
        for (auto& c : chats) c = "chat:" + c;
        chats.insert(chats.end(), rest.begin(), rest.end());
        return chats;
    };

    sendWhileAway("1");
    auto login = logInTheAbsentAccount("absent-1.log");
    EXPECT_TRUE(login.stayed);
    EXPECT_EQ(login.received, kinds({"1 first", "1 last"}, notices));
    // The chats stay kept until answered; the notices were handed over for good.
    login = logInTheAbsentAccount("absent-2.log");
    EXPECT_TRUE(login.stayed);
    EXPECT_EQ(login.received, kinds({"1 first", "1 last"}, {}));

    // Broken after the first notice, then after the next three.
    sendWhileAway("2");
    const std::string user = std::string(kAppkey) + "_" + kAbsentAccount;
    testControl("drop-in-handover", user + " 5\n" + user + " 7");
    const std::vector<std::string> chats = {"1 first", "1 last", "2 first", "2 last"};
    const std::vector<std::vector<std::string>> handovers = {
        {"invite"}, {"direct", "apply", "accept"}, {"decline:apply", "decline:beKick"}};
    for (size_t i = 0; i < handovers.size(); ++i) {
        SCOPED_TRACE("log-in " + std::to_string(i + 1));
        login = logInTheAbsentAccount("absent-broken-" + std::to_string(i + 1) + ".log");
        EXPECT_EQ(login.stayed, i + 1 == handovers.size());
        EXPECT_EQ(login.received, kinds(chats, handovers[i]));
    }
}

// An agent invited into a group while logged off: the invitation reaches it at its log-in and,
// accepted by itself as the settings have it, brings it into the group once. The owner invites
// into a members-only group (the service makes the invitee a member) and into an open one whose
// invitation makes no member.
TEST_F(KeptWhileLoggedOffTest, AnAgentInvitedWhileLoggedOffEntersTheGroupOnceAtItsLogin) {
    struct Case {
        const char* name;
        int32_t style;
    };
    const Case cases[] = {{"members only", TLGroupStyleOwnerInvitesOnly},
                          {"open", TLGroupStyleAnonymousNicknames}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        // The owner's group, made and the agent invited through the chat manager under the
        // owner's account. The owner's next request to the room is answered once the service
        // has taken the invitation.
        ASSERT_EQ(login(kCustomer), nullptr);
        (*clock_)->advance(1s);  // a group's id is its creation's millisecond
        TLErrorPtr error;
        const std::string subject = std::string("邀请看房") + std::to_string(round);
        auto made = chat->createGroupWithSubject(subject, "", {}, "",
                                                 TLGroupStyleSetting::withStyle(c.style), &error);
        ASSERT_TRUE(made);
        ASSERT_EQ(error, nullptr) << error->description();
        const std::string id = made->groupId();
        const std::string groupRoom = made->internal()->roomAddress();
        made.reset();
        ASSERT_TRUE(chat->addOccupants({kAgent}, id, "来看房", &error)) << error->description();
        ASSERT_TRUE(chat->fetchOccupantList(id, &error)) << error->description();
        logoffAgent();

        // The owner watches the room from a session of its own; the agent logs in.
        loginCustomer();
        customerJoins(groupRoom);
        ASSERT_TRUE(roomEvents->waitFor("joined"));
        const size_t accepted = notices->count("autoAccepted:" + id);
        loginAgent();
        EXPECT_EQ(noticeFor("autoAccepted:" + id, accepted + 1),
                  "autoAccepted:" + id + ":" + kCustomer + ":来看房");
        ASSERT_TRUE(advanceUntil([&] {
            std::this_thread::sleep_for(20ms);
            auto g = chat->groupById(id);
            return g && g->internal()->isJoined();
        }));
        EXPECT_TRUE(stored(id));
        expectAgree({id}, "the invitation taken");
        // The owner sees the agent enter, and what the agent writes next, with no second entry
        // between.
        agentSays(id, "到了");
        std::vector<std::string> seen;
        while (seen.empty() || seen.back().rfind("message:", 0) != 0) {
            std::this_thread::sleep_for(20ms);
            for (auto& e : roomEvents->take()) seen.push_back(std::move(e));
        }
        EXPECT_NE(seen.back().find("到了"), std::string::npos) << seen.back();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string("occupantJoined:") + kAgent), 1)
            << ::testing::PrintToString(seen);
        EXPECT_EQ(notices->count("autoAccepted:" + id), accepted + 1);
        size_t listedTimes = 0;
        for (const auto& g : chat->groupList()) listedTimes += g && g->groupId() == id;
        EXPECT_EQ(listedTimes, 1u);

        logoffAgent();
        customerRoom->deactivate();
        customerRoom.reset();
        customer->teardownStream();
        customer.reset();
        // The next round's session and room count their events afresh.
        customerEvents = std::make_shared<SessionNotices>();
        roomEvents = std::make_shared<roomtesting::RoomEvents>();
    }
}

}  // namespace chate2e
