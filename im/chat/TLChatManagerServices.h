#pragma once
// What the chat manager uses of its neighbours, each behind a small interface: the XMPP session,
// the group and contact operations, the push manager and the device's network type. The
// defaults reach the process's real session; tests put fakes in their place.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/Utility/IMCommon/XMPPManager/XMPPBuddyData.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPDelegate.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPReceipt.h"
#include "im/core/TLError.h"
#include "im/core/TLNetworkMonitor.h"
#include "im/store/XMPPChatdata.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scope.h"

class XMPPManager;
class TLGroup;

// What became of a chat stanza handed to the session.
enum class TLChatSendResult {
    Sent,     // written; the server's acknowledgement follows
    Queued,   // kept in the outbox; goes out, in order, once the session is authenticated
    Refused,  // not kept: it will never go out
    // A group chat its room passed on already (from an earlier copy): it has reached the room,
    // and is not written again.
    Delivered,
};

// The session operations of the chat manager.
class TLChatSession {
  public:
    virtual ~TLChatSession() = default;
    virtual void addDelegate(const std::shared_ptr<XMPPDelegate>& delegate,
                             platform::dispatch::Queue queue) = 0;
    virtual void removeDelegate(const XMPPDelegate* delegate) = 0;
    // A ticket for a login decided now (never 0); a log-off voids every ticket taken before it.
    virtual uint64_t newLoginTicket() = 0;
    // False (with the error) when the login cannot start, its ticket among them; the result
    // arrives as a login callback that names the ticket.
    virtual bool loginWithJid(const std::string& jid, const std::string& password, uint64_t ticket,
                              TLErrorPtr* error) = 0;
    virtual bool registerNewJid(const std::string& jid, const std::string& password,
                                TLErrorPtr* error) = 0;
    // Confirmed by xmppDidLogoff.
    virtual void logoff() = 0;
    // A log-in of the session's own account asked again (XMPPManager::resumeSession): Up when the
    // session of `ticket` is connected; Reconnecting when it comes back by itself (reported as
    // xmppDidReconnectSession); Over when it is not the session any more.
    enum class Resume { Up, Reconnecting, Over };
    virtual Resume resumeSession(uint64_t /*ticket*/) { return Resume::Over; }
    // The agent asks to try now while the log-in of `ticket` waits for the server: a connection
    // the server has not answered is made anew at once, one it answered goes on
    // (XMPPManager::connectAgain). Nothing is awaited.
    virtual void connectAgain(uint64_t /*ticket*/) {}
    virtual bool isConnected() const = 0;
    // A chat that was sent or queued stays with the session until it is acknowledged or
    // cancelled: it goes out again after a lost connection.
    virtual TLChatSendResult sendMessage(const std::shared_ptr<XMPPChatdata>& chat) = 0;
    // The chat manager gave up on these chats (time-out, log-off): never sent again.
    virtual void cancelMessages(const std::vector<std::string>& chatIds) = 0;
    // From the log-in of `ticket` group chats wait for their room (bare address) to be entered
    // again on the connection they are held for (the log-in's first, then each one that comes
    // back), and the rest go out once every room has been tried there. A rejoined room or an end
    // naming any other connection (by its scope) changes nothing.
    virtual void beginRoomRejoin(uint64_t /*ticket*/) {}
    virtual void roomRejoined(const XMPPSessionScope& /*work*/, const std::string& /*room*/) {}
    virtual void endRoomRejoin(const XMPPSessionScope& /*work*/) {}
    virtual void sendAck(const XMPPReceiptResp& receipt) = 0;
    virtual void sendDelivered(const XMPPReceiptResp& receipt) = 0;
    // A received chat is stored, or will never be: the answer that releases the server's copy
    // goes to `to` (XMPPChatdata::answerTo).
    virtual void answerReceived(const std::string& to, const std::string& chatId) = 0;
    // A received chat could not be stored: left unanswered, the server's next copy is new. A
    // room's message is named by its occupant address; its next copy comes with the history.
    virtual void forgetReceived(const std::string& to, const std::string& chatId) = 0;
    // Replaces the connection with a new one, after which the server delivers again every
    // received chat left unanswered.
    virtual void renewConnection() = 0;
    // Asks for the account's rooms; the answer arrives as xmppDidAnswerMyGroupsList naming
    // `request`.
    virtual void fetchMyGroupsList(uint64_t /*request*/) {}
    // Asks each room (bare address) from outside whether the account is among its owners, admins
    // or members; each room's word arrives as xmppDidSayGroupMembership, then the whole answer as
    // xmppDidAnswerGroupMemberships, naming `request`.
    virtual void fetchGroupMemberships(const std::vector<std::string>& /*rooms*/,
                                       uint64_t /*request*/) {}

    // Group notices and lists; addresses are texts. Nothing is awaited.
    // The app's public rooms; the answer arrives as xmppDidFetchAllPublicGroups.
    virtual void fetchAllPublicGroups() {}
    virtual void rejectInvitationForGroup(const std::string& /*room*/,
                                          const std::string& /*inviter*/,
                                          const std::string& /*reason*/) {}
    virtual void rejectApplyJoinGroup(const std::string& /*room*/, const std::string& /*groupname*/,
                                      const std::string& /*applicant*/,
                                      const std::string& /*reason*/) {}
    virtual void acceptApplyJoinGroup(const std::string& /*room*/, const std::string& /*groupname*/,
                                      const std::string& /*applicant*/,
                                      const std::string& /*reason*/) {}
    // True when the address names the logged-in account (the login information's "jid").
    virtual bool roomJidIsEqualToUserJidStr(const std::optional<std::string>& jid) const;
    // The server's clock now (milliseconds since 1970), once a server told it.
    virtual std::optional<int64_t> serverNowMilliseconds() const { return std::nullopt; }
    // How far this computer's clock is ahead of the server's, fixed for the session (see
    // XMPPManager::serverClockBehind); none until a server told its time.
    virtual std::optional<int64_t> serverClockBehind() const { return std::nullopt; }
    // The latest session's scope (XMPPManager::sessionScope): what the session starts outside its
    // stream ends with it. None: such work belongs to no session.
    virtual std::shared_ptr<platform::dispatch::Scope> sessionScope() const { return nullptr; }
};

// The process's XMPP session manager as a TLChatSession.
class TLXMPPManagerSession : public TLChatSession {
  public:
    explicit TLXMPPManagerSession(XMPPManager& manager) : manager_(manager) {}
    void addDelegate(const std::shared_ptr<XMPPDelegate>& delegate,
                     platform::dispatch::Queue queue) override;
    void removeDelegate(const XMPPDelegate* delegate) override;
    uint64_t newLoginTicket() override;
    bool loginWithJid(const std::string& jid, const std::string& password, uint64_t ticket,
                      TLErrorPtr* error) override;
    bool registerNewJid(const std::string& jid, const std::string& password,
                        TLErrorPtr* error) override;
    void logoff() override;
    Resume resumeSession(uint64_t ticket) override;
    void connectAgain(uint64_t ticket) override;
    bool isConnected() const override;
    TLChatSendResult sendMessage(const std::shared_ptr<XMPPChatdata>& chat) override;
    void cancelMessages(const std::vector<std::string>& chatIds) override;
    void beginRoomRejoin(uint64_t ticket) override;
    void roomRejoined(const XMPPSessionScope& work, const std::string& room) override;
    void endRoomRejoin(const XMPPSessionScope& work) override;
    void sendAck(const XMPPReceiptResp& receipt) override;
    void sendDelivered(const XMPPReceiptResp& receipt) override;
    void answerReceived(const std::string& to, const std::string& chatId) override;
    void forgetReceived(const std::string& to, const std::string& chatId) override;
    void renewConnection() override;
    void fetchMyGroupsList(uint64_t request) override;
    void fetchGroupMemberships(const std::vector<std::string>& rooms, uint64_t request) override;
    void fetchAllPublicGroups() override;
    void rejectInvitationForGroup(const std::string& room, const std::string& inviter,
                                  const std::string& reason) override;
    void rejectApplyJoinGroup(const std::string& room, const std::string& groupname,
                              const std::string& applicant, const std::string& reason) override;
    void acceptApplyJoinGroup(const std::string& room, const std::string& groupname,
                              const std::string& applicant, const std::string& reason) override;
    bool roomJidIsEqualToUserJidStr(const std::optional<std::string>& jid) const override;
    std::optional<int64_t> serverNowMilliseconds() const override;
    std::optional<int64_t> serverClockBehind() const override;
    std::shared_ptr<platform::dispatch::Scope> sessionScope() const override;

  private:
    XMPPManager& manager_;
};

// The group and contact operations that the login starts. The chat manager's own group
// operations by default; this base fetches nothing (the fetch completes at once with no list and
// no error, which lets buffered group messages through).
class TLChatGroupService {
  public:
    using FetchCompletion = std::function<void(
        const std::optional<std::vector<std::shared_ptr<TLGroup>>>&, const TLErrorPtr&)>;
    virtual ~TLChatGroupService() = default;
    // The fetch the log-in of session `sessionTicket` starts, in the scope of that session's
    // newest connection; runs the completion on the main queue.
    virtual void asyncFetchMyGroupsList(uint64_t sessionTicket, FetchCompletion completion);
    virtual void asyncFetchBuddyList() {}
    virtual void sendInvitationGroupBuffer() {}
};

// The session's contacts as the chat manager uses them; addresses are bare address texts. The
// answers to the fetches arrive as the session's buddy callbacks.
class TLChatBuddySession {
  public:
    virtual ~TLChatBuddySession() = default;
    // The four friend operations answer false when the stream is not connected.
    virtual bool addBuddy(const std::string& jid, const std::string& message,
                          const std::vector<std::string>& groups) = 0;
    virtual bool removeBuddy(const std::string& jid, bool removeFromRemoteParty) = 0;
    virtual bool acceptBuddyRequest(const std::string& jid, bool addToRoster) = 0;
    virtual bool rejectBuddyRequest(const std::string& jid, const std::string& reason) = 0;
    // 1035 when the roster was already requested on this connection.
    virtual TLErrorPtr fetchBuddyList() = 0;
    virtual std::vector<XMPPBuddyDataPtr> buddyList() const = 0;
    virtual TLErrorPtr fetchBlockedJids() = 0;
    virtual TLErrorPtr blockBuddy(const std::string& jid, const std::string& relationship) = 0;
    virtual TLErrorPtr unblockBuddy(const std::string& jid) = 0;
};

// The process's XMPP session manager as a TLChatBuddySession.
class TLXMPPManagerBuddySession : public TLChatBuddySession {
  public:
    explicit TLXMPPManagerBuddySession(XMPPManager& manager) : manager_(manager) {}
    bool addBuddy(const std::string& jid, const std::string& message,
                  const std::vector<std::string>& groups) override;
    bool removeBuddy(const std::string& jid, bool removeFromRemoteParty) override;
    bool acceptBuddyRequest(const std::string& jid, bool addToRoster) override;
    bool rejectBuddyRequest(const std::string& jid, const std::string& reason) override;
    TLErrorPtr fetchBuddyList() override;
    std::vector<XMPPBuddyDataPtr> buddyList() const override;
    TLErrorPtr fetchBlockedJids() override;
    TLErrorPtr blockBuddy(const std::string& jid, const std::string& relationship) override;
    TLErrorPtr unblockBuddy(const std::string& jid) override;

  private:
    XMPPManager& manager_;
};

// The push manager's part in login and log-off. The default has no push service: nothing is
// bound, and an unbind succeeds at once.
class TLChatPushService {
  public:
    using UnbindCompletion = std::function<void(const TLErrorPtr&)>;
    virtual ~TLChatPushService() = default;
    virtual void loadIgnoredGroupIdsForAccount(const std::string& /*username*/) {}
    virtual void setPushNickname(const std::string& /*nickname*/) {}
    virtual bool isPushReady() const { return false; }
    virtual bool isBindDevice() const { return false; }
    virtual void asyncBindDevice() {}
    // The account and token are those of the session being closed (the login information may
    // already be cleared when the request runs).
    virtual void asyncUnbindDevice(const std::string& /*username*/, const std::string& /*token*/,
                                   UnbindCompletion completion);
    // Sends a new nickname for the pushes off the caller's thread, as work of `session` (none:
    // of no session): dropped once that has ended, stopped when it ends. `done` then gets the
    // error or null, on the thread that sent it.
    virtual void updatePushNickname(const std::string& nickname,
                                    std::shared_ptr<platform::dispatch::Scope> session,
                                    std::function<void(const TLErrorPtr&)> done);
};

class TLPushManager;
class TLPushNotificationOptions;

// The push manager (the process's one unless `manager` answers another) in login and log-off.
class TLPushManagerService : public TLChatPushService {
  public:
    explicit TLPushManagerService(std::function<std::shared_ptr<TLPushManager>()> manager)
        : manager_(std::move(manager)) {}
    // Sends `options` (TLPushManager::updateServerPushNotification) as work of `session` (none:
    // of no session): not once that has ended (the error then says the login ended), stopped as
    // it ends.
    static std::shared_ptr<const TLPushNotificationOptions> updatePushOptions(
        TLPushManager& manager, const std::shared_ptr<const TLPushNotificationOptions>& options,
        const std::shared_ptr<platform::dispatch::Scope>& session, TLErrorPtr* error);
    void loadIgnoredGroupIdsForAccount(const std::string& username) override;
    void setPushNickname(const std::string& nickname) override;
    bool isPushReady() const override;
    bool isBindDevice() const override;
    void asyncBindDevice() override;
    void asyncUnbindDevice(const std::string& username, const std::string& token,
                           UnbindCompletion completion) override;
    void updatePushNickname(const std::string& nickname,
                            std::shared_ptr<platform::dispatch::Scope> session,
                            std::function<void(const TLErrorPtr&)> done) override;

  private:
    std::function<std::shared_ptr<TLPushManager>()> manager_;
};

// The device manager's network watch: the current type, and changes forwarded to a listener.
class TLChatNetworkService {
  public:
    using Listener = std::function<void(TLConnectionType now, TLConnectionType before)>;
    virtual ~TLChatNetworkService() = default;
    virtual TLConnectionType currentConnectionType() const = 0;
    virtual void setListener(Listener listener) = 0;
};

class TLDeviceManager;

// The device manager's network watch: the type of its monitor, and its changes handed to the
// listener (the chat manager). The process's one also makes the device manager feed the session
// manager: the keep-alive's connection type, and every change on "xmpp_queue".
class TLDeviceManagerNetworkService : public TLChatNetworkService {
  public:
    static std::shared_ptr<TLDeviceManagerNetworkService> sharedInstance();
    explicit TLDeviceManagerNetworkService(std::shared_ptr<TLDeviceManager> device);
    ~TLDeviceManagerNetworkService() override;
    TLConnectionType currentConnectionType() const override;
    void setListener(Listener listener) override;

  private:
    class Forwarder;
    std::shared_ptr<TLDeviceManager> device_;
    std::shared_ptr<Forwarder> forwarder_;
};
