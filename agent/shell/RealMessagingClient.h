#pragma once
// The shell's messaging interface over the real client: the facade, the chat manager and the
// push manager. Chat-manager callbacks reach the shell's delegates on their queues (the main
// queue when none is given).
#include <mutex>
#include <utility>
#include <vector>

#include "agent/shell/MessagingClient.h"

class RealChatManager : public agent::IChatManager {
  public:
    bool isAutoLoginEnabled() const override;
    void setAutoFetchBuddyList(bool on) override;
    void addDelegate(const std::shared_ptr<agent::IChatManagerDelegate>& delegate,
                     std::optional<platform::dispatch::Queue> queue) override;
    void removeDelegate(const agent::IChatManagerDelegate* delegate) override;
    void asyncLoginWithUsername(const std::string& username, const std::string& password,
                                LoginCompletion completion,
                                std::optional<platform::dispatch::Queue> queue) override;
    void setNickname(const std::string& nickname) override;
    void asyncLogoffWithCompletion(LogoffCompletion completion,
                                   std::optional<platform::dispatch::Queue> queue) override;
    void asyncUpdatePushOptions(const TLPushNotificationOptions& options,
                                PushOptionsCompletion completion,
                                std::optional<platform::dispatch::Queue> queue) override;
    std::shared_ptr<const TLPushNotificationOptions> pushNotificationOptions() const override;
    std::vector<std::shared_ptr<TLConversation>> conversations() const override;
    std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter,
                                                           bool isGroup) override;
    std::shared_ptr<TLMessage> asyncSendMessage(const std::shared_ptr<TLMessage>& message) override;
    std::vector<std::shared_ptr<TLGroup>> groupList() const override;
    std::vector<std::string> ignoredGroupList() const override;

    std::size_t delegateCount() const;

  private:
    mutable std::mutex mutex_;
    // Each shell delegate with the registration that forwards to it.
    std::vector<std::pair<const agent::IChatManagerDelegate*, std::shared_ptr<void>>> listeners_;
};

class RealMessagingClient : public IMessagingClient {
  public:
    // Puts the messaging settings in place (the devstack's when one runs) and starts the client.
    RealMessagingClient();

    TLErrorPtr registerSDKWithAppKey(const std::string& appKey,
                                     const std::string& apnsCertName) override;
    bool applicationDidFinishLaunchingWithOptions(const nlohmann::ordered_json& options) override;
    void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token) override;
    RealChatManager& chatManager() override { return chatManager_; }
    std::shared_ptr<IDeviceManagerBase> deviceManager() override;
    void asyncPlayNewMessageSound() override;
    void asyncPlayVibration() override;

    void applicationWillResignActive() override;
    void applicationDidEnterBackground() override;
    void applicationDidBecomeActive() override;
    void applicationWillEnterForeground() override;
    void applicationWillTerminate() override;
    void didFailToRegisterForRemoteNotificationsWithError(const std::string& error) override;
    void didReceiveRemoteNotification(const nlohmann::ordered_json& userInfo) override;
    void didReceiveLocalNotification(const nlohmann::ordered_json& userInfo) override;
    bool handleOpenURL(const std::string& url) override;
    // The client is made and readied on the store's queue once the store is open (its settings,
    // the last session, the automatic login's conversation list and the stored groups read
    // there): never at once.
    bool whenStoreReady(std::function<void()> ready, std::function<void()> updating) override;

  private:
    RealChatManager chatManager_;
};
