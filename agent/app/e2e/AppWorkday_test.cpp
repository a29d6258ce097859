// The start of an agent's day against the devstack, driven by the keys and clicks a person gives:
// log in with Return, shrink the window to what a laptop screen leaves and still reach the tab
// bar, open a screen and go back with Escape. Screenshots of each step go to UI_SNAPSHOT_DIR when
// set.
#include <QLineEdit>
#include <QTest>
#include <cstdlib>

#include "agent/shell/BBLoginViewController.h"
#include "agent/shell/SettingViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace appe2e {
namespace {

class AppWorkdayTest : public AppDevstackTest {
  protected:
    void shoot(const std::string& name) {
        const char* keep = std::getenv("UI_SNAPSHOT_DIR");
        auto dir = keep ? fs::path(keep) : home_.path() / "shots";
        EXPECT_TRUE(platform::ui::saveSnapshot(platform::ui::Window::keyWindow(),
                                               dir / ("workday-" + name + ".png")));
    }
    static void click(platform::ui::View& view) {
        platform::ui::Point c = view.bounds().center();
        QTest::mouseClick(view.widget(), Qt::LeftButton, {}, QPoint(int(c.x), int(c.y)));
    }
};

TEST_F(AppWorkdayTest, LogInWithReturnReachTheTabsInALaptopWindowAndGoBackWithEscape) {
    setMessagingClient(std::make_shared<RealMessagingClient>());
    app_ = std::make_shared<AppDelegate>();
    ASSERT_TRUE(app_->didFinishLaunchingWithOptions(nlohmann::ordered_json::object()));
    auto login = std::dynamic_pointer_cast<BBLoginViewController>(
        platform::ui::Window::keyWindow().rootViewController());
    ASSERT_TRUE(login);
    QLineEdit* user = login->userNameField()->lineEdit();
    QLineEdit* pass = login->passWordField()->lineEdit();
    QTest::mouseClick(user, Qt::LeftButton);
    QTest::keyClicks(user, kAgent);
    QTest::keyClick(user, Qt::Key_Tab);
    QTest::keyClicks(pass, "654321");
    shoot("1-login");
    QTest::keyClick(pass, Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return app_->tabBarController() != nullptr; }));
    ASSERT_TRUE(runUntil([] { return agent::talvane::isLoggedIn(); }));

    // The window as a 1366 x 768 laptop leaves it at the application's scale of 1.5 (a 28-pixel
    // panel, a 30-pixel title bar): the tab bar stays at its bottom edge, and a click on it
    // switches tabs.
    QWidget* window = platform::ui::Window::keyWindow().widget();
    window->resize(320, int((768 - 28 - 30) / 1.5));
    QCoreApplication::processEvents();
    auto tabs = app_->tabBarController();
    EXPECT_EQ(tabs->tabBar().frame().maxY(), window->height());
    click(*tabs->tabBar().items()[2]);
    EXPECT_EQ(tabs->selectedIndex(), 2u);
    shoot("2-settings-laptop");

    // Push settings, and Escape back.
    auto settings = app_->thirdViewController();
    auto& table = *settings->settingTableView();
    auto row = [&](platform::ui::IndexPath ip) {
        platform::ui::Point at = table.rectForRowAtIndexPath(ip).center();
        at.y -= table.contentOffset().y;
        QTest::mouseClick(table.widget(), Qt::LeftButton, {}, QPoint(int(at.x), int(at.y)));
    };
    row({1, 0});
    auto* nav = settings->navigationController();
    ASSERT_TRUE(nav);
    EXPECT_NE(nav->topViewController(), settings.get());
    shoot("3-push-settings");
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(nav->topViewController(), settings.get());

    window->resize(320, 568);
}

}  // namespace
}  // namespace appe2e
