/*
 * Checks matching, removal and threading of NotificationCenter, using a separate center for each
 * test or table row. The single-threaded tests count block calls to show who was reached,
 * including when a block changes the registrations during a post. The last two run posts and
 * removals on different threads to show that removeObserver returns only once the block has
 * finished elsewhere.
 */
#include "platform/foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace platform::foundation {
namespace {

TEST(NotificationCenter, DeliversByNameAndObject) {
    // Only their addresses matter: they stand for two different senders.
    const int a = 0, b = 0;
    const struct {
        const char* observedName;
        const void* observedObject;
        const char* postedName;
        const void* postedObject;
        bool delivered;
    } cases[] = {
        {"N", nullptr, "N", &a, true},  // any object
        {"N", nullptr, "N", nullptr, true},
        {"N", &a, "N", &a, true},        // that object
        {"N", &a, "N", &b, false},       // another object
        {"N", &a, "N", nullptr, false},  // no object
        {"N", nullptr, "M", nullptr, false},
        {"", nullptr, "M", &b, true},  // every name
        {"", &a, "M", &b, false},
    };
    for (const auto& c : cases) {
        // A new center for each row, since the block captures this row's locals by reference and
        // is not removed.
        NotificationCenter center;
        int calls = 0;
        Notification seen;
        center.addObserver(c.observedName, c.observedObject, [&](const Notification& n) {
            ++calls;
            seen = n;
        });
        // The nested braces make a JSON object with the single entry "k": 7.
        center.postNotification(c.postedName, c.postedObject, {{"k", 7}});
        SCOPED_TRACE(std::string(c.observedName) + " -> " + c.postedName);
        EXPECT_EQ(calls, c.delivered ? 1 : 0);
        if (c.delivered) {
            EXPECT_EQ(seen.name, c.postedName);
            EXPECT_EQ(seen.object, c.postedObject);
            EXPECT_EQ(seen.userInfo["k"], 7);
        }
    }
}

TEST(NotificationCenter, RemovedObserverIsNotCalledAndOthersStay) {
    NotificationCenter center;
    int first = 0, second = 0;
    auto t1 = center.addObserver("N", nullptr, [&](const Notification&) { ++first; });
    center.addObserver("N", nullptr, [&](const Notification&) { ++second; });
    center.postNotification("N");
    center.removeObserver(t1);
    // The token no longer matches an entry, so the call returns without effect.
    center.removeObserver(t1);  // twice is harmless
    center.removeObserver(ObserverToken{});
    center.postNotification("N");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST(NotificationCenter, RemovalInsideCallbackTakesEffectAtOnce) {
    NotificationCenter center;
    int self = 0, later = 0;
    // Declared ahead of the blocks that capture them by reference; both are assigned before the
    // first post reads them.
    ObserverToken selfToken, laterToken;
    // The first observer removes itself and the one after it during the same post.
    selfToken = center.addObserver("N", nullptr, [&](const Notification&) {
        ++self;
        center.removeObserver(selfToken);
        // The later observer is already in this post's snapshot, so a count of 0 shows that
        // removal is checked again right before each call.
        center.removeObserver(laterToken);
    });
    laterToken = center.addObserver("N", nullptr, [&](const Notification&) { ++later; });
    center.postNotification("N");
    center.postNotification("N");
    EXPECT_EQ(self, 1);
    EXPECT_EQ(later, 0);
}

TEST(NotificationCenter, ObserverAddedInsideCallbackWaitsForNextPost) {
    NotificationCenter center;
    int added = 0;
    center.addObserver("N", nullptr, [&](const Notification&) {
        // The new observer is missing from the running post's snapshot, so it first counts on the
        // second post. That post registers another one, which is not called either, hence 1 and
        // not 2.
        center.addObserver("N", nullptr, [&](const Notification&) { ++added; });
    });
    center.postNotification("N");
    EXPECT_EQ(added, 0);
    center.postNotification("N");
    EXPECT_EQ(added, 1);
}

TEST(NotificationCenter, CallsRunOnPostingThreadAndRemovalWaitsForThem) {
    NotificationCenter center;
    // "entered" tells the test that the block is running; "release" holds it there until the test
    // lets it go.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> finished{false};
    std::thread::id calledOn;
    auto token = center.addObserver("N", nullptr, [&](const Notification&) {
        calledOn = std::this_thread::get_id();
        entered.set_value();
        releaseFuture.wait();
        finished = true;
    });

    std::thread poster([&] { center.postNotification("N"); });
    // Taken before the join, after which the thread object no longer has this id.
    const auto posterId = poster.get_id();
    // Removal must start while the block is running, or there would be nothing for it to wait for.
    entered.get_future().wait();
    std::atomic<bool> removed{false};
    bool finishedWhenRemoved = false;
    std::thread remover([&] {
        center.removeObserver(token);
        // Read straight after removeObserver returns, so it is true only if removal waited for the
        // block to end.
        finishedWhenRemoved = finished.load();
        removed = true;
    });
    // Give the remover a chance to return too early before the block is let go.
    for (int i = 0; i < 1000 && !removed; ++i) std::this_thread::yield();
    release.set_value();
    remover.join();
    poster.join();

    EXPECT_EQ(calledOn, posterId);
    EXPECT_TRUE(finishedWhenRemoved);
}

// Three threads post without pause while observers come and go, so that removal often meets a call
// in progress.
TEST(NotificationCenter, ConcurrentPostsAndRemovalsAreSafe) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int i = 0; i < 3; ++i)
        posters.emplace_back([&] {
            while (!stop) center.postNotification("N");
        });
    for (int i = 0; i < 200; ++i) {
        // These live for one pass of the loop, and the block refers to them, so a call after
        // removal would touch dead variables.
        std::atomic<bool> gone{false};
        std::atomic<int> afterRemoval{0};
        auto token = center.addObserver("N", nullptr, [&](const Notification&) {
            if (gone) ++afterRemoval;
            ++calls;
        });
        std::this_thread::yield();
        center.removeObserver(token);
        // Set only after removal has returned; a block that sees it true has run too late and is
        // counted.
        gone = true;
        // The observer is referenced by the block's captures; none may run once removal returned.
        EXPECT_EQ(afterRemoval.load(), 0);
    }
    // Ends the posting loops; without it the joins would never return.
    stop = true;
    for (auto& t : posters) t.join();
}

}  // namespace
}  // namespace platform::foundation
