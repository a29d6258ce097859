// The application against the devstack: with a stored token the launch logs the agent into the
// XMPP server, a customer's message raises the messages tab's badge, and a lead from the system
// account posts "require" without counting as unread.
#include "agent/shell/e2e/AppDevstackTest.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace appe2e {
namespace {

class AppChatLoginTest : public AppDevstackTest {
  protected:
    std::string messagesBadge() const {
        auto* item = app_->secondViewController()->tabBarItem();
        return item ? item->badgeValue() : std::string("?");
    }
};

TEST_F(AppChatLoginTest, StoredTokenLogsInAndMessagesReachTheBadgeAndTheLeadSignal) {
    // The devstack's settings reach the client's configuration.
    const nlohmann::ordered_json settings = AgentSettings::messagingSettings();
    EXPECT_EQ(settings.value("TALVANE_APPKEY", ""), kAppKey);
    EXPECT_EQ(settings.value("TALVANE_CHAT_PORT", 0), prosody_->port());
    EXPECT_EQ(settings.value("TALVANE_USING_HTTPS", true), false);

    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    EXPECT_EQ(messagesBadge(), "");

    // The peers address accounts as "<appkey>_<user>", as the client does.
    ASSERT_EQ(runDevPeer(peerArgs({"customer", "--as", kCustomer, "--to", kAgent, "--say", "您好"}),
                         home_.path() / "customer.log"),
              0);
    EXPECT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return messagesBadge() == "1"; }, kGuard))
        << "badge: " << messagesBadge();

    int leadSignals = 0;
    auto token = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        AppDelegateMessaging::kRequireNotification, nullptr,
        [&](const platform::foundation::Notification&) { ++leadSignals; });
    ASSERT_EQ(
        runDevPeer(peerArgs({"lead", "--to", kAgent, "--lead", "5004"}), home_.path() / "lead.log"),
        0);
    EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return leadSignals > 0; }, kGuard));
    platform::foundation::NotificationCenter::defaultCenter().removeObserver(token);
    // The lead does not count as unread.
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(messagesBadge(), "1");
    EXPECT_EQ(platform::foundation::UserDefaults::standard().string("isRead"), "no");
}

TEST_F(AppChatLoginTest, ServerGoneMidSessionShowsTheConnectionNoticeBelowTheBar) {
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    app_->tabBarController()->setSelectedIndex(1);
    auto list = app_->secondViewController();
    const auto& notice = list->networkStateView();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isHidden());

    prosody_->stop();
    ASSERT_TRUE(runUntil([&] { return list->isShowingNetworkState(); }))
        << "losing the server did not reach the messages tab";
    EXPECT_FALSE(notice->isHidden());
    auto* text = dynamic_cast<platform::ui::Label*>(notice.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), MessageListScreen::kNetworkStateText);
    // The notice sits below the navigation bar, where the agent can see it.
    auto* nav = list->navigationController();
    ASSERT_NE(nav, nullptr);
    const double barBottom = nav->navigationBar().frame().height();
    EXPECT_GE(notice->convertPoint({0, 0}, nullptr).y, barBottom);
}

}  // namespace
}  // namespace appe2e
