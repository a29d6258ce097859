// The writers of a send's row that meet a send on its way: a removal between two hand-overs of
// one message, the store opened again or another account's session while it is sent, and the
// clock set back between a send and the log-in that resumes it.
#include <condition_variable>
#include <mutex>

#include "im/chat/TLChatManagerTestSupport.h"

using namespace chattest;
using namespace std::chrono_literals;

namespace {

class SendRowsTest : public ChatManagerTest {
  public:
    // A prepare callback held on the dispatch clock until released: the window's hand-over stays
    // between its row's store and its arrival at the send queue, while the process settles.
    struct HeldPrepare {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    TLChatManager::Completion held(const std::shared_ptr<HeldPrepare>& hold) {
        return [hold](const std::shared_ptr<TLMessage>&, const TLErrorPtr&) {
            std::unique_lock lock(hold->mutex);
            platform::dispatch::clock().waitUntil(lock, hold->changed,
                                                  platform::dispatch::TimePoint::max(),
                                                  [&] { return hold->released; });
        };
    }
    static TLChatManager::Completion noting(std::vector<std::string>& calls, std::string name) {
        return [&calls, name](const std::shared_ptr<TLMessage>&, const TLErrorPtr& error) {
            calls.push_back(error ? name + " failed" : name);
        };
    }
    void acknowledge(const std::string& id) {
        XMPPReceiptResp ack;
        ack.setChatId(id);
        onChatQueue([&] { manager_->handleMessageSendSuccess(ack); });
        settle();
    }
    void logOff() {
        manager_->asyncLogoff();
        ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
        advance(100ms);
        settle();
        ASSERT_FALSE(manager_->isLoggedIn());
    }
    size_t timesSent(const std::string& id) {
        std::lock_guard lock(session_->mutex);
        return std::count_if(session_->sent.begin(), session_->sent.end(),
                             [&](const auto& chat) { return chat->chatId() == id; });
    }
    std::optional<TLMessageDeliveryState> storedState(const std::string& id,
                                                      const std::string& account = kMe) {
        auto row = ownStore()->loadMessage(id, account);
        if (!row) return std::nullopt;
        return row->deliveryState ? static_cast<TLMessageDeliveryState>(*row->deliveryState)
                                  : TLMessageDeliveryStateDelivering;
    }
    // The message is nowhere: not stored, not among its chat's rows, not the newest of a listed
    // chat.
    void expectGone(const std::shared_ptr<TLMessage>& message) {
        EXPECT_FALSE(ownStore()->loadMessage(message->messageId(), kMe));
        auto rows = ownStore()->loadMessagesOfChatter(message->to(), kMe);
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) EXPECT_NE(row.messageId, message->messageId());
        for (const auto& c : manager_->conversations()) {
            auto latest = c->latestMessage();
            EXPECT_FALSE(latest && latest->messageId() == message->messageId()) << c->chatter();
        }
    }
};

struct Removal {
    const char* name;
    const char* chatter;
    std::function<void(TLChatManager&, const std::shared_ptr<TLMessage>&)> remove;
};

const std::vector<Removal>& removals() {
    static const std::vector<Removal> all = {
        {"a clear of the chat", "bob",
         [](TLChatManager& m, const std::shared_ptr<TLMessage>&) {
             EXPECT_EQ(allowedOnMain(m.conversationForChatter("bob"))->removeAllMessages(), 1u);
         }},
        {"a delete of the message", "bob",
         [](TLChatManager& m, const std::shared_ptr<TLMessage>& message) {
             EXPECT_TRUE(allowedOnMain(m.conversationForChatter("bob"))
                             ->removeMessage(message->messageId()));
         }},
        {"a group's end", "g1",
         [](TLChatManager& m, const std::shared_ptr<TLMessage>&) {
             EXPECT_TRUE(allowedOnMain(&m)->removeConversationByChatter("g1", true));
         }},
    };
    return all;
}

// The window hands a message over; the log-in's resume reads its row before the window's
// hand-over reaches the send queue, and the message is removed between the two. It goes out
// once, whether the resume's send had ended or was still waiting for its acknowledgement when
// the window's hand-over came; it is not written back, and the window's caller hears once.
TEST_F(SendRowsTest, ARemovalBetweenTwoHandOversOfAMessageKeepsItRemovedAndSentOnce) {
    for (const auto& removal : removals()) {
        for (const bool endedFirst : {true, false}) {
            SCOPED_TRACE(std::string(removal.name) +
                         (endedFirst ? ", the first send ended" : ", the first send on its way"));
            TearDown();
            SetUp();
            setAccount();
            session_->connected = true;
            session_->autoAck = endedFirst;
            auto message = textTo(removal.chatter, "hi");
            message->setIsGroup(std::string(removal.chatter) == "g1");
            auto hold = std::make_shared<HeldPrepare>();
            auto prepareQueue = platform::dispatch::Queue::serial("test.prepare");
            std::vector<std::string> calls;
            manager_->asyncSendMessage(message, nullptr, held(hold), prepareQueue,
                                       noting(calls, "done"), std::nullopt);
            settle();
            ASSERT_TRUE(ownStore()->loadMessage(message->messageId(), kMe));
            login();
            removal.remove(*manager_, message);
            EXPECT_FALSE(ownStore()->loadMessage(message->messageId(), kMe));
            hold->release();
            settle();
            if (!endedFirst) acknowledge(message->messageId());
            EXPECT_EQ(timesSent(message->messageId()), 1u);
            EXPECT_EQ(calls, (std::vector<std::string>{"done"}));
            EXPECT_EQ(manager_->sendsInProgress(), 0u);
            EXPECT_EQ(manager_->pendingAcknowledgements(), 0u);
            expectGone(message);
            // The next log-in finds nothing of it to send.
            logOff();
            login();
            EXPECT_EQ(timesSent(message->messageId()), 1u);
            expectGone(message);
        }
    }
}

// A removal while the window's send waits for the log-in (its row written), then the log-in's
// resume: the one send goes out, nothing is resumed, and its outcome writes no row back.
TEST_F(SendRowsTest, ARemovalBeforeTheLoginsResumeKeepsAWaitingSendRemoved) {
    for (const auto& removal : removals()) {
        SCOPED_TRACE(removal.name);
        TearDown();
        SetUp();
        // Logging in by itself: the send waits for the log-in.
        manager_->setIsAutoLoginEnabled(true);
        setAccount();
        session_->connected = false;
        session_->autoAck = false;
        auto message = textTo(removal.chatter, "hi");
        message->setIsGroup(std::string(removal.chatter) == "g1");
        std::vector<std::string> calls;
        manager_->asyncSendMessage(message, nullptr, nullptr, std::nullopt, noting(calls, "done"),
                                   std::nullopt);
        settle();
        ASSERT_EQ(manager_->sendsInProgress(), 1u);
        removal.remove(*manager_, message);
        // As the application logs in: the parked send hears of it.
        manager_->asyncLoginWithUsername(kMe, "secret");
        settle();
        ASSERT_TRUE(manager_->isLoggedIn());
        EXPECT_EQ(timesSent(message->messageId()), 1u);
        acknowledge(message->messageId());
        EXPECT_EQ(calls, (std::vector<std::string>{"done"}));
        EXPECT_EQ(manager_->sendsInProgress(), 0u);
        expectGone(message);
    }
}

// The store opened anew, or the session going to another account and back, while a send waits
// for its acknowledgement: the acknowledgement that comes afterwards settles the row of the
// account that sent it and no other, and the next log-in of that account sends nothing again.
TEST_F(SendRowsTest, AnAcknowledgementAfterTheStoreOrTheAccountChangedSettlesOnlyItsOwnRow) {
    struct Case {
        const char* name;
        std::function<void(SendRowsTest&)> meanwhile;
        // The sender's row once the acknowledgement came.
        TLMessageDeliveryState settled;
    };
    const std::vector<Case> cases = {
        {"the store opened anew", [](SendRowsTest&) { reopenStore(); },
         TLMessageDeliveryStateDelivered},
        {"a log-off and a log-in of another account",
         [](SendRowsTest& t) {
             t.logOff();
             t.login("other");
         },
         // The log-off ended the send; the late word of the server is not the new session's.
         TLMessageDeliveryStateFailed},
        {"a log-off, the store opened anew and a log-in of another account",
         [](SendRowsTest& t) {
             t.logOff();
             reopenStore();
             t.login("other");
         },
         TLMessageDeliveryStateFailed},
        {"a log-off and a log-in of the same account",
         [](SendRowsTest& t) {
             t.logOff();
             t.login();
         },
         TLMessageDeliveryStateDelivered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        login();
        session_->autoAck = false;
        // The other account has a row of the same id sent by it, and one sent to it.
        auto theirs = textTo("bob", "theirs");
        auto message = textTo("bob", "hi");
        theirs->setMessageId(message->messageId());
        theirs->setFrom("other");
        theirs->setDeliveryState(TLMessageDeliveryStateFailed);
        ASSERT_TRUE(ownStore()->saveMessage(theirs, "other"));
        std::vector<std::string> calls;
        manager_->asyncSendMessage(message, nullptr, nullptr, std::nullopt, noting(calls, "done"),
                                   std::nullopt);
        settle();
        ASSERT_EQ(manager_->pendingAcknowledgements(), 1u);
        c.meanwhile(*this);
        acknowledge(message->messageId());
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_EQ(storedState(message->messageId()), c.settled);
        EXPECT_EQ(storedState(message->messageId(), "other"), TLMessageDeliveryStateFailed);
        // At the sender's next log-in it is neither lost nor sent again.
        if (manager_->isLoggedIn()) logOff();
        login();
        EXPECT_EQ(timesSent(message->messageId()), 1u);
        EXPECT_EQ(storedState(message->messageId()), c.settled);
        auto rows = ownStore()->loadMessagesOfChatter("bob", kMe);
        ASSERT_TRUE(rows);
        EXPECT_EQ(std::count_if(rows->begin(), rows->end(),
                                [&](const auto& r) { return r.messageId == message->messageId(); }),
                  1);
    }
}

// Sends stamped by a clock set back between them, and left unsettled by a process that ended:
// the log-in's resume sends each once, in the order they were given.
TEST_F(SendRowsTest, TheResumeSendsInTheOrderGivenWhateverTheClockSaid) {
    setAccount();
    std::vector<std::string> given;
    for (int i = 0; i < 4; ++i) {
        auto message = textTo("bob", "m" + std::to_string(i));
        manager_->_preSendMessage(message);
        given.push_back(message->messageId());
        // An hour back after the first, then on a minute at a time.
        (*clock_)->setWallNow((*clock_)->wallNow() + (i == 0 ? -1h : 1min));
    }
    settle();
    TLMessagePool::clearPool();
    login();
    std::vector<std::string> sent;
    {
        std::lock_guard lock(session_->mutex);
        for (const auto& chat : session_->sent) sent.push_back(chat->chatId());
    }
    EXPECT_EQ(sent, given);
    for (const auto& id : given) EXPECT_EQ(storedState(id), TLMessageDeliveryStateDelivered);
}

}  // namespace
