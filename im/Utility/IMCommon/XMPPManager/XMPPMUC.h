#pragma once
// The multi-user service module: recognises the group messages that belong to no one room
// (invitations, declines, applications, their answers and removal notices), asks the group
// service for room lists and whether a room exists, and knows which rooms have a room module on
// the stream (so the roster can tell a room's presence from a contact's).
//
// Everything runs on the module queue; requests called from elsewhere are queued there. Requests
// are registered before they are sent and end after 60 seconds without reply. A listener on the
// module queue hears each event in the turn of the stanza that raised it, so that what it passes
// on keeps the stream's order.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoomRoughInfo.h"
#include "im/core/TLSDKConfigInfo.h"
#include "platform/xmpp/Capabilities.h"
#include "platform/xmpp/IdTracker.h"
#include "platform/xmpp/Module.h"

class XMPPMUC;

class XMPPMUCDelegate {
  public:
    using ElementPtr = platform::xmpp::ElementPtr;
    using Jid = platform::xmpp::Jid;
    using RoomList = std::vector<std::shared_ptr<XMPPRoomRoughInfo>>;
    // Bare room address -> membership.
    using Memberships = std::map<std::string, XMPPRoomMembership>;
    virtual ~XMPPMUCDelegate() = default;
    // `roomJid` is the message's "from" (none when it has none).
    virtual void xmppMUCDidReceiveInvitation(XMPPMUC&, const std::optional<Jid>& /*roomJid*/,
                                             const ElementPtr& /*message*/) {}
    virtual void xmppMUCDidReceiveInvitationDecline(XMPPMUC&, const std::optional<Jid>& /*roomJid*/,
                                                    const ElementPtr& /*message*/) {}
    virtual void xmppMUCDidReceiveApplyJoinGroup(XMPPMUC&, const ElementPtr& /*message*/) {}
    virtual void xmppMUCDidReceiveRejectApplyJoinGroup(XMPPMUC&, const ElementPtr& /*message*/) {}
    virtual void xmppMUCDidReceiveAcceptApplyJoinGroup(XMPPMUC&, const ElementPtr& /*message*/) {}
    virtual void xmppMUCDidReceiveBeKickFromGroup(XMPPMUC&, const ElementPtr& /*message*/) {}
    virtual void xmppMUCDidCheckRoomExistency(XMPPMUC&, const std::optional<Jid>& /*roomJid*/,
                                              const ElementPtr& /*iq*/) {}
    // On time-out both the address and the reply are none.
    virtual void xmppMUCDidNotCheckRoomExistency(XMPPMUC&, const std::optional<Jid>& /*roomJid*/,
                                                 const ElementPtr& /*iq*/) {}
    virtual void xmppMUCDidFetchServices(XMPPMUC&, const std::vector<Jid>&) {}
    virtual void xmppMUCDidFetchMyRoomsList(XMPPMUC&, const RoomList&) {}
    virtual void xmppMUCDidFetchAllPublicRoomList(XMPPMUC&, const RoomList&) {}
    // Every room asked about, once all have answered or run out of time.
    virtual void xmppMUCDidFetchMemberships(XMPPMUC&, const Memberships&) {}
    // The same two answers naming the request they answer; by default heard as above.
    virtual void xmppMUCDidAnswerMyRoomsList(XMPPMUC& m, uint64_t /*request*/,
                                             const RoomList& rooms) {
        xmppMUCDidFetchMyRoomsList(m, rooms);
    }
    virtual void xmppMUCDidAnswerMemberships(XMPPMUC& m, uint64_t /*request*/,
                                             const Memberships& found) {
        xmppMUCDidFetchMemberships(m, found);
    }
    // One room's word for the memberships of `request`, as the room said it.
    virtual void xmppMUCDidSayMembership(XMPPMUC&, uint64_t /*request*/, const Jid& /*room*/,
                                         XMPPRoomMembership) {}
};

class XMPPMUC : public platform::xmpp::ModuleWithDelegates<XMPPMUCDelegate>,
                public platform::xmpp::CapabilitiesDelegate {
  public:
    using Jid = platform::xmpp::Jid;
    using ElementPtr = platform::xmpp::ElementPtr;
    using ConfigProvider = std::function<TLSDKConfigInfoPtr()>;
    static constexpr platform::dispatch::Duration kRequestTimeout = std::chrono::seconds(60);
    static constexpr platform::dispatch::Duration kRoomForgetDelay = std::chrono::seconds(30);
    // Each affiliation list asked by fetchMemberships: the three of a room end within a minute.
    static constexpr platform::dispatch::Duration kMembershipRequestTimeout =
        std::chrono::seconds(20);

    // `config` gives the app key and domains, read on every request (the info center's when none).
    static std::shared_ptr<XMPPMUC> create(platform::dispatch::Queue queue,
                                           ConfigProvider config = nullptr);
    static std::shared_ptr<XMPPMUC> initWithDispatchQueue(platform::dispatch::Queue queue) {
        return create(std::move(queue));
    }
    ~XMPPMUC() override;

    bool activate(const std::shared_ptr<platform::xmpp::Stream>& stream) override;
    void deactivate() override;
    std::string moduleName() const override { return "XMPPMUC"; }

    // True when the stanza comes from a room that has a room module on the stream.
    bool isMUCRoomElement(const platform::xmpp::Element& stanza) const;
    bool isMUCRoomPresence(const platform::xmpp::Element& p) const { return isMUCRoomElement(p); }
    bool isMUCRoomMessage(const platform::xmpp::Element& m) const { return isMUCRoomElement(m); }
    // The bare addresses of the rooms that have a room module on the stream (or had one in the
    // last 30 seconds).
    std::set<std::string> rooms() const;

    // The account's rooms; the request is kept until answered (its asker bounds its own wait, and
    // takes an answer that comes after it), or until the module leaves the stream. The answer
    // names `request`.
    void fetchMyRoomsList(uint64_t request = 0);
    void fetchAllPublicRoomList();
    void discoverServices();
    void checkRoomExistency(const Jid& room);
    // Asks each room's owner, admin and member lists in turn, without entering the room, until
    // one names the account; each room's word is told as it comes, then the answer for all the
    // rooms, both naming `request`.
    void fetchMemberships(const std::vector<Jid>& rooms, uint64_t request = 0);

    // A room summary from a disco#info result; none for no IQ.
    static std::shared_ptr<XMPPRoomRoughInfo> generateRoughInfoFromIQ(const ElementPtr& iq);
    // The subject of a public room list entry: the name without its last " (...)" ending.
    static std::string publicRoomSubject(const std::string& name);

    // Stream and capabilities events (on the module queue).
    bool didReceiveIq(platform::xmpp::Stream&, const ElementPtr& iq) override;
    void didReceiveMessage(platform::xmpp::Stream&, const ElementPtr& message) override;
    void didRegisterModule(platform::xmpp::Stream&,
                           const std::shared_ptr<platform::xmpp::Module>&) override;
    void willUnregisterModule(platform::xmpp::Stream&,
                              const std::shared_ptr<platform::xmpp::Module>&) override;
    void collectingMyCapabilities(platform::xmpp::Capabilities&,
                                  platform::xmpp::Element& query) override;

  private:
    XMPPMUC(platform::dispatch::Queue queue, ConfigProvider config);
    std::shared_ptr<XMPPMUC> self() {
        return std::static_pointer_cast<XMPPMUC>(shared_from_this());
    }
    // A listener on the module queue is called at once (the stanza's turn), any other on its own
    // queue.
    template <class F>
    void tell(F f) {
        for (auto& [listener, queue] : delegates_.live()) {
            if (queue.isCurrent()) {
                f(*listener);
                continue;
            }
            queue.async([weak = std::weak_ptr<XMPPMUCDelegate>(listener), f] {
                if (auto l = weak.lock()) f(*l);
            });
        }
    }
    TLSDKConfigInfoPtr config() const;
    // On the module queue: registers, then sends an items or info query, answered within
    // `timeout` (zero or less: whenever it comes).
    void query(const std::string& to, const char* xmlns, const std::string& node,
               platform::xmpp::IdTracker::Handler handler,
               platform::dispatch::Duration timeout = kRequestTimeout);
    // A reply handler that calls `handle` while the module lives.
    platform::xmpp::IdTracker::Handler replyTo(void (XMPPMUC::*handle)(const ElementPtr&));
    // The replies to the requests (none on time-out), on the module queue.
    void handleFetchMyRoomsListResponse(uint64_t request, const ElementPtr& reply);
    void handleFetchAllPublicRoomListResponse(const ElementPtr& reply);
    void handleDiscoverServicesResponse(const ElementPtr& reply);
    void handleCheckRoomExistencyResponse(const ElementPtr& reply);
    // `request`: the account's rooms asked under it; none: the public list.
    void handleRoomList(const ElementPtr& reply, std::optional<uint64_t> request);
    struct MembershipBatch;
    // Asks `room`'s list of the affiliation at `step` (owner, admin, member) for the batch.
    void askAffiliationList(const std::shared_ptr<MembershipBatch>& batch, const Jid& room,
                            size_t step);
    void settleMembership(const std::shared_ptr<MembershipBatch>& batch, const Jid& room,
                          XMPPRoomMembership membership);

    ConfigProvider config_;
    mutable std::mutex roomsMutex_;
    std::multiset<std::string> rooms_;  // bare room addresses, one entry per registered module

    // Owned by the module queue.
    std::unique_ptr<platform::xmpp::IdTracker> responseTracker_;
};
