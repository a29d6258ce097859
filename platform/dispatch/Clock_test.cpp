/*
 * Exercises the process clock through the queues and semaphores that wait on it, and through its
 * own scheduling calls. Most tests run on a virtual clock installed by the fixture: they start
 * work, make sure it is blocked or pending, move time, and then compare results and elapsed() with
 * exact durations. The last tests cover swapping the clock out and the real clock, where only
 * order and outcome are checked.
 */
#include "platform/dispatch/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

class VirtualClockTest : public ::testing::Test {
  protected:
    // Settling drains the main queue only when called on the main thread, so the test's thread is
    // declared to be that one.
    void SetUp() override { setMainThread(); }
    Duration elapsed() const { return clock().now() - start_; }

    ScopedVirtualClock vc_;
    // Must stay declared after vc_: members are initialised in order, and this reading has to come
    // from the virtual clock for elapsed() to start at zero.
    TimePoint start_ = clock().now();
};

TEST_F(VirtualClockTest, LongTimedWaitEndsAsSoonAsTimeIsAdvanced) {
    Semaphore sem;
    std::atomic<int> result{-1};
    // On a queue: advancing lets it settle, so the wait has ended when advance returns, unless it
    // waits on another clock than the virtual one.
    auto q = Queue::serial("waiter");
    q.async([&] { result = sem.waitFor(300s) ? 1 : 0; });
    // Time may move only once the waiter is blocked, because its deadline is counted from the
    // moment it starts waiting. Were the 299 s to pass first, the wait would end at 599 s.
    ASSERT_TRUE(vc_->awaitBlockedWaiters(1));

    vc_->advance(299s);
    EXPECT_EQ(vc_->blockedWaiters(), 1);
    EXPECT_EQ(result, -1);

    // 299 s + 1 s lands exactly on the deadline, which already counts as passed.
    vc_->advance(1s);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(elapsed(), 300s);
}

TEST_F(VirtualClockTest, SignalledWaitReturnsTrueWithoutTimeMoving) {
    Semaphore sem;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = sem.waitFor(300s) ? 1 : 0; });
    ASSERT_TRUE(vc_->awaitBlockedWaiters(1));
    sem.signal();
    // A plain thread is not a queue that settling waits for, so the join is what makes the result
    // ready to read.
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(elapsed(), 0s);
    // The count was consumed: a second wait times out.
    EXPECT_FALSE(sem.waitFor(0s));
}

TEST_F(VirtualClockTest, WorkerBlockedInClockWaitCountsAsSettled) {
    auto q = Queue::serial("blocked");
    Semaphore sem;
    std::vector<std::pair<std::string, Duration>> log;  // only touched on q
    q.async([&] {
        bool signalled = sem.waitFor(10s);
        log.emplace_back(signalled ? "signalled" : "timed out", elapsed());
    });
    // Queued behind the blocked item on a serial queue, so it can start only after the wait times
    // out; both entries therefore read 10 s.
    q.async([&] { log.emplace_back("next", elapsed()); });

    EXPECT_TRUE(vc_->settle()) << "settle waited for its guard";
    EXPECT_EQ(vc_->blockedWaiters(), 1);
    // The count includes the item that is running, here blocked in its wait, as well as the one
    // behind it.
    EXPECT_EQ(q.pending(), 2u);

    vc_->advance(10s);
    ASSERT_EQ(log.size(), 2u);
    using Entry = std::pair<std::string, Duration>;
    EXPECT_EQ(log[0], Entry("timed out", 10s));
    EXPECT_EQ(log[1], Entry("next", 10s));
}

TEST_F(VirtualClockTest, SignalFromAnotherQueueWakesWaiterBeforeSettleReturns) {
    auto waiting = Queue::serial("waiting");
    auto signalling = Queue::serial("signalling");
    Semaphore sem;
    std::atomic<bool> woke{false};
    waiting.async([&] { woke = sem.waitFor(60s); });
    // The first settle brings the waiter into its wait. The second must not return between the
    // signal and the waking, since a waiter whose condition now holds is not quiet.
    vc_->settle();
    signalling.async([&] { sem.signal(); });
    vc_->settle();
    EXPECT_TRUE(woke);
    EXPECT_EQ(elapsed(), 0s);
}

TEST_F(VirtualClockTest, AfterRunsInOrderOfDueTimeWithTiesInSchedulingOrder) {
    struct Case {
        const char* name;
        Duration delay;
        bool concurrent;  // distinct due times only: ties on two queues may run either way
    };
    const std::vector<Case> cases = {{"c", 3s, true},  {"a1", 1s, false}, {"z", 0s, true},
                                     {"b", 2s, false}, {"a2", 1s, false}, {"d", 2500ms, true},
                                     {"a3", 1s, false}};
    const std::vector<std::pair<std::string, Duration>> expected = {
        {"z", 0s}, {"a1", 1s}, {"a2", 1s}, {"a3", 1s}, {"b", 2s}, {"d", 2500ms}, {"c", 3s}};

    auto serialQ = Queue::serial("after");
    auto concurrentQ = Queue::concurrent("after.c");
    std::mutex m;
    std::vector<std::pair<std::string, Duration>> log;
    for (auto& c : cases) {
        // Mixed queues: the order must come from the clock, not from one queue's FIFO.
        (c.concurrent ? concurrentQ : serialQ).after(c.delay, [&, name = c.name] {
            std::lock_guard lk(m);
            log.emplace_back(name, elapsed());
        });
    }
    // Work due exactly at the new time is included: z, the three at 1 s and b make five. The rest
    // follow at 2.5 s and 3 s.
    vc_->advance(2s);
    EXPECT_EQ(log.size(), 5u);
    vc_->advance(10s);
    EXPECT_EQ(log, expected);
    EXPECT_EQ(elapsed(), 12s);
}

TEST_F(VirtualClockTest, WorkScheduledWhileAdvancingRunsWithinTheSameAdvance) {
    auto q = Queue::serial("chain");
    std::vector<Duration> at;
    // Schedules itself again until four entries exist. advance() stops at each due point, so the
    // entries read 1 s to 4 s instead of the 10 s it is heading for.
    std::function<void()> step = [&] {
        at.push_back(elapsed());
        if (at.size() < 4) q.after(1s, step);
    };
    q.after(1s, step);
    vc_->advance(10s);
    EXPECT_EQ(at, (std::vector<Duration>{1s, 2s, 3s, 4s}));
}

TEST_F(VirtualClockTest, CancelledWorkNeverRuns) {
    bool ran = false;
    auto id = clock().schedule(deadlineAfter(1s), [&] { ran = true; });
    EXPECT_TRUE(clock().cancel(id));
    EXPECT_FALSE(clock().cancel(id));
    vc_->advance(5s);
    EXPECT_FALSE(ran);
}

TEST_F(VirtualClockTest, SettleOnTheMainThreadDrainsMainQueueWorkPostedByWorkers) {
    auto q = Queue::serial("to-main");
    std::vector<int> order;
    q.async([&] {
        Queue::main().async([&] { order.push_back(1); });
        Queue::main().async([&] {
            order.push_back(2);
            // Goes back to the worker queue and from there to the main queue, so settling has to
            // alternate between the two until both are empty. Only main queue items touch the
            // vector, which needs no lock.
            q.async([&] { Queue::main().async([&] { order.push_back(3); }); });
        });
    });
    vc_->settle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(VirtualClockTest, WallTimeFollowsMonotonicTimeAndCanBeSet) {
    auto w0 = clock().wallNow();
    EXPECT_EQ(w0, WallTime(std::chrono::seconds(1577836800)));
    vc_->advance(90s);
    EXPECT_EQ(clock().wallNow() - w0, 90s);
    // Setting the calendar leaves monotonic time alone: elapsed() stays at 90 s, and the next 10 s
    // are added to the new date.
    vc_->setWallNow(WallTime(std::chrono::seconds(2000000000)));
    EXPECT_EQ(elapsed(), 90s);
    vc_->advance(10s);
    EXPECT_EQ(clock().wallNow(), WallTime(std::chrono::seconds(2000000010)));
}

// Asleep, the calendar and the clock that counts suspended time go on; monotonic time, and with
// it every wait and timer, stands still until the computer is awake again.
TEST_F(VirtualClockTest, ASuspendMovesTheCalendarAndBootTimeButNoDeadline) {
    const auto wall0 = clock().wallNow();
    const auto boot0 = clock().bootNow();
    auto q = Queue::serial("asleep");
    std::atomic<bool> ran{false};
    q.after(10s, [&] { ran = true; });
    Semaphore sem;
    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = sem.waitFor(10s) ? 1 : 0; });
    ASSERT_TRUE(vc_->awaitBlockedWaiters(1));

    vc_->suspend(1h);
    // Gives a wrongly fired timer or wait the chance to show itself before the checks.
    vc_->settle();
    EXPECT_EQ(elapsed(), 0s);
    EXPECT_EQ(clock().wallNow() - wall0, 1h);
    EXPECT_EQ(clock().bootNow() - boot0, 1h);
    EXPECT_FALSE(ran);
    EXPECT_EQ(vc_->blockedWaiters(), 1);

    vc_->advance(10s);
    waiter.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(clock().wallNow() - wall0, 1h + 10s);
    EXPECT_EQ(clock().bootNow() - boot0, 1h + 10s);
}

TEST_F(VirtualClockTest, WallMillisecondsAreRounded) {
    using namespace std::chrono;
    // Halves round away from zero on both sides: 499 microseconds over drop, 500 go up, and -1500
    // becomes -(2000 / 1000) = -2.
    const std::pair<microseconds, int64_t> cases[] = {
        {microseconds(1'436'000'000'499), 1'436'000'000},
        {microseconds(1'436'000'000'500), 1'436'000'001},
        {microseconds(-1'500), -2},
    };
    for (const auto& [wall, ms] : cases) {
        vc_->setWallNow(WallTime(wall));
        EXPECT_EQ(wallNowMilliseconds(), ms) << wall.count();
    }
}

TEST_F(VirtualClockTest, WaitWithPastDeadlineAnswersAtOnce) {
    Semaphore sem;
    EXPECT_FALSE(sem.waitUntil(clock().now() - 1s));
    EXPECT_FALSE(sem.waitFor(0s));
    // An available count wins over an expired deadline, so a zero wait works as a poll.
    sem.signal();
    EXPECT_TRUE(sem.waitFor(0s));
}

TEST(ClockTest, ScopedVirtualClockRestoresTheRealClock) {
    {
        ScopedVirtualClock vc;
        EXPECT_EQ(&clock(), &*vc);
    }
    // The real clock's reading falls between two of the system's steady clock.
    const auto before = std::chrono::steady_clock::now();
    const auto now = clock().now();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_LE(before.time_since_epoch(), now.time_since_epoch());
    EXPECT_LE(now.time_since_epoch(), after.time_since_epoch());
}

// Leaving the scope restores the real clock and retires the virtual one, which ends the 1000 s
// wait as a timeout. The semaphore and the result are declared outside because the waiter outlives
// the scope.
TEST(ClockTest, RetiredClockReleasesItsWaiters) {
    Semaphore sem;
    std::atomic<int> result{-1};
    std::thread waiter;
    {
        ScopedVirtualClock vc;
        waiter = std::thread([&] { result = sem.waitFor(1000s) ? 1 : 0; });
        ASSERT_TRUE(vc->awaitBlockedWaiters(1));
    }
    waiter.join();
    EXPECT_EQ(result, 0);
}

// The real clock: nothing is timed, only the order.
TEST(RealClockTest, AfterAndTimedWaitsWork) {
    Semaphore done;
    auto q = Queue::serial("real");
    q.after(1ms, [&] { done.signal(); });
    done.wait();

    Semaphore never;
    EXPECT_FALSE(never.waitFor(1ms));

    // Scheduled work runs by due time, not by scheduling order; cancelled work never runs.
    std::mutex m;
    std::vector<int> order;
    Semaphore both;
    auto record = [&](int i) {
        std::lock_guard lk(m);
        order.push_back(i);
        both.signal();
    };
    // One base for all three deadlines keeps their order independent of how long the scheduling
    // calls take.
    auto base = clock().now();
    clock().schedule(base + 300ms, [&] { record(2); });
    auto cancelled = clock().schedule(base + 1s, [&] { record(99); });
    // Scheduled last but due first: it has to wake the clock thread from its longer sleep towards
    // the 300 ms entry.
    clock().schedule(base + 1ms, [&] { record(1); });
    EXPECT_TRUE(clock().cancel(cancelled));
    // One wait for each entry left; record() appends before it signals, so both numbers are in
    // place afterwards.
    both.wait();
    both.wait();
    std::lock_guard lk(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace platform::dispatch
