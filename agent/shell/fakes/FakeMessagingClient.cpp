/*
 * Answers login, logoff, push-option and message calls from values a test has preset, recording
 * the requests as they come. Outcomes are decided at call time and reported through a dispatch
 * queue, not inline, so a test has to run that queue before it sees them. FakeChatManager keeps
 * its state under one non-recursive mutex and copies what a callback needs before posting it, so
 * callbacks run without the lock. Messages and conversations also go to the TLDBManager store
 * while an account name is set. FakeMessagingClient records application events and can keep
 * callers waiting for the store until releaseStore.
 */
#include "agent/shell/fakes/FakeMessagingClient.h"

#include <algorithm>
#include <utility>

#include "im/media/TLDeviceManager.h"
#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/StoreChecks.h"
#include "platform/foundation/Log.h"
#include "platform/services/DeviceAlerts.h"

bool FakeChatManager::isAutoLoginEnabled() const {
    std::lock_guard lock(mutex_);
    return autoLogin_;
}

void FakeChatManager::setAutoFetchBuddyList(bool on) {
    std::lock_guard lock(mutex_);
    autoFetchBuddyList_ = on;
}

// The queue argument is ignored: delegates are called on the main queue. Only a weak reference is
// kept, so the caller must keep the delegate alive. A delegate added twice is called twice, and
// one removeDelegate drops both entries.
void FakeChatManager::addDelegate(const std::shared_ptr<agent::IChatManagerDelegate>& delegate,
                                  std::optional<platform::dispatch::Queue>) {
    std::lock_guard lock(mutex_);
    delegates_.push_back(delegate);
}

void FakeChatManager::removeDelegate(const agent::IChatManagerDelegate* delegate) {
    std::lock_guard lock(mutex_);
    std::erase_if(delegates_, [delegate](const std::weak_ptr<agent::IChatManagerDelegate>& d) {
        auto live = d.lock();
        // A delegate that removes itself in its destructor can no longer be locked, so its pointer
        // would never match; dropping expired entries covers that case and clears out other dead
        // ones.
        return !live || live.get() == delegate;
    });
}

void FakeChatManager::asyncLoginWithUsername(const std::string& username,
                                             const std::string& password,
                                             LoginCompletion completion,
                                             std::optional<platform::dispatch::Queue> queue) {
    TLErrorPtr error;
    {
        std::lock_guard lock(mutex_);
        logins_.push_back({username, password});
        // Copied under the lock, so a setLoginError made after this call doesn't change the answer
        // already on its way. The attempt is recorded whether or not it fails.
        error = loginError_;
    }
    platform::foundation::logger("messaging")->info("login of {} (stand-in client)", username);
    // Starts as an empty object, not null, so a failed login reports {} with its error, while a
    // login of "bob" reports {"username":"bob"} with a null error.
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    if (!error) info["username"] = username;
    auto q = queue.value_or(platform::dispatch::Queue::main());
    q.async([completion = std::move(completion), info, error] {
        if (completion) completion(info, error);
    });
}

void FakeChatManager::setNickname(const std::string& nickname) {
    std::lock_guard lock(mutex_);
    nickname_ = nickname;
}

void FakeChatManager::setAutoLoginEnabled(bool on) {
    std::lock_guard lock(mutex_);
    autoLogin_ = on;
}

// The error stays in force for later logins until it is replaced; null makes them succeed again.
void FakeChatManager::setLoginError(TLErrorPtr error) {
    std::lock_guard lock(mutex_);
    loginError_ = std::move(error);
}

std::vector<FakeChatManager::Login> FakeChatManager::logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
}

bool FakeChatManager::autoFetchBuddyList() const {
    std::lock_guard lock(mutex_);
    return autoFetchBuddyList_;
}

std::string FakeChatManager::nickname() const {
    std::lock_guard lock(mutex_);
    return nickname_;
}

// Expired entries stay in the list until the next removeDelegate, so the list's size would be too
// high: with three added and one since destroyed, this answers 2.
std::size_t FakeChatManager::delegateCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(delegates_.begin(), delegates_.end(),
                                                  [](const auto& d) { return !d.expired(); }));
}

void FakeChatManager::asyncLogoffWithCompletion(LogoffCompletion completion,
                                                std::optional<platform::dispatch::Queue> queue) {
    TLErrorPtr error;
    {
        std::lock_guard lock(mutex_);
        ++logoffs_;
        error = logoffError_;
    }
    queue.value_or(platform::dispatch::Queue::main())
        .async([completion = std::move(completion), error] {
            // Unlike login, the info is a null JSON value whether the logoff succeeds or fails;
            // only the error tells them apart.
            if (completion) completion(nlohmann::ordered_json(), error);
        });
}

void FakeChatManager::asyncUpdatePushOptions(const TLPushNotificationOptions& options,
                                             PushOptionsCompletion completion,
                                             std::optional<platform::dispatch::Queue> queue) {
    TLErrorPtr error;
    std::shared_ptr<const TLPushNotificationOptions> result;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the error is looked at, so pushUpdates also holds refused updates.
        pushUpdates_.push_back(options);
        error = pushUpdateError_;
        // As the service does: what it accepted is read back into the current options.
        if (!error) {
            // A new object replaces the old one instead of being written over it, so a caller
            // still holding an earlier pushNotificationOptions result keeps the values it read. On
            // an error the current options stay as they were and the completion gets a null
            // result.
            pushOptions_ = std::make_shared<const TLPushNotificationOptions>(options);
            result = pushOptions_;
        }
    }
    queue.value_or(platform::dispatch::Queue::main())
        .async([completion = std::move(completion), result, error] {
            if (completion) completion(result, error);
        });
}

// Leaves pushUpdates alone, so a test can prepare the current options without it looking like a
// request.
void FakeChatManager::setPushOptions(const TLPushNotificationOptions& options) {
    std::lock_guard lock(mutex_);
    pushOptions_ = std::make_shared<const TLPushNotificationOptions>(options);
}

std::shared_ptr<const TLPushNotificationOptions> FakeChatManager::pushNotificationOptions() const {
    std::lock_guard lock(mutex_);
    return pushOptions_;
}

std::vector<std::shared_ptr<TLConversation>> FakeChatManager::conversations() const {
    std::lock_guard lock(mutex_);
    return conversations_;
}

// The stand-in's own store work, which the chat manager it stands for does on its store's queue
// and receiving thread: it never counts as the window's.
std::shared_ptr<TLConversation> FakeChatManager::conversationForChatter(const std::string& chatter,
                                                                        bool isGroup) {
    platform::dispatch::storecheck::AllowedOnMain standIn;
    // Held from the search to the insertion, so two callers asking for the same chat get one
    // conversation. The mutex can't be locked twice by one thread, so callers in this class must
    // not hold it here.
    std::lock_guard lock(mutex_);
    for (const auto& c : conversations_) {
        // Both kind and name must match: a group and a person with the same id are separate
        // conversations.
        if (c->isGroup() == isGroup && c->chatter() == chatter) return c;
    }
    const std::string account = TLConversationInternal::accountName();
    // The list is searched first, then the store, and only then is a conversation created. With no
    // account name the store is skipped both ways, and a new conversation lives only in this list.
    auto conversation = account.empty() ? nullptr
                                        : TLDBManager::sharedInstance()->loadConversationForChatter(
                                              chatter, account);
    if (!conversation) {
        conversation = TLConversation::create();
        conversation->setInternal(TLConversationInternal::initWithChatter(chatter, isGroup));
        if (!account.empty())
            TLDBManager::sharedInstance()->saveConversation(conversation, account);
    }
    conversations_.push_back(conversation);
    return conversation;
}

std::shared_ptr<TLMessage> FakeChatManager::asyncSendMessage(
    const std::shared_ptr<TLMessage>& message) {
    if (!message) return nullptr;
    platform::dispatch::storecheck::AllowedOnMain standIn;
    message->setFrom(TLConversationInternal::accountName());
    message->setTimestamp(TLMessage::nextCreationMilliseconds());
    message->setIsRead(true);
    // Called before the lock below is taken, because it locks the same mutex.
    auto conversation = conversationForChatter(message->to(), message->isGroup());
    conversation->internal()->addMessage(message);
    TLErrorPtr error;
    std::vector<std::weak_ptr<agent::IChatManagerDelegate>> delegates;
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(message);
        error = sendError_;
        // A copy of the list lets delegates add or remove themselves, or send again, from inside a
        // callback. Delegates added after this point don't hear about this message.
        delegates = delegates_;
    }
    // Set before saveMessage, so the message handed to the store already carries its outcome. It
    // is also final by the time willSendMessage runs.
    message->setDeliveryState(error ? TLMessageDeliveryStateFailed
                                    : TLMessageDeliveryStateDelivered);
    const std::string account = TLConversationInternal::accountName();
    if (!account.empty()) TLDBManager::sharedInstance()->saveMessage(message, account);
    // Two passes, so with delegates A and B the order is A will, B will, A did, B did. One
    // destroyed before its turn is skipped. The preset error goes only to didSendMessage.
    platform::dispatch::Queue::main().async([delegates, message, error] {
        for (const auto& d : delegates) {
            if (auto live = d.lock()) live->willSendMessage(message, nullptr);
        }
        for (const auto& d : delegates) {
            if (auto live = d.lock()) live->didSendMessage(message, error);
        }
    });
    return message;
}

void FakeChatManager::setSendError(TLErrorPtr error) {
    std::lock_guard lock(mutex_);
    sendError_ = std::move(error);
}

std::vector<std::shared_ptr<TLMessage>> FakeChatManager::sentMessages() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// The message must not be null, and its sender names the conversation. Unlike a sent message, its
// timestamp, read flag and delivery state are left as the test set them.
void FakeChatManager::receiveMessage(const std::shared_ptr<TLMessage>& message) {
    platform::dispatch::storecheck::AllowedOnMain standIn;
    auto conversation = conversationForChatter(message->from(), message->isGroup());
    conversation->internal()->addMessage(message);
    const std::string account = TLConversationInternal::accountName();
    if (!account.empty()) TLDBManager::sharedInstance()->saveMessage(message, account);
    std::vector<std::weak_ptr<agent::IChatManagerDelegate>> delegates;
    {
        std::lock_guard lock(mutex_);
        delegates = delegates_;
    }
    platform::dispatch::Queue::main().async([delegates, message] {
        for (const auto& d : delegates) {
            if (auto live = d.lock()) live->didReceiveMessage(message);
        }
    });
}

std::vector<std::shared_ptr<TLGroup>> FakeChatManager::groupList() const {
    std::lock_guard lock(mutex_);
    return groups_;
}

std::vector<std::string> FakeChatManager::ignoredGroupList() const {
    std::lock_guard lock(mutex_);
    return ignoredGroups_;
}

void FakeChatManager::setLogoffError(TLErrorPtr error) {
    std::lock_guard lock(mutex_);
    logoffError_ = std::move(error);
}

int FakeChatManager::logoffs() const {
    std::lock_guard lock(mutex_);
    return logoffs_;
}

void FakeChatManager::setPushUpdateError(TLErrorPtr error) {
    std::lock_guard lock(mutex_);
    pushUpdateError_ = std::move(error);
}

std::vector<TLPushNotificationOptions> FakeChatManager::pushUpdates() const {
    std::lock_guard lock(mutex_);
    return pushUpdates_;
}

void FakeChatManager::setConversations(std::vector<std::shared_ptr<TLConversation>> list) {
    std::lock_guard lock(mutex_);
    conversations_ = std::move(list);
}

void FakeChatManager::setGroupList(std::vector<std::shared_ptr<TLGroup>> list) {
    std::lock_guard lock(mutex_);
    groups_ = std::move(list);
}

void FakeChatManager::setIgnoredGroupList(std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    ignoredGroups_ = std::move(ids);
}

std::shared_ptr<IDeviceManagerBase> FakeMessagingClient::deviceManager() {
    std::lock_guard lock(mutex_);
    // Created under the lock, so concurrent first calls share one manager, which later calls
    // return too.
    if (!deviceManager_) deviceManager_ = TLDeviceManager::create({});
    return deviceManager_;
}

void FakeMessagingClient::asyncPlayNewMessageSound() {
    // The sound is recorded by the shared DeviceAlerts, not by this client, so making a new client
    // doesn't clear the record.
    platform::services::DeviceAlerts::shared().playNewMessageSound();
}

void FakeMessagingClient::asyncPlayVibration() {
    platform::services::DeviceAlerts::shared().playVibration();
}

TLErrorPtr FakeMessagingClient::registerSDKWithAppKey(const std::string& appKey,
                                                      const std::string& apnsCertName) {
    std::lock_guard lock(mutex_);
    appKey_ = appKey;
    apnsCertName_ = apnsCertName;
    // A null error means the registration was accepted.
    return nullptr;
}

bool FakeMessagingClient::applicationDidFinishLaunchingWithOptions(const nlohmann::ordered_json&) {
    std::lock_guard lock(mutex_);
    ++launches_;
    return true;
}

// The token is dropped; only failed registrations are recorded.
void FakeMessagingClient::didRegisterForRemoteNotificationsWithDeviceToken(const std::string&) {}

std::string FakeMessagingClient::appKey() const {
    std::lock_guard lock(mutex_);
    return appKey_;
}

std::string FakeMessagingClient::apnsCertName() const {
    std::lock_guard lock(mutex_);
    return apnsCertName_;
}

int FakeMessagingClient::launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

void FakeMessagingClient::didFailToRegisterForRemoteNotificationsWithError(
    const std::string& error) {
    std::lock_guard lock(mutex_);
    registrationFailures_.push_back(error);
}

bool FakeMessagingClient::handleOpenURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    openedURLs_.push_back(url);
    // Any URL is reported as handled.
    return true;
}

std::vector<std::string> FakeMessagingClient::registrationFailures() const {
    std::lock_guard lock(mutex_);
    return registrationFailures_;
}

std::vector<std::string> FakeMessagingClient::openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
}

bool FakeMessagingClient::whenStoreReady(std::function<void()> ready,
                                         std::function<void()> updating) {
    ++storeReadyAsked_;
    // True tells the caller to go on by itself: neither callback is kept or run. The request is
    // counted either way.
    if (!storeHeld_) return true;
    storeWaiters_.push_back(std::move(ready));
    // Posted for each request made while the store is held as updating, provided the caller gave a
    // callback.
    if (storeUpdating_ && updating) platform::dispatch::Queue::main().async(std::move(updating));
    return false;
}

void FakeMessagingClient::releaseStore() {
    // Cleared before the waiters are posted, so a callback that asks again is told the store is
    // ready.
    storeHeld_ = false;
    // The exchange empties the list, so a second release doesn't run the same callbacks again.
    // They are posted in the order they were asked for and run when the main queue does.
    for (auto& ready : std::exchange(storeWaiters_, {}))
        platform::dispatch::Queue::main().async(std::move(ready));
}
