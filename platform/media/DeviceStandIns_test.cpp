#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/media/CallCenter.h"
#include "platform/media/Device.h"
#include "platform/media/LocationManager.h"

namespace platform::media {
namespace {

class DeviceStandIns : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatch::setMainThread();
        Device::current().resetForTesting();
    }
    void TearDown() override {
        Device::current().resetForTesting();
        LocationManager::configure({});
        clock->settle();
    }
    // Declared before the clock, so the home is created first and destroyed last.
    foundation::ScopedTemporaryHome home;
    dispatch::ScopedVirtualClock clock;
};

TEST_F(DeviceStandIns, ProximityChangesArePostedOnlyWhileASensorMonitors) {
    auto& device = Device::current();
    int posted = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kProximityStateDidChangeNotification, nullptr, [&](const auto&) { ++posted; });

    device.setProximityMonitoringEnabled(true);  // no sensor: stays off
    EXPECT_FALSE(device.isProximityMonitoringEnabled());
    device.setProximityState(true);
    dispatch::drainMainQueue();
    EXPECT_EQ(posted, 0);

    device.setProximitySensorPresent(true);
    // Enabled again because the refused request was not remembered: adding a sensor does not turn
    // monitoring on by itself.
    device.setProximityMonitoringEnabled(true);
    device.setProximityState(true);
    device.setProximityState(true);  // no change
    dispatch::drainMainQueue();
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(device.proximityState());
    device.setProximityMonitoringEnabled(false);
    EXPECT_FALSE(device.proximityState());
    // The observer captures the local counter by reference, so it has to go before the test
    // returns.
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(DeviceStandIns, VendorIdentifierIsKeptAcrossCalls) {
    auto first = Device::current().identifierForVendor();
    ASSERT_TRUE(first);
    // A UUID in text form is 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(first->size(), 36u);
    EXPECT_EQ(Device::current().identifierForVendor(), first);
    EXPECT_FALSE(Device::current().systemVersion().empty());
}

TEST_F(DeviceStandIns, CallEventsReachEveryLiveCallCentre) {
    std::atomic<int> a{0}, b{0};
    CallCenter one;
    // Adds 1 for Incoming and 0 for other states, so the Connected event sent later leaves the
    // count at 1.
    one.setCallEventHandler([&](CallState s) { a += s == CallState::Incoming; });
    {
        // Destroyed before the first event is sent, so it has already left the list and b stays 0.
        CallCenter gone;
        gone.setCallEventHandler([&](CallState) { ++b; });
    }
    CallCenter::simulateCallEvent(CallState::Incoming);
    CallCenter::simulateCallEvent(CallState::Connected);
    clock->settle();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
}

// Records each delegate call as text in order of arrival, so a test can compare a whole sequence
// at once. " after" marks an update that came with a previous location, and a failure without an
// error is recorded as code 0.
struct LocationEvents : LocationManagerDelegate {
    std::vector<std::string> events;
    void locationManagerDidUpdateToLocation(LocationManager&, const Location& now,
                                            const std::optional<Location>& before) override {
        events.push_back("single " + std::to_string(now.coordinate.latitude) +
                         (before ? " after" : ""));
    }
    void locationManagerDidUpdateLocations(LocationManager&,
                                           const std::vector<Location>& all) override {
        events.push_back("list " + std::to_string(all.size()));
    }
    void locationManagerDidFailWithError(LocationManager&,
                                         const std::optional<LocationError>& e) override {
        events.push_back("fail " + std::to_string(e ? e->code : 0));
    }
};

TEST_F(DeviceStandIns, TheConfiguredPositionArrivesOnTheMainQueueOncePerStart) {
    LocationManager::PositionSource source;
    source.position.coordinate = {39.9, 116.4};
    source.singleLocationCallback = true;
    LocationManager::configure(source);
    auto manager = LocationManager::create();
    auto events = std::make_shared<LocationEvents>();
    manager->setDelegate(events);
    manager->startUpdatingLocation();
    // A second start while already running must not cause a second delivery.
    manager->startUpdatingLocation();
    dispatch::drainMainQueue();
    // std::to_string prints six decimals, so 39.9 becomes 39.900000. The single-location callback
    // is expected before the list.
    EXPECT_EQ(events->events, (std::vector<std::string>{"single 39.900000", "list 1"}));

    manager->stopUpdatingLocation();
    source.failure = LocationError{1, "denied"};
    LocationManager::configure(source);
    manager->startUpdatingLocation();
    manager->stopUpdatingLocation();  // stopped before delivery: nothing
    manager->startUpdatingLocation();
    dispatch::drainMainQueue();
    EXPECT_EQ(events->events.back(), "fail 1");
    // Two events from the first start and one failure from the last; the start that was stopped
    // early adds none.
    EXPECT_EQ(events->events.size(), 3u);
}

}  // namespace
}  // namespace platform::media
