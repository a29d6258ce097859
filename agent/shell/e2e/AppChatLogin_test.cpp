// The application against the devstack: with a stored token the launch logs the agent into the
// XMPP server, a customer's message raises the messages tab's badge, and a lead from the system
// account posts "require" without counting as unread. A server that stops accepting the account
// while it is away ends the session: the agent is told and taken back to the login screen.
#include <spdlog/sinks/ostream_sink.h>

#include <QTest>
#include <regex>
#include <sstream>

#include "agent/shell/BBLoginViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManager.h"
#include "im/store/TLChatText.h"
#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/Log.h"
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

// Keeps what every logger writes while it lives, besides where it goes.
class LogCapture {
  public:
    LogCapture() : saved_(platform::foundation::defaultSinks()) {
        auto sinks = saved_;
        sinks.push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_));
        platform::foundation::setDefaultSinks(std::move(sinks));
    }
    ~LogCapture() { platform::foundation::setDefaultSinks(saved_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return text_.str(); }

  private:
    std::ostringstream text_;
    std::vector<spdlog::sink_ptr> saved_;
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
    EXPECT_TRUE(runUntil([&] { return messagesBadge() == "1"; })) << "badge: " << messagesBadge();

    int leadSignals = 0;
    auto token = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        AppDelegateMessaging::kRequireNotification, nullptr,
        [&](const platform::foundation::Notification&) { ++leadSignals; });
    ASSERT_EQ(
        runDevPeer(peerArgs({"lead", "--to", kAgent, "--lead", "5004"}), home_.path() / "lead.log"),
        0);
    EXPECT_TRUE(runUntil([&] { return leadSignals > 0; }));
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

// The launch's messaging login meets a server that takes the connection and says nothing: the
// messages tab says the connection failed within a few seconds. The login gives up and is tried
// again by itself once the server answers; the application takes the retry that gets in as the
// launch's own login: the log line, the agent's nickname with the push options, and the unread
// badge of what the store held.
TEST_F(AppChatLoginTest, AnUnansweredLaunchLoginShowsSoonAndTheRetryThatGetsInIsTakenAsItsOwn) {
    // A customer's message from an earlier session, unread in the store.
    auto store = TLDBManager::sharedInstance();
    auto conversation = TLConversation::create();
    conversation->setInternal(TLConversationInternal::initWithChatter(kCustomer, false));
    ASSERT_TRUE(store->saveConversation(conversation, kAgent));
    auto earlier = TLMessage::initWithReceiver(
        kAgent, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("在吗"))});
    earlier->setFrom(kCustomer);
    earlier->setMessageId("earlier-unread");
    earlier->setTimestamp(platform::dispatch::wallNowMilliseconds() - 3600'000);
    ASSERT_TRUE(store->saveMessage(earlier, kAgent));

    test_support::PausedProcess paused(prosody_->pid());
    ASSERT_TRUE(paused.paused());
    ASSERT_NO_FATAL_FAILURE(launch());
    // What the application writes from now on (its start has set where its log goes).
    LogCapture logged;
    app_->tabBarController()->setSelectedIndex(1);
    auto list = app_->secondViewController();
    auto& session = XMPPManager::sharedInstance();
    ASSERT_TRUE(runUntil([&] { return session.loginState() == XMPPLoginStateLoggingIn; }));
    EXPECT_FALSE(list->isShowingNetworkState());
    clock_->advance(TLChatManager::kLoginUnansweredNotice);
    EXPECT_TRUE(runUntil([&] { return list->isShowingNetworkState(); }))
        << "the messages tab still says nothing of the unanswered login";

    // The login's connection times out; the server answers again before the retry.
    clock_->advance(XMPPManager::kLoginConnectTimeout - TLChatManager::kLoginUnansweredNotice);
    ASSERT_TRUE(runUntil([] { return TLChatManager::sharedInstance()->isLoginRetryPending(); }));
    paused.resume();
    clock_->advance(TLChatManager::kLoginRetryFirstDelay);
    ASSERT_TRUE(runUntil([] { return agent::talvane::isLoggedIn(); }));
    EXPECT_TRUE(runUntil([&] {
        auto o = agent::talvane::pushNotificationOptions();
        return o && o->nickname == std::string(kAgent);
    })) << "the agent's nickname was not set";
    EXPECT_TRUE(runUntil([&] { return messagesBadge() == "1"; })) << "badge: " << messagesBadge();
    EXPECT_NE(logged.text().find(AppDelegateMessaging::kLoginSucceededLine), std::string::npos);
}

// The agent's messaging password is changed on the server while the server is away (its
// stored keys replaced); when the session comes back the server refuses it, and the agent is
// told so and, with a click on the notice, taken back to the login screen.
TEST_F(AppChatLoginTest, ARefusedReconnectionEndsTheSessionAtTheLoginScreen) {
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    prosody_->stop();
    ASSERT_TRUE(runUntil([&] { return app_->secondViewController()->isShowingNetworkState(); }));
    // The server's stored keys of the agent's account (under both of its names) no longer match
    // the password the client has.
    int changed = 0;
    const std::regex storedKey(R"re(\["stored_key"\] = "([0-9a-f])([0-9a-f]*)")re");
    for (const auto& entry : fs::recursive_directory_iterator(devstack_ / "prosody" / "store")) {
        const auto path = entry.path();
        if (path.parent_path().filename() != "accounts" ||
            path.filename().string().find(kAgent) == std::string::npos) {
            continue;
        }
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, storedKey)) << path;
        const std::string other = m[1] == "0" ? "1" : "0";
        text = m.prefix().str() + "[\"stored_key\"] = \"" + other + m[2].str() + "\"" +
               m.suffix().str();
        std::ofstream(path) << text;
        ++changed;
    }
    ASSERT_EQ(changed, 2);
    ASSERT_TRUE(prosody_->start());

    // The next reconnection attempt is refused for good: the client logs the account out.
    clock_->advance(std::chrono::seconds(2));
    ASSERT_TRUE(runUntil([] { return !agent::talvane::isLoggedIn(); }))
        << "the refused reconnection did not end the session";
    // The log-off that follows runs on the dispatch clock.
    std::shared_ptr<platform::ui::AlertView> alert;
    ASSERT_TRUE(runUntil([&] {
        clock_->advance(std::chrono::milliseconds(100));
        alert = visibleAlert(AppDelegateMessaging::kAuthorizationLostAlertTag);
        return alert != nullptr;
    })) << "the agent was not told";
    EXPECT_EQ(alert->message(), "你的账号登录已失效，请重新登录");
    EXPECT_FALSE(platform::foundation::UserDefaults::standard().string("token"));
    auto* ok = buttonTitled(*alert, "确定");
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok->widget(), Qt::LeftButton);
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(std::dynamic_pointer_cast<BBLoginViewController>(
        platform::ui::Window::keyWindow().rootViewController()))
        << "the login screen did not come back";
}

}  // namespace
}  // namespace appe2e
