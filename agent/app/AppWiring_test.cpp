#include "agent/app/AppWiring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusConnection>
#include <filesystem>

#include "agent/chat/ChatListViewController.h"
#include "agent/listings/ChatScreens.h"
#include "agent/listings/CustomerViewController.h"
#include "agent/listings/DataViewController.h"
#include "agent/listings/HousViewController.h"
#include "agent/listings/RobCustomerViewController.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/MessageListScreen.h"
#include "agent/shell/ScreenRoutes.h"
#include "agent/shell/fakes/FakeMessagingClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/SocialSharing.h"
#include "platform/ui/Application.h"
#include "tests/support/notifications/NotificationStandIn.h"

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
    EXPECT_TRUE(std::dynamic_pointer_cast<ChatListViewController>(MessageListScreen::make()()));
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
    {
        const char* kSecond = "second-start";
        ASSERT_TRUE(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kSecond)
                        .isConnected());
        platform::services::SingleInstance second(kApplicationBusName, kSecond);
        EXPECT_EQ(claimOrHandOver(second, "harbek://house/1001", {}), StartKind::HandedOver);
        EXPECT_FALSE(second.isOwner());
        // A start without an address only tells the first one; nothing is opened.
        EXPECT_EQ(claimOrHandOver(second, "", {}), StartKind::HandedOver);
        // An address too long for the bus is not handed over.
        EXPECT_EQ(claimOrHandOver(second, "harbek://" + std::string(9000, 'a'), {}),
                  StartKind::Alone);
        QDBusConnection::disconnectFromBus(kSecond);
    }
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(client->openedURLs(), std::vector<std::string>{"harbek://house/1001"});
    EXPECT_EQ(sharing.openedURLs(), std::vector<std::string>{"harbek://house/1001"});

    delegate.reset();
    setMessagingClient(nullptr);
    bus.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
