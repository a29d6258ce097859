// Login, log-off, registration and the session's login events.
#include <algorithm>

#include "im/chat/TLChatManager.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Ascii.h"
#include "platform/foundation/Log.h"

namespace dispatch = platform::dispatch;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kAccessTokenKey = "access_token";
constexpr const char* kAppkeyInfoKey = "appkey";

// True when the text is made only of the CJK ideographs U+4E00 to U+9FA5.
bool isOnlyIdeographs(const std::string& text) {
    if (text.empty()) return false;
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // Every ideograph of the range is a three-byte sequence.
        if ((c & 0xF0) != 0xE0 || i + 2 >= text.size()) return false;
        auto c1 = static_cast<unsigned char>(text[i + 1]);
        auto c2 = static_cast<unsigned char>(text[i + 2]);
        if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return false;
        uint32_t cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
        if (cp < 0x4E00 || cp > 0x9FA5) return false;
        i += 3;
    }
    return true;
}

std::string stringOf(const Json& dict, const char* key) {
    if (!dict.is_object() || !dict.contains(key) || !dict.at(key).is_string()) return {};
    return dict.at(key).get<std::string>();
}

template <class F>
void onQueue(const std::optional<dispatch::Queue>& queue, F f) {
    queue.value_or(dispatch::Queue::main()).async(std::move(f));
}

}  // namespace

// ---- login ----

std::optional<Json> TLChatManager::loginWithUsername(const std::string& username,
                                                     const std::string& password,
                                                     TLErrorPtr* error) {
    return loginAttempt(username, password, error, std::nullopt);
}

std::optional<Json> TLChatManager::loginAttempt(const std::string& username,
                                                const std::string& password, TLErrorPtr* error,
                                                std::optional<uint64_t> retrySerial) {
    // Test and set in one step: of two logins at once exactly one goes on.
    bool expected = false;
    if (!isLogining_.compare_exchange_strong(expected, true)) {
        TLSetError(error, TLErrors::loginInProgress());
        return std::nullopt;
    }
    waitForLogoffToEnd();
    // A retry that a log-off, a refusal or another login's outcome ended meanwhile does nothing.
    if (retrySerial && !isLoginRetryCurrent(*retrySerial)) {
        std::lock_guard lock(isLoginingLock_);
        isLogining_.store(false);
        return std::nullopt;
    }
    const uint64_t epoch = loginRetryEpoch();
    TLErrorPtr failure;
    std::optional<Json> result;
    do {
        if (!validateLoginInput(username, password, &failure)) break;
        isLoggedIn_.store(false);
        if (!_validateAppkey(env_.appkey())) {
            failure = TLErrors::invalidAppKey();
            break;
        }
        if (!loginREST(username, password, &failure)) break;
        // The account is known now: its stored chats show whatever the chat server does.
        if (!settings_->isAutoLoginEnabled()) loadConversationsOnce();
        failUnfinishedDownloads();
        env_.push->loadIgnoredGroupIdsForAccount(username);
        bindDevice();
        if (!loginXMPP(username, password, &failure)) break;
        result = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
        loginSucceedWithUsername(username);
    } while (false);
    // Settled before another login may start, so that login's outcome is the one that stays.
    if (!failure) {
        cancelLoginRetry();
    } else if (failure->errorCode() == TLErrorCode::kServerNotReachable ||
               failure->errorCode() == TLErrorCode::kTimeout) {
        if (!settings_->isAutoLoginEnabled()) armLoginRetry(username, password, epoch);
    } else {
        cancelLoginRetry();
    }
    {
        std::lock_guard lock(isLoginingLock_);
        isLogining_.store(false);
    }
    if (failure) {
        TLSetError(error, failure);
        return std::nullopt;
    }
    return result;
}

bool TLChatManager::validateLoginInput(const std::string& username, const std::string& password,
                                       TLErrorPtr* error) {
    if (username.empty() || password.empty()) {
        TLSetError(error, TLErrors::loginInfoIncomplete());
        return false;
    }
    hasFetchedGroupList_.store(false);
    if (isOnlyIdeographs(username)) {
        _clearLoginInfo();
        settings_->saveAutoLoginEnabledToDB(false);
        TLSetError(error, TLErrors::chineseUserNameAtLogin());
        return false;
    }
    return true;
}

bool TLChatManager::loginREST(const std::string& username, const std::string& password,
                              TLErrorPtr* error) {
    auto name = platform::foundation::asciiLower(username);
    auto& loginInfo = TLSDKInfoCenter::sharedInstance().loginInfo();
    auto stored = TLDBManager::sharedInstance()->loadLoginInfo();
    if (stored && stringOf(*stored, kTLLoginInfoUsername) == name &&
        stringOf(*stored, kTLLoginInfoPassword) == password &&
        !stringOf(*stored, kTLLoginInfoToken).empty()) {
        loginInfo.set(kTLLoginInfoUsername, name);
        loginInfo.set(kTLLoginInfoPassword, password);
        loginInfo.set(kTLLoginInfoToken, stringOf(*stored, kTLLoginInfoToken));
        settings_->loadSettingOptionsFromDB();
        return true;
    }
    if (!name.empty()) loginInfo.set(kTLLoginInfoUsername, name);
    if (!password.empty()) loginInfo.set(kTLLoginInfoPassword, password);
    TLErrorPtr tokenError;
    auto reply = env_.updateToken(&tokenError);
    if (!reply) {
        int64_t code = tokenError ? tokenError->signedErrorCode() : 0;
        auto failure = (code == 0 || code == -1) ? TLErrors::connectServerFailed()
                                                 : TLErrors::wrongUserNameOrPassword();
        _clearLoginInfo();
        settings_->saveAutoLoginEnabledToDB(false);
        TLSetError(error, failure);
        return false;
    }
    auto token = stringOf(*reply, kAccessTokenKey);
    if (!token.empty()) loginInfo.set(kTLLoginInfoToken, token);
    TLDBManager::sharedInstance()->saveLoginInfo(loginInfo.snapshot());
    return true;
}

void TLChatManager::bindDevice() {
    auto nickname = settings_->nickname();
    if (nickname && !nickname->empty()) env_.push->setPushNickname(*nickname);
    if (env_.push->isPushReady() && !env_.push->isBindDevice()) env_.push->asyncBindDevice();
}

bool TLChatManager::loginXMPP(const std::string& username, const std::string& password,
                              TLErrorPtr* error) {
    auto jid = converter_->username2Key(username, Json());
    // The new session's stream replaces the old one, whose answers will not come.
    endSessionWaits();
    // The result may come back before the wait begins; registering first keeps it.
    semaphoreTracker_->prepare(kLoginAction);
    TLErrorPtr startError;
    // The rooms are entered again after the log-in: until then group chats cannot go out.
    roomRejoinHold_.store(env_.session->beginRoomRejoin());
    if (!env_.session->loginWithJid(jid, password, &startError)) {
        semaphoreTracker_->cancel(kLoginAction);
        TLSetError(error, startError ? startError : TLErrors::serverNotReachable());
        return false;
    }
    TLErrorPtr waitError;
    semaphoreTracker_->wait(kLoginAction, kLoginTimeoutSeconds, &isLoginingLock_, &waitError);
    if (waitError) {
        TLSetError(error, waitError);
        return false;
    }
    return true;
}

void TLChatManager::loginSucceedWithUsername(const std::string& username) {
    isLoggedIn_.store(true);
    settings_->saveSettingOptionsToDB();
    auto account = accountName().empty() ? platform::foundation::asciiLower(username) : accountName();
    // The account's stored groups, and only they: a list left from before (read at launch for
    // the account last logged in) goes even when the store cannot be read; the service's list
    // follows.
    auto groups =
        TLDBManager::sharedInstance()->loadGroupsForAccount(account).value_or(TLGroupList{});
    {
        std::lock_guard lock(groupListLock_);
        groupList_ = groups;
        groupListState_ = GroupListState::Known;
    }
    // The workers join their rooms only for a delegate: without one a fetch of the list that
    // times out or fails would rejoin nothing.
    auto self = shared_from_this();
    for (const auto& g : groups) {
        if (g) g->internal()->setDelegate(self);
    }
    hasFetchedGroupList_.store(false);
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    const uint64_t hold = roomRejoinHold_.load();
    env_.groups->asyncFetchMyGroupsList([weak, hold](const std::optional<TLGroupList>& list,
                                                     const TLErrorPtr& error) {
        auto m = weak.lock();
        if (!m) return;
        // On the main queue: the list is the login's (never read from the store here), and the
        // buffered messages are replayed on "chat_queue", where they were buffered, in order,
        // without this thread waiting for that queue and the store work it may be doing.
        if (list && !error) {
            auto groups = m->groupList();
            m->raise([groups](TLChatManagerDelegate& d) { d.didUpdateGroupList(groups, nullptr); });
        } else {
            // No rooms are entered after this fetch: group chats wait for them no longer.
            m->env_.session->endRoomRejoin(hold);
        }
        m->chatQueue_.async([weak] {
            auto m = weak.lock();
            if (!m) return;
            m->hasFetchedGroupList_.store(true);
            m->replayGroupBuffer();
        });
        m->env_.groups->sendInvitationGroupBuffer();
    });
    if (!settings_->isAutoLoginEnabled()) loadConversationsOnce();
    resumeUnsettledSends();
    loadStoredBuddies();
    if (autoFetchBuddyList_.load()) env_.groups->asyncFetchBuddyList();
}

void TLChatManager::loadConversationsOnce() {
    const std::string account = accountName();
    if (account.empty()) return;
    {
        // Claimed first: a session cleared meanwhile clears the claim with the list, and the
        // next login reads the list again.
        std::lock_guard lock(listLock_);
        if (listedAccount_ == account) return;
        listedAccount_ = account;
    }
    if (loadAllConversations()) return;
    std::lock_guard lock(listLock_);
    if (listedAccount_ == account) listedAccount_.clear();
}

void TLChatManager::asyncLoginWithUsername(const std::string& username,
                                           const std::string& password) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, username, password] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        auto info = m->loginWithUsername(username, password, &error);
        m->raise([info, error](TLChatManagerDelegate& d) { d.didLoginWithInfo(info, error); });
    });
}

void TLChatManager::asyncLoginWithUsername(const std::string& username, const std::string& password,
                                           LoginCompletion completion, QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, username, password, completion, queue] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        auto info = m->loginWithUsername(username, password, &error);
        if (completion) onQueue(queue, [completion, info, error] { completion(info, error); });
    });
}

std::optional<Json> TLChatManager::loginInfo() const {
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    auto username = info.object(kTLLoginInfoUsername);
    auto password = info.object(kTLLoginInfoPassword);
    auto token = info.object(kTLLoginInfoToken);
    if (!username || !password || !token) return std::nullopt;
    Json result = Json::object();
    result[kTLLoginInfoUsername] = *username;
    result[kTLLoginInfoPassword] = *password;
    result[kTLLoginInfoToken] = *token;
    return result;
}

std::optional<Json> TLChatManager::loadLastLoginInfo() const {
    return TLDBManager::sharedInstance()->loadLoginInfo();
}

void TLChatManager::handleLoginResult(const Json& info, const TLErrorPtr& error) {
    if (!error) {
        auto& loginInfo = TLSDKInfoCenter::sharedInstance().loginInfo();
        auto username = converter_->key2Username(stringOf(info, kTLLoginInfoJid), Json());
        if (!username.empty()) loginInfo.set(kTLLoginInfoUsername, username);
        if (info.is_object() && info.contains(kTLLoginInfoPassword)) {
            loginInfo.set(kTLLoginInfoPassword, info.at(kTLLoginInfoPassword));
        }
        retryLoginCount_.store(0);
        semaphoreTracker_->signal(kLoginAction, nullptr);
        return;
    }
    if (settings_->isAutoLoginEnabled() &&
        error->errorCode() != TLErrorCode::kAuthenticationFailed) {
        int32_t n = retryLoginCount_.load();
        if (n < kMaxRetryLogin) {
            retryLoginCount_.store(n + 1);
            auto delay = std::chrono::seconds(std::min<int64_t>(10 * int64_t{n} + 5, 600));
            auto username = stringOf(info, kTLLoginInfoUsername);
            auto password = stringOf(info, kTLLoginInfoPassword);
            std::weak_ptr<TLChatManager> weak = weak_from_this();
            dispatch::Queue::main().after(delay, [weak, username, password] {
                if (auto m = weak.lock()) {
                    m->asyncLoginWithUsername(
                        username, password, [](const std::optional<Json>&, const TLErrorPtr&) {},
                        std::nullopt);
                }
            });
        } else {
            retryLoginCount_.store(0);
            std::optional<Json> copy = info;
            auto exceeded = TLErrors::maxRetryExceeded();
            raise(
                [copy, exceeded](TLChatManagerDelegate& d) { d.didLoginWithInfo(copy, exceeded); });
        }
    }
    auto response = std::make_shared<TLResponseDictionary>();
    (*response)[kTLResponseErrorKey] = error;
    semaphoreTracker_->signal(kLoginAction, response);
}

// ---- login retry ----

bool TLChatManager::isLoginRetryPending() const {
    std::lock_guard lock(loginRetryLock_);
    return loginRetry_.credentials.has_value();
}

bool TLChatManager::isLoginRetryCurrent(uint64_t serial) const {
    std::lock_guard lock(loginRetryLock_);
    return loginRetry_.credentials && loginRetry_.serial == serial;
}

uint64_t TLChatManager::loginRetryEpoch() const {
    std::lock_guard lock(loginRetryLock_);
    return loginRetry_.epoch;
}

void TLChatManager::armLoginRetry(const std::string& username, const std::string& password,
                                  uint64_t epoch) {
    std::chrono::seconds delay = kLoginRetryFirstDelay;
    uint64_t serial = 0;
    {
        std::lock_guard lock(loginRetryLock_);
        // A log-off (or another ending) came while this login ran: nothing is tried again.
        if (loginRetry_.epoch != epoch) return;
        for (uint32_t i = 0; i < loginRetry_.failures && delay < kLoginRetryLongestDelay; ++i)
            delay *= 2;
        delay = std::min(delay, kLoginRetryLongestDelay);
        ++loginRetry_.failures;
        loginRetry_.credentials.emplace(username, password);
        serial = ++loginRetry_.serial;
    }
    platform::foundation::logger("chat")->info("messaging login failed; trying again in {} s",
                                               delay.count());
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().after(delay, [weak, serial] {
        if (auto m = weak.lock()) m->runLoginRetry(serial);
    });
}

void TLChatManager::cancelLoginRetry() {
    std::lock_guard lock(loginRetryLock_);
    loginRetry_.credentials.reset();
    loginRetry_.failures = 0;
    ++loginRetry_.serial;
    ++loginRetry_.epoch;
}

void TLChatManager::retryLoginNow() {
    uint64_t serial = 0;
    {
        std::lock_guard lock(loginRetryLock_);
        if (!loginRetry_.credentials) return;
        // The timer waiting for its pause no longer acts: this run takes its place.
        serial = ++loginRetry_.serial;
    }
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, serial] {
        if (auto m = weak.lock()) m->runLoginRetry(serial);
    });
}

void TLChatManager::runLoginRetry(uint64_t serial) {
    std::pair<std::string, std::string> credentials;
    {
        std::lock_guard lock(loginRetryLock_);
        if (!loginRetry_.credentials || loginRetry_.serial != serial) return;
        credentials = *loginRetry_.credentials;
    }
    TLErrorPtr error;
    auto info = loginAttempt(credentials.first, credentials.second, &error, serial);
    // A failure arms the next retry itself; only a success is news for the delegates.
    if (info) raise([info](TLChatManagerDelegate& d) { d.didLoginWithInfo(info, nullptr); });
}

// ---- log-off ----

std::optional<Json> TLChatManager::logoffWithError(TLErrorPtr* error) {
    bool expected = false;
    if (!isLogoffing_.compare_exchange_strong(expected, true)) {
        TLSetError(error, TLErrors::logoffInProgress());
        return std::nullopt;
    }
    cancelLoginRetry();
    auto& loginInfo = TLSDKInfoCenter::sharedInstance().loginInfo();
    Json result = loginInfo.snapshot();
    // The unbind may run after the login information is cleared: it keeps its own copies.
    unbindDevice(loginInfo.string(kTLLoginInfoUsername).value_or(""),
                 loginInfo.string(kTLLoginInfoToken).value_or(""), true);
    semaphoreTracker_->prepare(kLogoffAction);
    env_.session->logoff();
    TLErrorPtr waitError;
    semaphoreTracker_->wait(kLogoffAction, kLogoffTimeoutSeconds, &isLogoffingLock_, &waitError);
    if (!waitError) {
        _clearLoginInfo();
        settings_->saveAutoLoginEnabledToDB(false);
        isLoggedIn_.store(false);
    } else {
        TLSetError(error, waitError);
    }
    {
        std::lock_guard lock(isLogoffingLock_);
        std::lock_guard ended(logoffEndLock_);
        isLogoffing_.store(false);
    }
    logoffEnded_.notify_all();
    return result;
}

void TLChatManager::waitForLogoffToEnd() {
    std::unique_lock lock(logoffEndLock_);
    auto& clock = dispatch::clock();
    clock.waitUntil(lock, logoffEnded_, clock.now() + std::chrono::seconds(kLogoffTimeoutSeconds),
                    [this] { return !isLogoffing_.load(); });
}

void TLChatManager::unbindDevice(const std::string& username, const std::string& token,
                                 bool retry) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    env_.push->asyncUnbindDevice(username, token,
                                 [weak, username, token, retry](const TLErrorPtr& e) {
                                     if (!retry || !e) return;
                                     int64_t code = e->signedErrorCode();
                                     // No response or a server fault: once more, and no further.
                                     if (code == 0 || code == -1 || (code >= 500 && code <= 599)) {
                                         if (auto m = weak.lock())
                                             m->unbindDevice(username, token, false);
                                     }
                                 });
}

void TLChatManager::asyncLogoff() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        m->logoffWithError(&error);
        m->raise([error](TLChatManagerDelegate& d) { d.didLogoffWithError(error); });
    });
}

void TLChatManager::asyncLogoffWithCompletion(LoginCompletion completion, QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, completion, queue] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        m->logoffWithError(&error);
        if (completion) onQueue(queue, [completion, error] { completion(std::nullopt, error); });
    });
}

void TLChatManager::handleLogoff() {
    retryLoginCount_.store(0);
    semaphoreTracker_->signal(kLogoffAction, nullptr);
}

// ---- registration ----

bool TLChatManager::registerNewAccount(const std::string& username, const std::string& password,
                                       TLErrorPtr* error) {
    if (username.empty()) {
        TLSetError(error, TLErrors::emptyIMUserName());
        return false;
    }
    if (isOnlyIdeographs(username)) {
        TLSetError(error, TLErrors::chineseUserNameAtRegistration());
        return false;
    }
    Json info = Json::object();
    info[kAppkeyInfoKey] = env_.appkey().value_or("");
    auto jid = converter_->username2Key(platform::foundation::asciiLower(username), info);
    if (!semaphoreTracker_->prepare(kRegisterAction)) {
        // Another registration waits for its own reply; this one would have none.
        TLSetError(error, TLErrors::registerFailed());
        return false;
    }
    TLErrorPtr startError;
    if (!env_.session->registerNewJid(jid, password, &startError)) {
        semaphoreTracker_->cancel(kRegisterAction);
        TLSetError(error, startError ? startError : TLErrors::registerFailed());
        return false;
    }
    TLErrorPtr waitError;
    semaphoreTracker_->wait(kRegisterAction, kRegisterTimeoutSeconds, nullptr, &waitError);
    if (waitError) {
        TLSetError(error, waitError);
        return false;
    }
    return true;
}

void TLChatManager::asyncRegisterNewAccount(const std::string& username,
                                            const std::string& password) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, username, password] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        m->registerNewAccount(username, password, &error);
        m->raise([username, password, error](TLChatManagerDelegate& d) {
            d.didRegisterNewAccount(username, password, error);
        });
    });
}

void TLChatManager::asyncRegisterNewAccount(const std::string& username,
                                            const std::string& password,
                                            RegisterCompletion completion, QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, username, password, completion, queue] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        m->registerNewAccount(username, password, &error);
        if (completion) {
            onQueue(queue, [completion, username, password, error] {
                completion(username, password, error);
            });
        }
    });
}

void TLChatManager::handleRegisterResult(const Json&, const TLErrorPtr& error) {
    TLResponsePtr response;
    if (error) {
        auto dict = std::make_shared<TLResponseDictionary>();
        (*dict)[kTLResponseErrorKey] = error;
        response = dict;
    }
    semaphoreTracker_->signal(kRegisterAction, response);
}

// ---- forced log-off ----

void TLChatManager::endSessionEndedByServer() {
    cancelLoginRetry();
    _clearLoginInfo();
    settings_->saveAutoLoginEnabledToDB(false);
    isLoggedIn_.store(false);
}

void TLChatManager::handleLoginFromOtherDevice() {
    endSessionEndedByServer();
    raise([](TLChatManagerDelegate& d) { d.didLoginFromOtherDevice(); });
}

void TLChatManager::handleRemovedFromServer() {
    endSessionEndedByServer();
    raise([](TLChatManagerDelegate& d) { d.didRemovedFromServer(); });
}

void TLChatManager::handleLoseAuthorization(const TLErrorPtr& error) {
    // A login started since the refusal has a session of its own, whose result decides.
    if (isLogining_.load()) return;
    endSessionEndedByServer();
    raise([error](TLChatManagerDelegate& d) { d.didLoseAuthorization(error); });
}
