/*
 * Tests the services through their shared instances, with settings written to a file under a
 * temporary home. Those instances outlive a single test, so the tests that examine recorded alerts
 * or shares reset them first. Handlers arrive through the main queue, which is why the tests drain
 * it before looking at what a handler captured.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/services/DeviceAlerts.h"
#include "platform/services/RemoteNotifications.h"
#include "platform/services/FeedbackClient.h"
#include "platform/services/SocialSharing.h"
#include "platform/services/UsageStatistics.h"

namespace platform::services {
namespace {

class ServicesTest : public ::testing::Test {
  protected:
    // Makes the test's own thread the main one, so DeviceAlerts takes its direct path to the
    // desktop instead of queueing.
    void SetUp() override { dispatch::setMainThread(); }
    // The main bundle is shared by the tests; without this the next one would still be pointed at
    // this test's settings file.
    void TearDown() override { foundation::Bundle::main().setInfoOverridesFile(std::nullopt); }
    void settings(const nlohmann::ordered_json& info) {
        auto file = home.path() / "settings.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the bundle is given its path.
        std::ofstream(file) << info.dump();
        foundation::Bundle::main().setInfoOverridesFile(file);
    }
    foundation::ScopedTemporaryHome home;
};

TEST_F(ServicesTest, UsageStatisticsWritesEventsAsJsonLinesOnceStarted) {
    auto& stats = UsageStatistics::sharedInstance();
    stats.event("before-start");  // not started yet: dropped
    stats.setChannelId("Harbek经纪人");
    stats.setLogStrategy(2);
    stats.setAppVersion("1.2");
    stats.startWithAppId("e4c81d07b3");
    stats.event("login", {{"ok", true}});
    std::ifstream in(stats.logFile());
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    // Two lines, for the start and the login: the event sent before the start must leave no trace.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "start");
    EXPECT_EQ(lines[0]["attributes"]["channelId"], "Harbek经纪人");
    EXPECT_EQ(lines[0]["attributes"]["appId"], "e4c81d07b3");
    EXPECT_EQ(lines[1]["event"], "login");
    EXPECT_EQ(lines[1]["attributes"]["ok"], true);
}

TEST_F(ServicesTest, DeviceTokenComesFromSettings) {
    struct Case {
        nlohmann::ordered_json info;
        std::optional<std::vector<uint8_t>> token;
    };
    // The first case must yield the bytes 0a, ff and 10 despite its brackets and space. "zz" has
    // an even length and so gets as far as the digit check, and the last case has no setting at
    // all.
    std::vector<Case> cases = {
        {{{"RemoteNotificationDeviceToken", "<0aff 10>"}}, std::vector<uint8_t>{0x0a, 0xff, 0x10}},
        {{{"RemoteNotificationDeviceToken", "abc"}}, std::nullopt},  // odd length
        {{{"RemoteNotificationDeviceToken", "zz"}}, std::nullopt},
        {nlohmann::ordered_json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        settings(c.info);
        std::optional<std::vector<uint8_t>> got;
        std::string error;
        RemoteNotifications::registerForRemoteNotifications(
            Badge | Sound | Alert, [&](const std::vector<uint8_t>& t) { got = t; },
            [&](const std::string& e) { error = e; });
        // The handlers hold references to locals of this pass, so they must run before the pass
        // ends.
        dispatch::drainMainQueue();
        EXPECT_EQ(got, c.token) << c.info.dump();
        // The error must be empty exactly when a token is expected, which shows that only the
        // matching handler ran.
        EXPECT_EQ(error.empty(), c.token.has_value()) << c.info.dump();
        // 1 | 2 | 4 = 7, and it is expected in the failing cases too, as the mask is stored before
        // the token is looked up.
        EXPECT_EQ(RemoteNotifications::registeredTypes(), 7);
    }
}

TEST_F(ServicesTest, SoundsVibrationAndLocalNotificationsAreRecorded) {
    auto& alerts = DeviceAlerts::shared();
    alerts.resetForTesting();
    alerts.playNewMessageSound();
    alerts.playVibration();
    LocalNotification n;
    n.alertBody = "您有一条新的客户意向";
    n.alertAction = "打开";
    alerts.scheduleLocalNotification(n);
    EXPECT_EQ(alerts.count(DeviceAlerts::Kind::Sound), 1u);
    EXPECT_EQ(alerts.count(DeviceAlerts::Kind::Vibration), 1u);
    ASSERT_EQ(alerts.scheduledLocalNotifications().size(), 1u);
    // The notification was the last call made, and its record carries the alert body as detail.
    EXPECT_EQ(alerts.calls().back().detail, "您有一条新的客户意向");
    alerts.cancelAllLocalNotifications();
    EXPECT_TRUE(alerts.scheduledLocalNotifications().empty());
}

TEST_F(ServicesTest, SharingRegistersServicesAndReportsThatSharingIsUnavailable) {
    auto& sharing = SocialSharing::sharedInstance();
    sharing.resetForTesting();
    EXPECT_FALSE(sharing.isRegistered());
    sharing.registerApp("c7e1f30a82d6");
    // Connecting the same service twice must leave a single entry in the list.
    sharing.connectService("QQ", "6749015538");
    sharing.connectService("QQ", "6749015538");
    sharing.connectService("WeChat", "");
    EXPECT_TRUE(sharing.isRegistered());
    EXPECT_EQ(sharing.connectedServices(), std::vector<std::string>{"QQ"});
    // Starts without a value, so the comparison with Fail below also proves that the completion
    // ran.
    std::optional<ShareState> state;
    sharing.showShareActionSheet({.title = "房源"},
                                 [&](ShareState s, int, const std::string&) { state = s; });
    dispatch::drainMainQueue();
    EXPECT_EQ(state, ShareState::Fail);
    // The content is expected in the record although sharing failed; at() throws if nothing was
    // recorded.
    EXPECT_EQ(sharing.sharedContents().at(0).title, "房源");

    // This only stores and reads back the key; no request is sent.
    FeedbackClient::sharedInstance().setAppkey("b3513d95b9a5598f8050207e", nullptr);
    EXPECT_EQ(FeedbackClient::sharedInstance().appkey(), "b3513d95b9a5598f8050207e");
}

}  // namespace
}  // namespace platform::services
