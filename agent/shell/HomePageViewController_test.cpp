/*
 * Drives a real home page inside a navigation controller in the key window and checks its badge,
 * tip, pushes, layout and location updates. The fixture swaps the shared screen routes for plain
 * titled screens, so a test tells which screen was opened from the title on top of the stack.
 * Stored defaults must be set before the page is shown, since the page takes them up as it loads.
 * Notices are then posted and the test clock is moved by hand, so the ten-second tip needs no real
 * waiting.
 */
#include "agent/shell/HomePageViewController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "agent/shell/FunctionViewController.h"
#include "agent/shell/ScreenRoutes.h"
#include "agent/shell/testsupport/ScreensTestSupport.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"

namespace {

using namespace std::chrono_literals;
using platform::ui::NavigationController;

class HomePage : public ShellScreenTest {
  protected:
    void SetUp() override {
        ShellScreenTest::SetUp();
        // Stand-ins of the listings' screens, each titled with the button that opens it.
        saved_ = ScreenRoutes::shared();
        // Returns a maker, not a screen, so every push gets a fresh screen carrying the captured
        // title.
        auto titled = [](const char* title) {
            return [title] {
                auto screen = std::make_shared<platform::ui::ViewController>();
                screen->setTitle(title);
                return screen;
            };
        };
        // Filled by position, so the order has to follow the members of ScreenRoutes; the last one
        // is the lead screen.
        ScreenRoutes::shared() = {titled("我的房源"), titled("我的客源"), titled("数据分析"),
                                  titled("开始抢客")};
    }
    // The routes are shared by the whole process: without putting them back, later tests would
    // push these titled screens.
    void TearDown() override {
        ScreenRoutes::shared() = saved_;
        ShellScreenTest::TearDown();
    }
    // Replaces any earlier page and controller, so a test may call it once per case. Asking for
    // the view at the end has it loaded before a test reads its controls.
    void show() {
        home = std::make_shared<HomePageViewController>();
        nav = std::make_shared<NavigationController>(home);
        platform::ui::Window::keyWindow().setRootViewController(nav);
        home->view();
    }
    // Empty while the home page itself is on top, so a push that never happened can't pass for an
    // opened screen.
    std::string topTitle() const {
        auto* top = nav->topViewController();
        return top && top != home.get() ? top->title() : std::string();
    }
    std::shared_ptr<HomePageViewController> home;
    std::shared_ptr<NavigationController> nav;
    ScreenRoutes saved_;
};

// Only a stored "yes" hides the badge; a missing value counts as unread, like "no". The tip stays
// hidden in all three cases, because it answers a notice and not the stored state.
TEST_F(HomePage, BadgeFollowsIsReadAtLoad) {
    for (auto [stored, shown] :
         {std::pair<const char*, bool>{nullptr, true}, {"no", true}, {"yes", false}}) {
        if (stored) {
            defaults().set("isRead", stored);
        } else {
            defaults().remove("isRead");
        }
        show();
        EXPECT_EQ(!home->badgeView()->isHidden(), shown) << (stored ? stored : "none");
        EXPECT_TRUE(home->tipLab()->isHidden());
    }
}

// The second notice comes at 6 s and doesn't restart the wait: the tip is still there at 6 + 3.9 =
// 9.9 s and gone at 10 s. The badge outlasts it, until the round button is pressed.
TEST_F(HomePage, TipHidesTenSecondsAfterTheFirstNotice) {
    defaults().set("isRead", "yes");
    show();
    post("require");
    EXPECT_FALSE(home->badgeView()->isHidden());
    EXPECT_FALSE(home->tipLab()->isHidden());
    EXPECT_EQ(home->tipLab()->text(), "您收到一个新的客户意向");
    clock_->advance(6s);
    post("require");
    clock_->advance(3900ms);
    EXPECT_FALSE(home->tipLab()->isHidden());
    clock_->advance(100ms);
    EXPECT_TRUE(home->tipLab()->isHidden());
    EXPECT_FALSE(home->badgeView()->isHidden());

    // The round button marks the lead seen and opens the lead screen.
    home->startButton()->sendActionsForControlEvent(platform::ui::ControlEvent::TouchUpInside);
    EXPECT_EQ(defaults().string("isRead"), "yes");
    EXPECT_TRUE(home->badgeView()->isHidden());
    EXPECT_EQ(topTitle(), "开始抢客");
}

// This notice opens the lead screen without a tap and marks the lead seen, yet the tip is still
// shown on the page underneath.
TEST_F(HomePage, LeadNotificationOpensTheLeadScreen) {
    defaults().set("isRead", "no");
    show();
    post("localNote");
    EXPECT_EQ(defaults().string("isRead"), "yes");
    EXPECT_TRUE(home->badgeView()->isHidden());
    EXPECT_FALSE(home->tipLab()->isHidden());
    EXPECT_EQ(topTitle(), "开始抢客");
}

TEST_F(HomePage, EntriesAndHelp) {
    show();
    struct Case {
        int tag;
        const char* title;
    };
    for (const Case c : {Case{100, "我的房源"}, Case{101, "我的客源"}, Case{102, "数据分析"}}) {
        home->pushVC(home->entryButton(c.tag));
        EXPECT_EQ(topTitle(), c.title);
        // Back to the root without animation, so the next push starts from a stack of one.
        nav->popToRootViewController(false);
    }
    // Tag 103 belongs to no entry, so the push must leave the stack at the home page alone.
    platform::ui::Button other;
    other.setTag(103);
    home->pushVC(&other);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    // A route left out of the wiring opens nothing (the application's wiring test rules it out).
    ScreenRoutes::shared().customers = nullptr;
    home->pushVC(home->entryButton(101));
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    home->helpButton()->sendActionsForControlEvent(platform::ui::ControlEvent::TouchUpInside);
    EXPECT_TRUE(dynamic_cast<FunctionViewController*>(nav->topViewController()));
}

// At every size the window takes, in any order (maximised too), the home page's controls cover
// none of each other and each entry opens its screen from a click at its centre; Tab reaches
// them and Return opens them.
TEST_F(HomePage, EntriesAreReachedAtEverySizeByClickAndByTab) {
    show();
    QWidget* window = platform::ui::Window::keyWindow().widget();
    struct Entry {
        platform::ui::Control* control;
        const char* title;
    };
    const std::vector<Entry> entries = {{home->entryButton(100), "我的房源"},
                                        {home->entryButton(101), "我的客源"},
                                        {home->entryButton(102), "数据分析"},
                                        {home->startButton().get(), "开始抢客"}};
    // Run after each resize. It pops back to the home page after each tap, as the next entry has
    // to be on screen to be reached.
    auto check = [&](const std::string& size) {
        for (auto [a, b] : platform::ui::overlappingControls(*home->view()))
            ADD_FAILURE() << size << ": " << a->frame().x() << "," << a->frame().y() << " covers "
                          << b->frame().x() << "," << b->frame().y();
        for (const auto& e : entries) {
            EXPECT_TRUE(platform::ui::reachableAtCenter(*e.control)) << size << " " << e.title;
            platform::ui::simulateTap(*e.control);
            EXPECT_EQ(topTitle(), e.title) << size;
            nav->popToRootViewController(false);
        }
        EXPECT_TRUE(platform::ui::reachableAtCenter(*home->helpButton())) << size;
        // The badge stays on the round button's corner.
        EXPECT_EQ(home->badgeView()->center(),
                  (platform::ui::Point{home->startButton()->frame().midX() + 51,
                                       home->startButton()->frame().midY() - 51}))
            << size;
    };
    // 480x720 comes twice, so a layout that depends on the size before it would show up.
    for (QSize to : {QSize(480, 720), QSize(900, 600), QSize(480, 720), QSize(320, 400),
                     QSize(1000, 700), QSize(320, 568)}) {
        window->resize(to);
        // Lets the resize reach the page and lay it out before anything is measured.
        QCoreApplication::processEvents();
        check(std::to_string(to.width()) + "x" + std::to_string(to.height()));
    }
    window->showMaximized();
    QCoreApplication::processEvents();
    check("maximised");
    window->showNormal();
    QCoreApplication::processEvents();

    // Tab to the customers' entry, Return opens it.
    window->activateWindow();
    QCoreApplication::processEvents();
    // Ten presses at most, so a broken focus chain ends in the assertion below instead of looping
    // for good.
    for (int i = 0; i < 10 && QApplication::focusWidget() != entries[1].control->widget(); ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                        Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), entries[1].control->widget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(topTitle(), "我的客源");
    // Back to 320 x 568, the size PerformanceTextAndLayout works its numbers out for; the key
    // window is shared between tests.
    window->resize(320, 568);
}

// With services off the manager still counts as updating and still delivers one position; only the
// reported status differs.
TEST_F(HomePage, LocationUpdatesRunOnTheConfiguredSource) {
    using platform::media::AuthorizationStatus;
    using platform::media::LocationManager;
    const auto saved = LocationManager::configuration();
    for (bool enabled : {true, false}) {
        auto source = saved;
        source.servicesEnabled = enabled;
        source.position.coordinate = {22.52, 113.92};
        LocationManager::configure(source);
        show();
        platform::dispatch::drainMainQueue();
        const auto& manager = *home->locationManager();
        EXPECT_TRUE(manager.isUpdating());
        EXPECT_EQ(manager.desiredAccuracy(), platform::media::kLocationAccuracyBest);
        EXPECT_EQ(manager.distanceFilter(), platform::media::kDistanceFilterNone);
        EXPECT_EQ(home->locationHeard().status, enabled ? AuthorizationStatus::AuthorizedAlways
                                                        : AuthorizationStatus::Denied);
        // Exactly one in both rounds: each show() makes a new page with its own count.
        EXPECT_EQ(home->locationHeard().updates, 1);
    }
    LocationManager::configure(saved);
}

// At 320 x 568, c = 204 + 182 = 386, so the round button's frame starts at (105, 331), the badge
// centres on (211, 335) and the tip on (160, 476). Text that isn't a number reads as "0.0", like a
// missing value.
TEST_F(HomePage, PerformanceTextAndLayout) {
    EXPECT_EQ(HomePageViewController::performanceText("12.345"), "12.3");
    EXPECT_EQ(HomePageViewController::performanceText("7"), "7.0");
    EXPECT_EQ(HomePageViewController::performanceText(std::nullopt), "0.0");
    EXPECT_EQ(HomePageViewController::performanceText("abc"), "0.0");

    defaults().set("performance", "12.345");
    show();
    EXPECT_EQ(home->performanceLab()->text(), "12.3");
    // 320 x 568: the round button's middle sits halfway down the space under the panel.
    const double c = 204 + (568 - 204) / 2.0;
    EXPECT_EQ(home->startButton()->frame(), platform::ui::Rect(105, c - 55, 110, 110));
    EXPECT_EQ(home->badgeView()->center(), (platform::ui::Point{160 + 51, c - 51}));
    EXPECT_EQ(home->tipLab()->center(), (platform::ui::Point{160, c + 90}));
    EXPECT_EQ(home->entryButton(101)->frame(), platform::ui::Rect(320 / 3.0, 204, 320 / 3.0, 78));
}

// The window, the navigation controller and the fixture each keep the page alive, so all three let
// go first. The notices and the 11 s, longer than the tip's ten, then have to pass without
// touching the destroyed page.
TEST_F(HomePage, GoneScreenHearsNoMoreNotices) {
    show();
    std::weak_ptr<HomePageViewController> weak = home;
    platform::ui::Window::keyWindow().setRootViewController(nullptr);
    nav.reset();
    home.reset();
    platform::dispatch::drainMainQueue();
    ASSERT_TRUE(weak.expired());
    post("require");
    post("localNote");
    clock_->advance(11s);
}

}  // namespace
