/*
 * Tests the two message buffers under a virtual clock, so that waits of up to a minute pass
 * without real time. The send-buffer tests park real threads, wait until the clock counts them as
 * blocked, then move time or fire an event and check who came back. The offline-buffer tests feed
 * messages through a small copy of the receiving logic and count the batches a recording delegate
 * gets. In both groups queued work must settle before time moves or a result is read, or the
 * outcome would depend on thread timing.
 */
#include "im/chat/TLMessageBuffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "im/chat/TLChatManagerDelegate.h"
#include "im/store/TLMessage.h"
#include "platform/dispatch/Clock.h"

using namespace std::chrono_literals;
namespace dispatch = platform::dispatch;

namespace {

class SendBufferTest : public ::testing::Test {
  public:
    // The buffer's callback reads this at each call, so a test can change the network state after
    // the buffer is built. It is declared before the buffer, so it also outlives it.
    std::atomic<int32_t> network{2};
    std::shared_ptr<TLMessageSendBuffer> buffer =
        std::make_shared<TLMessageSendBuffer>([this] { return network.load(); });
    dispatch::ScopedVirtualClock clock;

    // Parks a send on its own thread; `returned` turns true when it comes back.
    std::thread park(std::atomic<bool>& returned, double seconds = 60) {
        // The thread holds references to the fixture and to the caller's flag, so the caller must
        // join it before either goes out of scope.
        return std::thread([this, &returned, seconds] {
            buffer->addMessageToBuffer(nullptr, seconds);
            returned = true;
        });
    }
};

TEST_F(SendBufferTest, WithoutNetworkReturnsAtOnce) {
    network = 0;
    std::atomic<bool> returned{false};
    // Nobody advances the clock here, so this join ends only if the send comes back without
    // waiting.
    park(returned).join();
    EXPECT_EQ(buffer->parkedCount(), 0u);
}

TEST_F(SendBufferTest, TimesOutThenALateWakeUpEmptiesTheList) {
    std::atomic<bool> returned{false};
    auto t = park(returned);
    // Time may move only once the thread is really blocked; an earlier advance would pass before
    // the wait began, and the 60 seconds would count from a later start.
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    clock->advance(59s);
    EXPECT_FALSE(returned);
    clock->advance(1s);
    t.join();
    // A send that timed out still has its entry in the list; the signal below is what removes it.
    EXPECT_EQ(buffer->parkedCount(), 1u);
    buffer->sendAllSemaphoreSignal();
    EXPECT_EQ(buffer->parkedCount(), 0u);
}

TEST_F(SendBufferTest, WhichEventsWakeParkedSends) {
    struct Case {
        const char* name;
        std::function<void(TLMessageSendBuffer&)> event;
        bool wakes;
    };
    auto error = TLError::errorWithCode(uint64_t{1003}, std::string("e"));
    const std::vector<Case> cases = {
        {"network lost", [](auto& b) { b.didConnectionStateChanged(TLConnectionDisconnected); },
         true},
        {"network back", [](auto& b) { b.didConnectionStateChanged(TLConnectionConnected); },
         false},
        {"login", [](auto& b) { b.didLoginWithInfo(std::nullopt, nullptr); }, true},
        {"failed login", [error](auto& b) { b.didLoginWithInfo(std::nullopt, error); }, false},
        {"reconnected", [](auto& b) { b.didAutoReconnectFinishedWithError(nullptr); }, true},
        {"failed reconnection", [error](auto& b) { b.didAutoReconnectFinishedWithError(error); },
         false},
        {"cleared", [](auto& b) { b.clearAllBuffer(); }, true},
    };
    // All cases share one buffer and one clock, so each must leave the list empty for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> a{false}, b{false};
        auto t1 = park(a);
        auto t2 = park(b);
        ASSERT_TRUE(clock->awaitBlockedWaiters(2));
        c.event(*buffer);
        if (c.wakes) {
            // Woken threads leave without time moving.
            while (!(a && b)) std::this_thread::yield();
        } else {
            // Gives a wrongly woken thread the chance to run, so that the checks below can catch
            // it.
            clock->settle();
            EXPECT_EQ(clock->blockedWaiters(), 2);
            EXPECT_FALSE(a || b);
        }
        // Sends that no event woke run into their 60-second limit here, so the joins can end in
        // both kinds of case.
        clock->advance(60s);
        t1.join();
        t2.join();
        // Clears the entries that timed-out sends leave behind, which would otherwise carry over
        // into the next case.
        buffer->sendAllSemaphoreSignal();
    }
}

class Counter : public TLChatManagerDelegate {
  public:
    std::atomic<int> will{0};
    std::mutex mutex;
    std::vector<TLMessageList> batches;
    void willReceiveOfflineMessages() override { ++will; }
    void didFinishedReceiveOfflineMessages(const TLMessageList& batch) override {
        std::lock_guard lock(mutex);
        batches.push_back(batch);
    }
};

class OfflineBufferTest : public ::testing::Test {
  public:
    dispatch::ScopedVirtualClock clock;
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    std::shared_ptr<TLChatManagerDelegates> registry = [this] {
        auto r = std::make_shared<TLChatManagerDelegates>();
        r->addDelegate(counter, std::nullopt);
        return r;
    }();
    std::shared_ptr<TLOfflineMessageBuffer> buffer =
        std::make_shared<TLOfflineMessageBuffer>(registry);

    // What the receive road does for one message.
    void receive(bool offline) {
        // Called for each offline message, yet `will` stays at 1 across a batch. The status is
        // read after this call, because the first message itself is what opens the batch; once the
        // batch is finished, messages fall through and are not added.
        if (offline) buffer->startReceiveOfflineMessage();
        if (buffer->offlineMessageStatus() == TLOfflineMessageBuffer::Receiving) {
            if (offline) {
                buffer->addMessageToBuffer(TLMessage::create());
            } else {
                buffer->manualFinishedReceiveOfflineMessage();
            }
        }
        clock->settle();
    }
    size_t batches() {
        clock->settle();
        std::lock_guard lock(counter->mutex);
        return counter->batches.size();
    }
};

TEST_F(OfflineBufferTest, BatchEndsThreeSecondsAfterTheLastMessage) {
    receive(true);
    clock->advance(1s);
    receive(true);
    clock->advance(1s);
    receive(true);
    // The messages arrive at 0, 1 and 2 seconds, so the batch is due at 5. This step stops at
    // 4.999 and the next one reaches 5.000.
    clock->advance(2999ms);
    EXPECT_EQ(batches(), 0u);
    clock->advance(1ms);
    ASSERT_EQ(batches(), 1u);
    EXPECT_EQ(counter->batches[0].size(), 3u);
    EXPECT_EQ(counter->will.load(), 1);
    // Finished: another offline message starts nothing until a reset.
    receive(true);
    clock->advance(10s);
    EXPECT_EQ(batches(), 1u);
    EXPECT_EQ(counter->will.load(), 1);
    buffer->resetOfflineMessageBuffer();
    receive(true);
    clock->advance(3s);
    EXPECT_EQ(batches(), 2u);
    EXPECT_EQ(counter->will.load(), 2);
}

TEST_F(OfflineBufferTest, OnlineMessageEndsTheBatchAtOnce) {
    receive(true);
    receive(true);
    receive(false);
    // The clock never moved, so the online message alone closed the batch; it is not counted in
    // it.
    ASSERT_EQ(batches(), 1u);
    EXPECT_EQ(counter->batches[0].size(), 2u);
}

// Several messages per flush, several flushes: the batch keeps the order they came in.
TEST_F(OfflineBufferTest, BatchKeepsTheOrderWithinAndAcrossFlushes) {
    const std::vector<std::vector<std::string>> flushes = {{"a", "b", "c"}, {"d"}, {"e", "f"}};
    buffer->startReceiveOfflineMessage();
    for (const auto& ids : flushes) {
        TLMessageList run;
        for (const auto& id : ids) {
            run.push_back(TLMessage::create());
            run.back()->setMessageId(id);
        }
        buffer->addMessagesToBuffer(run);
        // One second is shorter than the three-second limit, so the batch stays open between
        // flushes.
        clock->advance(1s);
    }
    clock->advance(3s);
    ASSERT_EQ(batches(), 1u);
    std::vector<std::string> got;
    for (const auto& m : counter->batches[0]) got.push_back(m->messageId());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(OfflineBufferTest, ResetWhileTheTimerRunsReportsNothing) {
    receive(true);
    buffer->resetOfflineMessageBuffer();
    // Goes well past the three seconds at which the dropped batch would have been due.
    clock->advance(5s);
    EXPECT_EQ(batches(), 0u);
    receive(true);
    clock->advance(3s);
    ASSERT_EQ(batches(), 1u);
    // Only the message after the reset is in the batch, and `will` has counted both starts.
    EXPECT_EQ(counter->batches[0].size(), 1u);
    EXPECT_EQ(counter->will.load(), 2);
}

}  // namespace
