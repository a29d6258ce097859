#include "agent/shell/TalvaneClient.h"

#include <map>
#include <mutex>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/HttpFileManager.h"
#include "im/chat/TLChatManager.h"
#include "im/chat/TLPushManager.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLLogServer.h"
#include "im/core/Talvane.h"
#include "im/media/TLDeviceManager.h"
#include "im/store/TLDBManager.h"

namespace agent::talvane {

namespace {

// The session manager as the facade drives it around going to the background.
class SessionPort : public TalvaneSessionPort {
  public:
    void scheduleReconnect() override { XMPPManager::sharedInstance().scheduleReconnect(); }
    void tryReconnect() override { XMPPManager::sharedInstance().tryReconnect(); }
};

// One shell listener, registered with both managers on its queue.
class Listener : public TLChatManagerDelegate, public TLPushManagerDelegate {
  public:
    explicit Listener(Events events) : events_(std::move(events)) {}

    void didLoginWithInfo(const std::optional<Json>& info, const TLErrorPtr& error) override {
        if (events_.didLogin) events_.didLogin(info.value_or(Json::object()), error);
    }
    void didConnectionStateChanged(TLConnectionState state) override {
        if (events_.connectionStateChanged) events_.connectionStateChanged(static_cast<int>(state));
    }
    void didUnreadMessagesCountChanged() override {
        if (events_.unreadMessagesCountChanged) events_.unreadMessagesCountChanged();
    }
    void didLoginFromOtherDevice() override {
        if (events_.loginFromOtherDevice) events_.loginFromOtherDevice();
    }
    void didRemovedFromServer() override {
        if (events_.removedFromServer) events_.removedFromServer();
    }
    void didReceiveMessage(const std::shared_ptr<TLMessage>& message) override {
        if (events_.receivedMessage) events_.receivedMessage(message);
    }
    void didUpdateConversationList(const TLConversationList& list) override {
        if (events_.conversationListUpdated) events_.conversationListUpdated(list);
    }
    void didFinishedReceiveOfflineMessages(const TLMessageList& messages) override {
        if (events_.offlineMessagesReceived) events_.offlineMessagesReceived(messages);
    }
    void didBindDeviceWithError(const TLErrorPtr& error) override {
        if (events_.deviceBound) events_.deviceBound(error);
    }

  private:
    Events events_;
};

// Unregisters the listener when the shell lets go of it. The managers are held weakly: at the
// process's end they may be gone first.
struct Registration {
    std::shared_ptr<Listener> listener;
    std::weak_ptr<TLChatManager> chat;
    std::weak_ptr<TLPushManager> push;
    ~Registration() {
        if (auto c = chat.lock()) c->removeDelegate(listener.get());
        if (auto p = push.lock()) p->removeDelegate(listener);
    }
};

std::shared_ptr<TLChatManager> chat() {
    return TLChatManager::sharedInstance();
}

Talvane& facade() {
    start();
    return Talvane::sharedInstance();
}

}  // namespace

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The file transfer sits above the log server, so it is handed down from here.
        TLLogServer::sharedInstance().setLogFileUploader(&HttpFileManager::uploadLog);
        TalvaneProviders providers;
        providers.deviceManager = []() -> std::shared_ptr<TalvaneDeviceManagerPort> {
            return TLDeviceManager::sharedInstance();
        };
        providers.chatManager = [] {
            auto manager = chat();
            std::weak_ptr<TLChatManager> weak = manager;
            TLPushManager::Environment env;
            env.isLoggedIn = [weak] {
                auto m = weak.lock();
                return m && m->isLoggedIn();
            };
            TLPushManager::sharedInstance()->setEnvironment(std::move(env));
            return manager->talvanePort();
        };
        providers.pushManager = []() -> std::shared_ptr<TalvanePushManagerPort> {
            return TLPushManager::sharedInstance();
        };
        providers.sessionManager = []() -> std::shared_ptr<TalvaneSessionPort> {
            return std::make_shared<SessionPort>();
        };
        providers.openStore = [] { TLDBManager::sharedInstance(); };
        Talvane::setProviders(std::move(providers));
        Talvane::sharedInstance();
    });
}

TLErrorPtr registerSDKWithAppKey(const std::string& appKey, const std::string& apnsCertName) {
    return facade().registerSDKWithAppKey(appKey, apnsCertName);
}

TLErrorPtr registerPrivateServerWithParams(const Json& params) {
    return facade().registerPrivateServerWithParams(params);
}

bool applicationDidFinishLaunchingWithOptions(const Json& options) {
    return facade().applicationDidFinishLaunchingWithOptions(options);
}

void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token) {
    facade().didRegisterForRemoteNotificationsWithDeviceToken(token);
}

void didFailToRegisterForRemoteNotificationsWithError(const std::string& error) {
    facade().didFailToRegisterForRemoteNotificationsWithError(
        TLError::errorWithCode(TLErrorCode::kPushBindingFailed, error));
}

void didReceiveRemoteNotification(const Json& userInfo) {
    facade().didReceiveRemoteNotification(userInfo);
}

void asyncPlayNewMessageSound() {
    start();
    TLDeviceManager::sharedInstance()->asyncPlayNewMessageSound();
}

void asyncPlayVibration() {
    start();
    TLDeviceManager::sharedInstance()->asyncPlayVibration();
}

void applicationDidEnterBackground() {
    facade().applicationDidEnterBackground();
}

void applicationWillEnterForeground() {
    facade().applicationWillEnterForeground();
}

void applicationWillTerminate() {
    facade().applicationWillTerminate();
}

std::shared_ptr<void> addListener(Events events, Queue queue) {
    auto registration = std::make_shared<Registration>();
    registration->listener = std::make_shared<Listener>(std::move(events));
    auto manager = chat();
    auto push = TLPushManager::sharedInstance();
    registration->chat = manager;
    registration->push = push;
    manager->addDelegate(registration->listener, queue);
    push->addDelegate(registration->listener, queue);
    return registration;
}

void removeListener(const std::shared_ptr<void>& handle) {
    if (!handle) return;
    auto registration = std::static_pointer_cast<Registration>(handle);
    if (auto c = registration->chat.lock()) c->removeDelegate(registration->listener.get());
    if (auto p = registration->push.lock()) p->removeDelegate(registration->listener);
}

bool isAutoLoginEnabled() {
    return chat()->isAutoLoginEnabled();
}

void setAutoFetchBuddyList(bool on) {
    chat()->setAutoFetchBuddyList(on);
}

void asyncLogin(const std::string& username, const std::string& password, Completion completion,
                Queue queue) {
    chat()->asyncLoginWithUsername(
        username, password,
        [completion = std::move(completion)](const std::optional<Json>& info,
                                             const TLErrorPtr& error) {
            if (completion) completion(info.value_or(Json::object()), error);
        },
        queue);
}

void asyncLogoff(Completion completion, Queue queue) {
    chat()->asyncLogoffWithCompletion(
        [completion = std::move(completion)](const std::optional<Json>& info,
                                             const TLErrorPtr& error) {
            if (completion) completion(info.value_or(Json::object()), error);
        },
        queue);
}

void setNickname(const std::string& nickname) {
    chat()->settings().setNickname(nickname);
}

void asyncUpdatePushOptions(const TLPushNotificationOptions& options, PushCompletion completion,
                            Queue queue) {
    // The chat manager sends on the caller's thread; the shell calls from the main queue.
    auto copy = std::make_shared<TLPushNotificationOptions>(options);
    Queue::global().async([copy, completion = std::move(completion), queue]() mutable {
        chat()->asyncUpdatePushOptions(copy, std::move(completion), queue);
    });
}

std::shared_ptr<TLPushNotificationOptions> pushNotificationOptions() {
    return chat()->pushNotificationOptions();
}

std::vector<std::shared_ptr<TLConversation>> conversations() {
    return chat()->conversations();
}

std::vector<std::shared_ptr<TLGroup>> groupList() {
    return chat()->groupList();
}

std::vector<std::string> ignoredGroupList() {
    return chat()->ignoredGroupList();
}

bool isLoggedIn() {
    return chat()->isLoggedIn();
}

}  // namespace agent::talvane
