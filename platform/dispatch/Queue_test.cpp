/*
 * Exercises the ordering, width, sync, main-queue and tag behaviour of Queue under a virtual
 * clock. A test submits work, lets it run as far as it can with settle(), advance() or a
 * main-queue drain, then checks logs and counters. settle() also returns while items are blocked
 * on a semaphore, which lets a test inspect a stalled queue. The logs are plain vectors without
 * locks, so they are read once the work that writes them has finished.
 */
#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
  protected:
    // The thread running the test becomes the main thread, which draining the main queue and the
    // inline Queue::main().sync() below depend on.
    void SetUp() override { setMainThread(); }
    void TearDown() override {
        vc_->settle();
        // The hook is process-wide, so it is cleared here to keep it from reaching the next test.
        setMainQueueWakeHook(nullptr);
    }
    ScopedVirtualClock vc_;
};

// Raises `highest` to `n` unless it is higher: one step, so that a lower value read meanwhile by
// another thread never overwrites a higher one.
void raiseTo(std::atomic<int>& highest, int n) {
    int seen = highest.load();
    // A failed exchange reloads `seen`, so the test against `n` is made afresh. With highest at 1
    // and n at 2, if another thread stores 3 first, the exchange fails, seen becomes 3 and the
    // loop ends with 3 kept.
    while (seen < n && !highest.compare_exchange_weak(seen, n)) {
    }
}

TEST_F(QueueTest, SerialQueueRunsOneItemAtATimeInSubmissionOrder) {
    auto q = Queue::serial("serial");
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::pair<int, int>> log;  // unguarded: only the queue touches it
    std::atomic<int> inFlight{0}, maxInFlight{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                q.async([&, t, i] {
                    // The counter goes up on entry and down on exit, so two overlapping items
                    // would give n = 2 and fail the maximum of 1 below.
                    int n = ++inFlight;
                    raiseTo(maxInFlight, n);
                    log.emplace_back(t, i);
                    --inFlight;
                });
            }
        });
    }
    // Joining first ensures that all 2000 items are submitted before settle() looks for
    // outstanding work.
    for (auto& s : submitters) s.join();
    vc_->settle();

    ASSERT_EQ(log.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(maxInFlight, 1);
    std::vector<int> next(kThreads, 0);
    // Submitters may interleave freely, so order is checked per submitter: (0,0), (1,0), (0,1)
    // passes, while (0,1) before (0,0) fails.
    for (auto [t, i] : log) EXPECT_EQ(i, next[t]++) << "submitter " << t;
    EXPECT_EQ(q.pending(), 0u);
}

TEST_F(QueueTest, ConcurrentQueueRunsItemsInParallel) {
    constexpr int kWidth = 4;
    auto q = Queue::concurrent("parallel", kWidth);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> met{0};
    // The four items meet at a rendezvous: each waits until all have arrived, and waiting releases
    // the mutex so the next can enter. A narrower queue would leave some waiting until their guard
    // expires, and `met` would fall short.
    for (int i = 0; i < kWidth; ++i) {
        q.async([&] {
            std::unique_lock lk(m);
            ++arrived;
            cv.notify_all();
            // Real-time guard only: every item must be running at once for this to pass.
            if (cv.wait_for(lk, 10s, [&] { return arrived == kWidth; })) ++met;
        });
    }
    vc_->settle();
    EXPECT_EQ(met, kWidth);
}

TEST_F(QueueTest, ConcurrentQueueKeepsToItsWidth) {
    auto q = Queue::concurrent("narrow", 2);
    Semaphore gate;
    std::atomic<int> inFlight{0}, maxInFlight{0}, done{0};
    for (int i = 0; i < 5; ++i) {
        q.async([&] {
            int n = ++inFlight;
            raiseTo(maxInFlight, n);
            gate.wait();
            --inFlight;
            ++done;
        });
    }
    vc_->settle();
    EXPECT_EQ(vc_->blockedWaiters(), 2);
    // Pending counts running items as well as queued ones: two blocked at the gate plus three not
    // yet started.
    EXPECT_EQ(q.pending(), 5u);
    // Signals may come before the later items reach the gate; the semaphore keeps them, so five
    // signals let all five through.
    for (int i = 0; i < 5; ++i) gate.signal();
    vc_->settle();
    EXPECT_EQ(done, 5);
    EXPECT_EQ(maxInFlight, 2);
}

TEST_F(QueueTest, SyncWaitsForEarlierItemsAndRunsOnTheCallersThread) {
    auto q = Queue::serial("sync");
    Semaphore gate;
    std::vector<int> log;
    q.async([&] {
        gate.wait();
        log.push_back(1);
    });
    q.async([&] { log.push_back(2); });
    // This thread is about to block in sync(), so another one has to open the gate, and it does so
    // after the first item is seen waiting there.
    std::thread releaser([&] {
        vc_->awaitBlockedWaiters(1);
        gate.signal();
    });
    std::thread::id ranOn;
    q.sync([&] {
        log.push_back(3);
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(q.isCurrent());
    });
    releaser.join();
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    q.async([&] { log.push_back(4); });  // the queue carries on after a sync
    vc_->settle();
    EXPECT_EQ(log.back(), 4);
}

TEST_F(QueueTest, SyncOntoTheCurrentQueueRunsInlineEvenThroughNestedChains) {
    auto a = Queue::serial("A");
    auto b = Queue::serial("B");
    std::vector<std::string> log;
    a.async([&] {
        a.sync([&] { log.push_back("A in A"); });
        b.sync([&] {
            EXPECT_TRUE(a.isCurrent());
            EXPECT_TRUE(b.isCurrent());
            // A's item is still running, waiting for b.sync() to return. Queuing this work behind
            // it would deadlock, so it must run inline although B is now the innermost queue.
            a.sync([&] {
                log.push_back("A in B in A");
                b.sync([&] { log.push_back("B in A in B in A"); });
            });
        });
    });
    vc_->settle();
    EXPECT_EQ(log, (std::vector<std::string>{"A in A", "A in B in A", "B in A in B in A"}));

    bool inline_ = false;
    Queue::main().sync([&] { inline_ = Queue::main().isCurrent(); });
    EXPECT_TRUE(inline_);
}

TEST_F(QueueTest, SyncWaiterBehindABlockedQueueCountsAsSettled) {
    auto blocked = Queue::serial("blocked");
    auto caller = Queue::serial("caller");
    Semaphore sem;
    std::atomic<bool> reached{false};
    blocked.async([&] { sem.waitFor(5s); });
    // This sync waits behind an item that itself waits on virtual time, so nothing can move until
    // the clock does. settle() must treat both as at rest.
    caller.async([&] { blocked.sync([&] { reached = true; }); });

    EXPECT_TRUE(vc_->settle()) << "settle waited for its guard";
    EXPECT_FALSE(reached);
    // Nobody signals `sem`; the wait times out at 5s, which frees the queue for the sync work.
    vc_->advance(5s);
    EXPECT_TRUE(reached);
}

TEST_F(QueueTest, SyncRethrowsAndLeavesTheQueueUsable) {
    auto q = Queue::serial("throws");
    EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    bool ran = false;
    q.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
    // The item that threw must be counted off too, or pending would stay at 1.
    EXPECT_EQ(q.pending(), 0u);
}

TEST_F(QueueTest, MainQueueRunsPostedWorkInOrderWhenDrained) {
    std::atomic<int> wakes{0};
    setMainQueueWakeHook([&] { ++wakes; });
    std::vector<std::pair<int, int>> log;
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                Queue::main().async([&, t, i] { log.emplace_back(t, i); });
        });
    }
    for (auto& p : posters) p.join();
    EXPECT_TRUE(log.empty()) << "main-queue work ran before the main thread drained it";
    // The hook fires once per post, not once per batch: 3 threads times 100 items.
    EXPECT_EQ(wakes, 300);
    EXPECT_EQ(Queue::main().pending(), 300u);

    EXPECT_EQ(drainMainQueue(), 300u);
    ASSERT_EQ(log.size(), 300u);
    std::vector<int> next(3, 0);
    for (auto [t, i] : log) EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(drainMainQueue(), 0u);
}

TEST_F(QueueTest, SyncOntoMainFromAWorkerRunsOnTheMainThread) {
    auto q = Queue::serial("worker");
    std::thread::id ranOn;
    std::atomic<bool> finished{false};
    q.async([&] {
        Queue::main().sync([&] { ranOn = std::this_thread::get_id(); });
        finished = true;
    });
    // The worker is blocked in sync() until this thread runs the posted item, so the main queue
    // has to be served here. `finished` is set after that sync returns.
    EXPECT_TRUE(runMainQueueUntil([&] { return finished.load(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(QueueTest, CurrentQueueAndTags) {
    // Tags are keyed by address, so the equal values of these two do not matter.
    static const int kKeyA = 0, kKeyB = 0;
    auto a = Queue::serial("tagged.a");
    auto b = Queue::concurrent("tagged.b");
    a.setSpecific(&kKeyA, std::make_shared<std::string>("a"));
    b.setSpecific(&kKeyB, std::make_shared<std::string>("b"));
    auto tag = [](const void* key) {
        auto v = Queue::currentSpecific(key);
        return v ? *std::static_pointer_cast<std::string>(v) : std::string("none");
    };

    a.async([&] {
        EXPECT_TRUE(a.isCurrent());
        EXPECT_FALSE(b.isCurrent());
        EXPECT_FALSE(Queue::main().isCurrent());
        EXPECT_TRUE(Queue::current() == a);
        EXPECT_EQ(a.label(), "tagged.a");
        EXPECT_EQ(tag(&kKeyA), "a");
        EXPECT_EQ(tag(&kKeyB), "none");
        b.sync([&] {
            // current() names the innermost queue, whereas the tag lookup goes on outward to A
            // when B lacks the key.
            EXPECT_TRUE(Queue::current() == b);
            EXPECT_EQ(tag(&kKeyB), "b");
            EXPECT_EQ(tag(&kKeyA), "a") << "the calling queue's tag holds inside a nested sync";
        });
    });
    vc_->settle();

    // Outside any item, the registered main thread still counts as being on the main queue; the
    // plain thread below is on none.
    EXPECT_TRUE(Queue::current() == Queue::main());
    EXPECT_TRUE(Queue::main().isCurrent());
    EXPECT_FALSE(a.isCurrent());
    EXPECT_EQ(tag(&kKeyA), "none");
    std::thread([&] {
        EXPECT_FALSE(Queue::current().has_value());
        EXPECT_FALSE(Queue::main().isCurrent());
        EXPECT_EQ(tag(&kKeyA), "none");
    }).join();

    // Storing null leaves the key reading as unset.
    a.setSpecific(&kKeyA, nullptr);
    EXPECT_EQ(a.specific(&kKeyA), nullptr);
}

TEST_F(QueueTest, WorkOutlivesTheLastHandle) {
    std::atomic<int> ran{0};
    {
        auto q = Queue::serial("temporary");
        for (int i = 0; i < 10; ++i) q.async([&] { ++ran; });
        // Both handles are gone when the block ends, before the delayed item is due. The expected
        // 11 is ten async items plus this one.
        Queue::concurrent("temporary.c").after(1s, [&] { ++ran; });
    }
    vc_->advance(1s);
    EXPECT_EQ(ran, 11);
}

TEST_F(QueueTest, GlobalQueuesAreSharedAndConcurrent) {
    EXPECT_TRUE(Queue::global() == Queue::global(QueuePriority::Default));
    EXPECT_FALSE(Queue::global(QueuePriority::High) == Queue::global(QueuePriority::Low));
    EXPECT_FALSE(Queue::global().isSerial());
    EXPECT_TRUE(Queue::serial("s").isSerial());
    EXPECT_TRUE(Queue::main().isMain());
}

}  // namespace
}  // namespace platform::dispatch
