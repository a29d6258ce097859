// Sample screens built the way the application's screens use this layer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Hud.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/MenuController.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/EventLoop.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;

class ScreensTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Application::ensure();
        Window::keyWindow().makeKeyAndVisible();
    }
    void TearDown() override {
        for (auto& a : AlertView::visibleAlerts()) a->dismissWithClickedButtonIndex(0, false);
        Window::keyWindow().setRootViewController(nullptr);
        Window::keyWindow().widget()->resize(320, 568);
    }
    foundation::ScopedTemporaryHome home_;
    dispatch::ScopedVirtualClock clock_;
    std::vector<std::string> journal_;  // outlives the screens, which log until TearDown
};

// A login-like screen: two fields, a button whose action shows a progress indicator.
class LoginScreen : public ViewController, public HudDelegate {
  public:
    std::shared_ptr<TextField> user, pass;
    std::shared_ptr<Button> login;
    std::shared_ptr<Hud> hud;
    std::vector<std::string> sent;
    int hidden = 0;

    void viewDidLoad() override {
        Rect s = mainScreenBounds();
        view()->setBackgroundColor(Color::rgb(245, 245, 245));
        user = field({8, 60, s.width() - 16, 44}, "您的工牌号");
        pass = field({8, 114, s.width() - 16, 44}, "您的密码");
        pass->setSecureTextEntry(true);
        login = std::make_shared<Button>(Rect(8, 178, s.width() - 16, 44));
        login->setTitle("登录");
        login->setTitleFont(Font::named("TrebuchetMS", 16));
        login->setBackgroundColor(Color::rgb(61, 204, 61));
        login->setCornerRadius(4);
        login->addTarget(this, &LoginScreen::onLogin, ControlEvent::TouchUpInside);
        view()->addSubview(login);
    }
    std::shared_ptr<TextField> field(Rect r, const std::string& placeholder) {
        auto f = std::make_shared<TextField>(r);
        f->setPlaceholder(placeholder);
        f->setFont(Font::named("TrebuchetMS", 16));
        f->setBackgroundColor(Color::white());
        f->setBorderStyle(BorderStyle::RoundedRect);
        f->setCornerRadius(4);
        f->setBorderWidth(0.5);
        f->setBorderColor(Color::rgb(184, 184, 184));
        view()->addSubview(f);
        return f;
    }
    void onLogin(Button*) {
        sent.push_back(user->text() + "/" + pass->text());
        hud = Hud::showHUDAddedTo(*view(), true);
        hud->setLabelText("登陆中...");
        hud->setDelegate(this);
        hud->hide(true, 1.2);
    }
    void hudWasHidden(Hud&) override { ++hidden; }
};

TEST_F(ScreensTest, LoginButtonRunsItsActionAndTheHudHidesAfterItsDelay) {
    auto screen = std::make_shared<LoginScreen>();
    Window::keyWindow().setRootViewController(screen);
    screen->user->setText("10086");
    screen->pass->setText("pw");
    ASSERT_TRUE(simulateTap(*screen->login));
    ASSERT_EQ(screen->sent, std::vector<std::string>{"10086/pw"});
    ASSERT_TRUE(screen->hud);
    EXPECT_TRUE(screen->hud->isShowing());
    EXPECT_EQ(Hud::hudForView(*screen->view()), screen->hud);
    EXPECT_EQ(screen->hud->boxFrame().center(), screen->view()->bounds().center());

    // UI_SNAPSHOT_DIR keeps the picture for a person to look at.
    const char* keep = std::getenv("UI_SNAPSHOT_DIR");
    auto shot = (keep ? std::filesystem::path(keep) : home_.path()) / "login.png";
    ASSERT_TRUE(saveSnapshot(*Window::keyWindow().rootViewController()->view(), shot));
    EXPECT_EQ(QImage(QString::fromStdString(shot.string())).size(), QSize(320, 568));

    clock_->advance(1100ms);
    EXPECT_TRUE(screen->hud->isShowing());
    EXPECT_EQ(screen->hidden, 0);
    clock_->advance(200ms);
    EXPECT_FALSE(screen->hud->isShowing());
    EXPECT_EQ(screen->hidden, 1);
    EXPECT_EQ(Hud::hudForView(*screen->view()), nullptr);  // removed on hide
}

TEST_F(ScreensTest, ToastUsesTextModeOffsetAndAShowCancelsAnEarlierDelayedHide) {
    auto root = std::make_shared<View>(mainScreenBounds());
    auto toast = Toast::show(*root, "登陆成功", 1.0, 200);
    EXPECT_EQ(toast->mode(), HudMode::Text);
    EXPECT_DOUBLE_EQ(toast->margin(), 10);
    EXPECT_DOUBLE_EQ(toast->boxFrame().midY(), 568 / 2.0 + 200);
    EXPECT_FALSE(toast->isUserInteractionEnabled());

    auto hud = Hud::showHUDAddedTo(*root, true);
    hud->setRemoveFromSuperViewOnHide(false);
    hud->hide(true, 2.0);
    clock_->advance(1s);
    hud->show(true);  // shown again: the pending hide must not take it away
    clock_->advance(3s);
    EXPECT_TRUE(hud->isShowing());
    EXPECT_FALSE(toast->isShowing());
    EXPECT_TRUE(Hud::hideHUDForView(*root, true));
    EXPECT_FALSE(hud->isShowing());
    EXPECT_FALSE(Hud::hideHUDForView(*root, true));
}

// Records the life-cycle calls of a screen into a shared journal.
class Recording : public ViewController {
  public:
    Recording(std::string name, std::vector<std::string>* journal)
        : name_(std::move(name)), journal_(journal) {
        setTitle(name_);
    }
    void viewDidLoad() override { log("viewDidLoad"); }
    void viewWillAppear(bool) override { log("viewWillAppear"); }
    void viewDidAppear(bool) override { log("viewDidAppear"); }
    void viewWillDisappear(bool) override { log("viewWillDisappear"); }
    void viewDidDisappear(bool) override { log("viewDidDisappear"); }

  private:
    void log(const char* what) { journal_->push_back(name_ + "." + what); }
    std::string name_;
    std::vector<std::string>* journal_;
};

TEST_F(ScreensTest, NavigationLifeCycleOrder) {
    auto& j = journal_;
    auto a = std::make_shared<Recording>("A", &j);
    auto b = std::make_shared<Recording>("B", &j);
    auto m = std::make_shared<Recording>("M", &j);
    auto nav = std::make_shared<NavigationController>(a);
    Window::keyWindow().setRootViewController(nav);

    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> calls;
    };
    EXPECT_EQ(j,
              (std::vector<std::string>{"A.viewDidLoad", "A.viewWillAppear", "A.viewDidAppear"}));
    std::vector<Step> steps = {
        {"push",
         [&] { nav->pushViewController(b, true); },
         {"B.viewDidLoad", "A.viewWillDisappear", "B.viewWillAppear", "A.viewDidDisappear",
          "B.viewDidAppear"}},
        {"present",
         [&] { b->presentViewController(m, true); },
         {"M.viewDidLoad", "B.viewWillDisappear", "M.viewWillAppear", "B.viewDidDisappear",
          "M.viewDidAppear"}},
        {"dismiss",
         [&] { m->dismissViewController(true); },
         {"M.viewWillDisappear", "B.viewWillAppear", "M.viewDidDisappear", "B.viewDidAppear"}},
        {"pop",
         [&] { EXPECT_EQ(nav->popViewController(true), b); },
         {"B.viewWillDisappear", "A.viewWillAppear", "B.viewDidDisappear", "A.viewDidAppear"}},
        {"pop root", [&] { EXPECT_EQ(nav->popViewController(true), nullptr); }, {}},
    };
    for (auto& s : steps) {
        j.clear();
        s.act();
        EXPECT_EQ(j, s.calls) << s.what;
    }
    EXPECT_EQ(b->navigationController(), nullptr);
    EXPECT_EQ(a->navigationController(), nav.get());
}

// A screen that fills itself from elsewhere: not ready to appear until told.
template <class Screen>
class Late : public Screen {
  public:
    using Screen::Screen;
    bool isReadyToAppear() const override { return ready_; }
    void becomeReady() {
        ready_ = true;
        this->readyToAppear();
    }

  private:
    bool ready_ = false;
};
using LateScreen = Late<Recording>;

// A pushed screen that is not ready yet: the screen below stays on view with its bar until it is
// (or until the wait runs out, then it shows as it is); a pop or another push in the meantime
// takes over, and the wait's end changes nothing after.
TEST_F(ScreensTest, APushedScreenAppearsOnceReadyOrWhenTheWaitRunsOut) {
    auto& j = journal_;
    auto a = std::make_shared<Recording>("A", &j);
    auto nav = std::make_shared<NavigationController>(a);
    Window::keyWindow().setRootViewController(nav);
    auto onView = [&](ViewController& vc) {
        return vc.isViewLoaded() && vc.view()->superview() == nav->view().get();
    };
    const std::vector<std::string> aGoesLateComes = {"A.viewWillDisappear", "L.viewWillAppear",
                                                     "A.viewDidDisappear", "L.viewDidAppear"};

    // Ready: shown then, not before.
    auto late = std::make_shared<LateScreen>("L", &j);
    j.clear();
    nav->pushViewController(late, true);
    EXPECT_EQ(nav->topViewController(), late.get());
    EXPECT_EQ(j, std::vector<std::string>{"L.viewDidLoad"});
    EXPECT_TRUE(onView(*a));
    EXPECT_FALSE(onView(*late));
    EXPECT_EQ(nav->navigationBar().titleLabel()->text(), "A");
    EXPECT_EQ(late->view()->frame(), (Rect{0, 64, 320, 568 - 64}));  // laid out as it will show
    j.clear();
    late->becomeReady();
    EXPECT_EQ(j, aGoesLateComes);
    EXPECT_TRUE(onView(*late));
    EXPECT_FALSE(onView(*a));
    EXPECT_EQ(nav->navigationBar().titleLabel()->text(), "L");
    j.clear();
    clock_->advance(NavigationController::kReadyWait);
    EXPECT_TRUE(j.empty());
    ASSERT_EQ(nav->popViewController(false), late);

    // Never ready: shown as it is when the wait runs out.
    late = std::make_shared<LateScreen>("L", &j);
    nav->pushViewController(late, true);
    j.clear();
    clock_->advance(NavigationController::kReadyWait - 1ms);
    EXPECT_TRUE(j.empty());
    EXPECT_TRUE(onView(*a));
    clock_->advance(1ms);
    EXPECT_EQ(j, aGoesLateComes);
    EXPECT_TRUE(onView(*late));
    ASSERT_EQ(nav->popViewController(false), late);

    // Popped while waited for (Escape, back): it never appears, the screen below never left.
    late = std::make_shared<LateScreen>("L", &j);
    nav->pushViewController(late, true);
    j.clear();
    EXPECT_TRUE(nav->goBack());
    EXPECT_EQ(nav->topViewController(), a.get());
    late->becomeReady();
    clock_->advance(NavigationController::kReadyWait);
    EXPECT_TRUE(j.empty());
    EXPECT_TRUE(onView(*a));
    EXPECT_FALSE(onView(*late));

    // Another screen pushed meanwhile shows in its place; the first shows when it is on top again.
    late = std::make_shared<LateScreen>("L", &j);
    auto b = std::make_shared<Recording>("B", &j);
    nav->pushViewController(late, true);
    j.clear();
    nav->pushViewController(b, true);
    EXPECT_EQ(j,
              (std::vector<std::string>{"B.viewDidLoad", "A.viewWillDisappear", "B.viewWillAppear",
                                        "A.viewDidDisappear", "B.viewDidAppear"}));
    EXPECT_EQ(nav->navigationBar().titleLabel()->text(), "B");
    j.clear();
    clock_->advance(NavigationController::kReadyWait);
    late->becomeReady();
    EXPECT_TRUE(j.empty());
    nav->popViewController(false);
    EXPECT_EQ(j, (std::vector<std::string>{"B.viewWillDisappear", "L.viewWillAppear",
                                           "B.viewDidDisappear", "L.viewDidAppear"}));
    EXPECT_TRUE(onView(*late));

    // The window gives up the stack while a screen is waited for (a log-off): nothing shows after.
    auto last = std::make_shared<LateScreen>("N", &j);
    nav->pushViewController(last, true);
    Window::keyWindow().setRootViewController(nullptr);
    std::weak_ptr<NavigationController> gone = nav;
    nav.reset();
    EXPECT_TRUE(gone.expired());
    j.clear();
    last->becomeReady();
    clock_->advance(NavigationController::kReadyWait);
    EXPECT_TRUE(j.empty());
}

TEST_F(ScreensTest, ContentStartsBelowTheBarUnlessTheScreenAsksOtherwise) {
    struct Case {
        bool translucent, extendsUnderBars, barHidden;
        double top;
    };
    for (const Case& c : {Case{true, false, false, 64}, Case{true, true, false, 0},
                          Case{false, true, false, 64}, Case{true, false, true, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.translucent << c.extendsUnderBars << c.barHidden);
        auto screen = std::make_shared<ViewController>();
        if (c.extendsUnderBars) screen->setExtendsUnderBars(true);
        auto nav = std::make_shared<NavigationController>(screen);
        Window::keyWindow().setRootViewController(nav);
        nav->navigationBar().setTranslucent(c.translucent);
        nav->setNavigationBarHidden(c.barHidden, false);
        EXPECT_EQ(screen->view()->frame(), (Rect{0, c.top, 320, 568 - c.top}));
    }
}

TEST_F(ScreensTest, NavigationBarShowsTheTopItemAndPlacesContent) {
    auto a = std::make_shared<ViewController>();
    a->setTitle("首页");
    auto b = std::make_shared<ViewController>();
    auto nav = std::make_shared<NavigationController>(a);
    Window::keyWindow().setRootViewController(nav);
    nav->navigationBar().setTranslucent(false);
    nav->navigationBar().setBarTintColor(Color::rgb(85, 164, 242));
    nav->pushViewController(b, false);
    auto titleView = std::make_shared<Label>(Rect(0, 0, 100, 30));
    titleView->setText("我的房源");
    b->navigationItem().setTitleView(titleView);
    EXPECT_EQ(titleView->superview(), &nav->navigationBar());
    EXPECT_DOUBLE_EQ(titleView->center().x, 160);
    EXPECT_EQ(b->view()->frame(), (Rect{0, 64, 320, 568 - 64}));
    nav->setNavigationBarHidden(true, false);
    EXPECT_EQ(b->view()->frame(), (Rect{0, 0, 320, 568}));
    nav->setNavigationBarHidden(false, false);

    // Without a left item the bar offers a back button that pops.
    auto shot = home_.path() / "nav.png";
    ASSERT_TRUE(saveSnapshot(*nav->view(), shot));
    QImage img(QString::fromStdString(shot.string()));
    EXPECT_EQ(img.pixelColor(300, 10), QColor(85, 164, 242));
    Button* back = nullptr;
    for (auto& v : nav->navigationBar().subviews()) {
        if (auto* btn = dynamic_cast<Button*>(v.get())) back = btn;
    }
    ASSERT_NE(back, nullptr);
    simulateTap(*back);
    EXPECT_EQ(nav->topViewController(), a.get());
}

TEST_F(ScreensTest, TabBarSwitchesTabsShowsBadgesAndHides) {
    auto& j = journal_;
    auto home = std::make_shared<Recording>("首页", &j);
    auto chats = std::make_shared<Recording>("消息", &j);
    auto tabs = std::make_shared<TabBarController>();
    tabs->setViewControllers({std::make_shared<NavigationController>(home),
                              std::make_shared<NavigationController>(chats)});
    Window::keyWindow().setRootViewController(tabs);
    EXPECT_EQ(tabs->tabBar().items()[0]->title(), "首页");
    // Between the navigation bar and the tab bar.
    EXPECT_EQ(home->view()->frame(), (Rect{0, 64, 320, 568 - 49 - 64}));
    EXPECT_FALSE(chats->isViewLoaded());

    ASSERT_NE(chats->tabBarItem(), nullptr);
    EXPECT_EQ(chats->tabBarItem(), tabs->tabBar().items()[1].get());
    chats->tabBarItem()->setBadgeValue("5");
    EXPECT_EQ(tabs->tabBar().items()[1]->badgeValue(), "5");
    auto shot = home_.path() / "tabs.png";
    ASSERT_TRUE(saveSnapshot(*tabs->view(), shot));
    QImage img(QString::fromStdString(shot.string()));
    int red = 0;
    for (int y = 519; y < 568; ++y) {
        for (int x = 160; x < 320; ++x) {
            QColor c = img.pixelColor(x, y);
            red += c.red() > 200 && c.green() < 100 && c.blue() < 100;
        }
    }
    EXPECT_GT(red, 50);  // the badge is drawn

    j.clear();
    simulateTap(*tabs->tabBar().items()[1]);
    EXPECT_EQ(tabs->selectedIndex(), 1u);
    EXPECT_EQ(j, (std::vector<std::string>{"消息.viewDidLoad", "首页.viewWillDisappear",
                                           "消息.viewWillAppear", "首页.viewDidDisappear",
                                           "消息.viewDidAppear"}));
    tabs->setTabBarHidden(true, false);
    EXPECT_TRUE(tabs->tabBar().isHidden());
    EXPECT_EQ(tabs->selectedViewController()->view()->frame().height(), 568);
    tabs->setTabBarHidden(false, false);
    EXPECT_EQ(tabs->selectedViewController()->view()->frame().height(), 568 - 49);
}

TEST_F(ScreensTest, AlertReportsTheTappedButtonByIndex) {
    struct Delegate : AlertViewDelegate {
        std::vector<std::pair<int, int>> clicks;  // tag, index
        void alertViewClickedButtonAtIndex(AlertView& a, int i) override {
            clicks.push_back({a.tag(), i});
        }
    } delegate;
    auto alert = std::make_shared<AlertView>("提示", "有新版本可以升级", &delegate, "确定");
    alert->setTag(1000);
    alert->show();
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
    alert->tapButtonAtIndex(0);
    EXPECT_EQ(delegate.clicks, (std::vector<std::pair<int, int>>{{1000, 0}}));
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    alert->tapButtonAtIndex(0);  // gone: no second report
    EXPECT_EQ(delegate.clicks.size(), 1u);

    // The block form, with a real tap on the second button.
    std::vector<int> chosen;
    bool customized = false;
    auto confirm = std::make_shared<AlertView>("设置提醒", "是否继续?", nullptr, "否",
                                               std::vector<std::string>{"是"});
    confirm->showWithCompletion([&](AlertView&, int i) { chosen.push_back(i); },
                                [&](AlertView&) { customized = true; });
    EXPECT_TRUE(customized);
    EXPECT_EQ(confirm->buttonTitleAtIndex(1), "是");
    Button* yes = nullptr;
    std::function<void(View&)> find = [&](View& v) {
        if (auto* b = dynamic_cast<Button*>(&v); b && b->currentTitle() == "是") yes = b;
        for (auto& s : v.subviews()) find(*s);
    };
    find(*confirm);
    ASSERT_NE(yes, nullptr);
    simulateTap(*yes);
    EXPECT_EQ(chosen, std::vector<int>{1});
    EXPECT_FALSE(confirm->isVisible());
}

// A screen that places its views from its current size: a list over a bottom bar, a title in
// the middle, three buttons sharing the width.
class SizedScreen : public ViewController {
  public:
    std::shared_ptr<ScrollView> list = std::make_shared<ScrollView>();
    std::shared_ptr<View> bar = std::make_shared<View>(), title = std::make_shared<View>();
    std::vector<std::shared_ptr<Button>> thirds;
    int layouts = 0;

    void viewDidLoad() override {
        for (std::shared_ptr<View> v : {std::shared_ptr<View>(list), bar, title})
            view()->addSubview(v);
        for (int i = 0; i < 3; ++i) {
            thirds.push_back(std::make_shared<Button>());
            bar->addSubview(thirds.back());
        }
    }
    void viewWillLayoutSubviews() override {
        ++layouts;
        const Size s = view()->bounds().size;
        list->setFrame({0, 0, s.width, s.height - 44});
        bar->setFrame({0, s.height - 44, s.width, 44});
        title->setFrame(Rect(0, 0, 100, 20).centeredAt({s.width / 2, 10}));
        for (std::size_t i = 0; i < thirds.size(); ++i)
            thirds[i]->setFrame({double(i) * s.width / 3, 0, s.width / 3, 44});
    }
    // Whether every view sits where the size it has now puts it.
    ::testing::AssertionResult laidOutForItsSize() {
        const Size s = view()->bounds().size;
        if (list->frame() != Rect(0, 0, s.width, s.height - 44) ||
            bar->frame() != Rect(0, s.height - 44, s.width, 44) ||
            title->frame().midX() != s.width / 2 || thirds[2]->frame().maxX() != s.width)
            return ::testing::AssertionFailure()
                   << "at " << s.width << "x" << s.height << " the bar is at " << bar->frame().y()
                   << " and " << bar->frame().width() << " wide";
        return ::testing::AssertionSuccess();
    }
};

// Every screen lays itself out for the window's size, after any number of resizes in any order
// (maximised too): the one shown at each resize, one pushed over another or on another tab when
// it shows again, a presented screen and an alert. Nothing follows from a size it had before.
TEST_F(ScreensTest, ScreensLayOutForTheWindowsSizeAfterAnyResizes) {
    QWidget* window = Window::keyWindow().widget();
    EXPECT_EQ(window->minimumSize(), QSize(320, 400));
    EXPECT_GT(window->maximumSize().height(), 568);
    EXPECT_EQ(window->size(), QSize(320, 568));

    auto home = std::make_shared<SizedScreen>(), pushed = std::make_shared<SizedScreen>(),
         other = std::make_shared<SizedScreen>();
    auto nav = std::make_shared<NavigationController>(home);
    auto tabs = std::make_shared<TabBarController>();
    tabs->setViewControllers({nav, std::make_shared<NavigationController>(other)});
    Window::keyWindow().setRootViewController(tabs);
    ASSERT_TRUE(home->laidOutForItsSize());
    const Rect phone = home->list->frame();

    auto resize = [&](QSize to) {
        window->resize(to);
        QApplication::processEvents();
        ASSERT_EQ(window->size(), to);
        EXPECT_EQ(mainScreenBounds(), (Rect{0, 0, double(to.width()), double(to.height())}));
        EXPECT_EQ(tabs->tabBar().frame(),
                  (Rect{0, double(to.height()) - 49, double(to.width()), 49}));
    };
    // Shown through every change.
    for (QSize to : {QSize(500, 470), QSize(320, 400), QSize(900, 600), QSize(320, 568)}) {
        resize(to);
        EXPECT_EQ(home->view()->frame(),
                  (Rect{0, 64, double(to.width()), to.height() - 64.0 - 49}));
        EXPECT_TRUE(home->laidOutForItsSize());
    }
    EXPECT_EQ(home->list->frame(), phone);

    // Under a pushed screen, and on another tab, while the window changes: each is laid out for
    // the size when it shows again.
    nav->pushViewController(pushed, false);
    resize({700, 450});
    EXPECT_TRUE(pushed->laidOutForItsSize());
    resize({320, 500});
    nav->popViewController(false);
    EXPECT_TRUE(home->laidOutForItsSize());
    EXPECT_EQ(home->view()->frame().width(), 320);
    tabs->setSelectedIndex(1);
    resize({640, 480});
    tabs->setSelectedIndex(0);
    EXPECT_TRUE(home->laidOutForItsSize());
    EXPECT_EQ(home->bar->frame().width(), 640);
    tabs->setSelectedIndex(1);
    EXPECT_TRUE(other->laidOutForItsSize());
    EXPECT_EQ(other->bar->frame().width(), 640);

    // Maximised and back.
    const int before = other->layouts;
    window->showMaximized();
    QApplication::processEvents();
    if (window->isMaximized()) {
        EXPECT_GT(other->layouts, before);
        EXPECT_EQ(other->view()->frame().width(), window->width());
        EXPECT_TRUE(other->laidOutForItsSize());
    }
    window->showNormal();
    QApplication::processEvents();

    // What covers the window covers it at every size.
    auto modal = std::make_shared<SizedScreen>();
    other->presentViewController(modal, false);
    auto alert = std::make_shared<AlertView>("提示", "是否继续?", nullptr, "否",
                                             std::vector<std::string>{"是"});
    alert->show();
    for (QSize to : {QSize(800, 520), QSize(330, 420)}) {
        resize(to);
        EXPECT_EQ(modal->view()->frame(), Window::keyWindow().bounds());
        EXPECT_TRUE(modal->laidOutForItsSize());
        EXPECT_EQ(alert->frame(), Window::keyWindow().bounds());
    }
    const char* keep = std::getenv("UI_SNAPSHOT_DIR");
    auto shot = (keep ? std::filesystem::path(keep) : home_.path()) / "resized.png";
    ASSERT_TRUE(saveSnapshot(Window::keyWindow(), shot));
    alert->dismissWithClickedButtonIndex(0, false);
    modal->dismissViewController(false);
}

using LateSizedScreen = Late<SizedScreen>;

// A screen waited for while the window is made smaller, larger and maximised: the one below stays
// laid out for each size and takes a click at the centre of each of its controls; the one waited
// for shows laid out for the size the window has then, and each of its controls takes a click at
// its centre.
TEST_F(ScreensTest, AScreenWaitedForThroughResizesShowsLaidOutForTheLastSize) {
    QWidget* window = Window::keyWindow().widget();
    auto home = std::make_shared<SizedScreen>();
    auto late = std::make_shared<LateSizedScreen>();
    auto nav = std::make_shared<NavigationController>(home);
    Window::keyWindow().setRootViewController(nav);
    // Clicks the window where the button's centre is, as a person would: whatever lies there
    // takes it.
    std::map<const Button*, int> clicks;
    auto clickEach = [&](SizedScreen& screen) {
        for (const auto& button : screen.thirds) {
            const int before = clicks[button.get()];
            QWidget* b = button->widget();
            const QPoint at = b->mapTo(window, b->rect().center());
            QWidget* under = window->childAt(at);
            ASSERT_NE(under, nullptr);
            QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window, at));
            EXPECT_EQ(clicks[button.get()], before + 1);
        }
    };
    auto resize = [&](QSize to) {
        window->showNormal();
        window->resize(to);
        QApplication::processEvents();
        ASSERT_EQ(window->size(), to);
    };

    nav->pushViewController(late, true);
    for (const SizedScreen* screen :
         {static_cast<SizedScreen*>(home.get()), static_cast<SizedScreen*>(late.get())}) {
        for (const auto& button : screen->thirds) {
            button->addTarget(
                nullptr, [&clicks, b = button.get()](Control&) { ++clicks[b]; },
                ControlEvent::TouchUpInside);
        }
    }
    for (QSize to : {QSize(320, 400), QSize(900, 700), QSize(480, 520)}) {
        resize(to);
        EXPECT_TRUE(home->laidOutForItsSize());
        EXPECT_EQ(home->bar->frame().width(), to.width());
        clickEach(*home);
    }
    window->showMaximized();
    QApplication::processEvents();
    EXPECT_TRUE(home->laidOutForItsSize());
    EXPECT_EQ(home->view()->frame().width(), window->width());
    clickEach(*home);

    late->becomeReady();
    QApplication::processEvents();
    EXPECT_EQ(late->view()->frame(),
              (Rect{0, 64, double(window->width()), window->height() - 64.0}));
    EXPECT_TRUE(late->laidOutForItsSize());
    clickEach(*late);
    resize({360, 640});
    EXPECT_TRUE(late->laidOutForItsSize());
    clickEach(*late);
    window->showNormal();
    window->resize(320, 568);
}

// Tab reaches the controls; Space or Return then presses the one it is at, as a click does.
TEST_F(ScreensTest, TabReachesEveryButtonAndSpaceOrReturnPressesIt) {
    auto screen = std::make_shared<SizedScreen>();
    Window::keyWindow().setRootViewController(screen);
    QWidget* window = Window::keyWindow().widget();
    window->activateWindow();
    QApplication::processEvents();
    std::vector<int> pressed;
    for (int i = 0; i < 3; ++i) {
        screen->thirds[std::size_t(i)]->addTarget(
            nullptr, [&pressed, i](Control&) { pressed.push_back(i); },
            ControlEvent::TouchUpInside);
    }
    // Tab goes round all three, in order, and comes back.
    std::vector<QWidget*> reached;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                        Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    std::vector<QWidget*> order;
    for (const auto& b : screen->thirds) order.push_back(b->widget());
    ASSERT_EQ(reached.front(), reached.back());
    const auto first = std::find(order.begin(), order.end(), reached.front());
    ASSERT_NE(first, order.end());
    std::rotate(order.begin(), first, order.end());
    EXPECT_EQ(std::vector(reached.begin(), reached.begin() + 3), order);
    while (QApplication::focusWidget() != screen->thirds[2]->widget())
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(pressed, (std::vector<int>{2, 2}));
}

// An alert holds the keyboard as its dimmed background holds the pointer: Tab goes round its own
// buttons only, keys sent to the controls under it press nothing there, and Return presses the
// button drawn bold, which holds the keyboard when the alert shows: the cancel button, so a
// stray Return confirms nothing.
TEST_F(ScreensTest, AnAlertHoldsTheKeyboardAndReturnPressesItsBoldButton) {
    auto screen = std::make_shared<LoginScreen>();
    Window::keyWindow().setRootViewController(screen);
    QWidget* window = Window::keyWindow().widget();
    window->activateWindow();
    screen->user->becomeFirstResponder();
    QApplication::processEvents();
    auto focused = [&] {
        return QApplication::focusWidget() ? QApplication::focusWidget() : window;
    };

    std::vector<int> chosen;
    auto answer = [&](AlertView&, int i) { chosen.push_back(i); };
    auto confirm = std::make_shared<AlertView>("", "确认发给客户吗？", nullptr, "取消",
                                               std::vector<std::string>{"确认"});
    confirm->showWithCompletion(answer);
    const auto buttons = shownControls(*confirm);
    ASSERT_EQ(buttons.size(), 2u);
    auto* cancel = dynamic_cast<Button*>(buttons[0]);
    auto* ok = dynamic_cast<Button*>(buttons[1]);
    ASSERT_TRUE(cancel && ok);
    EXPECT_EQ(cancel->titleForState(ControlState::Normal), "取消");
    EXPECT_TRUE(cancel->titleFont().bold);
    EXPECT_FALSE(ok->titleFont().bold);
    EXPECT_EQ(QApplication::focusWidget(), cancel->widget());

    // Tab and Shift+Tab go round the two buttons, whichever widget the key is sent to.
    std::vector<QWidget*> reached;
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(focused(), Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    QTest::keyClick(focused(), Qt::Key_Backtab);
    reached.push_back(QApplication::focusWidget());
    QTest::keyClick(screen->pass->lineEdit(), Qt::Key_Tab);
    reached.push_back(QApplication::focusWidget());
    EXPECT_EQ(reached, (std::vector<QWidget*>{ok->widget(), cancel->widget(), ok->widget(),
                                              cancel->widget(), ok->widget()}));
    // Return presses the button Tab went to; the screen under it hears nothing.
    QTest::keyClick(focused(), Qt::Key_Return);
    EXPECT_EQ(chosen, std::vector<int>{1});
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_TRUE(screen->sent.empty());

    // A stray Return, wherever the keyboard is, presses the bold cancel button.
    auto again = std::make_shared<AlertView>("", "确认发给客户吗？", nullptr, "取消",
                                             std::vector<std::string>{"确认"});
    again->showWithCompletion(answer);
    // Even when something under it takes the keyboard, its keys press and type nothing there.
    screen->login->widget()->setFocus();
    QTest::keyClick(screen->login->widget(), Qt::Key_Space);
    screen->user->lineEdit()->setFocus();
    QTest::keyClick(screen->user->lineEdit(), Qt::Key_A);
    EXPECT_TRUE(screen->sent.empty());
    EXPECT_EQ(screen->user->text(), "");
    EXPECT_EQ(chosen, std::vector<int>{1});
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    QTest::keyClick(screen->login->widget(), Qt::Key_Return);
    EXPECT_EQ(chosen, (std::vector<int>{1, 0}));
    EXPECT_TRUE(screen->sent.empty());

    // An alert with one button takes Return (and the keypad's Enter) on that one.
    auto update = std::make_shared<AlertView>("提示", "有新版本可以升级", nullptr, "确定");
    update->showWithCompletion(answer);
    EXPECT_TRUE(shownControls(*update).front()->widget()->hasFocus());
    QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(chosen, (std::vector<int>{1, 0, 0}));

    // Escape cancels, from wherever the keyboard is.
    auto last = std::make_shared<AlertView>("提示", "是否继续?", nullptr, "否",
                                            std::vector<std::string>{"是"});
    last->showWithCompletion(answer);
    QTest::keyClick(focused(), Qt::Key_Tab);
    QTest::keyClick(focused(), Qt::Key_Escape);
    EXPECT_EQ(chosen, (std::vector<int>{1, 0, 0, 0}));
    EXPECT_TRUE(screen->sent.empty());
}

// A window asked for more than the screen has opens inside the screen's available area, its top
// (where the title bar hangs) on the screen and room left below for the title bar.
TEST_F(ScreensTest, AWindowTallerThanTheScreenOpensInsideItsAvailableArea) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    Window tall(Rect(0, 0, 480, area.height() + 300.0));
    const QRect at = tall.widget()->geometry();
    EXPECT_TRUE(area.contains(at)) << at.x() << "," << at.y() << " " << at.width() << "x"
                                   << at.height();
    EXPECT_LT(at.height(), area.height());
    EXPECT_EQ(at.width(), 480);
    EXPECT_EQ(tall.frame().height(), at.height());
}

// A screen inside a navigation controller that was presented closes the whole presentation with
// its own button (a photo browser's done).
TEST_F(ScreensTest, AScreenInsideAPresentedNavigationControllerDismissesIt) {
    auto& j = journal_;
    auto root = std::make_shared<Recording>("R", &j);
    Window::keyWindow().setRootViewController(root);
    auto inner = std::make_shared<Recording>("I", &j);
    auto modal = std::make_shared<NavigationController>(inner);
    root->presentViewController(modal, true);
    auto done = std::make_shared<Button>(Rect(10, 100, 60, 30));
    done->addTarget(
        nullptr, [&](Control&) { inner->dismissViewController(true); },
        ControlEvent::TouchUpInside);
    inner->view()->addSubview(done);
    j.clear();
    QTest::mouseClick(done->widget(), Qt::LeftButton);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(modal->presentingViewController(), nullptr);
    EXPECT_EQ(modal->view()->superview(), nullptr);  // off the window
    EXPECT_EQ(j, (std::vector<std::string>{"I.viewWillDisappear", "R.viewWillAppear",
                                           "I.viewDidDisappear", "R.viewDidAppear"}));
}

// Escape, pressed in a text field (which leaves it alone) or with no focus, goes back one step:
// the menu, an alert's cancel, a presented screen's own back, the presented screen itself, the
// shown tab's back button (the screen's own one runs its action), and nothing at a root.
// A field that clears while editing shows its clear button over typed text only, and not once
// editing ends.
TEST_F(ScreensTest, TheClearButtonShowsWhileEditingOverText) {
    auto screen = std::make_shared<ViewController>();
    Window::keyWindow().setRootViewController(screen);
    auto field = std::make_shared<TextField>(Rect(10, 10, 200, 30));
    field->setClearButtonMode(ViewMode::WhileEditing);
    screen->view()->addSubview(field);
    QLineEdit* edit = field->lineEdit();
    QTest::keyClicks(edit, "7");
    EXPECT_FALSE(edit->isClearButtonEnabled()) << "not editing";
    edit->clear();
    QWidget* window = Window::keyWindow().widget();
    window->activateWindow();
    testing::runEventsUntil([&] { return window->isActiveWindow(); });
    ASSERT_TRUE(field->becomeFirstResponder());
    ASSERT_TRUE(edit->hasFocus());
    EXPECT_FALSE(edit->isClearButtonEnabled()) << "nothing to clear";
    QTest::keyClicks(edit, "12");
    EXPECT_TRUE(edit->isClearButtonEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(edit->isClearButtonEnabled());
    QTest::keyClicks(edit, "3");
    EXPECT_TRUE(edit->isClearButtonEnabled());
    field->resignFirstResponder();
    EXPECT_FALSE(edit->isClearButtonEnabled());
}

TEST_F(ScreensTest, EscapeGoesBackOneStepWhereverTheFocusIs) {
    auto& j = journal_;
    auto a = std::make_shared<Recording>("A", &j);
    auto b = std::make_shared<Recording>("B", &j);
    auto c = std::make_shared<Recording>("C", &j);
    auto nav = std::make_shared<NavigationController>(a);
    auto tabs = std::make_shared<TabBarController>();
    tabs->setViewControllers({nav});
    Window::keyWindow().setRootViewController(tabs);
    nav->pushViewController(b, false);
    auto back = std::make_shared<Button>(Rect(0, 0, 10, 20));
    back->addTarget(
        nullptr,
        [&](Control&) {
            j.push_back("B.back");
            nav->popViewController(true);
        },
        ControlEvent::TouchUpInside);
    b->navigationItem().setLeftBarButtonItem(std::make_shared<BarButtonItem>(back));
    nav->pushViewController(c, false);
    auto field = std::make_shared<TextField>(Rect(10, 10, 200, 30));
    c->view()->addSubview(field);
    QWidget* window = Window::keyWindow().widget();
    field->becomeFirstResponder();
    QWidget* focus = field->lineEdit();

    auto escape = [&](QWidget* to) {
        j.clear();
        QTest::keyClick(to, Qt::Key_Escape);
    };
    MenuController::shared().setMenuItems({MenuItem{"复制", [] {}}});
    MenuController::shared().setTargetRect({10, 10, 50, 20}, *c->view());
    MenuController::shared().setMenuVisible(true);
    escape(focus);
    EXPECT_FALSE(MenuController::shared().isMenuVisible());

    std::vector<int> chosen;
    auto alert = std::make_shared<AlertView>("提示", "是否继续?", nullptr, "否",
                                             std::vector<std::string>{"是"});
    alert->showWithCompletion([&](AlertView&, int i) { chosen.push_back(i); });
    escape(focus);
    EXPECT_EQ(chosen, std::vector<int>{0});
    EXPECT_TRUE(AlertView::visibleAlerts().empty());

    auto m1 = std::make_shared<Recording>("M1", &j);
    auto m2 = std::make_shared<Recording>("M2", &j);
    auto modal = std::make_shared<NavigationController>(m1);
    modal->pushViewController(m2, false);
    c->presentViewController(modal, false);
    escape(window);
    EXPECT_EQ(modal->topViewController(), m1.get());
    escape(window);
    EXPECT_EQ(tabs->presentedViewController(), nullptr);
    EXPECT_TRUE(c->isVisible());

    escape(focus);
    EXPECT_EQ(nav->topViewController(), b.get());
    escape(window);
    EXPECT_EQ(j.front(), "B.back");
    EXPECT_EQ(nav->topViewController(), a.get());
    escape(window);
    EXPECT_TRUE(j.empty());
    EXPECT_TRUE(a->isVisible());
}

}  // namespace
}  // namespace platform::ui
