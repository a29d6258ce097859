#pragma once
// A stand-in messaging client that keeps what it was asked and answers logins at once (with
// success unless told otherwise), for the unit tests.
#include <mutex>
#include <vector>

#include "agent/shell/MessagingClient.h"

// Options compare field by field in the tests.
inline bool operator==(const TLPushNotificationOptions& a, const TLPushNotificationOptions& b) {
    return a.nickname == b.nickname && a.displayStyle == b.displayStyle &&
           a.noDisturbing == b.noDisturbing && a.noDisturbingStartH == b.noDisturbingStartH &&
           a.noDisturbingStartM == b.noDisturbingStartM &&
           a.noDisturbingEndH == b.noDisturbingEndH && a.noDisturbingEndM == b.noDisturbingEndM;
}

class FakeChatManager : public agent::IChatManager {
  public:
    struct Login {
        std::string username;
        std::string password;
    };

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
    // Conversations over the real store of the logged-in account (the store fixture's).
    std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter,
                                                           bool isGroup) override;
    // Delivers at once: the message is delivered (or failed with the error set by
    // setSendError) and the delegates hear willSendMessage and didSendMessage on the main queue.
    std::shared_ptr<TLMessage> asyncSendMessage(const std::shared_ptr<TLMessage>& message) override;
    std::vector<std::shared_ptr<TLGroup>> groupList() const override;
    std::vector<std::string> ignoredGroupList() const override;

    // Test controls and records.
    void setAutoLoginEnabled(bool on);
    void setLoginError(TLErrorPtr error);
    std::vector<Login> logins() const;
    bool autoFetchBuddyList() const;
    std::string nickname() const;
    std::size_t delegateCount() const;
    void setLogoffError(TLErrorPtr error);
    int logoffs() const;
    void setPushUpdateError(TLErrorPtr error);
    // Replaces the current options, as a write of the push queue does.
    void setPushOptions(const TLPushNotificationOptions& options);
    // The options sent with asyncUpdatePushOptions, in order.
    std::vector<TLPushNotificationOptions> pushUpdates() const;
    void setConversations(std::vector<std::shared_ptr<TLConversation>> list);
    void setGroupList(std::vector<std::shared_ptr<TLGroup>> list);
    void setIgnoredGroupList(std::vector<std::string> ids);
    void setSendError(TLErrorPtr error);
    std::vector<std::shared_ptr<TLMessage>> sentMessages() const;
    // As a received message: stored in its conversation (the sender's), then didReceiveMessage
    // on the main queue.
    void receiveMessage(const std::shared_ptr<TLMessage>& message);

  private:
    mutable std::mutex mutex_;
    bool autoLogin_ = false;
    bool autoFetchBuddyList_ = false;
    TLErrorPtr loginError_;
    std::vector<Login> logins_;
    std::string nickname_;
    std::vector<std::weak_ptr<agent::IChatManagerDelegate>> delegates_;
    TLErrorPtr logoffError_;
    int logoffs_ = 0;
    TLErrorPtr pushUpdateError_;
    std::vector<TLPushNotificationOptions> pushUpdates_;
    std::shared_ptr<const TLPushNotificationOptions> pushOptions_ =
        std::make_shared<const TLPushNotificationOptions>();
    std::vector<std::shared_ptr<TLConversation>> conversations_;
    std::vector<std::shared_ptr<TLGroup>> groups_;
    std::vector<std::string> ignoredGroups_;
    TLErrorPtr sendError_;
    std::vector<std::shared_ptr<TLMessage>> sent_;
};

class FakeMessagingClient : public IMessagingClient {
  public:
    TLErrorPtr registerSDKWithAppKey(const std::string& appKey,
                                     const std::string& apnsCertName) override;
    bool applicationDidFinishLaunchingWithOptions(const nlohmann::ordered_json& options) override;
    void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token) override;
    FakeChatManager& chatManager() override { return chatManager_; }
    // A real device manager of this client's own, made on first use.
    std::shared_ptr<IDeviceManagerBase> deviceManager() override;
    // Kept by the device alerts' record, which the tests read.
    void asyncPlayNewMessageSound() override;
    void asyncPlayVibration() override;
    void didFailToRegisterForRemoteNotificationsWithError(const std::string& error) override;
    bool handleOpenURL(const std::string& url) override;
    // Ready at once unless holdStore() was called: then `ready` waits for releaseStore(), and
    // `updating` is posted at once when the held store is `updating`.
    bool whenStoreReady(std::function<void()> ready, std::function<void()> updating) override;
    void holdStore(bool updating = true) {
        storeHeld_ = true;
        storeUpdating_ = updating;
    }
    void releaseStore();
    int storeReadyAsked() const { return storeReadyAsked_; }

    std::string appKey() const;
    std::vector<std::string> registrationFailures() const;
    std::vector<std::string> openedURLs() const;
    std::string apnsCertName() const;
    int launches() const;

  private:
    mutable std::mutex mutex_;
    std::string appKey_, apnsCertName_;
    int launches_ = 0;
    std::vector<std::string> registrationFailures_, openedURLs_;
    FakeChatManager chatManager_;
    std::shared_ptr<IDeviceManagerBase> deviceManager_;
    bool storeHeld_ = false;
    bool storeUpdating_ = false;
    int storeReadyAsked_ = 0;
    std::vector<std::function<void()>> storeWaiters_;
};
