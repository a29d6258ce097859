#include "platform/dispatch/testing/Scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduling.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/StoreChecks.h"

namespace platform::dispatch::testing {
namespace {

using namespace std::chrono_literals;

// A lock that is not checked, made as a checked one is.
struct NamedMutex : std::mutex {
    explicit NamedMutex(const char*) {}
};

// Where a choice sits in a run's schedule (its size when never made).
size_t at(const std::vector<std::string>& schedule, const std::string& key) {
    return static_cast<size_t>(std::find(schedule.begin(), schedule.end(), key) - schedule.begin());
}

class SchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override { setMainThread(); }
    void TearDown() override { clock_->settle(); }

    ScopedVirtualClock clock_;
};

// Operations of two serial queues, each a few steps on a shared "store" queue with a named point
// between, and what they tell the main queue, one of them waiting for its answer: the log of who
// ran when. The log and the count of threads inside are unguarded but for the scheduler, which
// runs one thread at a time (ThreadSanitizer would see two at once).
struct Workload {
    std::string log;
    int inside = 0;
    int mostInside = 0;
    std::vector<std::string> schedule;
    bool passed = false;

    void write(const std::string& s) {
        mostInside = std::max(mostInside, ++inside);
        for (const char c : s) {
            log += c;
            std::this_thread::yield();  // room for another thread, if one ran beside
        }
        --inside;
    }

    void run(VirtualClock& clock, Scheduler::Options options) {
        Scheduler scheduler(clock, options);
        auto a = Queue::serial("a"), b = Queue::serial("b"), store = Queue::serial("store");
        const auto operation = [&](int i) {
            return [&, i] {
                write("<" + std::to_string(i));
                store.sync([&] { write("s"); });
                schedulingPoint("between");
                store.sync([&] { write("t"); });
                if (i == 3) {
                    Queue::main().sync([&] { write("M"); });
                } else {
                    Queue::main().async([&, i] { write("m" + std::to_string(i)); });
                }
                write(std::to_string(i) + ">");
            };
        };
        // Each event starts two operations at once, one on each queue.
        passed = scheduler.run(3, [&](int event) {
            write("e" + std::to_string(event));
            a.async(operation(2 * event));
            b.async(operation(2 * event + 1));
        });
        schedule = scheduler.schedule();
    }
};

TEST_F(SchedulerTest, OneThreadRunsAtATimeAndASeedReplaysItsOrder) {
    std::set<std::string> orders;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Workload first, again;
        first.run(*clock_, {.seed = seed});
        again.run(*clock_, {.seed = seed});
        EXPECT_TRUE(first.passed);
        EXPECT_EQ(first.mostInside, 1);
        EXPECT_EQ(first.log, again.log);
        EXPECT_EQ(first.schedule, again.schedule);
        // Every operation ran to its end, and told the main queue.
        for (int i = 0; i < 6; ++i)
            EXPECT_NE(first.log.find(std::to_string(i) + ">"), std::string::npos) << first.log;
        EXPECT_NE(first.log.find("M"), std::string::npos);
        orders.insert(first.log);
    }
    EXPECT_GT(orders.size(), 4u) << "the seeds hardly change the order";
}

TEST_F(SchedulerTest, ARecordedScheduleReplaysTheSameOrderWhateverTheSeed) {
    Workload recorded, replayed;
    recorded.run(*clock_, {.seed = 11});
    replayed.run(*clock_, {.seed = 12, .replay = recorded.schedule});
    EXPECT_TRUE(replayed.passed);
    EXPECT_EQ(recorded.log, replayed.log);
    EXPECT_EQ(recorded.schedule, replayed.schedule);
}

// A removal in steps on the store's queue, and an event of the window: some seeds put the event
// between the steps, and the event then sees the removal half done.
TEST_F(SchedulerTest, AnEventLandsBetweenTheStepsOfAnOperationUnderWay) {
    int inside = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        auto removing = Queue::serial("removing"), store = Queue::serial("store");
        int removed = 0;
        int seen = -1;
        Scheduler scheduler(*clock_, {.seed = seed});
        ASSERT_TRUE(scheduler.run(2, [&](int i) {
            if (i == 0) {
                removing.async([&] {
                    for (int slice = 0; slice < 4; ++slice) store.sync([&] { ++removed; });
                });
            } else {
                seen = removed;
            }
        }));
        EXPECT_EQ(removed, 4);
        if (seen > 0 && seen < 4) ++inside;
    }
    EXPECT_GT(inside, 0) << "no seed put the event inside the removal";
}

// The main thread waits for another thread, for a queue it holds or on the clock: it runs the
// schedule meanwhile, and the wait fails the run unless the test allows it.
TEST_F(SchedulerTest, AMainThreadWaitForAnotherThreadIsTakenByTheScheduleAndRecorded) {
    struct Case {
        const char* waitsFor;
        std::function<void(Queue&, std::string&)> event;
    };
    const Case cases[] = {
        {"store",
         [](Queue& store, std::string& log) {
             store.async([&] { log += "held"; });
             store.sync([&] { log += " then main"; });
         }},
        {"a clock wait",
         [](Queue& store, std::string& log) {
             Semaphore answered;
             store.async([&] {
                 log += "held";
                 answered.signal();
             });
             answered.wait();
             log += " then main";
         }},
    };
    for (const auto& c : cases) {
        for (const bool mayWait : {false, true}) {
            SCOPED_TRACE(std::string(c.waitsFor) + (mayWait ? ", waits allowed" : ""));
            auto store = Queue::serial("store");
            std::string log;
            Scheduler scheduler(*clock_, {.seed = 3, .mainThreadMayWait = mayWait});
            const bool passed = scheduler.run(1, [&](int) { c.event(store, log); });
            EXPECT_EQ(log, "held then main");
            EXPECT_EQ(passed, mayWait) << scheduler.report();
            EXPECT_NE(scheduler.report().find("the main thread waited for " +
                                              std::string(c.waitsFor) + " in 1 event#1"),
                      std::string::npos)
                << scheduler.report();
        }
    }
}

// Event 1 starts an item of "w" that holds `lock` across a turn; event 2 takes it on the main
// thread. Runs seeds until one put event 2 behind the holder and one did not; `check` sees each
// run's report and whether it was behind.
template <class Lock>
void holdALockAcrossATurn(VirtualClock& clock, Scheduler::Options options,
                          const std::function<void(const std::string&, bool)>& check) {
    int behindRuns = 0, freeRuns = 0;
    for (uint64_t seed = 1; seed <= 40 && (behindRuns == 0 || freeRuns == 0); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Lock lock("list");
        auto worker = Queue::serial("w");
        options.seed = seed;
        Scheduler scheduler(clock, options);
        scheduler.run(2, [&](int i) {
            if (i == 0) {
                worker.async([&] {
                    std::lock_guard held(lock);
                    schedulingPoint("holding");
                });
            } else {
                std::lock_guard taken(lock);
            }
        });
        const auto s = scheduler.schedule();
        const bool behind =
            at(s, "w#1") < at(s, "event#2") && at(s, "event#2") < at(s, "w#1/holding#1");
        constexpr bool checked = !std::is_same_v<Lock, NamedMutex>;
        EXPECT_EQ(scheduler.failed(), behind || checked) << scheduler.report();
        check(scheduler.report(), behind);
        ++(behind ? behindRuns : freeRuns);
    }
    EXPECT_GT(behindRuns, 0);
    EXPECT_GT(freeRuns, 0);
}

// A main-thread call that takes a lock a parked thread holds: the run fails saying so, and the
// parked thread goes on so that the call returns; exactly when the schedule put the call there.
TEST_F(SchedulerTest, AMainThreadCallBlockedBehindAParkedThreadFailsTheRunAndReturns) {
    holdALockAcrossATurn<NamedMutex>(
        *clock_, {.stallGuard = 5000ms, .blockedGuard = 500ms},
        [](const std::string& report, bool behind) {
            if (!behind) return;
            EXPECT_NE(report.find("the main thread was blocked in 3 event#2"), std::string::npos)
                << report;
            EXPECT_EQ(report.find("deadlock"), std::string::npos) << report;
        });
}

// A checked lock (StoreChecks.h) held at a thread's turn fails the run, whichever order the seed
// makes; and the main thread that finds it taken runs the schedule until it is free, failing with
// the wait it made, however long the guards: no time is judged.
TEST_F(SchedulerTest, ACheckedLockHeldAtATurnAndTheMainThreadsWaitForItFailTheRun) {
    holdALockAcrossATurn<storecheck::Mutex>(
        *clock_, {.blockedGuard = 60s}, [](const std::string& report, bool behind) {
            EXPECT_NE(report.find("w#1/holding#1 took its turn holding the lock \"list\""),
                      std::string::npos)
                << report;
            EXPECT_EQ(report.find("the main thread waited for the lock \"list\" in 3 event#2") !=
                          std::string::npos,
                      behind)
                << report;
            EXPECT_EQ(report.find("blocked"), std::string::npos) << report;
        });
}

TEST_F(SchedulerTest, ADeadlockFailsWithItsSeedInsteadOfHanging) {
    Semaphore first, second;
    auto a = Queue::serial("a"), b = Queue::serial("b");
    {
        Scheduler scheduler(*clock_, {.seed = 7});
        EXPECT_FALSE(scheduler.run(1, [&](int) {
            a.async([&] {
                first.wait();
                second.signal();
            });
            b.async([&] {
                second.wait();
                first.signal();
            });
        }));
        const auto report = scheduler.report();
        EXPECT_EQ(report.rfind("seed 7:", 0), 0u) << report;
        EXPECT_NE(report.find("deadlock: nothing can go on and work is unfinished"),
                  std::string::npos)
            << report;
    }
    // The threads left stuck go on, before what they wait on goes.
    first.signal();
    clock_->settle();
}

// Time moves only when nothing else can go on, to the next due point; a thread back from a clock
// wait takes its turn first.
TEST_F(SchedulerTest, TheClockMovesOnlyWhenNothingElseCanGoOn) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto start = clock_->now();
        auto q = Queue::serial("q"), timers = Queue::serial("timers");
        std::vector<std::string> log;
        Semaphore never;
        Scheduler scheduler(*clock_, {.seed = seed});
        ASSERT_TRUE(scheduler.run(3, [&](int i) {
            if (i == 0) {
                q.async([&] {
                    const bool signalled = never.waitFor(5s);
                    log.push_back(std::string(signalled ? "signalled" : "timed out") + " at " +
                                  std::to_string((clock_->now() - start) / 1s));
                });
                timers.after(2s, [&] {
                    log.push_back("timer at " + std::to_string((clock_->now() - start) / 1s));
                });
            }
            log.push_back("event at " + std::to_string((clock_->now() - start) / 1s));
        })) << scheduler.report();
        EXPECT_EQ(log, (std::vector<std::string>{"event at 0", "event at 0", "event at 0",
                                                 "timer at 2", "timed out at 5"}));
        const auto s = scheduler.schedule();
        EXPECT_LT(at(s, "q#1/clock wait ends#1"), s.size());
    }
}

// The main thread waits for a queue whose holder ends its item while the others settle: the queue
// is the main thread's then, and no time passes for it, with a timer due later.
TEST_F(SchedulerTest, AQueueHandedToTheWaitingMainThreadLetsNoTimePass) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto store = Queue::serial("store"), timers = Queue::serial("timers");
        Scheduler scheduler(*clock_, {.seed = seed, .mainThreadMayWait = true});
        std::optional<Duration> waited;
        ASSERT_TRUE(scheduler.run(1, [&](int) {
            timers.after(30s, [] {});
            store.async([] { schedulingPoint("midway"); });
            const auto start = clock_->now();
            store.sync([] {});
            waited = clock_->now() - start;
        })) << scheduler.report();
        ASSERT_TRUE(waited);
        EXPECT_EQ(*waited, Duration::zero()) << scheduler.report();
    }
}

// A thread outside the queues that waits for a queue's item takes its turn like a worker.
TEST_F(SchedulerTest, AThreadOutsideTheQueuesTakesItsTurnWhenItRunsAQueuesItem) {
    auto q = Queue::serial("q");
    int inside = 0, mostInside = 0;
    std::atomic<bool> done{false};
    Scheduler scheduler(*clock_, {.seed = 5});
    std::thread outside([&] {
        for (int i = 0; i < 3; ++i)
            q.sync([&] {
                mostInside = std::max(mostInside, ++inside);
                --inside;
            });
        done = true;
    });
    EXPECT_TRUE(scheduler.runUntil([&] { return done.load(); }, 10s)) << scheduler.report();
    outside.join();
    EXPECT_EQ(mostInside, 1);
    const auto s = scheduler.schedule();
    // Named apart from what the gated threads submit.
    EXPECT_EQ(s, (std::vector<std::string>{"q(outside)#1", "q(outside)#2", "q(outside)#3"}));
}

// What a thread outside the queues submits (a socket's delivery) arrives at its queue when the
// schedule picks its arrival, not when the thread got to it: some seeds put it before an item that
// the gated threads submit later, some after, and a recorded schedule keeps the seed's order.
TEST_F(SchedulerTest, WhatAThreadOutsideTheQueuesSubmitsArrivesWhenTheScheduleSays) {
    const auto runOnce = [&](Scheduler::Options options) {
        auto q = Queue::serial("q"), a = Queue::serial("a");
        std::string log;
        Scheduler scheduler(*clock_, options);
        EXPECT_TRUE(scheduler.run(1, [&](int) {
            std::thread([&] { q.async([&] { log += "o"; }); }).join();
            a.async([&] { q.async([&] { log += "g"; }); });
        })) << scheduler.report();
        clock_->settle();
        return std::pair{log, scheduler.schedule()};
    };
    std::set<std::string> orders;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto [log, schedule] = runOnce({.seed = seed});
        EXPECT_LT(at(schedule, "q(arrives)#1"), schedule.size());
        EXPECT_EQ(runOnce({.seed = seed + 100, .replay = schedule}).first, log);
        orders.insert(log);
    }
    EXPECT_EQ(orders, (std::set<std::string>{"og", "go"}));
}

// What one thread outside the queues submits to a queue arrives there in the order it was
// submitted (a socket's bytes, then its end), whatever the seed puts between the arrivals.
TEST_F(SchedulerTest, WhatAThreadOutsideTheQueuesSubmitsArrivesInItsOrder) {
    std::set<std::string> orders;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto q = Queue::serial("q"), a = Queue::serial("a");
        std::string log;
        Scheduler scheduler(*clock_, {.seed = seed});
        EXPECT_TRUE(scheduler.run(1, [&](int) {
            std::thread([&] {
                for (const char* c : {"1", "2", "3"}) q.async([&, c] { log += c; });
            }).join();
            a.async([&] { q.async([&] { log += "g"; }); });
        })) << scheduler.report();
        clock_->settle();
        auto outside = log;
        std::erase(outside, 'g');
        EXPECT_EQ(outside, "123") << log;
        orders.insert(log);
    }
    // The gated thread's item still lands between them, as the seed says.
    EXPECT_GT(orders.size(), 1u);
}

TEST_F(SchedulerTest, TheSeedsOfARunAreTheFixedOnesAndFreshOnesOrTheOneAsked) {
    const std::vector<uint64_t> fixed{3, 5};
    unsetenv("HB_TEST_SEED");
    unsetenv("HB_TEST_SEEDS");
    auto seeds = runSeeds(fixed, 4, "HB_TEST_SEED", "HB_TEST_SEEDS");
    ASSERT_EQ(seeds.size(), 6u);
    EXPECT_EQ(seeds[0], 3u);
    EXPECT_EQ(seeds[1], 5u);
    EXPECT_NE(seeds[2], runSeeds(fixed, 4, "HB_TEST_SEED", "HB_TEST_SEEDS")[2]);
    setenv("HB_TEST_SEEDS", "10", 1);
    EXPECT_EQ(runSeeds(fixed, 4, "HB_TEST_SEED", "HB_TEST_SEEDS").size(), 12u);
    setenv("HB_TEST_SEED", "42", 1);
    EXPECT_EQ(runSeeds(fixed, 4, "HB_TEST_SEED", "HB_TEST_SEEDS"), std::vector<uint64_t>{42});
    unsetenv("HB_TEST_SEED");
    unsetenv("HB_TEST_SEEDS");
}

// A timer that repeats keeps a run going only as far as the test lets time pass: the run ends
// with the timer still due, and counts no deadlock for it; a check of the test's own thread can
// fail the run from there.
TEST_F(SchedulerTest, TimePassesOnlyAsFarAsLetAndTheTestsThreadsCanFailTheRun) {
    auto q = Queue::serial("ticks");
    std::atomic<int> ticks{0};
    std::function<void()> tick = [&] {
        ++ticks;
        q.after(1s, tick);
    };
    q.async(tick);
    {
        Scheduler scheduler(*clock_, {.seed = 7});
        const auto start = clock_->now();
        scheduler.letTimePassUntil(start + 5s);
        EXPECT_TRUE(scheduler.run(0, [](int) {})) << scheduler.report();
        EXPECT_EQ(ticks.load(), 6);
        EXPECT_EQ(clock_->now() - start, 5s);

        std::thread outside([&] { scheduler.giveUp("seen wrong from outside"); });
        outside.join();
        EXPECT_FALSE(scheduler.run(0, [](int) {}));
        EXPECT_NE(scheduler.report().find("seen wrong from outside"), std::string::npos);
    }
    // The timer goes on ungated; it is stopped with the clock.
    tick = [] {};
}

}  // namespace
}  // namespace platform::dispatch::testing
