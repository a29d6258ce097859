// Contacts end to end on the devstack's Prosody: the agent works through the process's chat
// manager, the customer is a second session; later the chat manager logs in as the customer to
// see the other side.
#include <gtest/gtest.h>

#include <algorithm>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/NetworkChecks.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "100232";
constexpr const char* kReason = "我想看看东区的房子";

// The customer's session events, with its contact events among them.
class CustomerEvents : public xmppmanager_testing::Events {
  public:
    void xmppDidAcceptedByBuddy(XMPPManager&, const std::string& user) override {
        put("accepted|" + user);
    }

  private:
    void put(const std::string& ev) {
        {
            std::lock_guard l(m);
            ++counts[ev];
            order_.push_back(ev);
        }
        cv.notify_all();
    }
};

// The chat manager's contact callbacks.
class ContactRecorder : public TLChatManagerDelegate {
  public:
    void didReceiveBuddyRequest(const std::string& username, const std::string& message) override {
        std::lock_guard l(mutex);
        requests.push_back(username + "|" + message);
    }
    bool hasRequest(const std::string& text) {
        std::lock_guard l(mutex);
        return std::find(requests.begin(), requests.end(), text) != requests.end();
    }
    std::mutex mutex;
    std::vector<std::string> requests;
};

class ContactsThroughProsodyTest : public ChatStackTest {
  protected:
    // The synchronous contact calls these tests make wait for the chat server on the test's
    // thread, the caller's own thread they are made for; the window never makes them (its
    // programs' tests check that).
    platform::dispatch::netcheck::AllowedOnMain callersOwnThread_;

    void SetUp() override {
        ChatStackTest::SetUp();
        if (chat) chat->addDelegate(contacts, events);
    }
    void TearDown() override {
        if (customer) customer->teardownStream();
        if (chat) {
            chat->removeDelegate(contacts.get());
            chat->setAutoFetchBuddyList(false);
        }
        ChatStackTest::TearDown();
    }

    static std::string address(const std::string& user) {
        return std::string(kAppkey) + "_" + user + "@" + stack_->prosody().domain();
    }

    void loginCustomer() {
        customer = loginSession(kCustomer, customerEvents);
        ASSERT_TRUE(customer);
    }

    // A one-to-one text from the customer, in the body format the agent's client reads.
    void customerSays(const std::string& id, const std::string& text) {
        auto c = std::make_shared<XMPPChatdata>();
        c->setToJid(address(kAgent));
        c->setChatId(id);
        Json body = {{"from", kCustomer},
                     {"to", kAgent},
                     {"bodies", Json::array({Json{{"type", "txt"}, {"msg", text}}})}};
        c->setRawMessage(body.dump());
        ASSERT_TRUE(customer->sendMessage(c));
    }
    // Under the recorder's lock (its waits hold it).
    bool agentReceivedLocked(const std::string& text) {
        return std::any_of(recorder->received.begin(), recorder->received.end(),
                           [&](const auto& m) { return textOf(*m) == text; });
    }

    // "user:followState" of each listed contact, from the chat manager or from the store.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& b : chat->buddyList())
            out.push_back(b->username() + ":" + std::to_string(b->followState()));
        return out;
    }
    static std::vector<std::string> stored(const std::string& account, bool blocked) {
        auto db = TLDBManager::sharedInstance();
        auto list = blocked ? db->loadBlacklistFromDBForAccount(account)
                            : db->loadBuddysForAccount(account);
        std::vector<std::string> out;
        for (const auto& b : list)
            out.push_back(b->username() + ":" + std::to_string(b->followState()));
        return out;
    }
    // Polls what the server's answers make true (real clock, bounded).
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::unique_ptr<XMPPManager> customer;
    std::shared_ptr<CustomerEvents> customerEvents = std::make_shared<CustomerEvents>();
    std::shared_ptr<ContactRecorder> contacts = std::make_shared<ContactRecorder>();
};

// The customer asks the agent with a reason; the agent accepts, and both sides list each other
// through the chat manager and in the store. The agent's block stops the customer's messages
// until it is lifted.
TEST_F(ContactsThroughProsodyTest, ARequestWithAReasonIsAcceptedOnBothSidesAndABlockStopsMessages) {
    chat->setAutoFetchBuddyList(true);
    ASSERT_EQ(login(kAgent), nullptr);
    loginCustomer();
    auto fetched = customer->fetchBuddyList();
    ASSERT_TRUE(!fetched || fetched->errorCode() == 1035);

    ASSERT_TRUE(customer->addBuddy(address(kAgent), kReason));
    ASSERT_TRUE(eventually([&] { return contacts->hasRequest(std::string(kCustomer) + "|" + kReason); }));
    TLErrorPtr error;
    ASSERT_TRUE(chat->acceptBuddyRequest(kCustomer, &error));
    // The customer asked first: its side approves the agent's own request by itself.
    ASSERT_TRUE(customerEvents->waitFor("accepted|" + address(kAgent)));
    const std::vector<std::string> customerListed{std::string(kCustomer) + ":3"};
    EXPECT_TRUE(eventually([&] {
        return listed() == customerListed && stored(kAgent, false) == customerListed;
    })) << (listed().empty() ? "(none)" : listed().front());

    ASSERT_EQ(chat->blockBuddy(kCustomer, TLBuddyBlockRelationshipBoth), nullptr);
    ASSERT_TRUE(eventually([&] {
        return chat->blockedList() == std::vector<std::string>{kCustomer} && listed().empty() &&
               stored(kAgent, true) == std::vector<std::string>{std::string(kCustomer) + ":0"};
    }));
    customerSays("while-blocked", "还在吗");
    // The server refuses the stanza for the blocking side.
    ASSERT_TRUE(customerEvents->waitFor("failure"));
    EXPECT_FALSE(recorder->waitFor([&] { return agentReceivedLocked("还在吗"); }, 300ms));

    ASSERT_EQ(chat->unblockBuddy(kCustomer), nullptr);
    ASSERT_TRUE(eventually([&] {
        auto blocked = chat->blockedList();
        return (!blocked || blocked->empty()) && stored(kAgent, true).empty() &&
               listed() == customerListed;
    }));
    customerSays("after", "我到了");
    ASSERT_TRUE(recorder->waitFor([&] { return agentReceivedLocked("我到了"); }));
    {
        // The refused message does not come later either.
        std::lock_guard l(recorder->mutex);
        EXPECT_FALSE(agentReceivedLocked("还在吗"));
    }

    // The other side, through the chat manager logged in as the customer.
    auto done = std::make_shared<Latch<TLErrorPtr>>();
    chat->asyncLogoffWithCompletion(
        [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
    ASSERT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
    customer->teardownStream();
    customer.reset();
    ASSERT_EQ(login(kCustomer), nullptr);
    const std::vector<std::string> agentListed{std::string(kAgent) + ":3"};
    EXPECT_TRUE(eventually([&] {
        return listed() == agentListed && stored(kCustomer, false) == agentListed;
    }));
}

}  // namespace
}  // namespace chate2e
