#include "agent/app/AppWiring.h"

#include <gtest/gtest.h>

#include "agent/chat/ChatListViewController.h"
#include "agent/listings/ChatScreens.h"
#include "agent/listings/CustomerViewController.h"
#include "agent/listings/DataViewController.h"
#include "agent/listings/HousViewController.h"
#include "agent/listings/RobCustomerViewController.h"
#include "agent/shell/MessageListScreen.h"
#include "agent/shell/ScreenRoutes.h"
#include "platform/ui/Application.h"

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
