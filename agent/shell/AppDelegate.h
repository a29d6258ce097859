#pragma once
// The application delegate: the launch sequence, the choice between the login screen and the
// tab bar, the switch between them when the login state changes, and the update check.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/shell/AppDelegateMessaging.h"
#include "agent/shell/MessageListScreen.h"
#include "agent/shell/MessagingClient.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/services/FeedbackClient.h"
#include "platform/services/SocialSharing.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"

class BBLoginViewController;
class HomePageViewController;
class SettingViewController;

class AppDelegate : public AppDelegateMessaging,
                    public platform::ui::AlertViewDelegate,
                    public platform::services::FeedbackClient::Delegate,
                    public std::enable_shared_from_this<AppDelegate> {
  public:
    static constexpr int kUpdateAlertTag = 1000;
    static constexpr const char* kUpdatePath = "/skb/r/common/getupdateinfo/AGENT_IOS";

    AppDelegate() = default;
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence; answers YES.
    bool didFinishLaunchingWithOptions(const nlohmann::ordered_json& options);
    // When set before the launch (the application sets it), the services the login screen does
    // without (statistics, sharing, feedback, remote notifications and the messaging client's
    // start, with its automatic login) start once that screen has been painted; an address the
    // application is opened with waits for them. The tab bar, whose chat list needs the
    // messaging client, still starts them first. The messaging client is made on its store's
    // queue (IMessagingClient::whenStoreReady): whatever needs it (the tab bar, its remote
    // notification registration, an address) waits for that without holding the window.
    void setServicesAfterFirstScreen(bool after) { servicesAfterFirstScreen_ = after; }
    bool servicesStarted() const { return servicesStarted_; }

    // Shown while the messaging client's store is brought up to date at start-up.
    static constexpr const char* kStoreUpdateHint = "正在更新聊天记录，请稍候…";
    // How long the launch waits before the window says so (only while the store is brought up to
    // date: a store that is merely slow to open shows blank).
    static constexpr std::chrono::milliseconds kStoreUpdateHintDelay{500};

    void launchHomePage();
    void loginStateChange(const platform::foundation::Notification& notification);
    void setupViewControllers();
    void customizeTabBarForController(platform::ui::TabBarController& tabBarController);
    void customizeInterface();
    void registerRemoteNotification();
    // Asks the update server for the newest version once the window shows; an alert offers the
    // download page when the installed version is older.
    void updateApp();
    void setupUsageStatistics();
    void setupSocialSharing();
    // Logs the agent into the messaging service with the work number.
    void talvaneLogin();
    // Keeps exactly one registration with the chat manager, its callbacks on the main queue.
    void registerNotifications();
    void unregisterNotifications();
    // The application was opened with an address (its command line, the desktop's handler of
    // its URL schemes, or a second start handing it over): the messaging client and the sharing
    // client get it. Answers the sharing client's answer.
    bool openURL(const std::string& url);

    void alertViewClickedButtonAtIndex(platform::ui::AlertView& alert, int buttonIndex) override;

    // Whether `installed` is strictly older than `offered`, comparing dotted parts as integers
    // ("1.10" is newer than "1.9"); a part's leading number counts, a missing part is 0.
    static bool isVersionOlder(const std::string& installed, const std::string& offered);

    platform::ui::Window& window() { return *window_; }
    const std::shared_ptr<platform::ui::ViewController>& mainViewController() const {
        return mainViewController_;
    }
    const std::shared_ptr<platform::ui::TabBarController>& tabBarController() const {
        return tabBarController_;
    }
    const std::shared_ptr<HomePageViewController>& firstViewController() const {
        return firstViewController_;
    }
    const std::shared_ptr<MessageListScreen>& secondViewController() const {
        return secondViewController_;
    }
    const std::shared_ptr<SettingViewController>& thirdViewController() const {
        return thirdViewController_;
    }

  protected:
    MessageListScreen* chatListScreen() const override;
    platform::ui::TabBarController* messagingTabBar() const override;

  private:
    void startServices(const nlohmann::ordered_json& options);
    // The messaging client's part of the services, once it is ready.
    void startMessaging(const nlohmann::ordered_json& options);
    // Runs `then` once the messaging client is ready (at once when it is), asking for it first.
    void whenMessagingReady(std::function<void()> then);
    void messagingIsReady();
    void showStoreUpdateHint();
    void loginStateChanged(bool loginSuccess);
    // What the launch does once the messaging client's store can be used.
    void launchWithServices(const nlohmann::ordered_json& options);
    void showLoginScreen();
    void handleUpdateReply(const std::string& body);

    platform::ui::Window* window_ = nullptr;
    std::shared_ptr<platform::ui::ViewController> mainViewController_;
    std::shared_ptr<platform::ui::TabBarController> tabBarController_;
    std::shared_ptr<HomePageViewController> firstViewController_;
    std::shared_ptr<MessageListScreen> secondViewController_;
    std::shared_ptr<SettingViewController> thirdViewController_;
    platform::foundation::ObserverToken loginObserver_;
    bool servicesAfterFirstScreen_ = false;
    bool servicesStarted_ = false;
    bool messagingAsked_ = false;
    bool messagingReady_ = false;
    std::vector<std::function<void()>> whenMessagingReady_;
    // The blank first screen shown while the messaging client's store opens; it says why once
    // kStoreUpdateHintDelay has passed (`hintDue`) if the store is being brought up to date.
    std::shared_ptr<platform::ui::ViewController> storeUpdateScreen_;
    bool storeUpdating_ = false;
    bool storeHintDue_ = false;
};
