#include "im/chat/TLChatManager.h"

#include <algorithm>
#include <utility>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatCryptor.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLGroupErrors.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/core/TLUsernameConverter.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLMessagePool.h"
#include "im/store/TLVideoMessageBody.h"
#include "platform/foundation/Log.h"

namespace dispatch = platform::dispatch;
using Json = nlohmann::ordered_json;

namespace {

// The facade's view of the chat manager.
class TalvanePort : public TalvaneChatManagerPort {
  public:
    explicit TalvanePort(std::weak_ptr<TLChatManager> manager) : manager_(std::move(manager)) {}
    Json loadLastLoginInfo() override {
        auto m = manager_.lock();
        auto info = m ? m->loadLastLoginInfo() : std::nullopt;
        return info && info->is_object() ? *info : Json::object();
    }
    bool isAutoLoginEnabled() override {
        auto m = manager_.lock();
        return m && m->isAutoLoginEnabled();
    }
    void asyncLoginWithUsername(const std::string& username, const std::string& password) override {
        if (auto m = manager_.lock()) m->asyncLoginWithUsername(username, password);
    }
    void loadAllConversations() override {
        if (auto m = manager_.lock()) m->loadAllConversations();
    }
    void _clearMemoryInfo() override {
        if (auto m = manager_.lock()) m->_clearMemoryInfo();
    }

  private:
    std::weak_ptr<TLChatManager> manager_;
};

// The login's group steps run on the chat manager's own group operations.
class OwnGroupService : public TLChatGroupService {
  public:
    explicit OwnGroupService(std::weak_ptr<TLChatManager> manager) : manager_(std::move(manager)) {}
    void asyncFetchMyGroupsList(uint64_t sessionTicket, FetchCompletion completion) override {
        auto m = manager_.lock();
        if (!m) {
            return TLChatGroupService::asyncFetchMyGroupsList(sessionTicket, std::move(completion));
        }
        m->asyncFetchGroupsOfLogin(sessionTicket, std::move(completion));
    }
    void sendInvitationGroupBuffer() override {
        if (auto m = manager_.lock()) m->sendInvitationGroupBuffer();
    }
    void asyncFetchBuddyList() override {
        if (auto m = manager_.lock()) m->asyncFetchBuddyList();
    }

  private:
    std::weak_ptr<TLChatManager> manager_;
};

}  // namespace

std::shared_ptr<TLChatManager> TLChatManager::sharedInstance() {
    static std::mutex lock;
    static std::shared_ptr<TLChatManager> instance;
    std::lock_guard guard(lock);
    if (!instance) instance = create({});
    return instance;
}

std::shared_ptr<TLChatManager> TLChatManager::create(Environment environment) {
    auto manager = std::make_shared<TLChatManager>(Key{}, std::move(environment));
    manager->init();
    return manager;
}

TLChatManager::TLChatManager(Key, Environment environment)
    : env_(std::move(environment)),
      delegates_(std::make_shared<TLChatManagerDelegates>()),
      semaphoreTracker_(std::make_shared<TLSemaphoreTracker>()),
      chatQueue_(dispatch::Queue::serial("chat_queue")),
      // Serial: it runs the send pipeline, which never waits on it.
      sendMessageQueue_(dispatch::Queue::serial("sendMessageQueue")) {
    if (!env_.session)
        env_.session = std::make_shared<TLXMPPManagerSession>(XMPPManager::sharedInstance());
    if (!env_.push) {
        // Bound lazily: a push manager set later (setPushManager) takes part too.
        env_.push = std::make_shared<TLPushManagerService>([this] { return pushManager(); });
    }
    if (!env_.network) env_.network = TLDeviceManagerNetworkService::sharedInstance();
    if (!env_.buddies)
        env_.buddies = std::make_shared<TLXMPPManagerBuddySession>(XMPPManager::sharedInstance());
    if (!env_.updateToken) {
        env_.updateToken = [](std::stop_token stop, TLErrorPtr* error) {
            return TLSDKInfoCenter::sharedInstance().updateTokenWaitingOnTheClock(error,
                                                                                  std::move(stop));
        };
    }
    if (!env_.appkey) {
        env_.appkey = [] {
            auto config = TLSDKInfoCenter::sharedInstance().configInfo();
            return config ? config->appkey() : std::nullopt;
        };
    }
    converter_ = std::make_shared<TLUsernameConverter>();
    chatCryptor_ = std::make_shared<TLChatCryptor>();
    setupCommandProcessors();
}

void TLChatManager::setupCommandProcessors() {
    commandProcessors_ = {std::make_shared<LBSCommandProcessor>(),
                          std::make_shared<GroupCommandProcessor>()};
}

void TLChatManager::setSemaphoreTracker(std::shared_ptr<TLSemaphoreTracker> tracker) {
    if (tracker) semaphoreTracker_ = std::move(tracker);
}

std::optional<std::string> TLChatManager::nickForAccount(const std::string& account,
                                                         const std::string& groupId) const {
    std::lock_guard lock(groupListLock_);
    for (const auto& group : groupList_) {
        if (!group || group->groupId() != groupId) continue;
        auto occupant = group->occupantWithUsername(account);
        return occupant ? occupant->nickname : std::nullopt;
    }
    return std::nullopt;
}

void TLChatManager::init() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    if (!env_.groups) env_.groups = std::make_shared<OwnGroupService>(weak);
    setUpRooms();
    auto push = env_.push;
    TLChatManagerSettings::Environment settingsEnv;
    settingsEnv.isLoggedIn = [weak] {
        auto m = weak.lock();
        return m && m->isLoggedIn();
    };
    settingsEnv.updatePushNickname = [weak, push](const std::string& nickname,
                                                  std::function<void(const TLErrorPtr&)> done) {
        auto m = weak.lock();
        if (!m) return;
        // The request is the session's of now; its answer reaches only settings still there.
        std::weak_ptr<TLChatManagerSettings> settings = m->settings_;
        push->updatePushNickname(nickname, m->env_.session->sessionScope(),
                                 [settings, done = std::move(done)](const TLErrorPtr& error) {
                                     if (auto alive = settings.lock()) done(error);
                                 });
    };
    settings_ = std::make_shared<TLChatManagerSettings>(std::move(settingsEnv));

    TLChatSerializer::Environment serializerEnv;
    serializerEnv.usernameConverter = converter_;
    serializerEnv.chatCryptor = [weak]() -> std::shared_ptr<ITLChatCryptor> {
        auto m = weak.lock();
        return m ? m->chatCryptor() : nullptr;
    };
    serializerEnv.nickForAccount = [weak](
                                       const std::string& account,
                                       const std::string& groupId) -> std::optional<std::string> {
        auto m = weak.lock();
        return m ? m->nickForAccount(account, groupId) : std::nullopt;
    };
    serializer_ = std::make_shared<TLChatSerializer>(std::move(serializerEnv));

    // Records of the store learn the account and their delegate from here.
    TLConversationInternal::setAccountNameProvider(&TLChatManager::accountName);
    TLMessage::setLoginUserNameProvider(&TLChatManager::accountName);
    TLConversationInternal::setDefaultDelegate(shared_from_this());
    TLSDKInfoCenter::sharedInstance().setLoginInfoStore(TLLoginInfoStore{
        [] {
            auto info = TLDBManager::sharedInstance()->loadConfigInfo();
            return info ? *info : Json::object();
        },
        [](const Json& info) { TLDBManager::sharedInstance()->saveLoginInfo(info); }});

    loadSettingOptionsFromDB();
    registerNotifications();
    offlineBuffer_ = std::make_shared<TLOfflineMessageBuffer>(delegates_);
    sendBuffer_ = std::make_shared<TLMessageSendBuffer>(env_.network);
    sendBuffer_->activeWithChatManager(*this);
}

TLChatManager::~TLChatManager() {
    semaphoreTracker_->removeAll();
    // The store the token refresh saves into goes with the manager that installed it: a refresh
    // after it (a later manager, another test of the process) finds none rather than its store.
    TLSDKInfoCenter::sharedInstance().setLoginInfoStore({});
    if (env_.network) env_.network->setListener(nullptr);
}

std::shared_ptr<TalvaneChatManagerPort> TLChatManager::talvanePort() {
    return std::make_shared<TalvanePort>(weak_from_this());
}

// ---- delegates and registration ----

void TLChatManager::addDelegate(const std::shared_ptr<TLChatManagerDelegate>& delegate,
                                QueueOpt queue) {
    delegates_->addDelegate(delegate, std::move(queue));
}

void TLChatManager::removeDelegate(const TLChatManagerDelegate* delegate) {
    delegates_->removeDelegate(delegate);
}

void TLChatManager::registerNotifications() {
    unregisterNotifications();
    env_.session->addDelegate(shared_from_this(), chatQueue_);
    // What the session says about the rooms reaches their machine on its own queue, in order.
    env_.session->addDelegate(roomsListener_, rooms_->queue());
    registerDeviceNotifications();
    pushManager()->addDelegate(shared_from_this(), dispatch::Queue::main());
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    auto queue = chatQueue_;
    env_.network->setListener([weak, queue](TLConnectionType now, TLConnectionType before) {
        queue.async([weak, now, before] {
            if (auto m = weak.lock()) m->didConnectionChanged(now, before);
        });
    });
}

void TLChatManager::unregisterNotifications() {
    env_.session->removeDelegate(this);
    env_.session->removeDelegate(roomsListener_.get());
    unregisterDeviceNotifications();
    // A chat manager being destroyed has no owner left to name; the push manager drops its
    // registration by itself.
    if (auto self = weak_from_this().lock()) pushManager()->removeDelegate(self);
    env_.network->setListener(nullptr);
}

std::string TLChatManager::accountName() {
    return TLSDKInfoCenter::sharedInstance().loginInfo().string(kTLLoginInfoUsername).value_or("");
}

std::shared_ptr<ITLChatCryptor> TLChatManager::chatCryptor() const {
    std::lock_guard lock(cryptorLock_);
    return chatCryptor_;
}

void TLChatManager::setChatCryptor(std::shared_ptr<ITLChatCryptor> cryptor) {
    // Without a cipher enciphered messages could be neither sent nor read: keep the default.
    if (!cryptor) cryptor = std::make_shared<TLChatCryptor>();
    std::lock_guard lock(cryptorLock_);
    chatCryptor_ = std::move(cryptor);
}

TLGroupList TLChatManager::groupList() const {
    std::string account;
    uint64_t read = 0;
    {
        std::lock_guard lock(groupListLock_);
        if (groupListState_ == GroupListState::NotRead) {
            // Until a login sets the list (the conversation list is shown before the login
            // ends) the stored groups stand in, read once on the store's queue. Once a login has
            // set the list, an empty list is the account's answer.
            account = TLGroupContext::loginUsername();
            if (!account.empty()) {
                groupListState_ = GroupListState::Reading;
                read = ++groupListReads_;
            }
        }
    }
    // Queued after the lock is let go: the read is numbered, and only the latest one counts.
    if (read != 0) {
        std::weak_ptr<const TLChatManager> weak = weak_from_this();
        queueStoreWork([weak, account, read](TLDBManager& db) {
            auto stored = db.loadGroupsForAccount(account);
            auto m = std::const_pointer_cast<TLChatManager>(weak.lock());
            if (!m) return;
            TLGroupList copy;
            {
                std::lock_guard lock(m->groupListLock_);
                // A login set the list meanwhile, or a later log-in reads it again (perhaps for
                // another account): that holds.
                if (m->groupListState_ != GroupListState::Reading || m->groupListReads_ != read)
                    return;
                m->groupListState_ = GroupListState::Known;
                m->groupListAccount_ = account;
                if (!stored || stored->empty()) return;
                m->groupList_ = *stored;
                m->publishGroupsLocked();
                copy = m->groupList_;
            }
            m->raise([copy](TLChatManagerDelegate& d) { d.didUpdateGroupList(copy, nullptr); });
        });
    }
    std::lock_guard lock(publishedGroupsLock_);
    return *publishedGroups_;
}

void TLChatManager::publishGroupsLocked() {
    auto copy = std::make_shared<const TLGroupList>(groupList_);
    std::shared_ptr<const TLGroupList> previous;
    {
        std::lock_guard lock(publishedGroupsLock_);
        previous = std::exchange(publishedGroups_, std::move(copy));
    }
    // A record that only the list published before held lets its room go, on the stream's module
    // queue: not here, under the group list's lock, which the window takes.
    const bool lastHeld =
        previous.use_count() == 1 && std::any_of(previous->begin(), previous->end(),
                                                 [](const auto& g) { return g.use_count() == 1; });
    if (lastHeld) dispatch::Queue::global().async([previous = std::move(previous)] {});
}

void TLChatManager::queueStoreWork(std::function<void(TLDBManager&)> work) {
    auto db = TLDBManager::sharedInstance();
    db->queue().async([db, work = std::move(work)] { work(*db); });
}

// ---- clearing a session ----

void TLChatManager::_clearLoginInfo() {
    _clearMemoryInfo();
    forgetLoginInfo();
}

void TLChatManager::forgetLoginInfo() {
    TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
    TLDBManager::sharedInstance()->clearLoginInfo();
}

void TLChatManager::endSessionWaits() {
    auto ended = std::make_shared<TLResponseDictionary>(
        TLResponseDictionary{{kTLResponseErrorKey, TLGroupErrors::connectionLost()}});
    for (const char* action :
         {kFetchPublicGroupsAction, kFetchBuddyListAction, kFetchBlockedListAction}) {
        semaphoreTracker_->interrupt(action, ended);
    }
}

void TLChatManager::_clearMemoryInfo() {
    // The session's memory goes without a log-off (the application's end, the server's): an
    // attempt under way ends, and nothing logs in again.
    loginMachine_.end();
    clearMemory();
}

void TLChatManager::clearMemory() {
    // The sessions begun so far end; one a log-in begins meanwhile is not this clearing's.
    const uint64_t roomsSession = roomsSession_.load();
    endSessionWaits();
    // Received messages still waiting for their batch are stored for the account first. What
    // could not be stored comes with the next log-in: the session's re-check of the store ends.
    const auto flush = [this] {
        flushReceivedMessages();
        storeRecheck_.reset();
    };
    if (chatQueue_.isCurrent()) {
        flush();
    } else {
        chatQueue_.sync(flush);
    }
    failAllSends(TLErrors::sendNetworkFailure());
    changeAllDeliveringMessageToFailed();
    sendBuffer_->clearAllBuffer();
    sendMessageInGroupBuffer();
    {
        // What a removal's store work finds later belongs to no conversation of the next session.
        std::lock_guard lock(listLock_);
        listed_.clear();
        known_.clear();
        listedAccount_.clear();
        listClosed_ = true;
        publishLocked();
    }
    TLGroupList ended;
    {
        // The session's groups stop answering for the chat manager.
        std::lock_guard lock(groupListLock_);
        for (const auto& g : groupList_)
            if (g) g->internal()->setDelegate(nullptr);
        ended.swap(groupList_);
        // The records the list no longer held (dropped, or being entered) end too.
        for (auto& [id, g] : sessionGroups_) {
            if (!g || std::find(ended.begin(), ended.end(), g) != ended.end()) continue;
            g->internal()->setDelegate(nullptr);
            ended.push_back(g);
        }
        sessionGroups_.clear();
        leavesReported_.clear();
        groupListSession_ = 0;
        groupListAccount_.clear();
        groupsAdded_.clear();
        publishGroupsLocked();
        groupListState_ = GroupListState::Cleared;
    }
    // And leave the stream, on its module queue: not under the list's lock, which the window takes.
    for (const auto& g : ended)
        if (g) g->internal()->unregisterNotifications();
    ended.clear();
    {
        // What could not be stored stays missing in the store, after the newest stored message
        // of its group: the next login's joins ask from there.
        std::lock_guard lock(groupsAwaitingHistoryLock_);
        groupsAwaitingHistory_.clear();
    }
    hasFetchedGroupList_.store(false);
    // The session's connections start nothing more: a log-in's fetch not begun yet finds none,
    // and the fetches under way end.
    rooms_->endSession(roomsSession);
    clearGroupRequests();
    clearBuddyMemory();
    offlineBuffer_->resetOfflineMessageBuffer();
    TLDBManager::sharedInstance()->clearDBContext();
}

void TLChatManager::changeAllDeliveringMessageToFailed() {
    TLMessageList changed;
    for (const auto& message : TLMessagePool::allCachedMessages()) {
        if (message && message->changeMessageStatusToFailed()) changed.push_back(message);
    }
    if (!changed.empty()) saveMessages(changed);
    TLMessagePool::clearPool();
}

size_t TLChatManager::groupMessageBufferCount() const {
    std::lock_guard lock(groupMessageBufferLock_);
    return groupMessageBuffer_.size();
}

void TLChatManager::sendMessageInGroupBuffer() {
    // The buffer is filled on "chat_queue"; replaying it there keeps the two apart.
    if (chatQueue_.isCurrent()) {
        replayGroupBuffer();
    } else {
        chatQueue_.sync([this] { replayGroupBuffer(); });
    }
}

void TLChatManager::replayGroupBuffer() {
    std::vector<std::shared_ptr<XMPPChatdata>> replay;
    {
        std::lock_guard lock(groupMessageBufferLock_);
        replay.swap(groupMessageBuffer_);
    }
    // Before the group list is known the records would only go back into the buffer; they are
    // dropped instead (a session being cleared).
    if (!hasFetchedGroupList_.load()) return;
    for (const auto& chat : replay) handleReceiveMessage(chat);
}

void TLChatManager::saveMessageDownloadStatus(const std::shared_ptr<TLMessage>& message,
                                              bool fullDownload,
                                              TLAttachmentDownloadStatus status) {
    if (!message) return;
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage: {
                auto image = std::static_pointer_cast<TLImageMessageBody>(body);
                if (fullDownload) {
                    image->setAttachmentDownloadStatus(status);
                } else {
                    image->setThumbnailDownloadStatus(status);
                }
                break;
            }
            case TLMessageBodyTypeVideo: {
                auto video = std::static_pointer_cast<TLVideoMessageBody>(body);
                if (fullDownload) {
                    video->setAttachmentDownloadStatus(status);
                } else {
                    video->setThumbnailDownloadStatus(status);
                }
                break;
            }
            case TLMessageBodyTypeVoice:
            case TLMessageBodyTypeFile:
                std::static_pointer_cast<ITLFileMessageBody>(body)->setAttachmentDownloadStatus(
                    status);
                break;
            default:
                break;
        }
    }
    // A message removed meanwhile stays removed.
    TLDBManager::sharedInstance()->saveStoredMessages({message}, accountName());
}

bool TLChatManager::_validateAppkey(const std::optional<std::string>& appkey) {
    if (!appkey || appkey->empty()) return false;
    return std::count(appkey->begin(), appkey->end(), '#') == 1;
}

// ---- session callbacks ----

void TLChatManager::xmppDidReceiveMessage(XMPPManager&, const std::shared_ptr<XMPPChatdata>& chat) {
    handleReceiveMessage(chat);
}

void TLChatManager::xmppDidMessageSendSuccess(XMPPManager&,
                                              const std::shared_ptr<XMPPReceiptResp>& receipt) {
    if (receipt) handleMessageSendSuccess(*receipt);
}

void TLChatManager::xmppDidMessageSendFailure(XMPPManager&,
                                              const platform::xmpp::ElementPtr& message) {
    if (!message) return;
    auto from = platform::xmpp::Jid::parse(message->attributeOr("from"));
    auto error = XMPPManager::errorWithXMPPMessage(message);
    handleMessageSendFailure(message->attributeOr("id"), from ? from->bare() : std::string(),
                             error ? error : TLErrors::sendTimeout());
}

void TLChatManager::xmppDidReceiveHasReadResponse(XMPPManager&,
                                                  const std::shared_ptr<XMPPReceiptResp>& receipt) {
    if (receipt) handleReceiveHasReadResponse(*receipt);
}

void TLChatManager::xmppDidReceiveHasDeliveredResponse(
    XMPPManager&, const std::shared_ptr<XMPPReceiptResp>& receipt) {
    if (receipt) handleReceiveHasDeliveredResponse(*receipt);
}

void TLChatManager::xmppDidRegisterNewJidWithInfo(XMPPManager&, const Json& info,
                                                  const TLErrorPtr& error) {
    handleRegisterResult(info, error);
}

void TLChatManager::xmppDidAnswerLoginAttempt(XMPPManager&, uint64_t ticket, const Json& info,
                                              const TLErrorPtr& error, bool forNow,
                                              const std::optional<XMPPSessionScope>& work) {
    answerLoginAttempt(ticket, info, error, forNow, work);
}

void TLChatManager::answerLoginAttempt(uint64_t ticket, const Json& info, const TLErrorPtr& error,
                                       bool forNow, const std::optional<XMPPSessionScope>& work) {
    // Taken first: the log-in's fetch of the groups, which its answer lets start, is on it.
    if (!error) rooms_->connectionUp(ticket, work);
    handleLoginResult(ticket, info, error, forNow);
}

// ---- reconnection and network ----

void TLChatManager::handleWillReconnect() {
    offlineBuffer_->resetOfflineMessageBuffer();
    raise([](TLChatManagerDelegate& d) { d.willAutoReconnect(); });
}

void TLChatManager::handleDidReconnect(uint64_t ticket,
                                       const std::optional<XMPPSessionScope>& work) {
    // The connection's rooms are the machine's, which takes this event only for its session and
    // only for a connection newer than the one it is on, in one step. A session whose log-in got
    // in and is still being finished has its fetch of the groups, not yet started, go on this
    // connection instead of the one the log-in got in on.
    rooms_->connectionUp(ticket, work);
    if (!loginMachine_.isCurrentSession(ticket)) return;
    // A log-in of the account asked meanwhile takes this as its answer.
    loginMachine_.reconnected(ticket);
    // The new connection brings again what could not be stored.
    if (storeRecheck_) storeRecheck_->unstoredMessagesWaiting = false;
    auto account = accountName();
    auto db = TLDBManager::sharedInstance();
    auto stored = db->loadReceiptRespsForAccount(account);
    if (stored && !stored->empty()) {
        for (const auto& receipt : *stored) {
            if (receipt) sendAck(*receipt);
        }
        // Only the replies just sent go; one stored meanwhile waits for the next reconnection.
        db->removeSentReceiptResps(*stored, account);
    }
    raise([](TLChatManagerDelegate& d) { d.didAutoReconnectFinishedWithError(nullptr); });
}

void TLChatManager::didConnectionChanged(TLConnectionType now, TLConnectionType before) {
    TLConnectionState state =
        now == TLConnectionTypeNone ? TLConnectionDisconnected : TLConnectionConnected;
    raise([state](TLChatManagerDelegate& d) { d.didConnectionStateChanged(state); });
    // The network is back: a login that failed without it is tried at once.
    if (now != TLConnectionTypeNone && before == TLConnectionTypeNone) retryLoginNow();
}
