#include "platform/dispatch/Scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// A scope closes its children; a child closes alone; one made of a closed scope, or dropped
// before its parent closes, is no trouble.
TEST(ScopeTest, AChildClosesWithItsParentAndNotTheOtherWayRound) {
    auto session = Scope::open();
    auto first = session->child();
    auto second = session->child();
    auto grandchild = second->child();
    first->close();
    EXPECT_FALSE(first->isOpen());
    EXPECT_TRUE(session->isOpen());
    EXPECT_TRUE(second->isOpen());
    { auto dropped = session->child(); }
    session->close();
    EXPECT_FALSE(second->isOpen());
    EXPECT_FALSE(grandchild->isOpen());
    EXPECT_FALSE(session->child()->isOpen());
}

// What a wait registers runs once when its scope (or an ancestor) closes, at once when it is
// closed already, and never once the wait has dropped it.
TEST(ScopeTest, AnEndingRunsOnceAtTheCloseUnlessDroppedFirst) {
    auto session = Scope::open();
    auto connection = session->child();
    int ended = 0, dropped = 0;
    auto ending = connection->onClose([&] { ++ended; });
    {
        auto gone = connection->onClose([&] { ++dropped; });
    }
    session->close();
    connection->close();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(dropped, 0);
    int late = 0;
    auto afterwards = connection->onClose([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// A wait on the dispatch clock inside a scope ends as the scope closes on another thread, long
// before its time-out, and the close does not wait for the waiting thread.
TEST(ScopeTest, AWaitEndsWhenItsScopeClosesOnAnotherThread) {
    ScopedVirtualClock clock;
    auto scope = Scope::open();
    Semaphore answer;
    std::atomic<bool> answered{true};
    std::thread waiter([&] {
        auto ending = scope->onClose([&] { answer.signal(); });
        answered = answer.waitFor(40s) && scope->isOpen();
    });
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    scope->close();
    waiter.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(clock->blockedWaiters(), 0);
}

}  // namespace
}  // namespace platform::dispatch
