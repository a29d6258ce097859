// The session against the devstack's XMPP server: TLS from its local authority, the seed
// accounts, the server's acknowledgements, receipts and a server restart.
#include <gtest/gtest.h>

#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"

namespace {

using namespace xmppmanager_testing;

constexpr const char* kAgentPassword = "907382";

class XMPPManagerProsodyTest : public ::testing::Test {
  public:
    struct Client {
        std::unique_ptr<XMPPManager> manager;
        std::shared_ptr<Events> events = std::make_shared<Events>();
        std::string jid;
    };

    void SetUp() override {
        if (!ProsodyStack::available()) GTEST_SKIP() << "prosody is not installed";
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        prosody = std::make_unique<ProsodyStack>(PROSODY_STACK_SCRIPT, home.path() / "prosody");
        ASSERT_TRUE(prosody->start());
        config = prosody->clientConfig(home.path(), "phone");
        ASSERT_TRUE(config);
        db = TLDBManager::openAt(home.path() / "outbox.sqlite");
    }
    void TearDown() override {
        for (auto* c : {&alice, &bob}) {
            if (c->manager) c->manager->teardownStream();
        }
        clock->settle();
    }

    void login(Client& c, const std::string& user) {
        c.manager = XMPPManager::createIsolated(config);
        c.manager->setStreamSecurity({prosody->caFile(), false});
        c.manager->setDBManager(db);
        c.manager->addDelegate(c.events, queue);
        c.jid = user + "@" + prosody->domain();
        TLErrorPtr err;
        ASSERT_TRUE(c.manager->loginWithJid(c.jid, kAgentPassword, &err));
        ASSERT_TRUE(c.events->waitFor("login:ok")) << "login of " << user;
    }

    std::shared_ptr<XMPPChatdata> chat(const std::string& id, const Client& to) {
        auto c = std::make_shared<XMPPChatdata>();
        c->setToJid(to.jid);
        c->setChatId(id);
        c->setRawMessage("{\"type\":\"txt\",\"msg\":\"" + id + "\"}");
        return c;
    }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::unique_ptr<ProsodyStack> prosody;
    TLSDKConfigInfoPtr config;
    std::shared_ptr<TLDBManager> db;
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.prosody.events");
    Client alice, bob;
};

TEST_F(XMPPManagerProsodyTest, TwoAccountsLogInOverTlsAndChatWithAcknowledgementsAndReceipts) {
    login(alice, "100231");
    login(bob, "100232");
    EXPECT_TRUE(alice.manager->xmppStream()->isSecure());
    EXPECT_TRUE(bob.manager->xmppStream()->isSecure());

    ASSERT_TRUE(alice.manager->sendMessage(chat("c-1", bob)));
    ASSERT_TRUE(alice.events->waitFor("ack"));
    EXPECT_EQ(alice.events->receipts.back()->chatId(), "c-1");
    ASSERT_TRUE(bob.events->waitFor("message"));
    auto got = bob.events->messages.back();
    EXPECT_EQ(got->chatId(), "c-1");
    EXPECT_EQ(got->fromJid(), alice.jid);
    EXPECT_EQ(got->rawMessage(), "{\"type\":\"txt\",\"msg\":\"c-1\"}");

    XMPPReceiptResp receipt;
    receipt.setToJid(alice.jid);
    receipt.setChatId("c-1");
    bob.manager->sendDelivered(receipt);
    bob.manager->sendAck(receipt);
    ASSERT_TRUE(alice.events->waitFor("delivered"));
    ASSERT_TRUE(alice.events->waitFor("read"));
    EXPECT_EQ(alice.events->receipts.back()->chatId(), "c-1");
    EXPECT_EQ(alice.events->receipts.back()->fromJid(), bob.jid);
    // Receipts are no chat messages: the server acknowledges none of them.
    clock->settle();
    EXPECT_EQ(bob.events->count("ack"), 0);
}

TEST_F(XMPPManagerProsodyTest, ServerRestartReconnectsOnItsOwnAndLosesNothingQueued) {
    login(alice, "100231");
    login(bob, "100232");

    prosody->stop(/*kill=*/true);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!alice.manager->isDisconnected() || !bob.manager->isDisconnected()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    clock->settle();
    ASSERT_EQ(alice.manager->loginState(), XMPPLoginStateReconnecting);
    EXPECT_FALSE(alice.manager->sendMessage(chat("q-1", bob)));
    EXPECT_FALSE(alice.manager->sendMessage(chat("q-2", bob)));

    // The first attempts find no server; the module keeps trying.
    clock->advance(2s);
    ASSERT_TRUE(prosody->start());
    // An attempt is a real login under a time-out on the virtual clock: the clock moves on to the
    // next attempt only while a client has none running, never under a login in flight (on a
    // loaded machine a login outlasts any fixed real wait, and a step would end it).
    const auto waiting = [](const Client& c) {
        return c.events->count("didReconnect") == 0 && c.manager->isDisconnected();
    };
    deadline = std::chrono::steady_clock::now() + 60s;
    while ((alice.events->count("didReconnect") == 0 || bob.events->count("didReconnect") == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        if (waiting(alice) || waiting(bob)) clock->advance(20s);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(alice.events->waitFor("didReconnect"));
    ASSERT_TRUE(bob.events->waitFor("didReconnect"));
    ASSERT_TRUE(alice.events->waitFor("ack", 2));
    ASSERT_TRUE(bob.events->waitFor("message", 2));
    EXPECT_EQ(bob.events->messages[0]->chatId(), "q-1");
    EXPECT_EQ(bob.events->messages[1]->chatId(), "q-2");
    EXPECT_TRUE(db->loadXMPPChatdatasForAccount(alice.jid)->empty());
}

}  // namespace
