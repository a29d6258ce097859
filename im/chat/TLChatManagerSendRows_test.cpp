// The writers of a send's row that meet a send on its way: a removal between two hand-overs of
// one message, the store opened again or another account's session while it is sent, and the
// clock set back between a send and the log-in that resumes it.
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "im/chat/TLChatManagerTestSupport.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/dispatch/testing/QueueHeld.h"

using namespace chattest;
using namespace std::chrono_literals;

namespace {

class SendRowsTest : public ChatManagerTest {
  public:
    // A prepare callback held on the dispatch clock until released: the window's hand-over stays
    // between its row's store and its arrival at the send queue, while the process settles.
    TLChatManager::Completion held(const std::shared_ptr<ClockGate>& hold) {
        return [hold](const std::shared_ptr<TLMessage>&, const TLErrorPtr&) {
            hold->waitUntil(platform::dispatch::TimePoint::max());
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
            auto hold = std::make_shared<ClockGate>();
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

// A message whose send failed (the session ended before its acknowledgement), then removed, and
// sent again from the window: its row is not written back, nothing more goes out, and the
// resend's caller hears it failed.
TEST_F(SendRowsTest, AResendOfARemovedMessageWritesNoRowBackAndSendsNothing) {
    for (const auto& removal : removals()) {
        SCOPED_TRACE(removal.name);
        TearDown();
        SetUp();
        login();
        session_->connected = true;
        session_->autoAck = false;
        auto message = textTo(removal.chatter, "hi");
        message->setIsGroup(std::string(removal.chatter) == "g1");
        std::vector<std::string> calls;
        manager_->asyncSendMessage(message, nullptr, nullptr, std::nullopt, noting(calls, "sent"),
                                   std::nullopt);
        settle();
        logOff();
        login();
        ASSERT_EQ(storedState(message->messageId()), TLMessageDeliveryStateFailed);
        removal.remove(*manager_, message);
        settle();
        manager_->asyncResendMessage(message, nullptr, nullptr, std::nullopt,
                                     noting(calls, "resent"), std::nullopt);
        settle();
        EXPECT_EQ(timesSent(message->messageId()), 1u);
        EXPECT_EQ(calls, (std::vector<std::string>{"sent failed", "resent failed"}));
        EXPECT_EQ(manager_->sendsInProgress(), 0u);
        expectGone(message);
        // Nor does the next log-in find it.
        logOff();
        login();
        EXPECT_EQ(timesSent(message->messageId()), 1u);
        expectGone(message);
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

// A send that makes its chat while the store is behind, its prepare step still running: its row
// is written (in one step with an earlier send's) before the new chat reads what the store holds
// of its chatter. The list and the chat screen show the sender's own record, whose state follows
// the send, and a delete takes it from the list.
TEST_F(SendRowsTest, ASendThatMakesItsChatIsShownByItsOwnRecord) {
    login();
    session_->connected = true;
    platform::dispatch::testing::QueueHeld store(TLDBManager::sharedInstance()->queue());
    std::vector<std::string> calls;
    manager_->asyncSendMessage(textTo("bob", "first"), nullptr, nullptr, std::nullopt,
                               noting(calls, "first"), std::nullopt);
    auto message = textTo("g1", "hi");
    message->setIsGroup(true);
    auto prepare = std::make_shared<ClockGate>();
    manager_->asyncSendMessage(message, nullptr, held(prepare),
                               platform::dispatch::Queue::serial("test.prepare"),
                               noting(calls, "done"), std::nullopt);
    store.release();
    settle();
    prepare->release();
    settle();
    ASSERT_EQ(calls, (std::vector<std::string>{"first", "done"}));
    ASSERT_EQ(storedState(message->messageId()), TLMessageDeliveryStateDelivered);
    auto conversation = manager_->conversationForChatter("g1");
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->latestMessage().get(), message.get());
    EXPECT_EQ(conversation->latestMessage()->deliveryState(), TLMessageDeliveryStateDelivered);
    auto shown = allowedOnMain(conversation)->loadNumbersOfMessages(10, INT64_MAX);
    ASSERT_TRUE(shown && shown->size() == 1);
    EXPECT_EQ(shown->front().get(), message.get());
    EXPECT_TRUE(allowedOnMain(conversation)->removeMessage(message->messageId()));
    expectGone(message);
}

// ---- the seeded run ----
//
// The log-in's resume (a log-off and a log-in), the window's sends and resends, the server's
// acknowledgements, removals (a message deleted, a chat cleared, the group's end) and time
// passing, in an order the seed decides on the seeded scheduler (platform/dispatch/testing/
// Scheduler.h): the threads of the chat manager and the store run one at a time, and each event
// lands between any two steps of the work under way. Every thread is a dispatch queue's (the
// session is a fake that answers on "chat_queue"), so the seed alone replays the same order.
//
// Checked at every event: no message went out more often than it was handed over (the window's
// sends and resends, and once for a row the last process left unsettled: the resume adds none),
// and no caller heard twice. Checked whenever all is quiet: a message gone from the store stays
// gone and a deleted one never comes back, the rows of the agent's messages and the conversation
// list agree, and nothing is still being sent once its time is up. At the end: every caller
// heard once.
//
// Each run takes the seeds that ever failed and kFreshSendRowsSeeds fresh ones;
// HB_SENDROWS_SEED=<seed> replays one, HB_SENDROWS_SEQUENCES=<n> draws n fresh ones.

using platform::dispatch::testing::Scheduler;

// Every seed that ever failed, run first each time, and what it found.
const std::vector<uint64_t> kFailedSendRowsSeeds = {
    // the resume sent again a message the window's hand-over then sent
    10489572035740541379ull,
    8878657225431423852ull,
    // a send prepared before the log-in named the account was stored under the account the
    // log-in named, with no sender: a second row of the message, which its delete left
    8192667573739746713ull,
    // a resend of a message the group's end had removed wrote its row back: stored, with the
    // group unlisted and its conversation row gone
    3177817441499276941ull,
    // seen with a send to the group while its end ran (they pass here in plain and TSan builds)
    11913770381127855386ull,
    6957198019588115247ull,
    // a message deleted soon after its send made its chat stayed that chat's newest: the new
    // chat's read of its stored newest message (its row written already, in one step with an
    // earlier send's) held a second record of it, which the delete, having found the first,
    // left in place
    12713259367494672053ull,
    13079578076048170474ull,
    // a chat first sent to while no account was named (a log-off over, the next log-in not in
    // yet) had no row; sent to again once the log-in named the account, its message was stored
    // and the log-in's load left the chat out of the list
    12496573510777868484ull,
    4421250670172325799ull,
    3474041328943725242ull,
};
constexpr int kFreshSendRowsSeeds = 12;
constexpr int kSendRowsEvents = 60;

class SendRowsRun {
  public:
    SendRowsRun(SendRowsTest& t, uint64_t seed) : t_(t), seed_(seed), random_(seed) {}

    void run() {
        // Rows the last process left being sent: the first log-in resumes them.
        t_.setAccount();
        for (const char* chatter : {"bob", "carol"}) {
            platform::dispatch::storecheck::AllowedOnMain setUp;
            auto c = TLConversation::create();
            c->setInternal(TLConversationInternal::initWithChatter(chatter, false));
            ASSERT_TRUE(ownStore()->saveConversation(c, ChatManagerTest::kMe));
            auto m = ChatManagerTest::textTo(chatter, "left");
            m->setFrom(ChatManagerTest::kMe);
            m->setDeliveryState(TLMessageDeliveryStateDelivering);
            ASSERT_TRUE(ownStore()->saveMessage(m, ChatManagerTest::kMe));
            messages_[m->messageId()] = {chatter, nullptr, 1};
        }
        TLMessagePool::clearPool();
        // The server acknowledges each chat as it comes in half the runs, else when an event says.
        t_.session_->autoAck = draw(2) == 0;
        {
            Scheduler scheduler(**t_.clock_, {.seed = seed_});
            scheduler_ = &scheduler;
            // The window may send before the first log-in gets in (the account is known from the
            // stored session), which resumes the rows of the last process.
            int done = 0;
            while (done < kSendRowsEvents && !scheduler.failed() &&
                   !::testing::Test::HasFailure()) {
                const int events = 1 + static_cast<int>(draw(6));
                static const std::chrono::seconds kPasses[] = {0s, 0s, 30s, 90s, 400s};
                scheduler.letTimePassUntil((*t_.clock_)->now() + kPasses[draw(5)]);
                scheduler.run(events, [this](int i) {
                    event_ = i + 1;
                    checkSends();
                    event();
                    checkSends();
                });
                done += events;
                checkQuiet("after event " + std::to_string(event_));
            }
            // The sequence ends logged in, and every send's time comes.
            if (!loggedIn_) scheduler.run(1, [this](int) { logIn(); });
            scheduler.letTimePassUntil((*t_.clock_)->now() + 1h);
            scheduler.run(0, [](int) {});
            report_ = scheduler.report();
            scheduler_ = nullptr;
            EXPECT_FALSE(scheduler.failed()) << report_.substr(0, report_.find("\ntrace"));
        }
        t_.settle();
        checkQuiet("at the end");
        std::lock_guard lock(calls_->mutex);
        for (const auto& [id, message] : messages_)
            EXPECT_EQ(calls_->heard[id], message.handOvers - (message.caller ? 0 : 1))
                << id << ": a caller not told";
    }

    const std::string& report() const { return report_; }

  private:
    struct Message {
        std::string chatter;
        std::shared_ptr<TLMessage> caller;  // the window's record; none for a row left before
        int handOvers = 0;                  // the window's, and the last process's
        bool failed = false;                // the window's latest caller heard it failed
        bool deleted = false;               // its delete ran
        bool seen = false;                  // in the store at a quiet check
        bool gone = false;                  // not in the store at a later one
        bool removalAsked = false;          // a removal of it, or of its chat, was asked
    };
    // Written on the main queue (completions) and read by the test's checks.
    struct Calls {
        std::mutex mutex;
        std::map<std::string, int> heard;
        std::map<std::string, bool> failed;
    };

    size_t draw(size_t n) { return static_cast<size_t>(random_() % n); }
    void note(const std::string& text) { scheduler_->note(text); }

    void event() {
        const size_t kind = draw(100);
        if (!loggedIn_) return kind < 50 ? logIn() : send();
        if (kind < 30) return send();
        if (kind < 40) return resend();
        if (kind < 62) return acknowledge();
        if (kind < 70) return deleteMessage();
        if (kind < 76) return clear();
        if (kind < 81) return endGroup();
        if (kind < 90) return logOff();
        return acknowledge();
    }

    TLChatManager::Completion heard() {
        return [calls = calls_](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& error) {
            std::lock_guard lock(calls->mutex);
            ++calls->heard[m->messageId()];
            calls->failed[m->messageId()] = error != nullptr;
        };
    }

    void send() {
        static const char* const kChatters[] = {"bob", "carol", "g1"};
        const std::string chatter = kChatters[draw(3)];
        auto message = ChatManagerTest::textTo(chatter, "hi");
        message->setIsGroup(chatter == "g1");
        messages_[message->messageId()] = {chatter, message, 1};
        note("send " + message->messageId() + " to " + chatter);
        // With a prepare step on its own queue at times, which may take a second of the clock (a
        // picture made smaller): its job reaches the send queue later.
        if (draw(2)) {
            TLChatManager::Completion prepare;
            if (draw(2))
                prepare = [](const std::shared_ptr<TLMessage>&, const TLErrorPtr&) {
                    std::mutex mutex;
                    std::condition_variable never;
                    std::unique_lock lock(mutex);
                    platform::dispatch::clock().waitUntil(
                        lock, never, platform::dispatch::deadlineAfter(1s), [] { return false; });
                };
            t_.manager_->asyncSendMessage(message, nullptr, prepare, prepares_, heard(),
                                          std::nullopt);
        } else {
            t_.manager_->asyncSendMessage(message, nullptr, nullptr, std::nullopt, heard(),
                                          std::nullopt);
        }
    }

    // The agent resends a message it was told failed, still shown.
    void resend() {
        std::vector<std::string> failed;
        {
            std::lock_guard lock(calls_->mutex);
            for (const auto& [id, m] : messages_)
                if (m.caller && !m.removalAsked && calls_->heard[id] == m.handOvers &&
                    calls_->failed[id])
                    failed.push_back(id);
        }
        if (failed.empty()) return acknowledge();
        const auto& id = failed[draw(failed.size())];
        auto& m = messages_[id];
        ++m.handOvers;
        note("resend " + id);
        t_.manager_->asyncResendMessage(m.caller, nullptr, nullptr, std::nullopt, heard(),
                                        std::nullopt);
    }

    // The server acknowledges one of the chats sent, on "chat_queue", at times one of an earlier
    // session.
    void acknowledge() {
        std::vector<std::string> sent;
        {
            std::lock_guard lock(t_.session_->mutex);
            for (const auto& chat : t_.session_->sent) sent.push_back(chat->chatId());
        }
        if (sent.empty()) return;
        const auto id = sent[draw(sent.size())];
        note("acknowledge " + id);
        std::weak_ptr<TLChatManager> weak = t_.manager_;
        t_.manager_->chatQueue().async([weak, id] {
            XMPPReceiptResp ack;
            ack.setChatId(id);
            if (auto m = weak.lock()) m->handleMessageSendSuccess(ack);
        });
    }

    // The chat screen deletes one of the window's messages, on its queue.
    void deleteMessage() {
        std::vector<std::string> shown;
        for (const auto& [id, m] : messages_)
            if (m.caller && !m.removalAsked) shown.push_back(id);
        if (shown.empty()) return send();
        const auto id = shown[draw(shown.size())];
        auto& m = messages_[id];
        m.removalAsked = true;
        note("delete " + id);
        auto conversation = t_.manager_->conversationForChatter(m.chatter);
        if (!conversation) return;
        removals_.async([this, conversation, id] {
            if (conversation->removeMessage(id)) deleted_.push_back(id);
        });
    }

    void askRemovalOf(const std::string& chatter) {
        for (auto& [id, m] : messages_)
            if (m.chatter == chatter) m.removalAsked = true;
    }

    void clear() {
        const std::string chatter = draw(2) ? "bob" : "carol";
        auto conversation = t_.manager_->conversationForChatter(chatter);
        if (!conversation) return send();
        note("clear " + chatter);
        askRemovalOf(chatter);
        removals_.async([conversation] { conversation->removeAllMessages(); });
    }

    void endGroup() {
        if (!t_.manager_->conversationForChatter("g1")) return send();
        note("the group ends");
        askRemovalOf("g1");
        removals_.async(
            [manager = t_.manager_] { manager->removeConversationByChatter("g1", true); });
    }

    void logOff() {
        note("log-off");
        loggedIn_ = false;
        t_.manager_->asyncLogoffWithCompletion({}, std::nullopt);
    }

    void logIn() {
        note("log-in");
        loggedIn_ = true;
        // The window hears of the log-in on the main queue, as the application does.
        t_.manager_->asyncLoginWithUsername(
            ChatManagerTest::kMe, "secret",
            [](const std::optional<Json>&, const TLErrorPtr&) {}, std::nullopt);
    }

    // No message went out more often than it was handed over, and no caller heard twice.
    void checkSends() {
        std::map<std::string, int> sent;
        {
            std::lock_guard lock(t_.session_->mutex);
            for (const auto& chat : t_.session_->sent) ++sent[chat->chatId()];
        }
        std::lock_guard lock(calls_->mutex);
        for (const auto& [id, m] : messages_) {
            if (sent[id] > m.handOvers)
                ADD_FAILURE() << id << " went out " << sent[id] << " times for " << m.handOvers
                              << " hand-overs (event " << event_ << ")";
            const int callers = m.handOvers - (m.caller ? 0 : 1);
            if (calls_->heard[id] > callers)
                ADD_FAILURE() << id << ": " << calls_->heard[id] << " answers for " << callers
                              << " callers (event " << event_ << ")";
        }
    }

    // With all quiet: what is gone stays gone, and the rows and the list agree.
    void checkQuiet(const std::string& when) {
        SCOPED_TRACE(when);
        checkSends();
        for (const auto& id : deleted_) messages_[id].deleted = true;
        std::map<std::string, std::string> stored;  // chatter -> a message of the agent stored
        for (auto& [id, m] : messages_) {
            const auto row = ownStore()->loadMessage(id, ChatManagerTest::kMe);
            if (row && (m.gone || m.deleted))
                ADD_FAILURE() << id << " of " << m.chatter << " came back";
            m.gone = m.gone || (m.seen && !row);
            m.seen = m.seen || row;
            if (row) stored[m.chatter] = id;
        }
        if (!loggedIn_ || !t_.manager_->isLoggedIn()) return;
        std::set<std::string> listed;
        for (const auto& c : t_.manager_->conversations()) {
            listed.insert(c->chatter());
            auto latest = c->latestMessage();
            if (latest && messages_.contains(latest->messageId()) &&
                !ownStore()->loadMessage(latest->messageId(), ChatManagerTest::kMe))
                ADD_FAILURE() << c->chatter() << " shows " << latest->messageId()
                              << ", which is not stored";
        }
        for (const auto& [chatter, id] : stored)
            if (!listed.contains(chatter))
                ADD_FAILURE() << chatter << " is not listed, though " << id << " is stored";
    }

    SendRowsTest& t_;
    const uint64_t seed_;
    std::mt19937_64 random_;
    Scheduler* scheduler_ = nullptr;
    std::string report_;
    int event_ = 0;
    bool loggedIn_ = false;
    std::map<std::string, Message> messages_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    std::vector<std::string> deleted_;  // "test.removals" while it runs; read when quiet
    platform::dispatch::Queue prepares_ = platform::dispatch::Queue::serial("test.prepare");
    platform::dispatch::Queue removals_ = platform::dispatch::Queue::serial("test.removals");
};

TEST_F(SendRowsTest, RandomOrdersOfResumesSendsOutcomesAndRemovalsKeepEachSendOnce) {
    const auto seeds = platform::dispatch::testing::runSeeds(
        kFailedSendRowsSeeds, kFreshSendRowsSeeds, "HB_SENDROWS_SEED", "HB_SENDROWS_SEQUENCES");
    std::vector<uint64_t> failed;
    for (size_t i = 0; i < seeds.size(); ++i) {
        if (i > 0) {
            TearDown();
            SetUp();
        }
        SendRowsRun run(*this, seeds[i]);
        {
            SCOPED_TRACE("seed " + std::to_string(seeds[i]) +
                         " (replay: HB_SENDROWS_SEED=" + std::to_string(seeds[i]) + ")");
            run.run();
        }
        if (!HasFailure()) continue;
        std::cout << run.report() << "\n";
        failed.push_back(seeds[i]);
        break;
    }
    if (!failed.empty()) std::cout << "failed seed: " << failed[0] << "\n";
}

}  // namespace
