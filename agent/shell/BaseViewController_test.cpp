/*
 * Tests pushed screens in a full window: a tab bar controller holds a navigation controller, which
 * starts on a plain root screen. The tests push the screen under test where they need it on show,
 * then look at its bar, its single loading indicator and its hints. Timed cases step the fixture's
 * clock instead of waiting.
 */
#include "agent/shell/BaseViewController.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

#include "agent/shell/ViewControllerHUD.h"
#include "agent/shell/testsupport/ShellTestSupport.h"
#include "platform/ui/Application.h"
#include "platform/ui/Hud.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace {

using namespace platform::ui;

// The smallest useful subclass: it sets its bar up when its view loads, so a test needs no call of
// its own for that.
class PushedScreen : public BaseViewController {
  public:
    void viewDidLoad() override { setNavBarWith("客户"); }
};

class BaseScreenTest : public shelltest::ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        root_ = std::make_shared<ViewController>();
        root_->setTitle("首页");
        nav_ = std::make_shared<NavigationController>(root_);
        tabs_ = std::make_shared<TabBarController>();
        tabs_->setViewControllers({nav_});
        Window::keyWindow().setRootViewController(tabs_);
        // Created but not pushed, so each test decides when the screen appears.
        screen_ = std::make_shared<PushedScreen>();
    }
    std::shared_ptr<ViewController> root_;
    std::shared_ptr<NavigationController> nav_;
    std::shared_ptr<TabBarController> tabs_;
    std::shared_ptr<PushedScreen> screen_;
};

TEST_F(BaseScreenTest, PushedScreensHideTheTabBarAndGoBack) {
    nav_->pushViewController(screen_, false);
    EXPECT_TRUE(tabs_->isTabBarHidden());
    auto* title = dynamic_cast<Label*>(screen_->navigationItem().titleView().get());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "客户");
    // The two characters need less than the minimum, so the label keeps its width of 100.
    EXPECT_EQ(title->frame().size, (Size{100, 30}));
    EXPECT_EQ(nav_->navigationBar().barTintColor(), Color::rgb(85, 164, 242));
    EXPECT_FALSE(nav_->navigationBar().isTranslucent());

    // The back arrow pops the screen and the tab bar comes back.
    auto back = screen_->navigationItem().leftBarButtonItem()->customView();
    // Fires the button's own event rather than calling backClick, so the link from the arrow to
    // the method is tested as well.
    dynamic_cast<Control&>(*back).sendActionsForControlEvent(ControlEvent::TouchUpInside);
    EXPECT_EQ(nav_->topViewController(), root_.get());
    EXPECT_FALSE(tabs_->isTabBarHidden());
}

// A title longer than the 100 points of the phone's title gets the room it needs between the bar's
// buttons, so that it is not cut with room to spare; one longer still is cut there.
TEST_F(BaseScreenTest, ALongTitleGetsTheRoomItNeeds) {
    struct Case {
        std::string title;
        double width;
    };
    // Measured rather than written down, because the width depends on the font in use.
    const double fitting = navigationTitleLabel("海上世界花园小区")->sizeThatFits({}).width;
    // One case for each outcome of the clamp: the minimum, the title's own width rounded up, and
    // the limit of 320 - 2 * 60 = 200.
    for (const Case& c : {Case{"客户", 100}, Case{"海上世界花园小区", std::ceil(fitting)},
                          Case{std::string(40, 'W'), 320 - 2 * 60}}) {
        auto label = navigationTitleLabel(c.title);
        EXPECT_EQ(label->frame().size, (Size{c.width, 30})) << c.title;
        // The label must hold its whole text unless the 200 point limit cuts it.
        EXPECT_GE(label->frame().width(), std::min(label->sizeThatFits({}).width, 200.0));
    }
    // Without this check the middle case could sit at the minimum and prove nothing about growing.
    EXPECT_GT(fitting, 100);
}

TEST_F(BaseScreenTest, OneLoadingIndicatorAtATime) {
    nav_->pushViewController(screen_, false);
    screen_->stopLoading();  // nothing to hide
    auto& view = *screen_->view();
    screen_->startLoadingInView(view, "加载中...");
    screen_->startLoadingInView(view, "second");
    int indicators = 0;
    for (const auto& sub : view.subviews())
        indicators += std::dynamic_pointer_cast<Hud>(sub) != nullptr;
    // The second start must neither add a view nor, as checked below, replace the first text.
    EXPECT_EQ(indicators, 1);
    ASSERT_TRUE(screen_->HUD());
    EXPECT_EQ(screen_->HUD()->labelText(), "加载中...");

    screen_->stopLoading();
    // No clock step stands between: the hide has already reported to hudWasHidden, which emptied
    // HUD_ and took the indicator out of the view.
    EXPECT_EQ(screen_->HUD(), nullptr);
    EXPECT_EQ(Hud::hudForView(view), nullptr);
    screen_->startLoadingInView(view, "again");
    ASSERT_TRUE(screen_->HUD());
    EXPECT_EQ(screen_->HUD()->labelText(), "again");
}

// A screen's loading indicator is let go when the application quits, not when the process ends
// (after the Qt application is gone).
TEST_F(BaseScreenTest, ALoadingIndicatorGoesWithTheApplication) {
    nav_->pushViewController(screen_, false);
    ViewControllerHUD::showHudInView(*screen_, *screen_->view(), "加载中...");
    // A weak pointer, so that the test does not itself keep the indicator alive.
    std::weak_ptr<Hud> hud = ViewControllerHUD::HUD(*screen_);
    ASSERT_FALSE(hud.expired());
    hud.lock()->removeFromSuperview();  // only the screens' table holds it now
    // The timer can fire only once exec runs the event loop, so the quit arrives inside the loop
    // and not before it.
    QTimer::singleShot(0, [] { Application::shared()->quit(0); });
    EXPECT_EQ(Application::shared()->exec(), 0);
    EXPECT_TRUE(hud.expired());
}

TEST_F(BaseScreenTest, HintsAndTheirTimes) {
    ViewControllerHUD::hideHud(*screen_);  // before any: nothing happens

    auto hint = ViewControllerHUD::showHint(*screen_, "已保存");
    EXPECT_EQ(hint->yOffset(), mainScreenBounds().height() == 568 ? 200 : 150);
    EXPECT_FALSE(hint->isUserInteractionEnabled());
    auto offset = ViewControllerHUD::showHint(*screen_, "偏移", 30.0f);
    // The extra argument is added to the usual offset: 200 becomes 230, or 150 becomes 180.
    EXPECT_EQ(offset->yOffset(), hint->yOffset() + 30);
    // At 1.1 seconds the plain hint is gone and the one with an offset still shows; at 2.1 seconds
    // both are gone.
    clock_->advance(std::chrono::milliseconds(1100));
    EXPECT_FALSE(hint->isShowing());
    EXPECT_TRUE(offset->isShowing());
    clock_->advance(std::chrono::seconds(1));
    EXPECT_FALSE(offset->isShowing());

    ViewControllerHUD::showHudInView(*screen_, *screen_->view(), "请稍候");
    auto hud = ViewControllerHUD::HUD(*screen_);
    ASSERT_TRUE(hud);
    ViewControllerHUD::hideHud(*screen_);
    EXPECT_FALSE(hud->isShowing());
    EXPECT_EQ(hud->superview(), screen_->view().get());  // stays, hidden

    screen_->showToastWith("完成");
    // The hidden indicator is still a subview here, yet only the toast's text is listed.
    EXPECT_EQ(shelltest::hints(*screen_->view()), std::vector<std::string>{"完成"});
    // Just past the 1.2 seconds that a toast stays.
    clock_->advance(std::chrono::milliseconds(1300));
    EXPECT_TRUE(shelltest::hints(*screen_->view()).empty());
}

}  // namespace
