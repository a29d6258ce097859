#pragma once
// The messaging client as the application calls it: the facade's registration and launch
// hand-off, the chat manager's login, delegates, settings, conversations and sending, and the
// device manager's delegates. RealMessagingClient implements them over the real client;
// FakeMessagingClient stands in for the unit tests.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/chat/TLPushNotificationOptions.h"
#include "im/core/TLError.h"
#include "im/store/TLConversation.h"
#include "im/groups/TLGroup.h"
#include "im/media/IDeviceManager.h"
#include "im/store/TLMessage.h"
#include "platform/dispatch/Queue.h"

// The do-not-disturb hour the shell sends when it means "no hour".
inline constexpr uint64_t kPushOptionsNoHour = std::numeric_limits<uint64_t>::max();

namespace agent {

// Chat-manager callbacks; every one has a no-op default.
class IChatManagerDelegate {
  public:
    virtual ~IChatManagerDelegate() = default;
    virtual void didLoginWithInfo(const nlohmann::ordered_json& /*info*/,
                                  const TLErrorPtr& /*error*/) {}
    virtual void didConnectionStateChanged(int /*state*/) {}
    virtual void didUnreadMessagesCountChanged() {}
    virtual void didLoginFromOtherDevice() {}
    virtual void didRemovedFromServer() {}
    // The server refused the account when the session came back (its password was changed, it
    // was disabled): the session has ended.
    virtual void didLoseAuthorization(const TLErrorPtr& /*error*/) {}
    virtual void didReceiveMessage(const std::shared_ptr<TLMessage>& /*message*/) {}
    virtual void didUpdateConversationList(
        const std::vector<std::shared_ptr<TLConversation>>& /*conversations*/) {}
    virtual void didFinishedReceiveOfflineMessages(
        const std::vector<std::shared_ptr<TLMessage>>& /*messages*/) {}
    virtual void didBindDeviceWithError(const TLErrorPtr& /*error*/) {}
    // A message handed to asyncSendMessage has been added to its conversation (error: it could
    // not be prepared), and later its sending ended (error: it failed).
    virtual void willSendMessage(const std::shared_ptr<TLMessage>& /*message*/,
                                 const TLErrorPtr& /*error*/) {}
    virtual void didSendMessage(const std::shared_ptr<TLMessage>& /*message*/,
                                const TLErrorPtr& /*error*/) {}
};

class IChatManager {
  public:
    using LoginCompletion =
        std::function<void(const nlohmann::ordered_json& info, const TLErrorPtr& error)>;
    virtual ~IChatManager() = default;

    virtual bool isAutoLoginEnabled() const = 0;
    virtual void setAutoFetchBuddyList(bool on) = 0;
    // Held weakly; callbacks arrive on `queue` (the main queue when none is given).
    virtual void addDelegate(const std::shared_ptr<IChatManagerDelegate>& delegate,
                             std::optional<platform::dispatch::Queue> queue) = 0;
    virtual void removeDelegate(const IChatManagerDelegate* delegate) = 0;
    // The completion runs on `queue` (the main queue when none is given).
    virtual void asyncLoginWithUsername(const std::string& username, const std::string& password,
                                        LoginCompletion completion,
                                        std::optional<platform::dispatch::Queue> queue) = 0;
    virtual void setNickname(const std::string& nickname) = 0;

    using LogoffCompletion =
        std::function<void(const nlohmann::ordered_json& info, const TLErrorPtr& error)>;
    // Logs the account off; the completion runs on `queue` (the main queue when none is given)
    // with the error, none on success.
    virtual void asyncLogoffWithCompletion(LogoffCompletion completion,
                                           std::optional<platform::dispatch::Queue> queue) = 0;

    using PushOptionsCompletion = std::function<void(
        const std::shared_ptr<const TLPushNotificationOptions>& options, const TLErrorPtr& error)>;
    // Sends `options` to the service; on success they become the current options. The
    // completion runs on `queue` (the main queue when none is given).
    virtual void asyncUpdatePushOptions(const TLPushNotificationOptions& options,
                                        PushOptionsCompletion completion,
                                        std::optional<platform::dispatch::Queue> queue) = 0;
    // The current options: the push manager's copy, which nobody changes.
    virtual std::shared_ptr<const TLPushNotificationOptions> pushNotificationOptions() const = 0;

    virtual std::vector<std::shared_ptr<TLConversation>> conversations() const = 0;
    // The conversation with `chatter`, never null: the listed one, else the stored one, else a
    // new one that is stored and announced.
    virtual std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter,
                                                                   bool isGroup) = 0;
    // Sends in the background: the message is stamped, added to its conversation and answered
    // at once; willSendMessage and didSendMessage reach the delegates.
    virtual std::shared_ptr<TLMessage> asyncSendMessage(
        const std::shared_ptr<TLMessage>& message) = 0;
    virtual std::vector<std::shared_ptr<TLGroup>> groupList() const = 0;
    // Ids of the groups whose notices the account has blocked.
    virtual std::vector<std::string> ignoredGroupList() const = 0;
};

}  // namespace agent

// The facade (one per process).
class IMessagingClient {
  public:
    virtual ~IMessagingClient() = default;
    virtual TLErrorPtr registerSDKWithAppKey(const std::string& appKey,
                                             const std::string& apnsCertName) = 0;
    virtual bool applicationDidFinishLaunchingWithOptions(
        const nlohmann::ordered_json& options) = 0;
    virtual void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token) = 0;
    virtual agent::IChatManager& chatManager() = 0;
    // The facade's device manager, for its delegates.
    virtual std::shared_ptr<IDeviceManagerBase> deviceManager() = 0;

    // The application's life-cycle events, handed on as they happen.
    virtual void applicationWillResignActive() {}
    virtual void applicationDidEnterBackground() {}
    virtual void applicationWillEnterForeground() {}
    virtual void applicationDidBecomeActive() {}
    virtual void applicationWillTerminate() {}
    virtual void didFailToRegisterForRemoteNotificationsWithError(const std::string& /*error*/) {}
    virtual void didReceiveRemoteNotification(const nlohmann::ordered_json& /*userInfo*/) {}
    virtual void didReceiveLocalNotification(const nlohmann::ordered_json& /*userInfo*/) {}
    // An address the application was opened with; answers whether the client took it.
    virtual bool handleOpenURL(const std::string& /*url*/) { return false; }
    // Starts opening the client's store and readying the client there, waiting for none of it:
    // true when the client can be used now; otherwise `ready` runs on the main queue once it
    // can, and `updating` runs on the main queue first when an older store is being brought up
    // to date meanwhile (years of history take a while).
    virtual bool whenStoreReady(std::function<void()> /*ready*/,
                                std::function<void()> /*updating*/) {
        return true;
    }

    // The device manager's new-message sound and vibration; each returns at once.
    virtual void asyncPlayNewMessageSound() = 0;
    virtual void asyncPlayVibration() = 0;
};

// The process's messaging client: harbek-agent installs a RealMessagingClient at start-up, each test
// its own. Asking for it before one is installed ends the process (a wiring fault).
IMessagingClient& messagingClient();
void setMessagingClient(std::shared_ptr<IMessagingClient> client);
