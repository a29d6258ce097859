// The push settings screen against the devstack with the real messaging client: the "接收消息"
// switch turns the service's push off (quiet all day) and on again, and a refusal by the service
// moves the switch back with a hint.
#include <SQLiteCpp/SQLiteCpp.h>

#include "agent/shell/PushNotificationViewController.h"
#include "agent/shell/SettingViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "platform/ui/Hud.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace appe2e {
namespace {

class AppPushSettingsTest : public AppDevstackTest {
  protected:
    // Settings tab, then the "消息通知设置" row.
    PushNotificationViewController* openPushSettings() {
        app_->tabBarController()->setSelectedIndex(2);
        auto settings = app_->thirdViewController();
        settings->didSelectRowAtIndexPath(*settings->settingTableView(), {1, 0});
        auto* nav = settings->navigationController();
        return nav ? dynamic_cast<PushNotificationViewController*>(nav->topViewController())
                   : nullptr;
    }
    static void flip(PushNotificationViewController& screen, bool on) {
        screen.pushDisplaySwitch()->setOn(on);
        screen.pushDisplaySwitch()->sendActionsForControlEvent(
            platform::ui::ControlEvent::ValueChanged);
    }
    static void confirmOff() {
        auto alerts = platform::ui::AlertView::visibleAlerts();
        ASSERT_FALSE(alerts.empty());
        ASSERT_EQ(alerts.back()->buttonTitleAtIndex(1), "是");
        alerts.back()->tapButtonAtIndex(1);
    }
    static std::optional<std::string> pushNote() {
        return platform::foundation::UserDefaults::standard().string("pushNote");
    }
    static bool hintShowing(const std::string& text) {
        for (const auto& sub : platform::ui::Window::keyWindow().subviews()) {
            auto hud = std::dynamic_pointer_cast<platform::ui::Hud>(sub);
            if (hud && hud->isShowing() && hud->labelText() == text) return true;
        }
        return false;
    }
};

TEST_F(AppPushSettingsTest, SwitchOffAndOnAtTheServiceAndARefusalShownAsAHint) {
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    auto* push = openPushSettings();
    ASSERT_NE(push, nullptr);
    EXPECT_TRUE(push->pushDisplaySwitch()->isOn());

    // Off: quiet hours 0 to 24, confirmed by the service's record.
    flip(*push, false);
    ASSERT_NO_FATAL_FAILURE(confirmOff());
    ASSERT_TRUE(runUntil([] { return pushNote() == "NO"; })) << "the service refused: off";
    auto options = agent::talvane::pushNotificationOptions();
    EXPECT_TRUE(options->noDisturbing);
    EXPECT_EQ(options->noDisturbingStartH, 0u);
    EXPECT_EQ(options->noDisturbingEndH, 24u);
    EXPECT_FALSE(push->pushDisplaySwitch()->isOn());

    // On again.
    flip(*push, true);
    ASSERT_TRUE(runUntil([] { return pushNote() == "YES"; })) << "the service refused: on";
    EXPECT_FALSE(agent::talvane::pushNotificationOptions()->noDisturbing);
    EXPECT_TRUE(push->pushDisplaySwitch()->isOn());

    // The service no longer knows the account: it refuses, the switch moves back, and the agent
    // sees why.
    {
        SQLite::Database db((devstack_ / "devserver" / "devserver.sqlite").string(),
                            SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        ASSERT_GT(db.exec("DELETE FROM im_accounts WHERE username LIKE '%" + std::string(kAgent) +
                          "'"),
                  0);
    }
    flip(*push, false);
    ASSERT_NO_FATAL_FAILURE(confirmOff());
    EXPECT_TRUE(runUntil([] { return hintShowing(PushNotificationViewController::kRefusedHint); }));
    EXPECT_EQ(pushNote(), "YES");
    EXPECT_TRUE(push->pushDisplaySwitch()->isOn());
}

}  // namespace
}  // namespace appe2e
