#include "agent/shell/TalvaneClient.h"

#include <atomic>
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
#include "platform/xmpp/Reconnect.h"

namespace agent::talvane {

namespace {

// The session manager as the facade drives it around going to the background.
class SessionPort : public TalvaneSessionPort {
  public:
    void scheduleReconnect() override { XMPPManager::sharedInstance().scheduleReconnect(); }
    void tryReconnect() override { XMPPManager::sharedInstance().tryReconnect(); }
    void closeSession() override { XMPPManager::sharedInstance().closeSession(); }
};

void watchSession();

// One shell listener, registered with both managers on its queue. It also watches the XMPP
// session: the application shows the connection as lost when the server goes away, not only
// when the network does, and as back once the session has reconnected.
class Listener : public TLChatManagerDelegate,
                 public TLPushManagerDelegate,
                 public platform::xmpp::ReconnectDelegate {
  public:
    explicit Listener(Events events) : events_(std::move(events)) {}

    void didLoginWithInfo(const std::optional<Json>& info, const TLErrorPtr& error) override {
        if (events_.didLogin) events_.didLogin(info.value_or(Json::object()), error);
    }
    // A login the server takes and does not answer shows as a connection down meanwhile.
    void didLoginWaitWithoutAnswer() override {
        if (events_.connectionStateChanged)
            events_.connectionStateChanged(TLConnectionDisconnected);
    }
    void didDetectAccidentalDisconnect(platform::xmpp::Reconnect&) override {
        if (events_.connectionStateChanged)
            events_.connectionStateChanged(TLConnectionDisconnected);
    }
    void didAutoReconnectFinishedWithError(const TLErrorPtr& error) override {
        if (!error && events_.connectionStateChanged)
            events_.connectionStateChanged(TLConnectionConnected);
    }
    // Listens to the session's current reconnection module (each login makes a new one).
    void watch(const std::shared_ptr<Listener>& self, const Queue& queue) {
        auto reconnect = XMPPManager::sharedInstance().xmppReconnect();
        std::lock_guard lock(mutex_);
        if (!reconnect || reconnect == watched_.lock()) return;
        if (auto old = watched_.lock()) old->removeDelegate(this);
        watched_ = reconnect;
        reconnect->addDelegate(self, queue);
    }
    void unwatch() {
        std::lock_guard lock(mutex_);
        if (auto old = watched_.lock()) old->removeDelegate(this);
        watched_.reset();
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
    void didLoseAuthorization(const TLErrorPtr& error) override {
        if (events_.authorizationLost) events_.authorizationLost(error);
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
    void willSendMessage(const std::shared_ptr<TLMessage>& message,
                         const TLErrorPtr& error) override {
        if (events_.willSendMessage) events_.willSendMessage(message, error);
    }
    void didSendMessage(const std::shared_ptr<TLMessage>& message,
                        const TLErrorPtr& error) override {
        if (events_.didSendMessage) events_.didSendMessage(message, error);
    }

  private:
    Events events_;
    std::mutex mutex_;
    std::weak_ptr<platform::xmpp::Reconnect> watched_;
};

// Unregisters the listener when the shell lets go of it. The managers are held weakly: at the
// process's end they may be gone first.
struct Registration {
    std::shared_ptr<Listener> listener;
    std::optional<Queue> queue;
    std::weak_ptr<TLChatManager> chat;
    std::weak_ptr<TLPushManager> push;
    ~Registration() {
        if (auto c = chat.lock()) c->removeDelegate(listener.get());
        if (auto p = push.lock()) p->removeDelegate(listener);
        listener->unwatch();
    }
};

std::mutex& registrationsMutex() {
    static std::mutex m;
    return m;
}

std::vector<std::weak_ptr<Registration>>& registrations() {
    static std::vector<std::weak_ptr<Registration>> list;
    return list;
}

// Points every live listener at the session made by the latest login.
void watchSession() {
    std::vector<std::shared_ptr<Registration>> live;
    {
        std::lock_guard lock(registrationsMutex());
        auto& list = registrations();
        std::erase_if(list, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : list) {
            if (auto r = weak.lock()) live.push_back(std::move(r));
        }
    }
    for (const auto& r : live) r->listener->watch(r->listener, *r->queue);
}

// Hears each login of the session on its own queue, so that the listeners watch the new
// session before anything else can happen on it.
class SessionWatcher : public XMPPDelegate {
  public:
    void xmppDidLoginWithInfo(XMPPManager&, const Json&, const TLErrorPtr& error) override {
        if (!error) watchSession();
    }
};

// The client starts at its first use (the application's first screen does without it).
std::shared_ptr<TLChatManager> chat() {
    start();
    return TLChatManager::sharedInstance();
}

Talvane& facade() {
    start();
    return Talvane::sharedInstance();
}

}  // namespace

namespace {
std::atomic<bool> gStarted{false};
}  // namespace

bool started() {
    return gStarted.load();
}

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
            auto manager = TLChatManager::sharedInstance();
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
        static auto watcher = std::make_shared<SessionWatcher>();
        auto& session = XMPPManager::sharedInstance();
        session.addDelegate(watcher, session.xmppQueue());
        Talvane::setProviders(std::move(providers));
        Talvane::sharedInstance();
        gStarted.store(true);
    });
}

void prepareLaunch() {
    facade().prepareLaunch();
    chat()->groupList();
}

TLErrorPtr registerSDKWithAppKey(const std::string& appKey, const std::string& apnsCertName) {
    return facade().registerSDKWithAppKey(appKey, apnsCertName);
}

TLErrorPtr registerPrivateServerWithParams(const Json& params) {
    // Without starting the client: its chat manager reads its settings from the store when it is
    // made, and the application asks for the store (which may be bringing years of history up to
    // date) only once its window is up.
    return Talvane::registerPrivateServerWithParams(params);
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

void didReceiveLocalNotification(const Json& userInfo) {
    facade().didReceiveLocalNotification(userInfo);
}

bool handleOpenURL(const std::string& url) {
    return facade().handleOpenURL(url);
}

// The life-cycle events reach a client that has been made; one still being made on the store's
// queue has no session to tell yet, and the window does not wait for its making.
void applicationWillResignActive() {
    if (!started()) return;
    facade().applicationWillResignActive();
}

void applicationDidBecomeActive() {
    if (!started()) return;
    facade().applicationDidBecomeActive();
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
    if (!started()) return;
    facade().applicationDidEnterBackground();
}

void applicationWillEnterForeground() {
    if (!started()) return;
    facade().applicationWillEnterForeground();
}

void applicationWillTerminate() {
    if (!started()) return;
    facade().applicationWillTerminate();
}

std::shared_ptr<void> addListener(Events events, Queue queue) {
    auto registration = std::make_shared<Registration>();
    registration->listener = std::make_shared<Listener>(std::move(events));
    auto manager = chat();
    auto push = TLPushManager::sharedInstance();
    registration->queue = queue;
    registration->chat = manager;
    registration->push = push;
    manager->addDelegate(registration->listener, queue);
    push->addDelegate(registration->listener, queue);
    {
        std::lock_guard lock(registrationsMutex());
        registrations().push_back(registration);
    }
    if (manager->isLoggedIn()) registration->listener->watch(registration->listener, queue);
    return registration;
}

void removeListener(const std::shared_ptr<void>& handle) {
    if (!handle) return;
    auto registration = std::static_pointer_cast<Registration>(handle);
    if (auto c = registration->chat.lock()) c->removeDelegate(registration->listener.get());
    if (auto p = registration->push.lock()) p->removeDelegate(registration->listener);
    registration->listener->unwatch();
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
    // The shell calls from the main queue: were the client not made yet, making it would read
    // the store there.
    auto copy = std::make_shared<TLPushNotificationOptions>(options);
    Queue::global().async([copy, completion = std::move(completion), queue]() mutable {
        chat()->asyncUpdatePushOptions(copy, std::move(completion), queue);
    });
}

std::shared_ptr<const TLPushNotificationOptions> pushNotificationOptions() {
    return chat()->pushNotificationOptions();
}

std::vector<std::shared_ptr<TLConversation>> conversations() {
    return chat()->conversations();
}

std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter, bool isGroup) {
    return chat()->conversationForChatter(chatter, isGroup);
}

std::shared_ptr<TLMessage> asyncSendMessage(const std::shared_ptr<TLMessage>& message) {
    return chat()->asyncSendMessage(message, nullptr);
}

std::vector<std::shared_ptr<TLGroup>> groupList() {
    return chat()->groupList();
}

std::vector<std::string> ignoredGroupList() {
    return chat()->ignoredGroupList();
}

bool isLoggedIn() {
    // Not logged in before the client has started: asked on the main thread, starting it here
    // would make its chat manager there, reading the store, while the store's queue may be
    // starting it too.
    if (!started()) return false;
    return chat()->isLoggedIn();
}

}  // namespace agent::talvane
