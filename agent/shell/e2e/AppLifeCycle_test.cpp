// The application's life cycle against the devstack with the real messaging client: the window's
// and Qt's state changes reach the facade and the notification centre, a message that arrives in
// the background shows a notification through the desktop's notification service (on a session
// bus of the test's own), and a click on it brings the application back to its messages tab with
// that customer's chat. A notification service that hangs holds up no click, and what it could
// not show in time it does not show later.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>

#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/core/Talvane.h"
#include "platform/dispatch/testing/Watchdog.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/services/DesktopNotifications.h"
#include "platform/ui/TabBarController.h"
#include "tests/support/notifications/NotificationStandIn.h"

namespace appe2e {
namespace {

using Events = std::vector<std::string>;

// The real client, noting each life-cycle event the shell hands it.
class RecordingClient : public RealMessagingClient {
  public:
    Events events;

    void applicationWillResignActive() override {
        events.push_back("willResignActive");
        RealMessagingClient::applicationWillResignActive();
    }
    void applicationDidEnterBackground() override {
        events.push_back("didEnterBackground");
        RealMessagingClient::applicationDidEnterBackground();
    }
    void applicationWillEnterForeground() override {
        events.push_back("willEnterForeground");
        RealMessagingClient::applicationWillEnterForeground();
    }
    void applicationDidBecomeActive() override {
        events.push_back("didBecomeActive");
        RealMessagingClient::applicationDidBecomeActive();
    }
    void applicationWillTerminate() override {
        events.push_back("willTerminate");
        RealMessagingClient::applicationWillTerminate();
    }
    void didReceiveLocalNotification(const nlohmann::ordered_json& userInfo) override {
        events.push_back("didReceiveLocalNotification");
        RealMessagingClient::didReceiveLocalNotification(userInfo);
    }
};

class AppLifeCycleTest : public AppDevstackTest {
  protected:
    void SetUp() override {
        AppDevstackTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!notificationstest::NotificationStandIn::available()) GTEST_SKIP() << "no D-Bus";
        // Before anything in this process uses the session bus.
        ASSERT_TRUE(bus_.start(home_.path() / "bus", clicksNotifications()));
        backgroundPosts_ = std::make_shared<int>(0);
        observer_ = platform::foundation::NotificationCenter::defaultCenter().addObserver(
            AppDelegateMessaging::kDidEnterBackgroundNotification, nullptr,
            [posts = backgroundPosts_](const platform::foundation::Notification&) { ++*posts; });
    }
    void TearDown() override {
        platform::foundation::NotificationCenter::defaultCenter().removeObserver(observer_);
        AppDevstackTest::TearDown();
        bus_.stop();
    }

    // Whether the stand-in service clicks each notification it shows, as the agent would.
    virtual bool clicksNotifications() const { return true; }

    notificationstest::NotificationStandIn bus_;
    std::shared_ptr<int> backgroundPosts_;
    platform::foundation::ObserverToken observer_;
};

TEST_F(AppLifeCycleTest, StateChangesReachTheFacadeAndABackgroundMessageIsANotificationToClick) {
    auto client = std::make_shared<RecordingClient>();
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn(client));
    auto& app = *platform::ui::Application::shared();
    app.setDelegate(app_);
    Talvane& facade = Talvane::sharedInstance();

    // Qt state change -> what the facade hears, "applicationDidEnterBackground" posts, and
    // whether the facade then holds background time.
    struct Step {
        const char* change;
        std::function<void()> act;
        Events facadeHears;
        int backgroundPosts;
        bool backgroundTask;
    };
    const Step steps[] = {
        {"window minimised", [] { window()->showMinimized(); },
         {"willResignActive", "didEnterBackground"}, 1, true},
        {"window restored", [] { window()->showNormal(); },
         {"willEnterForeground", "didBecomeActive"}, 0, false},
        {"focus lost", [] { qtState(Qt::ApplicationInactive); }, {"willResignActive"}, 0, false},
        {"focus back", [] { qtState(Qt::ApplicationActive); }, {"didBecomeActive"}, 0, false},
        {"window hidden", [] { window()->hide(); }, {"willResignActive", "didEnterBackground"}, 1,
         true},
    };
    for (const auto& step : steps) {
        client->events.clear();
        *backgroundPosts_ = 0;
        step.act();
        QCoreApplication::processEvents();
        platform::dispatch::drainMainQueue();
        EXPECT_EQ(client->events, step.facadeHears) << step.change;
        EXPECT_EQ(*backgroundPosts_, step.backgroundPosts) << step.change;
        EXPECT_EQ(facade.backgroundTaskId() != TalvaneBackgroundTasks::kInvalidTaskId,
                  step.backgroundTask)
            << step.change;
    }
    ASSERT_EQ(app.state(), platform::ui::ApplicationState::Background);

    // In the background a customer's message becomes a desktop notification, naming the customer
    // as the conversation list does; the stand-in clicks it, which brings the application back
    // on its messages tab with that customer's chat.
    platform::foundation::UserDefaults::standard().set("workerName", "王海涛");
    DataBaseSimple::sharedDataBaseWith("王海涛");
    ASSERT_TRUE(DataBaseSimple::insertNickName("郭总", kCustomer, DataBaseSimple::kNickNameTable,
                                               "王海涛"));
    client->events.clear();
    ASSERT_EQ(runDevPeer(peerArgs({"customer", "--as", kCustomer, "--to", kAgent, "--say", "您好"}),
                         home_.path() / "customer.log"),
              0);
    ASSERT_TRUE(runUntil([&] { return !bus_.notifications().empty(); }))
        << "no notification reached the session bus";
    const auto shown = bus_.notifications().front();
    EXPECT_EQ(shown["app"], "Harbek");
    EXPECT_EQ(shown["body"], "郭总：您好");
    EXPECT_EQ(shown["actions"], (nlohmann::json{"default", "打开"}));
    ASSERT_TRUE(runUntil([&] { return app.state() == platform::ui::ApplicationState::Active; }))
        << "the click did not open the application";
    EXPECT_TRUE(runUntil([&] { return app_->tabBarController()->selectedIndex() == 1; }));
    auto list = std::dynamic_pointer_cast<TestMessageList>(app_->secondViewController());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->openedConversations(),
              (std::vector<std::pair<std::string, bool>>{{kCustomer, false}}));
    EXPECT_EQ(client->events,
              (Events{"willEnterForeground", "didBecomeActive", "didReceiveLocalNotification"}));
    EXPECT_TRUE(window()->isVisible());
    EXPECT_FALSE(agent::talvane::conversations().empty());

    // Quitting: the facade hears of the end, and the chat manager lets go of what it held.
    client->events.clear();
    QTimer::singleShot(0, [&app] { app.quit(0); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(client->events, Events{"willTerminate"});
    EXPECT_TRUE(agent::talvane::conversations().empty());
}

// Another window is in front. A customer's message shows its notification, which stays; then the
// desktop's notification service hangs while the customer writes five more: the agent, clicking
// the tabs every 20 ms meanwhile, finds each click taken while the service still answers nothing
// (each message used to hold the window two seconds). Once their time has passed the service
// answers again: of the five, only the one it had been asked for shows, and is taken off at once;
// the next message's notification shows and stays.
class HangingNotificationsTest : public AppLifeCycleTest {
  protected:
    bool clicksNotifications() const override { return false; }
};

TEST_F(HangingNotificationsTest, AHangingNotificationServiceHoldsNoClickAndShowsNothingLate) {
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    auto& app = *platform::ui::Application::shared();
    app.setDelegate(app_);
    qtState(Qt::ApplicationInactive);
    ASSERT_TRUE(runUntil([&] { return app.state() != platform::ui::ApplicationState::Active; }));
    auto says = [&](const std::string& text) {
        ASSERT_EQ(runDevPeer(peerArgs({"customer", "--as", kCustomer, "--to", kAgent, "--say", text}),
                             home_.path() / "customer.log"),
                  0);
    };
    auto shownWithBody = [&](size_t i, const std::string& text) {
        const auto shown = bus_.notifications();
        return shown.size() > i && shown[i]["body"].get<std::string>().ends_with("：" + text);
    };
    ASSERT_NO_FATAL_FAILURE(says("您好"));
    ASSERT_TRUE(runUntil([&] { return shownWithBody(0, "您好"); }));
    // Its answer is here before the service hangs: the service is asked for the next one then.
    ASSERT_TRUE(runUntil([] { return !platform::services::DesktopNotifications::shared().isAsking(); }));
    auto& alerts = platform::services::DeviceAlerts::shared();
    alerts.resetForTesting();
    auto& tabs = *app_->tabBarController();
    bus_.hang();

    // The service answers nothing from here until the test lets it go, after the clicks: a window
    // that waits for it takes no click until then. Should the clicks stand still, the guard lets
    // the service go, and the window is known to have waited for it.
    std::atomic<uint64_t> clicks{0};
    int missed = 0;
    platform::dispatch::testing::Watchdog guard([this] { bus_.resume(); }, std::chrono::seconds(10),
                                                [&] { return clicks.load(); });
    QTimer clicker;
    clicker.setInterval(std::chrono::milliseconds(20));
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        const std::size_t index = std::size_t(++clicks % 2);
        QTest::mouseClick(tabs.tabBar().items()[index]->widget(), Qt::LeftButton);
        missed += tabs.selectedIndex() == index ? 0 : 1;
    });
    clicker.start();
    for (int i = 1; i <= 5; ++i) ASSERT_NO_FATAL_FAILURE(says("第" + std::to_string(i) + "条"));
    ASSERT_TRUE(runUntil([&] {
        return alerts.count(platform::services::DeviceAlerts::Kind::LocalNotification) == 5;
    }));
    const uint64_t before = clicks;
    ASSERT_TRUE(runUntil([&] { return clicks >= before + 5; }));
    clicker.stop();
    EXPECT_EQ(missed, 0);
    EXPECT_FALSE(guard.finish()) << "the window waited for the notification service";

    clock_->advance(std::chrono::seconds(3));
    platform::dispatch::drainMainQueue();
    bus_.resume();
    ASSERT_TRUE(runUntil([&] { return shownWithBody(1, "第1条") && !bus_.closed().empty(); }))
        << "the late notification was not taken off";
    const auto idOf = [&](size_t i) { return bus_.notifications()[i]["id"].get<unsigned>(); };
    EXPECT_EQ(bus_.closed(), std::vector<unsigned>{idOf(1)});

    ASSERT_NO_FATAL_FAILURE(says("在吗"));
    ASSERT_TRUE(runUntil([&] { return shownWithBody(2, "在吗"); }));
    // Their answers in, nothing takes the two in time off.
    clock_->advance(std::chrono::seconds(3));
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(bus_.notifications().size(), 3u);
    EXPECT_EQ(bus_.closed(), std::vector<unsigned>{idOf(1)});
}

}  // namespace
}  // namespace appe2e
