/*
 * Drives the tracker on a virtual clock, so time-outs of minutes pass only when a test advances
 * it. Waits mostly run on a thread of their own while the test thread signals, interrupts or moves
 * the clock. Where a wait is meant to block, the test first calls awaitBlockedWaiters(1); without
 * that step a signal could come before the wait, or the clock could move before the deadline is
 * computed. The return value of signal() tells whether a registered wait got the reply, and the
 * future then yields what that wait answered.
 */
#include "im/core/TLSemaphoreTracker.h"

#include <gtest/gtest.h>

#include <future>

#include "im/core/TLErrorCodes.h"

namespace {

using namespace std::chrono_literals;
namespace dispatch = platform::dispatch;

// Carries the return value and the error slot of a wait out of its thread together.
struct Outcome {
    TLResponsePtr response;
    TLErrorPtr error;
};

class TLSemaphoreTrackerTest : public ::testing::Test {
  protected:
    std::future<Outcome> waitAsync(const std::string& key, int64_t timeout,
                                   std::recursive_mutex* lock = nullptr) {
        // The capture copies key, which may refer to a temporary made from a literal that is gone
        // when the thread runs. launch::async forces a real thread; a deferred call would block
        // only inside get(), after the test has already tried to signal.
        return std::async(std::launch::async, [=, this] {
            Outcome o;
            o.response = tracker.wait(key, timeout, lock, &o.error);
            return o;
        });
    }
    static Outcome get(std::future<Outcome>& f) { return f.get(); }
    // Without an error the entry is left out altogether, which is how a success looks to
    // TLResponseError. The value only tells responses apart.
    static TLResponsePtr response(TLErrorPtr error, int value) {
        auto r = std::make_shared<TLResponseDictionary>();
        if (error) (*r)[kTLResponseErrorKey] = error;
        (*r)["value"] = value;
        return r;
    }

    // Declared before the tracker so that it is installed first and removed last; the tracker
    // reads the process clock in wait() and signal().
    dispatch::ScopedVirtualClock clock;
    TLSemaphoreTracker tracker;
};

TEST_F(TLSemaphoreTrackerTest, WaitTimesOutWhenItsTimeHasPassed) {
    auto f = waitAsync("login_action", 300);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    // One second short of the 300 the caller must still be blocked; the next second reaches the
    // deadline exactly, and that already counts as timed out.
    clock->advance(299s);
    EXPECT_EQ(clock->blockedWaiters(), 1);
    clock->advance(1s);
    auto o = get(f);
    EXPECT_EQ(o.response, nullptr);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->errorCode(), 1004u);
    EXPECT_EQ(o.error->description(), "服务器连接超时");
}

TEST_F(TLSemaphoreTrackerTest, SignalWakesTheWaiterWithResponseAndError) {
    auto f = waitAsync("logoff_action", 20);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    auto sent = response(TLErrors::serverNotReachable(), 7);
    EXPECT_TRUE(tracker.signal("logoff_action", sent));
    auto o = get(f);
    EXPECT_EQ(o.response, sent);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->description(), "server not reachable.");

    // A response without an error clears the caller's slot.
    auto g = std::async(std::launch::async, [this] {
        // The slot starts with an error on purpose, so that a null afterwards proves the wait
        // cleared it.
        TLErrorPtr error = TLErrors::sendTimeout();
        auto r = tracker.wait("k", 20, nullptr, &error);
        return std::make_pair(r, error);
    });
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    EXPECT_TRUE(tracker.signal("k", response(nullptr, 1)));
    auto [r, error] = g.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::any_cast<int>(r->at("value")), 1);
    EXPECT_EQ(error, nullptr);
}

TEST_F(TLSemaphoreTrackerTest, EarlySignalIsNotLost) {
    // Reply before the wait started, no prepare: kept for the next wait on the key.
    auto early = response(nullptr, 1);
    // False although the reply is kept: the answer only says that no wait was registered.
    EXPECT_FALSE(tracker.signal("login_action", early));
    // Run off the test thread so that a lost signal fails by the guard instead of hanging.
    auto w = waitAsync("login_action", 180);
    auto o = get(w);
    EXPECT_EQ(o.response, early);
    EXPECT_EQ(o.error, nullptr);

    // Registered with prepare: the signal lands in the entry and counts as delivered.
    ASSERT_TRUE(tracker.prepare("registerNewUser_action"));
    auto reply = response(TLErrors::registerConflict(), 2);
    EXPECT_TRUE(tracker.signal("registerNewUser_action", reply));
    auto r = waitAsync("registerNewUser_action", 20);
    o = get(r);
    EXPECT_EQ(o.response, reply);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->errorCode(), 1007u);

    // A kept signal goes stale: a wait long after it does not take it.
    EXPECT_FALSE(tracker.signal("fetch_buddyList_action", response(nullptr, 3)));
    // 11 seconds exceed the lifetime of 10, so the wait below has to block and run through its
    // full 40 seconds.
    clock->advance(TLSemaphoreTracker::kEarlySignalLifetime + 1s);
    auto f = waitAsync("fetch_buddyList_action", 40);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    clock->advance(40s);
    EXPECT_EQ(get(f).error->errorCode(), 1004u);
}

TEST_F(TLSemaphoreTrackerTest, SecondWaitOnAPendingKeyAnswersNilAtOnce) {
    auto first = waitAsync("login_action", 180);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    TLErrorPtr error;
    // Runs on the test thread, since it must return without blocking. The error slot stays null,
    // which sets this refusal apart from a time-out with 1004.
    EXPECT_EQ(tracker.wait("login_action", 180, nullptr, &error), nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(tracker.prepare("login_action"));

    auto sent = response(nullptr, 9);
    // The refused wait and the refused prepare have not disturbed the first entry, which still
    // receives its reply.
    EXPECT_TRUE(tracker.signal("login_action", sent));
    EXPECT_EQ(get(first).response, sent);
}

TEST_F(TLSemaphoreTrackerTest, LateSignalIsDroppedAndNotHandedToTheNextWait) {
    auto f = waitAsync("login_action", 180);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    clock->advance(180s);
    EXPECT_EQ(get(f).error->errorCode(), 1004u);

    // The time-out marked the key, so this reply is dropped. The next wait then really blocks,
    // where a kept reply would have ended it at once with value 1.
    EXPECT_FALSE(tracker.signal("login_action", response(nullptr, 1)));
    auto g = waitAsync("login_action", 180);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    auto fresh = response(nullptr, 2);
    EXPECT_TRUE(tracker.signal("login_action", fresh));
    EXPECT_EQ(get(g).response, fresh);

    EXPECT_FALSE(tracker.signal("nobody", response(nullptr, 3)));
}

TEST_F(TLSemaphoreTrackerTest, CallersSharingALockAreSerialised) {
    std::recursive_mutex loginLock;
    auto f = waitAsync("login_action", 180, &loginLock);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    // The mutex is recursive, so the try has to come from a thread other than the waiting one to
    // fail.
    EXPECT_FALSE(loginLock.try_lock());  // held for the whole wait
    EXPECT_TRUE(tracker.signal("login_action", response(nullptr, 1)));
    get(f);
    // get() returned only after the wait had, and the wait gives the lock back on its return.
    ASSERT_TRUE(loginLock.try_lock());
    loginLock.unlock();
}

TEST_F(TLSemaphoreTrackerTest, RemoveAllForgetsKeptSignalsAndCancelWithdrawsPrepare) {
    // The clock does not move before the wait, so the kept reply is not stale; only removeAll()
    // can be why the wait runs out.
    tracker.signal("k", response(nullptr, 1));
    tracker.removeAll();
    auto f = waitAsync("k", 5);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    clock->advance(5s);
    EXPECT_EQ(get(f).error->errorCode(), 1004u);

    ASSERT_TRUE(tracker.prepare("p"));
    tracker.cancel("p");
    // Would answer false if the cancelled entry were still registered.
    EXPECT_TRUE(tracker.prepare("p"));
}

// The end of a session ends the wait of each request it had sent, waiting or only prepared, with
// the response given; the reply that still comes is late, and where nothing waits nothing is
// kept for a later wait.
TEST_F(TLSemaphoreTrackerTest, InterruptEndsOnlyARegisteredWaitAndItsReplyIsLate) {
    auto ended = response(TLErrors::serverNotReachable(), 3);
    auto f = waitAsync("list", 60);
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    EXPECT_TRUE(tracker.hasWait("list"));
    // The given response takes the same way as a reply, so its error entry also reaches the
    // caller's slot.
    EXPECT_TRUE(tracker.interrupt("list", ended));
    auto o = get(f);
    EXPECT_EQ(o.response, ended);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->description(), "server not reachable.");
    EXPECT_FALSE(tracker.hasWait("list"));

    ASSERT_TRUE(tracker.prepare("prepared"));
    // An interrupted prepared entry stays registered with its response until a wait collects it.
    // That is why the second interrupt is refused and the wait below returns at once with the
    // first response.
    EXPECT_TRUE(tracker.interrupt("prepared", ended));
    EXPECT_FALSE(tracker.interrupt("prepared", response(nullptr, 4)));  // ended once
    auto g = waitAsync("prepared", 60);
    EXPECT_EQ(get(g).response, ended);

    EXPECT_FALSE(tracker.interrupt("nobody", ended));
    // interrupt() marked "list" as ended and the woken wait left the mark in place, so this reply
    // uses it up and is dropped.
    EXPECT_FALSE(tracker.signal("list", response(nullptr, 1)));  // the ended request's reply
    // Neither key may have anything kept for it: each wait has to block and time out after its own
    // 60 seconds.
    for (const char* key : {"nobody", "list"}) {
        auto h = waitAsync(key, 60);
        ASSERT_TRUE(clock->awaitBlockedWaiters(1));
        clock->advance(60s);
        EXPECT_EQ(get(h).error->errorCode(), 1004u) << key;
    }
}

}  // namespace
