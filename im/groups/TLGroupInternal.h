#pragma once
// The worker behind one group record: holds the group's state, owns the group's room, and turns
// each group operation into room requests answered by the room's events. Room events answer those
// requests, refresh the member lists, and report the end of the membership (removed, left,
// destroyed) to the delegate.
//
// A request holds no thread while it waits (TLRequestTurns): it is sent, and continues when the
// room answers it, when its time runs out, or when its session work ends, whichever comes first;
// the asynchronous forms below continue on the queue their caller names. The blocking forms, for
// callers on threads of their own, wait for that same continuation. Every request is registered
// before it goes out, so an answer that outruns the sender is never lost. No lock is held across
// a wait: the worker's state has a lock of its own, held only for memory work. One request of
// each kind runs at a time on a room (the room's answer names no request); one of another kind,
// or on another connection's room, waits for nothing of it.
//
// A request belongs to the session work it was started in (XMPPSessionScope; by default the
// scope of the moment, TLGroupContext::workScope): it goes out on that work's connection only,
// and ends at once, failing with 1003, when that work ends (the connection drops, the session is
// replaced or ends). The worker's room lives on the connection it was made for (a session's own
// work, bound to no connection, on the session's stream): work of an earlier connection or
// session never makes one on a later one, and waits for nothing of it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPChatroomConfigInfo.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomOccupantTalvane.h"
#include "im/core/TLError.h"
#include "im/core/TLRequestTurns.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "platform/dispatch/Queue.h"
#include "platform/xmpp/Element.h"

class XMPPRoom;

// Why a membership ended.
enum TLGroupLeaveReason : int32_t {
    TLGroupLeaveReasonRemoved = 1,
    TLGroupLeaveReasonOwnLeave = 2,
    TLGroupLeaveReasonDestroyed = 3,
};

// The worker's affiliation kinds: 0 admin, 1 owner, anything else member.
enum TLGroupAffiliation : int32_t {
    TLGroupAffiliationAdmin = 0,
    TLGroupAffiliationOwner = 1,
    TLGroupAffiliationMember = 2,
};

class TLGroupDelegate {
  public:
    virtual ~TLGroupDelegate() = default;
    // Called on the worker's queue.
    virtual void groupDidLeaveWithReason(const std::shared_ptr<TLGroup>& /*group*/,
                                         int32_t /*reason*/) {}
    // Asked first by every join, on the joining thread: the time on the server's clock
    // (milliseconds since 1970) since which the room is to send its history, so that what was
    // said while the account was away comes; a correction of this computer's clock does not move
    // it. When none, the join asks groupJoinAsksForWhatTheRoomKeeps.
    virtual std::optional<int64_t> groupJoinHistorySinceOnServer(
        const std::shared_ptr<TLGroup>& /*group*/) {
        return std::nullopt;
    }
    // Whether the room is to send all the history it keeps (something may have been missed and
    // no time tells from when), or none (nothing to catch up).
    virtual bool groupJoinAsksForWhatTheRoomKeeps(const std::shared_ptr<TLGroup>& /*group*/) {
        return false;
    }
};

class TLGroupInternal : public std::enable_shared_from_this<TLGroupInternal> {
  public:
    static constexpr int64_t kWaitSeconds = 40;
    // The action keys of the waits.
    static constexpr const char* kCreateAction = "create_group_action";
    static constexpr const char* kDestroyAction = "destroy_group_action";
    static constexpr const char* kJoinAction = "join_group_action";
    static constexpr const char* kChangeAffiliationAction = "change_affiliation_actions";
    static constexpr const char* kRemoveOccupantsAction = "remove_occupant_actions";
    static constexpr const char* kBlockOccupantsAction = "block_occupant_actions";
    static constexpr const char* kUnblockOccupantsAction = "unblock_occupant_actions";
    static constexpr const char* kChangeSubjectAction = "change_subject_action";
    static constexpr const char* kChangeDescriptionAction = "change_description_action";
    static constexpr const char* kChangePasswordAction = "change_password_action";
    static constexpr const char* kFetchInfoAction = "fetch_group_info_action";
    static constexpr const char* kFetchOccupantAction = "fetch_group_occupant_action";
    static constexpr const char* kSearchAction = "search_public_group_action";
    static constexpr const char* kCheckExistencyAction = "check_group_existency_action";

    static std::shared_ptr<TLGroupInternal> initWithGroupId(const std::string& groupId,
                                                            const std::shared_ptr<TLGroup>& group);
    ~TLGroupInternal();
    TLGroupInternal(const TLGroupInternal&) = delete;
    TLGroupInternal& operator=(const TLGroupInternal&) = delete;

    // ---- values (read from the room when there is one) -----------------------------------------
    std::string groupId() const { return groupId_; }
    std::string groupSubject() const;
    void setGroupSubject(const std::string& v);
    std::string groupDescription() const;
    void setGroupDescription(const std::string& v);
    int64_t groupOccupantsCount() const;
    int64_t groupOnlineOccupantsCount() const;
    std::shared_ptr<TLGroupStyleSetting> groupSetting() const;
    void setGroupSetting(const std::shared_ptr<TLGroupStyleSetting>& v);
    std::optional<std::string> owner() const;
    void setOwner(const std::optional<std::string>& v);
    std::vector<std::string> admins() const;
    void setAdmins(const std::vector<std::string>& v);
    std::vector<std::string> members() const;
    void setMembers(const std::vector<std::string>& v);
    std::vector<std::string> bans() const;
    void setBans(const std::vector<std::string>& v);
    std::shared_ptr<TLGroupOccupantMap> occupantMap() const;
    void setOccupantMap(const std::shared_ptr<TLGroupOccupantMap>& v);
    std::shared_ptr<TLGroup> group() const { return group_.lock(); }
    std::shared_ptr<TLGroupDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<TLGroupDelegate>& d);
    bool isJoined() const;
    bool isPushNotificationEnabled() const;
    std::shared_ptr<XMPPChatroomConfigInfo> configuration();
    // The room, made (and registered on the session's stream) on first use; none for an empty
    // group id or without a session.
    std::shared_ptr<XMPPRoom> xmppRoom();
    // The room on the connection of the session work `scope` belongs to, made there when the
    // worker has none of a later connection; none once that work has ended.
    std::shared_ptr<XMPPRoom> roomIn(const std::optional<XMPPSessionScope>& scope);
    // The room address ("" for an empty group id).
    std::string roomAddress() const;
    // The queue the room runs and reports on.
    const platform::dispatch::Queue& group_queue() const { return groupQueue_; }
    // A request of that kind (an action key) went out on the current room and waits for its
    // answer (a later connection's room has requests of its own).
    bool waitsFor(const char* key) const;
    static std::shared_ptr<IUsernameConverter> usernameConverter() {
        return TLGroupContext::usernameConverter();
    }

    std::shared_ptr<TLGroupOccupant> occupantWithUsername(const std::string& username) const;
    void addOccupantToMap(const std::shared_ptr<TLGroupOccupant>& occupant);
    void updateGroupInfo();
    // Gives the room these member entries, then refreshes the lists and nicknames from them.
    void injectOccupants(std::vector<XMPPRoomOccupantTalvane> occupants);
    // The room's joined flag: joined ends a join in progress, not joined starts one.
    void setIsJoined(bool joined);

    // ---- asynchronous operations ---------------------------------------------------------------
    // Each calls `then` once with its outcome, as its blocking form answers it, on `queue` (none:
    // on the thread that ends it, for a continuation that only hands the outcome on).
    using Then = std::function<void(const TLErrorPtr&)>;
    using ThenQueue = std::optional<platform::dispatch::Queue>;
    // Joins the room for the session work `scope` (as joinWithNick below).
    void joinWithNick(const std::optional<std::string>& nickname, bool asMember,
                      const std::optional<XMPPSessionScope>& scope, Then then, ThenQueue queue);
    void fetchGroupInfoWithOccupants(bool includeOccupants,
                                     const std::optional<XMPPSessionScope>& scope, Then then,
                                     ThenQueue queue);
    void fetchGroupOwner(const std::optional<XMPPSessionScope>& scope, Then then, ThenQueue queue);
    void changeAffiliation(int32_t affiliation, const std::vector<std::string>& usernames,
                           const std::optional<XMPPSessionScope>& scope, Then then,
                           ThenQueue queue);

    // ---- blocking operations -------------------------------------------------------------------
    TLErrorPtr createGroupWithSubject(const std::string& subject, const std::string& description,
                                      const std::vector<std::string>& invitees,
                                      const std::string& nickname, bool isAnonymous,
                                      const std::string& welcomeMessage,
                                      std::shared_ptr<TLGroupStyleSetting> setting);
    TLErrorPtr createGroupWithSubject(const std::string& subject, const std::string& description,
                                      const std::vector<std::string>& invitees,
                                      const std::string& welcomeMessage,
                                      std::shared_ptr<TLGroupStyleSetting> setting);
    TLErrorPtr createAnonymousGroupWithSubject(const std::string& subject,
                                               const std::string& description,
                                               const std::string& nickname,
                                               const std::string& welcomeMessage,
                                               std::shared_ptr<TLGroupStyleSetting> setting);
    // Joins the room. A join that makes the room (it was gone) is left at once and fails as
    // not found; with `asMember` (every way into one of the account's groups) so is one that
    // lets the account in without membership, failing with 1022, unless the room's member list
    // names the account once it is inside (a service that makes whoever enters a member). A
    // room this connection is in already (joined, or made by the agent's own creation) is not
    // asked again, and stays.
    TLErrorPtr joinWithNick(const std::optional<std::string>& nickname, bool asMember = false);
    // As above, for the session work `scope` (the rejoin of the rooms).
    TLErrorPtr joinWithNick(const std::optional<std::string>& nickname, bool asMember,
                            const std::optional<XMPPSessionScope>& scope);
    void leaveWithError(TLErrorPtr* error, bool isDestroy);
    TLErrorPtr applyJoinGroupWithGroupname(const std::string& groupname,
                                           const std::string& message);
    void invite(const std::vector<std::string>& usernames, const std::string& message);
    bool removeOccupants(const std::vector<std::string>& usernames, TLErrorPtr* error);
    bool blockOccupants(const std::vector<std::string>& usernames, TLErrorPtr* error);
    bool unblockOccupants(const std::vector<std::string>& usernames, TLErrorPtr* error);
    bool removeOccupant(const std::string& username, TLErrorPtr* error);
    bool blockOccupant(const std::string& username, TLErrorPtr* error);
    bool unblockOccupant(const std::string& username, TLErrorPtr* error);
    bool changeAffiliation(int32_t affiliation, const std::string& username, TLErrorPtr* error);
    // Several users' affiliation in one request; names that give no address are left out, and
    // when none is left it fails with 1026 and sends nothing.
    bool changeAffiliation(int32_t affiliation, const std::vector<std::string>& usernames,
                           TLErrorPtr* error);
    bool changeSubject(const std::string& subject, TLErrorPtr* error);
    bool changeDescription(const std::string& description, TLErrorPtr* error);
    bool changePassword(const std::string& password, TLErrorPtr* error);
    bool fetchGroupInfoWithError(TLErrorPtr* error) {
        return fetchGroupInfoWithOccupants(true, error);
    }
    bool fetchGroupInfoWithOccupants(bool includeOccupants, TLErrorPtr* error);
    bool fetchOccupantsListWithError(TLErrorPtr* error);
    bool fetchGroupBansWithError(TLErrorPtr* error);
    bool fetchGroupOwnerWithError(TLErrorPtr* error);
    TLErrorPtr searchGroup();
    // YES when the room does not exist, or the check failed.
    bool checkIfGroupNotExistence();

    // Leaves the room of the connection of `scope` when the worker's room there is in it or on
    // its way in; asks nothing else, and makes no room.
    void leaveRoomOn(const XMPPSessionScope& scope);
    // Stops listening to the room and the session, and drops the room's waits.
    void unregisterNotifications();

    // ---- answers turned into errors ------------------------------------------------------------
    // From an error IQ: its code (the defined condition's legacy code, else the "code" attribute;
    // 407 -> 1022; 0 when neither) and the XML of its "text" child.
    // No IQ (the room gave up waiting) is a time-out.
    static TLErrorPtr errorWithIQ(const platform::xmpp::ElementPtr& iq);
    // From a presence's error element: none for none.
    static TLErrorPtr errorWithElement(const platform::xmpp::ElementPtr& error);
    // A join error after which the membership is known to be over: a refused membership, a
    // destroyed or missing room, a ban. Time-outs, the server's own failures and errors of no
    // known kind are not. The defined condition decides; the legacy code only without one.
    static bool isPermanentJoinError(const TLErrorPtr& error);

    // Receives the room's events for the worker (TLGroupInternalListener.h).
    class Listener;

  private:
    friend class Listener;
    struct Key {};

  public:
    TLGroupInternal(Key, std::string groupId, const std::shared_ptr<TLGroup>& group);

  private:
    struct RoomAndRequests {
        std::shared_ptr<XMPPRoom> room;
        std::shared_ptr<TLRequestTurns> requests;
    };
    RoomAndRequests roomAndRequestsIn(const std::optional<XMPPSessionScope>& scope);
    std::shared_ptr<TLRequestTurns> currentRequests() const;
    std::shared_ptr<TLRequestTurns> newRequests() const;
    // Sends the request of kind `key` on the room of `scope` when its turn comes (nothing goes out,
    // and it ends at once, when `done` says on the turn that the room is where the request would
    // take it), and continues with its outcome. Each request passes a point named by its action
    // key (platform/dispatch/Point.h) once sent: a room's join at kJoinAction. `send` runs on a
    // thread of the request's turn.
    void request(const char* key, std::function<void(XMPPRoom&)> send,
                 const std::optional<XMPPSessionScope>& scope, std::function<bool(XMPPRoom&)> done,
                 Then then, ThenQueue queue);
    // The same, waited for.
    TLErrorPtr request(const char* key, const std::function<void(XMPPRoom&)>& send,
                       const std::optional<XMPPSessionScope>& scope,
                       const std::function<bool(XMPPRoom&)>& done = nullptr);
    TLErrorPtr request(const char* key, const std::function<void(XMPPRoom&)>& send);
    // Blocks until the operation `start` begins (asking `what`) has continued; its outcome.
    static TLErrorPtr waitFor(const char* what, const std::function<void(Then)>& start);
    // The answer of `room` to the request of kind `key` under way there; nothing when `room` is
    // not the worker's room any more.
    void signal(const XMPPRoom& room, const char* key, const TLErrorPtr& error = nullptr);
    void signal(const XMPPRoom& room, const char* key, TLResponsePtr response);
    std::string loginUsername() const;
    std::string addressOf(const std::string& username) const;
    std::string usernameOf(const std::string& address) const;
    // The history element of a join: the seconds since the delegate's catch-up time, or no
    // stanza at all when it names none.
    platform::xmpp::ElementPtr joinHistory() const;
    // After a join that went out: a room the join made anew is left, and fails as not found;
    // with `asMember`, so is one that lets the account in without membership (1022), unless
    // the room's member list, read from inside, names the account (or does not answer: it stays
    // then, as after a join that timed out). `then` hears the outcome.
    void keepOnlyAWantedRoom(bool asMember, const std::optional<XMPPSessionScope>& scope,
                             Then then);
    TLErrorPtr leaveUnwantedRoom(XMPPRoom& room, TLErrorPtr why);
    void registerRoom(const std::shared_ptr<XMPPRoom>& old, const std::shared_ptr<XMPPRoom>& room,
                      const std::shared_ptr<platform::xmpp::Stream>& stream);
    void updateOccupantsInfo();

    // Room events (on the worker's queue).
    void roomDidCreate();
    void roomDidFetchConfigurationForm(const platform::xmpp::ElementPtr& form);
    void roomDidLeave(int32_t reason);
    void roomDidFetchOccupants(const XMPPRoom& room, const std::vector<std::string>& addresses,
                               const std::string& affiliation);
    void roomDidUpdateRoomInfo(const XMPPRoom& room, bool includesOccupants);

    const std::string groupId_;
    const std::weak_ptr<TLGroup> group_;
    std::shared_ptr<Listener> listener_;
    platform::dispatch::Queue groupQueue_;

    // Everything below changes under stateMutex_ (never held while waiting).
    mutable std::mutex stateMutex_;
    std::string groupSubject_;
    std::string groupDescription_;
    std::shared_ptr<TLGroupStyleSetting> groupSetting_;
    std::optional<std::string> owner_;
    std::vector<std::string> admins_;
    std::vector<std::string> members_;
    std::vector<std::string> bans_;
    std::shared_ptr<TLGroupOccupantMap> occupantMap_;
    std::weak_ptr<TLGroupDelegate> delegate_;
    std::shared_ptr<XMPPRoom> room_;
    // The ticket of the session and the stream's connection the room was made for.
    uint64_t roomTicket_ = 0;
    uint64_t roomConnection_ = 0;
    std::shared_ptr<TLRequestTurns> requests_ = newRequests();  // room_'s
    std::shared_ptr<XMPPChatroomConfigInfo> configuration_;
    std::vector<std::string> initialInvitees_;
    std::string initialWelcomeMessage_;
    bool creating_ = false;
};
