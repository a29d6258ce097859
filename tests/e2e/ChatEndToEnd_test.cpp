// The chat manager for real against the devstack: Prosody with the service's acknowledgement
// module, the devserver's token service, and devpeer as the customer or the lead sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "bench/support/RawXmppClient.h"
#include "im/core/TLErrorCodes.h"
#include "im/store/FullDiskVfs.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessage+TLCategory.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/foundation/Paths.h"
#include "platform/xmpp/Transport.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

// A customer whose agent in the seed is 100231, and two more customers.
constexpr const char* kCustomer = "fcwtl13813800100";
constexpr const char* kOtherCustomer = "fcwtl13813800174";

class ChatEndToEndTest : public ChatStackTest {
  protected:
    std::shared_ptr<Latch<SendOutcome>> sendTexts(const std::string& to,
                                                  const std::vector<std::string>& texts) {
        auto outcomes = std::make_shared<Latch<SendOutcome>>();
        for (const auto& t : texts) {
            chat->asyncSendMessage(
                textMessage(to, t), nullptr, nullptr, std::nullopt,
                [outcomes](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& e) {
                    outcomes->put({m, e});
                },
                events);
        }
        return outcomes;
    }

    // The customer kCustomer online on a client of its own.
    std::unique_ptr<bench::RawXmppClient> customerOnline() {
        platform::dispatch::netcheck::AllowedOnMain customersOwn;
        auto& server = stack_->prosody();
        auto raw = std::make_unique<bench::RawXmppClient>(
            server.port(), server.domain(), server.caFile(),
            std::string(kAppkey) + "_" + kCustomer, "hb-customer");
        raw->sendPresence();
        return raw;
    }

    std::vector<TLMessageRow> storedWith(const std::string& chatter) {
        auto rows = TLDBManager::sharedInstance()->loadMessagesOfChatter(
            chatter, TLChatManager::accountName());
        return rows.value_or(std::vector<TLMessageRow>{});
    }

};

TEST_F(ChatEndToEndTest, TwoAccountsChatAndMessagesEndDeliveredWithReceipts) {
    ASSERT_EQ(login("100231"), nullptr);
    DevPeer customer({"customer", "--as", kCustomer, "--to", "100231", "--answer"}, *stack_);
    // The customer's greeting shows that both ends reach each other.
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->received.empty(); }));
    EXPECT_EQ(recorder->received.front()->from(), kCustomer);

    const std::vector<std::string> texts = {"您好，房子还在吗？", "second", "third"};
    auto outcomes = sendTexts(kCustomer, texts);
    ASSERT_TRUE(outcomes->waitCount(texts.size()));
    std::set<std::string> ids;
    for (const auto& o : outcomes->snapshot()) {
        EXPECT_EQ(o.error, nullptr) << o.error->description();
        EXPECT_EQ(o.message->deliveryState(), TLMessageDeliveryStateDelivered);
        ids.insert(o.message->messageId());
    }
    // The customer confirms each message, and answers each one.
    ASSERT_TRUE(recorder->waitFor([&] {
        std::set<std::string> confirmed(recorder->deliveredReceipts.begin(),
                                        recorder->deliveredReceipts.end());
        return std::includes(confirmed.begin(), confirmed.end(), ids.begin(), ids.end());
    }));
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->received.size() >= 1 + texts.size(); }));
    std::multiset<std::string> answers;
    for (size_t i = 1; i < recorder->received.size(); ++i) {
        EXPECT_EQ(recorder->received[i]->from(), kCustomer);
        answers.insert(textOf(*recorder->received[i]));
    }
    for (const auto& t : texts) EXPECT_EQ(answers.count("收到：" + t), 1u) << t;

    // The store holds each sent message once, delivered.
    (*clock_)->settle();
    int sentRows = 0;
    for (const auto& row : storedWith(kCustomer)) {
        if (!ids.count(row.messageId)) continue;
        ++sentRows;
        EXPECT_EQ(row.deliveryState.value_or(-1), TLMessageDeliveryStateDelivered);
    }
    EXPECT_EQ(sentRows, static_cast<int>(texts.size()));
}

TEST_F(ChatEndToEndTest, MessagesForAnOfflineAgentArriveAsOneBatchAtLogin) {
    const std::vector<std::string> texts = {"one", "two", "three"};
    for (const auto& t : texts) {
        DevPeer customer({"customer", "--as", kOtherCustomer, "--to", "100232", "--say", t},
                         *stack_);
        ASSERT_EQ(customer.exitStatus(), 0) << t;
    }
    ASSERT_EQ(login("100232"), nullptr);
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->received.size() >= texts.size(); }));
    // The batch closes after a quiet time on the dispatch clock.
    (*clock_)->settle();
    (*clock_)->advance(std::chrono::seconds(4));
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->offlineBatches.empty(); }));
    (*clock_)->advance(std::chrono::seconds(4));
    std::lock_guard l(recorder->mutex);
    EXPECT_EQ(recorder->willOffline, 1);
    ASSERT_EQ(recorder->offlineBatches.size(), 1u);
    std::vector<std::string> batch;
    for (const auto& m : recorder->offlineBatches.front()) {
        EXPECT_EQ(m->from(), kOtherCustomer);
        batch.push_back(textOf(*m));
    }
    EXPECT_EQ(batch, texts);
}

TEST_F(ChatEndToEndTest, AnOfflineBatchBeyondTheReadWindowIsStoredInOrderAndEachAnswered) {
    // More stanzas than the stream keeps in hand: reading waits on the store and on the answers.
    constexpr int kBlock = 500;
    constexpr int kBatch = 2 * platform::xmpp::Transport::kStanzasInHand + kBlock;
    const std::string sender = "fcwtl13813800137";
    auto& server = stack_->prosody();
    auto raw = [&] {
        platform::dispatch::netcheck::AllowedOnMain customersOwn;
        return bench::RawXmppClient(server.port(), server.domain(), server.caFile(),
                                    std::string(kAppkey) + "_" + sender, "hb-customer");
    }();
    const std::string to = std::string(kAppkey) + "_100233@" + server.domain();
    std::vector<std::string> ids;
    for (int sent = 0; sent < kBatch; sent += kBlock) {
        const std::string prefix = "w" + std::to_string(sent) + "-";
        raw.write(bench::rawChatStanzas(to, prefix, kBlock, sender));
        raw.readCount("urn:xmpp:receipts", kBlock);  // the server's acknowledgements
        for (int i = 0; i < kBlock; ++i) ids.push_back(prefix + std::to_string(i));
    }
    raw.sendPresence();  // online again, so that the delivery receipts reach the sender

    // Each message is answered to the server and, with delivery receipts on, to its sender.
    chat->enableDeliveryNotification();
    struct Off {
        std::shared_ptr<TLChatManager> chat;
        ~Off() { chat->disableDeliveryNotification(); }
    } off{chat};
    ASSERT_EQ(login("100233"), nullptr);
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->received.size() >= ids.size(); }));
    {
        std::lock_guard l(recorder->mutex);
        std::vector<std::string> got;
        for (const auto& m : recorder->received) {
            if (m->from() == sender) got.push_back(m->messageId());
        }
        EXPECT_EQ(got, ids);
    }
    raw.setReadTimeout(30);
    EXPECT_NO_THROW(raw.readCount("<delivery", kBatch));
    (*clock_)->settle();
    std::set<std::string> stored;
    for (const auto& row : storedWith(sender)) EXPECT_TRUE(stored.insert(row.messageId).second);
    EXPECT_EQ(stored, std::set<std::string>(ids.begin(), ids.end()));
}

// A customer's message that leaves its type out, or gives it as "normal", is a chat like any
// other: stored and shown, never only answered.
TEST_F(ChatEndToEndTest, MessagesWithoutTheChatTypeAreKeptAsChats) {
    ASSERT_EQ(login("100232"), nullptr);
    auto raw = customerOnline();
    const std::string to = std::string(kAppkey) + "_100232@" + stack_->prosody().domain();
    std::string stanzas = bench::rawChatStanzas(to, "untyped-", 2, kCustomer);
    const std::string chatType = " type='chat'";
    stanzas.erase(stanzas.find(chatType), chatType.size());
    stanzas.replace(stanzas.find(chatType), chatType.size(), " type='normal'");
    raw->write(stanzas);

    ASSERT_TRUE(recorder->waitFor([&] {
        return std::count_if(recorder->received.begin(), recorder->received.end(),
                             [](const auto& m) { return m->from() == kCustomer; }) >= 2;
    }));
    {
        std::lock_guard l(recorder->mutex);
        std::vector<std::string> texts;
        for (const auto& m : recorder->received) {
            if (m->from() != kCustomer) continue;
            EXPECT_FALSE(m->isGroup());
            texts.push_back(textOf(*m));
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"text 0", "text 1"}));
    }
    (*clock_)->settle();
    std::set<std::string> stored;
    for (const auto& row : storedWith(kCustomer)) stored.insert(row.messageId);
    EXPECT_TRUE(stored.count("untyped-0") && stored.count("untyped-1"));
}

// The server may deliver a message again (an answer it lost when it was killed); the store drops
// the copy even once it was opened again, as at the application's next start.
TEST_F(ChatEndToEndTest, AMessageDeliveredAgainAfterTheStoreWasReopenedIsDroppedAsACopy) {
    ASSERT_EQ(login("100232"), nullptr);
    const std::string to = std::string(kAppkey) + "_100232@" + stack_->prosody().domain();
    auto arrived = [&](const std::string& id) {
        return recorder->waitFor([&] {
            return std::any_of(recorder->received.begin(), recorder->received.end(),
                               [&](const auto& m) { return m->messageId() == id; });
        });
    };
    auto raw = customerOnline();
    raw->write(bench::rawChatStanzas(to, "again-", 1, kCustomer));
    ASSERT_TRUE(arrived("again-0"));
    (*clock_)->settle();
    auto done = std::make_shared<Latch<TLErrorPtr>>();
    chat->asyncLogoffWithCompletion(
        [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
    ASSERT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
    TLDBManager::resetSharedInstance();

    ASSERT_EQ(login("100232"), nullptr);
    // The copy goes out first, so once the next message is in, the copy has been handled.
    raw->write(bench::rawChatStanzas(to, "again-", 2, kCustomer));
    ASSERT_TRUE(arrived("again-1"));
    (*clock_)->settle();
    {
        std::lock_guard l(recorder->mutex);
        std::vector<std::string> ids;
        for (const auto& m : recorder->received) {
            if (m->from() == kCustomer) ids.push_back(m->messageId());
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"again-0", "again-1"}));
    }
    std::map<std::string, int> stored;
    for (const auto& row : storedWith(kCustomer)) ++stored[row.messageId];
    EXPECT_EQ(stored["again-0"], 1);
    EXPECT_EQ(stored["again-1"], 1);
}

// A customer's live message carrying a delay that names the server, as if the server had kept
// it, is dated at its arrival, not by the stamp the customer wrote.
TEST_F(ChatEndToEndTest, ADelayACustomerWritesInTheServersNameDatesNothing) {
    ASSERT_EQ(login("100232"), nullptr);
    auto raw = customerOnline();
    const std::string to = std::string(kAppkey) + "_100232@" + stack_->prosody().domain();
    std::string stanza = bench::rawChatStanzas(to, "stamped-", 1, kCustomer);
    stanza.insert(stanza.rfind("</message>"), "<delay xmlns='urn:xmpp:delay' from='" +
                                                  stack_->prosody().domain() +
                                                  "' stamp='1970-01-01T00:00:00Z'/>");
    const int64_t before = platform::dispatch::wallNowMilliseconds();
    raw->write(stanza);
    ASSERT_TRUE(recorder->waitFor([&] {
        return std::any_of(recorder->received.begin(), recorder->received.end(),
                           [](const auto& m) { return m->messageId() == "stamped-0"; });
    }));
    (*clock_)->settle();
    auto rows = storedWith(kCustomer);
    auto row = std::find_if(rows.begin(), rows.end(),
                            [](const TLMessageRow& r) { return r.messageId == "stamped-0"; });
    ASSERT_NE(row, rows.end());
    EXPECT_GE(row->timestamp, before);
}

TEST_F(ChatEndToEndTest, AFullDiskLosesNoReceivedMessage) {
    FullDiskVfs disk;
    // The store is opened again on the disk that fills up, and again as it was at the end.
    TLDBManager::resetSharedInstance();
    struct Reopen {
        ~Reopen() { TLDBManager::resetSharedInstance(); }
    } reopen;
    const std::string sender = "fcwtl13813800174";
    ASSERT_EQ(login("100233"), nullptr);
    disk.full = true;
    const std::vector<std::string> texts = {"full one", "full two", "full three"};
    for (const auto& t : texts) {
        DevPeer customer({"customer", "--as", sender, "--to", "100233", "--say", t}, *stack_);
        ASSERT_EQ(customer.exitStatus(), 0) << t;
    }
    // Nothing could be stored: the delegates hear of it, and nothing is reported as received.
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->unsaved >= texts.size(); }));
    EXPECT_TRUE(recorder->received.empty());

    // Space comes back; the server, never answered, delivers them again at the next login.
    disk.full = false;
    auto done = std::make_shared<Latch<TLErrorPtr>>();
    chat->asyncLogoffWithCompletion(
        [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
    ASSERT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
    ASSERT_EQ(login("100233"), nullptr);
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->received.size() >= texts.size(); }));
    (*clock_)->settle();
    {
        std::lock_guard l(recorder->mutex);
        std::multiset<std::string> got;
        for (const auto& m : recorder->received) got.insert(textOf(*m));
        for (const auto& t : texts) EXPECT_EQ(got.count(t), 1u) << t;
    }
    std::map<std::string, int> stored;
    for (const auto& row : storedWith(sender)) ++stored[row.messageId];
    EXPECT_EQ(stored.size(), texts.size());
    for (const auto& [id, n] : stored) EXPECT_EQ(n, 1) << id;
}

TEST_F(ChatEndToEndTest, LeadFromTheSystemAccountReachesTheDelegateWithItsRequireId) {
    ASSERT_EQ(login("100233"), nullptr);
    DevPeer lead({"lead", "--to", "100233", "--lead", "5004"}, *stack_);
    ASSERT_EQ(lead.exitStatus(), 0);
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->received.empty(); }));
    auto m = recorder->received.front();
    EXPECT_EQ(m->from(), "hbkmsg");
    EXPECT_EQ(m->ext()["requireId"], "5004");
    Json card = Json::parse(textOf(*m), nullptr, false);
    ASSERT_TRUE(card.is_object()) << textOf(*m);
    EXPECT_EQ(card["username"], "fcwtl13813800174");
}

TEST_F(ChatEndToEndTest, ServerRestartDuringABurstEndsEveryMessageOnceDeliveredOrFailed) {
    ASSERT_EQ(login("100231"), nullptr);
    std::vector<std::string> texts;
    for (int i = 0; i < 30; ++i) texts.push_back("burst " + std::to_string(i));
    auto outcomes = sendTexts(kOtherCustomer, texts);
    // Cut the server off mid-burst, with no chance to close the streams.
    outcomes->waitCount(3);
    stack_->prosody().stop(true);
    ASSERT_TRUE(stack_->prosody().start());
    // Reconnection, re-sends and the acknowledgement time-out all run on the dispatch clock.
    ASSERT_TRUE(advanceUntil([&] { return outcomes->waitCount(texts.size(), 50ms); },
                             std::chrono::seconds(5)));

    std::set<std::string> ids;
    int delivered = 0;
    for (const auto& o : outcomes->snapshot()) {
        ids.insert(o.message->messageId());
        if (o.error) {
            EXPECT_EQ(o.message->deliveryState(), TLMessageDeliveryStateFailed);
            EXPECT_NE(o.error->errorCode(), 0u);
        } else {
            EXPECT_EQ(o.message->deliveryState(), TLMessageDeliveryStateDelivered);
            ++delivered;
        }
    }
    EXPECT_EQ(ids.size(), texts.size()) << "a completion ran twice";
    EXPECT_GT(delivered, 0);
    (*clock_)->settle();
    std::map<std::string, int> stored;
    for (const auto& row : storedWith(kOtherCustomer)) ++stored[row.messageId];
    for (const auto& id : ids) EXPECT_EQ(stored[id], 1) << id;
    std::cout << "[ burst ] delivered " << delivered << " of " << texts.size() << "\n";
}

}  // namespace
}  // namespace chate2e
