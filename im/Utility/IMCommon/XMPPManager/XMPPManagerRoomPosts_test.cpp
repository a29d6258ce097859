// Group chats in the outbox and what their rooms pass back. A room passes on what an occupant
// says to every occupant, the sender too, live and in the history a join brings: a group chat the
// room passed on from the session's own occupant has got there, and is never written again. A
// room entered again holds its chats until the history its join brings has ended.
#include <gtest/gtest.h>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/store/TLMessageId.h"
#include "platform/xmpp/Stanza.h"

namespace {

using namespace xmppmanager_testing;

const std::string kRoom = "r1@conference.localhost";

class XMPPManagerRoomPostsTest : public XMPPManagerChatTest {
  public:
    // The log-in holds group chats for the rooms' entry, as the chat manager's does.
    XMPPManagerRoomPostsTest() { holdsRooms = true; }
    void SetUp() override {
        XMPPManagerChatTest::SetUp();
        endOfflineDelivery(*c);
    }

    static std::shared_ptr<XMPPChatdata> post(const std::string& id,
                                              const std::string& room = kRoom) {
        auto chat = std::make_shared<XMPPChatdata>();
        chat->setToJid(room);
        chat->setIsGroup(true);
        chat->setChatId(id);
        chat->setRawMessage("{\"t\":\"" + id + "\"}");
        return chat;
    }
    // The session goes into `room` as "alice", as a group's join does; returns once the server
    // has the presence and the session has noted it (the stream tells its delegates after the
    // write, which the server may read first).
    void join(const std::string& room) {
        auto presence = platform::xmpp::stanza::makePresence({}, room + "/alice");
        presence->addChild("x", mucns::kMuc);
        manager->xmppStream()->send(presence);
        for (auto e = c->readElementNamed("presence"); e; e = c->readElementNamed("presence")) {
            if (e->attributeOr("to") == room + "/alice") break;
        }
        manager->xmppStream()->queue().sync([] {});
        manager->xmppQueue().sync([] {});
    }
    // What the room says as `nick`: a message with `id`, from its history when `history`.
    static std::string said(const std::string& nick, const std::string& id, bool history,
                            const std::string& room = kRoom) {
        return "<message type='groupchat' from='" + room + "/" + nick +
               "' to='alice@localhost/phone' id='" + id + "'><body>{}</body>" +
               (history ? "<delay xmlns='urn:xmpp:delay' from='" + room +
                              "' stamp='2026-01-01T00:00:00Z'/>"
                        : std::string()) +
               "</message>";
    }
    static std::string subject(const std::string& room = kRoom) {
        return "<message type='groupchat' from='" + room +
               "' to='alice@localhost/phone'><subject/></message>";
    }
    // The ids of the group chats the session wrote until it answered a ping sent now, once the
    // session has taken in what came before it.
    std::vector<std::string> written() {
        settle();
        answers.clear();
        deliver("");
        std::vector<std::string> ids;
        for (const auto& e : answers) {
            if (e->localName() == "message" && e->attributeOr("type") == "groupchat")
                ids.push_back(e->attributeOr("id"));
        }
        return ids;
    }
    std::vector<std::string> outbox() {
        std::vector<std::string> ids;
        for (const auto& chat : manager->pendingChats()) ids.push_back(chat->chatId());
        return ids;
    }
    using Ids = std::vector<std::string>;
};

// After a log-in the session enters its room again. Its join is answered before the history the
// join brings: the room's chats wait for the history's end, the rejoin's end too. The history
// shows the room has g1 from the account's own occupant: it leaves the outbox (its stored row
// too) unwritten, and handed over again it is answered as delivered. g2's id comes from another
// occupant, which speaks for nothing of the account's. Under the account's own nickname, which a
// member may have taken while the session was away, come g3's id without its random part (all
// that its time tells) and with a wrong one, and an id of the old form: they settle nothing
// either. g2 and g3 go out at the room's subject.
TEST_F(XMPPManagerRoomPostsTest, AChatTheRoomsHistoryShowsIsNotWrittenAgain) {
    const auto work = manager->workScope();
    ASSERT_TRUE(work);
    const std::string g1 = TLMakeMessageId(1), g2 = TLMakeMessageId(2), g3 = TLMakeMessageId(3),
                      x9 = TLMakeMessageId(9);
    for (const auto& id : {g1, g2, g3})
        ASSERT_EQ(manager->submitMessage(post(id)), XMPPManager::SendResult::Queued) << id;
    ASSERT_EQ(db->loadXMPPChatdatasForAccount("alice@localhost")->size(), 3u);
    join(kRoom);
    manager->roomRejoined(*work, kRoom + "/alice");
    manager->endRoomRejoin(*work);
    EXPECT_EQ(written(), Ids{});

    const std::string g3Time = g3.substr(0, g3.rfind('-'));
    const std::string g3Guessed = g3Time + "-" + std::string(16, g3.back() == '0' ? '1' : '0');
    const std::string oldForm = "18c0d1e2f30";
    ASSERT_EQ(manager->submitMessage(post(oldForm)), XMPPManager::SendResult::Queued);
    c->send(said("alice", g1, true));
    c->send(said("bob", g2, true));
    c->send(said("alice", x9, true));
    for (const auto& forged : {g3Time, g3Guessed, oldForm}) c->send(said("alice", forged, true));
    EXPECT_EQ(written(), Ids{});
    EXPECT_EQ(outbox(), (Ids{g2, g3, oldForm}));
    EXPECT_EQ(db->loadXMPPChatdatasForAccount("alice@localhost")->size(), 3u);
    c->send(subject());
    EXPECT_EQ(written(), (Ids{g2, g3, oldForm}));
    EXPECT_EQ(events->count("passedOn:" + kRoom + ":" + g1), 1);
    EXPECT_EQ(events->count("passedOn:" + kRoom + ":" + x9), 1);
    for (const auto& id : {g2, g3, g3Time, oldForm})
        EXPECT_EQ(events->count("passedOn:" + kRoom + ":" + id), 0) << id;

    EXPECT_EQ(manager->submitMessage(post(g1)), XMPPManager::SendResult::Delivered);
    // The same id to another room is another chat.
    EXPECT_EQ(manager->submitMessage(post(g1, "r2@conference.localhost")),
              XMPPManager::SendResult::Sent);
    EXPECT_EQ(written(), Ids{g1});
}

// What the room passes on live settles the chat too: after the line drops and the room is
// entered again, only the chat whose copy never came back goes out again. A room whose join was
// not answered holds nothing once the rejoin has ended.
TEST_F(XMPPManagerRoomPostsTest, AChatTheRoomPassedOnLiveStaysOutOfTheNextConnection) {
    // The log-in's rejoin, over: the session holds group chats again after a reconnection.
    manager->endRoomRejoin(*manager->workScope());
    settle();
    const std::string g1 = TLMakeMessageId(1), g2 = TLMakeMessageId(2), g3 = TLMakeMessageId(3);
    for (const auto& id : {g1, g2})
        ASSERT_EQ(manager->submitMessage(post(id)), XMPPManager::SendResult::Sent) << id;
    ASSERT_EQ(manager->submitMessage(post(g3, "r2@conference.localhost")),
              XMPPManager::SendResult::Sent);
    EXPECT_EQ(written(), (Ids{g1, g2, g3}));
    join(kRoom);
    c->send(said("alice", g1, false));
    EXPECT_EQ(written(), Ids{});
    EXPECT_EQ(outbox(), (Ids{g2, g3}));

    c->drop();
    waitUntilDisconnected();
    auto c2 = reconnected();
    ASSERT_TRUE(c2);
    c = std::move(c2);
    // The owner's rejoin after the reconnection, on the connection that came back.
    const auto work = manager->workScope();
    ASSERT_TRUE(work);
    join(kRoom);
    join("r2@conference.localhost");
    manager->roomRejoined(*work, kRoom);
    manager->endRoomRejoin(*work);
    EXPECT_EQ(written(), Ids{g3});
    c->send(subject());
    EXPECT_EQ(written(), Ids{g2});
}

}  // namespace
