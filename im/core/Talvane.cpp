/*
 * Connects the application's events to managers that are created through replaceable provider
 * functions. Construction starts logging, creates the managers and opens the store; later events
 * are forwarded to the push manager when there is one. A launch restores the stored login, using
 * what prepareLaunch read earlier if that is available. Going to the background starts a timed
 * task whose expiry schedules a reconnection, while returning cancels it and tries to reconnect
 * shortly afterwards. One mutex guards the cached managers, the prepared login and the current
 * task id.
 */
#include "im/core/Talvane.h"

#include <map>
#include <utility>

#include "im/core/TLLogServer.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Text.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kAppKey = "TALVANE_APPKEY";
constexpr const char* kApnsCertName = "TALVANE_APNSCERTNAME";
constexpr const char* kApiUrl = "TALVANE_API_URL";
constexpr const char* kChatAddress = "TALVANE_CHAT_ADDRESS";
constexpr const char* kGroupDomain = "TALVANE_GROUP_DOMAIN";
constexpr const char* kChatDomain = "TALVANE_CHAT_DOMAIN";
constexpr const char* kChatPort = "TALVANE_CHAT_PORT";
constexpr std::chrono::seconds kReconnectDelayAfterForeground{1};

std::mutex gProvidersMutex;
TalvaneProviders& globalProviders() {
    static TalvaneProviders providers;
    return providers;
}

// A present entry as text: texts as they are, numbers and flags in their text form.
std::optional<std::string> textEntry(const Json& params, const char* key) {
    auto it = params.find(key);
    // A null entry counts as missing, so callers handle a single absent case.
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return platform::foundation::jsonText(*it);
}

}  // namespace

// ---- TalvaneTimedBackgroundTasks ----

struct TalvaneTimedBackgroundTasks::State {
    // The state is shared with the queued timers, so a timer that fires after the task object is
    // gone still has a valid mutex and map.
    std::mutex mutex;
    uint64_t nextId = 0;
    // Only the presence of an id counts; the flag is never read.
    std::map<uint64_t, bool> running;
};

TalvaneTimedBackgroundTasks::TalvaneTimedBackgroundTasks(std::chrono::nanoseconds backgroundTime)
    : backgroundTime_(backgroundTime), state_(std::make_shared<State>()) {}

uint64_t TalvaneTimedBackgroundTasks::beginBackgroundTask(std::function<void()> expiry) {
    uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        // Incremented before use, so the first id is 1 and does not collide with kInvalidTaskId,
        // which is 0.
        id = ++state_->nextId;
        state_->running[id] = true;
    }
    platform::dispatch::Queue::main().after(backgroundTime_, [state = state_, id, expiry] {
        {
            std::lock_guard lock(state->mutex);
            // The erase decides who wins: if endBackgroundTask removed the id first, it returns 0
            // and the expiry is skipped.
            if (state->running.erase(id) == 0) return;  // ended in time
        }
        // Runs after the lock is released, because the expiry may call endBackgroundTask, which
        // takes the same mutex.
        if (expiry) expiry();
    });
    return id;
}

void TalvaneTimedBackgroundTasks::endBackgroundTask(uint64_t taskId) {
    std::lock_guard lock(state_->mutex);
    // The timer itself stays queued and finds nothing when it fires. Ending an unknown or already
    // ended id has no effect.
    state_->running.erase(taskId);
}

// ---- Talvane ----

void Talvane::setProviders(TalvaneProviders providers) {
    // sharedInstance copies the providers once, so a call after its first use does not change the
    // existing facade.
    std::lock_guard lock(gProvidersMutex);
    globalProviders() = std::move(providers);
}

Talvane& Talvane::sharedInstance() {
    // The static initializer runs once, even with several threads calling. Providers run inside it
    // during construction, so they must not call sharedInstance() themselves.
    static Talvane* instance = [] {
        TalvaneProviders providers;
        {
            std::lock_guard lock(gProvidersMutex);
            providers = globalProviders();
        }
        return new Talvane(std::move(providers));  // lives until the process ends
    }();
    return *instance;
}

Talvane::Talvane(TalvaneProviders providers)
    : providers_(std::move(providers)), self_(std::make_shared<Talvane*>(this)) {
    // Later code uses backgroundTasks without a null check and relies on this default.
    if (!providers_.backgroundTasks)
        providers_.backgroundTasks = std::make_shared<TalvaneTimedBackgroundTasks>();
    TLLogServer::sharedInstance().start();
    // The chat manager is made after the device manager: it needs the network monitor.
    deviceManager();
    pushManager();
    chatManager();
    if (providers_.openStore) providers_.openStore();
}

TLErrorPtr Talvane::registerSDKWithAppKey(const std::string& appKey,
                                          const std::string& apnsCertName) {
    auto config = TLSDKInfoCenter::sharedInstance().configInfo();
    config->setAppkey(appKey);
    config->setApnsCertName(apnsCertName);
    return nullptr;
}

TLErrorPtr Talvane::registerSDKWithAppKey(const std::string& appKey) {
    TLSDKInfoCenter::sharedInstance().configInfo()->setAppkey(appKey);
    return nullptr;
}

TLErrorPtr Talvane::registerPrivateServerWithParams(const Json& params) {
    // Anything but a non-empty object leaves the configuration untouched, and the answer is still
    // no error.
    if (!params.is_object() || params.empty()) return nullptr;
    auto config = TLSDKInfoCenter::sharedInstance().configInfo();
    config->setEnableIPAccess(false);
    // The app key and certificate name are passed on even when missing, as no value. The hosts,
    // domains and port below are set only from non-empty entries, so otherwise they keep their
    // current values.
    config->setAppkey(textEntry(params, kAppKey));
    config->setApnsCertName(textEntry(params, kApnsCertName));
    auto nonEmpty = [&](const char* key) {
        auto v = textEntry(params, key);
        return v && !v->empty() ? v : std::nullopt;
    };
    if (auto v = nonEmpty(kApiUrl)) config->setApi(v);
    if (auto v = nonEmpty(kChatAddress)) config->setChatHost(v);
    if (auto v = nonEmpty(kGroupDomain)) config->setGroupDomain(v);
    if (auto v = nonEmpty(kChatDomain)) config->setChatDomain(v);
    if (auto v = nonEmpty(kChatPort)) config->setChatHostPort(TLSDKConfigInfo::integerValue(*v));
    return nullptr;
}

std::shared_ptr<TalvaneChatManagerPort> Talvane::chatManager() {
    std::lock_guard lock(mutex_);
    // The provider runs with mutex_ held, so two threads cannot create two managers. It must
    // therefore not call back into this facade's getters. A null result is not remembered: the
    // next call asks again.
    if (!chatManager_ && providers_.chatManager) chatManager_ = providers_.chatManager();
    return chatManager_;
}

std::shared_ptr<TalvaneDeviceManagerPort> Talvane::deviceManager() {
    std::lock_guard lock(mutex_);
    if (!deviceManager_ && providers_.deviceManager) deviceManager_ = providers_.deviceManager();
    return deviceManager_;
}

std::shared_ptr<TalvanePushManagerPort> Talvane::pushManager() {
    std::lock_guard lock(mutex_);
    if (!pushManager_ && providers_.pushManager) pushManager_ = providers_.pushManager();
    return pushManager_;
}

std::shared_ptr<TalvaneSessionPort> Talvane::sessionManager() {
    std::lock_guard lock(mutex_);
    // Not cached, unlike the other managers: the provider is asked on each call.
    return providers_.sessionManager ? providers_.sessionManager() : nullptr;
}

std::string Talvane::sdkVersion() const {
    return TLSDKInfoCenter::sharedInstance().configInfo()->sdkVersion().value_or("");
}

void Talvane::enableUncaughtExceptionHandler() {
    TLLogServer::sharedInstance().enableUncaughtExceptionHandler();
}

void Talvane::asyncUploadLogToServerWithCompletion(
    std::function<void(const TLErrorPtr&)> completion) {
    TLLogServer::sharedInstance().asyncUploadLogToServerWithCompletion(std::move(completion));
}

void Talvane::applicationDidFinishLaunching() {
    if (auto push = pushManager()) push->applicationDidFinishLaunching();
}

bool Talvane::applicationWillFinishLaunchingWithOptions(const Json& options) {
    if (auto push = pushManager()) push->applicationWillFinishLaunchingWithOptions(options);
    return true;
}

namespace {

bool logsInAutomatically(TalvaneChatManagerPort& chat, const Json& stored) {
    return chat.isAutoLoginEnabled() && stored.is_object() && !stored.empty();
}

}  // namespace

void Talvane::prepareLaunch() {
    auto chat = chatManager();
    if (!chat) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the store is read at most once this way. Without a chat manager
        // the method returns before this point, and a later call can still do the work.
        if (std::exchange(launchPrepared_, true)) return;
    }
    // Loading happens without mutex_, which is taken again only to publish the result.
    Json stored = chat->loadLastLoginInfo();
    const bool listed = logsInAutomatically(*chat, stored);
    if (listed) {
        TLSDKInfoCenter::sharedInstance().loginInfo().replaceAll(stored);
        chat->loadAllConversations();
    }
    std::lock_guard lock(mutex_);
    preparedLogin_ = std::move(stored);
    preparedList_ = listed;
}

bool Talvane::applicationDidFinishLaunchingWithOptions(const Json& options) {
    if (auto push = pushManager()) push->applicationDidFinishLaunchingWithOptions(options);

    auto chat = chatManager();
    if (!chat) return true;
    std::optional<Json> prepared;
    bool listed = false;
    {
        std::lock_guard lock(mutex_);
        // Taking the values out uses them up: a second launch event reads the store again.
        prepared = std::exchange(preparedLogin_, std::nullopt);
        listed = std::exchange(preparedList_, false);
    }
    // Falls back to reading here when prepareLaunch did not run or has not published its result
    // yet.
    Json stored = prepared ? std::move(*prepared) : chat->loadLastLoginInfo();
    // Checked again even for a prepared login, since automatic login may have been switched off
    // since then.
    if (logsInAutomatically(*chat, stored)) {
        auto& loginInfo = TLSDKInfoCenter::sharedInstance().loginInfo();
        // Must come before the login call, whose user name and password are read back from
        // loginInfo.
        loginInfo.replaceAll(stored);
        chat->asyncLoginWithUsername(loginInfo.string(kTLLoginInfoUsername).value_or(""),
                                     loginInfo.string(kTLLoginInfoPassword).value_or(""));
        if (!listed) chat->loadAllConversations();
    }
    return true;
}

void Talvane::didRegisterForRemoteNotificationsWithDeviceToken(const std::string& deviceToken) {
    if (auto push = pushManager())
        push->didRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
}

void Talvane::didFailToRegisterForRemoteNotificationsWithError(const TLErrorPtr& error) {
    if (auto push = pushManager()) push->didFailToRegisterForRemoteNotificationsWithError(error);
}

void Talvane::didReceiveRemoteNotification(const Json& userInfo) {
    if (auto push = pushManager()) push->didReceiveRemoteNotification(userInfo);
}

void Talvane::didReceiveRemoteNotification(const Json& userInfo,
                                           std::function<void(int)> fetchCompletionHandler) {
    if (auto push = pushManager())
        push->didReceiveRemoteNotification(userInfo, std::move(fetchCompletionHandler));
}

void Talvane::applicationDidEnterBackground() {
    if (auto push = pushManager()) push->applicationDidEnterBackground();

    // The expiry needs the id that beginBackgroundTask only returns afterwards, so both share this
    // holder, filled in right after the call.
    auto holder = std::make_shared<uint64_t>(TalvaneBackgroundTasks::kInvalidTaskId);
    std::weak_ptr<Talvane*> weak = self_;
    uint64_t id = providers_.backgroundTasks->beginBackgroundTask([weak, holder] {
        if (auto self = weak.lock()) (*self)->backgroundTimeExpired(*holder);
    });
    *holder = id;
    uint64_t previous;
    {
        std::lock_guard lock(mutex_);
        // The new id is stored before the old task is ended: with 1 left over and 2 new, an expiry
        // of 1 no longer matches and does nothing.
        previous = backgroundTaskId_;
        backgroundTaskId_ = id;
    }
    // A task left from an earlier background period is not needed any more.
    if (previous != TalvaneBackgroundTasks::kInvalidTaskId)
        providers_.backgroundTasks->endBackgroundTask(previous);
}

void Talvane::backgroundTimeExpired(uint64_t taskId) {
    {
        std::lock_guard lock(mutex_);
        // A mismatch means the application has returned to the foreground or a newer background
        // period has begun, so this expiry must not schedule a reconnection.
        if (backgroundTaskId_ != taskId) return;
        backgroundTaskId_ = TalvaneBackgroundTasks::kInvalidTaskId;
    }
    providers_.backgroundTasks->endBackgroundTask(taskId);
    if (auto session = sessionManager()) session->scheduleReconnect();
}

void Talvane::applicationWillEnterForeground() {
    if (auto push = pushManager()) push->applicationWillEnterForeground();

    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = backgroundTaskId_;
        // Cleared before the task is ended, so an expiry arriving in between fails the comparison
        // in backgroundTimeExpired.
        backgroundTaskId_ = TalvaneBackgroundTasks::kInvalidTaskId;
    }
    if (id != TalvaneBackgroundTasks::kInvalidTaskId)
        providers_.backgroundTasks->endBackgroundTask(id);
    std::weak_ptr<Talvane*> weak = self_;
    platform::dispatch::Queue::main().after(kReconnectDelayAfterForeground, [weak] {
        // self_ goes away with the facade, so lock() then gives null and the delayed attempt is
        // dropped.
        auto self = weak.lock();
        if (!self) return;
        if (auto session = (*self)->sessionManager()) session->tryReconnect();
    });
}

void Talvane::applicationWillTerminate() {
    // An attempt to log in ends with the memory, so no job of it holds the process's end.
    if (auto chat = chatManager()) chat->_clearMemoryInfo();
    if (auto session = sessionManager()) session->closeSession();
}

uint64_t Talvane::backgroundTaskId() const {
    std::lock_guard lock(mutex_);
    // Equals kInvalidTaskId when no background task is current.
    return backgroundTaskId_;
}
