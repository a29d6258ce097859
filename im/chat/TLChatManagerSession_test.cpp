// The chat manager over the real session manager, against the scripted XMPP server: the login,
// a send acknowledged by the server and a received message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManagerTestSupport.h"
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

}  // namespace
