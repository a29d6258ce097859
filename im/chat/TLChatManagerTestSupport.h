#pragma once
// Test fixture of the chat manager: a temporary home and store, a known configuration, the
// virtual clock, and fakes for the session, the network, the push manager and the token request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoomRoughInfo.h"
#include "im/chat/TLChatManager.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/groups/TLGroupContext.h"
#include "im/store/TLChatText.h"
#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessagePool.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/testing/ClockGate.h"
#include "platform/dispatch/testing/StoreChecks.h"
#include "platform/foundation/Ascii.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace chattest {

// A call the test makes in place of a thread other than the window's, or to set up or check what
// the store holds: `allowedOnMain(manager_)->loginWithUsername(...)`,
// `ownStore()->loadMessage(...)`.
using platform::dispatch::testing::allowedOnMain;
inline auto ownStore() {
    return allowedOnMain(TLDBManager::sharedInstance());
}
// The store opened again, as after a restart.
inline void reopenStore() {
    platform::dispatch::storecheck::AllowedOnMain restart;
    TLDBManager::resetSharedInstance();
}

using Json = nlohmann::ordered_json;

// What a chat manager leaves in the process's shared state once it is gone (its providers, the
// login information, the store, the message pool), forgotten as a test's end does.
inline void forgetChatManagerState() {
    TLConversationInternal::setAccountNameProvider(nullptr);
    TLConversationInternal::setDefaultDelegate(nullptr);
    TLMessage::setLoginUserNameProvider(nullptr);
    TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
    platform::dispatch::storecheck::AllowedOnMain forget;
    TLDBManager::resetSharedInstance();
    TLMessagePool::clearPool();
}

// The XMPP session as the chat manager sees it. Results are posted to "chat_queue" the way the
// session manager reports them.
class FakeSession : public TLChatSession {
  public:
    std::weak_ptr<TLChatManager> manager;
    std::atomic<bool> connected{false};
    // Login: whether it starts, and the result it reports (null: success).
    std::atomic<bool> loginStarts{true};
    TLErrorPtr loginResult;
    std::atomic<bool> loginReports{true};
    // Report the login result before loginWithJid returns (an early reply).
    std::atomic<bool> reportInline{false};
    // Acknowledge each sent stanza before sendMessage returns.
    std::atomic<bool> autoAck{true};
    // Keep every stanza for after a reconnection, as when the connection just dropped.
    std::atomic<bool> queueEverything{false};
    std::atomic<bool> logoffConfirms{true};
    std::atomic<bool> registerReports{true};
    bool answersGroupFetch = true;  // under `mutex`
    std::vector<std::shared_ptr<XMPPGroupRoughInfo>> myGroups;
    int groupFetches = 0;
    // What each room's affiliation lists say of the account (by room address); a room not named
    // here counts the account as affiliated.
    std::map<std::string, XMPPRoomMembership> memberships;  // under `mutex`
    bool answersPublicFetch = true;  // under `mutex`
    std::vector<std::shared_ptr<XMPPGroupRoughInfo>> publicGroups;
    int publicFetches = 0;
    std::vector<std::string> notices;

    std::mutex mutex;
    std::vector<std::string> loginJids;
    std::vector<std::string> registeredJids;
    std::vector<std::shared_ptr<XMPPChatdata>> sent;
    std::vector<std::string> queued;     // ids kept for after a reconnection
    std::vector<std::string> cancelled;  // ids the chat manager gave up on
    std::vector<std::string> passedOn;   // ids their rooms passed on already: answered Delivered
    std::vector<XMPPReceiptResp> acks;
    std::vector<XMPPReceiptResp> delivered;
    std::vector<std::string> answered;  // "received" answers, as "to id"
    std::vector<std::string> forgotten;  // received chats left unanswered, as "to id"
    int logoffs = 0;
    std::atomic<int> renewals{0};
    uint64_t ticketsIssued = 0;
    uint64_t voidedThrough = 0;
    uint64_t sessionTicket = 0;
    int refusedTickets = 0;  // logins asked with a void ticket
    // The session's scope for its work outside the stream: endSession() closes it as the
    // session's end does, and it stays closed until beginSession() gives the next one its own.
    std::shared_ptr<platform::dispatch::Scope> sessionScope() const override {
        std::lock_guard lock(scopeMutex);
        return scope;
    }
    void endSession() { sessionScope()->close(); }
    void beginSession() {
        std::lock_guard lock(scopeMutex);
        scope = platform::dispatch::Scope::open();
    }
    mutable std::mutex scopeMutex;
    std::shared_ptr<platform::dispatch::Scope> scope = platform::dispatch::Scope::open();

    void addDelegate(const std::shared_ptr<XMPPDelegate>&, platform::dispatch::Queue) override {}
    void removeDelegate(const XMPPDelegate*) override {}

    // Tickets as the session keeps them: a log-off voids those taken before it, and a login
    // with a void one (or one older than the session's) does not start.
    uint64_t newLoginTicket() override {
        std::lock_guard lock(mutex);
        return ++ticketsIssued;
    }
    bool loginWithJid(const std::string& jid, const std::string& password, uint64_t ticket,
                      TLErrorPtr* error) override {
        {
            std::lock_guard lock(mutex);
            if (ticket <= voidedThrough || ticket < sessionTicket) {
                ++refusedTickets;
                if (error) *error = TLErrors::loginEnded();
                return false;
            }
            sessionTicket = ticket;
            loginJids.push_back(jid);
        }
        auto m = manager.lock();
        Json info = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
        info["password"] = password;
        // The session lower-cases the address it logs in with.
        info["jid"] = platform::foundation::asciiLower(jid);
        if (!loginStarts) {
            auto e = TLErrors::serverNotReachable();
            if (error) *error = e;
            if (m) {
                m->chatQueue().async(
                    [m, ticket, info, e] { m->handleLoginResult(ticket, info, e); });
            }
            return false;
        }
        if (!loginReports || !m) return true;
        TLErrorPtr result;
        {
            std::lock_guard lock(mutex);
            result = loginResult;
        }
        if (!result) connected = true;
        if (reportInline) {
            m->chatQueue().sync([&] {
                m->answerLoginAttempt(ticket, info, result, false, TLGroupContext::workScope());
            });
        } else {
            m->chatQueue().async([m, ticket, info, result] {
                // Its connection is what the group workers run on now.
                m->answerLoginAttempt(ticket, info, result, false, TLGroupContext::workScope());
            });
        }
        return true;
    }
    bool registerNewJid(const std::string& jid, const std::string&, TLErrorPtr*) override {
        {
            std::lock_guard lock(mutex);
            registeredJids.push_back(jid);
        }
        if (auto m = manager.lock(); m && registerReports) {
            m->chatQueue().async([m] { m->handleRegisterResult(Json::object(), nullptr); });
        }
        return true;
    }
    // The session of the latest ticket answers a log-in of its own account: up while connected,
    // on its way back otherwise (a test reports it back with handleDidReconnect).
    std::atomic<int> resumes{0};
    Resume resumeSession(uint64_t ticket) override {
        ++resumes;
        std::lock_guard lock(mutex);
        if (ticket == 0 || ticket != sessionTicket || ticket <= voidedThrough) return Resume::Over;
        return connected ? Resume::Up : Resume::Reconnecting;
    }
    void logoff() override {
        {
            std::lock_guard lock(mutex);
            ++logoffs;
            voidedThrough = ticketsIssued;
        }
        connected = false;
        auto m = manager.lock();
        if (m && logoffConfirms) {
            m->chatQueue().after(std::chrono::milliseconds(100), [m] { m->handleLogoff(); });
        }
    }
    bool isConnected() const override { return connected; }
    // Answers with `myGroups` unless `answersGroupFetch` is off.
    void fetchMyGroupsList(uint64_t request) override {
        std::vector<std::shared_ptr<XMPPGroupRoughInfo>> list;
        {
            std::lock_guard lock(mutex);
            ++groupFetches;
            if (!answersGroupFetch) return;
            list = myGroups;
        }
        if (auto m = manager.lock()) {
            m->chatQueue().async([m, list, request] { m->handleMyGroupsList(list, request); });
        }
    }
    // Answers from `memberships`.
    void fetchGroupMemberships(const std::vector<std::string>& rooms, uint64_t request) override {
        XMPPDelegateGroup::GroupMemberships found;
        {
            std::lock_guard lock(mutex);
            for (const auto& room : rooms) {
                auto it = memberships.find(room);
                found[room] = it == memberships.end() ? XMPPRoomMembership::Affiliated : it->second;
            }
        }
        if (auto m = manager.lock()) {
            m->chatQueue().async(
                [m, found, request] { m->handleGroupMemberships(found, request); });
        }
    }
    // Answers with `publicGroups` unless `answersPublicFetch` is off.
    void fetchAllPublicGroups() override {
        std::vector<std::shared_ptr<XMPPGroupRoughInfo>> list;
        {
            std::lock_guard lock(mutex);
            ++publicFetches;
            if (!answersPublicFetch) return;
            list = publicGroups;
        }
        if (auto m = manager.lock()) {
            m->chatQueue().async([m, list] { m->handlePublicGroups(list); });
        }
    }
    // The group notices sent, as "kind room person reason".
    void rejectInvitationForGroup(const std::string& room, const std::string& inviter,
                                  const std::string& reason) override {
        std::lock_guard lock(mutex);
        notices.push_back("rejectInvitation " + room + " " + inviter + " " + reason);
    }
    void rejectApplyJoinGroup(const std::string& room, const std::string&,
                              const std::string& applicant, const std::string& reason) override {
        std::lock_guard lock(mutex);
        notices.push_back("rejectApply " + room + " " + applicant + " " + reason);
    }
    void acceptApplyJoinGroup(const std::string& room, const std::string&,
                              const std::string& applicant, const std::string& reason) override {
        std::lock_guard lock(mutex);
        notices.push_back("acceptApply " + room + " " + applicant + " " + reason);
    }
    TLChatSendResult sendMessage(const std::shared_ptr<XMPPChatdata>& chat) override {
        {
            std::lock_guard lock(mutex);
            sent.push_back(chat);
        }
        if (chat->rawMessage().empty()) return TLChatSendResult::Refused;
        {
            std::lock_guard lock(mutex);
            if (std::find(passedOn.begin(), passedOn.end(), chat->chatId()) != passedOn.end())
                return TLChatSendResult::Delivered;
        }
        if (!connected || queueEverything) {
            std::lock_guard lock(mutex);
            queued.push_back(chat->chatId());
            return TLChatSendResult::Queued;
        }
        if (autoAck) {
            if (auto m = manager.lock()) {
                XMPPReceiptResp ack;
                ack.setChatId(chat->chatId());
                m->chatQueue().sync([&] { m->handleMessageSendSuccess(ack); });
            }
        }
        return TLChatSendResult::Sent;
    }
    void cancelMessages(const std::vector<std::string>& ids) override {
        std::lock_guard lock(mutex);
        cancelled.insert(cancelled.end(), ids.begin(), ids.end());
    }
    void sendAck(const XMPPReceiptResp& r) override {
        std::lock_guard lock(mutex);
        acks.push_back(r);
    }
    void sendDelivered(const XMPPReceiptResp& r) override {
        std::lock_guard lock(mutex);
        delivered.push_back(r);
    }
    void answerReceived(const std::string& to, const std::string& id) override {
        std::lock_guard lock(mutex);
        answered.push_back(to + " " + id);
    }
    void forgetReceived(const std::string& to, const std::string& id) override {
        std::lock_guard lock(mutex);
        forgotten.push_back(to + " " + id);
    }
    void renewConnection() override { ++renewals; }
    // Whether the server told its time, its clock being this computer's (set before use).
    std::atomic<bool> tellsItsTime{false};
    std::optional<int64_t> serverNowMilliseconds() const override {
        if (!tellsItsTime) return std::nullopt;
        return platform::dispatch::wallNowMilliseconds();
    }
    std::optional<int64_t> serverClockBehind() const override {
        return tellsItsTime ? std::optional<int64_t>(0) : std::nullopt;
    }
    size_t sentCount() {
        std::lock_guard lock(mutex);
        return sent.size();
    }
    size_t loginCount() {
        std::lock_guard lock(mutex);
        return loginJids.size();
    }
    // The ticket of the session's latest login.
    uint64_t currentTicket() {
        std::lock_guard lock(mutex);
        return sessionTicket;
    }
};

class FakeNetwork : public TLChatNetworkService {
  public:
    std::atomic<int32_t> type{TLConnectionTypeWIFI};
    TLConnectionType currentConnectionType() const override {
        return static_cast<TLConnectionType>(type.load());
    }
    void setListener(Listener) override {}
};

class FakePush : public TLChatPushService {
  public:
    std::atomic<int> unbinds{0};
    // The errors of the successive unbind requests (null: success).
    std::vector<TLErrorPtr> unbindResults;
    std::vector<std::pair<std::string, std::string>> unbindAccounts;
    std::mutex mutex;
    void asyncUnbindDevice(const std::string& username, const std::string& token,
                           UnbindCompletion completion) override {
        TLErrorPtr result;
        {
            std::lock_guard lock(mutex);
            int n = unbinds++;
            unbindAccounts.emplace_back(username, token);
            if (n < static_cast<int>(unbindResults.size())) result = unbindResults[n];
        }
        platform::dispatch::Queue::main().async([completion, result] { completion(result); });
    }
};

// Records every callback, in arrival order.
class Recorder : public TLChatManagerDelegate {
  public:
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<TLErrorPtr> loginErrors;
    std::vector<TLErrorPtr> sendErrors;
    TLMessageList received;
    std::vector<TLMessageList> offlineBatches;
    std::vector<std::shared_ptr<TLReceiptResp>> readReceipts;
    TLMessageList unsaved;
    std::vector<TLErrorPtr> saveErrors;

    void add(const std::string& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    size_t count(const std::string& e) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), e));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }

    void didLoginWithInfo(const std::optional<Json>&, const TLErrorPtr& error) override {
        std::lock_guard lock(mutex);
        events.push_back("login");
        loginErrors.push_back(error);
    }
    void didLogoffWithError(const TLErrorPtr&) override { add("logoff"); }
    void didLoginWaitWithoutAnswer() override { add("unanswered"); }
    void didLoginFromOtherDevice() override { add("otherDevice"); }
    void didRemovedFromServer() override { add("removed"); }
    void didLoseAuthorization(const TLErrorPtr&) override { add("lostAuthorization"); }
    void willSendMessage(const std::shared_ptr<TLMessage>&, const TLErrorPtr&) override {
        add("willSend");
    }
    void didSendMessage(const std::shared_ptr<TLMessage>&, const TLErrorPtr& error) override {
        std::lock_guard lock(mutex);
        events.push_back("didSend");
        sendErrors.push_back(error);
    }
    void didReceiveMessage(const std::shared_ptr<TLMessage>& m) override {
        std::lock_guard lock(mutex);
        events.push_back("receive");
        received.push_back(m);
    }
    void didFailToSaveMessages(const TLMessageList& messages, const TLErrorPtr& error) override {
        std::lock_guard lock(mutex);
        events.push_back("saveFailed");
        unsaved.insert(unsaved.end(), messages.begin(), messages.end());
        saveErrors.push_back(error);
    }
    void didUpdateConversationList(const TLConversationList&) override { add("list"); }
    void didUnreadMessagesCountChanged() override { add("unread"); }
    void willReceiveOfflineMessages() override { add("willOffline"); }
    void didFinishedReceiveOfflineMessages(const TLMessageList& batch) override {
        std::lock_guard lock(mutex);
        events.push_back("offline");
        offlineBatches.push_back(batch);
    }
    void didReceiveHasReadResponse(const std::shared_ptr<TLReceiptResp>& r) override {
        std::lock_guard lock(mutex);
        events.push_back("read");
        readReceipts.push_back(r);
    }
    void didReceiveHasDeliveredResponse(const std::shared_ptr<TLReceiptResp>&) override {
        add("delivered");
    }
    void didConnectionStateChanged(TLConnectionState s) override {
        add(s == TLConnectionConnected ? "network" : "noNetwork");
    }
    void didAutoReconnectFinishedWithError(const TLErrorPtr&) override { add("reconnected"); }
};

class ChatManagerTest : public ::testing::Test {
  public:
    static constexpr const char* kAppkey = "org#app";
    static constexpr const char* kChatDomain = "chat.example";
    static constexpr const char* kGroupDomain = "conf.example";
    static constexpr const char* kMe = "me";

    void SetUp() override {
        platform::dispatch::storecheck::AllowedOnMain setUp;
        appkey_ = std::string(kAppkey);
        tokenError_ = nullptr;
        tokenRequests_ = 0;
        downloads_.clear();
        clock_.emplace();
        home_.emplace();
        const auto res = home_->path() / "res";
        std::filesystem::create_directories(res);
        std::ofstream(res / "Info.json") << "{}";
        platform::foundation::Bundle bundle(res);
        auto config = std::make_shared<TLSDKConfigInfo>(bundle);
        config->setAppkey(std::string(kAppkey));
        config->setChatDomain(std::string(kChatDomain));
        config->setGroupDomain(std::string(kGroupDomain));
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        TLDBManager::resetSharedInstance();
        TLMessagePool::clearPool();

        session_ = std::make_shared<FakeSession>();
        network_ = std::make_shared<FakeNetwork>();
        push_ = std::make_shared<FakePush>();
        TLChatManager::Environment env;
        env.session = session_;
        env.network = network_;
        env.push = push_;
        env.appkey = [this]() -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            return appkey_;
        };
        env.updateToken = [this](std::stop_token stop, TLErrorPtr* error) -> std::optional<Json> {
            // Registered before the lock is taken: a stop asked already runs it here.
            std::stop_callback wake(stop, [this] {
                std::lock_guard lock(mutex_);
                tokenChanged_.notify_all();
            });
            std::unique_lock lock(mutex_);
            ++tokenRequests_;
            tokenChanged_.notify_all();
            // Held, it is a server that takes the request and says nothing, until the login's
            // end stops it.
            platform::dispatch::clock().waitUntil(
                lock, tokenChanged_, platform::dispatch::TimePoint::max(),
                [&] { return !tokenHeld_ || stop.stop_requested(); });
            if (stop.stop_requested()) {
                if (error) *error = TLError::errorWithCode(uint64_t{0}, std::string("cancelled"));
                return std::nullopt;
            }
            if (tokenError_) {
                if (error) *error = tokenError_;
                return std::nullopt;
            }
            return Json{{"access_token", "tok-" + std::to_string(tokenRequests_)}};
        };
        env.addMessageToDownloadQueue = [this](const std::shared_ptr<TLMessage>& m) {
            std::lock_guard lock(mutex_);
            downloads_.push_back(m);
        };
        adjust(env);
        manager_ = TLChatManager::create(std::move(env));
        session_->manager = manager_;
        recorder_ = std::make_shared<Recorder>();
        manager_->addDelegate(recorder_, std::nullopt);
    }

    // Lets a fixture change the chat manager's environment before the manager is made.
    virtual void adjust(TLChatManager::Environment&) {}

    void TearDown() override {
        settle();
        platform::dispatch::storecheck::AllowedOnMain tearDown;
        manager_.reset();
        forgetChatManagerState();
        home_.reset();
        clock_.reset();
    }

    void settle() { (*clock_)->settle(); }
    void advance(std::chrono::nanoseconds d) { (*clock_)->advance(d); }

    // Logs in "me" with a successful session; the group list is fetched afterwards.
    void login(const std::string& user = kMe) {
        TLErrorPtr error;
        auto info = allowedOnMain(manager_)->loginWithUsername(user, "secret", &error);
        ASSERT_TRUE(info) << (error ? error->description() : "");
        settle();
        ASSERT_TRUE(manager_->hasFetchedGroupList());
    }
    // Pretends an account is logged in, without the login road.
    void setAccount(const std::string& user = kMe) {
        TLSDKInfoCenter::sharedInstance().loginInfo().set("username", user);
    }

    // A one-to-one text stanza from `from` to me.
    static std::shared_ptr<XMPPChatdata> incoming(const std::string& from, const std::string& id,
                                                  const std::string& text = "hi",
                                                  bool offline = false,
                                                  const std::string& jsonFrom = "") {
        auto chat = std::make_shared<XMPPChatdata>();
        chat->setFromJid(std::string(kAppkey) + "_" + from + "@" + kChatDomain + "/phone");
        chat->setToJid(std::string(kAppkey) + "_" + kMe + "@" + kChatDomain);
        chat->setChatId(id);
        chat->setAnswerTo(chat->fromJid());
        chat->setTimestamp(1000);
        chat->setOfflineMessage(offline);
        Json body = {{"from", jsonFrom.empty() ? from : jsonFrom},
                     {"to", kMe},
                     {"bodies", Json::array({Json{{"type", "txt"}, {"msg", text}}})}};
        chat->setRawMessage(body.dump());
        return chat;
    }
    // A group stanza in `group` from the member with room nickname `nick`.
    static std::shared_ptr<XMPPChatdata> incomingGroup(const std::string& group,
                                                       const std::string& nick,
                                                       const std::string& id) {
        auto chat = std::make_shared<XMPPChatdata>();
        chat->setFromJid(std::string(kAppkey) + "_" + group + "@" + kGroupDomain + "/" + nick);
        chat->setToJid(std::string(kAppkey) + "_" + kMe + "@" + kChatDomain);
        chat->setChatId(id);
        chat->setIsGroup(true);
        chat->setAnonymousNick(nick);
        Json body = {{"from", nick},
                     {"to", group},
                     {"bodies", Json::array({Json{{"type", "txt"}, {"msg", "hello"}}})}};
        chat->setRawMessage(body.dump());
        return chat;
    }
    // Runs `work` as the session does, on "chat_queue" (which may run it on this thread).
    void onChatQueue(const std::function<void()>& work) {
        platform::dispatch::storecheck::AllowedOnMain session;
        manager_->chatQueue().sync(work);
    }
    // Delivers a stanza the way the session does: on "chat_queue".
    void receive(const std::shared_ptr<XMPPChatdata>& chat) {
        platform::dispatch::storecheck::AllowedOnMain session;
        manager_->chatQueue().sync([&] { manager_->handleReceiveMessage(chat); });
        // The batch it joined is stored by work queued behind it.
        manager_->chatQueue().sync([] {});
    }

    static std::shared_ptr<TLMessage> textTo(const std::string& to, const std::string& text) {
        return TLMessage::initWithReceiver(
            to, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text))});
    }

    std::optional<platform::dispatch::ScopedVirtualClock> clock_;
    std::optional<platform::foundation::ScopedTemporaryHome> home_;
    std::shared_ptr<FakeSession> session_;
    std::shared_ptr<FakeNetwork> network_;
    std::shared_ptr<FakePush> push_;
    std::shared_ptr<TLChatManager> manager_;
    std::shared_ptr<Recorder> recorder_;

    std::mutex mutex_;
    std::condition_variable tokenChanged_;
    std::optional<std::string> appkey_ = std::string(kAppkey);
    TLErrorPtr tokenError_;
    bool tokenHeld_ = false;
    int tokenRequests_ = 0;
    TLMessageList downloads_;
};

// The outcomes the delegates were told of each message sent: delivered or not, in order.
class SendOutcomes : public TLChatManagerDelegate {
  public:
    void didSendMessage(const std::shared_ptr<TLMessage>& m, const TLErrorPtr& error) override {
        std::lock_guard lock(mutex);
        told[m->messageId()].push_back(!error);
    }
    std::mutex mutex;
    std::map<std::string, std::vector<bool>> told;
};

// A queue held until a time of the clock, as storing a large hand-over keeps "chat_queue" busy.
using platform::dispatch::testing::ClockGate;
using platform::dispatch::testing::holdUntil;

}  // namespace chattest
