/*
 * Checks how requests tracked by id are settled, either by a matching reply or by a timeout. The
 * two timeout tests put a virtual clock in place before the queue and the tracker and then move
 * time by hand, so nothing sleeps. The handlers only count, and the counts are read after each
 * step. The last test leaves the clock out and looks at who sent the reply.
 */
#include "platform/xmpp/IdTracker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/Clock.h"
#include "platform/xmpp/Stanza.h"

namespace platform::xmpp {
namespace {

using namespace std::chrono_literals;

// A null reply counts as a timeout, an element as a reply. The handler captures this object's
// address, so it must not run once the object is gone.
struct Calls {
    std::atomic<int> replies{0}, timeouts{0};
    IdTracker::Handler handler() {
        return [this](const ElementPtr& reply) { reply ? ++replies : ++timeouts; };
    }
};

TEST(IdTracker, TimesOutOnTheDispatchClockAndCallsOnce) {
    platform::dispatch::ScopedVirtualClock clock;
    auto q = platform::dispatch::Queue::serial("tracker");
    IdTracker tracker(q);
    Calls a, b;
    tracker.add("a", a.handler(), 60s);
    tracker.add("b", b.handler(), 60s);
    clock->advance(59s);
    EXPECT_EQ(a.timeouts, 0);
    q.sync([&] { EXPECT_TRUE(tracker.invoke(Element::parse("<iq type='result' id='b'/>"))); });
    // 59 s + 1 s reaches the 60 s limit of both ids, but b was answered at 59 s, so only a
    // expires.
    clock->advance(1s);
    EXPECT_EQ(a.timeouts, 1);
    EXPECT_EQ(b.timeouts, 0);
    EXPECT_EQ(b.replies, 1);
    // Both ids are forgotten: a late reply is not claimed.
    q.sync([&] { EXPECT_FALSE(tracker.invoke(Element::parse("<iq type='result' id='a'/>"))); });
    EXPECT_EQ(tracker.count(), 0u);
}

TEST(IdTracker, ReAddedIdKeepsOnlyTheNewTimeout) {
    platform::dispatch::ScopedVirtualClock clock;
    auto q = platform::dispatch::Queue::serial("tracker");
    IdTracker tracker(q);
    Calls first, second;
    tracker.add("x", first.handler(), 10s);
    tracker.remove("x");
    tracker.add("x", second.handler(), 30s);
    // This is the deadline of the removed entry; it must not fire the handler now stored under the
    // same id, which is due at 30 s.
    clock->advance(10s);
    EXPECT_EQ(first.timeouts + second.timeouts, 0);
    clock->advance(20s);
    EXPECT_EQ(second.timeouts, 1);
    EXPECT_EQ(first.timeouts, 0);
}

TEST(IdTracker, OnlyTheAddresseeMayAnswerATrackedRequest) {
    auto q = platform::dispatch::Queue::serial("tracker");
    IdTracker tracker(q);
    Calls calls;
    tracker.add(stanza::makeIq("get", "room@conf.example.com", "r1"), calls.handler(), 0s);
    // A wrong sender and an absent one are refused without using up the entry, or the genuine
    // reply below would find nothing to claim.
    EXPECT_FALSE(tracker.invoke(Element::parse("<iq type='result' id='r1' from='evil@x'/>")));
    EXPECT_FALSE(tracker.invoke(Element::parse("<iq type='result' id='r1'/>")));
    EXPECT_TRUE(tracker.invoke(
        Element::parse("<iq type='result' id='r1' from='room@conf.example.com'/>")));
    EXPECT_EQ(calls.replies, 1);
}

}  // namespace
}  // namespace platform::xmpp
