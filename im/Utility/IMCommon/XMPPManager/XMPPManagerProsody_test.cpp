// The session against the devstack's XMPP server: TLS from its local authority, the seed
// accounts, the server's acknowledgements, receipts and a server restart.
#include <gtest/gtest.h>

#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"

namespace {

using namespace xmppmanager_testing;

constexpr const char* kAgentPassword = "907382";

// The contact events, as "kind|user|detail" texts.
class ContactEvents : public Events {
  public:
    void xmppDidReceiveBuddyRequest(XMPPManager&, const std::string& user,
                                    const std::optional<std::string>& message) override {
        put("request|" + user + "|" + message.value_or("(none)"));
    }
    void xmppDidAcceptedByBuddy(XMPPManager&, const std::string& user) override {
        put("accepted|" + user);
    }
    bool waitForContact(const std::string& text) {
        std::unique_lock l(contactMutex);
        contactCv.wait(l, [&] {
            return std::find(contacts.begin(), contacts.end(), text) != contacts.end();
        });
        return true;
    }

  private:
    void put(const std::string& text) {
        {
            std::lock_guard l(contactMutex);
            contacts.push_back(text);
        }
        contactCv.notify_all();
    }
    std::mutex contactMutex;
    std::condition_variable contactCv;
    std::vector<std::string> contacts;
};

// Polls, with no bound, a condition that the server's answers make true; answers true.
bool eventually(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
}

class XMPPManagerProsodyTest : public ::testing::Test {
  public:
    struct Client {
        std::unique_ptr<XMPPManager> manager;
        std::shared_ptr<ContactEvents> events = std::make_shared<ContactEvents>();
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
    while (!alice.manager->isDisconnected() || !bob.manager->isDisconnected())
        std::this_thread::sleep_for(10ms);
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
    while (alice.events->count("didReconnect") == 0 || bob.events->count("didReconnect") == 0) {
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

// A friend request with its text is accepted and both rosters show the other side; a block
// stops the other side's messages until it is lifted.
TEST_F(XMPPManagerProsodyTest, ABuddyRequestIsAcceptedOnBothSidesAndABlockStopsMessages) {
    login(alice, "100231");
    login(bob, "100232");
    for (auto* c : {&alice, &bob}) {
        auto e = c->manager->fetchBuddyList();
        ASSERT_TRUE(!e || e->errorCode() == 1035) << e->description();
    }
    ASSERT_TRUE(alice.manager->addBuddy(bob.jid, "我是东区的经纪人"));
    ASSERT_TRUE(bob.events->waitForContact("request|" + alice.jid + "|我是东区的经纪人"));
    ASSERT_TRUE(bob.manager->acceptBuddyRequest(alice.jid, true));
    // Alice asked first, so her side approves bob's own request by itself.
    ASSERT_TRUE(alice.events->waitForContact("accepted|" + bob.jid));
    auto lists = [](const Client& c, const std::string& jid) {
        for (const auto& b : c.manager->buddyList()) {
            if (b->jid == jid && b->subscriptionState == 3) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return lists(alice, bob.jid) && lists(bob, alice.jid); }));

    ASSERT_EQ(alice.manager->blockBuddy(bob.jid, "both"), nullptr);
    ASSERT_TRUE(eventually([&] {
        auto blocked = alice.manager->blockedBuddyJIDs();
        return blocked && blocked->size() == 1 && blocked->front() == bob.jid;
    }));
    ASSERT_TRUE(bob.manager->sendMessage(chat("while-blocked", alice)));
    // The server refuses the stanza for the blocking side.
    ASSERT_TRUE(bob.events->waitFor("failure"));

    ASSERT_EQ(alice.manager->unblockBuddy(bob.jid), nullptr);
    ASSERT_TRUE(eventually([&] {
        auto blocked = alice.manager->blockedBuddyJIDs();
        // Without entries the server keeps no list at all.
        return !blocked || blocked->empty();
    }));
    // Bob's messages reach alice in order: by the later one, the blocked one came or never will.
    ASSERT_TRUE(bob.manager->sendMessage(chat("after", alice)));
    ASSERT_TRUE(alice.events->waitFor("message"));
    std::lock_guard l(alice.events->m);
    ASSERT_EQ(alice.events->messages.size(), 1u);
    EXPECT_EQ(alice.events->messages.front()->chatId(), "after");
}

}  // namespace
