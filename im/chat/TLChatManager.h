#pragma once
// The chat manager: logs an account in and off, sends messages and waits for the server's
// acknowledgement, receives messages and receipts, and keeps the account's conversations. It
// listens to the XMPP session on "chat_queue" and reports to its delegates on their own queues.
//
// Operation groups live in their own sources: +Login, +Send, +Receive, +Conversation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/chat/HttpFileManagerProgress.h"
#include "im/chat/IChatManager.h"
#include "im/chat/ITLChatCryptor.h"
#include "im/chat/ITLCommandProcessor.h"
#include "im/chat/TLChatManagerDelegate.h"
#include "im/chat/TLChatManagerServices.h"
#include "im/chat/TLChatManagerSettings.h"
#include "im/chat/TLChatSerializer.h"
#include "im/chat/TLLoginMachine.h"
#include "im/chat/TLMessageBuffers.h"
#include "im/chat/TLPushManager.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/core/IUsernameConverter.h"
#include "im/core/TLSemaphoreTracker.h"
#include "im/core/Talvane.h"
#include "im/groups/TLGroupInternal.h"
#include "im/store/TLBuddy.h"
#include "im/store/TLBuddyGroup.h"
#include "im/store/TLConversation.h"
#include "im/store/TLReceipt.h"
#include "platform/dispatch/Semaphore.h"

class TLDBManager;
class TLGroup;

// The operations of the IChatManager interfaces are declared below with the rest of their group,
// without repeating `override` on each.
#if defined(__clang__)
#endif

class TLChatManager : public IChatManager,
                      public ITLChatProgressDelegate,
                      public TLPushManagerDelegate,
                      public XMPPDelegate,
                      public ConversationDelegate,
                      public TLGroupDelegate,
                      public std::enable_shared_from_this<TLChatManager> {
  public:
    // Waits and their limits.
    static constexpr const char* kLogoffAction = "logoff_action";
    static constexpr const char* kRegisterAction = "registerNewUser_action";
    static constexpr int64_t kLoginTimeoutSeconds = 180;
    static constexpr int64_t kLogoffTimeoutSeconds = 20;
    static constexpr int64_t kRegisterTimeoutSeconds = 20;
    static constexpr double kConnectionWaitSeconds = 60;
    static constexpr int64_t kAckTimeoutSeconds = 300;

    // Everything the chat manager uses of its neighbours; empty members take the defaults.
    struct Environment {
        std::shared_ptr<TLChatSession> session;         // the process's XMPP session manager
        std::shared_ptr<TLChatGroupService> groups;     // the chat manager's own
        std::shared_ptr<TLChatPushService> push;        // no push service
        std::shared_ptr<TLChatNetworkService> network;  // the device's network monitor
        std::shared_ptr<TLChatBuddySession> buddies;    // the process's XMPP session manager
        // The REST token request for the login information's user and password; it stops (and
        // answers) soon after `stop` is requested, which the log-in's deadline does too. Its
        // caller waits on the dispatch clock meanwhile.
        std::function<std::optional<nlohmann::ordered_json>(std::stop_token stop, TLErrorPtr*)>
            updateToken;
        // The configured application key ("org#app").
        std::function<std::optional<std::string>()> appkey;
        // Uploads the message's attachments before the stanza goes out.
        std::function<bool(const std::shared_ptr<TLMessage>&, const Progress&, TLErrorPtr*)>
            uploadMessage;
        // Queues the automatic download of a received message's files.
        std::function<void(const std::shared_ptr<TLMessage>&)> addMessageToDownloadQueue;
        // The device manager of the media operations: the process's one.
        std::function<std::shared_ptr<class TLDeviceManager>()> deviceManager;
    };

    // The process's chat manager, over the process's session.
    static std::shared_ptr<TLChatManager> sharedInstance();
    // A chat manager of its own (tests, tools): registered with its session and ready.
    static std::shared_ptr<TLChatManager> create(Environment environment);
    ~TLChatManager() override;
    TLChatManager(const TLChatManager&) = delete;
    TLChatManager& operator=(const TLChatManager&) = delete;

    // What the facade calls of the chat manager.
    std::shared_ptr<TalvaneChatManagerPort> talvanePort();

    // ---- base --------------------------------------------------------------------------------
    void addDelegate(const std::shared_ptr<TLChatManagerDelegate>& delegate,
                     QueueOpt queue) override;
    void removeDelegate(const TLChatManagerDelegate* delegate) override;
    const std::shared_ptr<TLChatManagerDelegates>& delegates() const { return delegates_; }
    TLSemaphoreTracker& semaphoreTracker() { return *semaphoreTracker_; }
    void registerNotifications();
    void unregisterNotifications();
    void _clearLoginInfo();
    // Also ends the login under way (or pending) and the waits for the session's answers (see
    // endSessionWaits).
    void _clearMemoryInfo();
    // The waits for answers of the session that ends (its memory is cleared, or a new login
    // replaces its stream) return at once with "connection lost": the answer can no longer come,
    // and a wait held to its time-out would hold its thread, and the process's end, with it.
    void endSessionWaits();
    void changeAllDeliveringMessageToFailed();
    // Replays the buffered group messages on "chat_queue" (inline when already there).
    void sendMessageInGroupBuffer();
    void saveMessageDownloadStatus(const std::shared_ptr<TLMessage>& message, bool fullDownload,
                                   TLAttachmentDownloadStatus status);
    static bool _validateAppkey(const std::optional<std::string>& appkey);
    const platform::dispatch::Queue& chatQueue() const { return chatQueue_; }
    const platform::dispatch::Queue& sendMessageQueue() const { return sendMessageQueue_; }
    const std::shared_ptr<TLMessageSendBuffer>& messageSendBuffer() const { return sendBuffer_; }
    const std::shared_ptr<TLOfflineMessageBuffer>& offlineMessageBuffer() const {
        return offlineBuffer_;
    }
    size_t groupMessageBufferCount() const;
    // The list as last published: it waits for nothing. Before the first login the account's
    // stored groups are read on the store's queue and published when read.
    TLGroupList groupList() const override;
    bool autoFetchBuddyList() const override { return autoFetchBuddyList_.load(); }
    void setAutoFetchBuddyList(bool v) override { autoFetchBuddyList_.store(v); }

    // ---- encryption, names, settings ---------------------------------------------------------
    std::shared_ptr<ITLChatCryptor> chatCryptor() const override;
    void setChatCryptor(std::shared_ptr<ITLChatCryptor> cryptor) override;
    const std::shared_ptr<IUsernameConverter>& usernameConverter() const { return converter_; }
    TLChatManagerSettings& settings() { return *settings_; }
    TLChatSerializer& serializer() { return *serializer_; }
    bool isAutoLoginEnabled() const override { return settings_->isAutoLoginEnabled(); }
    void setIsAutoLoginEnabled(bool v) override { settings_->setIsAutoLoginEnabled(v); }
    void enableDeliveryNotification() override { settings_->enableDeliveryNotification(); }
    void disableDeliveryNotification() override { settings_->disableDeliveryNotification(); }
    const std::vector<std::shared_ptr<ITLCommandProcessor>>& commandProcessors() const {
        return commandProcessors_;
    }

    // ---- the tracker, command processors, settings and wire format by name -------------------
    // Replaces the tracker the waits run on; set it before the manager is used (a null one is
    // ignored).
    void setSemaphoreTracker(std::shared_ptr<TLSemaphoreTracker> tracker);
    // The built-in processors: one LBSCommandProcessor, then one GroupCommandProcessor.
    void setupCommandProcessors();
    std::optional<std::string> nickname() const override { return settings_->nickname(); }
    void setNickname(const std::string& nickname) override { settings_->setNickname(nickname); }
    bool isAutoAcceptGroupInvitation() const { return settings_->isAutoAcceptGroupInvitation(); }
    void setIsAutoAcceptGroupInvitation(bool v) { settings_->setIsAutoAcceptGroupInvitation(v); }
    void loadSettingOptionsFromDB() { settings_->loadSettingOptionsFromDB(); }
    bool saveSettingOptionsToDB() { return settings_->saveSettingOptionsToDB(); }
    bool saveAutoLoginEnabledToDB(bool enabled) {
        return settings_->saveAutoLoginEnabledToDB(enabled);
    }
    std::shared_ptr<XMPPChatdata> serializeChat(const std::shared_ptr<TLMessage>& message) {
        return serializer_->serializeChat(message);
    }
    std::optional<std::string> messageToRawString(const std::shared_ptr<TLMessage>& message) {
        return serializer_->messageToRawString(message);
    }
    std::string fromInMessage(const std::shared_ptr<TLMessage>& message) {
        return serializer_->fromInMessage(message);
    }
    std::shared_ptr<TLMessage> deserializeChat(const XMPPChatdata& chat,
                                               const std::optional<TLStanzaOrigin>& origin = {},
                                               TLChatDecodeStatus* status = nullptr) {
        return serializer_->deserializeChat(chat, origin, status);
    }
    std::shared_ptr<TLMessage> chatdataToMessage(const XMPPChatdata& chat,
                                                 const std::optional<TLStanzaOrigin>& origin = {},
                                                 TLChatDecodeStatus* status = nullptr) {
        return serializer_->chatdataToMessage(chat, origin, status);
    }
    // The nickname the account has among the occupants of a listed group, or none.
    std::optional<std::string> nickForAccount(const std::string& account,
                                              const std::string& groupId) const;
    // As a progress object of its own sends and downloads the chat manager shows nothing.
    void setProgress(float, const std::shared_ptr<TLMessage>&) override {}
    void setProgress(float) override {}

    // ---- login (+Login) ----------------------------------------------------------------------
    std::optional<nlohmann::ordered_json> loginWithUsername(const std::string& username,
                                                            const std::string& password,
                                                            TLErrorPtr* error) override;
    void asyncLoginWithUsername(const std::string& username, const std::string& password) override;
    void asyncLoginWithUsername(const std::string& username, const std::string& password,
                                LoginCompletion completion, QueueOpt queue) override;
    std::optional<nlohmann::ordered_json> logoffWithError(TLErrorPtr* error) override;
    void asyncLogoff() override;
    void asyncLogoffWithCompletion(LoginCompletion completion, QueueOpt queue) override;
    bool registerNewAccount(const std::string& username, const std::string& password,
                            TLErrorPtr* error) override;
    void asyncRegisterNewAccount(const std::string& username, const std::string& password) override;
    void asyncRegisterNewAccount(const std::string& username, const std::string& password,
                                 RegisterCompletion completion, QueueOpt queue) override;
    // "username", "password" and "token" of the login information, or none unless all three.
    std::optional<nlohmann::ordered_json> loginInfo() const override;
    std::optional<nlohmann::ordered_json> loadLastLoginInfo() const override;
    bool isLoggedIn() const override { return loginMachine_.isLoggedIn(); }
    bool hasFetchedGroupList() const override { return hasFetchedGroupList_.load(); }
    // Failed attempts since the last login that got in (the automatic login's retries).
    int32_t retryLoginCount() const { return static_cast<int32_t>(loginMachine_.failures()); }
    // The login is one state machine (TLLoginMachine). A login that failed in the session for a
    // reason that can pass (no answer, a refused connection, a fault of the server or of the
    // network: 1003 or 1004, a refusal for now among them) is tried again by itself, after a pause
    // that doubles from kLoginRetryFirstDelay up to kLoginRetryLongestDelay, until one succeeds,
    // the account is refused, or a log-off or the memory's clearing ends it. So is a token request
    // that got no answer (none, none by kTokenRequestDeadline, or a fault of the service: 1003);
    // a refused one and a refused input are final. A retry that succeeds reports
    // didLoginWithInfo to the delegates; one that fails reports nothing. With automatic login on,
    // every session failure but a refused account is tried again after 10n + 5 seconds, and the
    // failure after the 16th retry reaches the delegates as 1011.
    static constexpr std::chrono::seconds kLoginRetryFirstDelay = TLLoginMachine::kFirstDelay;
    static constexpr std::chrono::seconds kLoginRetryLongestDelay = TLLoginMachine::kLongestDelay;
    // A token service or a session that has not answered a login by then is told to the
    // delegates (didLoginWaitWithoutAnswer), long before the attempt gives up.
    static constexpr std::chrono::seconds kLoginUnansweredNotice{3};
    // How long, on the dispatch clock, a log-in's token request is waited for.
    static constexpr std::chrono::seconds kTokenRequestDeadline{10};
    // Where an attempt's token request starts, where the rejoin of the rooms passes between two
    // rooms, and where a way into a room hands its end to the rooms' machine
    // (platform/dispatch/Point.h).
    static constexpr const char* kTokenRequestPoint = "chat.login.token-request";
    static constexpr const char* kRejoinNextRoomPoint = "chat.rejoin.next-room";
    static constexpr const char* kWayInEndPoint = "chat.rooms.way-in-end";
    // Where a log-in that got in sets the account's list.
    static constexpr const char* kLogInListPoint = "chat.login.list";
    bool isLoginRetryPending() const;
    // The network came back, or the agent asked (the list pulled down): a pending retry is tried
    // at once; an attempt whose chat server has not answered its connection connects anew; any
    // other attempt under way goes on (TLLoginMachine::askNow). Nothing counts toward the
    // back-off.
    void retryLoginNow();
    // The logged-in user name ("" when none): the account of every store operation.
    static std::string accountName();

    // Session login events (the XMPPDelegate callbacks forward here). A login's answer names the
    // session's ticket of its attempt: an answer for an attempt that is over changes nothing.
    // `forNow`: the server refused the account for now, and the login is tried again.
    void handleLoginResult(uint64_t ticket, const nlohmann::ordered_json& info,
                           const TLErrorPtr& error, bool forNow = false);
    // As handleLoginResult, for a login that got in on the connection of `work` (the session's
    // answer carries it): the log-in's fetch of the groups belongs to that connection.
    void answerLoginAttempt(uint64_t ticket, const nlohmann::ordered_json& info,
                            const TLErrorPtr& error, bool forNow,
                            const std::optional<XMPPSessionScope>& work);
    void handleRegisterResult(const nlohmann::ordered_json& info, const TLErrorPtr& error);
    void handleLogoff();
    void handleLoginFromOtherDevice();
    void handleRemovedFromServer();
    void handleLoseAuthorization(const TLErrorPtr& error);

    // ---- sending (+Send) ---------------------------------------------------------------------
    std::shared_ptr<TLMessage> sendMessage(const std::shared_ptr<TLMessage>& message,
                                           const Progress& progress, TLErrorPtr* error) override;
    std::shared_ptr<TLMessage> asyncSendMessage(const std::shared_ptr<TLMessage>& message,
                                                const Progress& progress) override;
    std::shared_ptr<TLMessage> asyncSendMessage(const std::shared_ptr<TLMessage>& message,
                                                const Progress& progress, Completion prepare,
                                                QueueOpt prepareQueue, Completion completion,
                                                QueueOpt completionQueue) override;
    std::shared_ptr<TLMessage> resendMessage(const std::shared_ptr<TLMessage>& message,
                                             const Progress& progress, TLErrorPtr* error) override;
    std::shared_ptr<TLMessage> asyncResendMessage(const std::shared_ptr<TLMessage>& message,
                                                  const Progress& progress) override;
    std::shared_ptr<TLMessage> asyncResendMessage(const std::shared_ptr<TLMessage>& message,
                                                  const Progress& progress, Completion prepare,
                                                  QueueOpt prepareQueue, Completion completion,
                                                  QueueOpt completionQueue) override;
    // Forwarding without an extension: the copy has none.
    std::shared_ptr<TLMessage> forwardMessage(const std::shared_ptr<TLMessage>& message,
                                              const std::string& to, bool isGroup,
                                              const Progress& progress, TLErrorPtr* error) override;
    std::shared_ptr<TLMessage> asyncForwardMessage(const std::shared_ptr<TLMessage>& message,
                                                   const std::string& to, bool isGroup,
                                                   const Progress& progress) override;
    std::shared_ptr<TLMessage> asyncForwardMessage(const std::shared_ptr<TLMessage>& message,
                                                   const std::string& to, bool isGroup,
                                                   const Progress& progress, Completion prepare,
                                                   QueueOpt prepareQueue, Completion completion,
                                                   QueueOpt completionQueue) override;
    std::shared_ptr<TLMessage> forwardMessage(const std::shared_ptr<TLMessage>& message,
                                              const nlohmann::ordered_json& ext,
                                              const std::string& to, bool isGroup,
                                              const Progress& progress, TLErrorPtr* error) override;
    std::shared_ptr<TLMessage> asyncForwardMessage(const std::shared_ptr<TLMessage>& message,
                                                   const nlohmann::ordered_json& ext,
                                                   const std::string& to, bool isGroup,
                                                   const Progress& progress) override;
    std::shared_ptr<TLMessage> asyncForwardMessage(const std::shared_ptr<TLMessage>& message,
                                                   const nlohmann::ordered_json& ext,
                                                   const std::string& to, bool isGroup,
                                                   const Progress& progress, Completion prepare,
                                                   QueueOpt prepareQueue, Completion completion,
                                                   QueueOpt completionQueue) override;

    std::shared_ptr<TLMessage> _preSendMessage(const std::shared_ptr<TLMessage>& message);
    bool _sendMessage(const std::shared_ptr<TLMessage>& message, const Progress& progress,
                      TLErrorPtr* error);
    std::shared_ptr<TLMessage> _preResendMessage(const std::shared_ptr<TLMessage>& message);
    std::shared_ptr<TLMessage> _preForwardMessage(const std::shared_ptr<TLMessage>& message);
    // Moves the message's files into the chatter's folder. A file that cannot be moved stays
    // where it is (and the message keeps pointing at it); the first such error is answered.
    TLErrorPtr _adjustMessageDirectoryForSendMessage(const std::shared_ptr<TLMessage>& message);
    std::shared_ptr<TLMessage> _duplicateMessageToBufferDir(
        const std::shared_ptr<TLMessage>& message);
    std::shared_ptr<ITLMessageBody> _duplicateMessageBodyToBufferDir(
        const std::shared_ptr<ITLMessageBody>& body);
    // The server acknowledged a sent message.
    void handleMessageSendSuccess(const XMPPReceiptResp& receipt);
    // The receiver's side refused the message with this id (an error reply from `fromJid`).
    void handleMessageSendFailure(const std::string& chatId, const std::string& fromJid,
                                  const TLErrorPtr& error);
    // The room (bare address) passed on a message with this id from the account's own occupant:
    // the account's group message with that id to that room's group has reached it. On
    // "chat_queue".
    void handleRoomPassedOnOwnMessage(const std::string& room, const std::string& chatId);
    // Sends handed over and waiting for their acknowledgement.
    size_t pendingAcknowledgements() const;
    // Sends given and not yet ended (any stage).
    size_t sendsInProgress() const { return sendsInProgress_.load(); }
    // Most sends waiting for their acknowledgement at once.
    static constexpr size_t kSendWindow = 256;

    // ---- receiving (+Receive) ----------------------------------------------------------------
    // On "chat_queue". Messages are stored in batches: those waiting on the queue together go
    // into one transaction (flushReceivedMessages), and are then reported one by one.
    void handleReceiveMessage(const std::shared_ptr<XMPPChatdata>& chat);
    void flushReceivedMessages();
    // Releases the server's copy of a received chat that is stored or will never be.
    void answerReceived(const XMPPChatdata& chat);
    static constexpr size_t kReceiveBatchLimit = 500;
    static constexpr std::chrono::seconds kStoreRecheckInterval{15};
    static constexpr int kStoreRecheckDoublings = 5;
    static bool didContainsCommandInMessage(const std::shared_ptr<TLMessage>& message);
    static bool needDownloadForMessage(const std::shared_ptr<TLMessage>& message);
    void sendHasDeliveredResponseForMessage(const std::shared_ptr<TLMessage>& message);
    void sendHasReadResponseForMessage(const std::shared_ptr<TLMessage>& message) override;
    void sendDelivered(const TLReceiptResp& receipt);
    void sendAck(const TLReceiptResp& receipt);
    void handleReceiveHasReadResponse(const XMPPReceiptResp& receipt);
    void handleReceiveHasDeliveredResponse(const XMPPReceiptResp& receipt);
    // Reconnection and network events. A reconnection names the session's ticket of the login it
    // belongs to; a reconnection of a session that is over changes nothing.
    void handleWillReconnect();
    // `work`: the scope of the connection that came back, which its rooms' pass belongs to
    // (none: the rooms are not entered).
    void handleDidReconnect(uint64_t ticket, const std::optional<XMPPSessionScope>& work);
    void didConnectionChanged(TLConnectionType now, TLConnectionType before);

    bool saveReceiptReq(const std::shared_ptr<TLReceiptReq>& r);
    uint64_t saveReceiptReqs(const std::vector<std::shared_ptr<TLReceiptReq>>& rs);
    bool removeReceiptReq(const std::shared_ptr<TLReceiptReq>& r);
    uint64_t removeReceiptReqs(const std::vector<std::shared_ptr<TLReceiptReq>>& rs);
    uint64_t removeReceiptReqs();
    std::shared_ptr<TLReceiptReq> loadReceiptReq(const std::string& messageId);
    std::vector<std::shared_ptr<TLReceiptReq>> loadReceiptReqs(
        const std::vector<std::string>& messageIds);
    std::vector<std::shared_ptr<TLReceiptReq>> loadReceiptReqs();
    bool saveReceiptResp(const std::shared_ptr<TLReceiptResp>& r);
    uint64_t saveReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& rs);
    bool removeReceiptResp(const std::shared_ptr<TLReceiptResp>& r);
    uint64_t removeReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& rs);
    uint64_t removeReceiptResps();
    std::shared_ptr<TLReceiptResp> loadReceiptResp(const std::string& messageId);
    std::vector<std::shared_ptr<TLReceiptResp>> loadReceiptResps(
        const std::vector<std::string>& messageIds);
    std::vector<std::shared_ptr<TLReceiptResp>> loadReceiptResps();

    // ---- groups (+Group) ----------------------------------------------------------------------
    // Synchronous operations block the caller for the worker's waits; errors go to the slot. The
    // group list and the account's stored groups change together, under groupListLock.
    std::shared_ptr<TLGroup> groupById(const std::string& groupId) const;
    // Forgets the group here and in the store and removes its conversation with its messages,
    // as the rooms' machine's step of the agent's leave in session `ticket` (none: the session
    // whose list holds the group now); `done` hears whether it left that session's list.
    void removeGroupById(const std::string& groupId, std::optional<uint64_t> ticket = std::nullopt,
                         std::function<void(bool)> done = nullptr);
    std::shared_ptr<TLGroup> fetchGroupInfo(const std::string& groupId, TLErrorPtr* error) override;
    // The caller tells a failed creation by the error; the record comes back in both cases.
    std::shared_ptr<TLGroup> createGroupWithSubject(const std::string& subject,
                                                    const std::string& description,
                                                    const std::vector<std::string>& invitees,
                                                    const std::string& welcomeMessage,
                                                    std::shared_ptr<TLGroupStyleSetting> setting,
                                                    const std::optional<std::string>& nickname,
                                                    bool isAnonymous, TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> createGroupWithSubject(const std::string& subject,
                                                    const std::string& description,
                                                    const std::vector<std::string>& invitees,
                                                    const std::string& welcomeMessage,
                                                    std::shared_ptr<TLGroupStyleSetting> setting,
                                                    TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> createAnonymousGroupWithSubject(
        const std::string& subject, const std::string& description,
        const std::string& welcomeMessage, const std::string& nickname,
        std::shared_ptr<TLGroupStyleSetting> setting, TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> createPrivateGroupWithSubject(const std::string& subject,
                                                           const std::string& description,
                                                           const std::vector<std::string>& invitees,
                                                           const std::string& welcomeMessage,
                                                           TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> createPublicGroupWithSubject(const std::string& subject,
                                                          const std::string& description,
                                                          const std::vector<std::string>& invitees,
                                                          const std::string& welcomeMessage,
                                                          TLErrorPtr* error) override;
    void asyncCreatePublicGroupWithSubject(const std::string& subject,
                                           const std::string& description,
                                           const std::vector<std::string>& invitees,
                                           const std::string& welcomeMessage,
                                           GroupCompletion completion, QueueOpt queue) override;
    std::shared_ptr<TLGroup> joinPublicGroup(const std::string& groupId,
                                             const std::optional<std::string>& nickname,
                                             TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> joinPublicGroup(const std::string& groupId,
                                             TLErrorPtr* error) override;
    void asyncJoinPublicGroup(const std::string& groupId, GroupCompletion completion,
                              QueueOpt queue) override;
    // `callDelegate`: the room's own leave report reaches the delegates (and removes the group
    // then); otherwise the group is forgotten here once the worker reports no error.
    std::shared_ptr<TLGroup> leaveGroup(const std::string& groupId, bool callDelegate,
                                        bool isDestroy, TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> leaveGroup(const std::string& groupId, TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> destroyGroup(const std::string& groupId, TLErrorPtr* error) override;
    void asyncLeaveGroup(const std::string& groupId, LeaveCompletion completion,
                         QueueOpt queue) override;
    // The account's groups from the service, asked on the session's connection of now (the
    // rooms' machine's fetch there, or the one under way): replaces the list and the stored
    // groups and enters every room not entered on that connection yet. The synchronous form is
    // for callers on threads of their own: it waits for the fetch's end.
    TLGroupList fetchMyGroupsList(TLErrorPtr* error) override;
    void asyncFetchMyGroupsList(GroupListCompletion completion, QueueOpt queue) override;
    // The fetch of the account's groups the log-in of session `ticket` starts (the rooms'
    // machine's first), completed on the main queue; 1003 when the connection it got in on is
    // gone already (the next one fetches the list).
    void asyncFetchGroupsOfLogin(uint64_t ticket, TLChatGroupService::FetchCompletion completion);
    // The one owner of the session's rooms (+Rooms).
    TLRoomsMachine& roomsMachine() { return *rooms_; }
    // The remaining delegate and completion forms (+GroupForms). A delegate form reports to the
    // callback its operation names: creating to groupDidCreateWithError, joining to
    // didJoinPublicGroup, the information to didFetchGroupInfo, the member and setting changes to
    // groupDidUpdateInfo, the account's groups to didUpdateGroupList. Leaving and destroying in
    // the delegate form have no callback of their own: the room's leave report reaches the
    // delegates as groupDidLeave.
    void asyncCreateGroupWithSubject(const std::string& subject, const std::string& description,
                                     const std::vector<std::string>& invitees,
                                     const std::string& welcomeMessage,
                                     std::shared_ptr<TLGroupStyleSetting> setting) override;
    void asyncCreateGroupWithSubject(const std::string& subject, const std::string& description,
                                     const std::vector<std::string>& invitees,
                                     const std::string& welcomeMessage,
                                     std::shared_ptr<TLGroupStyleSetting> setting,
                                     GroupCompletion completion, QueueOpt queue) override;
    void asyncCreateAnonymousGroupWithSubject(
        const std::string& subject, const std::string& description,
        const std::string& welcomeMessage, const std::string& nickname,
        std::shared_ptr<TLGroupStyleSetting> setting) override;
    void asyncCreateAnonymousGroupWithSubject(const std::string& subject,
                                              const std::string& description,
                                              const std::string& welcomeMessage,
                                              const std::string& nickname,
                                              std::shared_ptr<TLGroupStyleSetting> setting,
                                              GroupCompletion completion, QueueOpt queue) override;
    void asyncCreatePrivateGroupWithSubject(const std::string& subject,
                                            const std::string& description,
                                            const std::vector<std::string>& invitees,
                                            const std::string& welcomeMessage) override;
    void asyncCreatePrivateGroupWithSubject(const std::string& subject,
                                            const std::string& description,
                                            const std::vector<std::string>& invitees,
                                            const std::string& welcomeMessage,
                                            GroupCompletion completion, QueueOpt queue) override;
    void asyncCreatePublicGroupWithSubject(const std::string& subject,
                                           const std::string& description,
                                           const std::vector<std::string>& invitees,
                                           const std::string& welcomeMessage) override;
    // Joins under the given nickname (an anonymous group's).
    std::shared_ptr<TLGroup> joinAnonymousPublicGroup(const std::string& groupId,
                                                      const std::string& nickname,
                                                      TLErrorPtr* error) override;
    void asyncJoinPublicGroup(const std::string& groupId) override;
    void asyncJoinAnonymousPublicGroup(const std::string& groupId,
                                       const std::string& nickname) override;
    void asyncJoinAnonymousPublicGroup(const std::string& groupId, const std::string& nickname,
                                       GroupCompletion completion, QueueOpt queue) override;
    void asyncLeaveGroup(const std::string& groupId) override;
    void asyncDestroyGroup(const std::string& groupId) override;
    void asyncDestroyGroup(const std::string& groupId, LeaveCompletion completion,
                           QueueOpt queue) override;
    void asyncFetchGroupInfo(const std::string& groupId) override;
    void asyncFetchGroupInfo(const std::string& groupId, GroupCompletion completion,
                             QueueOpt queue) override;
    void asyncFetchMyGroupsList() override;
    // The account's groups are all private to it: the same fetch as fetchMyGroupsList.
    TLGroupList fetchAllPrivateGroups(TLErrorPtr* error) override;
    void asyncFetchAllPrivateGroups() override;
    void asyncFetchAllPrivateGroups(GroupListCompletion completion, QueueOpt queue) override;
    // The same fetches under their full names.
    TLGroupList fetchMyGroupsListWithError(TLErrorPtr* error) { return fetchMyGroupsList(error); }
    void asyncFetchMyGroupsListWithCompletion(GroupListCompletion completion, QueueOpt queue) {
        asyncFetchMyGroupsList(std::move(completion), std::move(queue));
    }
    TLGroupList fetchAllPrivateGroupsWithError(TLErrorPtr* error) {
        return fetchAllPrivateGroups(error);
    }
    void asyncFetchAllPrivateGroupsWithCompletion(GroupListCompletion completion, QueueOpt queue) {
        asyncFetchAllPrivateGroups(std::move(completion), std::move(queue));
    }
    // The nickname of the logged-in user in an anonymous group.
    std::string nickFromDelegateForAccount(const std::string& username, const std::string& groupId);
    static std::string generateNickForAccount(const std::string& username,
                                              const std::string& groupId);
    // TLGroupDelegate (the workers' threads).
    void groupDidLeaveWithReason(const std::shared_ptr<TLGroup>& group, int32_t reason) override;
    // From kJoinHistoryMargin before the group was last heard from, but not from more than
    // kJoinHistoryClearSlack before the agent last cleared the group's conversation (or first
    // joined it), on the server's clock, from the group's times kept on it (see
    // TLDBManager::GroupServerTimes): none when the group has none.
    std::optional<int64_t> groupJoinHistorySinceOnServer(
        const std::shared_ptr<TLGroup>& group) override;
    // Without such times: all the room keeps, except at the first join with nothing stored or
    // cleared, which notes where the group starts. That asks for nothing when the server's time
    // is known (its clock is noted), and otherwise for all the room keeps, which is taken as
    // where the group starts (its copies kept out by id, its stamps as the server's clock).
    bool groupJoinAsksForWhatTheRoomKeeps(const std::shared_ptr<TLGroup>& group) override;
    static constexpr std::chrono::seconds kJoinHistoryClearSlack{5};
    // A group the agent made: its later joins catch up from now.
    void noteGroupHistoryStart(const std::string& groupId);
    // A live message is taken as heard on the server's clock from its arrival, read through a
    // difference of clocks known to a second or so: a join asks from a little earlier, and the
    // store drops the copies of what it holds.
    static constexpr std::chrono::seconds kJoinHistoryMargin{60};
    // The session's list of the account's groups, in answer to the rooms' machine's question
    // `request`; then what the listed rooms' affiliation lists said of the account. The session
    // hands them, with a room's end of the account's membership and the invitations, to the
    // rooms' listener (+Rooms), which hears them on the machine's queue in the stream's order.
    void handleMyGroupsList(const GroupInfos& list, uint64_t request);
    void handleGroupMemberships(const GroupMemberships& found, uint64_t request);

    // ---- conversations (+Conversation) -------------------------------------------------------
    // One sequence decides every change of the list (see listLock_): none of these calls waits
    // for the store, and the reads answer from the list as last published.
    //
    // The listed conversation of the chatter; one listed under the other group flag answers a
    // record apart, not listed. Otherwise the chatter is listed (the conversation this session
    // knows, or a new one) and its row stored after the store work queued now; a new one takes
    // its unread count and newest message from the store then.
    std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter,
                                                           bool isGroup) override;
    // The listed conversation of the chatter, whatever its group flag, or null.
    std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter) override;
    TLConversationList conversations() const override;
    // Reads the account's stored conversations (waiting for the store) and merges them into the
    // list: a chatter keeps the conversation this session knows, and what was decided about a
    // chatter after the store was read holds. Answers the list.
    std::optional<TLConversationList> loadAllConversations() override;
    int64_t saveAllConversations() override;
    bool saveConversation(const std::shared_ptr<TLConversation>& conversation) override;
    int64_t saveConversations(const TLConversationList& conversations) override;
    // Without its messages (the chat list's delete, on the main thread) nothing waits for the
    // store: the conversation leaves the list at once; on the store's queue, after what is
    // queued there now (a slice of a clear), the messages the window was told of by the call
    // (TLDBManager::shownUpTo) are marked read and the row removed. A message stored after, or
    // stored but not told yet, stays unread, keeps the row and lists the chat again. True when
    // the chatter was listed. With its messages (a group's end, never on the main thread) the
    // messages are removed before the call returns, and the row after them unless the chatter
    // is listed again by then.
    bool removeConversationByChatter(const std::string& chatter, bool deleteMessages) override;
    // Leaving a chat that holds no message: the conversation leaves the list at once and its
    // stored row after the work queued on the store now, unless a message of the chatter is
    // stored by then (received meanwhile): the row stays, and the conversation is listed again
    // unless something about the chatter was decided since. Neither waits for the store. False
    // when the chatter is not listed or its conversation holds a message.
    bool removeEmptyConversationByChatter(const std::string& chatter);
    // As removeConversationByChatter for each, waiting for the store: one list update, one
    // unread update (only for conversations whose unread events are on). Answers the stored
    // rows removed, as removeConversationByChatter with its messages answers whether the row
    // went. Not on the main thread.
    uint64_t removeConversationsByChatters(const std::vector<std::string>& chatters,
                                           bool deleteMessages) override;
    // The store's counts, listed or not, kept in memory (TLDBManager::unreadTotalNow,
    // unreadCountNow).
    uint64_t totalUnreadMessagesCount() override;
    uint64_t unreadMessagesCountForConversation(const std::string& chatter) override;
    uint64_t unreadConversationsCount() const override;
    std::optional<TLMessageList> searchMessagesWithCriteria(const std::string& criteria) override;
    std::optional<TLMessageList> searchMessagesWithCriteria(const std::string& criteria,
                                                            const std::string& chatter) override;
    // Only receiving and sending make message rows: these save again messages that are stored
    // (a screen's mark, a played voice message), and leave out one removed meanwhile.
    bool saveMessage(const std::shared_ptr<TLMessage>& message) override;
    // The same after the store work queued now, without waiting for it (the window's saves: a
    // voice message played, the extension its row is given).
    void saveMessageLater(const std::shared_ptr<TLMessage>& message);
    int64_t saveMessages(const TLMessageList& messages) override;
    // Stores the message as given (append2Chat: into its chatter's conversation, listed).
    bool importMessage(const std::shared_ptr<TLMessage>& message, bool append2Chat) override;

    std::optional<TLConversationList> _loadAllConversations();
    bool _saveConversation(const std::shared_ptr<TLConversation>& conversation);
    // The stored rows of the listed conversations go (and, with the messages, their messages
    // first); the list stays as it is and no event is raised. The number of rows removed.
    uint64_t _removeAllConversationsWithoutMessagesDeletion();
    uint64_t _removeAllConversationsWithMessagesDeletion();
    uint64_t _totalUnreadMessagesCount() const;
    uint64_t _unreadMessagesCountForConversation(const std::string& chatter);

    // ConversationDelegate
    void didUnreadMessagesChanged() override;
    void didHideMessagesOf(const TLConversationInternal& removing) override;
    std::optional<int64_t> serverNowMilliseconds() override;

    // ---- XMPPDelegate ------------------------------------------------------------------------
    void xmppDidReceiveMessage(XMPPManager&, const std::shared_ptr<XMPPChatdata>& chat) override;
    void xmppDidMessageSendSuccess(XMPPManager&,
                                   const std::shared_ptr<XMPPReceiptResp>& receipt) override;
    void xmppDidMessageSendFailure(XMPPManager&,
                                   const platform::xmpp::ElementPtr& message) override;
    void xmppRoomDidPassOnOwnMessage(XMPPManager&, const std::string& room,
                                     const std::string& chatId) override;
    void xmppDidReceiveHasReadResponse(XMPPManager&,
                                       const std::shared_ptr<XMPPReceiptResp>& receipt) override;
    void xmppDidReceiveHasDeliveredResponse(
        XMPPManager&, const std::shared_ptr<XMPPReceiptResp>& receipt) override;
    void xmppDidRegisterNewJidWithInfo(XMPPManager&, const nlohmann::ordered_json& info,
                                       const TLErrorPtr& error) override;
    void xmppDidAnswerLoginAttempt(XMPPManager&, uint64_t ticket,
                                   const nlohmann::ordered_json& info, const TLErrorPtr& error,
                                   bool forNow,
                                   const std::optional<XMPPSessionScope>& work) override;
    void xmppDidLogoff() override { handleLogoff(); }
    // Only the session's own stream ends it: a late event of a replaced one changes nothing.
    void xmppDidLoginFromOtherDeviceInSession(uint64_t ticket) override {
        if (loginMachine_.ownsTicket(ticket)) handleLoginFromOtherDevice();
    }
    void xmppDidRemovedFromServerInSession(uint64_t ticket) override {
        if (loginMachine_.ownsTicket(ticket)) handleRemovedFromServer();
    }
    void xmppDidLoseAuthorization(XMPPManager&, uint64_t ticket, const TLErrorPtr& error) override {
        if (loginMachine_.isCurrentSession(ticket)) handleLoseAuthorization(error);
    }
    void xmppWillReconnect() override { handleWillReconnect(); }
    void xmppDidReconnectSession(uint64_t ticket, const XMPPSessionScope& work) override {
        handleDidReconnect(ticket, work);
    }

  private:
    struct Key {};

  public:
    TLChatManager(Key, Environment environment);

  private:
    void init();
    template <class F>
    void raise(F f) const {
        delegates_->invoke(std::move(f));
    }
    TLConversationList conversationsCopy() const;
    // The listed conversation of the chatter, or the conversation this session knows (or a new
    // one) listed now, its row stored for `account` after the store work queued now; `listed`
    // says whether this call listed it. A conversation listed while no account was named (a
    // log-off over, the next log-in not in yet) gets its row, and what the store holds of its
    // chatter, at the first call for an account.
    std::shared_ptr<TLConversation> listedOrNewConversation(const std::string& chatter,
                                                            bool isGroup,
                                                            const std::string& account,
                                                            bool* listed);
    // The list and the unread updates of removals that wait for the store (a group's end,
    // several chatters at once); the number of stored rows removed. `everyUnreadChange`: an
    // unread change is told whatever the conversation's switch for its events. With
    // `listOf`, nothing while the list is another account's.
    uint64_t removeListedNow(const std::vector<std::string>& chatters, bool deleteMessages,
                             bool everyUnreadChange,
                             const std::optional<std::string>& listOf = std::nullopt);
    // On the store's queue, after a removal's store work found rows it must leave: lists the
    // conversation again unless something about its chatter was decided after `decided`.
    void relistUnlessDecidedSince(const std::shared_ptr<TLConversation>& conversation,
                                  uint64_t decided);
    // Under listLock_.
    std::shared_ptr<TLConversation> listedLocked(const std::string& chatter) const;
    std::shared_ptr<TLConversation> knownOrNewLocked(const std::string& chatter, bool isGroup,
                                                     bool* made);
    // Lists the conversation unless it is; a decision about its chatter. Publish after.
    bool listLocked(const std::shared_ptr<TLConversation>& conversation);
    // Takes the chatter's conversations (both group flags) out of the list; the one taken, or
    // null. A decision when one was taken. Publish after.
    std::shared_ptr<TLConversation> unlistLocked(const std::string& chatter);
    uint64_t decideLocked(const std::string& chatter);
    // A chat whose row a removal deleted: its record goes with it (the next message makes a new
    // one, its switches as its new row says), unless something was decided about the chatter
    // after `decided`.
    void forgetUnlessDecidedSince(const std::shared_ptr<TLConversation>& conversation,
                                  uint64_t decided);
    void publishLocked();
    // Queues on the store's queue the storing of the conversation's row (unless the chatter has
    // one) and, for a conversation that has not taken the account's stored state (made now, or
    // made while no account was named), the reading of it.
    void queueStoredRow(const std::shared_ptr<TLConversation>& conversation,
                        const std::string& account, bool takeState);
    void raiseConversationListUpdate();
    // A login's ask (none for input that names nobody), and what follows it, or a log-off's, on
    // the thread that runs it.
    std::optional<TLLoginMachine::Ask> askLogin(const std::string& username,
                                                const std::string& password, uint64_t* id);
    std::optional<nlohmann::ordered_json> continueLogin(std::optional<TLLoginMachine::Ask> ask,
                                                        uint64_t id, const std::string& username,
                                                        const std::string& password,
                                                        TLErrorPtr* error);
    std::optional<nlohmann::ordered_json> continueLogoff(std::optional<uint64_t> id,
                                                         TLErrorPtr* error);
    // A log-in the session that is up answers (TLLoginMachine::Ask::InSession): at once when it
    // is connected, with its reconnection's outcome while it comes back by itself; one the
    // session manager has ended meanwhile is replaced by an attempt.
    std::optional<nlohmann::ordered_json> answerFromSession(uint64_t id,
                                                            const std::string& username,
                                                            const std::string& password,
                                                            TLErrorPtr* error);
    // Tells the delegates of a log-in still unanswered (`unanswered`) a few seconds from now.
    void noticeIfUnanswered(std::function<bool(const TLLoginMachine&)> unanswered);
    // Login steps: those of attempt `id` write only while it is current (TLLoginMachine::step).
    std::optional<nlohmann::ordered_json> runLoginAttempt(uint64_t id, const std::string& username,
                                                          const std::string& password,
                                                          TLErrorPtr* error);
    bool validateLoginInput(const std::string& username, TLErrorPtr* error);
    // Names the account in the login information (with its stored token when the store keeps
    // this very session), shows its stored chats and groups, then asks for a token when none is
    // stored. `forNow`: the token request got no answer, and the attempt is tried again.
    bool loginREST(uint64_t id, const std::string& username, const std::string& password,
                   TLErrorPtr* error, bool* forNow);
    // The token request of attempt `id`, stopped at the attempt's end or its deadline (`late`).
    std::optional<nlohmann::ordered_json> requestToken(uint64_t id, TLErrorPtr* error, bool* late);
    // Fills the list from the store for the logged-in account, unless it holds that account's
    // stored list already since the session's memory was last cleared.
    void loadConversationsOnce();
    // The account's stored groups stand in again (read on the store's queue) for a list that a
    // cleared session left empty, until the log-in sets the account's own.
    void readStoredGroupsAfterClearing();
    void bindDevice();
    // `forNow`: the session's failure can pass, and the attempt is tried again.
    bool loginXMPP(uint64_t id, const std::string& username, const std::string& password,
                   TLErrorPtr* error, bool* forNow);
    bool isLoginFailureForNow(const TLErrorPtr& error) const;
    // `ticket`: the session the log-in got in on.
    void loginSucceedWithUsername(const std::string& username, uint64_t ticket);

    void armLoginRetry(const TLLoginMachine::Retry& retry);
    // A retry's attempt `id`; its success is news for the delegates.
    void runLoginRetry(uint64_t id, const TLLoginMachine::Credentials& credentials);
    void unbindDevice(const std::string& username, const std::string& token, bool retry);
    // The session's memory, and the login information, go (_clearMemoryInfo and _clearLoginInfo
    // without ending the login: a log-off ends it itself).
    void clearMemory();
    void forgetLoginInfo();
    // The server ended the account's session (`why`: its refusal, if it refused it): login
    // information, settings and memory go, and the account is logged out.
    void endSessionEndedByServer(const TLErrorPtr& why = nullptr);
    // Send steps (the pipeline, on "sendMessageQueue").
    struct SendJob;
    // Where a send's row stands as it is given to the pipeline: written already, or queued on the
    // store by the window's call (`queued` is set once that store wrote it; read in a later step
    // of the store's queue), or neither. What is not written is written before it goes out.
    // `handingOver` is held from the call's prepare until its job reaches the send queue: the
    // login's resume leaves the message's row alone meanwhile, as the call sends it.
    struct SendRow {
        bool written = false;
        std::shared_ptr<std::atomic<bool>> queued;
        std::shared_ptr<void> handingOver;
        // The account the row is for (the sender the message was prepared with); none: the
        // session's when it is given to the pipeline.
        std::optional<std::string> account;
        // A resend: it changes the message's row and never writes it anew, so that a message
        // removed since (a delete, a clear, its group's end) stays removed and is not sent.
        bool resend = false;
    };
    void submitSend(const std::shared_ptr<TLMessage>& message, const Progress& progress,
                    const SendRow& row, std::function<void(const TLErrorPtr&, bool saved)> done);
    // Prepare a message for its send (as _preSendMessage and _preResendMessage do).
    SendRow prepareNewSend(const std::shared_ptr<TLMessage>& message);
    SendRow prepareResend(const std::shared_ptr<TLMessage>& message);
    // The blocking send of a prepared message.
    bool sendPrepared(const std::shared_ptr<TLMessage>& message, const Progress& progress,
                      const SendRow& row, TLErrorPtr* error);
    void pumpSends();
    // The send of the same message and account still on its way in the pipeline, if any.
    std::shared_ptr<SendJob> sendOnItsWay(const SendJob& job) const;
    bool advanceSend(const std::shared_ptr<SendJob>& job);
    void parkSend(const std::shared_ptr<SendJob>& job);
    void failSend(const std::shared_ptr<SendJob>& job, const TLErrorPtr& error);
    void finishSend(const std::shared_ptr<SendJob>& job);
    void storeFinishedSends();
    void storeNewSends();
    // Stores the jobs' messages, one transaction per account and per whether the row is only
    // changed (it was written, or the job is a resend): such a row is only changed (a message
    // removed meanwhile stays removed), another is written. Answers, by both (rowKey), whether
    // that transaction succeeded.
    static std::map<std::pair<std::string, bool>, bool> storeSendRows(
        const std::vector<std::shared_ptr<SendJob>>& jobs);
    static std::pair<std::string, bool> rowKey(const SendJob& job);
    // Writes the row of a message about to be sent, or queues it on the store from the window,
    // before the send call returns.
    SendRow storeSendNow(const std::shared_ptr<TLMessage>& message, bool resend);
    // Notes the message as handed over by a call until the answer is let go (SendRow).
    std::shared_ptr<void> noteHandOver(const TLMessage& message);
    // A send of this process for another account than the session's (ended by its log-off).
    bool sentForAnotherAccount(const std::string& chatId) const;
    // The server acknowledged a chat no send of this process waits for (it was sent before a
    // restart, or timed out): the stored message is delivered all the same.
    void settleAcknowledgedChat(const std::string& chatId);
    // A room refused a group message of this account that no send waits for any more (the
    // server had acknowledged it): it failed, and a later acknowledgement does not change that.
    void failRefusedGroupChat(const std::string& chatId, const std::string& room,
                              const TLErrorPtr& error);
    void rememberRefusedByRoom(const std::string& chatId);
    // The room has the group message (it passed it on): its send, wherever it is, or else its
    // stored row ends delivered, and no refusal or time-out afterwards makes it failed.
    void settlePassedOnGroupChat(const std::string& account, const std::string& room,
                                 const std::string& chatId);
    // Sets the stored outcome of a message this account sent (to `groupId` only, when given) and
    // tells the delegates of its pooled record; false when no row changed.
    bool settleStoredSend(const std::string& chatId, const std::optional<std::string>& groupId,
                          const TLErrorPtr& error);
    // At login: this account's messages still being sent when the last process ended go out
    // again, once.
    void resumeUnsettledSends();
    // At login: downloads a process ended in the middle of end failed (a tap starts them again).
    void failUnfinishedDownloads();
    // Ends every send not yet ended with `error`; the session forgets their chats.
    void failAllSends(const TLErrorPtr& error);
    void runAsyncSend(const std::shared_ptr<TLMessage>& message, const Progress& progress,
                      const SendRow& row, bool delegateCallbacks, Completion completion,
                      QueueOpt completionQueue);
    // The asynchronous send whose outcome the delegates hear, from willSendMessage on.
    void runToldSend(const std::shared_ptr<TLMessage>& message, const Progress& progress,
                     const SendRow& row);
    XMPPReceiptResp receiptRecord(const TLReceiptResp& receipt);
    // Marks the message the peer's receipt is about; false when no message sent by this
    // account to that peer has the id.
    bool markReceipt(const TLReceiptResp& receipt, bool read);
    void replayGroupBuffer();

    Environment env_;
    std::shared_ptr<TLChatManagerDelegates> delegates_;
    std::shared_ptr<TLSemaphoreTracker> semaphoreTracker_;
    platform::dispatch::Queue chatQueue_;
    platform::dispatch::Queue sendMessageQueue_;
    std::shared_ptr<IUsernameConverter> converter_;
    mutable std::mutex cryptorLock_;
    std::shared_ptr<ITLChatCryptor> chatCryptor_;
    std::shared_ptr<TLChatManagerSettings> settings_;
    std::shared_ptr<TLChatSerializer> serializer_;
    std::vector<std::shared_ptr<ITLCommandProcessor>> commandProcessors_;

    // The login's one owner: every login, retry, log-off and end goes through it.
    TLLoginMachine loginMachine_;
    std::atomic<bool> hasFetchedGroupList_{false};
    // The session's rooms: the list owed, each room's join, the rooms entered, the held chats
    // let go (+Rooms). Its effects below run on its queue.
    std::shared_ptr<TLRoomsMachine> rooms_;
    void setUpRooms();
    // The machine's steps name the session whose rooms they are (`ticket`): one of another
    // session than the list's changes nothing of it.
    // Makes the service's list (as its rooms said) the account's groups and the stored ones; a
    // group added after `mark` stays (it was made or joined after the list was asked).
    // Answers the groups it dropped.
    std::vector<std::string> takeGroupList(uint64_t ticket, const GroupInfos& list,
                                           const GroupMemberships& said, uint64_t mark);
    // Enters the room of a listed group on the connection of `work` (a rejoin's join: a room the
    // account is no member of, or that the join made anew, is left at once); `done` hears it.
    void enterGroupRoom(const std::string& groupId, const XMPPSessionScope& work,
                        std::function<void(const TLErrorPtr&)> done);
    // A group whose room refused the account for good goes, here and in the store.
    void forgetRefusedGroup(uint64_t ticket, const std::string& groupId);
    // A group whose room ended the account's membership (a TLGroupLeaveReason) goes, and the
    // delegates hear it when its record answers for it.
    void endGroup(uint64_t ticket, const std::string& groupId, int32_t reason);
    // The group leaves the list and the store (its conversation too), without telling the rooms'
    // machine (whose own step it is, or which removeGroupById tells); nothing when the list is not
    // the session of `ticket`'s. Whether the list was that session's.
    bool unlistGroup(const std::string& groupId, std::optional<uint64_t> ticket = std::nullopt);
    // The session whose log-in set the list (its ticket; 0: none, or the stored groups read
    // before a log-in) and the account whose groups it holds ("": none, after a clearing), under
    // groupListLock_: the list's changes are stored for that account, whatever account the login
    // information names by then.
    uint64_t groupListSession_ = 0;
    std::string groupListAccount_;
    // The groups' conversations go with their messages, on the global queue, from the list of
    // `account` only (the account whose group list dropped them).
    void removeConversationsLater(std::vector<std::string> groupIds, std::string account);
    // Hears the session's words about the rooms on the rooms' machine's queue (+Rooms).
    class RoomsListener;
    std::shared_ptr<XMPPDelegate> roomsListener_;
    // The ticket of the latest session the rooms' machine was asked to begin: a clearing of the
    // memory ends the sessions up to the one it saw begin.
    std::atomic<uint64_t> roomsSession_{0};
    std::atomic<bool> autoFetchBuddyList_{false};

    // The conversation list's one sequence: every change of it (by the agent, by receiving, by
    // what a removal's store work found, by a load) is decided under listLock_, which is held
    // only for memory work and to queue the store work the change asks on the store's queue, in
    // the order decided; it is never held while waiting for anything. A conversation's unread
    // count and held messages change in the store's steps (see TLConversationInternal). The
    // main thread and other readers read `published_`.
    struct KnownConversation {
        std::shared_ptr<TLConversation> conversation;  // the chatter's one record this session
        uint64_t decided = 0;                          // the last decision about the chatter
        // The account whose stored state the record took and whose row it asked (empty: none,
        // as for a record made while no account was named).
        std::string stateOf;
    };
    mutable platform::dispatch::storecheck::Mutex listLock_{"conversation list"};
    TLConversationList listed_;
    std::map<std::string, KnownConversation> known_;  // cleared with the session's memory
    // The account whose stored list `listed_` was filled with (empty: none), under listLock_: a
    // login again keeps the conversations that screens hold.
    std::string listedAccount_;
    // From a session's end (its memory cleared) to the next load of the stored list or log-in,
    // under listLock_: what is received meanwhile (the login information may still name the
    // account) is stored and left to that load, so that no record of the ended session, whose
    // count nothing keeps, is listed in the next one.
    bool listClosed_ = false;
    uint64_t decisions_ = 0;
    mutable platform::dispatch::storecheck::Mutex publishedLock_{"published conversations"};
    std::shared_ptr<const TLConversationList> published_ =
        std::make_shared<const TLConversationList>();
    // The group list's one owner: changed under groupListLock_, which is held only for memory
    // work and to queue the store work each change asks, in the order decided; readers take
    // `publishedGroups_`.
    mutable platform::dispatch::storecheck::RecursiveMutex groupListLock_{"group list"};
    TLGroupList groupList_;
    mutable platform::dispatch::storecheck::Mutex publishedGroupsLock_{"published groups"};
    std::shared_ptr<const TLGroupList> publishedGroups_ = std::make_shared<const TLGroupList>();
    // Under groupListLock_, after every change of groupList_.
    void publishGroupsLocked();
    // Queues `work` on the store's queue behind what is queued there now.
    static void queueStoreWork(std::function<void(TLDBManager&)> work);
    // The stored conversation rows of the chats listed now (their messages too, with
    // `withMessages`); the list stays as it is. What was removed.
    uint64_t removeStoredConversationsOfTheList(bool withMessages);
    // A group's row saved for the account logged in now, or removed for `account`, behind the
    // store work queued now.
    static void saveGroupLater(const std::shared_ptr<TLGroup>& group);
    static void saveGroupLater(const std::shared_ptr<TLGroup>& group, const std::string& account);
    static void removeGroupLater(const std::string& groupId, const std::string& account);
    // Where the list stands (under groupListLock_): before any login it may be read from the
    // store, once; a login makes it the account's; a cleared session keeps it empty until the
    // next log-in names an account, whatever account the login information still names.
    enum class GroupListState { NotRead, Reading, Known, Cleared };
    mutable GroupListState groupListState_ = GroupListState::NotRead;
    // Counts the reads from the store: only the latest one's groups may stand in.
    mutable uint64_t groupListReads_ = 0;
    // A room list asked of the session: one request at a time, its answer kept here until the
    // asker's wait (by `action`) ends. (The public list; the account's own is the rooms'
    // machine's.)
    struct SessionListFetch {
        const char* action;
        int64_t timeoutSeconds;
        // The fetch under way and the scope of its work (turnLock): one of a connection that has
        // gone ends at once, and is waited for; one of a live connection answers the next Busy.
        std::mutex turnLock;
        std::condition_variable turnChanged;
        bool busy = false;
        std::shared_ptr<platform::dispatch::Scope> holder;
        std::mutex deliveredLock;
        std::optional<GroupInfos> delivered;
    };
    enum class ListFetch { Busy, Disconnected, Waited };
    // Busy: another fetch waits (the error is cleared); Disconnected: 1003, without a session
    // or when it (or the session work `work` the fetch belongs to) ended during the wait;
    // Waited: the wait's error, and `delivered` holds the answer when there was one in time.
    // `confirm` sees a list delivered in time while the fetch still counts as busy.
    ListFetch fetchSessionList(SessionListFetch& fetch, const std::function<void()>& request,
                               std::optional<GroupInfos>* delivered, TLErrorPtr* error,
                               const std::function<void(const GroupInfos&)>& confirm,
                               const std::optional<XMPPSessionScope>& work);
    void deliverSessionList(SessionListFetch& fetch, const GroupInfos& list);
    std::shared_ptr<TLGroup> groupByIdLocked(const std::string& groupId) const;
    // Adds a group the agent made or joined (under groupListLock_): it carries the list's next
    // mark, so that a list asked before it does not take it away. `enteredOn`: the connection
    // (its scope) whose room the agent's own creation of the group got in.
    // `ticket`: the session whose connection made it (0: the list's).
    void addGroupLocked(const std::shared_ptr<TLGroup>& group,
                        std::weak_ptr<platform::dispatch::Scope> enteredOn = {},
                        uint64_t ticket = 0);
    uint64_t groupListMark_ = 0;  // under groupListLock_
    // What the agent's own addition of a group left, from its listing until its unlisting.
    struct GroupAdded {
        uint64_t mark = 0;
        // The rooms' machine keeps the room there without a join, whatever the room's state by
        // the time a join would go out.
        std::weak_ptr<platform::dispatch::Scope> enteredOn;
        // The session whose connection made it: one whose log-in sets the list after that
        // keeps it.
        uint64_t ticket = 0;
    };
    std::map<std::string, GroupAdded> groupsAdded_;  // by group id, under groupListLock_
    // The session's one record of each group it has had (listed, being entered by a way in,
    // dropped by a list), under groupListLock_: every way in and every list of the session
    // takes it, so that one record, and one room of it a connection, joins and leaves the
    // group's room. Set by the log-in, cleared with the session's memory.
    std::map<std::string, std::shared_ptr<TLGroup>> sessionGroups_;
    // The groups whose leave the room's own report ends (the delegate forms), under
    // groupListLock_.
    std::set<std::string> leavesReported_;
    // The session's record of the group (under groupListLock_): the one it has, else `fallback`
    // (a record of the public list) or a new one, kept from now on.
    std::shared_ptr<TLGroup> sessionGroupLocked(const std::string& groupId,
                                                std::shared_ptr<TLGroup> fallback = nullptr);
    // The groups the agent is making now, by id (under groupListLock_): a list that names one
    // meanwhile leaves it to the creation, which lists its own record.
    std::set<std::string> groupsComing_;
    // The millisecond of the last group this client made, whichever account made it (under
    // groupListLock_; no session's end clears it): the next one is made in a later one.
    long long lastGroupMadeAt_ = 0;
    // Runs `work` on the global queue and hands its result to `completion` on `queue` (main
    // when none).
    template <class R>
    void runInBackground(std::function<R(TLErrorPtr*)> work,
                         std::function<void(const R&, const TLErrorPtr&)> completion,
                         QueueOpt queue);

    // Filled and replayed on "chat_queue" only; the lock covers readers elsewhere.
    mutable std::mutex groupMessageBufferLock_;
    std::vector<std::shared_ptr<XMPPChatdata>> groupMessageBuffer_;

    // The send pipeline's state ("sendMessageQueue" only): the jobs of each chatter in order,
    // those waiting for their acknowledgement by chat id, and outcomes waiting to be stored.
    std::map<std::string, std::deque<std::shared_ptr<SendJob>>> sendQueues_;
    std::unordered_map<std::string, std::shared_ptr<SendJob>> inFlight_;
    std::vector<std::shared_ptr<SendJob>> finishedSends_;
    std::vector<std::shared_ptr<SendJob>> unstoredSends_;
    // The latest group messages their room refused, and those their room passed on, oldest
    // first ("sendMessageQueue").
    std::deque<std::string> refusedByRoom_;
    // The latest sends ended, as (chat id, account), oldest first ("sendMessageQueue").
    std::deque<std::pair<std::string, std::string>> endedSends_;
    // The messages calls handed over whose jobs have not reached "sendMessageQueue" yet, as
    // (account, message id); any thread, under its lock.
    struct HandOvers {
        std::mutex mutex;
        std::multiset<std::pair<std::string, std::string>> messages;
    };
    std::shared_ptr<HandOvers> handOvers_ = std::make_shared<HandOvers>();
    std::deque<std::string> passedOnByRoom_;
    std::atomic<size_t> sendsInProgress_{0};

    // Received messages waiting for their batch to be stored ("chat_queue" only).
    // Each keeps its stanza's hold on the stream's reading until it is stored and answered.
    struct ReceivedMessage {
        std::shared_ptr<TLMessage> message;
        bool offline = false;
        std::shared_ptr<const void> hold;
        std::string answerTo;  // XMPPChatdata::answerTo
        std::string chatId;
        std::string occupant;                // a group message's room occupant address
        bool caughtUp = false;               // XMPPChatdata::isCaughtUp
        std::optional<int64_t> serverStamp;  // XMPPChatdata::serverStamp
    };
    std::vector<ReceivedMessage> receiveBatch_;
    bool receiveFlushQueued_ = false;
    // In the store's step that stored received messages (`added` says which): each reaches the
    // conversation this session knows of its chatter, listed if it is not, its unread count
    // following the rows in that step. True when the list changed.
    bool showReceived(const std::vector<ReceivedMessage>& batch, const std::vector<bool>& added,
                      const std::string& account);

    // Received messages that could not be stored wait unanswered on the server, which sends them
    // again at the next connection. The store is checked every kStoreRecheckInterval while they
    // wait; once it takes a write the connection is renewed for them. Each renewal after which
    // messages fail again doubles the interval (up to kStoreRecheckDoublings times): a disk with
    // room for the check but not for the messages is not made to take them all again every few
    // seconds. An interval without failures after a renewal ends the doubling. All of it belongs
    // to the session that planned it: its end (log-off, the server's, the memory's clearing) ends
    // it, a new session starts with none, and the timer of an ended one does nothing.
    // "chat_queue" only.
    struct StoreRecheck {
        std::shared_ptr<platform::dispatch::Scope> session;  // sessionScope() when planned
        bool unstoredMessagesWaiting = false;
        bool planned = false;
        int renewalsInARow = 0;
    };
    StoreRecheck& sessionStoreRecheck();
    void awaitStoreForUnstoredMessages();
    void planStoreRecheck();
    void recheckStore(const std::shared_ptr<StoreRecheck>& planned);
    void renewConnectionForUnstoredMessages();
    std::shared_ptr<StoreRecheck> storeRecheck_;  // the current session's, if it has one

    // Keeps, for each group in the stored batch, up to when its room was heard on the server's
    // clock: the stamps of its history, and live messages when the session knows that clock.
    void noteGroupsHeard(const std::vector<ReceivedMessage>& batch, const std::string& account);
    // A caught-up message is dated no earlier than what its conversation held before it and what
    // came before it in the batch: the server gives it after those, and its stamp, read in whole
    // seconds and moved by a difference of clocks known only to a second, can say otherwise.
    void dateCaughtUpAfterWhatTheyFollowed(std::vector<ReceivedMessage>& batch,
                                           const std::string& account);
    // The history that the first join of a group brings when the server's time is unknown is
    // where the group starts: not stored, its messages are kept out by id from later joins, and
    // its newest stamp is taken as the time on the server's clock the group starts.
    void takeFirstHistoryAsTheStart(std::vector<ReceivedMessage>& batch,
                                    const std::string& account);

    // A group message that could not be stored has no copy waiting on the server: the room's
    // history brings it again at the group's next join, which asks for what came since the
    // group was last heard. Until that join, the group's later messages are not stored either
    // (they come with it), so that what was last heard stays before the gap, across a
    // restart too. The set is read and changed under its lock, which a join holds from reading
    // the newest stored message to taking the group out.
    void holdBackMessagesOfGroupsAwaitingHistory(std::vector<ReceivedMessage>& batch);
    void forgetUnstoredMessages(const std::vector<ReceivedMessage>& batch);
    std::mutex groupsAwaitingHistoryLock_;
    std::set<std::string> groupsAwaitingHistory_;
    // Groups whose first join's history is where they start, until their next join (under
    // groupsAwaitingHistoryLock_).
    std::set<std::string> groupsStarting_;

    // Groups this account no longer has (left, removed, destroyed, gone): copies from their
    // rooms still on their way are not stored, and one stored while the group ended is removed
    // again, so that the conversation does not come back. A group listed again is taken again.
    void noteGroupEnded(const std::string& groupId);
    bool hasGroupEnded(const std::string& groupId);
    void dropMessagesOfEndedGroups(std::vector<ReceivedMessage>& batch);
    // The room's copies of what a clear took.
    void dropCopiesOfClearedGroupMessages(std::vector<ReceivedMessage>& batch);
    std::mutex endedGroupsLock_;
    std::set<std::string> endedGroups_;

    std::shared_ptr<TLOfflineMessageBuffer> offlineBuffer_;
    std::shared_ptr<TLMessageSendBuffer> sendBuffer_;

    // Attachments and push options
  public:
    using DownloadResults = std::optional<std::vector<nlohmann::ordered_json>>;
    class DownloadQueue;

    // Fetches on demand (+Attachments): the full files, or a picture's or video's thumbnail.
    std::shared_ptr<TLMessage> fetchMessage(const std::shared_ptr<TLMessage>& message,
                                            const Progress& progress, TLErrorPtr* error) override;
    void asyncFetchMessage(const std::shared_ptr<TLMessage>& message,
                           const Progress& progress) override;
    void asyncFetchMessage(const std::shared_ptr<TLMessage>& message, const Progress& progress,
                           Completion completion, QueueOpt queue) override;
    std::shared_ptr<TLMessage> fetchMessageThumbnail(const std::shared_ptr<TLMessage>& message,
                                                     const Progress& progress,
                                                     TLErrorPtr* error) override;
    void asyncFetchMessageThumbnail(const std::shared_ptr<TLMessage>& message,
                                    const Progress& progress) override;
    void asyncFetchMessageThumbnail(const std::shared_ptr<TLMessage>& message,
                                    const Progress& progress, Completion completion,
                                    QueueOpt queue) override;
    std::shared_ptr<TLMessage> fetchMessage(const std::shared_ptr<TLMessage>& message,
                                            bool fullDownload, const Progress& progress,
                                            TLErrorPtr* error) override;
    static std::optional<std::string> remoteUrlForMessageBody(
        const std::shared_ptr<ITLMessageBody>& body);
    // The automatic downloads of received messages: at most 11 at once, the rest in order.
    void addMessageToDownloadQueue(const std::shared_ptr<TLMessage>& message);
    void downloadNextMessageAttachment();
    void removeMessageFromDownloadingQueue(const std::shared_ptr<TLMessage>& message);
    void asyncFetchAttachmentForMessage(const std::shared_ptr<TLMessage>& message);
    DownloadResults _downloadAttachmentsForMessage(const std::shared_ptr<TLMessage>& message,
                                                   bool performFullDownload,
                                                   const Progress& progress, TLErrorPtr* error);
    // Deciphers the file in place; answers the path.
    std::string decryptFile(const std::string& path, const std::shared_ptr<TLMessage>& message);
    DownloadQueue& downloadQueue();

    // Uploads the message's files before it is sent; null (with the error) when one failed.
    std::shared_ptr<TLMessage> _uploadMessage(const std::shared_ptr<TLMessage>& message,
                                              const Progress& progress, TLErrorPtr* error);
    // An enciphered copy of the file in the temporary folder; "" when there is no file.
    std::string encryptedFile(const std::string& path, const std::shared_ptr<TLMessage>& message);

    // Push options and ignored groups (+Push), through the push manager. The asynchronous forms
    // run the request on the push manager's queue, in the order asked; the caller never waits.
    // An options update is work of the session of the moment (TLPushManagerService::
    // updatePushOptions).
    PushOptionsPtr updatePushOptions(const PushOptionsPtr& options, TLErrorPtr* error) override;
    void asyncUpdatePushOptions(const PushOptionsPtr& options) override;
    void asyncUpdatePushOptions(const PushOptionsPtr& options, PushOptionsCompletion completion,
                                QueueOpt queue) override;
    std::optional<std::vector<std::string>> ignoreGroupPushNotification(const std::string& groupId,
                                                                        bool ignore,
                                                                        TLErrorPtr* error) override;
    void asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore) override;
    void asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore,
                                          IgnoreCompletion completion, QueueOpt queue) override;
    PushOptionsPtr pushNotificationOptions() const override;
    std::vector<std::string> ignoredGroupList() const override;
    // The process's push manager unless another is set (tests).
    std::shared_ptr<class TLPushManager> pushManager() const;
    void setPushManager(std::shared_ptr<class TLPushManager> manager);

  private:
    // Routes the send's uploads and the receiver's downloads here unless the environment names
    // others; runs while the manager is being built.
    bool installAttachmentHooks();
    // The download worker for the account the message belongs to; `fetched` gets the local paths.
    DownloadResults downloadAttachments(const std::shared_ptr<TLMessage>& message, bool full,
                                        const Progress& progress, const std::string& account,
                                        std::vector<std::string>* fetched, TLErrorPtr* error);
    std::shared_ptr<TLMessage> fetchForAccount(const std::shared_ptr<TLMessage>& message, bool full,
                                               const Progress& progress, const std::string& account,
                                               TLErrorPtr* error);
    bool decipherInPlace(const std::string& path, const std::shared_ptr<TLMessage>& message);
    std::once_flag downloadQueueOnce_;
    std::shared_ptr<DownloadQueue> downloadQueue_;
    mutable std::mutex pushManagerLock_;
    std::shared_ptr<class TLPushManager> pushManager_;
    bool attachmentHooksInstalled_ = installAttachmentHooks();

    // Voice messages, sounds and vibration (+Media), over the device manager.
  public:
    static constexpr const char* kRecordedVoiceName = "audio chat";
    static constexpr const char* kCancelledVoiceName = "cancelled audio chat";

    void playNewMessageSound() override;
    void asyncPlayNewMessageSound() override;
    void asyncPlayNewMessageWithCompletion(SoundCompletion completion, QueueOpt queue) override;
    void playVibration() override;
    void asyncPlayVibration() override;
    void asyncPlayVibrationWithCompletion(SoundCompletion completion, QueueOpt queue) override;
    bool isPlayingAudioChat(const std::shared_ptr<TLChatVoice>& voice) override;
    bool isPlayingAudio() override;
    void asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice) override;
    void asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice, ErrorCompletion completion,
                        QueueOpt queue) override;
    bool stopPlayingAudio() override;
    bool startRecordingAudioWithError(TLErrorPtr* error) override;
    void asyncStopRecordingAudio() override;
    void asyncStopRecordingAudioWithCompletion(VoiceCompletion completion, QueueOpt queue) override;
    void asyncCancelRecordingAudio() override;
    void asyncCancelRecordingAudioWithCompletion(VoiceCompletion completion,
                                                 QueueOpt queue) override;
    double peekRecorderVoiceMeter() override;
    // A new recording's path in the chat buffer folder: "<trimmed UUID>_<milliseconds>.amr".
    static std::string _generateAudioChatFilename();
    // The device manager the voice operations run on; its events reach the screens through it.
    std::shared_ptr<class TLDeviceManager> deviceManager() const;

  private:
    // Hands the device manager's sound and interruption events to the delegates.
    void registerDeviceNotifications();
    void unregisterDeviceNotifications();
    class DeviceListener;
    std::mutex deviceListenerLock_;
    std::shared_ptr<DeviceListener> deviceListener_;

    // Group members, invitations and applications (+GroupMembers); group settings, lists, search
    // and blocking a group's messages (+GroupSettings).
  public:
    static constexpr const char* kFetchPublicGroupsAction = "fetch_publicGroups_action";
    static constexpr int64_t kFetchPublicGroupsTimeoutSeconds = 60;

    std::shared_ptr<TLGroup> applyJoinPublicGroup(const std::string& groupId,
                                                  const std::string& groupname,
                                                  const std::string& message,
                                                  TLErrorPtr* error) override;
    void asyncApplyJoinPublicGroup(const std::string& groupId, const std::string& groupname,
                                   const std::string& message, GroupCompletion completion,
                                   QueueOpt queue) override;
    std::shared_ptr<TLGroup> addOccupants(const std::vector<std::string>& usernames,
                                          const std::string& groupId,
                                          const std::string& welcomeMessage,
                                          TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> removeOccupants(const std::vector<std::string>& usernames,
                                             const std::string& groupId,
                                             TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> blockOccupants(const std::vector<std::string>& usernames,
                                            const std::string& groupId, TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> unblockOccupants(const std::vector<std::string>& usernames,
                                              const std::string& groupId,
                                              TLErrorPtr* error) override;
    // No longer offered: always 404.
    std::shared_ptr<TLGroup> changeAffiliation(int32_t affiliation,
                                               const std::vector<std::string>& usernames,
                                               const std::string& groupId,
                                               TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> acceptInvitationFromGroup(const std::string& groupId,
                                                       TLErrorPtr* error) override;
    void rejectInvitationForGroup(const std::string& groupId, const std::string& inviter,
                                  const std::string& reason) override;
    // Makes the applicant a member, then tells the applicant; false with the error otherwise.
    bool acceptApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                              const std::string& applicant, TLErrorPtr* error) override;
    void rejectApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                              const std::string& applicant, const std::string& reason) override;
    // Replays the invitations that arrived before the account's groups were known, on
    // "chat_queue" where live invitations are handled.
    void sendInvitationGroupBuffer();
    size_t groupInvitationBufferCount() const;
    // An invitation received before the account's groups were known, as it waits for the replay.
    struct GroupInvitation {
        std::string groupId;
        std::string inviter;
        std::optional<std::string> message;
        bool isAuto = false;
        TLErrorPtr error;
        // Came through a room of this service: the only kind accepted without asking.
        bool throughRoom = false;
        // The connection it came on (none: handed over by a caller, not by the session).
        std::optional<XMPPSessionScope> work;
    };
    std::vector<GroupInvitation> groupInvitationBuffer() const;
    // The groups this account applied to and whose answer is still awaited.
    bool hasPendingApplication(const std::string& groupId) const;

    std::shared_ptr<TLGroup> changeGroupSubject(const std::string& subject,
                                                const std::string& groupId,
                                                TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> changeDescription(const std::string& description,
                                               const std::string& groupId,
                                               TLErrorPtr* error) override;
    // No longer offered: always 404.
    std::shared_ptr<TLGroup> changePassword(const std::string& password, const std::string& groupId,
                                            TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> fetchGroupInfo(const std::string& groupId, bool includesOccupantList,
                                            TLErrorPtr* error) override;
    // The owner when known, then the members and the admins; none on failure.
    std::optional<std::vector<std::string>> fetchOccupantList(const std::string& groupId,
                                                              TLErrorPtr* error) override;
    // Only for the group's owner.
    std::optional<std::vector<std::string>> fetchGroupBansList(const std::string& groupId,
                                                               TLErrorPtr* error) override;
    TLGroupList fetchAllPublicGroupsWithError(TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> publicGroupById(const std::string& groupId) const;
    // A copy of the groups of the last public-list fetch; none before the first.
    std::optional<TLGroupList> latestPublicGroupList() const;
    std::shared_ptr<TLGroup> searchPublicGroupWithGroupId(const std::string& groupId,
                                                          TLErrorPtr* error) override;
    // Stops (or restarts) the group's messages for this account through its own affiliation.
    std::shared_ptr<TLGroup> blockGroup(const std::string& groupId, TLErrorPtr* error) override;
    std::shared_ptr<TLGroup> unblockGroup(const std::string& groupId, TLErrorPtr* error) override;

    void asyncAddOccupants(const std::vector<std::string>& usernames, const std::string& groupId,
                           const std::string& welcomeMessage, AddOccupantsCompletion completion,
                           QueueOpt queue) override;
    void asyncRemoveOccupants(const std::vector<std::string>& usernames, const std::string& groupId,
                              GroupCompletion completion, QueueOpt queue) override;
    void asyncBlockOccupants(const std::vector<std::string>& usernames, const std::string& groupId,
                             GroupCompletion completion, QueueOpt queue) override;
    void asyncUnblockOccupants(const std::vector<std::string>& usernames,
                               const std::string& groupId, GroupCompletion completion,
                               QueueOpt queue) override;
    void asyncAcceptInvitationFromGroup(const std::string& groupId, GroupCompletion completion,
                                        QueueOpt queue) override;
    void asyncAcceptApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                                   const std::string& applicant, ErrorCompletion completion,
                                   QueueOpt queue) override;
    void asyncChangeGroupSubject(const std::string& subject, const std::string& groupId,
                                 GroupCompletion completion, QueueOpt queue) override;
    void asyncChangeDescription(const std::string& description, const std::string& groupId,
                                GroupCompletion completion, QueueOpt queue) override;
    void asyncFetchOccupantList(const std::string& groupId, UsernamesCompletion completion,
                                QueueOpt queue) override;
    void asyncFetchGroupBansList(const std::string& groupId, UsernamesCompletion completion,
                                 QueueOpt queue) override;
    void asyncFetchAllPublicGroups(PublicGroupsCompletion completion, QueueOpt queue) override;
    void asyncFetchAllPublicGroupsWithCompletion(PublicGroupsCompletion completion,
                                                 QueueOpt queue) {
        asyncFetchAllPublicGroups(std::move(completion), std::move(queue));
    }
    void asyncSearchPublicGroupWithGroupId(const std::string& groupId, GroupCompletion completion,
                                           QueueOpt queue) override;
    void asyncBlockGroup(const std::string& groupId, GroupCompletion completion,
                         QueueOpt queue) override;
    void asyncUnblockGroup(const std::string& groupId, GroupCompletion completion,
                           QueueOpt queue) override;

    void asyncFetchGroupInfo(const std::string& groupId, bool includesOccupantList,
                             GroupCompletion completion, QueueOpt queue) override;
    void asyncChangeAffiliation(int32_t affiliation, const std::vector<std::string>& usernames,
                                const std::string& groupId) override;
    void asyncChangeAffiliation(int32_t affiliation, const std::vector<std::string>& usernames,
                                const std::string& groupId, GroupCompletion completion,
                                QueueOpt queue) override;
    void asyncChangePassword(const std::string& password, const std::string& groupId,
                             GroupCompletion completion, QueueOpt queue) override;
    // Delegate forms: the result goes to the delegates' callback of the operation.
    void asyncApplyJoinPublicGroup(const std::string& groupId, const std::string& groupname,
                                   const std::string& message) override;
    void asyncAddOccupants(const std::vector<std::string>& usernames, const std::string& groupId,
                           const std::string& welcomeMessage) override;
    void asyncRemoveOccupants(const std::vector<std::string>& usernames,
                              const std::string& groupId) override;
    void asyncBlockOccupants(const std::vector<std::string>& usernames,
                             const std::string& groupId) override;
    void asyncUnblockOccupants(const std::vector<std::string>& usernames,
                               const std::string& groupId) override;
    void asyncAcceptInvitationFromGroup(const std::string& groupId) override;
    void asyncAcceptApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                                   const std::string& applicant) override;
    void asyncChangeGroupSubject(const std::string& subject, const std::string& groupId) override;
    void asyncChangeDescription(const std::string& description,
                                const std::string& groupId) override;
    void asyncChangePassword(const std::string& password, const std::string& groupId) override;
    void asyncFetchGroupInfo(const std::string& groupId, bool includesOccupantList) override;
    void asyncFetchOccupantList(const std::string& groupId) override;
    void asyncFetchGroupBansList(const std::string& groupId) override;
    void asyncFetchAllPublicGroups() override;

    // The session's group notices (on "chat_queue"); the XMPPDelegate callbacks forward here.
    // Addresses are texts as the session read them.
    using Text = std::optional<std::string>;
    // `event`, in these: the scope of the connection the session's event came on (none: a
    // caller's own, of the current connection).
    void handleGroupInvitation(const Text& room, const Text& inviter, const Text& message,
                               const TLErrorPtr& error, bool mediated,
                               const std::optional<XMPPSessionScope>& event = std::nullopt);
    void handleGroupReject(const Text& room, const Text& invitee, const Text& reason,
                           const TLErrorPtr& error);
    void handleApplyJoinGroup(const Text& room, const Text& applicant, const Text& groupname,
                              const std::string& reason, const TLErrorPtr& error);
    void handleRejectApplyJoinGroup(const Text& owner, const Text& groupname,
                                    const std::string& reason, const TLErrorPtr& error);
    void handleAcceptApplyJoinGroup(const Text& room, const Text& groupname,
                                    const TLErrorPtr& error, const Text& sender,
                                    const std::optional<XMPPSessionScope>& event = std::nullopt);
    void handleBeKickFromGroup(const Text& room, const Text& sender, const Text& groupname,
                               const TLErrorPtr& error,
                               const std::optional<XMPPSessionScope>& event = std::nullopt);
    // The work what an event of the session starts belongs to: the connection it came on while
    // that lasts, else the session's connection of now; none once another log-in was asked.
    std::optional<XMPPSessionScope> workOfEvent(const std::optional<XMPPSessionScope>& event) const;
    void handlePublicGroups(const GroupInfos& list);

    void xmppDidReceiveGroupRejectFrom(XMPPManager&, const Text& room, const Text& invitee,
                                       const Text& reason, const TLErrorPtr& error) override {
        handleGroupReject(room, invitee, reason, error);
    }
    void xmppDidReceiveApplyJoinGroup(XMPPManager&, const Text& room, const Text& applicant,
                                      const Text& groupname, const std::string& reason,
                                      const TLErrorPtr& error) override {
        handleApplyJoinGroup(room, applicant, groupname, reason, error);
    }
    void xmppDidReceiveRejectApplyJoinGroupFrom(XMPPManager&, const Text& owner,
                                                const Text& groupname, const std::string& reason,
                                                const TLErrorPtr& error) override {
        handleRejectApplyJoinGroup(owner, groupname, reason, error);
    }
    using XMPPDelegate::xmppDidReceiveAcceptApplyJoinGroup;
    void xmppDidReceiveAcceptApplyJoinGroup(XMPPManager&, const Text& room, const Text&,
                                            const Text& groupname, const TLErrorPtr& error,
                                            const Text& sender,
                                            const std::optional<XMPPSessionScope>& work) override {
        handleAcceptApplyJoinGroup(room, groupname, error, sender, work);
    }
    using XMPPDelegate::xmppDidReceiveBeKickFromGroup;
    void xmppDidReceiveBeKickFromGroup(XMPPManager&, const Text& room, const Text& sender,
                                       const Text& groupname, const TLErrorPtr& error,
                                       const std::optional<XMPPSessionScope>& work) override {
        handleBeKickFromGroup(room, sender, groupname, error, work);
    }
    void xmppDidFetchAllPublicGroups(XMPPManager&, const GroupInfos& list) override {
        handlePublicGroups(list);
    }

  private:
    // On "chat_queue", which waits for no room: an invitation accepted by itself is continued
    // there as its room answers.
    void applyInvitationRule(const GroupInvitation& invitation);
    // A way into the room of `groupId` on the connection of `work` (the rooms' machine's step,
    // in session `ticket`), with the session's one record of the group, unless the group is
    // listed (its record answers then, and nothing is asked; a public join is refused). An
    // invitation: the room's information, the join, and for a room that shows its lists only
    // inside, its information again; a public group: its information, the join under
    // `nickname`; an application: the join, the room's information. Each step is sent and
    // continued as the room answers, or its session work ends, where it ends (the join, which
    // reads from the store, starts on the global queue); every join keeps the room only when
    // the service counts the account among its members. Meanwhile a list that names the group
    // leaves it to this way in, whose record the machine lists at its end.
    // `done` runs once with the record, the error (what the room's information could not say
    // is no error once the room let the account in), whether the group is to be listed (the
    // join was answered or timed out) and whether the join was answered.
    void comeIntoRoom(uint64_t ticket, const std::string& groupId, const XMPPSessionScope& work,
                      TLRoomsMachine::WayIn way, const std::optional<std::string>& nickname,
                      TLRoomsMachine::AcceptanceDone done);
    // An acceptance asked of the rooms' machine, after the checks of a caller's: by an
    // invitation heard on the connection of `event` (`automatic`), or by a caller on the
    // connection of `event` (none: 1003 at once).
    void acceptThroughRooms(const std::string& groupId,
                            const std::optional<XMPPSessionScope>& event, bool automatic,
                            GroupCompletion done);
    // The removal notice of `sender` for the listed `group`, heard in session `ticket`, once its
    // owner is known: the group goes when the owner sent it and the group is still listed.
    void removeIfNoticeFromOwner(const std::shared_ptr<TLGroup>& group, const Text& sender,
                                 std::optional<uint64_t> ticket);
    // A notice's two callbacks: the plain one only without an error, the one with the error
    // always.
    template <class Plain, class WithError>
    void raiseNotice(const TLErrorPtr& error, Plain plain, WithError withError) const {
        if (!error) raise(std::move(plain));
        raise(std::move(withError));
    }
    // A completion that hands the group and the error to the delegates' `callback`.
    GroupCompletion raisingGroup(void (TLChatManagerGroupDelegate::*callback)(
        const std::shared_ptr<TLGroup>&, const TLErrorPtr&));
    using UsernamesResult = std::optional<std::vector<std::string>>;
    void runUsernamesOperation(std::function<UsernamesResult(TLChatManager&, TLErrorPtr*)> work,
                               UsernamesCompletion completion, QueueOpt queue);
    // The group id of a room address of this service, or "" for any other address.
    std::string groupIdOfRoom(const Text& room) const;
    std::string usernameOf(const Text& address) const;
    // Whether `address` names the account of `username`.
    bool isAddressOf(const Text& address, const std::string& username) const;
    // The "username" of the chat manager's login information ("" when incomplete).
    std::string loggedInUsername() const;
    // Stores the group and lists it when it is not listed yet, then reports the list; nothing
    // once the session work `work` of the step that asks it has ended, the session's memory has
    // been cleared, or (with `ticket`) the list is another session's.
    bool storeAndList(const std::shared_ptr<TLGroup>& group,
                      const std::optional<XMPPSessionScope>& work,
                      std::optional<uint64_t> ticket = std::nullopt);
    // Forgets the invitations and applications of the session being closed.
    void clearGroupRequests();
    // A listed record, else a public one, else a new one.
    std::shared_ptr<TLGroup> knownOrNewGroup(const std::string& groupId) const;

    mutable std::mutex groupRequestsLock_;
    std::vector<GroupInvitation> groupInvitationBuffer_;
    // Group id -> the owner the application went to.
    std::map<std::string, std::string> pendingApplications_;
    std::optional<TLGroupList> latestPublicGroupList_;  // under groupListLock_
    SessionListFetch publicGroupsFetch_{kFetchPublicGroupsAction, kFetchPublicGroupsTimeoutSeconds};

    // Contacts (+Buddy): friend requests, the buddy list and its groups, the block list, over the
    // session's roster. Works in user names. The synchronous fetches block the caller for up to
    // 40 seconds and must not run on "chat_queue", whose callbacks end their waits. The lists
    // live in memory until log-off; the store keeps the last known buddy and block lists.
  public:
    static constexpr const char* kFetchBuddyListAction = "fetch_buddyList_action";
    static constexpr const char* kFetchBlockedListAction = "fetch_blockedList_action";
    static constexpr int64_t kBuddyWaitSeconds = 40;

    std::optional<BuddyList> fetchBuddyList(TLErrorPtr* error) override;
    void asyncFetchBuddyList() override;
    void asyncFetchBuddyList(BuddyListCompletion completion, QueueOpt queue) override;
    // The friend operations do not wait for the server; 1003 when the stream is down. The
    // nickname is sent nowhere.
    bool addBuddy(const std::string& username, const std::string& nickname,
                  const std::string& message, TLErrorPtr* error) override;
    bool addBuddy(const std::string& username, const std::string& message,
                  TLErrorPtr* error) override;
    bool addBuddy(const std::string& username, const std::string& nickname,
                  const std::string& message, const std::vector<std::string>& groups,
                  TLErrorPtr* error) override;
    bool addBuddy(const std::string& username, const std::string& message,
                  const std::vector<std::string>& groups, TLErrorPtr* error) override;
    bool removeBuddy(const std::string& username, bool removeFromRemote,
                     TLErrorPtr* error) override;
    bool acceptBuddyRequest(const std::string& username, TLErrorPtr* error) override;
    bool rejectBuddyRequest(const std::string& username, const std::string& reason,
                            TLErrorPtr* error) override;
    BlockedList fetchBlockedList(TLErrorPtr* error) override;
    void asyncFetchBlockedList() override;
    void asyncFetchBlockedList(BlockedListCompletion completion, QueueOpt queue) override;
    void asyncFetchBlockList(BlockedListCompletion completion, QueueOpt queue);
    // Both wait (up to 40 seconds) for the server to take the new block list, whose refusal is
    // the error; the lists change once the server's push of the new list arrives.
    TLErrorPtr blockBuddy(const std::string& username,
                          TLBuddyBlockRelationship relationship) override;
    TLErrorPtr unblockBuddy(const std::string& username) override;
    BuddyList buddyList() const override;
    BuddyGroupList buddyGroupList() const override;
    BlockedList blockedList() const override;
    // A synchronous buddy-list fetch is running.
    bool isFetchingBuddyList() const { return isFetchingBuddyList_.load(); }

    // XMPPDelegate, contacts (on "chat_queue").
    void xmppDidReceiveBuddyRequest(XMPPManager&, const std::string& user,
                                    const std::optional<std::string>& message) override;
    void xmppDidAcceptedByBuddy(XMPPManager&, const std::string& user) override;
    void xmppDidAcceptBuddySucceed(XMPPManager&, const std::string& user) override;
    void xmppDidRejectedByBuddy(XMPPManager&, const std::string& user) override;
    void xmppDidRemovedByBuddy(XMPPManager&, const std::string& user) override;
    void xmppDidUpdateBuddy(XMPPManager&, const std::shared_ptr<XMPPBuddyData>& buddy) override;
    void xmppDidFetchedBuddyList(XMPPManager&, const Buddies& list) override;
    void xmppDidNotFetchBuddyList(XMPPManager&, const TLErrorPtr& error) override;
    void xmppDidUpdateBuddyList(XMPPManager&, const Buddies& list, const Buddies& changed,
                                bool isAdd) override;
    void xmppDidUpdateGroupList(XMPPManager&, const BuddyGroups& groups) override;
    void xmppDidFetchBlockedListSucceed(XMPPManager&,
                                        const std::vector<std::string>& jids) override;
    void xmppDidFetchBlockedListFailure(XMPPManager&, const TLErrorPtr& error) override;

  private:
    std::string buddyUsername(const std::string& jid) const;
    std::string buddyJid(const std::string& username) const;
    BuddyList buddiesFromSession(const Buddies& list) const;
    // Drops the blocked users (when a block list is known) from `list`.
    BuddyList withoutBlocked(BuddyList list) const;
    // The contact's answer: its listed record (if any) takes the follow state (and, `settled`,
    // is no longer pending); then the delegates' `callback`.
    void buddyAnswered(const std::string& user, int64_t followState, bool settled,
                       void (TLChatManagerBuddyDelegate::*callback)(const std::string&));
    // Changes the listed contact with that user name, if any, and stores the lists.
    void changeBuddy(const std::string& username, const std::function<void(TLBuddy&)>& change);
    // The session's contacts without the blocked users become the buddy list; the delegates hear
    // of it with the unfiltered list as changed.
    void reloadBuddyListFromSession();
    // Writes the buddy list and the known block list (an empty one when the server holds none)
    // for the logged-in account.
    void storeBuddies(bool blockListGone = false);
    void loadStoredBuddies();
    void clearBuddyMemory();
    mutable std::recursive_mutex buddyListLock_;
    BuddyList buddyList_;
    mutable std::recursive_mutex buddyGroupListLock_;
    BuddyGroupList buddyGroupList_;
    mutable std::recursive_mutex blockedBuddyLock_;
    BlockedList blockedList_;
    std::mutex buddyStoreLock_;
    std::atomic<bool> isFetchingBuddyList_{false};
    std::atomic<bool> isFetchingBlockedList_{false};
};

#if defined(__clang__)
#endif
