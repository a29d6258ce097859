// The chat manager over the real session manager, against the scripted XMPP server: the login,
// a send acknowledged by the server and a received message, and the rooms a login enters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/xmpp/Stanza.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace {

using namespace chattest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::NegotiationOptions;
using testsupport::ScriptedConnection;
using testsupport::ScriptedXmppServer;

class ChatOverSessionTest : public ::testing::Test {
  public:
    void SetUp() override {
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        TLDBManager::resetSharedInstance();
        TLMessagePool::clearPool();
        Json info = {{"TALVANE_CHAT_DOMAIN", "localhost"},
                     {"TALVANE_CHAT_ADDRESS", "127.0.0.1"},
                     {"TALVANE_CHAT_PORT", server.port()},
                     {"TALVANE_USING_SSL", true},
                     {"TALVANE_GROUP_DOMAIN", "conference.localhost"},
                     {"TALVANE_LOGIN_RESOURCE", "phone"}};
        fs::path root = home.path() / "Resources";
        fs::create_directories(root);
        std::ofstream(root / "Info.json") << info.dump();
        platform::foundation::Bundle bundle(root);
        auto config = std::make_shared<TLSDKConfigInfo>(bundle);
        config->setAppkey(std::string("org#app"));
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        session = XMPPManager::createIsolated(config);
        session->setStreamSecurity({server.caCert().string(), false});
        TLGroupContext::setXMPPManager(session.get());

        TLChatManager::Environment env;
        env.session = std::make_shared<TLXMPPManagerSession>(*session);
        env.network = std::make_shared<FakeNetwork>();
        env.push = std::make_shared<FakePush>();
        env.updateToken = [](TLErrorPtr*) {
            return std::optional<Json>(Json{{"access_token", "t"}});
        };
        env.addMessageToDownloadQueue = [](const std::shared_ptr<TLMessage>&) {};
        manager = TLChatManager::create(std::move(env));
        manager->addDelegate(recorder, std::nullopt);
    }
    void TearDown() override {
        session->teardownStream();
        clock->settle();
        manager.reset();
        TLGroupContext::setXMPPManager(nullptr);
        TLConversationInternal::setAccountNameProvider(nullptr);
        TLConversationInternal::setDefaultDelegate(nullptr);
        TLMessage::setLoginUserNameProvider(nullptr);
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        TLDBManager::resetSharedInstance();
        TLMessagePool::clearPool();
    }

    // Logs "me" in; the server side negotiates as the account's address.
    std::unique_ptr<ScriptedConnection> login() {
        std::optional<Json> info;
        TLErrorPtr error;
        std::thread t([&] { info = manager->loginWithUsername("me", "secret", &error); });
        auto c = server.accept();
        EXPECT_TRUE(c);
        if (c) {
            NegotiationOptions o;
            o.user = "org#app_me";
            EXPECT_TRUE(c->negotiate(o));
            EXPECT_TRUE(c->readElementNamed("presence"));
        }
        t.join();
        EXPECT_TRUE(info) << (error ? error->description() : "");
        clock->settle();
        return c;
    }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    ScriptedXmppServer server{home.path() / "pki"};
    std::unique_ptr<XMPPManager> session;
    std::shared_ptr<TLChatManager> manager;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(ChatOverSessionTest, LogsInSendsAndReceives) {
    auto c = login();
    ASSERT_TRUE(c);
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_EQ(TLChatManager::accountName(), "me");

    auto message = TLMessage::initWithReceiver(
        "bob", {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("hi"))});
    std::optional<TLErrorPtr> outcome;
    manager->asyncSendMessage(
        message, nullptr, nullptr, std::nullopt,
        [&](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) { outcome = e; }, std::nullopt);
    auto stanza = c->readElementNamed("message");
    ASSERT_TRUE(stanza);
    EXPECT_EQ(stanza->attributeOr("to"), "org#app_bob@localhost");
    EXPECT_EQ(stanza->attributeOr("id"), message->messageId());
    // The server acknowledges the message it took.
    c->send("<message from='localhost' id='ack1'><received xmlns='urn:xmpp:receipts'>" +
            message->messageId() + "</received><body>" + message->messageId() +
            "</body></message>");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);

    c->send(
        "<message from='org#app_bob@localhost/pc' to='org#app_me@localhost/phone' type='chat' "
        "id='in-1'><body>{\"from\":\"bob\",\"to\":\"me\",\"bodies\":[{\"type\":\"txt\","
        "\"msg\":\"hello\"}]}</body></message>");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return recorder->count("receive"); }));
    auto received = recorder->received.at(0);
    EXPECT_EQ(received->from(), "bob");
    EXPECT_EQ(received->messageId(), "in-1");
    auto text =
        std::dynamic_pointer_cast<TLChatText>(received->messageBodies().at(0)->chatObject());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "hello");
    ASSERT_TRUE(manager->conversationForChatter("bob"));
    EXPECT_EQ(manager->conversationForChatter("bob")->messages().size(), 2u);
}

// A service whose list of the account's rooms holds every public room: before a login enters a
// listed room, the room's owner, admin and member lists are asked from outside. Entered are the
// rooms whose lists name the account, and a room the account knew already whose lists are kept
// from it (a plain member may be refused them); another account's room gets no presence at all,
// and neither it nor a room that is gone is listed or stored.
TEST_F(ChatOverSessionTest, ALoginEntersOnlyTheRoomsTheAccountBelongsTo) {
    using platform::xmpp::ElementPtr;
    ASSERT_EQ(TLDBManager::sharedInstance()->saveGroups(
                  {TLGroup::initWithGroupId("known"), TLGroup::initWithGroupId("gone")}, "me"),
              2);
    const std::string me = "org#app_me@localhost";
    auto room = [](const std::string& id) { return "org#app_" + id + "@conference.localhost"; };
    const std::string forbidden =
        "<error type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
    // Each room's answer to a request for its list of `affiliation` (what follows the reply's
    // type), as a service that lists every public room gives it.
    struct Room {
        std::string id;
        std::function<std::string(const std::string& affiliation)> lists;
    };
    auto result = [](const std::string& items) {
        return "result'><query xmlns='http://jabber.org/protocol/muc#admin'>" + items + "</query>";
    };
    const Room rooms[] = {
        // Another account's room, whose lists only its owner and admins may read.
        {"theirs", [&](const std::string&) { return "error'>" + forbidden; }},
        // An open room that names others only.
        {"open",
         [&](const std::string& a) {
             return result(a == "owner" ? "<item affiliation='owner' jid='org#app_bob@localhost'/>"
                                        : "");
         }},
        // The account's own.
        {"mine",
         [&](const std::string& a) {
             return result(a == "owner" ? "<item affiliation='owner' jid='" + me + "'/>" : "");
         }},
        // Known from before, its lists kept from a plain member.
        {"known", [&](const std::string&) { return "error'>" + forbidden; }},
        // Gone since.
        {"gone",
         [&](const std::string&) {
             return std::string(
                 "error'><error type='cancel'><item-not-found "
                 "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>");
         }},
    };

    auto c = login();
    ASSERT_TRUE(c);
    std::map<std::string, int> presences;  // room -> presences the client sent it
    auto roomOf = [&](const ElementPtr& e) {
        auto to = platform::xmpp::Jid::parse(e->attributeOr("to"));
        return to ? to->bare() : std::string();
    };
    while (presences[room("mine")] == 0 || presences[room("known")] == 0) {
        auto e = c->readElement();
        ASSERT_TRUE(e) << "the login stopped short of entering its rooms";
        const std::string to = roomOf(e);
        if (platform::xmpp::stanza::isPresence(*e)) {
            ++presences[to];
            if (e->attributeOr("type") == "unavailable") continue;
            // Entered: as the owner, a member, without membership, or made anew.
            const std::string affiliation = to == room("mine")    ? "owner"
                                            : to == room("known") ? "member"
                                            : to == room("gone")  ? "owner"
                                                                  : "none";
            c->send("<presence from='" + to + "/me' to='" + me +
                    "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='" +
                    affiliation + "' role='participant'/>" +
                    (to == room("gone") ? "<status code='201'/>" : "") +
                    "<status code='110'/></x></presence>");
            continue;
        }
        if (!platform::xmpp::stanza::isIq(*e) || e->attributeOr("type") != "get") continue;
        const std::string head =
            "<iq from='" + to + "' to='" + me + "/phone' id='" + e->attributeOr("id") + "' type='";
        if (auto q = e->child("query", "http://jabber.org/protocol/disco#items");
            q && to == "conference.localhost" && q->attributeOr("node").empty()) {
            std::string items;
            for (const auto& r : rooms)
                items += "<item jid='" + room(r.id) + "' name='" + r.id + "'/>";
            c->send(head + "result'><query xmlns='http://jabber.org/protocol/disco#items'>" +
                    items + "</query></iq>");
        } else if (auto admin = e->child("query", mucns::kAdmin)) {
            auto item = admin->child("item");
            for (const auto& r : rooms) {
                if (room(r.id) == to && item) {
                    c->send(head + r.lists(item->attributeOr("affiliation")) + "</iq>");
                }
            }
        }
    }
    ASSERT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return manager->hasFetchedGroupList(); }));
    for (const char* id : {"theirs", "open", "gone"}) EXPECT_EQ(presences[room(id)], 0) << id;
    EXPECT_EQ(presences[room("mine")], 1);
    EXPECT_EQ(presences[room("known")], 1);
    std::set<std::string> listed, stored;
    for (const auto& g : manager->groupList()) listed.insert(g->groupId());
    for (const auto& g :
         TLDBManager::sharedInstance()->loadGroupsForAccount("me").value_or(TLGroupList{}))
        stored.insert(g->groupId());
    EXPECT_EQ(listed, (std::set<std::string>{"known", "mine"}));
    EXPECT_EQ(stored, (std::set<std::string>{"known", "mine"}));
}

}  // namespace
