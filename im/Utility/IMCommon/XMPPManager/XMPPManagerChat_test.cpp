#include <gtest/gtest.h>

#include <zlib.h>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "platform/xmpp/Stanza.h"

namespace {

using namespace xmppmanager_testing;

std::shared_ptr<XMPPChatdata> chat(const std::string& id, const std::string& to = "bob@localhost",
                                   const std::string& body = "{\"t\":\"hi\"}") {
    auto c = std::make_shared<XMPPChatdata>();
    c->setToJid(to);
    c->setChatId(id);
    c->setRawMessage(body);
    return c;
}

// The server's acknowledgement of one chat.
std::string ackFor(const std::string& id) {
    return "<message from='localhost' to='alice@localhost/phone' id='a-" + id +
           "'><received xmlns='urn:xmpp:receipts'>" + id + "</received><body>" + id +
           "</body></message>";
}

TEST_F(XMPPManagerChatTest, SendsChatStanzasAndReceipts) {
    auto a = chat("m1");
    a->setIsEncrypted(true);
    a->setIsAnonymous(true);
    ASSERT_TRUE(manager->sendMessage(a));
    EXPECT_TRUE(XmlEquals(*c->readElement(),
                          "<message xmlns='jabber:client' type='chat' to='bob@localhost' id='m1' "
                          "isAnonymous='true'><body>{\"t\":\"hi\"}</body><encrypt/></message>"));
    auto g = chat("g1", "room@conference.localhost");
    g->setIsGroup(true);
    ASSERT_TRUE(manager->sendMessage(g));
    EXPECT_EQ(c->readElement()->attributeOr("type"), "groupchat");
    EXPECT_FALSE(manager->sendMessage(chat("empty", "bob@localhost", "")));

    XMPPReceiptResp r;
    r.setToJid("bob@localhost");
    r.setChatId("x9");
    manager->sendAck(r);
    EXPECT_TRUE(
        XmlEquals(*c->readElement(),
                  "<message xmlns='jabber:client' to='bob@localhost' id='x9'><body>x9</body>"
                  "<acked xmlns='urn:xmpp:receipts' id='x9'/></message>"));
    r.setIsAnonymous(true);
    manager->sendDelivered(r);
    EXPECT_TRUE(XmlEquals(*c->readElement(),
                          "<message xmlns='jabber:client' to='bob@localhost' id='x9' "
                          "isAnonymous='true'><body>x9</body>"
                          "<delivery xmlns='urn:xmpp:receipts' id='x9'/></message>"));
}

TEST_F(XMPPManagerChatTest, ReceivedChatIsReportedAndAnsweredOnceStored) {
    deliver(
        "<message from='bob@localhost/pc' to='alice@localhost/phone' type='chat' id='r1'>"
        "<body>hello</body><encrypt/></message>");
    // The server keeps its copy until the listener has stored the message.
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(events->messages.size(), 1u);
    EXPECT_EQ(events->messages[0]->answerTo(), "bob@localhost/pc");
    manager->answerReceived("bob@localhost/pc", "r1");
    auto answer = c->readElement();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(XmlEquals(*answer,
                          "<message xmlns='jabber:client' to='bob@localhost/pc'>"
                          "<received xmlns='urn:xmpp:receipts' id='r1'/></message>"));
    ASSERT_EQ(events->messages.size(), 1u);
    auto m = events->messages[0];
    EXPECT_EQ(m->fromJid(), "bob@localhost");
    EXPECT_EQ(m->toJid(), "alice@localhost");
    EXPECT_EQ(m->chatId(), "r1");
    EXPECT_EQ(m->rawMessage(), "hello");
    EXPECT_TRUE(m->isEncrypted());
    EXPECT_FALSE(m->isGroup());
    EXPECT_EQ(m->groupSenderJid(), "");
    EXPECT_FALSE(m->isAnonymous());
    EXPECT_FALSE(m->isOfflineMessage());

    // A stored chat is dated by the delay its server added, never later than its arrival; a
    // delay the sender wrote dates nothing.
    const int64_t now = platform::dispatch::wallNowMilliseconds();
    struct Case {
        const char* delays;
        int64_t expected;
    };
    const Case cases[] = {
        {"<delay xmlns='urn:xmpp:delay' stamp='2099-01-01T00:00:00Z'/>"
         "<delay xmlns='urn:xmpp:delay' from='localhost' stamp='2019-12-31T03:04:05.678Z'/>",
         1577761445678},
        {"<delay xmlns='urn:xmpp:delay' stamp='2019-12-31T03:04:05.678Z'/>", now},
        {"<delay xmlns='urn:xmpp:delay' from='bob@localhost' stamp='2019-12-31T03:04:05Z'/>", now},
        {"<delay xmlns='urn:xmpp:delay' from='localhost' stamp='2099-01-01T00:00:00Z'/>", now},
        // The sender's naming the server goes first; the server's own, earlier, counts.
        {"<delay xmlns='urn:xmpp:delay' from='localhost' stamp='2099-01-01T00:00:00Z'/>"
         "<delay xmlns='urn:xmpp:delay' from='localhost' stamp='2019-12-31T03:04:05Z'/>",
         1577761445000},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        deliver("<message from='bob@localhost/pc' type='chat' id='old" + std::to_string(i) +
                "'><body>old</body>" + cases[i].delays + "</message>");
        ASSERT_EQ(events->messages.size(), i + 2) << cases[i].delays;
        EXPECT_TRUE(events->messages.back()->isOfflineMessage()) << cases[i].delays;
        EXPECT_EQ(events->messages.back()->timestamp(), cases[i].expected) << cases[i].delays;
    }
}

// A delay naming the room dates only the history the room sends at a join, before its subject,
// and one naming the server only what the server delivers from its offline store, before its
// answer to the request that follows the initial presence: a room relays a member's own delay,
// and a customer can name the server in one.
TEST_F(XMPPManagerChatTest, ADelayNamingTheRoomOrTheServerDatesOnlyWhatIsCaughtUp) {
    const int64_t now = platform::dispatch::wallNowMilliseconds();
    const std::string room = "room@conference.localhost";
    auto delayed = [](const std::string& from, const std::string& type, const std::string& id,
                      const std::string& by, const std::string& stamp) {
        return "<message from='" + from + "' to='alice@localhost/phone' type='" + type +
               "' id='" + id + "'><body>" + id + "</body><delay xmlns='urn:xmpp:delay' from='" +
               by + "' stamp='" + stamp + "'/></message>";
    };
    auto datedAs = [&](const std::string& id) -> std::optional<int64_t> {
        for (const auto& m : events->messages) {
            if (m->chatId() == id) return m->timestamp();
        }
        return std::nullopt;
    };
    deliver(delayed("bob@localhost/pc", "chat", "stored", "localhost", "2019-12-31T03:04:05Z"));
    endOfflineDelivery(*c);
    deliver(delayed("bob@localhost/pc", "chat", "forged", "localhost", "1970-01-01T00:00:00Z"));

    auto join = platform::xmpp::Element::make("presence");
    join->setAttribute("to", room + "/alice");
    join->addChild(platform::xmpp::Element::make("x", "http://jabber.org/protocol/muc"));
    manager->xmppStream()->send(join);
    ASSERT_TRUE(c->readElementNamed("presence"));
    deliver(delayed(room + "/carol", "groupchat", "history", room, "2019-12-31T03:04:05Z"));
    deliver("<message from='" + room + "' type='groupchat' id='subject'><subject/></message>");
    deliver(delayed(room + "/carol", "groupchat", "relayed", room, "1970-01-01T00:00:00Z"));

    EXPECT_EQ(datedAs("stored"), 1577761445000);
    EXPECT_EQ(datedAs("forged"), now);
    EXPECT_EQ(datedAs("history"), 1577761445000);
    EXPECT_EQ(datedAs("relayed"), now);
}

// The server answers its time in whole seconds, as some do, and stamps what it kept in whole
// seconds too. Every stamp of the session is moved by the one difference of clocks read when
// that answer came: what the server kept within one second is dated alike, in the order given,
// whatever fractions of a millisecond this computer's clock and the time since the answer show
// as each arrives; the stamp is handed over as the server gave it.
TEST_F(XMPPManagerChatTest, StampsOfOneSecondAreDatedAlikeByOneReadingOfTheServersClock) {
    platform::xmpp::ElementPtr request;
    for (const auto& e : c->skipped()) {
        if (e->localName() == "iq" && e->child("time", "urn:xmpp:time")) request = e;
    }
    ASSERT_TRUE(request);
    // This computer's clock 90 minutes and a fraction of a millisecond ahead of the server's.
    const auto serverNow = std::chrono::floor<std::chrono::seconds>(clock->wallNow());
    clock->setWallNow(serverNow + 90min + 600us);
    const int64_t behind = platform::dispatch::wallNowMilliseconds() -
                           std::chrono::milliseconds(serverNow.time_since_epoch()).count();
    deliver("<iq type='result' from='localhost' id='" + request->attributeOr("id") +
            "'><time xmlns='urn:xmpp:time'><tzo>+00:00</tzo><utc>" +
            platform::xmpp::formatDateTime(serverNow) + "</utc></time></iq>");
    const auto stamp = serverNow - 10s;
    const int64_t stampMs = std::chrono::milliseconds(stamp.time_since_epoch()).count();
    constexpr int kKept = 200;
    for (int i = 0; i < kKept; ++i) {
        clock->advance(300us);
        deliver("<message from='bob@localhost/pc' type='chat' id='kept" + std::to_string(i) +
                "'><body>kept</body><delay xmlns='urn:xmpp:delay' from='localhost' stamp='" +
                platform::xmpp::formatDateTime(stamp) + "'/></message>");
        events->messages.back()->setReceiveHold(nullptr);
    }
    ASSERT_EQ(events->messages.size(), static_cast<size_t>(kKept));
    for (int i = 0; i < kKept; ++i) {
        const auto& m = events->messages[static_cast<size_t>(i)];
        EXPECT_EQ(m->chatId(), "kept" + std::to_string(i));
        EXPECT_TRUE(m->isCaughtUp());
        EXPECT_EQ(m->serverStamp(), stampMs);
        EXPECT_EQ(m->timestamp(), stampMs + behind) << m->chatId();
    }
}

// A private chat in a group comes from the room's occupant. The same chat from a plain account
// is dropped, and answered, so that the server does not hand it over again.
TEST_F(XMPPManagerChatTest, PrivateGroupChatsComeOnlyFromTheGroupService) {
    deliver(
        "<message from='room@conference.localhost/carol' to='alice@localhost/phone' type='chat' "
        "id='p1' isAnonymous='TRUE'><body>hi</body></message>");
    ASSERT_EQ(events->messages.size(), 1u);
    EXPECT_TRUE(events->messages[0]->isAnonymous());
    EXPECT_EQ(events->messages[0]->fromJid(), "room@conference.localhost");
    EXPECT_EQ(events->messages[0]->anonymousNick(), "carol");
    EXPECT_TRUE(answers.empty());

    for (const char* from : {"bob@localhost/pc", "room@conference.other/carol"}) {
        answers.clear();
        deliver("<message from='" + std::string(from) +
                "' to='alice@localhost/phone' type='chat' id='p2' isAnonymous='true'>"
                "<body>hi</body></message>");
        EXPECT_EQ(events->messages.size(), 1u) << from;
        ASSERT_EQ(answers.size(), 1u) << from;
        EXPECT_EQ(answers[0]->attributeOr("to"), from);
        EXPECT_EQ(answers[0]->child("received", "urn:xmpp:receipts")->attributeOr("id"), "p2");
    }
}

TEST_F(XMPPManagerChatTest, GroupMessagesChatStatesAndSubjects) {
    deliver(
        "<message from='room@conference.localhost/carol' type='groupchat' id='g1'>"
        "<body>hi all</body></message>");
    ASSERT_EQ(events->messages.size(), 1u);
    auto m = events->messages[0];
    EXPECT_TRUE(m->isGroup());
    EXPECT_EQ(m->fromJid(), "room@conference.localhost");
    EXPECT_EQ(m->anonymousNick(), "carol");
    deliver(
        "<message from='room@conference.localhost/carol' type='groupchat' id='g1'>"
        "<body>hi all</body></message>");
    EXPECT_EQ(events->messages.size(), 1u);
    deliver(
        "<message from='room@conference.localhost/carol' type='groupchat' id='s1'>"
        "<subject>topic</subject></message>");
    EXPECT_EQ(events->messages.size(), 1u);

    deliver(
        "<message from='bob@localhost/pc' type='chat'><paused "
        "xmlns='http://jabber.org/protocol/chatstates'/></message>");
    deliver(
        "<message from='bob@localhost/pc' type='chat'><composing "
        "xmlns='http://jabber.org/protocol/chatstates'/></message>");
    EXPECT_EQ(events->count("chatState:bob@localhost:2"), 1);
    EXPECT_EQ(events->count("chatState:bob@localhost:1"), 1);

    // A room's message is reported but gets no receipt answer.
    answers.clear();
    deliver("<message from='room@conference.localhost/bob' type='groupchat' id='g1'>"
            "<body>all</body></message>");
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(events->messages.size(), 2u);

    // Only rooms of the group service speak for a group.
    for (const char* from : {"mallory@localhost/pc", "mallory@localhost",
                             "room@conference.elsewhere/carol", "localhost"}) {
        deliver(std::string("<message from='") + from + "' type='groupchat' id='f-" + from +
                "'><body>forged</body></message>");
        EXPECT_EQ(events->messages.size(), 2u) << from;
    }
}

TEST_F(XMPPManagerChatTest, DuplicateWindowIsTenBySenderAndId) {
    auto msg = [](const std::string& from, const std::string& id) {
        return "<message from='" + from + "' type='chat'" + (id.empty() ? "" : " id='" + id + "'") +
               "><body>b</body></message>";
    };
    deliver(msg("bob@localhost/pc", "d0"));
    deliver(msg("bob@localhost/pc", "d0"));
    EXPECT_EQ(events->messages.size(), 1u);
    // The same sender from another device is still the same sender.
    deliver(msg("bob@localhost/phone", "d0"));
    EXPECT_EQ(events->messages.size(), 1u);
    // Another sender reusing the id is not hidden.
    deliver(msg("eve@localhost/pc", "d0"));
    EXPECT_EQ(events->messages.size(), 2u);
    // Without an id nothing is a duplicate.
    deliver(msg("bob@localhost/pc", ""));
    deliver(msg("bob@localhost/pc", ""));
    EXPECT_EQ(events->messages.size(), 4u);
    for (int i = 1; i <= 9; ++i) deliver(msg("bob@localhost/pc", "n" + std::to_string(i)));
    EXPECT_EQ(events->messages.size(), 13u);
    // d0 from bob has eve's d0 and nine others after it: now outside the window of ten.
    deliver(msg("bob@localhost/pc", "d0"));
    EXPECT_EQ(events->messages.size(), 14u);
    // Nothing was stored yet, so nothing was answered, copies included.
    EXPECT_TRUE(answers.empty());
}

TEST_F(XMPPManagerChatTest, CopiesAreAnsweredOnlyOnceTheFirstIsStored) {
    auto msg = [](const std::string& id) {
        return "<message from='bob@localhost/pc' type='chat' id='" + id +
               "'><body>b</body></message>";
    };
    deliver(msg("s1"));
    deliver(msg("s1"));
    EXPECT_TRUE(answers.empty());
    manager->answerReceived("bob@localhost/pc", "s1");
    ASSERT_TRUE(c->readElement());
    // A copy of a stored message is answered at once and not reported again.
    deliver(msg("s1"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->child("received")->attributeOr("id"), "s1");
    EXPECT_EQ(events->messages.size(), 1u);
    // A message that could not be stored stays unanswered, and its next copy is new.
    deliver(msg("f1"));
    manager->forgetReceived("bob@localhost/pc", "f1");
    deliver(msg("f1"));
    EXPECT_EQ(events->messages.size(), 3u);
    EXPECT_EQ(answers.size(), 1u);

    // A room's message is forgotten by its occupant address: the copy the room's history brings
    // is new, while another occupant's message under the same id stays seen.
    auto said = [](const std::string& nick) {
        return "<message from='room@conference.localhost/" + nick +
               "' type='groupchat' id='h1'><body>b</body></message>";
    };
    deliver(said("carol"));
    deliver(said("dave"));
    manager->forgetReceived("room@conference.localhost/carol", "h1");
    deliver(said("carol"));
    deliver(said("dave"));
    EXPECT_EQ(events->messages.size(), 6u);
}

TEST_F(XMPPManagerChatTest, AcknowledgementsOnlyFromTheServerReceiptsOnlyFromThePeer) {
    ASSERT_TRUE(manager->sendMessage(chat("m1", "bob@localhost")));
    c->readElement();
    // A peer's plain receipt is no acknowledgement, and nor is a forged one.
    deliver(
        "<message from='bob@localhost/pc'><received xmlns='urn:xmpp:receipts' id='m1'/>"
        "</message>");
    deliver(
        "<message from='bob@localhost/pc' type='chat' id='f1'><received "
        "xmlns='urn:xmpp:receipts'>m1</received><body>ok</body></message>");
    EXPECT_EQ(events->count("ack"), 0);
    deliver(
        "<message from='localhost' id='a1'><received xmlns='urn:xmpp:receipts'>m1</received>"
        "<body>m1</body></message>");
    ASSERT_EQ(events->count("ack"), 1);
    EXPECT_EQ(events->receipts.back()->chatId(), "m1");

    deliver(
        "<message from='eve@localhost/pc' id='m1'><body>m1</body>"
        "<acked xmlns='urn:xmpp:receipts' id='m1'/></message>");
    deliver(
        "<message from='eve@localhost/pc' id='m1'><body>m1</body>"
        "<delivery xmlns='urn:xmpp:receipts' id='m1'/></message>");
    EXPECT_EQ(events->count("read"), 0);
    EXPECT_EQ(events->count("delivered"), 0);
    deliver(
        "<message from='bob@localhost/pc' id='m1'><body>m1</body>"
        "<acked xmlns='urn:xmpp:receipts' id='m1'/></message>");
    deliver(
        "<message from='bob@localhost/pc' id='m1'><body>m1</body>"
        "<delivery xmlns='urn:xmpp:receipts' id='m1'/></message>");
    EXPECT_EQ(events->count("read"), 1);
    EXPECT_EQ(events->count("delivered"), 1);
    EXPECT_EQ(events->receipts.back()->fromJid(), "bob@localhost");

    deliver("<message from='bob@localhost' type='error' id='m1'><error code='503'/></message>");
    EXPECT_EQ(events->count("failure"), 1);
}

// A person's message without a type, or of type "normal", is a chat: reported to be stored and
// answered only once it is. Any other normal message is answered at once, unless it is a receipt
// or an answer: those are never answered, or two clients would answer each other without end.
TEST_F(XMPPManagerChatTest, NormalMessagesAreKeptAsChatsOrAnsweredWithOrWithoutTheirType) {
    enum Outcome { Stored, Answered, Neither };
    struct Case {
        const char* xml;
        Outcome outcome;
    };
    const Case cases[] = {
        {"<message from='bob@localhost/pc' id='n1'><body>hi</body></message>", Stored},
        {"<message from='bob@localhost/pc' type='normal' id='n2'><body>hi</body></message>",
         Stored},
        {"<message from='bob@localhost/pc' type='headline' id='n3'><body>hi</body></message>",
         Neither},
        {"<message from='bob@localhost/pc' id='n4'><received xmlns='urn:xmpp:receipts' "
         "id='x1'/></message>",
         Neither},
        {"<message from='bob@localhost/pc' id='n5'><body>x1</body><acked "
         "xmlns='urn:xmpp:receipts' id='x1'/></message>",
         Neither},
        {"<message from='bob@localhost/pc' type='normal' id='n6'><body>x1</body><delivery "
         "xmlns='urn:xmpp:receipts' id='x1'/></message>",
         Neither},
        {"<message from='localhost' id='n7'><received xmlns='urn:xmpp:receipts'>x1</received>"
         "<body>x1</body></message>",
         Neither},
        // The server's notice, and group notices from a person or a room, are no chats.
        {"<message from='localhost' id='n8'><body>maintenance tonight</body></message>", Answered},
        {"<message from='bob@localhost/pc' id='n9'><body>join us</body><x "
         "xmlns='http://jabber.org/protocol/muc#user'><apply to='room@conference.localhost'/></x>"
         "</message>",
         Answered},
        {"<message from='bob@localhost/pc' id='n10'><body>join us</body><x "
         "xmlns='jabber:x:conference' jid='room@conference.localhost'/></message>",
         Answered},
        {"<message from='room@conference.localhost' id='n11'><body>you are invited</body><x "
         "xmlns='http://jabber.org/protocol/muc#user'><invite from='bob@localhost'/></x></message>",
         Answered},
        {"<message from='bob@localhost/pc' id='n12'/>", Answered},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.xml);
        answers.clear();
        const size_t reported = events->messages.size();
        deliver(k.xml);
        auto id = platform::xmpp::Element::parse(k.xml)->attributeOr("id");
        auto from = platform::xmpp::Element::parse(k.xml)->attributeOr("from");
        ASSERT_EQ(events->messages.size() - reported, k.outcome == Stored ? 1u : 0u);
        if (k.outcome != Answered) {
            EXPECT_TRUE(answers.empty());
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_TRUE(XmlEquals(*answers[0], "<message xmlns='jabber:client' to='" + from +
                                                   "'><received xmlns='urn:xmpp:receipts' id='" +
                                                   id + "'/></message>"));
        }
        if (k.outcome == Stored) {
            auto m = events->messages.back();
            EXPECT_EQ(m->chatId(), id);
            EXPECT_EQ(m->fromJid(), "bob@localhost");
            EXPECT_EQ(m->answerTo(), from);
            EXPECT_FALSE(m->isGroup());
        }
    }
}

// Every form of sender an acknowledgement or a receipt may carry, one chat each (the account is
// alice@localhost/phone, the chat goes to bob@localhost). An acknowledgement counts only from the
// account's own server (its domain, or for the account its bare address); a receipt only from
// the chat's peer.
TEST_F(XMPPManagerChatTest, EverySenderFormOfAcknowledgementsAndReceipts) {
    struct Form {
        std::optional<std::string> from;  // none: no "from" attribute
        bool serverAck;
        bool peerReceipt;
    };
    const Form forms[] = {
        {std::nullopt, true, false},
        {"", true, false},
        {"localhost", true, false},
        {"alice@localhost", true, false},
        {"alice@localhost/pc", true, false},
        {"bob@localhost", false, true},
        {"bob@localhost/pc", false, true},
        {"eve@localhost/pc", false, false},
        {"localhost/admin", false, false},
        {"other.example", false, false},
        {"alice@other.example", false, false},
        {"bob@other.example/pc", false, false},
        {"alice@localhost@other.example", false, false},
    };
    int n = 0;
    for (const auto& f : forms) {
        const std::string label = f.from ? "'" + *f.from + "'" : "no sender";
        const std::string from = f.from ? " from='" + *f.from + "'" : "";
        const std::string id = "k" + std::to_string(++n);
        ASSERT_TRUE(manager->sendMessage(chat(id, "bob@localhost")));
        c->readElementNamed("message");
        const int acks = events->count("ack");
        deliver("<message" + from + " id='a-" + id + "'><received xmlns='urn:xmpp:receipts'>" + id +
                "</received><body>" + id + "</body></message>");
        EXPECT_EQ(events->count("ack") - acks, f.serverAck ? 1 : 0) << label;
        const auto pending = manager->pendingChats();
        const bool kept = std::any_of(pending.begin(), pending.end(),
                                      [&](const auto& p) { return p->chatId() == id; });
        EXPECT_EQ(kept, !f.serverAck) << label;

        const int reads = events->count("read");
        const int delivered = events->count("delivered");
        deliver("<message" + from + " id='" + id + "'><body>" + id +
                "</body><acked xmlns='urn:xmpp:receipts' id='" + id + "'/></message>");
        deliver("<message" + from + " id='" + id + "'><body>" + id +
                "</body><delivery xmlns='urn:xmpp:receipts' id='" + id + "'/></message>");
        EXPECT_EQ(events->count("read") - reads, f.peerReceipt ? 1 : 0) << label;
        EXPECT_EQ(events->count("delivered") - delivered, f.peerReceipt ? 1 : 0) << label;
    }
}

TEST_F(XMPPManagerChatTest, OutboxIsResentAfterReconnectionAndKeptPerAccount) {
    c->drop();
    waitUntilDisconnected();
    EXPECT_EQ(manager->loginState(), XMPPLoginStateReconnecting);
    EXPECT_FALSE(manager->sendMessage(chat("p1")));
    EXPECT_FALSE(manager->sendMessage(chat("p2")));
    EXPECT_EQ(db->loadXMPPChatdatasForAccount("alice@localhost")->size(), 2u);

    auto c2 = reconnected();
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->readElementNamed("message")->attributeOr("id"), "p1");
    EXPECT_EQ(c2->readElementNamed("message")->attributeOr("id"), "p2");
    c2->send(ackFor("p1"));
    c2->send(ackFor("p2"));
    ASSERT_TRUE(events->waitFor("ack", 2));
    settle();
    EXPECT_TRUE(manager->pendingChats().empty());
    EXPECT_TRUE(db->loadXMPPChatdatasForAccount("alice@localhost")->empty());

    // A chat left behind by alice never goes out on bob's stream, and comes back for alice.
    c2->drop();
    waitUntilDisconnected();
    EXPECT_FALSE(manager->sendMessage(chat("p3")));
    manager->logoff();
    clock->advance(100ms);
    ASSERT_TRUE(events->waitFor("logoff"));
    settle();
    EXPECT_TRUE(manager->pendingChats().empty());
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("bob@localhost", "pw", &err));
    EXPECT_TRUE(manager->pendingChats().empty());
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "pw", &err));
    ASSERT_EQ(manager->pendingChats().size(), 1u);
    EXPECT_EQ(manager->pendingChats()[0]->chatId(), "p3");
}

TEST_F(XMPPManagerChatTest, ChatsInFlightAtADropGoOutAgainInOrderOnce) {
    ASSERT_EQ(manager->submitMessage(chat("f1")), XMPPManager::SendResult::Sent);
    ASSERT_EQ(manager->submitMessage(chat("f2")), XMPPManager::SendResult::Sent);
    ASSERT_EQ(manager->submitMessage(chat("f3")), XMPPManager::SendResult::Sent);
    EXPECT_EQ(c->readElementNamed("message")->attributeOr("id"), "f1");
    deliver(ackFor("f1"));
    // f2 and f3 were written but never acknowledged: the server may not have them.
    c->drop();
    waitUntilDisconnected();
    EXPECT_EQ(manager->submitMessage(chat("f4")), XMPPManager::SendResult::Queued);
    EXPECT_EQ(manager->submitMessage(chat("", "bob@localhost", "")),
              XMPPManager::SendResult::Refused);

    auto c2 = reconnected();
    ASSERT_TRUE(c2);
    for (const char* id : {"f2", "f3", "f4"}) {
        EXPECT_EQ(c2->readElementNamed("message")->attributeOr("id"), id);
    }
    ASSERT_EQ(manager->submitMessage(chat("f5")), XMPPManager::SendResult::Sent);
    EXPECT_EQ(c2->readElementNamed("message")->attributeOr("id"), "f5");
    for (const char* id : {"f2", "f3", "f4", "f5"}) c2->send(ackFor(id));
    ASSERT_TRUE(events->waitFor("ack", 5));
    settle();
    EXPECT_TRUE(manager->pendingChats().empty());
    EXPECT_TRUE(db->loadXMPPChatdatasForAccount("alice@localhost")->empty());
    // A chat given up by its sender is never sent again.
    c2->drop();
    waitUntilDisconnected();
    EXPECT_EQ(manager->submitMessage(chat("f6")), XMPPManager::SendResult::Queued);
    manager->cancelMessages({"f6"});
    EXPECT_TRUE(manager->pendingChats().empty());
    EXPECT_TRUE(db->loadXMPPChatdatasForAccount("alice@localhost")->empty());
}

TEST_F(XMPPManagerChatTest, ChatsWrittenButNotAcknowledgedSurviveANewLogin) {
    ASSERT_EQ(manager->submitMessage(chat("w1")), XMPPManager::SendResult::Sent);
    EXPECT_EQ(c->readElementNamed("message")->attributeOr("id"), "w1");
    // Handed over again (a resend of the same message): it does not go out twice.
    EXPECT_EQ(manager->submitMessage(chat("w1")), XMPPManager::SendResult::Sent);
    c->drop();
    waitUntilDisconnected();
    // The server died before acknowledging it, and the session is logged in anew.
    auto c2 = login();
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->readElementNamed("message")->attributeOr("id"), "w1");
    c2->send(ackFor("w1"));
    ASSERT_TRUE(events->waitFor("ack"));
    settle();
    EXPECT_TRUE(manager->pendingChats().empty());
}

TEST_F(XMPPManagerChatTest, StalledLineIsReplacedWithinTheBoundAndItsChatsGoAgain) {
    // A relay forwards half a stanza and then nothing, holding the socket open.
    const auto before = manager->numberOfBytesReceived();
    c->send("<message from='bob@localhost/pc' type='chat' id='x1'><bo");
    while (manager->numberOfBytesReceived() == before) std::this_thread::yield();
    ASSERT_NE(manager->numberOfBytesReceived(), before);
    ASSERT_EQ(manager->submitMessage(chat("s1")), XMPPManager::SendResult::Sent);
    EXPECT_EQ(c->readElementNamed("message")->attributeOr("id"), "s1");
    // Found within the ping interval and the ping's time-out (90 s with this configuration),
    // and replaced at once: the new connection comes without any further wait.
    clock->advance(std::chrono::seconds(manager->livenessIntervalSeconds()) +
                   platform::xmpp::Ping::kDefaultTimeout);
    auto c2 = server.accept();
    ASSERT_TRUE(c2);
    ASSERT_TRUE(c2->negotiate());
    ASSERT_TRUE(events->waitFor("didReconnect"));
    EXPECT_EQ(c2->readElementNamed("message")->attributeOr("id"), "s1");
    c2->send(ackFor("s1"));
    ASSERT_TRUE(events->waitFor("ack"));
    settle();
    EXPECT_TRUE(manager->pendingChats().empty());
}

// A session whose log-in holds group chats until the rooms are entered again.
class XMPPManagerHeldRoomsTest : public XMPPManagerChatTest {
  public:
    XMPPManagerHeldRoomsTest() { holdsRooms = true; }
};

// While the rooms are entered again, a group chat waits for its room on the connection the hold
// is for: after a reconnection, the rejoin of the connection before, still running, neither lets
// it out by entering the room nor by ending; the new connection's does. Other chats do not wait
// behind it.
TEST_F(XMPPManagerHeldRoomsTest, AGroupChatWaitsOnlyForTheRoomsOfTheConnectionHeldFor) {
    const std::string room = "r1@conference.localhost";
    const auto earlier = manager->workScope();
    ASSERT_TRUE(earlier);
    endOfflineDelivery(*c);
    c->drop();
    waitUntilDisconnected();
    c = reconnected();
    ASSERT_TRUE(c);
    const auto latest = manager->workScope();
    ASSERT_TRUE(latest);
    auto g = chat("g1", room);
    g->setIsGroup(true);
    EXPECT_EQ(manager->submitMessage(g), XMPPManager::SendResult::Queued);
    manager->roomRejoined(*earlier, room);
    manager->endRoomRejoin(*earlier);
    // Both taken in before the next chat: had either let g1 go, it would have gone out first.
    settle();
    ASSERT_EQ(manager->submitMessage(chat("c1")), XMPPManager::SendResult::Sent);
    EXPECT_EQ(c->readElementNamed("message")->attributeOr("id"), "c1");
    manager->roomRejoined(*latest, room + "/me");
    auto sent = c->readElementNamed("message");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->attributeOr("id"), "g1");
    EXPECT_EQ(sent->attributeOr("type"), "groupchat");
}

TEST_F(XMPPManagerTest, OutboxOfAnEarlierSessionGoesOutOnceAfterLogin) {
    start();
    auto left = chat("o1");
    left->setFromJid("alice@localhost");
    ASSERT_TRUE(db->saveXMPPChatdata(left, "alice@localhost"));
    auto c = login();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->readElementNamed("message")->attributeOr("id"), "o1");
    c->send(ackFor("o1"));
    ASSERT_TRUE(events->waitFor("ack"));
    settle();
    EXPECT_TRUE(db->loadXMPPChatdatasForAccount("alice@localhost")->empty());
    // Acknowledged: a later reconnection does not send it again.
    c->drop();
    waitUntilDisconnected();
    auto c2 = reconnected();
    ASSERT_TRUE(c2);
    ASSERT_TRUE(manager->sendMessage(chat("o2")));
    EXPECT_EQ(c2->readElementNamed("message")->attributeOr("id"), "o2");
}

// Server side of a zlib stream.
struct ZlibPeer {
    ZlibPeer() {
        inflateInit(&in);
        deflateInit(&out, 6);
    }
    ~ZlibPeer() {
        inflateEnd(&in);
        deflateEnd(&out);
    }
    std::string inflateSome(const std::string& data) {
        std::string result;
        char buf[4096];
        in.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        in.avail_in = static_cast<uInt>(data.size());
        do {
            in.next_out = reinterpret_cast<Bytef*>(buf);
            in.avail_out = sizeof buf;
            inflate(&in, Z_SYNC_FLUSH);
            result.append(buf, sizeof buf - in.avail_out);
        } while (in.avail_out == 0);
        return result;
    }
    std::string deflateSome(const std::string& data) {
        std::string result(deflateBound(&out, static_cast<uLong>(data.size())) + 64, '\0');
        out.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        out.avail_in = static_cast<uInt>(data.size());
        out.next_out = reinterpret_cast<Bytef*>(result.data());
        out.avail_out = static_cast<uInt>(result.size());
        deflate(&out, Z_SYNC_FLUSH);
        result.resize(result.size() - out.avail_out);
        return result;
    }
    z_stream in{}, out{};
};

TEST_F(XMPPManagerTest, CompressionIsNegotiatedAndCountedAfterCompression) {
    start({{"TALVANE_ENABLE_XMPP_COMPRESSION", true}, {"TALVANE_USING_SSL", false}});
    manager->setStreamSecurity({server.caCert().string(), true});
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    auto c = server.accept();
    ASSERT_TRUE(c);
    c->readStreamHeader();
    c->sendStreamHeader();
    c->sendFeatures(
        "<compression xmlns='http://jabber.org/features/compress'><method>zlib</method>"
        "</compression><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
        "<mechanism>PLAIN</mechanism></mechanisms>");
    EXPECT_TRUE(XmlEquals(*c->readElement(),
                          "<compress xmlns='http://jabber.org/protocol/compress'>"
                          "<method>zlib</method></compress>"));
    c->send("<compressed xmlns='http://jabber.org/protocol/compress'/>");
    std::size_t plainIn = c->received().size();
    std::size_t plainOut = c->bytesWritten();
    auto peer = std::make_shared<ZlibPeer>();
    std::size_t wireIn = 0;
    c->setTransforms(
        [peer, &wireIn](std::string d) {
            wireIn += d.size();
            return peer->inflateSome(d);
        },
        [peer](std::string d) { return peer->deflateSome(d); });
    c->resetParser();
    EXPECT_EQ(c->readStreamHeader()->name(), "stream:stream");
    c->sendStreamHeader();
    c->sendFeatures(
        "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
        "<mechanism>PLAIN</mechanism></mechanisms>");
    ASSERT_TRUE(c->serveSasl("alice", "secret"));
    c->serveBind(NegotiationOptions{});
    ASSERT_TRUE(events->waitFor("login:ok"));
    c->readElementNamed("presence");

    // Compressed bytes split at arbitrary points still make whole stanzas.
    std::string stanzas;
    for (int i = 0; i < 20; ++i) {
        stanzas += "<message from='bob@localhost/pc' type='chat' id='z" + std::to_string(i) +
                   "'><body>" + std::string(static_cast<std::size_t>(37 * i), 'q') +
                   "</body></message>";
    }
    c->setTransforms(
        [peer, &wireIn](std::string d) {
            wireIn += d.size();
            return peer->inflateSome(d);
        },
        nullptr);
    std::string wire = peer->deflateSome(stanzas);
    std::size_t half = wire.size() / 2;
    c->sendSplit(wire.substr(0, 5), 1);
    c->sendSplit(wire.substr(5, half - 5), 7);
    c->sendSplit(wire.substr(half), 300);
    ASSERT_TRUE(events->waitFor("message", 20));
    EXPECT_EQ(events->messages[19]->chatId(), "z19");
    // Every message is answered once stored; read the answers so the sent count is complete.
    for (const auto& m : events->messages) manager->answerReceived(m->answerTo(), m->chatId());
    for (int i = 0; i < 20; ++i) c->readElementNamed("message");
    settle();
    EXPECT_EQ(manager->numberOfBytesReceived(), c->bytesWritten());
    EXPECT_GT(manager->numberOfBytesReceived(), plainOut);
    EXPECT_EQ(manager->numberOfBytesSent(), plainIn + wireIn);
    EXPECT_LT(manager->numberOfBytesReceived() - plainOut, stanzas.size() / 2);

    // A frame that does not inflate ends the connection with an error: the session reconnects
    // rather than stay deaf to every later stanza.
    c->sendSplit(std::string("\xff\xfe\xfd\xfc corrupt frame", 18), 18);
    waitUntilDisconnected();
    EXPECT_TRUE(manager->isDisconnected());
    EXPECT_EQ(manager->loginState(), XMPPLoginStateReconnecting);

    // The next connection starts uncompressed.
    manager->teardownStream();
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    auto c2 = server.accept();
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->readStreamHeader()->name(), "stream:stream");
}

}  // namespace
