/*
 * Tests the monitor's contract through a fake source, then the Linux source in layers: parsing
 * route text, judging interface states, following an announced change through a pipe, and running
 * against the real kernel. Handlers run on a dispatch queue and write to variables of the test.
 * The tests that compare recorded changes therefore drain that queue with an empty sync first, and
 * the threaded one also takes a lock.
 */
#include "platform/net/ReachabilityMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/net/LinuxReachability.h"
#include "platform/net/testsupport/FakeReachability.h"

namespace platform::net {
namespace {

using S = ReachabilityStatus;

// The defaulted comparison is what lets EXPECT_EQ compare whole vectors of changes.
struct Change {
    S now, before;
    bool operator==(const Change&) const = default;
};

TEST(FakeReachabilityTest, CallsBackOnlyOnChangesWhileStarted) {
    struct Step {
        enum { Set, Start, Stop } op;
        S status = S::None;
        bool required = false;
    };
    struct Case {
        const char* what;
        S initial;
        std::vector<Step> steps;
        std::vector<Change> expected;
    };
    // In the restart case the first run's baseline is WiFi, None arrives while stopped, and the
    // second start takes None as its baseline, so the last step yields WiFi from None. In the
    // connection-required case the status stays WiFi, so both halves of the change are equal, and
    // repeating the same flag adds nothing.
    const Case cases[] = {
        {"wifi to mobile", S::WiFi, {{Step::Start}, {Step::Set, S::WWAN}}, {{S::WWAN, S::WiFi}}},
        {"same status twice",
         S::WiFi,
         {{Step::Start}, {Step::Set, S::WiFi}, {Step::Set, S::None}, {Step::Set, S::None}},
         {{S::None, S::WiFi}}},
        {"start takes the baseline silently",
         S::None,
         {{Step::Set, S::WiFi}, {Step::Start}, {Step::Set, S::WiFi}, {Step::Set, S::WWAN}},
         {{S::WWAN, S::WiFi}}},
        {"nothing after stop",
         S::WiFi,
         {{Step::Start}, {Step::Stop}, {Step::Set, S::None}, {Step::Set, S::WWAN}},
         {}},
        {"restart compares with the state at restart",
         S::WiFi,
         {{Step::Start}, {Step::Stop}, {Step::Set, S::None}, {Step::Start}, {Step::Set, S::WiFi}},
         {{S::WiFi, S::None}}},
        {"connection-required flips are changes",
         S::WiFi,
         {{Step::Start}, {Step::Set, S::WiFi, true}, {Step::Set, S::WiFi, true}},
         {{S::WiFi, S::WiFi}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new queue, list and fake for each case keep one case's callbacks out of the next.
        auto queue = platform::dispatch::Queue::serial("net.test.reachability");
        std::vector<Change> seen;
        bool allOnQueue = true;
        FakeReachability fake(c.initial);
        fake.setChangeHandler(
            [&](S now, S before) {
                // Accumulates with &&, so a single call off the queue fails the case even if later
                // ones are right.
                allOnQueue = allOnQueue && queue.isCurrent();
                seen.push_back({now, before});
            },
            queue);
        for (const auto& step : c.steps) {
            if (step.op == Step::Start) fake.start();
            if (step.op == Step::Stop) fake.stop();
            if (step.op == Step::Set) fake.setStatus(step.status, step.required);
        }
        // The queue is serial, so this returns only after the callbacks posted before it have run,
        // and `seen` can be read without a lock.
        queue.sync([] {});
        EXPECT_EQ(seen, c.expected);
        EXPECT_TRUE(allOnQueue);
    }
}

TEST(LinuxReachabilityTest, FindsDefaultRoutes) {
    // Only the first eth0 row counts. The second eth0 row and the wlan0 row have a non-zero
    // destination and mask, so they are routes to particular networks.
    const std::string v4 =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
        "tun0\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n";  // default but down
    // wlan1 has an all-zero destination, length 00 and flags ending in 3, so it counts. The lo row
    // is also all zeros but carries the reject bit, 0x0200, and the eth1 row has a real prefix of
    // length 0x40, or 64 bits.
    const std::string v6 =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000001 00000400 00000001 00000000 00000003   wlan1\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
        "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000100 00000001 00000000 00000001   eth1\n";
    EXPECT_EQ(LinuxReachability::defaultRouteInterfaces(v4, v6),
              (std::set<std::string>{"eth0", "wlan1"}));
    // Empty text is what the parser gets when the route files cannot be read.
    EXPECT_TRUE(LinuxReachability::defaultRouteInterfaces("", "").empty());
}

TEST(LinuxReachabilityTest, NeedsAnUpInterfaceWithAddressAndDefaultRoute) {
    auto iface = [](bool up, bool loopback, bool address, bool route, bool wireless) {
        // The fields follow the struct's order, in which wireless comes before defaultRoute; the
        // lambda takes those two the other way round.
        return InterfaceState{"x", up, loopback, address, wireless, route};
    };
    struct Case {
        const char* what;
        std::vector<InterfaceState> interfaces;
        S expected;
    };
    const Case cases[] = {
        {"nothing", {}, S::None},
        {"loopback only", {iface(true, true, true, true, false)}, S::None},
        {"wired", {iface(true, false, true, true, false)}, S::WiFi},
        {"wireless", {iface(true, false, true, true, true)}, S::WiFi},
        {"down", {iface(false, false, true, true, false)}, S::None},
        {"no address", {iface(true, false, false, true, false)}, S::None},
        {"no default route", {iface(true, false, true, false, false)}, S::None},
        {"route on one, address on another",
         {iface(true, false, false, true, false), iface(true, false, true, false, false)},
         S::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LinuxReachability::evaluate(c.interfaces), c.expected);
    }
}

TEST(LinuxReachabilityTest, LooksAgainAtEachAnnouncedChangeWithoutPolling) {
    platform::dispatch::ScopedVirtualClock clock;
    // The read end goes to the monitor, whose watcher closes it; the test closes only the write
    // end.
    int announce[2];
    ASSERT_EQ(::pipe(announce), 0);
    // Guards `host`, which the test changes while the monitor's queue may be reading it.
    std::mutex mutex;
    InterfaceState wlan{"wlan0", true, false, true, true, true};
    // Empty at first, so start() takes None as the baseline and the new link shows up as a change.
    std::vector<InterfaceState> host;
    LinuxReachability::Options options;
    options.openChangeEvents = [&] { return announce[0]; };
    options.readInterfaces = [&] {
        std::lock_guard lock(mutex);
        return host;
    };
    LinuxReachability monitor(options);
    std::mutex seenMutex;
    std::vector<std::pair<S, S>> seen;
    auto queue = platform::dispatch::Queue::serial("net.test.linux");
    monitor.setChangeHandler(
        [&](S now, S before) {
            std::lock_guard lock(seenMutex);
            seen.emplace_back(now, before);
        },
        queue);
    monitor.start();
    // The kernel announces the new link; no time passes, so nothing polled.
    {
        std::lock_guard lock(mutex);
        host = {wlan};
    }
    // Written only after `host` has changed. The other way round, the look could still find the
    // empty list, and with no second announcement the loop below would not end.
    ASSERT_EQ(::write(announce[1], "x", 1), 1);
    // The monitor's thread reads the announcement and hands the change to the queue.
    for (;;) {
        // Runs before the lock is taken, since the handler needs seenMutex too and a sync under
        // that lock would wait forever.
        queue.sync([] {});
        std::lock_guard lock(seenMutex);
        if (!seen.empty()) break;
    }
    monitor.stop();
    ::close(announce[1]);
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<std::pair<S, S>>{{S::WiFi, S::None}}));
    EXPECT_FALSE(monitor.isRunning());
}

TEST(LinuxReachabilityTest, WatchesTheKernelAndStopsCleanly) {
    LinuxReachability monitor;
    // The result depends on the machine, so two ways of asking are compared rather than a fixed
    // status expected. This assumes the network stays the same between the two reads.
    EXPECT_EQ(monitor.current(), LinuxReachability::evaluate(monitor.interfaces()));
    int calls = 0;
    monitor.setChangeHandler([&](S, S) { ++calls; },
                             platform::dispatch::Queue::serial("net.test.linux"));
    monitor.start();
    EXPECT_TRUE(monitor.isRunning());
    monitor.stop();
    // Starting gives no callback for the present state, so the count stays at zero as long as the
    // network does not change meanwhile.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(monitor.isRunning());
}

}  // namespace
}  // namespace platform::net
