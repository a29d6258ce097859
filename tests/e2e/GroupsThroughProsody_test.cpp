// Groups end to end on the devstack's Prosody: the agent works through the process's chat manager,
// the customer is a second session with its own room module.
#include "tests/e2e/GroupsStackTest.h"

#include "im/chat/TLRoomsMachine.h"

namespace chate2e {
namespace {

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
    const std::string sample = exchange(id, room, hello, "好的，十点见", "c-1");
    ASSERT_FALSE(sample.empty());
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

// The stored groups' rooms are joined again after a login even when the group service's answer
// to the account's room list never comes or is an error: the wait for it ends, and the members'
// messages reach the agent.
TEST_F(GroupsThroughProsodyTest, StoredGroupsAreRejoinedWhenTheRoomListDoesNotCome) {
    loginCustomer();
    loginAgent();
    TLErrorPtr error;
    auto group = chat->createPublicGroupWithSubject("龙华看房", "", {}, "", &error);
    ASSERT_TRUE(group);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = group->groupId();
    const std::string room = group->internal()->roomAddress();
    group.reset();
    customerJoins(room);
    ASSERT_TRUE(roomEvents->waitFor("joined"));
    const std::string hello = "周日下午";
    const std::string sample = exchange(id, room, hello, "收到", "held-0");
    ASSERT_FALSE(sample.empty());

    int round = 0;
    for (const char* answer : {"hold", "fail"}) {
        SCOPED_TRACE(answer);
        logoffAgent();
        roomListAnswer(answer);
        loginAgent();
        roomListAnswer("");
        EXPECT_TRUE(listed(id));
        EXPECT_TRUE(stored(id));
        ASSERT_TRUE(advanceUntil([&] {
            std::this_thread::sleep_for(20ms);
            auto g = chat->groupById(id);
            return g && g->internal()->isJoined();
        }));
        const size_t before = [&] {
            std::lock_guard l(recorder->mutex);
            return receivedFromGroup(id);
        }();
        customerSays(room, sample, hello, std::string("还在 ") + answer,
                     "held-" + std::to_string(++round));
        EXPECT_TRUE(recorder->waitFor([&] { return receivedFromGroup(id) > before; }));
    }
    ASSERT_TRUE(chat->destroyGroup(id, &error));
}

// A login of another agent over a live session replaces the stream the room list was asked on:
// the wait for that list, whose answer can no longer come, ends with the old session instead of
// holding its thread (and the process's end) for its minute; nothing moves the clock here.
TEST_F(GroupsThroughProsodyTest, ALoginOverASessionEndsItsWaitForTheRoomList) {
    const auto listWaits = [&] {
        return chat->roomsMachine().snapshot().list == TLRoomsMachine::ListStep::Asking;
    };
    // Polls, with the queues settled, while the network answers; no bound, answers true.
    const auto settledUntil = [&](const std::function<bool()>& done) {
        for (;;) {
            (*clock_)->settle();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
    };
    roomListAnswer("hold");
    ASSERT_EQ(login(kAgent), nullptr);
    ASSERT_TRUE(settledUntil(listWaits)) << "the login asked for no room list";
    roomListAnswer("");
    ASSERT_EQ(login(kCustomer), nullptr);
    EXPECT_TRUE(settledUntil([&] { return chat->hasFetchedGroupList() && !listWaits(); }))
        << "the room list of the replaced session is still waited for";
}

// Only the group's room speaks for a group, and only under the members' own names: a stranger
// cannot enter under a member's user name, and a group message sent straight to the agent by an
// ordinary account is dropped.
TEST_F(GroupsThroughProsodyTest, GroupMessagesComeOnlyFromTheRoomUnderTheSendersOwnNames) {
    loginCustomer();
    auto strangerEvents = std::make_shared<SessionNotices>();
    stranger = loginSession(kStranger, strangerEvents);
    ASSERT_TRUE(stranger);
    loginAgent();
    TLErrorPtr error;
    auto group = chat->createPublicGroupWithSubject("福田看房", "", {}, "", &error);
    ASSERT_TRUE(group);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = group->groupId();
    const std::string room = group->internal()->roomAddress();
    customerJoins(room);
    ASSERT_TRUE(roomEvents->waitFor("joined"));
    const std::string hello = "周一";
    const std::string sample = exchange(id, room, hello, "好", "own-1");
    ASSERT_FALSE(sample.empty());

    // The stranger takes another account's user name as nickname: the room refuses it.
    auto strangerRoomEvents = std::make_shared<roomtesting::RoomEvents>();
    auto strangerRoom = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                         *Jid::parse(room),
                                         platform::dispatch::Queue::serial("e2e.stranger.room"));
    ASSERT_TRUE(strangerRoom->activate(stranger->xmppStream()));
    strangerRoom->addDelegate(strangerRoomEvents, events);
    strangerRoom->joinRoomUsingNickname(kAbsentAccount, nullptr, false);
    auto refused = strangerRoomEvents->waitFor("joinFailed:");
    EXPECT_EQ(refused, "joinFailed:409");
    EXPECT_FALSE(strangerRoomEvents->waitFor("joined", 200ms));
    strangerRoom->deactivate();

    // A group message straight from the stranger's account, then an ordinary one: the second
    // arrives, the first never does.
    auto forged = Json::parse(sample);
    forged["from"] = kCustomer;
    forged.erase("to");
    for (auto& b : forged["bodies"]) {
        for (auto& [key, value] : b.items()) {
            if (value.is_string() && value.get<std::string>() == hello) value = "伪造";
        }
    }
    // Fresh ids each run: the agent drops a sender's id it has seen.
    const std::string run = freshRun();
    auto agentJid = XMPPManager::sharedInstance().xmppStream()->myJid();
    auto m = platform::xmpp::Element::make("message");
    m->setAttribute("to", agentJid.full());
    m->setAttribute("type", "groupchat");
    m->setAttribute("id", "forged-" + run);
    m->addChild("body", {}, forged.dump());
    stranger->xmppStream()->send(m);
    auto plain = Json::parse(sample);
    plain["from"] = kStranger;
    plain["to"] = kAgent;
    auto c = std::make_shared<XMPPChatdata>();
    c->setToJid(agentJid.bare());
    c->setChatId("plain-" + run);
    c->setRawMessage(plain.dump());
    stranger->sendMessage(c);
    ASSERT_TRUE(recorder->waitFor([&] {
        for (const auto& r : recorder->received) {
            if (r->from() == kStranger) return true;
        }
        return false;
    }));
    {
        std::lock_guard l(recorder->mutex);
        for (const auto& r : recorder->received) {
            EXPECT_NE(textOf(*r), "伪造") << "from " << r->from() << " as " << r->groupSenderName();
        }
    }
    EXPECT_TRUE(chat->destroyGroup(id, &error));
}

// The asynchronous forms against the service: each creation, information fetch, list fetch and
// end of a group reports to its own delegate callback, or to its completion on the queue given.
TEST_F(GroupsThroughProsodyTest, AsyncFormsReportThroughTheirOwnCallbacks) {
    loginAgent();
    const auto q = platform::dispatch::Queue::serial("e2e.group.forms");
    auto results = std::make_shared<Latch<std::string>>();
    auto done = [results, q](const std::string& name) {
        return [results, q, name](const std::shared_ptr<TLGroup>& g, const TLErrorPtr& e) {
            results->put(name + ":" + (g ? g->groupSubject() : "none") + ":" +
                         GroupNotices::code(e) + (q.isCurrent() ? ":q" : ":other"));
        };
    };
    auto last = [&](size_t n) {
        EXPECT_TRUE(results->waitCount(n)) << n;
        auto all = results->snapshot();
        return all.size() >= n ? all[n - 1] : std::string();
    };
    const auto style = TLGroupStyleSetting::withStyle(TLGroupStylePublicFreeJoin);

    // Creating, every operation in both forms.
    struct Create {
        std::string subject;
        std::function<void(const std::string&)> call;
        bool completion;
    };
    const std::vector<Create> creations = {
        {"c1",
         [&](auto s) { chat->asyncCreateGroupWithSubject(s, "", {}, "", style, done("c"), q); },
         true},
        {"c2", [&](auto s) { chat->asyncCreateGroupWithSubject(s, "", {}, "", style); }, false},
        {"c3",
         [&](auto s) {
             chat->asyncCreateAnonymousGroupWithSubject(s, "", "", "nick3", nullptr, done("c"), q);
         },
         true},
        {"c4",
         [&](auto s) { chat->asyncCreateAnonymousGroupWithSubject(s, "", "", "nick4", nullptr); },
         false},
        {"c5",
         [&](auto s) { chat->asyncCreatePrivateGroupWithSubject(s, "", {}, "", done("c"), q); },
         true},
        {"c6", [&](auto s) { chat->asyncCreatePrivateGroupWithSubject(s, "", {}, ""); }, false},
        {"c7",
         [&](auto s) { chat->asyncCreatePublicGroupWithSubject(s, "", {}, "", done("c"), q); },
         true},
        {"c8", [&](auto s) { chat->asyncCreatePublicGroupWithSubject(s, "", {}, ""); }, false},
    };
    size_t completions = 0;
    std::map<std::string, std::string> ids;
    for (const auto& c : creations) {
        // A group's id is the creation's millisecond: the clock moves on between creations.
        (*clock_)->advance(1s);
        c.call(c.subject);
        if (c.completion) {
            EXPECT_EQ(last(++completions), "c:" + c.subject + ":ok:q");
        } else {
            EXPECT_EQ(noticeFor("created:" + c.subject), "created:" + c.subject + ":ok");
        }
        for (const auto& g : chat->groupList()) {
            if (g->groupSubject() == c.subject) ids[c.subject] = g->groupId();
        }
        EXPECT_TRUE(ids.count(c.subject)) << c.subject << " is not listed";
    }

    // Information and lists.
    const std::string id = ids["c1"];
    chat->asyncFetchGroupInfo(id, done("info"), q);
    EXPECT_EQ(last(++completions), "info:c1:ok:q");
    chat->asyncFetchGroupInfo(id, true, done("info"), q);
    EXPECT_EQ(last(++completions), "info:c1:ok:q");
    chat->asyncFetchGroupInfo(id);
    EXPECT_EQ(noticeFor("info:"), "info:" + id + ":ok");
    const std::string listSize = std::to_string(chat->groupList().size()) + ":ok";
    const size_t updates = notices->count("groups:");
    chat->asyncFetchMyGroupsList();
    EXPECT_EQ(noticeFor("groups:", updates + 1), "groups:" + listSize);
    auto lists = std::make_shared<Latch<std::string>>();
    chat->asyncFetchAllPrivateGroups(
        [lists, q](const std::optional<TLGroupList>& list, const TLErrorPtr& e) {
            lists->put(std::to_string(list ? list->size() : 0) + ":" + GroupNotices::code(e) +
                       (q.isCurrent() ? ":q" : ":other"));
        },
        q);
    ASSERT_TRUE(lists->waitCount(1));
    EXPECT_EQ(lists->snapshot().front(), listSize + ":q");

    // Operations no longer offered answer 404 in every form.
    chat->asyncChangePassword("secret", id, done("password"), q);
    EXPECT_EQ(last(++completions), "password:none:404:q");
    chat->asyncChangeAffiliation(2, {kCustomer}, id, done("affiliation"), q);
    EXPECT_EQ(last(++completions), "affiliation:none:404:q");
    chat->asyncChangeAffiliation(2, {kCustomer}, id);
    EXPECT_EQ(noticeFor("updated:"), "updated:404");

    // Ending: the completion form of destroying reports reason 3 itself; the delegate forms of
    // leaving and destroying let the room's own report reach the delegates.
    auto ended = std::make_shared<Latch<std::string>>();
    chat->asyncDestroyGroup(
        ids["c2"],
        [ended, q](const std::shared_ptr<TLGroup>& g, int32_t reason, const TLErrorPtr& e) {
            ended->put((g ? g->groupSubject() : "none") + ":" + std::to_string(reason) + ":" +
                       GroupNotices::code(e) + (q.isCurrent() ? ":q" : ":other"));
        },
        q);
    ASSERT_TRUE(ended->waitCount(1));
    EXPECT_EQ(ended->snapshot().front(), "c2:3:ok:q");
    for (const char* subject : {"c3", "c4"}) {
        const std::string gone = ids[subject];
        if (std::string(subject) == "c3") {
            chat->asyncDestroyGroup(gone);
        } else {
            chat->asyncLeaveGroup(gone);
        }
        EXPECT_EQ(noticeFor("left:" + gone), "left:" + gone + ":3") << subject;
        ASSERT_TRUE(advanceUntil([&] {
            std::this_thread::sleep_for(20ms);
            return !listed(gone);
        }));
        EXPECT_FALSE(stored(gone));
    }
    for (const char* subject : {"c1", "c5", "c6", "c7", "c8"}) {
        TLErrorPtr error;
        EXPECT_TRUE(chat->destroyGroup(ids[subject], &error)) << subject;
    }
}

// The agent enters another agent's open group through every form of joining, under its user name
// or a nickname of its own, each time listed and stored and seen in the room by its owner, and
// leaves again. Then the agent invites the customer into a group of its own: the completion
// carries the names and welcome text passed in, and the invitation brings the customer in.
TEST_F(GroupsThroughProsodyTest, EveryFormOfJoiningAndAnInvitationThroughTheService) {
    ASSERT_EQ(login(kCustomer), nullptr);
    TLErrorPtr error;
    auto made = chat->createGroupWithSubject(
        "宝安看房", "", {}, "", TLGroupStyleSetting::withStyle(TLGroupStylePublicFreeJoin), &error);
    ASSERT_TRUE(made);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = made->groupId();
    const std::string room = made->internal()->roomAddress();
    made.reset();
    logoffAgent();
    loginCustomer();
    loginAgent();
    customerJoins(room);
    ASSERT_TRUE(roomEvents->waitFor("joined"));

    const auto q = platform::dispatch::Queue::serial("e2e.group.joins");
    auto results = std::make_shared<Latch<std::string>>();
    auto done = [results, q](const std::shared_ptr<TLGroup>& g, const TLErrorPtr& e) {
        results->put((g ? g->groupId() : "none") + ":" + GroupNotices::code(e) +
                     (q.isCurrent() ? ":q" : ":other"));
    };
    enum class Reports { Result, Completion, Delegate };
    struct Join {
        const char* form;
        std::string nickname;
        Reports reports;
        std::function<std::shared_ptr<TLGroup>(TLErrorPtr*)> call;
    };
    const std::vector<Join> joins = {
        {"blocking", kAgent, Reports::Result,
         [&](TLErrorPtr* e) { return chat->joinPublicGroup(id, e); }},
        {"completion", kAgent, Reports::Completion,
         [&](TLErrorPtr*) { return chat->asyncJoinPublicGroup(id, done, q), nullptr; }},
        {"delegate", kAgent, Reports::Delegate,
         [&](TLErrorPtr*) { return chat->asyncJoinPublicGroup(id), nullptr; }},
        {"anonymous blocking", "看房客甲", Reports::Result,
         [&](TLErrorPtr* e) { return chat->joinAnonymousPublicGroup(id, "看房客甲", e); }},
        {"anonymous completion", "看房客乙", Reports::Completion,
         [&](TLErrorPtr*) {
             return chat->asyncJoinAnonymousPublicGroup(id, "看房客乙", done, q), nullptr;
         }},
        {"anonymous delegate", "看房客丙", Reports::Delegate,
         [&](TLErrorPtr*) { return chat->asyncJoinAnonymousPublicGroup(id, "看房客丙"), nullptr; }},
    };
    size_t completions = 0, delegated = 0;
    for (const auto& j : joins) {
        SCOPED_TRACE(j.form);
        TLErrorPtr e;
        auto group = j.call(&e);
        switch (j.reports) {
            case Reports::Result:
                ASSERT_TRUE(group);
                EXPECT_EQ(group->groupId(), id);
                EXPECT_EQ(e, nullptr) << e->description();
                break;
            case Reports::Completion: {
                // Counted once: the condition is asked again at every step of the clock.
                const size_t expected = ++completions;
                ASSERT_TRUE(advanceUntil([&] { return results->waitCount(expected, 50ms); }));
                EXPECT_EQ(results->snapshot().back(), id + ":ok:q");
                break;
            }
            case Reports::Delegate:
                EXPECT_EQ(noticeFor("joined:", ++delegated), "joined:" + id + ":ok");
                break;
        }
        EXPECT_EQ(roomEvents->waitFor("occupantJoined:"), "occupantJoined:" + j.nickname);
        EXPECT_TRUE(listed(id));
        EXPECT_TRUE(stored(id));
        // A second join of a listed group is refused and changes nothing.
        EXPECT_EQ(chat->joinPublicGroup(id, &e), nullptr);
        EXPECT_TRUE(e);
        ASSERT_TRUE(chat->leaveGroup(id, &e)) << (e ? e->description() : "");
        EXPECT_EQ(roomEvents->waitFor("occupantLeft:"), "occupantLeft:" + j.nickname);
        EXPECT_FALSE(listed(id));
        EXPECT_FALSE(stored(id));
    }

    // A member who is not the owner: the owner's operations are refused, and the agent is still
    // in the group after them.
    ASSERT_TRUE(chat->joinPublicGroup(id, &error)) << error->description();
    ASSERT_TRUE(roomEvents->waitFor("occupantJoined:"));
    struct OwnersOnly {
        const char* name;
        std::function<std::shared_ptr<TLGroup>(TLErrorPtr*)> call;
    };
    const OwnersOnly refused[] = {
        {"remove the owner", [&](TLErrorPtr* e) { return chat->removeOccupants({kCustomer}, id, e); }},
        {"block the owner", [&](TLErrorPtr* e) { return chat->blockOccupants({kCustomer}, id, e); }},
    };
    for (const auto& r : refused) {
        TLErrorPtr e;
        r.call(&e);
        ASSERT_TRUE(e) << r.name;
        EXPECT_NE(e->signedErrorCode(), 0) << r.name;
        EXPECT_TRUE(listed(id)) << r.name;
        EXPECT_TRUE(stored(id)) << r.name;
    }
    EXPECT_FALSE(roomEvents->waitFor("left:", 300ms));
    // Asked to end a group it does not own, the member gives up its own membership instead: the
    // agent leaves, the group stays the customer's.
    ASSERT_TRUE(chat->destroyGroup(id, &error));
    EXPECT_EQ(error, nullptr) << error->description();
    EXPECT_EQ(roomEvents->waitFor("occupantLeft:"), std::string("occupantLeft:") + kAgent);
    EXPECT_FALSE(listed(id));
    EXPECT_FALSE(stored(id));

    // An invitation into the agent's own members-only group; the agent's own name is dropped.
    // (A group's id is its creation's millisecond.)
    (*clock_)->advance(1s);
    auto own = chat->createPrivateGroupWithSubject("宝安业主", "", {}, "", &error);
    ASSERT_TRUE(own);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string ownRoom = own->internal()->roomAddress();
    auto added = std::make_shared<Latch<std::string>>();
    const std::vector<std::string> invitees = {kCustomer, kAgent};
    chat->asyncAddOccupants(
        invitees, own->groupId(), "欢迎",
        [added, q, invitees, own](const std::vector<std::string>& names,
                                  const std::shared_ptr<TLGroup>& g, const std::string& welcome,
                                  const TLErrorPtr& e) {
            added->put(std::string(names == invitees ? "names" : "other names") + ":" +
                       (g == own ? "group" : "other group") + ":" + welcome + ":" +
                       GroupNotices::code(e) + (q.isCurrent() ? ":q" : ":other"));
        },
        q);
    ASSERT_TRUE(advanceUntil([&] { return added->waitCount(1, 50ms); }));
    EXPECT_EQ(added->snapshot().front(), "names:group:欢迎:ok:q");
    ASSERT_TRUE(customerEvents->invited.waitCount(1));
    EXPECT_EQ(customerEvents->invited.snapshot().front(),
              ownRoom + ":" + addressOf(kAgent) + ":欢迎");
    customerRoom->deactivate();
    customerRoom.reset();
    customerJoins(ownRoom);
    EXPECT_TRUE(roomEvents->waitFor("joined"));
    // The delegate form reports the group's new information.
    chat->asyncAddOccupants({kCustomer}, own->groupId(), "");
    EXPECT_EQ(noticeFor("updated:"), "updated:ok");
    EXPECT_TRUE(chat->destroyGroup(own->groupId(), &error));
}

// The agent opens a group that takes members by approval; the customer applies and is accepted,
// both write, the agent blocks the customer (who hears nothing more) and readmits them. After
// every operation the group list, the store and the conversation list agree.
TEST_F(GroupsThroughProsodyTest, ACustomerAppliesIsAcceptedBlockedAndReadmitted) {
    loginCustomer();
    loginAgent();
    const std::string name = "前海看房团";
    TLErrorPtr error;
    auto group = chat->createGroupWithSubject(
        name, "by approval", {}, "", TLGroupStyleSetting::withStyle(TLGroupStylePublicByApproval),
        &error);
    ASSERT_TRUE(group);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = group->groupId();
    const std::string room = group->internal()->roomAddress();
    EXPECT_TRUE(listed(id));
    expectAgree({id}, "create");

    // Members only: the customer cannot simply walk in.
    customerJoins(room);
    ASSERT_TRUE(roomEvents->waitFor("joinFailed:"));

    auto applyAndBeAccepted = [&](int round) {
        customerRoom->applyJoinGroupFrom(*Jid::parse(addressOf(kCustomer)),
                                         *Jid::parse(addressOf(kAgent)), name, "想看房");
        ASSERT_TRUE(notices->waitFor("apply:" + id + ":" + kCustomer + ":想看房", std::nullopt, round));
        TLErrorPtr e;
        ASSERT_TRUE(chat->acceptApplyJoinGroup(id, name, kCustomer, &e))
            << (e ? e->description() : "");
        ASSERT_TRUE(customerEvents->accepted.waitCount(round));
        EXPECT_EQ(customerEvents->accepted.snapshot().back(), room);
        customerJoins(room);
        ASSERT_TRUE(roomEvents->waitFor("joined"));
    };
    applyAndBeAccepted(1);
    expectAgree({id}, "accept an application");
    auto occupants = chat->fetchOccupantList(id, &error);
    ASSERT_TRUE(occupants) << error->description();
    EXPECT_EQ(occupants->front(), kAgent);
    EXPECT_NE(std::find(occupants->begin(), occupants->end(), kCustomer), occupants->end());
    expectAgree({id}, "occupant list");

    // Both ways; each text is stored once on the agent's side.
    ASSERT_FALSE(exchange(id, room, "周六上午十点", "好的", "apply-c-1").empty());
    EXPECT_EQ(storedCount(id), 2u);
    expectAgree({id}, "messages");

    // Blocked: put out of the room, banned, and deaf to the group.
    ASSERT_TRUE(chat->blockOccupants({kCustomer, kAgent}, id, &error));
    ASSERT_EQ(error, nullptr) << error->description();
    ASSERT_TRUE(roomEvents->waitFor("left:"));
    auto bans = chat->fetchGroupBansList(id, &error);
    ASSERT_TRUE(bans) << error->description();
    EXPECT_EQ(*bans, std::vector<std::string>{kCustomer});
    agentSays(id, "只给成员");
    EXPECT_FALSE(roomEvents->waitFor("message:", 500ms));
    expectAgree({id}, "block");

    // Unblocked, then admitted again by a new application.
    ASSERT_TRUE(chat->unblockOccupants({kCustomer}, id, &error));
    ASSERT_EQ(error, nullptr) << error->description();
    expectAgree({id}, "unblock");
    applyAndBeAccepted(2);
    agentSays(id, "欢迎回来");
    auto back = roomEvents->waitFor("message:");
    ASSERT_TRUE(back);
    EXPECT_NE(back->find("欢迎回来"), std::string::npos);

    // The owner cannot block its own group's messages.
    for (bool block : {true, false}) {
        TLErrorPtr e;
        EXPECT_EQ(block ? chat->blockGroup(id, &e) : chat->unblockGroup(id, &e), nullptr);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->signedErrorCode(), 1025);
    }

    // Settings: a rename to the same name sends nothing; a new name and description stick.
    EXPECT_EQ(chat->changeGroupSubject(name, id, &error), group);
    EXPECT_EQ(error, nullptr);
    ASSERT_TRUE(chat->changeGroupSubject("前海看房", id, &error));
    ASSERT_EQ(error, nullptr) << error->description();
    ASSERT_TRUE(chat->changeDescription("每周六", id, &error));
    ASSERT_EQ(error, nullptr) << error->description();
    EXPECT_EQ(chat->fetchGroupInfo(id, true, &error), group);
    EXPECT_EQ(group->groupSubject(), "前海看房");
    EXPECT_EQ(group->groupDescription(), "每周六");
    expectAgree({id}, "settings");

    // Removed: out of the room, the agent keeps the group and its history.
    ASSERT_TRUE(chat->removeOccupants({kCustomer}, id, &error));
    ASSERT_EQ(error, nullptr) << error->description();
    ASSERT_TRUE(roomEvents->waitFor("left:"));
    EXPECT_EQ(storedCount(id), 2u + 2u);
    expectAgree({id}, "remove");

    ASSERT_TRUE(chat->destroyGroup(id, &error));
    ASSERT_EQ(error, nullptr) << error->description();
    expectAgree({id}, "destroy");
    EXPECT_FALSE(listed(id));

    // Refused by the service: each call reports the refusal and stores nothing.
    struct Refusal {
        const char* name;
        std::function<std::shared_ptr<TLGroup>(TLErrorPtr*)> call;
    };
    const Refusal refusals[] = {
        {"accept an invitation to the closed group",
         [&](TLErrorPtr* e) {
             auto g = chat->acceptInvitationFromGroup(id, e);
             return *e ? nullptr : g;
         }},
        {"join the closed group", [&](TLErrorPtr* e) { return chat->joinPublicGroup(id, e); }},
        {"apply to the closed group",
         [&](TLErrorPtr* e) { return chat->applyJoinPublicGroup(id, name, "again", e); }},
    };
    for (const auto& r : refusals) {
        TLErrorPtr e;
        EXPECT_EQ(r.call(&e), nullptr) << r.name;
        ASSERT_TRUE(e) << r.name;
        EXPECT_NE(e->signedErrorCode(), 0) << r.name;
        EXPECT_FALSE(listed(id)) << r.name;
        EXPECT_FALSE(stored(id)) << r.name;
        EXPECT_FALSE(chat->hasPendingApplication(id)) << r.name;
    }
}

// The agent applies to another agent's group: an acceptance from anyone but the group's owner
// changes nothing; the owner's acceptance makes the agent a listed, stored member who can write.
TEST_F(GroupsThroughProsodyTest, AnApplicationIsAnsweredOnlyByTheGroupsOwner) {
    // The owner's group, made through the chat manager under the owner's account.
    ASSERT_EQ(login(kCustomer), nullptr);
    TLErrorPtr error;
    const std::string name = "南山业主群";
    auto made = chat->createGroupWithSubject(
        name, "", {}, "", TLGroupStyleSetting::withStyle(TLGroupStylePublicByApproval), &error);
    ASSERT_TRUE(made);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = made->groupId();
    const std::string room = made->internal()->roomAddress();
    made.reset();
    {
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncLogoffWithCompletion(
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        ASSERT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
    }

    // The owner and a stranger on sessions of their own; the agent last (its login information
    // must be the one that stays).
    loginCustomer();
    auto strangerEvents = std::make_shared<SessionNotices>();
    stranger = loginSession(kStranger, strangerEvents);
    ASSERT_TRUE(stranger);
    loginAgent();

    auto group = chat->applyJoinPublicGroup(id, name, "我想加入", &error);
    ASSERT_TRUE(group);
    ASSERT_EQ(error, nullptr) << error->description();
    EXPECT_EQ(group->owner(), kCustomer);
    EXPECT_TRUE(chat->hasPendingApplication(id));
    expectAgree({id}, "apply");

    // A forged acceptance from the stranger: nothing happens.
    stranger->acceptApplyJoinGroup(room, name, addressOf(kAgent), "");
    EXPECT_FALSE(notices->waitFor("accepted:", 1s));
    EXPECT_FALSE(listed(id));
    EXPECT_TRUE(chat->hasPendingApplication(id));
    expectAgree({id}, "forged acceptance");

    // The owner makes the agent a member and says so.
    customerRoom = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                    *Jid::parse(room),
                                    platform::dispatch::Queue::serial("e2e.owner.room"));
    ASSERT_TRUE(customerRoom->activate(customer->xmppStream()));
    customerRoom->addDelegate(roomEvents, events);
    customerRoom->changeAffiliation("member", {*Jid::parse(addressOf(kAgent))});
    ASSERT_TRUE(roomEvents->waitFor("affiliationsChanged"));
    customer->acceptApplyJoinGroup(room, name, addressOf(kAgent), "");
    ASSERT_EQ(notices->waitFor("accepted:" + id), "accepted:" + id + ":ok");
    EXPECT_TRUE(listed(id));
    EXPECT_TRUE(stored(id));
    EXPECT_FALSE(chat->hasPendingApplication(id));
    expectAgree({id}, "accepted");
    auto joined = chat->groupById(id);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->internal()->isJoined());

    // A second acceptance answers no application any more.
    customer->acceptApplyJoinGroup(room, name, addressOf(kAgent), "");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(notices->count("accepted:"), 1u);

    agentSays(id, "大家好");
    EXPECT_EQ(storedCount(id), 1u);

    // Blocking the group's messages changes the agent's own affiliation, and back.
    auto blocked = chat->blockGroup(id, &error);
    ASSERT_TRUE(blocked) << error->description();
    EXPECT_TRUE(blocked->isBlocked());
    ASSERT_TRUE(chat->unblockGroup(id, &error)) << error->description();
    EXPECT_FALSE(blocked->isBlocked());
    expectAgree({id}, "block the group");

    // A removal notice from the stranger changes nothing; the owner's forgets the group.
    stranger->kickVisitorFromGroup(room, name, addressOf(kAgent));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(listed(id));
    expectAgree({id}, "forged removal");
    customer->kickVisitorFromGroup(room, name, addressOf(kAgent));
    // The list forgets the group first and its conversation goes right after, on the chat queue.
    ASSERT_TRUE(advanceUntil([&] {
        std::this_thread::sleep_for(20ms);
        return !listed(id) && !chat->conversationForChatter(id);
    }));
    EXPECT_FALSE(stored(id));
    expectAgree({id}, "removal by the owner");
}

// The member, setting and blocking operations in their delegate and completion forms against the
// service: each hands its outcome to its own callback (a completion on the queue it was given),
// and the room shows what it did: the customer put out by a removal or a block and kept out until
// unblocked, the agent entering the customer's group on accepting its invitation.
TEST_F(GroupsThroughProsodyTest, MemberFormsReportThroughTheirOwnCallbacksAndReachTheRoom) {
    // The customer's own group, made through the chat manager under the customer's account.
    ASSERT_EQ(login(kCustomer), nullptr);
    TLErrorPtr error;
    auto made = chat->createPublicGroupWithSubject("蛇口看房", "", {}, "", &error);
    ASSERT_TRUE(made);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string theirs = made->groupId();
    const std::string theirRoom = made->internal()->roomAddress();
    made.reset();
    logoffAgent();
    loginCustomer();
    loginAgent();
    // The owner in its own room, to see the agent come and go.
    auto ownerEvents = std::make_shared<roomtesting::RoomEvents>();
    auto ownerRoom = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                      *Jid::parse(theirRoom),
                                      platform::dispatch::Queue::serial("e2e.owner.room"));
    ASSERT_TRUE(ownerRoom->activate(customer->xmppStream()));
    ownerRoom->addDelegate(ownerEvents, events);
    ownerRoom->joinRoomUsingNickname(kCustomer, nullptr, false);
    ASSERT_TRUE(ownerEvents->waitFor("joined"));

    // The agent's own group with the customer in it. (A group's id is its creation's millisecond.)
    (*clock_)->advance(1s);
    auto own = chat->createPublicGroupWithSubject("南头看房", "", {}, "", &error);
    ASSERT_TRUE(own);
    ASSERT_EQ(error, nullptr) << error->description();
    const std::string id = own->groupId();
    const std::string room = own->internal()->roomAddress();
    customerJoins(room);
    ASSERT_TRUE(roomEvents->waitFor("joined"));

    const auto q = platform::dispatch::Queue::serial("e2e.group.members");
    auto results = std::make_shared<Latch<std::string>>();
    auto done = [results, q](const std::shared_ptr<TLGroup>& g, const TLErrorPtr& e) {
        results->put((g ? g->groupId() : "none") + ":" + GroupNotices::code(e) +
                     (q.isCurrent() ? ":q" : ":other"));
    };
    const std::vector<std::string> customerOnly = {kCustomer};
    auto bans = [&] {
        TLErrorPtr e;
        auto list = chat->fetchGroupBansList(id, &e);
        EXPECT_EQ(e, nullptr) << e->description();
        return list.value_or(std::vector<std::string>{"(none)"});
    };
    // The customer put out of the agent's room; `banned` says whether a new entry is refused.
    auto putOut = [&](bool banned) {
        EXPECT_TRUE(roomEvents->waitFor("left:"));
        EXPECT_EQ(bans(), banned ? customerOnly : std::vector<std::string>{});
        customerJoins(room);
        EXPECT_TRUE(roomEvents->waitFor(banned ? "joinFailed:" : "joined"));
    };
    auto readmitted = [&] {
        EXPECT_EQ(bans(), std::vector<std::string>{});
        customerJoins(room);
        EXPECT_TRUE(roomEvents->waitFor("joined"));
    };
    // The agent in the customer's group: listed, stored, and seen entering by its owner.
    auto entered = [&] {
        EXPECT_EQ(ownerEvents->waitFor("occupantJoined:"), std::string("occupantJoined:") + kAgent);
        EXPECT_TRUE(listed(theirs));
        EXPECT_TRUE(stored(theirs));
    };
    auto isBlocked = [&](bool blocked) {
        auto g = chat->groupById(theirs);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->isBlocked(), blocked);
    };
    auto named = [&](const std::string& subject, const std::string& description) {
        EXPECT_EQ(chat->fetchGroupInfo(id, &error), own);
        EXPECT_EQ(own->groupSubject(), subject);
        EXPECT_EQ(own->groupDescription(), description);
    };

    struct Form {
        const char* name;
        // The delegate callback's notice (ending in ":ok"), or what the completion reports before
        // its error and queue (the group's id for a group).
        std::string reports;
        std::function<void()> call;
        std::function<void()> then;
    };
    const std::string updated = "updated:ok";
    const std::vector<Form> forms = {
        {"remove, completion", id, [&] { chat->asyncRemoveOccupants(customerOnly, id, done, q); },
         [&] { putOut(false); }},
        {"remove, delegate", updated, [&] { chat->asyncRemoveOccupants(customerOnly, id); },
         [&] { putOut(false); }},
        {"block, completion", id, [&] { chat->asyncBlockOccupants(customerOnly, id, done, q); },
         [&] { putOut(true); }},
        {"unblock, completion", id,
         [&] { chat->asyncUnblockOccupants(customerOnly, id, done, q); }, readmitted},
        {"block, delegate", updated, [&] { chat->asyncBlockOccupants(customerOnly, id); },
         [&] { putOut(true); }},
        {"unblock, delegate", updated, [&] { chat->asyncUnblockOccupants(customerOnly, id); },
         readmitted},
        {"rename, completion", id, [&] { chat->asyncChangeGroupSubject("南头看房团", id, done, q); },
         [&] { named("南头看房团", ""); }},
        {"rename, delegate", updated, [&] { chat->asyncChangeGroupSubject("南头", id); },
         [&] { named("南头", ""); }},
        {"description, completion", id,
         [&] { chat->asyncChangeDescription("周末", id, done, q); }, [&] { named("南头", "周末"); }},
        {"description, delegate", updated, [&] { chat->asyncChangeDescription("每天", id); },
         [&] { named("南头", "每天"); }},
        {"search, completion", id,
         [&] { chat->asyncSearchPublicGroupWithGroupId(id, done, q); }, [] {}},
        {"accept an invitation, completion", theirs,
         [&] { chat->asyncAcceptInvitationFromGroup(theirs, done, q); },
         [&] {
             entered();
             ASSERT_TRUE(chat->leaveGroup(theirs, &error));
             EXPECT_EQ(ownerEvents->waitFor("occupantLeft:"), std::string("occupantLeft:") + kAgent);
         }},
        {"accept an invitation, delegate", "acceptedInvitation:" + theirs + ":ok",
         [&] { chat->asyncAcceptInvitationFromGroup(theirs); }, entered},
        {"block the group, completion", theirs,
         [&] { chat->asyncBlockGroup(theirs, done, q); }, [&] { isBlocked(true); }},
        {"unblock the group, completion", theirs,
         [&] { chat->asyncUnblockGroup(theirs, done, q); }, [&] { isBlocked(false); }},
    };
    size_t completions = 0;
    std::map<std::string, size_t> delegated;
    auto walk = [&](const std::vector<Form>& table) {
        for (const auto& f : table) {
            SCOPED_TRACE(f.name);
            f.call();
            const bool delegate = f.reports.size() > 3 &&
                                  f.reports.compare(f.reports.size() - 3, 3, ":ok") == 0;
            if (delegate) {
                const std::string prefix = f.reports.substr(0, f.reports.find(':') + 1);
                EXPECT_EQ(noticeFor(prefix, ++delegated[prefix]), f.reports);
            } else {
                // Counted once: the condition is asked again at every step of the clock.
                const size_t expected = ++completions;
                ASSERT_TRUE(advanceUntil([&] { return results->waitCount(expected, 50ms); }));
                EXPECT_EQ(results->snapshot().back(), f.reports + ":ok:q");
            }
            f.then();
        }
    };
    walk(forms);
    // The lists, the information with its occupants, and both sides of an application; a list's
    // completion reports its length. The customer is back in the agent's group as a member.
    auto sized = [results, q](const std::string& name) {
        return [results, q, name](const auto& list, const TLErrorPtr& e) {
            size_t n = 0;
            if constexpr (std::is_same_v<std::decay_t<decltype(list)>, TLGroupList>) {
                n = list.size();
            } else {
                n = list ? list->size() : 0;
            }
            results->put(name + ":" + std::to_string(n) + ":" + GroupNotices::code(e) +
                         (q.isCurrent() ? ":q" : ":other"));
        };
    };
    const size_t publicGroups = chat->fetchAllPublicGroupsWithError(&error).size();
    ASSERT_EQ(error, nullptr) << error->description();
    EXPECT_GE(publicGroups, 2u);
    const std::string pub = std::to_string(publicGroups);
    const std::vector<Form> lists = {
        {"occupants, completion", "occupants:2",
         [&] { chat->asyncFetchOccupantList(id, sized("occupants"), q); }, [] {}},
        {"occupants, delegate", "occupants:2:ok", [&] { chat->asyncFetchOccupantList(id); }, [] {}},
        {"bans, completion", "bans:0", [&] { chat->asyncFetchGroupBansList(id, sized("bans"), q); },
         [] {}},
        {"public groups, completion", "publicGroups:" + pub,
         [&] { chat->asyncFetchAllPublicGroups(sized("publicGroups"), q); }, [] {}},
        {"public groups, delegate", "publicGroups:" + pub + ":ok",
         [&] { chat->asyncFetchAllPublicGroups(); }, [] {}},
        {"information with occupants, delegate", "info:" + id + ":ok",
         [&] { chat->asyncFetchGroupInfo(id, true); }, [] {}},
        {"apply, completion", theirs,
         [&] { chat->asyncApplyJoinPublicGroup(theirs, "蛇口看房", "想看房", done, q); }, [] {}},
        {"apply, delegate", "applied:" + theirs + ":ok",
         [&] { chat->asyncApplyJoinPublicGroup(theirs, "蛇口看房", "想看房"); }, [] {}},
        {"accept an application, completion", "accepted",
         [&] {
             chat->asyncAcceptApplyJoinGroup(
                 id, "南头", kCustomer,
                 [results, q](const TLErrorPtr& e) {
                     results->put("accepted:" + GroupNotices::code(e) +
                                  (q.isCurrent() ? ":q" : ":other"));
                 },
                 q);
         },
         [&] {
             ASSERT_TRUE(customerEvents->accepted.waitCount(1));
             EXPECT_EQ(customerEvents->accepted.snapshot().back(), room);
         }},
    };
    walk(lists);
    // The delegate form of an acceptance calls back nothing; the applicant hears it all the same.
    chat->asyncAcceptApplyJoinGroup(id, "南头", kCustomer);
    ASSERT_TRUE(advanceUntil([&] { return customerEvents->accepted.waitCount(2, 50ms); }));
    EXPECT_EQ(customerEvents->accepted.snapshot().back(), room);

    // Entered on an invitation, the agent is a member of the open group: it is among the
    // account's groups after the next login.
    logoffAgent();
    loginAgent();
    EXPECT_TRUE(listed(theirs));
    EXPECT_TRUE(stored(theirs));
    ASSERT_TRUE(chat->leaveGroup(theirs, &error));
    ownerRoom->deactivate();
    EXPECT_TRUE(chat->destroyGroup(id, &error));
}

}  // namespace
}  // namespace chate2e
