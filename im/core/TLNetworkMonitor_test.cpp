/*
 * Drives the monitor with fake watchers and records what its delegate hears. A status set on the
 * fake source reaches the monitor through the main queue, so the fixture's set() drains that queue
 * before a test looks at the result. The tests cover the mapping from status to type, the silent
 * start, the filtering of repeated types, stopping and restarting, registration, and a delegate
 * that has gone away.
 */
#include "im/core/TLNetworkMonitor.h"
#include "platform/net/testsupport/FakeReachability.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::net::FakeReachability;
using platform::net::ReachabilityStatus;

// Keeps each report as a pair in the order of the callback's arguments: the new type first, then
// the one before.
struct Recorder : TLNetworkMonitorDelegate {
    std::vector<std::pair<TLConnectionType, TLConnectionType>> changes;
    void networkMonitor(TLNetworkMonitor&, TLConnectionType now, TLConnectionType before) override {
        changes.emplace_back(now, before);
    }
};

class TLNetworkMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Marks the test's thread as the main one, as the tests drain the main queue from it.
        platform::dispatch::setMainThread();
        monitor.setNetworkMonitorDelegate(recorder);
    }
    // `required` marks a link that must still be set up, which the monitor treats as no network.
    void set(ReachabilityStatus s, bool required = false) {
        source->setStatus(s, required);
        platform::dispatch::drainMainQueue();
    }

    std::shared_ptr<FakeReachability> source =
        std::make_shared<FakeReachability>(ReachabilityStatus::WiFi);
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<FakeReachability> host = std::make_shared<FakeReachability>();
    // Declared after `source` and `host` because members are initialised in order and this one
    // takes both. With no queue given, changes are handled on the main queue.
    TLNetworkMonitor monitor{0, source, host};
};

TEST(TLNetworkMonitorTypes, StatusAndConnectionRequiredGiveTheType) {
    struct Case {
        int status;
        bool required;
        TLConnectionType type;
    };
    // Status 3 lies just past the known range; 1 and 2 lose their type once a connection is still
    // required.
    const Case cases[] = {
        {0, false, TLConnectionTypeNone}, {1, false, TLConnectionTypeWIFI},
        {2, false, TLConnectionTypeWWAN}, {1, true, TLConnectionTypeNone},
        {2, true, TLConnectionTypeNone},  {3, false, TLConnectionTypeNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLNetworkMonitor::connectionTypeFor(c.status, c.required), c.type)
            << c.status << " " << c.required;
    }
    EXPECT_EQ(TLNetworkMonitor::connectionType2String(2), "WIFI");
    // These are enum values, not reachability statuses: 1 is WWAN here, while status 1 means
    // Wi-Fi.
    EXPECT_EQ(TLNetworkMonitor::connectionType2String(1), "WWAN");
    EXPECT_EQ(TLNetworkMonitor::connectionType2String(0), "None");
    EXPECT_EQ(TLNetworkMonitor::connectionType2String(7), "");
    EXPECT_EQ(TLNetworkMonitor::connectionName2String(1), "local wifi");
    EXPECT_EQ(TLNetworkMonitor::connectionName2String(0), "internet");
}

TEST_F(TLNetworkMonitorTest, StartTakesTheTypeWithoutTellingTheDelegate) {
    // The source is on Wi-Fi from the beginning, yet the monitor says None until it is started.
    EXPECT_EQ(monitor.currentConnectionType(), TLConnectionTypeNone);
    monitor.startMonitor();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(monitor.currentConnectionType(), TLConnectionTypeWIFI);
    EXPECT_TRUE(recorder->changes.empty());
}

TEST_F(TLNetworkMonitorTest, OnlyChangesOfTypeReachTheDelegate) {
    monitor.startMonitor();
    set(ReachabilityStatus::WWAN);
    ASSERT_EQ(recorder->changes.size(), 1u);
    EXPECT_EQ(recorder->changes[0], std::make_pair(TLConnectionTypeWWAN, TLConnectionTypeWIFI));

    set(ReachabilityStatus::WWAN);  // same status again
    set(ReachabilityStatus::None);
    set(ReachabilityStatus::WiFi, true);  // a link still to be set up is no network either
    // Of the three steps above just one is reported. WWAN again is no change, None gives (None,
    // WWAN), and Wi-Fi with a connection required maps to None, which is already the current type.
    ASSERT_EQ(recorder->changes.size(), 2u);
    EXPECT_EQ(recorder->changes[1], std::make_pair(TLConnectionTypeNone, TLConnectionTypeWWAN));
    EXPECT_EQ(monitor.currentConnectionType(), TLConnectionTypeNone);
}

TEST_F(TLNetworkMonitorTest, StoppedMonitorKeepsItsTypeAndReportsNothing) {
    monitor.startMonitor();
    monitor.stopMonitor();
    set(ReachabilityStatus::None);
    EXPECT_TRUE(recorder->changes.empty());
    EXPECT_EQ(monitor.currentConnectionType(), TLConnectionTypeWIFI);
    monitor.restartMonitor();
    // The restart picks up the status that was set while the monitor was stopped.
    EXPECT_EQ(monitor.currentConnectionType(), TLConnectionTypeNone);
}

TEST_F(TLNetworkMonitorTest, CountsTheWatchersChangesOnlyWhileRegistered) {
    using Change = std::pair<TLConnectionType, TLConnectionType>;
    monitor.startMonitor();
    monitor.unregisterNotifications();
    set(ReachabilityStatus::None);
    EXPECT_TRUE(recorder->changes.empty());
    // A change the host watcher reports does not count; the watcher's own does.
    monitor.reachabilityChanged(*host);
    EXPECT_TRUE(recorder->changes.empty());
    // Calling the handler by hand makes the monitor read the source again. It finds None against
    // the stored WIFI, since the earlier change was never delivered.
    monitor.reachabilityChanged(*source);
    EXPECT_EQ(recorder->changes,
              (std::vector<Change>{{TLConnectionTypeNone, TLConnectionTypeWIFI}}));

    monitor.registerNotifications();
    // Registering twice must not double the reports: the WWAN change below brings the count from 1
    // to 2, not 3.
    monitor.registerNotifications();
    set(ReachabilityStatus::WWAN);
    EXPECT_EQ(recorder->changes.size(), 2u);
    EXPECT_EQ(recorder->changes.back(), Change(TLConnectionTypeWWAN, TLConnectionTypeNone));
}

TEST_F(TLNetworkMonitorTest, AGoneDelegateIsSkipped) {
    monitor.startMonitor();
    // Drops the fixture's owning pointer. The monitor holds a weak one, so the delegate is gone,
    // but the type must still be updated.
    recorder.reset();
    set(ReachabilityStatus::WWAN);
    EXPECT_EQ(monitor.currentConnectionType(), TLConnectionTypeWWAN);
}

}  // namespace
