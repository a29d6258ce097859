/*
 * Checks when a timer's handler runs, and when it must not, by stepping a virtual clock and
 * comparing elapsed times. The fixture's timers fire on a serial queue, and advance() settles that
 * queue's work before it returns, so a test can then read what the handlers recorded without a
 * lock. The last test runs outside the fixture and waits on semaphores instead.
 */
#include "platform/dispatch/TimerSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

class TimerSourceTest : public ::testing::Test {
  protected:
    void SetUp() override { setMainThread(); }
    Duration elapsed() const { return clock().now() - start_; }

    ScopedVirtualClock vc_;
    // Must stay below vc_: members initialise in declaration order, so this reads the virtual
    // time.
    TimePoint start_ = clock().now();
    Queue q_ = Queue::serial("timer");
    std::vector<Duration> fired_;  // touched only on q_ (or after settle)
};

TEST_F(TimerSourceTest, RepeatingTimerFiresAtEveryIntervalAndPausesWhenSuspended) {
    auto t = TimerSource::create(q_);
    t->setTimer(2s, 1s);
    t->setEventHandler([&] { fired_.push_back(elapsed()); });
    vc_->advance(5s);
    EXPECT_TRUE(fired_.empty()) << "a timer starts suspended";

    t->setTimer(2s, 1s);  // from 5 s: first at 7 s, then every second
    t->resume();
    vc_->advance(5s);
    EXPECT_EQ(fired_, (std::vector<Duration>{7s, 8s, 9s, 10s}));

    t->suspend();
    vc_->advance(10s);
    EXPECT_EQ(fired_.size(), 4u);
    // The suspended timer still has 11 s as its next fire. Resumed at 20 s it is overdue and fires
    // at once, then fire() computes 11 + (9 / 1 + 1) * 1 = 21 s.
    t->resume();  // missed ticks are merged into one, then the grid resumes
    vc_->advance(1500ms);
    EXPECT_EQ(fired_, (std::vector<Duration>{7s, 8s, 9s, 10s, 20s, 21s}));
    t->cancel();
}

TEST_F(TimerSourceTest, OneShotTimerFiresOnce) {
    auto t = TimerSource::create(q_);
    t->setTimer(3s, 0s);
    t->setEventHandler([&] { fired_.push_back(elapsed()); });
    t->resume();
    vc_->advance(60s);
    EXPECT_EQ(fired_, (std::vector<Duration>{3s}));
}

TEST_F(TimerSourceTest, TimersAndAfterFireInOrderOfDueTime) {
    struct Case {
        const char* name;
        Duration start;
        bool timer;
    };
    const std::vector<Case> cases = {
        {"t3", 3s, true}, {"a1", 1s, false}, {"t1", 1s, true}, {"a2", 2s, false}, {"t0", 0s, true}};
    std::vector<std::string> order;  // only touched on q_
    std::vector<std::shared_ptr<TimerSource>> timers;
    for (auto& c : cases) {
        auto record = [&order, name = c.name] { order.push_back(name); };
        if (c.timer) {
            auto t = TimerSource::create(q_);
            t->setTimer(c.start, 0s);
            t->setEventHandler(record);
            t->resume();
            // Keeps the timer alive past the loop, since its destructor would stop it.
            timers.push_back(t);
        } else {
            q_.after(c.start, record);
        }
    }
    vc_->advance(5s);
    // a1 and t1 are both due at 1 s; the clock breaks the tie by the order of scheduling.
    EXPECT_EQ(order, (std::vector<std::string>{"t0", "a1", "t1", "a2", "t3"}));
}

TEST_F(TimerSourceTest, CancelOnItsQueueStopsFiringAndRunsCancelHandlerOnce) {
    auto t = TimerSource::create(q_);
    std::atomic<int> cancels{0};
    t->setTimer(1s, 1s);
    t->setEventHandler([&] {
        fired_.push_back(elapsed());
        // The 4 s tick is already scheduled here, and cancel() withdraws it. fire() runs a copy of
        // the handler, so clearing the stored one does not destroy the closure being run.
        if (fired_.size() == 3) t->cancel();
    });
    t->setCancelHandler([&] {
        EXPECT_TRUE(q_.isCurrent());
        ++cancels;
    });
    t->resume();
    vc_->advance(10s);
    EXPECT_EQ(fired_, (std::vector<Duration>{1s, 2s, 3s}));
    EXPECT_TRUE(t->isCancelled());
    t->cancel();
    t->resume();
    vc_->advance(10s);
    EXPECT_EQ(fired_.size(), 3u);
    EXPECT_EQ(cancels, 1);
}

TEST_F(TimerSourceTest, CancelFromAnotherThreadDropsAFireAlreadyQueued) {
    auto t = TimerSource::create(q_);
    Semaphore gate;
    std::atomic<int> fires{0};
    t->setTimer(1s, 1s);
    t->setEventHandler([&] { ++fires; });
    t->resume();
    // Hold the queue so the 1 s tick is queued behind the blocker when cancel comes.
    q_.async([&] { gate.wait(); });
    // The blocked gate.wait() goes through the clock and does not count as busy, so advance() can
    // return with the tick still queued.
    vc_->advance(1s);
    EXPECT_EQ(q_.pending(), 2u);
    t->cancel();
    gate.signal();
    vc_->advance(5s);
    EXPECT_EQ(fires, 0);
}

TEST_F(TimerSourceTest, RescheduleWhileRunningReplacesThePendingTick) {
    auto t = TimerSource::create(q_);
    t->setTimer(5s, 0s);
    t->setEventHandler([&] { fired_.push_back(elapsed()); });
    t->resume();
    vc_->advance(2s);
    // Now at 2 s, so the new fire time is 3 s; rescheduling withdraws the entry for 5 s.
    t->setTimer(1s, 0s);
    vc_->advance(10s);
    EXPECT_EQ(fired_, (std::vector<Duration>{3s}));
}

TEST_F(TimerSourceTest, DestroyingATimerStopsIt) {
    std::atomic<int> fires{0}, cancels{0};
    {
        auto t = TimerSource::create(q_);
        t->setTimer(1s, 1s);
        t->setEventHandler([&] { ++fires; });
        t->setCancelHandler([&] { ++cancels; });
        t->resume();
        vc_->advance(1s);
    }
    vc_->advance(5s);
    EXPECT_EQ(fires, 1);
    // Unlike cancel(), the destructor discards the cancel handler without queueing it.
    EXPECT_EQ(cancels, 0);
}

TEST(TimerSourceRealClockTest, RepeatingTimerFires) {
    auto q = Queue::serial("real.timer");
    Semaphore ticks;
    auto t = TimerSource::create(q);
    t->setTimer(1ms, 1ms);
    t->setEventHandler([&] { ticks.signal(); });
    t->resume();
    for (int i = 0; i < 3; ++i) ticks.wait();
    Semaphore cancelled;
    // Set before cancel(), because a cancelled timer ignores new handlers and the wait below would
    // never end.
    t->setCancelHandler([&] { cancelled.signal(); });
    t->cancel();
    cancelled.wait();
    q.sync([] {});  // nothing of the timer runs past this point on its queue
}

}  // namespace
}  // namespace platform::dispatch
