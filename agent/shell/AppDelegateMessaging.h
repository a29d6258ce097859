#pragma once
// What the application delegate does with messaging events: the unread badges, the new-message
// sound and vibration, local notifications while in the background with the do-not-disturb test,
// the lead signal from the system account, the alerts of a failed login or a forced log-off, the
// notice of a store that cannot write, and the application events the messaging client must hear.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/shell/MessagingClient.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/services/DeviceAlerts.h"
#include "platform/ui/Application.h"

class MessageListScreen;

namespace platform::ui {
class TabBarController;
}

class AppDelegateMessaging : public agent::IChatManagerDelegate,
                             public platform::ui::ApplicationDelegate {
  public:
    // The system account whose messages carry customer leads; they never count as unread.
    static constexpr const char* kSystemAccount = "hbkmsg";
    static constexpr const char* kLeadNotificationText = "您有一条新的客户意向";
    static constexpr const char* kRequireNotification = "require";
    static constexpr const char* kLocalNoteNotification = "localNote";
    static constexpr const char* kDidEnterBackgroundNotification = "applicationDidEnterBackground";
    static constexpr const char* kDidBecomeActiveNotification = "applicationDidBecomeActive";
    static constexpr int kLoginFailedAlertTag = 99;
    static constexpr int kOtherDeviceAlertTag = 100;
    static constexpr int kRemovedAlertTag = 101;
    static constexpr int kStoreWriteFailedAlertTag = 102;
    static constexpr int kAuthorizationLostAlertTag = 103;
    static constexpr const char* kStoreWriteFailedMessage =
        "本地存储无法写入（磁盘空间可能已满），新消息暂未保存。请清理磁盘空间，之后消息会重新接收";
    static constexpr auto kSoundInterval = std::chrono::seconds(3);
    // The defaults key of the agent's work number, the messaging account's user name.
    static constexpr const char* kWorkerNoKey = "workerNo";
    static constexpr const char* kLoginSucceededLine = "Talvane登录成功";

    AppDelegateMessaging();
    ~AppDelegateMessaging() override;

    // --- chat-manager callbacks ---
    void didReceiveMessage(const std::shared_ptr<TLMessage>& message) override;
    void didUpdateConversationList(
        const std::vector<std::shared_ptr<TLConversation>>& conversations) override;
    void didUnreadMessagesCountChanged() override;
    void didFinishedReceiveOfflineMessages(
        const std::vector<std::shared_ptr<TLMessage>>& messages) override;
    void didLoginWithInfo(const nlohmann::ordered_json& info, const TLErrorPtr& error) override;
    void didLoginFromOtherDevice() override;
    void didRemovedFromServer() override;
    void didLoseAuthorization(const TLErrorPtr& error) override;
    void didConnectionStateChanged(int state) override;

    // --- own operations ---
    void setupUnreadMessageCount();
    bool needShowNotification(const std::string& chatter) const;
    // At most once in any 3 seconds of the dispatch clock.
    void playSoundAndVibration();
    // Names the customer as the conversation list does; carries the chat to open on a click.
    void showNotificationWithMessage(const TLMessage& message);
    // State reports that nothing acts on: each only writes its value to the log.
    void onGetNetworkState(int state);
    void onGetPermissionState(int state);

    // The unread messages of every conversation but the system account's.
    static uint64_t unreadMessagesCount(
        const std::vector<std::shared_ptr<TLConversation>>& conversations);
    // Whether `hour` lies in the quiet window from `start` to `end` inclusive, wrapping through
    // midnight when start is after end.
    static bool isInQuietHours(uint64_t hour, uint64_t start, uint64_t end);
    // The local notification's text for `message` under `options`.
    static std::string notificationAlertBody(const TLMessage& message,
                                             const TLPushNotificationOptions& options,
                                             const std::vector<std::shared_ptr<TLGroup>>& groups);
    // The chatter of the message's conversation.
    static std::string chatterOf(const TLMessage& message);

    // --- application events (the application's life cycle; each is handed to the facade) ---
    void applicationWillResignActive() override;
    void applicationDidEnterBackground() override;
    void applicationWillEnterForeground() override;
    void applicationDidBecomeActive() override;
    void applicationWillTerminate() override;
    // A message's notification opens the messages tab with that message's chat in front.
    void didReceiveLocalNotification(const platform::services::LocalNotification& notification);
    // A click on a desktop notification: the application comes to the front, then hears the
    // notification as a tapped one.
    void openFromNotification(const platform::services::LocalNotification& notification);

    const std::optional<platform::dispatch::TimePoint>& lastPlaySoundDate() const {
        return lastPlaySoundDate_;
    }

  protected:
    // A messaging login of `workerNo` got in, the launch's own or one the client tried again by
    // itself: the log line and the agent's nickname.
    void messagingLoginSucceeded(const std::string& workerNo);
    // The screens the events reach; null while no tab bar exists.
    virtual MessageListScreen* chatListScreen() const = 0;
    virtual platform::ui::TabBarController* messagingTabBar() const = 0;

  private:
    // The store's write failures, heard on its queue: one alert for each run of failures, which
    // ends when the store writes again.
    void observeStore();
    void storeWriteFailed();

    // An alert whose only button acts is given it as an other button: Escape leaves it.
    void showAlert(int tag, const std::string& message, const std::string& cancel,
                   const std::vector<std::string>& others);
    void alertClicked(int tag, int buttonIndex);

    std::optional<platform::dispatch::TimePoint> lastPlaySoundDate_;
    std::vector<platform::foundation::ObserverToken> storeObservers_;
    // Main queue only.
    bool storeWriteFailing_ = false;
    // Completions that outlive this object see it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
