// Login, log-off, registration and the session's login events.
#include <algorithm>
#include <atomic>

#include "im/chat/TLChatManager.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Point.h"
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
    uint64_t id = 0;
    auto ask = askLogin(username, password, &id);
    return continueLogin(ask, id, username, password, error);
}

std::optional<TLLoginMachine::Ask> TLChatManager::askLogin(const std::string& username,
                                                           const std::string& password,
                                                           uint64_t* id) {
    // Input that names nobody takes no place among the events: a session that is up stays so.
    if (username.empty() || password.empty()) return std::nullopt;
    return loginMachine_.askLogin({username, password}, id);
}

std::optional<Json> TLChatManager::continueLogin(std::optional<TLLoginMachine::Ask> ask,
                                                 uint64_t id, const std::string& username,
                                                 const std::string& password, TLErrorPtr* error) {
    if (!ask) {
        TLSetError(error, TLErrors::loginInfoIncomplete());
        return std::nullopt;
    }
    if (ask == TLLoginMachine::Ask::Busy) {
        TLSetError(error, TLErrors::loginInProgress());
        return std::nullopt;
    }
    if (ask == TLLoginMachine::Ask::InSession) {
        return answerFromSession(id, username, password, error);
    }
    // A log-off under way clears what a login sets: the login starts once it has ended.
    if (ask == TLLoginMachine::Ask::Queued) {
        switch (loginMachine_.awaitQueuedLogin(
            id, dispatch::clock().now() + std::chrono::seconds(2 * kLogoffTimeoutSeconds + 1))) {
            case TLLoginMachine::Wait::Answered:
                break;
            case TLLoginMachine::Wait::TimedOut:
                // A wait that ran out, as any login wait's.
                TLSetError(error, TLErrors::serverTimeout());
                return std::nullopt;
            case TLLoginMachine::Wait::Ended:
                TLSetError(error, TLErrors::loginEnded());
                return std::nullopt;
        }
    }
    return runLoginAttempt(id, username, password, error);
}

std::optional<Json> TLChatManager::answerFromSession(uint64_t id, const std::string& username,
                                                     const std::string& password,
                                                     TLErrorPtr* error) {
    const uint64_t seen = loginMachine_.reconnections();
    const auto ticket = loginMachine_.sessionTicket(id);
    const auto resume = ticket ? env_.session->resumeSession(*ticket) : TLChatSession::Resume::Over;
    if (resume == TLChatSession::Resume::Up) {
        return TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
    }
    if (resume == TLChatSession::Resume::Over) {
        // Over in the session manager, not here yet (its end is on its way): a new session.
        if (auto again = loginMachine_.replaceSession(id)) {
            return runLoginAttempt(*again, username, password, error);
        }
        TLSetError(error, TLErrors::loginEnded());
        return std::nullopt;
    }
    // Coming back by itself: its reconnection answers, and no second stream is made.
    noticeIfUnanswered([id, seen](const TLLoginMachine& machine) {
        return machine.sessionTicket(id) && machine.reconnections() == seen;
    });
    TLErrorPtr why;
    const auto deadline = dispatch::clock().now() + std::chrono::seconds(kLoginTimeoutSeconds);
    switch (loginMachine_.awaitReconnection(id, seen, deadline, &why)) {
        case TLLoginMachine::Wait::Answered:
            return TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
        case TLLoginMachine::Wait::TimedOut:
            TLSetError(error, TLErrors::serverTimeout());
            return std::nullopt;
        case TLLoginMachine::Wait::Ended:
            break;
    }
    TLSetError(error, why ? why : TLErrors::loginEnded());
    return std::nullopt;
}

void TLChatManager::noticeIfUnanswered(std::function<bool(const TLLoginMachine&)> unanswered) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().after(kLoginUnansweredNotice, [weak, unanswered] {
        auto m = weak.lock();
        if (!m || !unanswered(m->loginMachine_)) return;
        m->raise([](TLChatManagerDelegate& d) { d.didLoginWaitWithoutAnswer(); });
    });
}

std::optional<Json> TLChatManager::runLoginAttempt(uint64_t id, const std::string& username,
                                                   const std::string& password, TLErrorPtr* error) {
    TLErrorPtr failure;
    bool forNow = false;
    std::optional<Json> result;
    do {
        {
            auto step = loginMachine_.step(id);
            if (!step) {
                failure = TLErrors::loginEnded();
                break;
            }
            if (!validateLoginInput(username, &failure)) break;
        }
        if (!_validateAppkey(env_.appkey())) {
            failure = TLErrors::invalidAppKey();
            break;
        }
        if (!loginREST(id, username, password, &failure, &forNow)) break;
        {
            auto step = loginMachine_.step(id);
            if (!step) {
                failure = TLErrors::loginEnded();
                break;
            }
            failUnfinishedDownloads();
            env_.push->loadIgnoredGroupIdsForAccount(username);
            settings_->sessionBegan();
            bindDevice();
        }
        if (!loginXMPP(id, username, password, &failure, &forNow)) break;
        auto step = loginMachine_.step(id);
        if (!step || !loginMachine_.succeeded(id)) {
            failure = TLErrors::loginEnded();
            break;
        }
        result = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
        loginSucceedWithUsername(username, loginMachine_.sessionTicket(id).value_or(0));
    } while (false);
    if (!failure) return result;
    const auto outcome = loginMachine_.failed(id, forNow, settings_->isAutoLoginEnabled());
    if (outcome.retry) armLoginRetry(*outcome.retry);
    if (outcome.gaveUp) {
        std::optional<Json> info = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
        auto exceeded = TLErrors::maxRetryExceeded();
        raise([info, exceeded](TLChatManagerDelegate& d) { d.didLoginWithInfo(info, exceeded); });
    }
    TLSetError(error, failure);
    return std::nullopt;
}

bool TLChatManager::validateLoginInput(const std::string& username, TLErrorPtr* error) {
    hasFetchedGroupList_.store(false);
    if (isOnlyIdeographs(username)) {
        _clearLoginInfo();
        settings_->saveAutoLoginEnabledToDB(false);
        TLSetError(error, TLErrors::chineseUserNameAtLogin());
        return false;
    }
    return true;
}

bool TLChatManager::loginREST(uint64_t id, const std::string& username, const std::string& password,
                              TLErrorPtr* error, bool* forNow) {
    auto name = platform::foundation::asciiLower(username);
    auto& loginInfo = TLSDKInfoCenter::sharedInstance().loginInfo();
    {
        auto step = loginMachine_.step(id);
        if (!step) {
            TLSetError(error, TLErrors::loginEnded());
            return false;
        }
        auto stored = TLDBManager::sharedInstance()->loadLoginInfo();
        const bool storedSession = stored && stringOf(*stored, kTLLoginInfoUsername) == name &&
                                   stringOf(*stored, kTLLoginInfoPassword) == password &&
                                   !stringOf(*stored, kTLLoginInfoToken).empty();
        if (storedSession) {
            loginInfo.set(kTLLoginInfoUsername, name);
            loginInfo.set(kTLLoginInfoPassword, password);
            loginInfo.set(kTLLoginInfoToken, stringOf(*stored, kTLLoginInfoToken));
            settings_->loadSettingOptionsFromDB();
        } else {
            // The token request reads the account from here.
            if (!name.empty()) loginInfo.set(kTLLoginInfoUsername, name);
            if (!password.empty()) loginInfo.set(kTLLoginInfoPassword, password);
        }
        // The account is named: its stored chats and groups show, whatever the token service
        // and the chat server do.
        if (!settings_->isAutoLoginEnabled()) loadConversationsOnce();
        readStoredGroupsAfterClearing();
        if (storedSession) return true;
    }
    // Not a step: the request may take long, and a log-off meanwhile need not wait for it. It is
    // the attempt's all the same: the attempt's end (a log-off, the application's) stops it.
    platform::dispatch::passPoint(kTokenRequestPoint);
    auto waiting = std::make_shared<std::atomic<bool>>(true);
    noticeIfUnanswered([id, waiting](const TLLoginMachine& machine) {
        return waiting->load() && machine.isUnanswered(id);
    });
    TLErrorPtr tokenError;
    bool late = false;
    auto reply = requestToken(id, &tokenError, &late);
    waiting->store(false);
    auto step = loginMachine_.step(id);
    if (!step) {
        TLSetError(error, TLErrors::loginEnded());
        return false;
    }
    if (!reply) {
        const int64_t code = tokenError ? tokenError->signedErrorCode() : 0;
        // No answer, none in time, or a fault of the service: the account stays named, its
        // chats listed, and the back-off asks again. A refusal (or a refused address) is final.
        if (late || code == 0 || (code >= 500 && code <= 599)) {
            *forNow = true;
            TLSetError(error, TLErrors::connectServerFailed());
            return false;
        }
        auto failure =
            code == -1 ? TLErrors::connectServerFailed() : TLErrors::wrongUserNameOrPassword();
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

std::optional<Json> TLChatManager::requestToken(uint64_t id, TLErrorPtr* error, bool* late) {
    // Stopped by whichever comes first: the attempt's end or the deadline. Its stop functions
    // only note the stop (the attempt's run under the machine's lock, the deadline's on the
    // clock's thread).
    auto stop = std::make_shared<std::stop_source>();
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    std::stop_callback withTheAttempt(loginMachine_.stopToken(id),
                                      [stop] { stop->request_stop(); });
    auto& clock = dispatch::clock();
    const uint64_t deadline = clock.schedule(clock.now() + kTokenRequestDeadline, [stop, timedOut] {
        timedOut->store(true);
        stop->request_stop();
    });
    auto reply = env_.updateToken(stop->get_token(), error);
    clock.cancel(deadline);
    *late = timedOut->load();
    return reply;
}

void TLChatManager::bindDevice() {
    auto nickname = settings_->nickname();
    if (nickname && !nickname->empty()) env_.push->setPushNickname(*nickname);
    if (env_.push->isPushReady() && !env_.push->isBindDevice()) env_.push->asyncBindDevice();
}

bool TLChatManager::loginXMPP(uint64_t id, const std::string& username, const std::string& password,
                              TLErrorPtr* error, bool* forNow) {
    auto jid = converter_->username2Key(username, Json());
    // Taken before the session is asked: a log-off from now on voids it there too, however late
    // the session is asked.
    const uint64_t ticket = env_.session->newLoginTicket();
    {
        auto step = loginMachine_.step(id);
        if (!step || !loginMachine_.bindTicket(id, ticket)) {
            TLSetError(error, TLErrors::loginEnded());
            return false;
        }
        // The new session's stream replaces the old one, whose answers will not come.
        endSessionWaits();
        // The rooms are entered again after the log-in: until then group chats cannot go out. The
        // session's rooms are its own from here: the session before it, and its work, is over.
        env_.session->beginRoomRejoin(ticket);
        roomsSession_.store(ticket);
        rooms_->beginSession(ticket);
    }
    TLErrorPtr startError;
    if (!env_.session->loginWithJid(jid, password, ticket, &startError)) {
        auto failure = startError ? startError : TLErrors::serverNotReachable();
        *forNow = isLoginFailureForNow(failure);
        TLSetError(error, failure);
        return false;
    }
    // A server that takes the connection and says nothing is shown as a connection down long
    // before the attempt gives up.
    noticeIfUnanswered([id](const TLLoginMachine& machine) { return machine.isUnanswered(id); });
    TLErrorPtr answer;
    bool refusedForNow = false;
    const auto deadline = dispatch::clock().now() + std::chrono::seconds(kLoginTimeoutSeconds);
    switch (loginMachine_.awaitAnswer(id, deadline, &answer, &refusedForNow)) {
        case TLLoginMachine::Wait::Answered:
            if (!answer) return true;
            *forNow = refusedForNow || isLoginFailureForNow(answer);
            TLSetError(error, answer);
            return false;
        case TLLoginMachine::Wait::TimedOut:
            *forNow = true;
            TLSetError(error, TLErrors::serverTimeout());
            return false;
        case TLLoginMachine::Wait::Ended:
            break;
    }
    TLSetError(error, TLErrors::loginEnded());
    return false;
}

bool TLChatManager::isLoginFailureForNow(const TLErrorPtr& error) const {
    if (!error) return false;
    // Automatic login tries every session failure but a refused account again.
    if (settings_->isAutoLoginEnabled()) {
        return error->errorCode() != TLErrorCode::kAuthenticationFailed;
    }
    return error->errorCode() == TLErrorCode::kServerNotReachable ||
           error->errorCode() == TLErrorCode::kTimeout;
}

void TLChatManager::loginSucceedWithUsername(const std::string& username, uint64_t ticket) {
    settings_->saveSettingOptionsToDB();
    auto account =
        accountName().empty() ? platform::foundation::asciiLower(username) : accountName();
    // The account's stored groups, and the ones the session made meanwhile, only they: a list
    // left from before (read at launch for the account last logged in) goes even when the store
    // cannot be read; the service's list follows.
    auto groups =
        TLDBManager::sharedInstance()->loadGroupsForAccount(account).value_or(TLGroupList{});
    {
        // A session is up: what it receives is listed, whether or not its load could be read.
        std::lock_guard lock(listLock_);
        listClosed_ = false;
    }
    // The last session's records go once the lock is let go: a record's end leaves its room on
    // the room's own queue.
    std::map<std::string, std::shared_ptr<TLGroup>> ended;
    platform::dispatch::passPoint(kLogInListPoint);
    {
        std::lock_guard lock(groupListLock_);
        // A group this session made on its connection before its log-in got here is the
        // session's already: it stays listed, as the record in its room.
        std::map<std::string, GroupAdded> madeMeanwhile;
        for (auto& [id, added] : groupsAdded_) {
            if (ticket && added.ticket == ticket && groupByIdLocked(id))
                madeMeanwhile.emplace(id, std::move(added));
        }
        TLGroupList next = groups;
        for (const auto& entry : madeMeanwhile) {
            const std::string& id = entry.first;
            auto made = groupByIdLocked(id);
            auto it = std::find_if(next.begin(), next.end(),
                                   [&](const auto& g) { return g && g->groupId() == id; });
            if (it != next.end()) {
                *it = made;
            } else {
                next.push_back(made);
            }
        }
        groupList_ = next;
        groupListSession_ = ticket;
        groupListAccount_ = account;
        groupsAdded_ = std::move(madeMeanwhile);
        // The new session's records: one for each group, from now until its end.
        ended.swap(sessionGroups_);
        leavesReported_.clear();
        for (const auto& g : groupList_)
            if (g) sessionGroups_[g->groupId()] = g;
        groups = groupList_;
        publishGroupsLocked();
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
    // The rooms' machine takes the list (and tells the delegates) and enters the rooms; the
    // group chats held for them are its to let go.
    env_.groups->asyncFetchMyGroupsList(
        ticket, [weak](const std::optional<TLGroupList>&, const TLErrorPtr&) {
            auto m = weak.lock();
            if (!m) return;
            // On the main queue: the buffered messages are replayed on "chat_queue", where they
            // were buffered, in order, without this thread waiting for that queue and the store
            // work it may be doing.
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

void TLChatManager::readStoredGroupsAfterClearing() {
    {
        std::lock_guard lock(groupListLock_);
        if (groupListState_ == GroupListState::Cleared) groupListState_ = GroupListState::NotRead;
    }
    // Reads them, when not read yet, for the account the login information names now.
    groupList();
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

// The asynchronous forms take the login's place among the events at the call, so that a login and
// a log-off asked one after the other act in that order.
void TLChatManager::asyncLoginWithUsername(const std::string& username,
                                           const std::string& password) {
    uint64_t id = 0;
    const auto ask = askLogin(username, password, &id);
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, ask, id, username, password] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        auto info = m->continueLogin(ask, id, username, password, &error);
        m->raise([info, error](TLChatManagerDelegate& d) { d.didLoginWithInfo(info, error); });
    });
}

void TLChatManager::asyncLoginWithUsername(const std::string& username, const std::string& password,
                                           LoginCompletion completion, QueueOpt queue) {
    uint64_t id = 0;
    const auto ask = askLogin(username, password, &id);
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, ask, id, username, password, completion, queue] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        auto info = m->continueLogin(ask, id, username, password, &error);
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

void TLChatManager::handleLoginResult(uint64_t ticket, const Json& info, const TLErrorPtr& error,
                                      bool forNow) {
    // An answer for an attempt that is over (a log-off, a later login) changes nothing.
    auto id = loginMachine_.attemptOfTicket(ticket);
    if (!id) return;
    if (!error) {
        auto step = loginMachine_.step(*id);
        if (!step) return;
        auto& loginInfo = TLSDKInfoCenter::sharedInstance().loginInfo();
        auto username = converter_->key2Username(stringOf(info, kTLLoginInfoJid), Json());
        if (!username.empty()) loginInfo.set(kTLLoginInfoUsername, username);
        if (info.is_object() && info.contains(kTLLoginInfoPassword)) {
            loginInfo.set(kTLLoginInfoPassword, info.at(kTLLoginInfoPassword));
        }
        loginMachine_.answer(ticket, nullptr);
        return;
    }
    loginMachine_.answer(ticket, error, forNow);
}

// ---- login retry ----

bool TLChatManager::isLoginRetryPending() const {
    return loginMachine_.isRetryPending();
}

void TLChatManager::armLoginRetry(const TLLoginMachine::Retry& retry) {
    platform::foundation::logger("chat")->info("messaging login failed; trying again in {} s",
                                               retry.delay.count());
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().after(retry.delay, [weak, wait = retry.wait] {
        auto m = weak.lock();
        if (!m) return;
        TLLoginMachine::Credentials credentials;
        if (auto id = m->loginMachine_.retry(wait, &credentials))
            m->runLoginRetry(*id, credentials);
    });
}

void TLChatManager::retryLoginNow() {
    // Its place among the events is taken now; the attempt runs on a worker. An attempt under way
    // goes on: given up, its request would count as a failure and lengthen the back-off.
    auto now = loginMachine_.askNow();
    switch (now.kind) {
        case TLLoginMachine::Now::Kind::Nothing:
            return;
        case TLLoginMachine::Now::Kind::ConnectAgain:
            env_.session->connectAgain(now.ticket);
            return;
        case TLLoginMachine::Now::Kind::Started:
            break;
    }
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, id = now.id, credentials = now.credentials] {
        if (auto m = weak.lock()) m->runLoginRetry(id, credentials);
    });
}

void TLChatManager::runLoginRetry(uint64_t id, const TLLoginMachine::Credentials& credentials) {
    TLErrorPtr error;
    auto info = runLoginAttempt(id, credentials.username, credentials.password, &error);
    // A failure arms the next retry itself; only a success is news for the delegates.
    if (info) raise([info](TLChatManagerDelegate& d) { d.didLoginWithInfo(info, nullptr); });
}

// ---- log-off ----

std::optional<Json> TLChatManager::logoffWithError(TLErrorPtr* error) {
    return continueLogoff(loginMachine_.askLogoff(), error);
}

std::optional<Json> TLChatManager::continueLogoff(std::optional<uint64_t> id, TLErrorPtr* error) {
    // The ask ended an attempt under way, its wait included, and a retry pending.
    if (!id) {
        TLSetError(error, TLErrors::logoffInProgress());
        return std::nullopt;
    }
    auto& loginInfo = TLSDKInfoCenter::sharedInstance().loginInfo();
    Json result = loginInfo.snapshot();
    // The unbind may run after the login information is cleared: it keeps its own copies.
    unbindDevice(loginInfo.string(kTLLoginInfoUsername).value_or(""),
                 loginInfo.string(kTLLoginInfoToken).value_or(""), true);
    semaphoreTracker_->prepare(kLogoffAction);
    env_.session->logoff();
    TLErrorPtr waitError;
    semaphoreTracker_->wait(kLogoffAction, kLogoffTimeoutSeconds, nullptr, &waitError);
    if (!waitError) {
        // What an ended attempt was writing is in before it is cleared.
        loginMachine_.awaitNoSteps(dispatch::clock().now() +
                                   std::chrono::seconds(kLogoffTimeoutSeconds));
        // Not an end of the machine's: a login asked meanwhile starts once this one is over.
        clearMemory();
        forgetLoginInfo();
        settings_->saveAutoLoginEnabledToDB(false);
    } else {
        TLSetError(error, waitError);
    }
    loginMachine_.logoffEnded(*id, !waitError);
    return result;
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
    const auto id = loginMachine_.askLogoff();
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, id] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        m->continueLogoff(id, &error);
        m->raise([error](TLChatManagerDelegate& d) { d.didLogoffWithError(error); });
    });
}

void TLChatManager::asyncLogoffWithCompletion(LoginCompletion completion, QueueOpt queue) {
    const auto id = loginMachine_.askLogoff();
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, id, completion, queue] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        m->continueLogoff(id, &error);
        if (completion) onQueue(queue, [completion, error] { completion(std::nullopt, error); });
    });
}

void TLChatManager::handleLogoff() {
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

void TLChatManager::endSessionEndedByServer(const TLErrorPtr& why) {
    loginMachine_.end(why);
    clearMemory();
    forgetLoginInfo();
    settings_->saveAutoLoginEnabledToDB(false);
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
    // Only a session that is up ends: a login started since the refusal has a session of its
    // own, whose result decides.
    if (loginMachine_.state() != TLLoginMachine::State::LoggedIn) return;
    // A log-in waiting for the session to come back is answered with the refusal.
    endSessionEndedByServer(error);
    raise([error](TLChatManagerDelegate& d) { d.didLoseAuthorization(error); });
}
