#pragma once
// The fixture of the group tests with an ordinary XMPP client (slixmpp's multi-user chat) as a
// member, on the devstack's Prosody.
#include <sstream>

#include "tests/e2e/GroupsStackTest.h"
#include "tests/e2e/MucMember.h"

namespace chate2e {

class GroupsWithAStandardClientTest : public GroupsThroughProsodyTest {
  protected:
    void SetUp() override {
        if (!MucMember::available()) GTEST_SKIP() << "python3-slixmpp is not installed";
        GroupsThroughProsodyTest::SetUp();
    }

    // How many group messages from `sender` with `text` the agent has received.
    size_t heard(const std::string& groupId, const std::string& sender, const std::string& text) {
        size_t n = 0;
        for (const auto& m : recorder->received) {
            n += m->isGroup() && m->from() == groupId && m->groupSenderName() == sender &&
                 textOf(*m) == text;
        }
        return n;
    }

    std::unique_ptr<MucMember> startMember(const std::string& log) {
        auto member = std::make_unique<MucMember>(
            std::string(kAppkey) + "_" + kStranger + "@" + stack_->prosody().domain(),
            kAgentPassword, stack_->prosody().port(), stack_->prosody().caFile(),
            home_->path() / log);
        if (!member->waitFor("ready")) return nullptr;
        return member;
    }
    // A fresh persistent room (a destroyed room stays "gone" on the service) that the member
    // makes the ordinary way under `name`, listed publicly when `isPublic`: its group id and
    // address, both empty when the member failed.
    std::pair<std::string, std::string> roomMadeByTheMember(MucMember& member,
                                                            const std::string& name,
                                                            bool isPublic = false) {
        const std::string id =
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
        const std::string room =
            std::string(kAppkey) + "_" + id + "@" + stack_->prosody().groupDomain();
        member.send({{"op", "create"},
                     {"room", room},
                     {"nick", kStranger},
                     {"name", name},
                     {"persistent", true},
                     {"public", isPublic}});
        if (!member.waitFor("created", {{"room", room}})) return {};
        return {id, room};
    }
    // The member, the room's owner, makes the agent a member of `room`: the client keeps a room
    // only while it counts the account among its members. True once the room took it.
    bool agentMadeAMember(MucMember& member, const std::string& room) {
        member.send({{"op", "affiliate"},
                     {"room", room},
                     {"jid", addressOf(kAgent)},
                     {"affiliation", "member"}});
        return member.waitFor("affiliated", {{"room", room}}).has_value();
    }
    // The member writes `text` in the group, in the client's own body format, and the room has
    // passed it on (the member hears it back) when this returns true.
    // With `stamp`, the member writes a delay element of its own into the message.
    bool memberSays(MucMember& member, const std::string& groupId, const std::string& room,
                    const std::string& text, const std::string& stamp = {}) {
        Json body = {{"from", kStranger},
                     {"to", groupId},
                     {"bodies", Json::array({Json{{"type", "txt"}, {"msg", text}}})}};
        Json say = {{"op", "say"}, {"room", room}, {"body", body.dump()}};
        if (!stamp.empty()) say["stamp"] = stamp;
        member.send(say);
        return member.waitFor("message", {{"room", room}, {"body", body.dump()}}).has_value();
    }
    // A members-only group of the agent's with the member inside, brought in by an invitation.
    std::pair<std::string, std::string> groupWithTheMember(MucMember& member) {
        TLErrorPtr error;
        auto group = chat->createPrivateGroupWithSubject("布吉看房", "", {}, "", &error);
        EXPECT_TRUE(group);
        EXPECT_EQ(error, nullptr) << error->description();
        if (!group) return {};
        const std::string id = group->groupId();
        const std::string room = group->internal()->roomAddress();
        EXPECT_TRUE(chat->addOccupants({kStranger}, id, "", &error));
        EXPECT_TRUE(member.waitFor("invited", {{"room", room}})) << member.log();
        member.send({{"op", "join"}, {"room", room}, {"nick", kStranger}});
        EXPECT_TRUE(member.waitFor("joined", {{"room", room}})) << member.log();
        return {id, room};
    }
    // Each of `texts` reached the agent from the member exactly once and is stored once.
    void expectOnceEach(const std::string& groupId, const std::vector<std::string>& texts) {
        EXPECT_TRUE(recorder->waitFor([&] {
            for (const auto& t : texts) {
                if (heard(groupId, kStranger, t) == 0) return false;
            }
            return true;
        }));
        (*clock_)->settle();
        std::map<std::string, int> rows;
        auto stored = TLDBManager::sharedInstance()->loadMessagesOfChatter(
            groupId, TLChatManager::accountName());
        for (const auto& row : stored.value_or(std::vector<TLMessageRow>{})) ++rows[row.messageId];
        std::lock_guard l(recorder->mutex);
        for (const auto& t : texts) {
            EXPECT_EQ(heard(groupId, kStranger, t), 1u) << t;
            std::string id;
            for (const auto& m : recorder->received) {
                if (m->from() == groupId && textOf(*m) == t) id = m->messageId();
            }
            EXPECT_EQ(rows[id], 1) << t;
        }
    }
    // The agent's log-in and log-off with the dispatch clock moved in small steps, never ahead
    // of the real time that passes meanwhile (the room's clock runs on real time).
    void loginAgentInStep() {
        ASSERT_EQ(login(kAgent), nullptr);
        ASSERT_TRUE(advanceUntil(
            [&] {
                std::this_thread::sleep_for(20ms);
                return chat->hasFetchedGroupList();
            },
            20ms));
    }
    void logoffAgentInStep() {
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncLogoffWithCompletion(
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        ASSERT_TRUE(advanceUntil([&] { return done->waitCount(1, 20ms); }, 20ms));
    }
    bool joinedInStep(const std::string& groupId) {
        return advanceUntil(
            [&] {
                std::this_thread::sleep_for(20ms);
                auto g = chat->groupById(groupId);
                return g && g->internal()->isJoined();
            },
            20ms);
    }
    // The stored time of the agent's copy of `text` in the group.
    std::optional<int64_t> storedTime(const std::string& groupId, const std::string& text) {
        std::string id;
        {
            std::lock_guard l(recorder->mutex);
            for (const auto& m : recorder->received) {
                if (m->from() == groupId && textOf(*m) == text) id = m->messageId();
            }
        }
        auto rows = TLDBManager::sharedInstance()->loadMessagesOfChatter(
            groupId, TLChatManager::accountName());
        for (const auto& row : rows.value_or(std::vector<TLMessageRow>{})) {
            if (!id.empty() && row.messageId == id) return row.timestamp;
        }
        return std::nullopt;
    }

    // The member in a members-only group of the agent's (logged in), having said `text`, which
    // the agent stored; `id` stays empty when something failed.
    struct Gathered {
        std::unique_ptr<MucMember> member;
        std::string id;
        std::string room;
    };
    Gathered memberInAGroupSaying(const std::string& log, const std::string& text) {
        Gathered g;
        g.member = startMember(log);
        if (!g.member) {
            ADD_FAILURE() << "the member did not log in";
            return g;
        }
        auto [id, room] = groupWithTheMember(*g.member);
        if (id.empty() || !memberSays(*g.member, id, room, text)) {
            ADD_FAILURE() << g.member->log();
            return g;
        }
        expectOnceEach(id, {text});
        g.id = id;
        g.room = room;
        return g;
    }

    // The member says `away` while the agent's client is closed; after the next login each of
    // `all` has reached the agent once. Then the agent ends the group and the member quits.
    void awayThenBackAndEnd(Gathered& g, const std::vector<std::string>& away,
                            const std::vector<std::string>& all) {
        logoffAgent();
        for (const auto& t : away) {
            ASSERT_TRUE(memberSays(*g.member, g.id, g.room, t)) << g.member->log();
        }
        loginAgent();
        expectOnceEach(g.id, all);
        TLErrorPtr error;
        EXPECT_TRUE(chat->destroyGroup(g.id, &error));
        g.member->send({{"op", "quit"}});
    }

    // The body the agent's client writes for a group text of the agent's (`account`).
    static std::string agentTextBody(const std::string& account, const std::string& groupId,
                                     const std::string& text) {
        return Json{{"from", account},
                    {"to", groupId},
                    {"bodies", Json::array({Json{{"type", "txt"}, {"msg", text}}})}}
            .dump();
    }
    // A group text of the agent's (`account`) that an ended client left being sent: stored as
    // being sent and, with `inOutbox`, kept in the session's outbox as well. Answers its id.
    std::string leftBeingSent(const std::string& account, const std::string& groupId,
                              const std::string& room, const std::string& text, bool inOutbox) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        auto m = textMessage(groupId, text);
        m->setIsGroup(true);
        m->setFrom(account);
        m->setTimestamp(now);
        m->setDeliveryState(TLMessageDeliveryStateDelivering);
        EXPECT_TRUE(TLDBManager::sharedInstance()->saveMessage(m, account));
        if (inOutbox) {
            auto c = std::make_shared<XMPPChatdata>();
            c->setFromJid(addressOf(kAgent));
            c->setToJid(room);
            c->setIsGroup(true);
            c->setChatId(m->messageId());
            c->setRawMessage(agentTextBody(account, groupId, text));
            EXPECT_TRUE(TLDBManager::sharedInstance()->saveXMPPChatdata(c, addressOf(kAgent)));
        }
        return m->messageId();
    }
    // The stored state of the agent's message `id` (not a member's under the same id); nothing
    // when there is no such message. A message still being sent has no state stored, and reads
    // as being sent.
    std::optional<int32_t> sentState(const std::string& account, const std::string& id) {
        for (const auto& row : TLDBManager::sharedInstance()->loadMessages({id}, account)) {
            if (row.from == account)
                return row.deliveryState.value_or(TLMessageDeliveryStateDelivering);
        }
        return std::nullopt;
    }
    // The agent's text `id` in the group reached the member once and ends delivered: a later text
    // reaches the member behind it, by when the room's refusal or a second copy would have come.
    // Then the agent ends the group and the member quits.
    void expectDeliveredOnceThenEnd(Gathered& g, const std::string& account, const std::string& id,
                                    const std::string& text) {
        EXPECT_EQ(sentState(account, id), TLMessageDeliveryStateDelivered);
        agentSays(g.id, "之后");
        EXPECT_TRUE(advanceUntil(
            [&] {
                std::this_thread::sleep_for(20ms);
                return memberHeard(*g.member, g.room, "之后") > 0;
            },
            20ms))
            << g.member->log();
        EXPECT_EQ(memberHeard(*g.member, g.room, text), 1u) << g.member->log();
        EXPECT_EQ(sentState(account, id), TLMessageDeliveryStateDelivered);
        TLErrorPtr error;
        EXPECT_TRUE(chat->destroyGroup(g.id, &error));
        g.member->send({{"op", "quit"}});
    }
    // The clock cases below, with the server answering the time request or refusing it; `run`
    // names the texts and ids of this run.
    void clockSetBackOrAheadLosesAndMisordersNothing(const std::string& run);

    // How many times the room passed `text` on to the member.
    static size_t memberHeard(const MucMember& member, const std::string& room,
                              const std::string& text) {
        size_t n = 0;
        std::istringstream events(member.log());
        for (std::string line; std::getline(events, line);) {
            auto e = Json::parse(line, nullptr, false);
            n += e.is_object() && e.value("event", "") == "message" &&
                 e.value("room", "") == room &&
                 e.value("body", "").find("\"" + text + "\"") != std::string::npos;
        }
        return n;
    }
};

}  // namespace chate2e
