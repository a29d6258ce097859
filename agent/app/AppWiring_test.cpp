#include "agent/app/AppWiring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <filesystem>

#include "agent/chat/ChatListViewController.h"
#include "agent/listings/ChatScreens.h"
#include "agent/listings/CustomerViewController.h"
#include "agent/listings/DataViewController.h"
#include "agent/listings/HousViewController.h"
#include "agent/listings/RobCustomerViewController.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/MessageListScreen.h"
#include "agent/shell/RealMessagingClient.h"
#include "agent/shell/ScreenRoutes.h"
#include "agent/shell/fakes/FakeMessagingClient.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "im/store/TLChatText.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/StoreChecks.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/services/SocialSharing.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "tests/support/notifications/NotificationStandIn.h"
#include "tests/support/process/OwnProcess.h"

namespace {

// Every screen the shell opens through a route is installed, and is the screen it stands for:
// nothing falls through to a missing route at run time.
TEST(AppWiring, EveryRouteOfTheShellIsInstalled) {
    platform::ui::Application::ensure();
    ScreenRoutes::shared() = {};
    MessageListScreen::make() = nullptr;
    ChatScreens::shared() = {};
    installApplicationScreens();

    const auto& routes = ScreenRoutes::shared();
    ASSERT_TRUE(routes.myHouses && routes.customers && routes.dataStatistics && routes.leads);
    EXPECT_TRUE(std::dynamic_pointer_cast<HousViewController>(routes.myHouses()));
    EXPECT_TRUE(std::dynamic_pointer_cast<CustomerViewController>(routes.customers()));
    EXPECT_TRUE(std::dynamic_pointer_cast<DataViewController>(routes.dataStatistics()));
    EXPECT_TRUE(std::dynamic_pointer_cast<RobCustomerViewController>(routes.leads()));
    ASSERT_TRUE(MessageListScreen::make());
    {
        // The chat list starts the messaging client here (its settings read from the store),
        // which the application starts on the store's queue before it shows any screen.
        platform::dispatch::storecheck::AllowedOnMain started;
        EXPECT_TRUE(std::dynamic_pointer_cast<ChatListViewController>(MessageListScreen::make()()));
    }
    const auto& chats = ChatScreens::shared();
    EXPECT_TRUE(chats.initWithChatter && chats.convertToSystemEmoticons &&
                chats.convertToCommonEmoticons);
}

}  // namespace

namespace {

// The second start of the application on the desktop: it hands its address to the first over
// the session bus (one of the test's own) and ends; the first gives the address to the messaging
// client and the sharing client.
TEST(AppWiring, ASecondStartHandsItsAddressToTheFirst) {
    if (!notificationstest::NotificationStandIn::available()) GTEST_SKIP() << "no D-Bus";
    const auto dir = std::filesystem::temp_directory_path() /
                     ("app-wiring-" + std::to_string(::getpid()));
    notificationstest::NotificationStandIn bus;
    ASSERT_TRUE(bus.start(dir, /*click=*/false));
    platform::ui::Application::ensure();
    auto client = std::make_shared<FakeMessagingClient>();
    setMessagingClient(client);
    auto& sharing = platform::services::SocialSharing::sharedInstance();
    sharing.resetForTesting();
    auto delegate = std::make_shared<AppDelegate>();

    platform::services::SingleInstance first(kApplicationBusName);
    ASSERT_EQ(claimOrHandOver(first, "", delegate), StartKind::First);
    // The running window is down in the task bar when the application is started again.
    QWidget* window = platform::ui::Window::keyWindow().widget();
    window->show();
    window->showMinimized();
    QCoreApplication::processEvents();
    {
        // Its connection to the bus is its own, as a second process's would be.
        platform::services::SingleInstance second(kApplicationBusName);
        EXPECT_EQ(claimOrHandOver(second, "harbek://house/1001", {}), StartKind::HandedOver);
        EXPECT_FALSE(second.isOwner());
        // A start without an address only tells the first one; nothing is opened.
        EXPECT_EQ(claimOrHandOver(second, "", {}), StartKind::HandedOver);
        // An address too long for the bus is not handed over.
        EXPECT_EQ(claimOrHandOver(second, "harbek://" + std::string(9000, 'a'), {}),
                  StartKind::Alone);
    }
    platform::dispatch::drainMainQueue();
    QCoreApplication::processEvents();
    // It came up again.
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(platform::ui::Application::shared()->state(), platform::ui::ApplicationState::Active);
    EXPECT_EQ(client->openedURLs(), std::vector<std::string>{"harbek://house/1001"});
    EXPECT_EQ(sharing.openedURLs(), std::vector<std::string>{"harbek://house/1001"});

    delegate.reset();
    setMessagingClient(nullptr);
    bus.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The window carries the application's name, not the executable's; the size it had and whether
// it was maximised when the application ended come back with the next start's window.
TEST(AppWindow, TitleIsTheApplicationsNameAndSizeAndMaximisedStateComeBack) {
    // The application's settings are those of its first start in the process, and it ends here.
    HB_RUN_IN_OWN_PROCESS();
    platform::foundation::ScopedTemporaryHome home;
    platform::foundation::UserDefaults::resetStandard();
    auto& app =
        platform::ui::Application::ensure(platform::ui::ApplicationSettings::fromInfoDictionary());
    auto& window = platform::ui::Window::keyWindow();
    window.makeKeyAndVisible();
    QWidget* w = window.widget();
    EXPECT_EQ(w->windowTitle().toStdString(), "Harbek 经纪人");
    EXPECT_EQ(QGuiApplication::applicationDisplayName().toStdString(), "Harbek 经纪人");

    // Resized as a person drags its edge (within the screen, at the application's scale), then
    // maximised, then the application ends.
    const QSize area = QGuiApplication::primaryScreen()->availableGeometry().size();
    const QSize dragged = (area - QSize(40, 40)).expandedTo(w->minimumSize());
    w->resize(dragged);
    QCoreApplication::processEvents();
    w->showMaximized();
    QCoreApplication::processEvents();
    const bool maximised = w->isMaximized();
    ASSERT_EQ(maximised ? w->normalGeometry().size() : w->size(), dragged);
    QTimer::singleShot(0, [&app] { app.quit(0); });
    app.exec();

    // The next start's window.
    platform::ui::Window next(platform::ui::Rect(0, 0, 320, 568));
    platform::ui::Application::restoreWindowState(next);
    EXPECT_EQ(next.widget()->size(), dragged);
    // What the window holds is laid out for that size from the start.
    EXPECT_EQ(next.bounds().size, (platform::ui::Size{static_cast<double>(dragged.width()), static_cast<double>(dragged.height())}));
    EXPECT_EQ(next.widget()->windowState().testFlag(Qt::WindowMaximized), maximised);
    EXPECT_TRUE(maximised) << "the platform did not maximise the window";
    platform::foundation::UserDefaults::resetStandard();
}

}  // namespace

namespace {

// The application's launch with a stored session, its store's queue held (as by a removal's slice
// left by the last run, or a slow disk): the window shows at once and the main thread waits for
// none of the store's work (the store checks fail the test on any such wait). Once the store goes on, the messaging client made and readied on the store's
// queue, the tab bar comes with the chat list as the store holds it: the customer's chat and the
// group's, titled with the stored group's name.
TEST(AppLaunch, AStoredSessionLaunchesWithoutWaitingForTheStore) {
    // The launch of the process: its messaging client starts here.
    HB_RUN_IN_OWN_PROCESS();
    platform::foundation::ScopedTemporaryHome home;
    platform::foundation::UserDefaults::resetStandard();
    platform::ui::Application::ensure();
    auto& defaults = platform::foundation::UserDefaults::standard();
    defaults.set("token", "t0");
    defaults.set("workerNo", "100231");
    {
        // The last run's session (with its token: no log-in asks for one, and none ends the
        // session while the test looks), its automatic login, a customer's chat and a group's.
        platform::dispatch::storecheck::AllowedOnMain lastRun;
        auto store = TLDBManager::sharedInstance();
        ASSERT_TRUE(store->saveLoginInfo(
            nlohmann::ordered_json{{"username", "100231"},
                                   {"password", AgentSettings::text("MessagingPassword", "")},
                                   {"token", "t1"}}));
        ASSERT_TRUE(store->saveConfigInfo(nlohmann::ordered_json{{"AutoLogin", true}}));
        auto text = [](const std::string& from, const std::string& to, bool group) {
            auto m = TLMessage::initWithReceiver(
                to, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("hi"))});
            m->setFrom(from);
            m->setIsGroup(group);
            m->setTimestamp(1'500'000'000'000);
            return m;
        };
        ASSERT_TRUE(store->saveReceivedMessages(
            {text("fcwtl13800000001", "100231", false), text("2001", "100231", true)}, "100231"));
        auto group = TLGroup::initWithGroupId("2001");
        group->internal()->setGroupSubject("看房团");
        ASSERT_TRUE(store->saveGroup(group, "100231"));
        TLDBManager::resetSharedInstance();
    }
    installApplication(std::make_shared<RealMessagingClient>());
    auto delegate = std::make_shared<AppDelegate>();
    {
        platform::dispatch::testing::QueueHeld busy(TLDBManager::sharedInstance()->queue());
        ASSERT_TRUE(delegate->didFinishLaunchingWithOptions(nlohmann::ordered_json::object()));
        platform::dispatch::drainMainQueue();
        QCoreApplication::processEvents();
        EXPECT_TRUE(platform::ui::Window::keyWindow().isVisible());
        EXPECT_FALSE(delegate->tabBarController());
    }
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return delegate->tabBarController() != nullptr; }));
    auto* list = dynamic_cast<ChatListViewController*>(delegate->secondViewController().get());
    ASSERT_TRUE(list);
    std::vector<std::string> rows;
    for (const auto& c : list->loadDataSource()) {
        std::string placeholder;
        rows.push_back(c->chatter() + ":" + list->titleForConversation(*c, &placeholder));
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"2001:看房团", "fcwtl13800000001:潜客13800000001"}));
    delegate.reset();
    setMessagingClient(nullptr);
    platform::foundation::UserDefaults::resetStandard();
}

}  // namespace
