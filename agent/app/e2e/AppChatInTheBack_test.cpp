// A chat left open while the window is in the back, with the whole application against the
// devstack: what the customer says meanwhile stays unread, its desktop notification up, until the
// window comes back to the front, when it is read and its notification withdrawn, as on opening
// the chat.
#include <QTest>
#include <functional>

#include "agent/app/AppWiring.h"
#include "agent/app/e2e/ChatListClicks.h"
#include "agent/app/e2e/EarlierMessages.h"
#include "agent/chat/ChatListViewController.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/store/TLDBManager.h"
#include "platform/services/DeviceAlerts.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace appe2e {
namespace {

namespace ui = platform::ui;

class AppChatInTheBackTest : public AppDevstackTest {
  protected:
    void TearDown() override {
        platform::services::DeviceAlerts::shared().resetForTesting();
        AppDevstackTest::TearDown();
    }
    void customerSays(const std::string& text) {
        ASSERT_EQ(
            runDevPeer(peerArgs({"customer", "--as", kCustomer, "--to", kAgent, "--say", text}),
                       home_.path() / "customer.log"),
            0);
    }
    // The desktop notifications up for the customer's chat.
    static int notificationsOfTheCustomer() {
        int n = 0;
        for (const auto& shown :
             platform::services::DeviceAlerts::shared().deliveredLocalNotifications()) {
            const auto& info = shown.userInfo;
            n += info.is_object() && info.value("chatter", "") == kCustomer ? 1 : 0;
        }
        return n;
    }
};

TEST_F(AppChatInTheBackTest, WhatCameWhileTheWindowWasInTheBackIsReadWhenItComesBack) {
    installApplicationScreens();
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    auto& app = *ui::Application::shared();
    app.setDelegate(app_);
    platform::services::DeviceAlerts::shared().resetForTesting();

    // The customer wrote before, more than the screen holds, and writes again; the agent opens
    // the chat from the messages tab with clicks.
    storeEarlierMessages(kCustomer, kAgent, 30);
    ASSERT_NO_FATAL_FAILURE(customerSays("您好"));
    ASSERT_TRUE(ui::simulateTap(*app_->tabBarController()->tabBar().items()[1]));
    auto list = std::dynamic_pointer_cast<ChatListViewController>(app_->secondViewController());
    ASSERT_TRUE(list);
    // The new message in (the earlier ones are read).
    ASSERT_TRUE(runUntil([&] {
        auto c = agent::talvane::conversationForChatter(kCustomer, false);
        return c && c->unreadMessagesCount() == 1 && !list->dataSource().empty() &&
               list->dataSource()[0]->chatter() == kCustomer;
    }));
    auto* chat = clickChat(*list, 0, [](const auto& c) { return c.messageCount() > 0; });
    ASSERT_NE(chat, nullptr);
    auto conversation = agent::talvane::conversationForChatter(kCustomer, false);
    ASSERT_TRUE(conversation);
    // The chat's opening marks its messages read in the store's time, after the chat shows.
    EXPECT_TRUE(runUntil([&] { return conversation->unreadMessagesCount() == 0; }))
        << "the open chat's message is still unread";

    struct Away {
        const char* how;
        std::function<void()> leave, back;
        bool historyTurnedUp;  // by the wheel meanwhile: the newest message out of view
    };
    const Away aways[] = {
        {"window minimised", [] { window()->showMinimized(); }, [] { window()->showNormal(); },
         false},
        {"another window in front", [] { qtState(Qt::ApplicationInactive); },
         [] { qtState(Qt::ApplicationActive); }, false},
        {"another window in front, the history turned up", [] { qtState(Qt::ApplicationInactive); },
         [] { qtState(Qt::ApplicationActive); }, true},
    };
    for (const auto& away : aways) {
        SCOPED_TRACE(away.how);
        away.leave();
        ASSERT_TRUE(runUntil([&] { return app.state() != ui::ApplicationState::Active; }));
        const std::size_t shown = chat->messageCount() + 1;
        ASSERT_NO_FATAL_FAILURE(customerSays(away.how));
        ASSERT_TRUE(runUntil([&] {
            return chat->messageCount() == shown && notificationsOfTheCustomer() == 1;
        })) << "the message did not reach the open chat with a notification";
        // The history moves to its newest message meanwhile.
        clock_->advance(std::chrono::seconds(1));
        EXPECT_EQ(conversation->unreadMessagesCount(), 1u) << "read while the window was away";
        if (away.historyTurnedUp) ui::simulateWheel(*chat->tableView(), -3);

        away.back();
        ASSERT_TRUE(runUntil([&] { return app.state() == ui::ApplicationState::Active; }));
        platform::dispatch::drainMainQueue();
        TLDBManager::finishQueuedWork();  // a mark asked on coming back is written
        const bool seen = !away.historyTurnedUp;
        EXPECT_EQ(conversation->unreadMessagesCount(), seen ? 0u : 1u);
        EXPECT_EQ(notificationsOfTheCustomer(), seen ? 0 : 1);
    }
}

}  // namespace
}  // namespace appe2e
