#pragma once
// One multi-user room on the group service: creating, joining, leaving and destroying it, its
// presences and messages (XMPPRoom.cpp); its information, member lists and affiliation changes
// (XMPPRoom+Occupants.cpp); its configuration form, subject, invitations and applications
// (XMPPRoom+Forms.cpp).
//
// All of the room's stream work runs on its module queue; operations may be called from any
// thread and hand their sending to that queue (the items of a change and the first step of a form
// change are prepared on the caller's thread). Tracked requests are registered before they are
// sent and end after 60 seconds without reply as a failure with no reply. Results reach the
// delegates (XMPPRoomDelegate) on their queues.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomOccupantTalvane.h"
#include "im/groups/TLGroupStyleSetting.h"
#include "platform/xmpp/IdTracker.h"
#include "platform/xmpp/Module.h"
#include "platform/xmpp/RoomStorage.h"

class XMPPRoom : public platform::xmpp::ModuleWithDelegates<XMPPRoomDelegate> {
  public:
    using Jid = platform::xmpp::Jid;
    using Element = platform::xmpp::Element;
    using ElementPtr = platform::xmpp::ElementPtr;
    using Queue = platform::dispatch::Queue;

    static constexpr platform::dispatch::Duration kRequestTimeout = std::chrono::seconds(60);

    enum State : uint16_t { kNone = 0, kCreated = 2, kJoining = 8, kJoined = 16, kLeaving = 32 };

    // The room at `roomJid` (its bare form is kept). Without a queue the room makes a serial queue
    // of its own. A storage that refuses to be configured is dropped and the room runs without.
    static std::shared_ptr<XMPPRoom> create(
        std::shared_ptr<platform::xmpp::MemoryRoomStorage> storage, const Jid& roomJid,
        std::optional<Queue> queue = std::nullopt);
    static std::shared_ptr<XMPPRoom> initWithRoomStorage(
        std::shared_ptr<platform::xmpp::MemoryRoomStorage> storage, const Jid& roomJid,
        std::optional<Queue> queue = std::nullopt) {
        return create(std::move(storage), roomJid, std::move(queue));
    }
    ~XMPPRoom() override;

    // The stream's connection the room speaks on (Stream::connection()), set before activate():
    // once it has ended, nothing the room sends goes out. 0: whatever connection is up.
    void setConnection(uint64_t connection) { connection_ = connection; }
    uint64_t connection() const { return connection_; }
    bool activate(const std::shared_ptr<platform::xmpp::Stream>& stream) override;
    void deactivate() override;
    std::string moduleName() const override { return "XMPPRoom"; }

    // --- values -----------------------------------------------------------------------------
    const Jid& roomJID() const { return roomJID_; }
    Jid myRoomJID() const;
    std::string myNickname() const;
    std::string roomSubject() const;
    void setRoomSubject(const std::string& v);
    std::string roomDescription() const;
    void setRoomDescription(const std::string& v);
    std::string roomPassword() const;
    void setRoomPassword(const std::string& v);
    std::string roomName() const;
    // The values before the last requested change, restored when the change is refused.
    std::string prevRoomSubject() const;
    std::string prevRoomDescription() const;
    std::string prevPassword() const;
    std::string prevRoomName() const;
    uint16_t state() const;
    bool isJoined() const { return (state() & kJoined) != 0; }
    // The service reported that my last join made the room (kept until the state is cleared).
    bool isCreated() const { return (state() & kCreated) != 0; }
    // My affiliation as the room named it in my last presence ("" before any).
    std::string myAffiliation() const;
    // YES: joined (not joining); NO: joining (not joined).
    void setIsJoined(bool joined);
    bool isLeavingRoom() const;
    void setIsLeavingRoom(bool v);
    std::shared_ptr<TLGroupStyleSetting> roomSetting() const;
    void setRoomSetting(std::shared_ptr<TLGroupStyleSetting> v);
    int64_t roomOccupantsCount() const;
    void setRoomOccupantsCount(int64_t v);
    int64_t roomOnlineOccupantsCount() const;
    void setRoomOnlineOccupantsCount(int64_t v);
    std::vector<XMPPRoomOccupantTalvane> allMembers() const;
    void setAllMembers(std::vector<XMPPRoomOccupantTalvane> members);
    const std::shared_ptr<platform::xmpp::MemoryRoomStorage>& xmppRoomStorage() const {
        return storage_;
    }
    // The room's owner: told directly (not through the delegate list) when the stream
    // authenticates again. Held weakly.
    void setGroupInternal(const std::shared_ptr<XMPPRoomDelegate>& owner);
    std::shared_ptr<XMPPRoomDelegate> groupInternal() const;
    // Plain lists an application may keep on the room; no operation of the room fills or reads
    // them.
    std::vector<Jid> owners() const;
    void setOwners(std::vector<Jid> v);
    std::vector<Jid> admins() const;
    void setAdmins(std::vector<Jid> v);
    std::vector<Jid> members() const;
    void setMembers(std::vector<Jid> v);
    std::vector<Jid> bans() const;
    void setBans(std::vector<Jid> v);
    std::vector<Jid> participants() const;
    void setParticipants(std::vector<Jid> v);

    // --- life cycle (XMPPRoom.cpp) ------------------------------------------------------------
    // Takes the nickname for a join or creation; false (nothing taken) while the room is being
    // created, joined or is joined.
    bool preJoinWithNickname(const std::string& nickname);
    void createRoomUsingNickname(const std::string& nickname);
    void joinRoomUsingNickname(const std::string& nickname, const ElementPtr& history,
                               bool isCreate);
    void joinRoomUsingNickname(const std::string& nickname, const ElementPtr& history,
                               const std::optional<std::string>& password, bool isCreate);
    void leaveRoom();
    void destroyRoom();
    void changeNickname(const std::string& nickname);
    // Sends a groupchat message to the room ("to" and "type" are set here).
    void sendMessage(const ElementPtr& message);
    void sendMessageWithBody(const std::string& body);

    static ElementPtr itemWithAffiliation(const std::optional<std::string>& affiliation,
                                          const std::optional<Jid>& jid);
    static ElementPtr itemWithRole(const std::optional<std::string>& role,
                                   const std::optional<Jid>& jid);
    static ElementPtr itemWithRole(const std::string& role, const std::string& nickname);

    // --- information and members (XMPPRoom+Occupants.cpp) ---------------------------------------
    void searchRoom();
    // Dropped (no request, no callback) while another information fetch runs.
    void fetchRoomInfoWithOccupants(bool includeOccupants);
    void fetchListByAffiliationType(const std::string& affiliation, const std::string& tag);
    void fetchOwnersList() { fetchListByAffiliationType("owner", ""); }
    void fetchAdminsList() { fetchListByAffiliationType("admin", ""); }
    void fetchMembersList() { fetchListByAffiliationType("member", ""); }
    void fetchBanList() { fetchListByAffiliationType("outcast", ""); }
    // Owner, admin, member and outcast lists, each after the reply to the one before.
    void fetchAllMembersList() { fetchOwnersList(); }
    void fetchOwnerListOnly() { fetchListByAffiliationType("owner", "only"); }
    void fetchBanListOnly() { fetchListByAffiliationType("outcast", "only"); }
    void fetchMemberListOnly() { fetchListByAffiliationType("member", "only"); }
    // The occupants present as participants, added to the members being collected; the result
    // is reported as a complete collection.
    void fetchParticipantsList();
    // Asked for, but its answer is not reported.
    void fetchModeratorsList();

    void changeAffiliation(const std::string& affiliation, const std::vector<Jid>& occupants);
    void blockOccupants(const std::vector<Jid>& occupants);
    void unblockOccupants(const std::vector<Jid>& occupants);
    void kickOccupants(const std::vector<Jid>& occupants);
    // Only in a style-3 room: affiliation none by address, then role none by nickname.
    void kickOccupantsWithUsername(const std::map<std::string, Jid>& byNickname);
    std::string editRoomPrivileges(const std::vector<ElementPtr>& items,
                                   const std::string& elementId);
    std::string editRoomPrivileges(const std::vector<ElementPtr>& items);

    // --- forms, subject, invitations (XMPPRoom+Forms.cpp) ---------------------------------------
    void fetchConfigurationForm();
    void fetchConfigurationFormWithElementId(const std::string& elementId);
    // Without a form: an empty submission, accepting the server's defaults.
    void configureRoomUsingOptions(const ElementPtr& form);
    void configureRoomUsingOptions(const ElementPtr& form, const std::string& elementId);
    void changeRoomName(const std::string& name);
    void changeDescription(const std::string& description);
    void changePassword(const std::string& password);
    // The second step of a name, description or password change: the new value written into the
    // form of the reply `iq` (detached from it), which is submitted.
    void continueChangeRoomName(const std::string& name, const ElementPtr& iq);
    void continueChangeRoomDescription(const std::string& description, const ElementPtr& iq);
    void continueChangeRoomPassword(const std::string& password, const ElementPtr& iq);
    void changeRoomSubject(const std::string& subject);
    void inviteUser(const Jid& user, const std::string& message);
    void applyJoinGroupFrom(const Jid& me, const Jid& owner, const std::string& groupName,
                            const std::string& message);

    // --- stream events (on the module queue) --------------------------------------------------
    void didReceivePresence(platform::xmpp::Stream&, const ElementPtr& presence) override;
    void didReceiveMessage(platform::xmpp::Stream&, const ElementPtr& message) override;
    bool didReceiveIq(platform::xmpp::Stream&, const ElementPtr& iq) override;
    void didSendMessage(platform::xmpp::Stream&, const ElementPtr& message) override;
    void didAuthenticate(platform::xmpp::Stream&) override;
    void didDisconnect(platform::xmpp::Stream&,
                       const std::optional<platform::xmpp::Error>& error) override;

  private:
    XMPPRoom(std::shared_ptr<platform::xmpp::MemoryRoomStorage> storage, const Jid& roomJid,
             std::optional<Queue> queue);
    std::shared_ptr<XMPPRoom> self() {
        return std::static_pointer_cast<XMPPRoom>(shared_from_this());
    }
    template <class F>
    void tell(F f) {
        delegates_.invoke(std::move(f));
    }
    // On the module queue: registers the request's id, then sends it.
    void sendTracked(const ElementPtr& iq, platform::xmpp::IdTracker::Handler handler);
    void send(const ElementPtr& stanza);
    std::string newId(const std::string& marker = {}) const;
    void clearState();
    bool isFromRoom(const Element& stanza) const;
    bool isChatMessage(const Element& message, const Jid& sender) const;

    // Replies.
    void handleDestroyResponse(const ElementPtr& reply);
    void handleRoomInfoResponse(const ElementPtr& reply, bool search, bool withMembers);
    void handleAffiliationListResponse(const ElementPtr& reply, const std::string& id);
    void fetchListByRole(const std::string& role);
    void handleParticipantsResponse(const ElementPtr& reply);
    // Adds the query's items as occupant records to the collecting set (under mutex_).
    void collectItems(const std::vector<ElementPtr>& items);
    void handlePrivilegesResponse(const ElementPtr& reply, const std::string& id);
    void handleFormResponse(const ElementPtr& reply, const std::string& id);
    void handleConfigureResponse(const ElementPtr& reply, const std::string& id);
    void endMemberCollection(const ElementPtr& reply, const std::string& step);
    // allMembers_ from the collected set, then the report of a collection with members.
    void completeMemberCollection(const ElementPtr& reply);
    // The form of a form reply, detached from it; null when the reply holds none.
    static ElementPtr detachedForm(const ElementPtr& iq);

    const std::shared_ptr<platform::xmpp::MemoryRoomStorage> storage_;
    const Jid roomJID_;
    const std::string roomBare_;
    uint64_t connection_ = 0;  // set before the room is active

    mutable std::mutex mutex_;
    std::string myNickname_;
    std::string myAffiliation_;
    Jid myRoomJID_;
    std::string roomSubject_, roomDescription_, roomPassword_, roomName_;
    std::string prevRoomSubject_, prevRoomDescription_, prevPassword_, prevRoomName_;
    uint16_t state_ = kNone;
    bool isLeavingRoom_ = false;
    bool isDestroyingChatroom_ = false;
    bool isFetchingRoomInfo_ = false;
    std::shared_ptr<TLGroupStyleSetting> roomSetting_;
    int64_t roomOccupantsCount_ = 0;
    int64_t roomOnlineOccupantsCount_ = 0;
    std::vector<XMPPRoomOccupantTalvane> allMembers_;
    std::unordered_set<XMPPRoomOccupantTalvane, XMPPRoomOccupantTalvane::Hash> fetchAllMembersSet_;
    std::weak_ptr<XMPPRoomDelegate> groupInternal_;
    std::vector<Jid> owners_, admins_, members_, bans_, participants_;

    // Owned by the module queue.
    std::unique_ptr<platform::xmpp::IdTracker> tracker_;
};
