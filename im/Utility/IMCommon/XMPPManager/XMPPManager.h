#pragma once
// The messaging client's one XMPP session: owns the stream and its modules, keeps the login
// state on "xmpp_queue", and reports to any number of XMPPDelegate listeners.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/Utility/IMCommon/XMPPManager/XMPPBuddyData.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPDelegate.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPReceipt.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoster.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPSessionScope.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPZIPCompressor.h"
#include "im/core/TLError.h"
#include "im/core/TLNetworkMonitor.h"
#include "im/core/TLRequestTurns.h"
#include "im/core/TLSDKConfigInfo.h"
#include "im/core/TLSemaphoreTracker.h"
#include "im/media/XMPPCallSession.h"
#include "im/media/XMPPJingle.h"
#include "im/store/TLBuddy.h"
#include "im/store/XMPPChatdata.h"
#include "platform/dispatch/Queue.h"
#include "platform/xmpp/Capabilities.h"
#include "platform/xmpp/IdTracker.h"
#include "platform/xmpp/MulticastDelegate.h"
#include "platform/xmpp/Ping.h"
#include "platform/xmpp/Privacy.h"
#include "platform/xmpp/Reconnect.h"
#include "platform/xmpp/Stream.h"

class TLDBManager;

enum XMPPLoginState : int32_t {
    XMPPLoginStateIdle = 0,
    XMPPLoginStateLoggingIn = 1,
    XMPPLoginStateLoggedIn = 2,
    XMPPLoginStateReconnecting = 3,
    XMPPLoginStateRegistering = 4,
    XMPPLoginStateRegistered = 5,
};

class XMPPManager {
  public:
    // Settings beyond the configuration record. The defaults come from the application's
    // information dictionary ("TALVANE_CHAT_CA_FILE", "TALVANE_ALLOW_PLAIN_CHAT").
    struct StreamSecurity {
        std::string caFile;             // extra trusted authority for the chat server (PEM)
        bool allowPlainStream = false;  // credentials may travel without TLS
    };

    static XMPPManager& sharedInstance();
    // A manager of its own (tests and tools); `config` replaces the info center's configuration.
    static std::unique_ptr<XMPPManager> createIsolated(TLSDKConfigInfoPtr config = nullptr);
    ~XMPPManager();
    XMPPManager(const XMPPManager&) = delete;
    XMPPManager& operator=(const XMPPManager&) = delete;

    // --- core -------------------------------------------------------------------------------
    void addDelegate(const std::shared_ptr<XMPPDelegate>& delegate,
                     std::optional<platform::dispatch::Queue> queue = std::nullopt);
    void removeDelegate(const XMPPDelegate* delegate);

    std::shared_ptr<platform::xmpp::Stream> xmppStream() const;
    std::shared_ptr<platform::xmpp::Reconnect> xmppReconnect() const;
    std::shared_ptr<XMPPMUC> xmppMuc() const;
    std::shared_ptr<platform::xmpp::Capabilities> xmppCapabilities() const;
    const platform::dispatch::Queue& xmppQueue() const { return xmppQueue_; }

    void setupStreamWithIPAddress(const std::string& host);
    void teardownStream();
    void registerNotifications();
    void unregisterNotifications();

    void changeStatus(int status);
    static std::string statusText(int status);
    bool isSentFromMyself(const XMPPChatdata& chat) const;
    static TLErrorPtr errorWithXMPPMessage(const platform::xmpp::ElementPtr& message);
    uint64_t numberOfBytesSent() const;
    uint64_t numberOfBytesReceived() const;
    void _clearLoginInfo();

    // 4 x ping - 20 seconds for the current network type; 0 or less: off.
    int64_t keepAliveIntervalSeconds() const;
    // The quiet time after which the server is pinged: the ping interval of the current network
    // type, kDefaultLivenessSeconds when none is set. A stalled connection is replaced after it
    // and the ping's time-out (Ping::kDefaultTimeout).
    int64_t livenessIntervalSeconds() const;
    static constexpr int64_t kDefaultLivenessSeconds = 60;

    // The call service's state exists only when the configuration enables it.
    bool hasCallSessions() const { return callSessions_.has_value(); }

    XMPPLoginState loginState() const { return static_cast<XMPPLoginState>(loginState_.load()); }

    // --- login ------------------------------------------------------------------------------
    // Each login has a ticket, taken when it is decided: a log-off (or closeSession) voids every
    // ticket taken before it, so a login decided before a log-off never starts, however late it
    // is asked, and a session of a voided ticket neither authenticates nor reports itself logged
    // in. The answers to a login and its session's reconnections name its ticket
    // (xmppDidAnswerLoginAttempt, xmppDidReconnectSession). Tickets are never 0.
    uint64_t newLoginTicket();
    // False, with nothing started, for a voided ticket or one older than the session's.
    bool loginWithJid(const std::string& jid, const std::string& password, uint64_t ticket,
                      TLErrorPtr* error);
    // With a ticket of their own, taken now.
    bool loginWithJid(const std::string& jid, const std::string& password, TLErrorPtr* error);
    bool loginWithJid(const std::string& jid, const std::string& password,
                      const std::string& ipAddress, TLErrorPtr* error);
    bool registerNewJid(const std::string& jid, const std::string& password, TLErrorPtr* error);
    bool registerNewJid(const std::string& jid, const std::string& password,
                        const std::string& ipAddress, TLErrorPtr* error);
    void logoff();
    // The application ends: every ticket is void, the session's work ends, nothing reconnects,
    // and the stream is closed with its closing tag, which is with the connection (after what was
    // queued before it) when this returns.
    void closeSession();
    // A log-in of the session's own account asked again: Up when the session of `ticket` is
    // authenticated; Reconnecting when it is on its way back by itself (one whose connection was
    // lost with no reconnection under way, nor a refusal's retry planned, is reconnected now); Over
    // when `ticket` is not the current session's. A session that comes back reports
    // xmppDidReconnectSession.
    enum class SessionResume { Up, Reconnecting, Over };
    SessionResume resumeSession(uint64_t ticket);
    // Asked to try now while the log-in of `ticket` waits: a connection the server has not
    // answered yet is made anew at once (xmpp::Stream::connectAgainIfUnanswered); one it answered
    // goes on. Nothing for a ticket that is not the log-in under way. Returns at once.
    void connectAgain(uint64_t ticket);

    // --- the session's work -----------------------------------------------------------------
    // The scope that work a caller asks for now belongs to (a room's join, a group request): the
    // current connection's while the stream is authenticated, which closes when that connection
    // drops; between a drop and the connection that comes back, the drop's own, which closes when
    // that connection gets in (work asked meanwhile ends then, never waiting on a connection that
    // is gone); else the session's own. All close when the session is replaced (the next log-in
    // sets up its stream only after) or ends: a log-off, the application's end, the server ending
    // it. None without a stream. The work a connection's own events start (the log-in's fetch of
    // the groups, a reconnection's rejoin of the rooms) takes the scope the event carries
    // (xmppDidAnswerLoginAttempt, xmppDidReconnectSession) instead: by the time its listener
    // hears of it, that connection may be gone, and its work is then never started.
    std::optional<XMPPSessionScope> workScope() const;
    // The latest session's own scope, whatever its connection does: work of the session that
    // lives outside its stream (a request to the messaging service's REST interface) ends with
    // it. Closed once that session has ended; none before the first.
    std::shared_ptr<platform::dispatch::Scope> sessionScope() const;
    // Where every stream and reconnection callback passes before it is matched to its session.
    static constexpr const char* kStreamEventPoint = "xmpp.stream-event";
    // Asks the server; the new password is kept once the server accepts it. NO when the old
    // password is wrong or the request cannot go out.
    bool changePassword(const std::string& oldPassword, const std::string& newPassword);
    bool isLoggedIn() const { return loginState() == XMPPLoginStateLoggedIn; }
    std::optional<nlohmann::ordered_json> loginInfo() const;

    // --- connection -------------------------------------------------------------------------
    bool connect();
    void disconnect();
    void tryReconnect();
    void scheduleReconnect();
    // Drops an authenticated connection and makes a new one at once, as after an accidental
    // drop: the server then delivers again every chat still unanswered. Nothing when not
    // authenticated (a new connection is on its way, or none is wanted).
    void renewConnection();
    bool isConnected() const;
    bool isConnecting() const;
    bool isDisconnected() const;
    bool isReconnecting() const { return loginState() == XMPPLoginStateReconnecting; }
    void sendVersionInfo();
    static std::string connectionType2String(int type);
    static std::string versionText(const std::string& sdkVersion);
    // A network-type change; runs its work on "xmpp_queue".
    void didConnectionChanged(TLConnectionType now, TLConnectionType before);

    // --- chat -------------------------------------------------------------------------------
    // What became of a chat handed to submitMessage.
    enum class SendResult {
        Sent,     // written on the stream; the server's acknowledgement follows
        Queued,   // kept in the outbox, in order; goes out once the session is authenticated
        Refused,  // not kept (no text, or no account)
        // A group chat its room passed on already from the account's occupant (an earlier copy,
        // on this connection or an earlier one): it is not written again.
        Delivered,
    };
    // Every chat handed over stays until its acknowledgement or cancelMessages: chats in flight
    // when the connection drops go out again, in their order, after the next authentication.
    SendResult submitMessage(const std::shared_ptr<XMPPChatdata>& chat);
    // YES when the chat went out now (submitMessage answered Sent).
    bool sendMessage(const std::shared_ptr<XMPPChatdata>& chat);
    // The sender gave up on these chats: they leave the outbox and are never sent again.
    void cancelMessages(const std::vector<std::string>& chatIds);
    // From beginRoomRejoin (before a log-in) until endRoomRejoin or a log-off, a group chat
    // waits in the outbox until its room (bare address) is entered again: the room refuses what
    // a non-occupant says. A room entered again holds its chats until the history its join
    // brings has ended (at the room's subject), after endRoomRejoin too: a chat that history shows
    // the room has already leaves the outbox unwritten. The hold is for one connection: the first
    // that the log-in of `ticket` gets in on, then each of its session's that comes back (which
    // holds anew before its scope is opened). The other two name the connection by its scope and
    // act only for the one held for, so that the rejoin of an earlier connection or log-in, still
    // running, neither marks a room nor ends the wait of a later one. The two take effect on
    // "xmpp_queue", in the order asked.
    void beginRoomRejoin(uint64_t ticket);
    void roomRejoined(const XMPPSessionScope& work, const std::string& room);
    // The rooms have all been tried: the group chats still waiting go out, and a room that does
    // not take one answers with an error for it.
    void endRoomRejoin(const XMPPSessionScope& work);
    bool _sendRawMessage(const std::string& body, const std::string& to, bool isGroupChat,
                         const std::string& messageId, bool needEncrypt,
                         bool isAnonymousChat = false);
    void sendAck(const XMPPReceiptResp& receipt);
    void sendDelivered(const XMPPReceiptResp& receipt);
    // A received chat is stored (or will never be): the "received" answer that releases the
    // server's copy goes to `to` (XMPPChatdata::answerTo), and later copies are answered at once.
    void answerReceived(const std::string& to, const std::string& chatId);
    // A received chat could not be stored: it stays unanswered, and the copy the server sends
    // again (at the next log-in at the latest) is taken as new. For a room's message `to` is its
    // occupant address, and the copy is the one the room's history brings.
    void forgetReceived(const std::string& to, const std::string& chatId);
    // Chats handed over and not yet acknowledged, in order.
    std::vector<std::shared_ptr<XMPPChatdata>> pendingChats() const;
    static int remoteChatStateFromMessage(const platform::xmpp::Element& message);
    // The server's clock now (milliseconds since 1970), from its answer to the time request sent
    // at each authentication carried on by a clock of this computer that counts the time it
    // sleeps; none until a server answered. Never earlier than the server's clock read (it
    // answers in whole seconds): what is measured from it asks for more, never less.
    std::optional<int64_t> serverNowMilliseconds() const;
    // How far this computer's clock was ahead of the server's (milliseconds) when the server's
    // time answer arrived, fixed then for the whole session: every stamp of one session is moved
    // by the same amount, so stamps alike stay alike and in order. None until a server answered.
    std::optional<int64_t> serverClockBehind() const;

    // --- groups (+Group): room lists, the service's group notices, the room check -------------
    // Answered as xmppDidAnswerMyGroupsList, naming `request`.
    void fetchMyGroupsList(uint64_t request = 0);
    void fetchAllPublicGroups();
    // Asks each room (bare address) whether the account is among its owners, admins or members,
    // without entering it; each room's word is told as xmppDidSayGroupMembership as it comes,
    // then the whole answer as xmppDidAnswerGroupMemberships, naming `request`.
    void fetchGroupMemberships(const std::vector<std::string>& rooms, uint64_t request = 0);
    // How the presence ends the account's membership of its room, when it is one of the group
    // service's rooms speaking to the account's own occupant (status 110, or the nickname this
    // session joined under) of a removal, a ban, a kick or the room's destruction.
    std::optional<XMPPRoomMembershipEnd> membershipEndOf(const platform::xmpp::Element& presence) const;
    // The notices are message stanzas without a type; addresses are texts.
    void rejectInvitationForGroup(const std::string& room, const std::string& inviter,
                                  const std::string& reason);
    void rejectApplyJoinGroup(const std::string& room, const std::string& groupname,
                              const std::string& applicant, const std::string& reason);
    void acceptApplyJoinGroup(const std::string& room, const std::string& groupname,
                              const std::string& applicant, const std::string& reason);
    void kickVisitorFromGroup(const std::string& room, const std::string& groupname,
                              const std::string& visitorJid);
    void checkIfGroupExists(const std::string& room);
    // True when the address names the logged-in user (user and domain parts).
    bool roomJidIsEqualToUserJidStr(const std::optional<std::string>& jid) const;

    // --- contacts (+Buddy): the roster, friend requests and the block list -------------------
    // Addresses are bare address texts. The friend operations answer NO when the stream is not
    // connected; nothing waits for the server.
    static constexpr const char* kBlockListName = "special";
    bool addBuddy(const std::string& jid, const std::string& message);
    bool addBuddy(const std::string& jid, const std::string& message,
                  const std::vector<std::string>& groups);
    bool addBuddy(const std::string& jid, const std::string& message,
                  const std::vector<std::string>& groups, bool isAccept);
    bool removeBuddy(const std::string& jid, bool removeFromRemoteParty);
    bool acceptBuddyRequest(const std::string& jid, bool addToRoster);
    bool rejectBuddyRequest(const std::string& jid, const std::string& reason);
    // 1035 when the roster was already requested on this connection.
    TLErrorPtr fetchBuddyList();
    std::vector<XMPPBuddyDataPtr> buddyList() const;
    std::vector<XMPPBuddyGroupDataPtr> buddyGroupList() const;
    TLErrorPtr fetchBlockedJids();
    std::optional<std::vector<std::string>> blockedBuddyJIDs() const;
    // `relationship`: "both", "from" (messages only) or "to". The block list is read from the
    // server first when it is not known yet, so that no earlier entry is overwritten. Both wait
    // (never on "xmpp_queue", up to 40 seconds) for the server to take the new list, and answer
    // its refusal as an error; one change of the list runs at a time.
    TLErrorPtr blockBuddy(const std::string& jid, const std::string& relationship);
    TLErrorPtr unblockBuddy(const std::string& jid);
    std::shared_ptr<XMPPRoster> xmppRoster() const;
    std::shared_ptr<platform::xmpp::Privacy> xmppPrivacy() const;
    // A copy of a block-list item, or none for one without type or (for "jid") without value.
    static platform::xmpp::ElementPtr elementWithBlockItem(const platform::xmpp::Element& item);
    // Copies of the block list's items that `keep` accepts and that copy cleanly.
    static std::vector<platform::xmpp::ElementPtr> copyBlockList(
        const platform::xmpp::Privacy& privacy,
        const std::function<bool(const platform::xmpp::Element&)>& keep);
    // --- calls (+Call) ----------------------------------------------------------------------
    // Present while a stream is set up with the call service enabled.
    std::shared_ptr<XMPPJingle> xmppJingle() const;
    // Null for an empty or unreadable peer address. The call needs the callee's full address.
    XMPPCallSessionPtr makeCallWithPeer(const std::string& peer, int callType, int64_t timeout);
    bool acceptIncomingCallForPeer(const XMPPCallPeerPtr& peer, const XMPPCallSessionPtr& session);
    bool rejectIncomingCallForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    bool holdCallForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    bool resumeCallForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    bool muteAudioForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    bool unmuteAudioForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    bool muteVideoForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    bool unmuteVideoForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    bool muteAudioVideoForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    bool unmuteAudioVideoForPeer(const XMPPCallPeerPtr&, const XMPPCallInfoPtr&) { return false; }
    std::vector<XMPPCallSessionPtr> callSessions() const;
    static bool canProcess(const platform::xmpp::ElementPtr& iq);
    void ackJingleIqResult(const platform::xmpp::ElementPtr& iq);
    // `reason` is the <error/> child, or none.
    void ackJingleIqError(const platform::xmpp::ElementPtr& iq,
                          const platform::xmpp::ElementPtr& reason);
    // The call transport of later stream set-ups (tests); null: from the messaging settings.
    void setIceFactory(XMPPJingle::IceFactory factory);
    static constexpr int64_t kDefaultCallTimeout = 60;
    static constexpr int64_t kAcceptRingingSeconds = 60;

    // --- wiring -----------------------------------------------------------------------------
    // The device's network type for the keep-alive interval (the device manager's monitor).
    void setConnectionTypeProvider(std::function<TLConnectionType()> provider);
    void setStreamSecurity(StreamSecurity security);
    // The outbox store; the shared store when none is set.
    void setDBManager(std::shared_ptr<TLDBManager> db);
    // Delay of the connect after a switch between network types.
    static constexpr platform::dispatch::Duration kNetworkSwitchConnectDelay =
        std::chrono::milliseconds(200);
    static constexpr platform::dispatch::Duration kLogoffDelay = std::chrono::milliseconds(100);
    // A reconnection the server refused for now ("temporary-auth-failure") is tried again after
    // this, twice as long after each further refusal, up to kAuthRetryLongestDelay.
    static constexpr platform::dispatch::Duration kAuthRetryFirstDelay = std::chrono::seconds(20);
    static constexpr platform::dispatch::Duration kAuthRetryLongestDelay = std::chrono::minutes(5);
    static constexpr platform::dispatch::Duration kLoginConnectTimeout = std::chrono::seconds(30);
    static constexpr std::size_t kDuplicateWindow = 10;

  private:
    class Listener;
    friend class Listener;
    class GroupListener;
    friend class GroupListener;
    class BuddyListener;
    friend class BuddyListener;

    explicit XMPPManager(TLSDKConfigInfoPtr config);
    TLSDKConfigInfoPtr config() const;
    std::string chatHost() const;
    std::shared_ptr<TLDBManager> db() const;
    template <class F>
    void notify(F f) const {
        delegates_.invoke(std::move(f));
    }
    void onXmppQueueSync(const platform::dispatch::Work& w);
    bool startSession(bool registering, const std::string& jid, const std::string& password,
                      const std::string& host, uint64_t ticket, TLErrorPtr* error);
    // The current session's ticket, and whether a log-off voided it (ticketLock_ not held).
    uint64_t sessionTicket() const;
    bool isVoided(uint64_t ticket) const;
    // The ticket of the session whose stream (or reconnection module) raised a callback, when
    // that session is the current one; none for a replaced one (its late events change nothing).
    std::optional<uint64_t> ticketOfCurrentStream(const platform::xmpp::Stream& stream) const;
    std::optional<uint64_t> ticketOfCurrentStream(const platform::xmpp::Reconnect& reconnect) const;
    // A module's callback (rooms lists, contacts, block list) is of the current session.
    bool isFromCurrentSession(const platform::xmpp::Module& module) const;
    // The work an event `module` hands over now belongs to: the connection it came on (on
    // "xmpp_queue", which hears a drop only after what came before it), else the drop's or the
    // session's own scope (workScope). None when the module's stream is not the current session's.
    std::optional<XMPPSessionScope> scopeOfEventOn(const platform::xmpp::Module& module) const;
    // The session's work ends: its scope closes (with the connection's), when the stream's ticket
    // is at most `through`. Runs the scopes' endings on the calling thread.
    void endSessionWork(uint64_t through = UINT64_MAX);
    // Each authenticated connection of the session of `ticket` (the stream's connection number
    // `connection`, read once it got in) opens a scope of its own, closed when the connection
    // drops; none when the stream is not that session's.
    std::optional<XMPPSessionScope> openConnectionScope(uint64_t ticket, uint64_t connection);
    void endConnectionWork();
    void applyKeepAlive();
    std::string ownAccount() const;
    void reloadPendingChats(const std::string& account);

    // Calls: the module at stream set-up and tear-down, and its callbacks (on "xmpp_queue").
    class CallListener;
    friend class CallListener;
    void setupJingle(const std::shared_ptr<platform::xmpp::Stream>& stream);
    void teardownJingle();
    void registerCallNotifications();
    void unregisterCallNotifications();
    void reportCall(int status, const XMPPCallSessionPtr& session, int reason);
    void endCall(const XMPPCallSessionPtr& session);
    XMPPCallSessionPtr callSessionWithId(const std::string& sid) const;
    bool addCallSession(const XMPPCallSessionPtr& session);
    bool removeCallSession(const XMPPCallSessionPtr& session);
    void jingleDidReceiveSessionInit(const platform::xmpp::ElementPtr& iq);
    void jingleDidReceiveSessionAccept(const platform::xmpp::ElementPtr& iq);
    void jingleDidReceiveSessionTerminate(const platform::xmpp::ElementPtr& iq);
    void jingleRequestFailed(const platform::xmpp::ElementPtr& reply, const std::string& sid);
    void jingleDidNegotiate(bool ok, const std::string& pair);
    void xmppCallSessionDidTimeout(const XMPPCallSessionPtr& session);

    // Stream and module callbacks (on "xmpp_queue"), of the current session (its `ticket`).
    void xmppStreamDidConnect(uint64_t ticket);
    void xmppStreamDidAuthenticate(uint64_t ticket);
    void xmppStreamDidNotAuthenticate(uint64_t ticket, const platform::xmpp::ElementPtr& error);
    void xmppStreamDidRegister();
    void xmppStreamDidNotRegister(const platform::xmpp::ElementPtr& reply);
    void xmppStreamDidDisconnect(uint64_t ticket,
                                 const std::optional<platform::xmpp::Error>& error);
    void xmppStreamDidReceiveError(uint64_t ticket, const platform::xmpp::ElementPtr& error);
    void xmppStreamDidReceiveMessage(const platform::xmpp::ElementPtr& message);
    bool xmppStreamDidReceiveIq(const platform::xmpp::ElementPtr& iq);
    void xmppReconnectDidDetectAccidentalDisconnect();
    void trustEvaluation(std::shared_ptr<platform::xmpp::TrustContext> trust,
                         std::function<void(bool)> completion);
    bool _authenticate(TLErrorPtr* error);
    bool _register(TLErrorPtr* error);
    // After a refusal that says to try later: the next attempt, backed off.
    void retryRefusedReconnection();
    static bool _isLoginFromOtherDevice(const platform::xmpp::Element& error);
    static bool _isRemovedFromServer(const platform::xmpp::Element& error);

    // Chat internals.
    void _handleReconnect();
    void _handleBufferedChats();
    // What the duplicate window knows of a received message.
    enum class Seen { New, Answered, Pending };
    Seen _seenMessage(const platform::xmpp::Element& message);
    bool _isDuplicatedMessage(const platform::xmpp::Element& message) {
        return _seenMessage(message) != Seen::New;
    }
    void sendReceiptRequestAnswer(const platform::xmpp::Element& message);
    void sendReceivedAnswer(const std::string& to, const std::string& id);
    bool isFromServer(const platform::xmpp::Element& message) const;
    // A message from one person to this account with a body: a chat, or a normal message from
    // someone other than the server or a room that is no group notice. It is stored as a chat.
    bool isPersonalMessageWithBody(const platform::xmpp::Element& message) const;
    bool isFromMessagePeer(const XMPPReceiptResp& receipt) const;
    // Only the group service's rooms speak for a group: anyone else could make one up.
    bool isFromGroupService(const std::optional<platform::xmpp::Jid>& from) const;
    void rememberSentPeer(const std::string& messageId, const std::string& peer);
    // A presence of the session of `ticket` (on "xmpp_queue"): a room's end of the account's
    // membership is told, in the stream's order.
    void xmppStreamDidReceivePresence(uint64_t ticket, const platform::xmpp::ElementPtr& presence);
    void xmppStreamIsReceiveGroupMessage(const platform::xmpp::ElementPtr& message);
    void xmppStreamDidReceiveGroupMessage(const platform::xmpp::ElementPtr& message,
                                          const std::string& occupant);
    std::shared_ptr<XMPPChatdata> chatdataFrom(const platform::xmpp::Element& message) const;
    // The stamp a received message is believed to carry, in milliseconds since 1970 on the
    // server's clock: the delay the room (a group message in the history its join brings,
    // `caughtUp`) or the server of `own` (a chat its offline store delivers, `caughtUp`) added.
    // None for a live message: a member's or a customer's delay can name the room or the server
    // too.
    static std::optional<int64_t> _serverStampOf(
        const platform::xmpp::Element& message,
        const std::optional<platform::xmpp::Jid>& own, bool caughtUp);
    // Whether `message` is caught up rather than live: a room's history, from the join's presence
    // to the room's subject, or what the server delivers at the initial presence, up to its answer
    // to the request sent right after it.
    bool isCaughtUp(const platform::xmpp::Element& message) const;
    void noteSentPresence(const platform::xmpp::Element& presence);
    void noteRoomSubject(const platform::xmpp::Element& message);
    // A message of this session's own occupant that its room passes on under an id with its
    // random part: the group chat with that id has reached the room, leaves the outbox and is
    // never written again. The nickname alone proves nothing: while the session is away, a
    // member of a room that lets anyone take a free nickname may speak under it.
    void noteOwnRoomMessage(const platform::xmpp::Element& message,
                            const platform::xmpp::Jid& from);
    bool isOwnOccupant(const platform::xmpp::Jid& occupant) const;
    bool isTakingRoomHistory(const std::string& room) const;
    // At each authentication, before the initial presence.
    void openOfflineDelivery();
    // True when `iq` answered the request that ends the offline delivery.
    bool closeOfflineDelivery(const platform::xmpp::Element& iq);
    // True when `iq` answered the time request; a time read from it is kept, and an answer
    // without one (an error) forgets the time kept.
    bool noteServerTime(const platform::xmpp::Element& iq);
    // serverNowMilliseconds under caughtUpLock_, with serverTime_ set.
    int64_t serverNowLocked() const;
    void sendReceipt(const XMPPReceiptResp& receipt, const char* childName);

    // Contact internals (+Buddy), on "xmpp_queue".
    std::shared_ptr<BuddyListener> makeBuddyListener();
    void attachBuddyModules(const std::shared_ptr<platform::xmpp::Stream>& stream);
    // Under streamLock_.
    void registerBuddyNotifications();
    void unregisterBuddyNotifications();
    void rosterDidReceiveSubscriptionRequest(const platform::xmpp::ElementPtr& presence);
    void rosterDidAcceptedByBuddy(const std::string& jid);
    void rosterDidRemovedByBuddy(const std::string& jid);
    void rosterDidPopulate();
    void rosterDidNotPopulate(const platform::xmpp::ElementPtr& iq);
    void rosterDidChangeUser(const platform::xmpp::RosterUser& user, bool added);
    void rosterDidUpdateUser(const platform::xmpp::RosterUser& user);
    void rosterDidChangeResource(const platform::xmpp::RosterUser& user);
    void privacyDidReceiveList(const std::string& name, const std::vector<platform::xmpp::ElementPtr>& items);
    void privacyDidReceivePush(const std::string& name);
    void privacyDidNotReceiveList(const std::string& name, const platform::xmpp::ElementPtr& error);
    XMPPBuddyDataPtr createBuddyFromRosterUser(const platform::xmpp::RosterUser& user) const;
    std::vector<XMPPBuddyDataPtr> loadBuddyList() const;
    std::vector<XMPPBuddyGroupDataPtr> loadGroupList() const;
    void makeBlockListActive();
    // One change of the block list, made from the list as the change before it left it.
    struct BlockListPlan {
        std::vector<platform::xmpp::ElementPtr> items;
        bool activate = false;        // made the default and active list right behind it
        bool releaseActive = false;   // no longer the active list first (again when refused)
        bool releaseDefault = false;  // no longer the default list first (again when refused)
    };
    // Reads the plan off the module's list; none: nothing to change.
    using BlockListPlanner =
        std::function<std::optional<BlockListPlan>(const platform::xmpp::Privacy&)>;
    using BlockListDone = std::function<void(const TLErrorPtr&)>;
    // Blocks the caller until its change has ended: the changes take turns (one at a time, in
    // the order asked), each waits for the server's answers on no thread and holds no lock.
    TLErrorPtr changeBlockList(const char* what, BlockListPlanner planner);
    // The change whose turn it is: the list read when unknown, then the plan sent; `done` once.
    void runBlockListChange(const BlockListPlanner& planner,
                            const std::optional<XMPPSessionScope>& work, BlockListDone done);
    void sendBlockList(const BlockListPlan& plan, const std::optional<XMPPSessionScope>& work,
                       BlockListDone done);
    // A request of the change (`key`), answered through blockListTurns_.
    void submitBlockListStep(const char* key, std::function<bool()> send,
                             const std::optional<XMPPSessionScope>& work, BlockListDone then);
    // The change under way has ended: the next one's turn.
    void blockListChangeEnded();
    // The server's answer to making the block list the active one, for a change waiting on it.
    void blockListActivated(TLResponsePtr response);

    // Group internals (+Group).
    std::shared_ptr<XMPPMUCDelegate> makeGroupListener();
    // A notice addressed by me: "to", my full address as "from", a fresh id, and its muc#user x.
    platform::xmpp::ElementPtr groupNoticeFromMe(const std::string& to,
                                                 platform::xmpp::ElementPtr* x) const;

    TLSDKConfigInfoPtr config_;
    platform::dispatch::Queue xmppQueue_;
    std::shared_ptr<int> queueTag_;
    std::shared_ptr<Listener> listener_;
    mutable std::mutex delegatesLock_;
    platform::xmpp::MulticastDelegate<XMPPDelegate> delegates_;

    mutable std::recursive_mutex streamLock_;
    std::shared_ptr<platform::xmpp::Stream> xmppStream_;
    // The ticket the stream was set up for, the scope of its session's work and the scope of its
    // authenticated connection, if any (under streamLock_, set and replaced with the stream).
    uint64_t streamTicket_ = 0;
    std::shared_ptr<platform::dispatch::Scope> sessionScope_;
    std::shared_ptr<platform::dispatch::Scope> connectionScope_;
    uint64_t scopeConnection_ = 0;  // the stream's connection of connectionScope_
    // From a connection's drop until the next connection's scope opens (a child of the session's).
    std::shared_ptr<platform::dispatch::Scope> dropScope_;
    std::shared_ptr<platform::xmpp::Reconnect> xmppReconnect_;
    std::shared_ptr<XMPPMUC> xmppMuc_;
    std::shared_ptr<platform::xmpp::MemoryCapabilitiesStorage> xmppCapabilitiesStorage_;
    std::shared_ptr<platform::xmpp::Capabilities> xmppCapabilities_;
    std::shared_ptr<XMPPMUCDelegate> groupListener_;
    std::shared_ptr<XMPPRoster> xmppRoster_;
    std::shared_ptr<platform::xmpp::MemoryRosterStorage> xmppRosterStorage_;
    std::shared_ptr<platform::xmpp::Privacy> xmppPrivacy_;
    std::shared_ptr<BuddyListener> buddyListener_;
    std::shared_ptr<platform::xmpp::Ping> ping_;
    std::shared_ptr<XMPPStreamCompression> compression_;
    std::shared_ptr<platform::xmpp::IdTracker> idTracker_;
    bool customCertEvaluation_ = false;
    std::atomic<int32_t> loginState_{XMPPLoginStateIdle};
    // Each log-in or registration starts a new session, under its ticket; a log-off voids the
    // tickets taken before it, and leaves a session of a later one alone. sessionLock_ orders a
    // session's start against a log-off's end and is held while the old stream is taken down
    // (which waits for the stream's queue); ticketLock_, taken inside it and on the stream's
    // queue, holds the tickets and the login state's moves between them, and is never held
    // across a wait.
    std::mutex sessionLock_;
    mutable std::mutex ticketLock_;
    uint64_t ticketsIssued_ = 0;
    uint64_t voidedThrough_ = 0;
    uint64_t sessionTicket_ = 0;
    // Refusals for now since the last authentication, and the retry planned after the latest
    // (a newer plan, a log-in or a log-off voids it).
    std::atomic<uint32_t> authRetries_{0};
    std::atomic<uint64_t> authRetryToken_{0};

    // A chat handed over and not yet acknowledged. `connection` is the connection it was last
    // written on (0: not yet); `stored` says whether its outbox row was asked for (removing a
    // row that was never written changes nothing).
    struct Outgoing {
        std::shared_ptr<XMPPChatdata> chat;
        uint64_t connection = 0;
        bool stored = false;
    };
    void chatAcknowledged(const std::string& chatId);
    // Queues `change` of the outbox's rows on the store's queue, waiting for none of it: asked
    // under pendingChatsLock_, the rows change in the order the entries do, and no thread waits
    // for the store while it holds the lock (a log-in takes it to hold the group chats).
    void changeOutboxLater(std::function<void(TLDBManager&)> change) const;
    // The outbox's rows are read outside pendingChatsLock_ (reloadPendingChats): the chats that
    // leave it while a read is under way are noted, so that the read's older rows bring none of
    // them back (pendingChatsLock_).
    int outboxReads_ = 0;
    std::set<std::string> leftDuringRead_;
    // Chats given up while no account was known to name their rows: the next reload leaves them
    // out and removes their rows (pendingChatsLock_).
    std::set<std::string> givenUpWithoutAccount_;
    void noteLeftOutbox(const std::string& chatId);  // under pendingChatsLock_
    void connectionLost();
    bool waitsForRoom(const XMPPChatdata& chat) const;  // under pendingChatsLock_
    mutable std::recursive_mutex pendingChatsLock_;
    std::deque<Outgoing> pendingChats_;
    std::string pendingAccount_;
    uint64_t connection_ = 1;  // changes at every lost connection (pendingChatsLock_)
    // Set from beginRoomRejoin until endRoomRejoin or a log-off, with the rooms entered since
    // and the connection held for: the log-in's ticket, and the stream's connection number (0
    // until the log-in's first connection gets in) (pendingChatsLock_).
    bool awaitingRejoin_ = false;
    uint64_t rejoinTicket_ = 0;
    uint64_t rejoinConnection_ = 0;
    bool holdsFor(const XMPPSessionScope& work) const {  // under pendingChatsLock_
        return awaitingRejoin_ && work.ticket == rejoinTicket_ && work.connection != 0 &&
               work.connection == rejoinConnection_;
    }
    // A connection of the session of `ticket` got in (as from a reconnection when `cameBack`):
    // the hold names it, before its scope can be seen.
    void holdRoomsForConnection(uint64_t ticket, uint64_t connection, bool cameBack);
    // The owner enters the rooms again after a log-in (it began a hold): it does after every
    // reconnection too, which holds group chats as a log-in does. Until a log-off.
    bool rejoinsRooms_ = false;
    std::set<std::string> rejoinedRooms_;
    // Rooms entered again whose join's history has not ended yet: their group chats wait for it
    // (pendingChatsLock_; emptied at every new connection).
    std::set<std::string> roomsTakingHistory_;
    // The group chats their rooms passed on from the account's occupant, as (room, id), oldest
    // first, for the account of the outbox (pendingChatsLock_).
    std::deque<std::pair<std::string, std::string>> passedOnByRooms_;
    // Guards the hand-over of received stanzas against a log-off running at the same time.
    std::mutex receiveLock_;
    bool receiving_ = true;

    mutable std::mutex lastMessagesLock_;
    struct SeenMessage {
        std::string sender;
        std::string id;
        bool answered = false;
    };
    std::deque<SeenMessage> lastMessages_;  // oldest first

    mutable std::mutex caughtUpLock_;
    std::set<std::string> roomsInHistory_;  // bare room addresses
    // The nickname of this session's occupant in each room it went into (bare room -> nick).
    std::map<std::string, std::string> ownNicks_;
    std::string offlineDeliveryEnd_;        // id of the request closing it, empty once closed
    std::string serverTimeRequest_;         // id of the time request awaiting its answer
    // The server's clock read at a time since boot (caughtUpLock_); kept over reconnections until
    // a server refuses the time request.
    struct ServerTime {
        int64_t serverMs;
        platform::dispatch::BootTime at;
        // This computer's clock minus the server's: read with the answer, and again at the start
        // of each later session until its own answer.
        int64_t wallBehind;
    };
    std::optional<ServerTime> serverTime_;

    mutable std::mutex sentPeersLock_;
    std::map<std::string, std::string> sentPeers_;  // message id -> bare peer
    std::deque<std::string> sentPeersOrder_;

    // Caches of the contact and call operations (kept here, filled by those groups).
    mutable std::recursive_mutex buddyListLock_;
    std::vector<XMPPBuddyDataPtr> buddyList_;
    std::vector<XMPPBuddyGroupDataPtr> groupList_;
    std::optional<std::vector<std::string>> blockedBuddyJIDs_;  // reset at every stream set-up
    // The block list was received (or the server has none) on this connection.
    bool blockListKnown_ = false;
    // The block list's requests (its reading, its sending, its activation): an answer ends the
    // one of its kind under way, and one nobody waits for is dropped.
    std::shared_ptr<TLRequestTurns> blockListTurns_ =
        TLRequestTurns::create(platform::dispatch::Queue::global());
    std::mutex blockListChangesLock_;
    // The changes of the block list in the order asked, the one under way first.
    std::deque<std::function<void()>> blockListChanges_;
    // Only with the call service enabled.
    std::unique_ptr<std::recursive_mutex> callSessionsLock_;
    std::optional<std::vector<std::shared_ptr<XMPPCallSession>>> callSessions_;
    std::shared_ptr<XMPPJingle> xmppJingle_;  // under streamLock_
    std::shared_ptr<CallListener> callListener_;
    XMPPJingle::IceFactory iceFactory_;  // under settingsLock_

    mutable std::mutex settingsLock_;
    std::function<TLConnectionType()> connectionType_;
    StreamSecurity security_;
    std::shared_ptr<TLDBManager> db_;
};
