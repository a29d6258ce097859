#include "agent/shell/AppDelegateMessaging.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/shell/AgentNotifications.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/BBLoginViewController.h"
#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/HomePageViewController.h"
#include "agent/shell/fakes/TestMessageList.h"
#include "agent/shell/testsupport/ScreensTestSupport.h"
#include "agent/shell/testsupport/ShellTestSupport.h"
#include "im/groups/TLGroupInternal.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/dispatch/testing/StoreChecks.h"
#include "platform/ui/Button.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace {

using namespace std::chrono_literals;
using platform::services::DeviceAlerts;
using Kind = DeviceAlerts::Kind;

class Delegate : public AppDelegateMessaging {
  public:
    Delegate() {
        list = std::make_shared<TestMessageList>();
        tabs = std::make_shared<platform::ui::TabBarController>();
        tabs->setViewControllers({
            std::make_shared<platform::ui::NavigationController>(
                std::make_shared<platform::ui::ViewController>()),
            std::make_shared<platform::ui::NavigationController>(list),
            std::make_shared<platform::ui::NavigationController>(
                std::make_shared<platform::ui::ViewController>()),
        });
    }
    std::shared_ptr<TestMessageList> list;
    std::shared_ptr<platform::ui::TabBarController> tabs;

  protected:
    MessageListScreen* chatListScreen() const override { return list.get(); }
    platform::ui::TabBarController* messagingTabBar() const override { return tabs.get(); }
};

class Messaging : public ShellScreenTest {
  protected:
    std::shared_ptr<TLConversation> conversation(const std::string& chatter, bool group = false) {
        auto c = TLConversation::create();
        platform::dispatch::storecheck::AllowedOnMain count;  // read from the store
        c->setInternal(TLConversationInternal::initWithChatter(chatter, group));
        held_.push_back(c);  // messages hold their conversation weakly
        return c;
    }
    std::shared_ptr<TLMessage> message(const std::string& from, const std::string& text = "hi") {
        auto m = TLMessage::initWithReceiver(
            kMe, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text))});
        m->setFrom(from);
        m->setConversation(conversation(from));
        return m;
    }
    void quietHours(bool on, uint64_t start, uint64_t end) {
        auto o = *chat().pushNotificationOptions();
        o.noDisturbing = on;
        o.noDisturbingStartH = start;
        o.noDisturbingEndH = end;
        chat().setPushOptions(o);
    }
    void displayStyle(int32_t style) {
        auto o = *chat().pushNotificationOptions();
        o.displayStyle = style;
        chat().setPushOptions(o);
    }
    static std::size_t sounds() { return DeviceAlerts::shared().count(Kind::Sound); }
    static std::size_t notices() { return DeviceAlerts::shared().count(Kind::LocalNotification); }
    void SetUp() override {
        ShellScreenTest::SetUp();
        d = std::make_unique<Delegate>();
    }
    void TearDown() override {
        d.reset();
        ShellScreenTest::TearDown();
    }
    std::unique_ptr<Delegate> d;
    std::vector<std::shared_ptr<TLConversation>> held_;
};

TEST_F(Messaging, SoundPlaysAtMostOnceInThreeSeconds) {
    auto require = observe(AppDelegateMessaging::kRequireNotification);
    d->didReceiveMessage(message("c1"));
    clock_->advance(1s);
    d->didReceiveMessage(message("c2"));
    clock_->advance(1s);
    d->didReceiveMessage(message("c1"));
    EXPECT_EQ(sounds(), 1u);
    EXPECT_EQ(DeviceAlerts::shared().count(Kind::Vibration), 1u);

    // A lead 2 s after the last sound: no sound, but the signal and the unread lead.
    defaults().set("isRead", "yes");
    d->didReceiveMessage(message(AppDelegateMessaging::kSystemAccount));
    EXPECT_EQ(sounds(), 1u);
    EXPECT_EQ(require->size(), 1u);
    EXPECT_EQ(defaults().string("isRead"), "no");

    // Exactly 3 s after the first sound it may play again.
    clock_->advance(1s);
    d->didReceiveMessage(message("c1"));
    EXPECT_EQ(sounds(), 2u);
    EXPECT_EQ(DeviceAlerts::shared().count(Kind::Vibration), 2u);
}

TEST_F(Messaging, QuietHoursWindow) {
    struct Case {
        uint64_t start, end, hour;
        bool quiet;
    };
    const Case cases[] = {
        {22, 7, 21, false}, {22, 7, 22, true}, {22, 7, 23, true}, {22, 7, 0, true},
        {22, 7, 6, true},   {22, 7, 7, true},  {22, 7, 8, false}, {1, 5, 0, false},
        {1, 5, 3, true},    {1, 5, 6, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegateMessaging::isInQuietHours(c.hour, c.start, c.end), c.quiet)
            << c.start << "-" << c.end << " at " << c.hour;
    }
    for (uint64_t h = 0; h < 24; ++h) EXPECT_TRUE(AppDelegateMessaging::isInQuietHours(h, 0, 24));
    // The "no hours" value of a switched-on client is never inside a window.
    const uint64_t none = kPushOptionsNoHour;
    EXPECT_FALSE(AppDelegateMessaging::isInQuietHours(12, none, none));
}

TEST_F(Messaging, DoNotDisturbOnTheVirtualCalendar) {
    app().setState(platform::ui::ApplicationState::Background);
    quietHours(true, 22, 7);
    struct Case {
        int hour, minute;
        bool shown;
    };
    for (const Case c : {Case{23, 30, false}, Case{6, 59, false}, Case{7, 30, false},
                         Case{8, 0, true}, Case{21, 59, true}}) {
        clock_->setWallNow(at(c.hour, c.minute));
        EXPECT_EQ(d->needShowNotification("c1"), c.shown) << c.hour << ":" << c.minute;
    }
    // In the background a shown message plays and schedules a notice; an ignored group does not.
    clock_->setWallNow(at(8, 0));
    d->didReceiveMessage(message("c1"));
    EXPECT_EQ(notices(), 1u);
    chat().setIgnoredGroupList({"g1"});
    EXPECT_FALSE(d->needShowNotification("g1"));

    // Push switched off for the whole day: nothing at any hour, but a lead still gets through.
    defaults().set("pushNote", "NO");
    quietHours(true, 0, 24);
    clock_->advance(10s);
    for (int h : {0, 9, 23}) {
        clock_->setWallNow(at(h, 0));
        EXPECT_FALSE(d->needShowNotification("c1"));
    }
    auto require = observe(AppDelegateMessaging::kRequireNotification);
    const auto before = sounds();
    d->didReceiveMessage(message(AppDelegateMessaging::kSystemAccount));
    EXPECT_EQ(sounds(), before + 1);
    EXPECT_EQ(require->size(), 1u);
    EXPECT_EQ(notices(), 1u);

    // pushNote "NO" alone, without quiet hours from the client: the all-bits hours hold no hour.
    quietHours(false, kPushOptionsNoHour, kPushOptionsNoHour);
    EXPECT_TRUE(d->needShowNotification("c1"));
}

TEST_F(Messaging, ActiveApplicationPlaysButSchedulesNothing) {
    d->didReceiveMessage(message("c1"));
    EXPECT_EQ(sounds(), 1u);
    EXPECT_EQ(notices(), 0u);
}

TEST_F(Messaging, BadgeSumsLeaveOutTheSystemAccount) {
    for (int i = 0; i < 2; ++i)
        platform::dispatch::testing::allowedOnMain(db())->saveMessage(text("a", kMe, "x", 10 + i),
                                                                      kMe);
    for (int i = 0; i < 3; ++i)
        platform::dispatch::testing::allowedOnMain(db())->saveMessage(text("b", kMe, "x", 20 + i),
                                                                      kMe);
    for (int i = 0; i < 5; ++i) {
        platform::dispatch::testing::allowedOnMain(db())->saveMessage(
            text(AppDelegateMessaging::kSystemAccount, kMe, "x", 30 + i), kMe);
    }
    chat().setConversations(
        {conversation("a"), conversation("b"), conversation(AppDelegateMessaging::kSystemAccount)});
    d->didUnreadMessagesCountChanged();
    EXPECT_EQ(d->list->tabBarItem()->badgeValue(), "5");
    EXPECT_EQ(app().iconBadgeNumber(), 5);

    chat().setConversations({conversation(AppDelegateMessaging::kSystemAccount)});
    d->didFinishedReceiveOfflineMessages({});
    EXPECT_EQ(d->list->tabBarItem()->badgeValue(), "");
    EXPECT_EQ(app().iconBadgeNumber(), 0);
}

TEST_F(Messaging, NotificationTextsByKindAndStyle) {
    auto withBody = [&](const std::string& from, std::shared_ptr<ITLMessageBody> body) {
        auto m = TLMessage::initWithReceiver(kMe, {std::move(body)});
        m->setFrom(from);
        m->setConversation(conversation(from));
        return m;
    };
    auto house = message("c1", "{\"title\":\"t\"}");
    house->setExt({{"isHouse", true}});
    auto group = withBody("c2", TLImageMessageBody::create());
    group->setIsGroup(true);
    group->setGroupSenderName("Li");
    group->setConversation(conversation("g7", true));
    auto g = TLGroup::initWithGroupId("g7");
    g->internal()->setGroupSubject("东区");

    struct Case {
        std::shared_ptr<TLMessage> message;
        int32_t style;
        std::string body;
    };
    const Case cases[] = {
        {message("c1", "你好 [):]"), 1, "c1:你好 [):]"},
        {message("c1", "你好"), 0, "c1：你好"},
        {house, 1, "c1:[房源]"},
        {withBody("c1", TLImageMessageBody::create()), 0, "c1：[图片]"},
        {withBody("c1", TLVideoMessageBody::create()), 0, "c1：[视频]"},
        {withBody("c1", TLLocationMessageBody::create()), 0, "c1：[位置]"},
        {withBody("c1", TLVoiceMessageBody::create()), 1, "c1:[音频]"},
        {group, 1, "Li(东区):[图片]"},
        {group, 0, "c2：[图片]"},
        {message("hbkmsg", "{}"), 0, "您有一条新的客户意向"},
        {message("hbkmsg", "{}"), 1, "hbkmsg:{}"},
        {message("fcwtl123"), 0, "潜客123：hi"},
        {message("fcwtl123"), 1, "潜客123:hi"},
        // The nickname of the agent's own store wins, as in the conversation list.
        {message("fcwtl13813800655"), 0, "郭总：hi"},
        {message("fcwtl13813800655"), 1, "郭总:hi"},
    };
    defaults().set("workerName", "notice-agent");
    DataBaseSimple::sharedDataBaseWith("notice-agent");
    ASSERT_TRUE(DataBaseSimple::insertNickName("郭总", "fcwtl13813800655",
                                               DataBaseSimple::kNickNameTable, "notice-agent"));
    for (const auto& c : cases) {
        TLPushNotificationOptions o;
        o.displayStyle = c.style;
        EXPECT_EQ(AppDelegateMessaging::notificationAlertBody(*c.message, o, {g}), c.body);
    }

    app().setState(platform::ui::ApplicationState::Inactive);
    displayStyle(0);
    d->didReceiveMessage(message("c1", "在吗"));
    auto scheduled = DeviceAlerts::shared().scheduledLocalNotifications();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].alertBody, "c1：在吗");
    EXPECT_EQ(scheduled[0].alertAction, "打开");
    EXPECT_EQ(scheduled[0].fireDate, platform::dispatch::clock().wallNow());
}

TEST_F(Messaging, TappedLocalNotificationOpensItsChat) {
    auto localNote = observe(AppDelegateMessaging::kLocalNoteNotification);
    app().setState(platform::ui::ApplicationState::Background);
    displayStyle(1);  // a lead's notice then names the account
    d->didReceiveMessage(message(AppDelegateMessaging::kSystemAccount, "{}"));
    displayStyle(0);
    d->didReceiveMessage(message(AppDelegateMessaging::kSystemAccount, "{}"));
    clock_->advance(3s);
    d->didReceiveMessage(message("c1", "你好"));
    auto scheduled = DeviceAlerts::shared().scheduledLocalNotifications();
    ASSERT_EQ(scheduled.size(), 3u);

    // A lead's notice: the home page hears of it; no chat opens.
    d->didReceiveLocalNotification(scheduled[1]);
    EXPECT_EQ(localNote->size(), 1u);
    EXPECT_EQ(d->tabs->selectedIndex(), 0u);
    d->didReceiveLocalNotification(scheduled[0]);
    EXPECT_EQ(d->tabs->selectedIndex(), 1u);
    EXPECT_TRUE(d->list->openedConversations().empty());
    // A customer's: the messages tab with that customer's chat.
    d->tabs->setSelectedIndex(0);
    d->didReceiveLocalNotification(scheduled[2]);
    EXPECT_EQ(localNote->size(), 1u);
    EXPECT_EQ(d->tabs->selectedIndex(), 1u);
    EXPECT_EQ(d->list->openedConversations(),
              (std::vector<std::pair<std::string, bool>>{{"c1", false}}));
}

TEST_F(Messaging, ConnectionAndListEvents) {
    d->list->view();
    d->didConnectionStateChanged(1);
    EXPECT_TRUE(d->list->isShowingNetworkState());
    d->didConnectionStateChanged(0);
    EXPECT_FALSE(d->list->isShowingNetworkState());
    d->didUpdateConversationList({});
    EXPECT_EQ(d->list->refreshCount(), 1);
    auto background = observe(AppDelegateMessaging::kDidEnterBackgroundNotification);
    d->applicationDidEnterBackground();
    EXPECT_EQ(background->size(), 1u);
}

class MessagingAlerts : public Messaging {
  protected:
    void SetUp() override {
        Messaging::SetUp();
        defaults().set("token", "t0");
        defaults().set("workerNo", "100231");
        defaults().set("pushNote", "YES");
        defaults().set("isRead", "no");
    }
};

TEST_F(MessagingAlerts, LoginFailureLogOutButton) {
    for (bool logoffFails : {true, false}) {
        SCOPED_TRACE(logoffFails);
        auto state = observe(agent::kLoginStateChange);
        chat().setLogoffError(logoffFails ? TLError::errorWithCode(1019, "正在注销中") : nullptr);
        d->list->view();
        d->didLoginWithInfo({}, TLError::errorWithCode(300, "x"));
        EXPECT_TRUE(d->list->isShowingNetworkState());
        auto alert = topAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->tag(), AppDelegateMessaging::kLoginFailedAlertTag);
        EXPECT_EQ(alert->buttonTitleAtIndex(0), "继续等待");
        EXPECT_EQ(alert->buttonTitleAtIndex(1), "登出");
        alert->tapButtonAtIndex(1);
        platform::dispatch::drainMainQueue();
        if (logoffFails) {
            EXPECT_EQ(defaults().string("token"), "t0");
            EXPECT_TRUE(state->empty());
        } else {
            EXPECT_FALSE(defaults().string("token"));
            EXPECT_FALSE(defaults().string("workerNo"));
            EXPECT_EQ(defaults().string("pushNote"), "YES");
            EXPECT_EQ(defaults().string("isRead"), "no");
            ASSERT_EQ(state->size(), 1u);
            EXPECT_FALSE(agent::boolValue(state->front()));
        }
    }
    // "继续等待" does nothing at all.
    const int before = chat().logoffs();
    d->didLoginWithInfo({}, TLError::errorWithCode(300, "x"));
    topAlert()->tapButtonAtIndex(0);
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(chat().logoffs(), before);
}

// A log-in elsewhere and a removal end the messaging session only: the agent-server session
// stays. A session refused for good at a reconnection ends both, so the agent signs in again.
TEST_F(MessagingAlerts, ForcedLogOffsKeepTheAgentSessionUnlessRefusedForGood) {
    struct Case {
        std::function<void(AppDelegateMessaging&)> event;
        int tag;
        const char* text;
        bool sessionStays;
    };
    const Case cases[] = {
        {[](AppDelegateMessaging& m) { m.didLoginFromOtherDevice(); }, 100,
         "你的账号已在其他地方登录", true},
        {[](AppDelegateMessaging& m) { m.didRemovedFromServer(); }, 101,
         "你的账号已被从服务器端移除", true},
        {[](AppDelegateMessaging& m) {
             m.didLoseAuthorization(TLError::errorWithCode(1005, std::string("refused")));
         },
         103, "你的账号登录已失效，请重新登录", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        defaults().set("token", "t0");
        // The alert shows even when the log-off fails: the server no longer has the session.
        chat().setLogoffError(TLError::errorWithCode(1019, "正在注销中"));
        auto state = observe(agent::kLoginStateChange);
        c.event(*d);
        EXPECT_FALSE(topAlert());
        platform::dispatch::drainMainQueue();
        auto alert = topAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->tag(), c.tag);
        EXPECT_EQ(alert->message(), c.text);
        if (c.sessionStays) {
            EXPECT_EQ(defaults().string("token"), "t0");
            EXPECT_EQ(defaults().string("workerNo"), "100231");
        } else {
            EXPECT_FALSE(defaults().string("token"));
        }
        EXPECT_TRUE(state->empty());
        // Its only button leaves for the login-state rule: Escape does not.
        shelltest::pressKey(Qt::Key_Escape);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_TRUE(state->empty());
        alert->tapButtonAtIndex(0);
        ASSERT_EQ(state->size(), 1u);
        EXPECT_FALSE(agent::boolValue(state->front()));
    }
}

platform::ui::Button* buttonTitled(platform::ui::View& root, const std::string& title) {
    if (auto* b = dynamic_cast<platform::ui::Button*>(&root); b && b->currentTitle() == title)
        return b;
    for (const auto& sub : root.subviews()) {
        if (auto* b = buttonTitled(*sub, title)) return b;
    }
    return nullptr;
}

// After a log-in elsewhere or a removal, the agent's "确定" leaves the screen to the login-state
// rule: the tab bar stays while the messaging account logs in by itself, else the login screen.
TEST_F(MessagingAlerts, AfterAForcedLogOffTheLoginStateRuleDecidesTheScreen) {
    struct Case {
        bool otherDevice;
        bool autoLogin;
    };
    for (const Case c :
         {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::to_string(c.otherDevice) + std::to_string(c.autoLogin));
        defaults().set("token", "t0");
        chat().setAutoLoginEnabled(c.autoLogin);
        auto app = std::make_shared<AppDelegate>();
        app->didFinishLaunchingWithOptions(nlohmann::ordered_json::object());
        platform::dispatch::drainMainQueue();
        ASSERT_TRUE(app->tabBarController());
        if (c.otherDevice) {
            app->didLoginFromOtherDevice();
        } else {
            app->didRemovedFromServer();
        }
        platform::dispatch::drainMainQueue();
        auto alert = topAlert();
        ASSERT_TRUE(alert);
        auto* ok = buttonTitled(*alert, "确定");
        ASSERT_TRUE(ok);
        ASSERT_TRUE(platform::ui::simulateTap(*ok));
        platform::dispatch::drainMainQueue();
        EXPECT_FALSE(topAlert());
        EXPECT_EQ(defaults().string("token"), "t0");
        auto root = platform::ui::Window::keyWindow().rootViewController();
        if (c.autoLogin) {
            EXPECT_EQ(root, app->tabBarController());
        } else {
            EXPECT_TRUE(std::dynamic_pointer_cast<BBLoginViewController>(root));
        }
        platform::ui::Window::keyWindow().setRootViewController(nullptr);
    }
}

// The application delegate hears the chat manager: a lead reaches the home page's badge, and the
// unread sum reaches the messages tab once the messaging login succeeded.
TEST_F(Messaging, ApplicationDelegateIsWired) {
    defaults().set("token", "t0");
    defaults().set("workerNo", "100231");
    defaults().set("isRead", "yes");
    for (int i = 0; i < 2; ++i)
        platform::dispatch::testing::allowedOnMain(db())->saveMessage(text("a", kMe, "x", 10 + i),
                                                                      kMe);
    chat().setConversations({conversation("a")});
    auto app = std::make_shared<AppDelegate>();
    app->didFinishLaunchingWithOptions(nlohmann::ordered_json::object());
    platform::dispatch::drainMainQueue();
    ASSERT_TRUE(app->tabBarController());
    EXPECT_EQ(app->secondViewController()->tabBarItem()->badgeValue(), "2");
    ASSERT_TRUE(app->firstViewController()->badgeView());
    EXPECT_TRUE(app->firstViewController()->badgeView()->isHidden());
    app->didReceiveMessage(message(AppDelegateMessaging::kSystemAccount));
    EXPECT_FALSE(app->firstViewController()->badgeView()->isHidden());
    EXPECT_EQ(defaults().string("isRead"), "no");
    platform::ui::Window::keyWindow().setRootViewController(nullptr);
}

}  // namespace
