/*
 * Adapts the shell's messaging interface to the free functions of agent::talvane, with the device
 * manager and the store reached directly. Most calls pass straight through and keep nothing here;
 * the state of its own is the chat manager's list of registrations, guarded by its mutex. Events
 * travel the other way: each delegate added is wrapped in a set of callbacks, which is registered
 * with the client together with the queue to use. At start-up the constructor puts the settings in
 * place, and whenStoreReady then chains the store's opening, the client's preparation and the
 * caller's callback.
 */
#include "agent/shell/RealMessagingClient.h"

#include "im/media/TLDeviceManager.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/StoreChecks.h"

#include "agent/shell/AgentSettings.h"
#include "agent/shell/TalvaneClient.h"

namespace talvane = agent::talvane;
using Json = nlohmann::ordered_json;
using agent::IChatManagerDelegate;

namespace {

// Settles the optional queue before a call leaves this class, so the client is handed a definite
// queue each time and the main-queue default is kept in one place.
platform::dispatch::Queue queueOrMain(const std::optional<platform::dispatch::Queue>& queue) {
    return queue.value_or(platform::dispatch::Queue::main());
}

// Builds the callbacks for one delegate. They hold it weakly, so a registration does not keep the
// delegate alive: its owner may drop it without calling removeDelegate first, and later events
// then do nothing.
talvane::Events eventsFor(const std::shared_ptr<IChatManagerDelegate>& delegate) {
    std::weak_ptr<IChatManagerDelegate> weak = delegate;
    // Each callback reaches the delegate only while it lives.
    auto with = [weak](auto call) {
        // One wrapper serves every event, since the argument pack may have any length: the
        // unread-count event passes nothing and becomes call(*d), while didSendMessage passes a
        // message and an error. The locked pointer lasts through the call, so a delegate released
        // elsewhere meanwhile is destroyed only after its callback has returned.
        return [weak, call](const auto&... args) {
            if (auto d = weak.lock()) call(*d, args...);
        };
    };
    talvane::Events e;
    e.didLogin = with([](IChatManagerDelegate& d, const Json& info, const TLErrorPtr& error) {
        d.didLoginWithInfo(info, error);
    });
    e.connectionStateChanged =
        with([](IChatManagerDelegate& d, int state) { d.didConnectionStateChanged(state); });
    e.unreadMessagesCountChanged =
        with([](IChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
    e.loginFromOtherDevice = with([](IChatManagerDelegate& d) { d.didLoginFromOtherDevice(); });
    e.removedFromServer = with([](IChatManagerDelegate& d) { d.didRemovedFromServer(); });
    e.authorizationLost = with(
        [](IChatManagerDelegate& d, const TLErrorPtr& error) { d.didLoseAuthorization(error); });
    e.receivedMessage = with([](IChatManagerDelegate& d, const std::shared_ptr<TLMessage>& m) {
        d.didReceiveMessage(m);
    });
    e.conversationListUpdated =
        with([](IChatManagerDelegate& d, const std::vector<std::shared_ptr<TLConversation>>& l) {
            d.didUpdateConversationList(l);
        });
    e.offlineMessagesReceived =
        with([](IChatManagerDelegate& d, const std::vector<std::shared_ptr<TLMessage>>& l) {
            d.didFinishedReceiveOfflineMessages(l);
        });
    e.deviceBound = with(
        [](IChatManagerDelegate& d, const TLErrorPtr& error) { d.didBindDeviceWithError(error); });
    e.willSendMessage = with([](IChatManagerDelegate& d, const std::shared_ptr<TLMessage>& m,
                                const TLErrorPtr& error) { d.willSendMessage(m, error); });
    e.didSendMessage = with([](IChatManagerDelegate& d, const std::shared_ptr<TLMessage>& m,
                               const TLErrorPtr& error) { d.didSendMessage(m, error); });
    return e;
}

}  // namespace

// ---- RealChatManager ----

bool RealChatManager::isAutoLoginEnabled() const {
    return talvane::isAutoLoginEnabled();
}

void RealChatManager::setAutoFetchBuddyList(bool on) {
    talvane::setAutoFetchBuddyList(on);
}

void RealChatManager::addDelegate(const std::shared_ptr<IChatManagerDelegate>& delegate,
                                  std::optional<platform::dispatch::Queue> queue) {
    // A null delegate is ignored here, so it leaves neither a registration nor an entry in the
    // list.
    if (!delegate) return;
    // The registration is made before the mutex is taken, so no client code runs under the lock.
    // The lock covers only the change to the list.
    auto handle = talvane::addListener(eventsFor(delegate), queueOrMain(queue));
    std::lock_guard lock(mutex_);
    // The raw pointer is a key for comparison and is not dereferenced; the handle is what the
    // client needs to undo the registration. Duplicates are not filtered: a delegate added twice
    // has two entries and gets each event twice.
    listeners_.emplace_back(delegate.get(), std::move(handle));
}

// Works in two steps: the matching entries leave the list under the lock, then their handles are
// given back to the client. All entries of the delegate go, so one call undoes several adds; an
// unknown pointer changes nothing.
void RealChatManager::removeDelegate(const IChatManagerDelegate* delegate) {
    std::vector<std::shared_ptr<void>> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (it->first == delegate) {
                // The handle must be moved out before the erase, which destroys the entry. The
                // erase returns the next position, so only the other branch advances the iterator.
                removed.push_back(std::move(it->second));
                it = listeners_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs after the lock's scope has ended. The mutex is not recursive, so a call back into this
    // class from the client on the same thread would deadlock if the lock were still held.
    for (const auto& handle : removed) talvane::removeListener(handle);
}

// Counts registrations, not living delegates: one added twice counts as 2, and one destroyed
// without removeDelegate still counts.
std::size_t RealChatManager::delegateCount() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

void RealChatManager::asyncLoginWithUsername(const std::string& username,
                                             const std::string& password,
                                             LoginCompletion completion,
                                             std::optional<platform::dispatch::Queue> queue) {
    talvane::asyncLogin(username, password, std::move(completion), queueOrMain(queue));
}

void RealChatManager::setNickname(const std::string& nickname) {
    talvane::setNickname(nickname);
}

void RealChatManager::asyncLogoffWithCompletion(LogoffCompletion completion,
                                                std::optional<platform::dispatch::Queue> queue) {
    talvane::asyncLogoff(std::move(completion), queueOrMain(queue));
}

void RealChatManager::asyncUpdatePushOptions(const TLPushNotificationOptions& options,
                                             PushOptionsCompletion completion,
                                             std::optional<platform::dispatch::Queue> queue) {
    talvane::asyncUpdatePushOptions(options, std::move(completion), queueOrMain(queue));
}

// The options come back as pointer to const, so a caller cannot change them through it; a change
// goes through asyncUpdatePushOptions with a set of its own.
std::shared_ptr<const TLPushNotificationOptions> RealChatManager::pushNotificationOptions() const {
    return talvane::pushNotificationOptions();
}

std::vector<std::shared_ptr<TLConversation>> RealChatManager::conversations() const {
    return talvane::conversations();
}

std::shared_ptr<TLConversation> RealChatManager::conversationForChatter(const std::string& chatter,
                                                                        bool isGroup) {
    return talvane::conversationForChatter(chatter, isGroup);
}

std::shared_ptr<TLMessage> RealChatManager::asyncSendMessage(
    const std::shared_ptr<TLMessage>& message) {
    return talvane::asyncSendMessage(message);
}

std::vector<std::shared_ptr<TLGroup>> RealChatManager::groupList() const {
    return talvane::groupList();
}

std::vector<std::string> RealChatManager::ignoredGroupList() const {
    return talvane::ignoredGroupList();
}

// ---- RealMessagingClient ----

RealMessagingClient::RealMessagingClient() {
    // The settings must be in place before the client reads its configuration.
    const Json devstack = AgentSettings::installMessagingSettings();
    // The client itself starts at its first use, which the login screen does not make.
    if (!devstack.empty())
        talvane::registerPrivateServerWithParams(AgentSettings::messagingSettings());
}

TLErrorPtr RealMessagingClient::registerSDKWithAppKey(const std::string& appKey,
                                                      const std::string& apnsCertName) {
    return talvane::registerSDKWithAppKey(appKey, apnsCertName);
}

bool RealMessagingClient::applicationDidFinishLaunchingWithOptions(const Json& options) {
    return talvane::applicationDidFinishLaunchingWithOptions(options);
}

void RealMessagingClient::didRegisterForRemoteNotificationsWithDeviceToken(
    const std::string& token) {
    talvane::didRegisterForRemoteNotificationsWithDeviceToken(token);
}

void RealMessagingClient::applicationWillResignActive() {
    talvane::applicationWillResignActive();
}

void RealMessagingClient::applicationDidBecomeActive() {
    talvane::applicationDidBecomeActive();
}

std::shared_ptr<IDeviceManagerBase> RealMessagingClient::deviceManager() {
    // The one the facade is given.
    return TLDeviceManager::sharedInstance();
}

void RealMessagingClient::asyncPlayNewMessageSound() {
    talvane::asyncPlayNewMessageSound();
}

// The caller's callback is reached in steps: the store opens, the client is prepared, a task
// passes through the store's queue, and only then is `ready` posted to the main queue. Each step
// starts the next, so their order does not depend on timing.
bool RealMessagingClient::whenStoreReady(std::function<void()> ready,
                                         std::function<void()> updating) {
    auto store = TLDBManager::sharedInstance();
    // `updating` is posted only when the store reports an upgrade, and an empty function is
    // skipped, so a caller with nothing to show may pass none.
    store->startOpening([updating = std::move(updating)](bool upgrading) {
        if (upgrading && updating) platform::dispatch::Queue::main().async(updating);
    });
    // The callback handed to the store refers to it weakly, so that a store keeping the callback
    // is not kept alive by it. If the store is gone when the callback runs, `ready` is not posted.
    std::weak_ptr<TLDBManager> weak = store;
    store->whenOpen([weak, ready = std::move(ready)] {
        // Must come before the task below is queued: that task can only wait for reads that are
        // already ahead of it in the store's queue.
        talvane::prepareLaunch();
        // Behind the reads the client queued as it readied itself (its stored groups).
        if (auto store = weak.lock())
            store->queue().async([ready] { platform::dispatch::Queue::main().async(ready); });
    });
    // Tells the caller that the store is not ready yet and that `ready` will come later. This
    // holds even when the store is already open, because the callback still passes through the
    // queues.
    return false;
}

void RealMessagingClient::asyncPlayVibration() {
    talvane::asyncPlayVibration();
}

void RealMessagingClient::applicationDidEnterBackground() {
    talvane::applicationDidEnterBackground();
}

void RealMessagingClient::applicationWillEnterForeground() {
    talvane::applicationWillEnterForeground();
}

void RealMessagingClient::applicationWillTerminate() {
    // The window is going: the process's end waits for the store work queued, so that nothing
    // asked is lost (a chat's read mark asked on leaving it may still wait behind a clear's
    // slice).
    platform::dispatch::storecheck::AllowedOnMain ending;
    // The client is told first and the store is waited for second, so work the client queues on
    // the store during this call is covered by the wait. The permission object above lives to the
    // end of the function and so spans both calls.
    talvane::applicationWillTerminate();
    TLDBManager::finishQueuedWork();
}

void RealMessagingClient::didFailToRegisterForRemoteNotificationsWithError(
    const std::string& error) {
    talvane::didFailToRegisterForRemoteNotificationsWithError(error);
}

void RealMessagingClient::didReceiveRemoteNotification(const Json& userInfo) {
    talvane::didReceiveRemoteNotification(userInfo);
}

void RealMessagingClient::didReceiveLocalNotification(const Json& userInfo) {
    talvane::didReceiveLocalNotification(userInfo);
}

bool RealMessagingClient::handleOpenURL(const std::string& url) {
    return talvane::handleOpenURL(url);
}
