/*
 * Drives the chat manager's send, resend and forward calls against a scripted session, a recording
 * delegate and a message store, and checks the state in memory, the stored row, what reached the
 * session and who was told of the outcome. A blocking send runs on its own thread while the test
 * moves virtual time or plays the server by calling the acknowledgement, refusal and room
 * handlers. The order matters: the session's flags are set before the send, the send must be
 * waiting before time moves, and the queues are settled before results are read. Table-driven
 * tests rebuild the fixture for each case.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include "im/chat/TLChatManagerTestSupport.h"
#include "im/core/DirectoryUtils.h"
#include "im/store/FullDiskVfs.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLVoiceMessageBody.h"

using namespace chattest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Adds the background-send helpers to the shared fixture. The helpers work on the fixture's
// manager and store, so a send they start has to end before the fixture is torn down.
class SendTest : public ChatManagerTest {
  public:
    // Sends on another thread; the outcome is read after the test moved time on.
    struct Pending {
        // `error` is a plain pointer written by the sending thread, so a test reads it only after
        // joining `thread`; the join orders the write before the read. `done` is atomic because it
        // is polled while the send may still be running.
        std::thread thread;
        std::atomic<bool> done{false};
        TLErrorPtr error;
        // A test can leave early through a failed ASSERT. Destroying a std::thread that is still
        // joinable ends the whole process, so the join happens here too; it blocks until the send
        // has returned.
        ~Pending() {
            if (thread.joinable()) thread.join();
        }
    };
    // The thread writes through a raw pointer into the Pending. That address stays good when the
    // unique_ptr is returned or moved, because only the owner changes and the object stays on the
    // heap. The lambda holds its own reference to the message.
    std::unique_ptr<Pending> sendInBackground(const std::shared_ptr<TLMessage>& message) {
        auto p = std::make_unique<Pending>();
        auto* raw = p.get();
        p->thread = std::thread([this, raw, message] {
            manager_->sendMessage(message, nullptr, &raw->error);
            // Set after the call has returned, so false means the send has not ended yet.
            raw->done = true;
        });
        return p;
    }
    // Until the send has reached its wait (for a connection or an acknowledgement): no thread
    // is blocked then, only a timer is pending.
    void awaitSendWaiting(size_t sends = 1) {
        // This deadline is in real time, unlike the virtual time that advance() moves. When the 10
        // seconds run out the loop just ends without reporting anything, and the caller's own
        // checks have to show that the send never got there.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (manager_->sendsInProgress() < sends && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        settle();
    }
    // A prepare or completion callback that notes its name, with "@main" when it ran on the main
    // queue without an error.
    static TLChatManager::Completion noting(std::vector<std::string>& calls, std::string name) {
        // The vector is captured by reference and must outlive the callbacks; push_back takes no
        // lock. A callback that runs off the main thread, or with an error, leaves the bare name,
        // so comparing with "done@main" checks the thread, the success and the number of calls at
        // once.
        return [&calls, name](const std::shared_ptr<TLMessage>&, const TLErrorPtr& error) {
            calls.push_back(platform::dispatch::isMainThread() && !error ? name + "@main" : name);
        };
    }
    // The send in `pending` times out and fails; the server's acknowledgement that comes after
    // still delivers the message.
    void expectALateAcknowledgementDelivers(const std::shared_ptr<TLMessage>& message,
                                            Pending& pending) {
        // Time may move only once the send is waiting. Advanced earlier, the 300 seconds would
        // pass before its timer exists, and the join below would block.
        awaitSendWaiting();
        advance(300s);
        pending.thread.join();
        // Proves that the failure was really written before the acknowledgement comes. ASSERT
        // leaves only this helper, so a calling test carries on after it.
        ASSERT_EQ(storedState(message->messageId()), TLMessageDeliveryStateFailed);
        XMPPReceiptResp ack;
        ack.setChatId(message->messageId());
        // Run with sync on the chat queue, so the handler has returned before the next line;
        // settle() then lets the work it queued finish.
        manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(ack); });
        settle();
        EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);
        EXPECT_EQ(storedState(message->messageId()), TLMessageDeliveryStateDelivered);
    }
    // Gives Pending both for a missing row and for a row without a state. A test that must tell
    // the two apart loads the row itself.
    TLMessageDeliveryState storedState(const std::string& id) {
        auto row = ownStore()->loadMessage(id, "me");
        return row && row->deliveryState ? static_cast<TLMessageDeliveryState>(*row->deliveryState)
                                         : TLMessageDeliveryStatePending;
    }
};

// Each row sets the session and network, and names the moment and the error with which the
// blocking send must end. The store and the message must agree on the final state in every case.
TEST_F(SendTest, OutcomesOfTheSend) {
    struct Case {
        const char* name;
        bool connected;
        bool loggedIn;
        bool network;
        bool autoAck;
        // Seconds of virtual time after which the send must have ended (0: at once).
        int endsAfter;
        uint64_t code;  // 0: delivered
        std::string text;
    };
    const std::vector<Case> cases = {
        {"acknowledged", true, true, true, true, 0, 0, ""},
        {"not logged in, no auto-login", false, false, true, true, 0, 1003,
         "由于网络原因, 消息发送失败"},
        {"logged in without a network", false, true, false, true, 0, 1003, ""},
        {"logged in, the connection never returns", false, true, true, true, 60, 1003, ""},
        {"no acknowledgement", true, true, true, false, 300, 1004, "发送消息超时"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp before the test body and TearDown after it. Tearing down first
        // and setting up again keeps those calls paired and gives each case a fresh manager,
        // session and store.
        TearDown();
        SetUp();
        if (c.loggedIn) {
            login();
        } else {
            setAccount();
        }
        // Set after the login, so the case's values hold whatever the login left in the session.
        session_->connected = c.connected;
        session_->autoAck = c.autoAck;
        network_->type = c.network ? TLConnectionTypeWIFI : TLConnectionTypeNone;
        auto message = textTo("bob", "hi");
        auto pending = sendInBackground(message);
        if (c.endsAfter > 0) {
            awaitSendWaiting();
            // Checks the limit from both sides. For 60, the test advances 59 s and expects the
            // send to be still running, then 1 s more and expects it to end; for 300 the steps are
            // 299 s and 1 s. Cases with 0 skip this, and the join alone shows that they end
            // without time moving.
            advance(std::chrono::seconds(c.endsAfter) - 1s);
            EXPECT_FALSE(pending->done);
            advance(1s);
        }
        pending->thread.join();
        // Whatever the outcome, no entry may be left waiting for an acknowledgement; one left
        // behind could settle a send that is already over.
        EXPECT_EQ(manager_->pendingAcknowledgements(), 0u);
        if (c.code == 0) {
            EXPECT_FALSE(pending->error);
            EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);
        } else {
            ASSERT_TRUE(pending->error);
            EXPECT_EQ(pending->error->errorCode(), c.code);
            // An empty text in the table means that the wording is not checked, only the code.
            if (!c.text.empty()) {
                EXPECT_EQ(pending->error->description(), c.text);
            }
            EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateFailed);
        }
        EXPECT_EQ(storedState(message->messageId()), message->deliveryState());
    }
}

TEST_F(SendTest, AcknowledgementAfterTheTimeOutStillDelivers) {
    // Whatever became of the send in this process, the server's word settles the message.
    login();
    session_->autoAck = false;
    auto message = textTo("bob", "hi");
    auto pending = sendInBackground(message);
    expectALateAcknowledgementDelivers(message, *pending);
    // One didSend in all, counted across the time-out and the late acknowledgement. The same count
    // after the unknown id below shows that the stray acknowledgement told the delegates nothing.
    EXPECT_EQ(recorder_->count("didSend"), 1u);
    // An acknowledgement of no message of ours changes nothing.
    XMPPReceiptResp ack;
    ack.setChatId("unknown");
    manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(ack); });
    settle();
    EXPECT_EQ(recorder_->count("didSend"), 1u);
}

// A group message its room refused, sent again: the resend's acknowledgement settles it, even
// one that comes after the resend's time-out.
TEST_F(SendTest, AResendOfARefusedGroupMessageIsDeliveredByItsAcknowledgement) {
    login();
    session_->autoAck = false;
    auto message = textTo("g1", "hi");
    message->setIsGroup(true);
    auto first = sendInBackground(message);
    awaitSendWaiting();
    // The refusal names the message by id and the room by its full address. No time is advanced
    // before the join, so the refusal itself has to end the wait; otherwise the join would block.
    manager_->handleMessageSendFailure(message->messageId(), "org#app_g1@conf.example",
                                       TLError::errorWithCode(406, "not an occupant"));
    first->thread.join();
    settle();
    ASSERT_EQ(storedState(message->messageId()), TLMessageDeliveryStateFailed);

    // Built by hand because sendInBackground() calls sendMessage(), while this has to go through
    // resendMessage() with the same message object and therefore the same id.
    auto again = std::make_unique<Pending>();
    auto* raw = again.get();
    again->thread = std::thread([this, raw, message] {
        manager_->resendMessage(message, nullptr, &raw->error);
        raw->done = true;
    });
    expectALateAcknowledgementDelivers(message, *again);
}

// A sent message removed while it waits for its acknowledgement (its chat cleared, the message
// removed, its conversation removed with its messages as a group's end does) stays removed when
// the acknowledgement or the time-out comes; the caller still learns the send's outcome.
TEST_F(SendTest, AnOutcomeAfterTheMessageWasRemovedBringsNothingBack) {
    struct Case {
        const char* name;
        std::function<void(TLChatManager&, const std::shared_ptr<TLMessage>&)> remove;
        bool acknowledged;
    };
    // The expected 1 is the number of messages removed: the one just sent to bob is the only one
    // in the conversation.
    const auto clear = [](TLChatManager& m, const std::shared_ptr<TLMessage>&) {
        EXPECT_EQ(allowedOnMain(m.conversationForChatter("bob"))->removeAllMessages(), 1u);
    };
    const std::vector<Case> cases = {
        {"acknowledged after a clear", clear, true},
        {"timed out after a clear", clear, false},
        {"acknowledged after its removal",
         [](TLChatManager& m, const std::shared_ptr<TLMessage>& message) {
             EXPECT_TRUE(allowedOnMain(m.conversationForChatter("bob"))
                             ->removeMessage(message->messageId()));
         },
         true},
        {"timed out after its conversation's removal",
         [](TLChatManager& m, const std::shared_ptr<TLMessage>&) {
             EXPECT_TRUE(allowedOnMain(&m)->removeConversationByChatter("bob", true));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        login();
        session_->autoAck = false;
        auto message = textTo("bob", "hi");
        auto pending = sendInBackground(message);
        awaitSendWaiting();
        // The row has to exist before the removal; otherwise its absence afterwards would prove
        // nothing.
        EXPECT_TRUE(ownStore()->loadMessage(message->messageId(), "me"));
        c.remove(*manager_, message);
        EXPECT_FALSE(ownStore()->loadMessage(message->messageId(), "me"));
        if (c.acknowledged) {
            XMPPReceiptResp ack;
            ack.setChatId(message->messageId());
            manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(ack); });
        } else {
            // The send is already waiting, so the full 300 s bring its time-out after the row is
            // gone.
            advance(300s);
        }
        pending->thread.join();
        if (c.acknowledged) {
            EXPECT_FALSE(pending->error);
        } else {
            ASSERT_TRUE(pending->error);
            EXPECT_EQ(pending->error->errorCode(), 1004u);
        }
        settle();
        auto db = TLDBManager::sharedInstance();
        // Looked for twice, by id and in the chatter's list, so a row that came back through
        // either way of loading is noticed.
        EXPECT_FALSE(allowedOnMain(db)->loadMessage(message->messageId(), "me"));
        auto stored = allowedOnMain(db)->loadMessagesOfChatter("bob", "me");
        ASSERT_TRUE(stored);
        for (const auto& row : *stored) EXPECT_NE(row.messageId, message->messageId());
    }
}

// A send from the window is stored on the store's queue as the call returns, and again by the
// send's queue before it goes out: a removal that runs between the two (a clear, a group's end, a
// chat deleted with its messages) keeps the message removed, and the send still goes out.
TEST_F(SendTest, ARemovalBeforeTheSendQueueStoresTheWindowsSendKeepsItRemoved) {
    struct Case {
        const char* name;
        const char* chatter;
        std::function<void(TLChatManager&)> remove;
    };
    const std::vector<Case> cases = {
        {"a clear", "bob",
         [](TLChatManager& m) {
             EXPECT_EQ(allowedOnMain(m.conversationForChatter("bob"))->removeAllMessages(), 1u);
         }},
        {"a group's end", "g1",
         [](TLChatManager& m) {
             EXPECT_TRUE(allowedOnMain(&m)->removeConversationByChatter("g1", true));
         }},
        {"a delete with its messages", "bob",
         [](TLChatManager& m) {
             EXPECT_EQ(allowedOnMain(&m)->removeConversationsByChatters({"bob"}, true), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        login();
        // The send's queue is held until the removal is done.
        auto gate = std::make_shared<std::atomic<bool>>(false);
        // The job spins on the send queue and so holds back the sends queued behind it. The flag
        // is shared by value with the lambda, so it lives as long as the job does.
        manager_->sendMessageQueue().async([gate] {
            while (!gate->load()) std::this_thread::yield();
        });
        auto message = textTo(c.chatter, "hi");
        // Derived from the chatter: "g1" gives a group message, "bob" a one-to-one one.
        message->setIsGroup(std::string(c.chatter) == "g1");
        manager_->asyncSendMessage(message, nullptr);
        // An empty sync job waits behind the write that the call has just queued on the store, so
        // the row can be looked for right after it.
        TLDBManager::sharedInstance()->queue().sync([] {});
        ASSERT_TRUE(ownStore()->loadMessage(message->messageId(), "me"));
        c.remove(*manager_);
        EXPECT_FALSE(ownStore()->loadMessage(message->messageId(), "me"));
        gate->store(true);
        settle();
        EXPECT_FALSE(ownStore()->loadMessage(message->messageId(), "me"));
        // The sent list is filled by the send pipeline, and the session's mutex guards it while it
        // is read here.
        std::lock_guard lock(session_->mutex);
        ASSERT_EQ(session_->sent.size(), 1u);
        // The message went out under its own id although its row is gone, so the removal did not
        // cancel the send.
        EXPECT_EQ(session_->sent[0]->chatId(), message->messageId());
    }
}

TEST_F(SendTest, SendIsStoredBeforeTheCallReturns) {
    login();
    session_->connected = false;
    // The pipeline is held: only the call itself can have written the row.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    manager_->sendMessageQueue().async([gate] {
        while (!gate->load()) std::this_thread::yield();
    });
    // From the window's thread the row is queued on the store, without waiting for it.
    auto message = textTo("bob", "hi");
    manager_->asyncSendMessage(message, nullptr);
    TLDBManager::sharedInstance()->queue().sync([] {});
    auto row = ownStore()->loadMessage(message->messageId(), "me");
    // The gate is opened before the ASSERT. If the row were missing and the test returned first,
    // the send queue would go on spinning and the tear-down could hang. The row itself was read
    // before this line, while the pipeline was still held.
    gate->store(true);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->deliveryState);  // being sent
    settle();
}

// Rows are written straight into the store to imitate what an earlier run left behind; then the
// login has to find the two unfinished sends and leave the delivered, failed and received ones
// alone.
TEST_F(SendTest, SendsLeftUnsettledByTheLastProcessGoOutOnceAtLogin) {
    setAccount();
    auto db = TLDBManager::sharedInstance();
    auto store = [&](const std::string& from, const std::string& to, const std::string& id,
                     TLMessageDeliveryState state) {
        // The id doubles as the text. Sender, id, time and state are set by hand because no send
        // call runs here to fill them in.
        auto m = textTo(to, id);
        m->setFrom(from);
        m->setMessageId(id);
        m->setTimestamp(1000);
        m->setDeliveryState(state);
        ASSERT_TRUE(allowedOnMain(db)->saveMessage(m, "me"));
    };
    store("me", "bob", "sending-1", TLMessageDeliveryStateDelivering);
    store("me", "carol", "sending-2", TLMessageDeliveryStateDelivering);
    store("me", "bob", "done", TLMessageDeliveryStateDelivered);
    store("me", "bob", "failed", TLMessageDeliveryStateFailed);
    store("bob", "me", "received", TLMessageDeliveryStateDelivered);
    // Empties the message pool, so the login has to work from the stored rows and not from the
    // objects created above.
    TLMessagePool::clearPool();
    session_->connected = true;
    login();
    settle();
    std::vector<std::string> sent;
    for (const auto& chat : session_->sent) sent.push_back(chat->chatId());
    // The order between sends to different chatters is not part of the check, so the ids are
    // sorted. Comparing whole lists still catches a message sent twice: a second "sending-1" would
    // make three entries.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"sending-1", "sending-2"}));
    for (const char* id : {"sending-1", "sending-2", "done"})
        EXPECT_EQ(storedState(id), TLMessageDeliveryStateDelivered) << id;
    EXPECT_EQ(storedState("failed"), TLMessageDeliveryStateFailed);
    // Nothing is left for a further login to send again; the failed row does not count as
    // unsettled.
    EXPECT_TRUE(allowedOnMain(db)->loadUnsettledSends("me")->empty());
}

// The login's resume reads the row of a send given meanwhile (written before its job reached the
// send queue): the message goes out once, its one acknowledgement ends it, and its caller hears.
TEST_F(SendTest, AMessageHandedOverAgainWhileOnItsWayGoesOutOnceAndEndsByItsAcknowledgement) {
    setAccount();
    auto message = textTo("bob", "hi");
    message->setFrom("me");
    message->setDeliveryState(TLMessageDeliveryStateDelivering);
    ASSERT_TRUE(allowedOnMain(TLDBManager::sharedInstance())->saveMessage(message, "me"));
    session_->connected = true;
    // Without automatic acknowledgements the first hand-over cannot finish at once, so both
    // requests are still open when they meet.
    session_->autoAck = false;
    login();
    std::vector<std::string> calls;
    manager_->asyncResendMessage(message, nullptr, nullptr, std::nullopt, noting(calls, "done"),
                                 std::nullopt);
    settle();
    EXPECT_EQ(session_->sentCount(), 1u);
    XMPPReceiptResp ack;
    ack.setChatId(message->messageId());
    manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(ack); });
    settle();
    // Called exactly once, on the main queue and without an error, although the stanza that was
    // acknowledged may have come from the login's own resend.
    EXPECT_EQ(calls, (std::vector<std::string>{"done@main"}));
    EXPECT_EQ(manager_->sendsInProgress(), 0u);
    EXPECT_EQ(storedState(message->messageId()), TLMessageDeliveryStateDelivered);
}

// A group message's room passes it on from the account's own occupant (live, or in the history
// of a join, the only word a server without acknowledgements gives): wherever its send is, it
// ends delivered once, and no time-out or refusal afterwards makes it failed. Only its own room
// speaks for it: the same id from another room, or for a one-to-one message, settles nothing.
TEST_F(SendTest, AGroupMessageItsRoomPassedOnIsDelivered) {
    // The full address is the app key, an underscore, the group's name, "@" and the group domain.
    // The case with another room differs from it only in "_g2", so the group's name has to be
    // compared.
    const std::string room = std::string(kAppkey) + "_g1@" + kGroupDomain;
    struct Case {
        const char* name;
        bool group;
        // Before the room passes it on: the send (or the stored row) is set up.
        std::function<void(SendTest&, const std::shared_ptr<TLMessage>&)> before;
        std::string passedOnBy;  // the room that passes it on
        // After: refused by its room, or time passing.
        std::function<void(SendTest&, const std::shared_ptr<TLMessage>&)> after;
        TLMessageDeliveryState ends;
        bool handedOver;
        // The outcomes the delegates heard, as "ok" or the error's code.
        std::vector<std::string> told;
    };
    auto inFlight = [](SendTest& t, const std::shared_ptr<TLMessage>& m) {
        t.login();
        t.session_->autoAck = false;
        t.manager_->asyncSendMessage(m, nullptr);
        t.settle();
    };
    // Advances exactly the acknowledgement time-out, so a send still waiting at this point fails.
    auto timeOut = [](SendTest& t, const std::shared_ptr<TLMessage>&) {
        t.advance(std::chrono::seconds(TLChatManager::kAckTimeoutSeconds));
        t.settle();
    };
    const std::string failed = std::to_string(TLErrorCode::kTimeout);  // the time-out's
    const std::vector<Case> cases = {
        {"waiting for its acknowledgement",
         true,
         inFlight,
         room,
         timeOut,
         TLMessageDeliveryStateDelivered,
         true,
         {"ok"}},
        {"waiting for the connection",
         true,
         [](SendTest& t, const std::shared_ptr<TLMessage>& m) {
             t.login();
             // Dropped after the login, so the send parks before the hand-over. The room's word
             // settles it there, and when the connection returns nothing must go out any more,
             // hence false for handedOver.
             t.session_->connected = false;
             t.manager_->asyncSendMessage(m, nullptr);
             t.settle();
         },
         room,
         [](SendTest& t, const std::shared_ptr<TLMessage>&) {
             t.session_->connected = true;
             t.advance(std::chrono::seconds(TLChatManager::kAckTimeoutSeconds));
             t.settle();
         },
         TLMessageDeliveryStateDelivered,
         false,
         {"ok"}},
        {"failed by its time-out before",
         true,
         [&](SendTest& t, const std::shared_ptr<TLMessage>& m) {
             // The message has failed and the delegates have heard so. The room's word then turns
             // it into delivered and tells them again, which is why two outcomes are expected in
             // that order.
             inFlight(t, m);
             timeOut(t, m);
         },
         room,
         nullptr,
         TLMessageDeliveryStateDelivered,
         true,
         {failed, "ok"}},
        {"then refused by its room",
         true,
         inFlight,
         room,
         [&](SendTest& t, const std::shared_ptr<TLMessage>& m) {
             // The refusal comes from the right room but after that room has passed the message
             // on, so it may neither change the state nor add a second outcome.
             t.manager_->handleMessageSendFailure(m->messageId(), room,
                                                  TLError::errorWithCode(406, "not an occupant"));
             timeOut(t, m);
         },
         TLMessageDeliveryStateDelivered,
         true,
         {"ok"}},
        {"left being sent by the last process, passed on before its resend",
         true,
         [](SendTest& t, const std::shared_ptr<TLMessage>& m) {
             t.setAccount();
             m->setFrom(kMe);
             m->setTimestamp(1000);
             m->setDeliveryState(TLMessageDeliveryStateDelivering);
             ASSERT_TRUE(ownStore()->saveMessage(m, kMe));
             // Cleared here so that the room's word has to settle the stored row, and again before
             // the login so that the resume reads that row and not an object in memory. No send
             // call is made in this case, so no outcome is told.
             TLMessagePool::clearPool();
         },
         room,
         [](SendTest& t, const std::shared_ptr<TLMessage>&) {
             TLMessagePool::clearPool();
             t.login();
             t.settle();
         },
         TLMessageDeliveryStateDelivered,
         false,
         {}},
        {"handed over again after its room passed it on",
         true,
         [](SendTest& t, const std::shared_ptr<TLMessage>& m) {
             t.login();
             t.session_->autoAck = false;
             // The id is listed in the session before the send, and the case names no room, so the
             // loop below does not call the handler for it. The later time-out must still leave
             // the message delivered, with one outcome told.
             t.session_->passedOn.push_back(m->messageId());
             t.manager_->asyncSendMessage(m, nullptr);
             t.settle();
         },
         "",
         timeOut,
         TLMessageDeliveryStateDelivered,
         true,
         {"ok"}},
        {"passed on by another room",
         true,
         inFlight,
         std::string(kAppkey) + "_g2@" + kGroupDomain,
         timeOut,
         TLMessageDeliveryStateFailed,
         true,
         {failed}},
        {"a one-to-one message",
         false,
         inFlight,
         room,
         timeOut,
         TLMessageDeliveryStateFailed,
         true,
         {failed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto m = textTo(c.group ? "g1" : "bob", "hi");
        m->setIsGroup(c.group);
        // A fixed id, so the room's call and the store look-ups can name the message.
        m->setMessageId("post-1");
        c.before(*this, m);
        if (!c.passedOnBy.empty()) {
            onChatQueue([&] { manager_->handleRoomPassedOnOwnMessage(c.passedOnBy, "post-1"); });
            settle();
        }
        if (c.after) c.after(*this, m);
        settle();
        EXPECT_EQ(storedState("post-1"), c.ends);
        // The pool may hold no object for the id, for instance after it was cleared. If it does
        // hold one, that object must agree with the row.
        if (auto pooled = TLMessagePool::messageWithMessageId("post-1")) {
            EXPECT_EQ(pooled->deliveryState(), c.ends);
        }
        EXPECT_EQ(session_->sentCount(), c.handedOver ? 1u : 0u);
        std::vector<std::string> told;
        {
            // The recorder's mutex guards the list of errors. A null error stands for a success
            // and is noted as "ok".
            std::lock_guard lock(recorder_->mutex);
            for (const auto& e : recorder_->sendErrors)
                told.push_back(e ? std::to_string(e->errorCode()) : "ok");
        }
        EXPECT_EQ(told, c.told);
    }
}

// The stores of these tests are opened on a disk that can fill up.
class FullDiskSendTest : public SendTest {
  public:
    FullDiskVfs disk;
};

TEST_F(FullDiskSendTest, AnOutcomeThatCannotBeStoredReachesTheCallerAndTheDelegates) {
    login();
    session_->connected = true;
    session_->autoAck = false;
    auto message = textTo("bob", "hi");
    TLErrorPtr completionError;
    bool completed = false;
    manager_->asyncSendMessage(
        message, nullptr, nullptr, std::nullopt,
        [&](const std::shared_ptr<TLMessage>&, const TLErrorPtr& error) {
            completed = true;
            completionError = error;
        },
        std::nullopt);
    // The second message has no completion callback, so its outcome goes to the delegates; one
    // test thus covers both ways of reporting.
    auto delegated = textTo("bob", "hi again");
    manager_->asyncSendMessage(delegated, nullptr);
    settle();
    ASSERT_EQ(manager_->pendingAcknowledgements(), 2u);
    // Filled only after both sends are waiting. Their first rows are already written, so it is the
    // writing of the outcome that fails.
    disk.full = true;
    for (const auto& m : {message, delegated}) {
        XMPPReceiptResp ack;
        ack.setChatId(m->messageId());
        manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(ack); });
    }
    settle();
    ASSERT_TRUE(completed);
    ASSERT_TRUE(completionError);
    EXPECT_EQ(completionError->description(), TLErrors::storeWriteFailed()->description());
    // One entry for two messages: the send with a completion callback reports there and not to the
    // delegates as well.
    ASSERT_EQ(recorder_->sendErrors.size(), 1u);
    ASSERT_TRUE(recorder_->sendErrors[0]);
    EXPECT_EQ(recorder_->sendErrors[0]->description(), TLErrors::storeWriteFailed()->description());
}

TEST_F(FullDiskSendTest, AMessageThatCannotBeStoredIsNotSent) {
    login();
    session_->connected = true;
    disk.full = true;
    auto message = textTo("bob", "hi");
    manager_->asyncSendMessage(message, nullptr);
    settle();
    // The failed write stops the send before the session, although the session is connected. The
    // caller sees a failed message, and the delegates get one error.
    EXPECT_EQ(session_->sentCount(), 0u);
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateFailed);
    ASSERT_EQ(recorder_->sendErrors.size(), 1u);
    ASSERT_TRUE(recorder_->sendErrors[0]);
}

// A message prepared for a send that never comes (its row could not be written) is not held
// on to once its conversation lets it go.
TEST_F(FullDiskSendTest, AMessagePreparedButNeverSentIsNotHeld) {
    login();
    disk.full = true;
    // A weak pointer watches the message without keeping it alive. The inner block drops the
    // test's own reference, so only references held by the manager or its conversations could
    // remain.
    std::weak_ptr<TLMessage> held;
    {
        auto message = textTo("bob", "hi");
        manager_->_preSendMessage(message);
        held = message;
    }
    // Makes the conversations let go of their messages. A reference kept for the send that never
    // came would still hold the object, and expired() below would be false.
    allowedOnMain(manager_)->_clearMemoryInfo();
    settle();
    EXPECT_TRUE(held.expired());
}

TEST_F(SendTest, AcknowledgementOfAnotherIdWakesNothing) {
    login();
    session_->autoAck = false;
    auto message = textTo("bob", "hi");
    auto pending = sendInBackground(message);
    awaitSendWaiting();
    XMPPReceiptResp other;
    other.setChatId("another-id");
    manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(other); });
    // Still 1: the foreign id did not take the waiting entry away. The acknowledgement with the
    // right id then ends the send with no time advanced.
    EXPECT_EQ(manager_->pendingAcknowledgements(), 1u);
    XMPPReceiptResp ack;
    ack.setChatId(message->messageId());
    manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(ack); });
    pending->thread.join();
    EXPECT_FALSE(pending->error);
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);
}

TEST_F(SendTest, ParkedSendGoesOnWhenTheLoginSucceeds) {
    login();
    session_->connected = false;
    auto message = textTo("bob", "hi");
    auto pending = sendInBackground(message);
    awaitSendWaiting();
    // Ten seconds is well inside the 60 after which a send without a connection fails, so the send
    // is still parked when the login is announced.
    advance(10s);
    session_->connected = true;
    // The send buffer hears of the login on the main queue.
    manager_->delegates()->invoke(
        [](TLChatManagerDelegate& d) { d.didLoginWithInfo(Json::object(), nullptr); });
    settle();
    pending->thread.join();
    EXPECT_FALSE(pending->error);
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);
}

TEST_F(SendTest, AsyncFormReportsToDelegatesAndWritesTheStanza) {
    login();
    session_->connected = true;
    auto message = textTo("bob", "hi");
    manager_->asyncSendMessage(message, nullptr);
    settle();
    // The complete list of events in order, so one event too many fails as well as a missing one.
    EXPECT_EQ(recorder_->snapshot(),
              (std::vector<std::string>{"list", "list", "willSend", "didSend"}));
    ASSERT_EQ(recorder_->sendErrors.size(), 1u);
    // An entry with a null error is the record of a success: the delegate was called and given no
    // error.
    EXPECT_FALSE(recorder_->sendErrors[0]);
    ASSERT_EQ(session_->sentCount(), 1u);
    auto chat = session_->sent[0];
    EXPECT_EQ(chat->chatId(), message->messageId());
    EXPECT_EQ(chat->toJid(), "org#app_bob@chat.example");
    EXPECT_EQ(chat->fromJid(), "org#app_me@chat.example");
    EXPECT_EQ(message->from(), "me");
    EXPECT_TRUE(message->isRead());
    auto conversation = manager_->conversationForChatter("bob");
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->messages().size(), 1u);
}

TEST_F(SendTest, CompletionFormCallsBackOnTheMainQueueWithoutDelegates) {
    login();
    session_->connected = true;
    // The number of events already recorded. Counting didSend only from this position on leaves
    // out whatever the login caused.
    auto before = recorder_->snapshot().size();
    std::vector<std::string> calls;
    auto message = textTo("bob", "hi");
    manager_->asyncSendMessage(message, nullptr, noting(calls, "prepare"), std::nullopt,
                               noting(calls, "done"), std::nullopt);
    settle();
    EXPECT_EQ(calls, (std::vector<std::string>{"prepare@main", "done@main"}));
    auto events = recorder_->snapshot();
    EXPECT_EQ(
        std::count(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(), "didSend"),
        0);
}

TEST_F(SendTest, ResendKeepsIdTimeAndConversation) {
    login();
    session_->connected = false;
    // With neither a connection nor a network the send fails at once, so it can be called here
    // without a background thread.
    network_->type = TLConnectionTypeNone;
    auto message = textTo("bob", "hi");
    TLErrorPtr error;
    allowedOnMain(manager_)->sendMessage(message, nullptr, &error);
    ASSERT_TRUE(error);
    network_->type = TLConnectionTypeWIFI;
    auto id = message->messageId();
    auto time = message->timestamp();
    session_->connected = true;
    // Moves the clock between the two attempts, so a resend that stamped the message anew would
    // show a different time.
    advance(5s);
    // Cleared so that the check below sees only what the resend reports, not the first attempt's
    // error.
    error = nullptr;
    allowedOnMain(manager_)->resendMessage(message, nullptr, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(message->messageId(), id);
    EXPECT_EQ(message->timestamp(), time);
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);
    // Still one message: the resend reuses the entry in the conversation and adds no second one.
    EXPECT_EQ(manager_->conversationForChatter("bob")->messages().size(), 1u);
}

TEST_F(SendTest, ForwardMakesANewMessageForTheNewChatter) {
    login();
    session_->connected = true;
    auto original = textTo("bob", "hi");
    original->setExt(Json{{"k", "v"}});
    allowedOnMain(manager_)->sendMessage(original, nullptr, nullptr);
    // The given extension replaces the original's and is not merged with it: the copy must hold
    // just "isHouse", without the "k" of the original.
    const Json ext{{"isHouse", "1"}};
    auto copy = allowedOnMain(manager_)->forwardMessage(original, ext, "carol", false, nullptr, nullptr);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->messageId(), original->messageId());
    EXPECT_EQ(copy->to(), "carol");
    EXPECT_EQ(copy->ext(), ext);
    EXPECT_EQ(copy->deliveryState(), TLMessageDeliveryStateDelivered);
    auto carol = manager_->conversationForChatter("carol");
    ASSERT_TRUE(carol);
    ASSERT_EQ(carol->messages().size(), 1u);
    auto text = std::dynamic_pointer_cast<TLChatText>(
        carol->messages()[0]->messageBodies()[0]->chatObject());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "hi");
}

// The three forms without an extension: each forwards a copy without one to its new chatter and
// reports as the send form it stands on does.
TEST_F(SendTest, ForwardFormsWithoutAnExtension) {
    login();
    session_->connected = true;
    auto original = textTo("bob", "hi");
    original->setExt(Json{{"k", "v"}});
    allowedOnMain(manager_)->sendMessage(original, nullptr, nullptr);
    settle();
    // Taken after the original's send has settled. The differences below then count only the three
    // forwards, and just the one to dave, which has no callbacks and does not wait, should reach
    // the delegates.
    const size_t willSends = recorder_->count("willSend"), didSends = recorder_->count("didSend");

    TLErrorPtr error;
    auto waited = allowedOnMain(manager_)->forwardMessage(original, "carol", false, nullptr, &error);
    EXPECT_FALSE(error);
    auto reported = manager_->asyncForwardMessage(original, "dave", false, nullptr);
    std::vector<std::string> calls;
    auto called =
        manager_->asyncForwardMessage(original, "g1", true, nullptr, noting(calls, "prepare"),
                                      std::nullopt, noting(calls, "done"), std::nullopt);
    settle();
    EXPECT_EQ(recorder_->count("willSend") - willSends, 1u);
    EXPECT_EQ(recorder_->count("didSend") - didSends, 1u);
    EXPECT_EQ(calls, (std::vector<std::string>{"prepare@main", "done@main"}));
    struct Expected {
        std::shared_ptr<TLMessage> copy;
        const char* to;
        bool group;
    };
    for (const auto& [copy, to, group] :
         {Expected{waited, "carol", false}, Expected{reported, "dave", false},
          Expected{called, "g1", true}}) {
        SCOPED_TRACE(to);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy->messageId(), original->messageId());
        // The original carries {"k": "v"}, so a null value shows that its extension was not copied
        // along.
        EXPECT_TRUE(copy->ext().is_null());
        EXPECT_EQ(copy->to(), to);
        EXPECT_EQ(copy->isGroup(), group);
        EXPECT_EQ(copy->deliveryState(), TLMessageDeliveryStateDelivered);
        auto text = std::dynamic_pointer_cast<TLChatText>(copy->messageBodies()[0]->chatObject());
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text(), "hi");
    }
}

TEST_F(SendTest, GroupMessageCarriesTheLowerCasedSender) {
    // Set directly instead of through login(), because the test needs a user name with a capital
    // letter: "Me" must come out as "me".
    TLSDKInfoCenter::sharedInstance().loginInfo().set("username", "Me");
    session_->connected = true;
    auto message = textTo("g1", "hi");
    message->setIsGroup(true);
    manager_->_preSendMessage(message);
    EXPECT_EQ(message->groupSenderName(), "me");
}

TEST_F(SendTest, VoiceFileMovesIntoTheChatterFolder) {
    login();
    auto source = home_->path() / "recording.amr";
    std::ofstream(source) << "voice";
    auto message = TLMessage::initWithReceiver(
        "bob",
        {TLVoiceMessageBody::initWithChatObject(TLChatVoice::initWithFile(source.string(), "r"))});
    // The body's object is reached through the file interface, whose localPath() is what the send
    // changes.
    auto voice = std::dynamic_pointer_cast<ITLChatFile>(message->messageBodies()[0]->chatObject());
    auto before = voice->localPath();
    ASSERT_TRUE(fs::exists(before));
    // The call returns an error or null, so false means that the move succeeded.
    EXPECT_FALSE(manager_->_adjustMessageDirectoryForSendMessage(message));
    auto dir = DirectoryUtils::chatAudioDirForChatter("bob");
    // Only the folder changes and the file name stays. The old path must be gone too, which tells
    // a move from a copy.
    EXPECT_EQ(voice->localPath(), (fs::path(dir) / fs::path(before).filename()).string());
    EXPECT_TRUE(fs::exists(voice->localPath()));
    EXPECT_FALSE(fs::exists(before));
}

TEST_F(SendTest, FailedMoveKeepsTheOldPathAndReportsIt) {
    login();
    auto source = home_->path() / "recording.amr";
    std::ofstream(source) << "voice";
    auto message = TLMessage::initWithReceiver(
        "bob",
        {TLVoiceMessageBody::initWithChatObject(TLChatVoice::initWithFile(source.string(), "r"))});
    auto voice = std::dynamic_pointer_cast<ITLChatFile>(message->messageBodies()[0]->chatObject());
    auto before = voice->localPath();
    // A non-empty folder where the file should go: neither removable nor replaceable.
    auto blocked =
        fs::path(DirectoryUtils::chatAudioDirForChatter("bob")) / fs::path(before).filename();
    // The folder inside makes the target non-empty. An empty directory could be removed to make
    // room, after which the move might succeed.
    fs::create_directories(blocked / "inside");
    EXPECT_TRUE(manager_->_adjustMessageDirectoryForSendMessage(message));
    // The message has to go on pointing at a file that exists, so a failed move may not change its
    // path.
    EXPECT_EQ(voice->localPath(), before);
    EXPECT_TRUE(fs::exists(before));
}

TEST_F(SendTest, EncipheredSendUsesTheCurrentCipher) {
    // Reversing the bytes is its own inverse: "abc" becomes "cba", and reversing that gives "abc"
    // again. Both directions can therefore share the same code. The counter is atomic because the
    // cipher need not be called on the test's thread.
    class Reversing : public ITLChatCryptor {
      public:
        std::atomic<int> calls{0};
        std::optional<TLBytes> encryptData(const TLBytes& d, const TLChatCryptorArgs&) override {
            ++calls;
            return TLBytes(d.rbegin(), d.rend());
        }
        std::optional<TLBytes> decryptData(const TLBytes& d, const TLChatCryptorArgs&) override {
            return TLBytes(d.rbegin(), d.rend());
        }
    };
    login();
    session_->connected = true;
    auto cipher = std::make_shared<Reversing>();
    manager_->setChatCryptor(cipher);
    EXPECT_EQ(manager_->chatCryptor(), cipher);
    auto message = textTo("bob", "secret text");
    message->setRequireEncryption(true);
    TLErrorPtr error;
    allowedOnMain(manager_)->sendMessage(message, nullptr, &error);
    EXPECT_FALSE(error);
    // Exactly one call: the cipher set above was used, and the text was not enciphered twice for
    // one send.
    EXPECT_EQ(cipher->calls.load(), 1);
    // No cipher given: the default one takes its place, and enciphered sends still work.
    manager_->setChatCryptor(nullptr);
    ASSERT_TRUE(manager_->chatCryptor());
    auto second = textTo("bob", "more");
    second->setRequireEncryption(true);
    allowedOnMain(manager_)->sendMessage(second, nullptr, &error);
    EXPECT_FALSE(error);
    ASSERT_EQ(session_->sentCount(), 2u);
    // Index 1 is the second message, sent after the cipher was set to null. It still leaves marked
    // as encrypted and with a payload.
    EXPECT_TRUE(session_->sent[1]->isEncrypted());
    EXPECT_FALSE(session_->sent[1]->rawMessage().empty());
}

TEST_F(SendTest, QueuedStanzaStaysDeliveringUntilItsAcknowledgement) {
    // The connection drops between the wait for it and the hand-over: the session keeps the
    // stanza for after the reconnection, so the message is neither failed now nor sent twice.
    login();
    session_->connected = true;
    session_->autoAck = false;
    session_->queueEverything = true;
    auto message = textTo("bob", "hi");
    manager_->asyncSendMessage(message, nullptr);
    settle();
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivering);
    EXPECT_EQ(manager_->pendingAcknowledgements(), 1u);
    // One second short of the 300 s time-out, so the message is still waiting when its
    // acknowledgement comes.
    advance(299s);
    XMPPReceiptResp ack;
    ack.setChatId(message->messageId());
    manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(ack); });
    settle();
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);
    // An acknowledged stanza is not withdrawn from the session. Only the lost one below is, and
    // the later comparison with a one-element list shows that just its id was cancelled.
    EXPECT_TRUE(session_->cancelled.empty());

    // Never acknowledged: failed at 300 s, and the session forgets the stanza.
    auto lost = textTo("bob", "lost");
    manager_->asyncSendMessage(lost, nullptr);
    settle();
    advance(300s);
    settle();
    EXPECT_EQ(lost->deliveryState(), TLMessageDeliveryStateFailed);
    EXPECT_EQ(session_->cancelled, std::vector<std::string>{lost->messageId()});
    EXPECT_EQ(storedState(lost->messageId()), TLMessageDeliveryStateFailed);
}

TEST_F(SendTest, WaitsForAcknowledgementsHoldNoThreadAndKeepTheOrderPerChatter) {
    login();
    session_->connected = true;
    session_->autoAck = false;
    // Far more sends than threads, all waiting for their acknowledgements at once.
    std::vector<std::shared_ptr<TLMessage>> sent;
    for (int i = 0; i < 100; ++i) {
        // Odd numbers go to bob and even ones to carol, 50 each, so the two conversations are
        // interleaved.
        auto m = textTo(i % 2 ? "bob" : "carol", std::to_string(i));
        manager_->asyncSendMessage(m, nullptr);
        sent.push_back(m);
    }
    settle();
    EXPECT_EQ(manager_->pendingAcknowledgements(), 100u);
    std::vector<std::string> bobOrder, expected;
    // Picks bob's stanzas out of the order in which they reached the session. They must match the
    // ids of messages 1, 3, 5 up to 99; the order between bob and carol is left open.
    for (const auto& chat : session_->sent)
        if (chat->toJid().find("_bob@") != std::string::npos) bobOrder.push_back(chat->chatId());
    for (int i = 1; i < 100; i += 2) expected.push_back(sent[i]->messageId());
    EXPECT_EQ(bobOrder, expected);
    for (const auto& m : sent) {
        XMPPReceiptResp ack;
        ack.setChatId(m->messageId());
        manager_->chatQueue().sync([&] { manager_->handleMessageSendSuccess(ack); });
    }
    settle();
    // One didSend for each of the 100 messages, so none of the waits was lost or reported twice.
    EXPECT_EQ(recorder_->count("didSend"), 100u);
    for (const auto& m : sent) EXPECT_EQ(m->deliveryState(), TLMessageDeliveryStateDelivered);
}

}  // namespace

// A send waiting for the automatic log-in of its account, when another account logs in instead:
// nothing of it goes out on the other account's session; it fails, and its row, the asking
// account's, says so.
TEST_F(SendTest, ASendWaitingForItsAccountsLogInNeverGoesOutForAnotherAccount) {
    // With automatic log-in on, a send without a login waits. In the outcomes table above, with it
    // off, a send that is not logged in fails at once with 1003.
    manager_->setIsAutoLoginEnabled(true);
    setAccount();
    session_->connected = false;
    auto message = textTo("bob", "hi");
    std::vector<std::string> calls;
    manager_->asyncSendMessage(
        message, nullptr, nullptr, std::nullopt,
        [&calls](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) {
            calls.push_back(e ? "failed" : "sent");
        },
        std::nullopt);
    settle();
    // The send has to be parked before the other account logs in; otherwise the test would not
    // cover the change of account.
    ASSERT_EQ(manager_->sendsInProgress(), 1u);
    manager_->asyncLoginWithUsername("carol", "secret");
    settle();
    ASSERT_TRUE(manager_->isLoggedIn());
    EXPECT_TRUE(session_->sent.empty()) << "sent on carol's session";
    EXPECT_EQ(calls, std::vector<std::string>{"failed"});
    EXPECT_EQ(manager_->sendsInProgress(), 0u);
    // Loaded with the first account's name, although carol is logged in by now: the row belongs to
    // the account that asked for the send.
    const auto row = ownStore()->loadMessage(message->messageId(), kMe);
    ASSERT_TRUE(row);
    // Compared as an optional, so a row without any state does not pass for a failed one.
    EXPECT_EQ(row->deliveryState, std::optional<int32_t>(TLMessageDeliveryStateFailed));
}
