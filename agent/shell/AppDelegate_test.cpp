#include "agent/shell/AppDelegate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include "agent/shell/AgentNotifications.h"
#include "agent/shell/BBLoginViewController.h"
#include "agent/shell/HomePageViewController.h"
#include "agent/shell/SettingViewController.h"
#include "agent/shell/ViewControllerHUD.h"
#include "agent/shell/fakes/TestMessageList.h"
#include "agent/shell/testsupport/ShellTestSupport.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Animation.h"
#include "platform/ui/NavigationController.h"

namespace {

using Json = nlohmann::ordered_json;
using platform::foundation::UserDefaults;
using platform::ui::Window;

class AppDelegateTest : public shelltest::ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        // No update server unless a test starts one.
        useServices({{"updateServer", "http://127.0.0.1:1"}});
    }
    void TearDown() override {
        app_.reset();
        ShellTest::TearDown();
    }
    void launch() {
        app_ = std::make_shared<AppDelegate>();
        ASSERT_TRUE(app_->didFinishLaunchingWithOptions(Json::object()));
    }
    static void postLoginState(const void* object) {
        platform::foundation::NotificationCenter::defaultCenter().postNotification(
            agent::kLoginStateChange, object);
    }
    bool showsLogin() const {
        return std::dynamic_pointer_cast<BBLoginViewController>(
                   Window::keyWindow().rootViewController()) != nullptr;
    }
    bool showsTabBar() const {
        return app_->mainViewController() &&
               Window::keyWindow().rootViewController() == app_->tabBarController();
    }

    std::shared_ptr<AppDelegate> app_;
};

TEST_F(AppDelegateTest, LaunchWithoutTokenShowsTheLoginScreen) {
    launch();
    EXPECT_TRUE(showsLogin());
    EXPECT_EQ(app_->mainViewController(), nullptr);
    EXPECT_TRUE(Window::keyWindow().isVisible());
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(messaging_->chatManager().logins().empty());
    // Start-up registered the messaging client with the configured key.
    EXPECT_EQ(messaging_->appKey(), "pelor#ducat");
    EXPECT_EQ(messaging_->apnsCertName(), "pelor");
    EXPECT_TRUE(messaging_->chatManager().autoFetchBuddyList());
    EXPECT_EQ(messaging_->launches(), 1);
    EXPECT_EQ(messaging_->chatManager().delegateCount(), 1u);
}

// The remote-notification registration's failure (no device token on this desktop) reaches the
// messaging facade; with a configured token nothing fails.
// The window changes size while the login screen moves in (maximised as it first shows): the
// screen ends over the whole window as it is then, not at the size it started moving at.
TEST_F(AppDelegateTest, TheLoginScreenEndsOverTheWholeWindowThatChangedAsItMovedIn) {
    platform::ui::ScopedRealTimeAnimations moving;
    launch();
    QWidget* window = Window::keyWindow().widget();
    window->resize(600, 450);
    QElapsedTimer guard;
    guard.start();
    while (platform::ui::runningAnimations() > 0 && guard.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(showsLogin());
    EXPECT_EQ(Window::keyWindow().rootViewController()->view()->frame(),
              platform::ui::Rect(0, 0, 600, 450));
    window->resize(320, 568);
}

TEST_F(AppDelegateTest, AFailedRemoteNotificationRegistrationReachesTheFacade) {
    launch();
    platform::dispatch::drainMainQueue();
    ASSERT_EQ(messaging_->registrationFailures().size(), 1u);
    EXPECT_FALSE(messaging_->registrationFailures()[0].empty());

    app_.reset();
    messaging_ = std::make_shared<FakeMessagingClient>();
    setMessagingClient(messaging_);
    useInfo({{"RemoteNotificationDeviceToken", "0a1b2c"}});
    launch();
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(messaging_->registrationFailures().empty());
}

TEST_F(AppDelegateTest, LaunchWithTokenLogsInAndShowsTheTabBar) {
    UserDefaults::standard().set("token", "abc%2F");
    UserDefaults::standard().set("workerNo", "100231");
    launch();
    ASSERT_TRUE(showsTabBar());
    auto logins = messaging_->chatManager().logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].username, "100231");
    EXPECT_EQ(logins[0].password, "907382");

    auto& tabs = *app_->tabBarController();
    ASSERT_EQ(tabs.viewControllers().size(), 3u);
    std::vector<std::string> titles;
    for (const auto& item : tabs.tabBar().items()) titles.push_back(item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"首页", "消息", "设置"}));
    for (size_t i = 0; i < 3; ++i) {
        auto nav = std::dynamic_pointer_cast<platform::ui::NavigationController>(
            tabs.viewControllers()[i]);
        ASSERT_TRUE(nav);
        const platform::ui::ViewController* roots[] = {app_->firstViewController().get(),
                                                       app_->secondViewController().get(),
                                                       app_->thirdViewController().get()};
        EXPECT_EQ(nav->viewControllers().front().get(), roots[i]);
    }
    EXPECT_EQ(app_->secondViewController()->title(), "消息");

    // The messaging login's success reaches the chat list and sets the nickname.
    platform::dispatch::drainMainQueue();
    EXPECT_FALSE(app_->secondViewController()->isShowingNetworkState());
    EXPECT_EQ(messaging_->chatManager().nickname(), "100231");
    EXPECT_EQ(messaging_->chatManager().delegateCount(), 1u);
}

// Each registration with the chat manager replaces the one before, so a login after start-up (and
// every re-login) leaves exactly one; unregistering leaves none.
TEST_F(AppDelegateTest, RegisteringAgainKeepsOneRegistration) {
    UserDefaults::standard().set("token", "abc");
    launch();
    platform::dispatch::drainMainQueue();
    auto& manager = messaging_->chatManager();
    ASSERT_EQ(manager.logins().size(), 1u);
    EXPECT_EQ(manager.delegateCount(), 1u);
    app_->registerNotifications();
    app_->registerNotifications();
    EXPECT_EQ(manager.delegateCount(), 1u);
    app_->unregisterNotifications();
    EXPECT_EQ(manager.delegateCount(), 0u);
    app_->unregisterNotifications();
    EXPECT_EQ(manager.delegateCount(), 0u);
    app_->registerNotifications();
    EXPECT_EQ(manager.delegateCount(), 1u);
}

// As the application launches: the login screen shows before the services it does without start;
// they start once it is painted, and an address the application was opened with follows them.
// The tab bar's chat list needs the messaging client, so with a stored token nothing waits.
TEST_F(AppDelegateTest, TheLoginScreenShowsBeforeTheServicesStart) {
    const auto launchAsTheApplication = [this] {
        app_ = std::make_shared<AppDelegate>();
        app_->setServicesAfterFirstScreen(true);
        ASSERT_TRUE(app_->didFinishLaunchingWithOptions(Json::object()));
    };
    launchAsTheApplication();
    EXPECT_TRUE(showsLogin());
    app_->openURL("harbek://open");
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(messaging_->launches(), 0);
    EXPECT_EQ(messaging_->chatManager().delegateCount(), 0u);
    EXPECT_TRUE(messaging_->openedURLs().empty());

    QElapsedTimer guard;
    guard.start();
    while (messaging_->openedURLs().empty() && guard.elapsed() < 10000) {
        QCoreApplication::processEvents();
        platform::dispatch::drainMainQueue();
    }
    EXPECT_TRUE(app_->servicesStarted());
    EXPECT_EQ(messaging_->launches(), 1);
    EXPECT_EQ(messaging_->appKey(), "pelor#ducat");
    EXPECT_EQ(messaging_->chatManager().delegateCount(), 1u);
    EXPECT_EQ(messaging_->openedURLs(), std::vector<std::string>{"harbek://open"});
    EXPECT_TRUE(showsLogin());
    EXPECT_TRUE(messaging_->chatManager().logins().empty());

    app_.reset();
    messaging_ = std::make_shared<FakeMessagingClient>();
    setMessagingClient(messaging_);
    UserDefaults::standard().set("token", "t");
    UserDefaults::standard().set("workerNo", "100231");
    launchAsTheApplication();
    EXPECT_TRUE(app_->servicesStarted());
    EXPECT_TRUE(showsTabBar());
    EXPECT_EQ(messaging_->launches(), 1);
    ASSERT_EQ(messaging_->chatManager().logins().size(), 1u);
    EXPECT_EQ(messaging_->chatManager().logins()[0].username, "100231");
}

TEST_F(AppDelegateTest, FailedMessagingLoginShowsTheNetworkState) {
    UserDefaults::standard().set("token", "abc");
    messaging_->chatManager().setLoginError(TLError::errorWithCode(uint64_t{1001}, "refused"));
    launch();
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(app_->secondViewController()->isShowingNetworkState());
}

TEST_F(AppDelegateTest, LoginStateDecidesTheFirstScreen) {
    struct Case {
        bool token;
        bool autoLogin;
        const void* object;
        bool tabBar;
    } cases[] = {
        {false, false, agent::boolObject(true), false},
        {false, true, agent::boolObject(true), false},
        {true, false, agent::boolObject(true), true},
        {true, false, agent::boolObject(false), false},
        {true, false, nullptr, false},  // no object reads as NO
        {true, true, agent::boolObject(false), true},
        {true, true, nullptr, true},
    };
    for (const auto& c : cases) {
        UserDefaults::standard().remove("token");
        messaging_->chatManager().setAutoLoginEnabled(false);
        launch();
        ASSERT_TRUE(showsLogin());
        if (c.token) UserDefaults::standard().set("token", "t");
        messaging_->chatManager().setAutoLoginEnabled(c.autoLogin);
        postLoginState(c.object);
        EXPECT_EQ(showsTabBar(), c.tabBar) << "token " << c.token << " auto " << c.autoLogin
                                           << " object " << agent::boolValue(c.object);
        EXPECT_EQ(showsLogin(), !c.tabBar);
    }
}

TEST_F(AppDelegateTest, TwoLoginNotificationsBuildOneTabBar) {
    launch();
    UserDefaults::standard().set("token", "t");
    UserDefaults::standard().set("workerNo", "100231");
    postLoginState(agent::boolObject(true));
    ASSERT_TRUE(showsTabBar());
    auto first = app_->tabBarController();
    postLoginState(agent::boolObject(true));
    EXPECT_EQ(app_->tabBarController(), first);
    EXPECT_TRUE(showsTabBar());
    EXPECT_EQ(messaging_->chatManager().logins().size(), 1u);

    // NO with automatic login on and the token still stored keeps the tab bar.
    messaging_->chatManager().setAutoLoginEnabled(true);
    postLoginState(agent::boolObject(false));
    EXPECT_EQ(app_->tabBarController(), first);

    // A log-out (token gone) brings back a new login screen, also while a screen is presented
    // over the tab bar: that screen goes with it instead of covering the login screen.
    auto presented = std::make_shared<platform::ui::NavigationController>(
        std::make_shared<platform::ui::ViewController>());
    app_->tabBarController()->presentViewController(presented, false);
    UserDefaults::standard().remove("token");
    postLoginState(agent::boolObject(false));
    ASSERT_TRUE(showsLogin());
    EXPECT_EQ(app_->mainViewController(), nullptr);
    EXPECT_EQ(presented->view()->superview(), nullptr);
    // The new login screen waits in the work number.
    auto login =
        std::dynamic_pointer_cast<BBLoginViewController>(Window::keyWindow().rootViewController());
    QLineEdit* user = login->userNameField()->lineEdit();
    EXPECT_EQ(user->window()->focusWidget(), user);
    EXPECT_FALSE(first->presentedViewController());
}

TEST_F(AppDelegateTest, VersionsCompareByDottedIntegers) {
    struct Case {
        const char* installed;
        const char* offered;
        bool older;
    } cases[] = {
        {"1.10", "1.9", false},   {"1.9", "1.10", true}, {"2.0", "2.0", false}, {"2.0", "2", false},
        {"1.2", "1.2.1", true},   {"1.1", "1.2", true},  {"1.2", "0", false},   {"", "0", false},
        {"1.2beta", "1.3", true}, {"3", "2.9.9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::isVersionOlder(c.installed, c.offered), c.older)
            << c.installed << " vs " << c.offered;
    }
}

TEST_F(AppDelegateTest, UpdateCheckRunsAfterTheWindowShows) {
    startServer();  // offers version 1.2
    useInfo({{"CFBundleShortVersionString", "1.1"}});
    launch();
    // The launch returned with the window up and before any reply was handled.
    EXPECT_TRUE(Window::keyWindow().isVisible());
    EXPECT_TRUE(platform::ui::AlertView::visibleAlerts().empty());
    ASSERT_TRUE(runUntil([] { return !platform::ui::AlertView::visibleAlerts().empty(); }));
    auto alert = platform::ui::AlertView::visibleAlerts().front();
    EXPECT_EQ(alert->tag(), AppDelegate::kUpdateAlertTag);
    EXPECT_EQ(alert->title(), "提示");
    EXPECT_EQ(alert->message(), "有新版本可以升级");
    // Its only button opens the download page: Escape leaves the alert, Return presses it. (The
    // application records what it opened for its whole process: earlier tests' pages too.)
    const size_t openedBefore = platform::ui::Application::shared()->openedURLs().size();
    shelltest::pressKey(Qt::Key_Escape);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(platform::ui::Application::shared()->openedURLs().size(), openedBefore);
    shelltest::pressKey(Qt::Key_Return);
    EXPECT_FALSE(alert->isVisible());
    auto opened = platform::ui::Application::shared()->openedURLs();
    ASSERT_EQ(opened.size(), openedBefore + 1);
    EXPECT_EQ(opened.back(), server_->webBase() + "/m.htm");
}

}  // namespace

namespace {

// The shown spinner of the screen with that text, if any.
bool showsHud(const platform::ui::ViewController& screen, const std::string& text) {
    auto hud = ViewControllerHUD::HUD(screen);
    return hud && !hud->isHidden() && hud->labelText() == text;
}

// With a stored session and a store still being brought up to date, the window shows at once
// (blank, then saying why after a moment) without the messaging client's services; once the
// store is ready the launch goes on to the logged-in tab bar.
TEST_F(AppDelegateTest, AStoreBeingBroughtUpToDateDoesNotHoldTheFirstWindow) {
    UserDefaults::standard().set("token", "abc");
    UserDefaults::standard().set("workerNo", "100231");
    messaging_->holdStore();
    launch();
    EXPECT_TRUE(Window::keyWindow().isVisible());
    EXPECT_FALSE(showsTabBar());
    EXPECT_EQ(messaging_->launches(), 0);
    auto blank = Window::keyWindow().rootViewController();
    ASSERT_TRUE(blank);
    platform::dispatch::drainMainQueue();
    EXPECT_FALSE(showsHud(*blank, AppDelegate::kStoreUpdateHint));  // not for a moment
    clock_->advance(AppDelegate::kStoreUpdateHintDelay);
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(showsHud(*blank, AppDelegate::kStoreUpdateHint));

    messaging_->releaseStore();
    ASSERT_TRUE(runUntil([&] { return showsTabBar(); }));
    EXPECT_FALSE(showsHud(*blank, AppDelegate::kStoreUpdateHint));
    EXPECT_EQ(messaging_->launches(), 1);
    ASSERT_EQ(messaging_->chatManager().logins().size(), 1u);
    EXPECT_EQ(messaging_->chatManager().logins()[0].username, "100231");
}

// A store that is only slow to open (nothing to bring up to date): the window shows blank,
// without the update's words, until the messaging client is ready.
TEST_F(AppDelegateTest, AStoreSlowToOpenShowsBlankWithoutTheUpdateHint) {
    UserDefaults::standard().set("token", "abc");
    UserDefaults::standard().set("workerNo", "100231");
    messaging_->holdStore(/*updating=*/false);
    launch();
    auto blank = Window::keyWindow().rootViewController();
    ASSERT_TRUE(blank);
    EXPECT_FALSE(showsTabBar());
    clock_->advance(AppDelegate::kStoreUpdateHintDelay * 4);
    platform::dispatch::drainMainQueue();
    EXPECT_FALSE(ViewControllerHUD::HUD(*blank) && !ViewControllerHUD::HUD(*blank)->isHidden());
    messaging_->releaseStore();
    ASSERT_TRUE(runUntil([&] { return showsTabBar(); }));
    EXPECT_EQ(messaging_->launches(), 1);
}

// Without a stored session the login screen shows while the messaging client's store opens; an
// agent logging in before it is ready waits on that screen, the messaging client untouched
// (nothing of it is made on the window's thread), and gets the tab bar once it is; an address
// the application is opened with meanwhile reaches the client then.
TEST_F(AppDelegateTest, ALoginBeforeTheMessagingClientIsReadyWaitsForIt) {
    messaging_->holdStore(/*updating=*/false);
    app_ = std::make_shared<AppDelegate>();
    app_->setServicesAfterFirstScreen(true);
    ASSERT_TRUE(app_->didFinishLaunchingWithOptions(Json::object()));
    // The services start once the login screen is painted.
    QElapsedTimer guard;
    guard.start();
    while (!app_->servicesStarted() && guard.elapsed() < 10000) {
        QCoreApplication::processEvents();
        platform::dispatch::drainMainQueue();
    }
    ASSERT_TRUE(app_->servicesStarted());
    EXPECT_EQ(messaging_->storeReadyAsked(), 1);
    app_->openURL("harbek://open");
    UserDefaults::standard().set("token", "t");
    UserDefaults::standard().set("workerNo", "100231");
    postLoginState(agent::boolObject(true));
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(showsLogin());
    EXPECT_EQ(messaging_->launches(), 0);
    EXPECT_TRUE(messaging_->chatManager().logins().empty());
    EXPECT_TRUE(messaging_->openedURLs().empty());

    messaging_->releaseStore();
    ASSERT_TRUE(runUntil([&] { return showsTabBar(); }));
    EXPECT_EQ(messaging_->launches(), 1);
    EXPECT_EQ(messaging_->storeReadyAsked(), 1);
    ASSERT_EQ(messaging_->chatManager().logins().size(), 1u);
    EXPECT_EQ(messaging_->chatManager().logins()[0].username, "100231");
    EXPECT_EQ(messaging_->openedURLs(), std::vector<std::string>{"harbek://open"});
}

}  // namespace
