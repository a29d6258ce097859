#pragma once
// The roster module: the account's contacts over an in-memory roster storage. A friend request
// is a roster set plus a "subscribe" presence whose status carries the request text; accepting
// one sends "subscribed" and a request of its own marked "[resp:true]", which the requester's
// client approves at once when it asked first.
//
// Everything runs on the module queue; operations called from elsewhere are queued there. The
// roster is requested at most once per connection.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/xmpp/IdTracker.h"
#include "platform/xmpp/Module.h"
#include "platform/xmpp/RosterStorage.h"

class XMPPRoster;

class XMPPRosterDelegate {
  public:
    using ElementPtr = platform::xmpp::ElementPtr;
    using RosterUser = platform::xmpp::RosterUser;
    using RosterResource = platform::xmpp::RosterResource;
    virtual ~XMPPRosterDelegate() = default;
    virtual void xmppRosterDidReceivePresenceSubscriptionRequest(XMPPRoster&,
                                                                 const ElementPtr& /*presence*/) {}
    // My request was answered with a marked request of the contact's own (bare address).
    virtual void xmppRosterDidAcceptedByBuddy(XMPPRoster&, const std::string& /*jid*/) {}
    // The contact withdrew my subscription ("unsubscribed").
    virtual void xmppRosterDidRemovedByBuddy(XMPPRoster&, const std::string& /*jid*/) {}
    virtual void xmppRosterDidPopulate(XMPPRoster&) {}
    // The roster request was refused (`iq` the error) or got no answer (`iq` none).
    virtual void xmppRosterDidNotPopulate(XMPPRoster&, const ElementPtr& /*iq*/) {}
    virtual void xmppRosterDidAddUser(XMPPRoster&, const RosterUser&) {}
    virtual void xmppRosterDidUpdateUser(XMPPRoster&, const RosterUser&) {}
    virtual void xmppRosterDidRemoveUser(XMPPRoster&, const RosterUser&) {}
    virtual void xmppRosterDidAddResource(XMPPRoster&, const RosterUser&, const RosterResource&) {}
    virtual void xmppRosterDidRemoveResource(XMPPRoster&, const RosterUser&,
                                             const RosterResource&) {}
};

class XMPPRoster : public platform::xmpp::ModuleWithDelegates<XMPPRosterDelegate>,
                   public platform::xmpp::RosterStorageListener {
  public:
    using Jid = platform::xmpp::Jid;
    using ElementPtr = platform::xmpp::ElementPtr;
    static constexpr const char* kAcceptMarker = "[resp:true]";
    static constexpr platform::dispatch::Duration kFetchTimeout = std::chrono::seconds(60);

    static std::shared_ptr<XMPPRoster> create(
        std::shared_ptr<platform::xmpp::MemoryRosterStorage> storage,
        std::optional<platform::dispatch::Queue> queue = std::nullopt);
    static std::shared_ptr<XMPPRoster> initWithRosterStorage(
        std::shared_ptr<platform::xmpp::MemoryRosterStorage> storage,
        std::optional<platform::dispatch::Queue> queue = std::nullopt) {
        return create(std::move(storage), std::move(queue));
    }
    ~XMPPRoster() override;

    bool activate(const std::shared_ptr<platform::xmpp::Stream>& stream) override;
    void deactivate() override;
    std::string moduleName() const override { return "XMPPRoster"; }

    const std::shared_ptr<platform::xmpp::MemoryRosterStorage>& xmppRosterStorage() const {
        return storage_;
    }
    bool autoFetchRoster() const;
    void setAutoFetchRoster(bool v);
    bool allowRosterlessOperation() const;
    void setAllowRosterlessOperation(bool v);
    bool autoAcceptKnownPresenceSubscriptionRequests() const;
    void setAutoAcceptKnownPresenceSubscriptionRequests(bool v);

    // --- requests (nothing happens for a missing or own address) ---------------------------
    void addUser(const Jid& jid, const std::string& reason, bool isAccept);
    void addUser(const Jid& jid, const std::vector<std::string>& groups, const std::string& reason,
                 bool isAccept, bool subscribeToPresence = true);
    void subscribePresenceToUser(const Jid& jid, const std::string& reason, bool isAccept);
    void acceptPresenceSubscriptionRequestFrom(const Jid& jid, bool addToRoster);
    void rejectPresenceSubscriptionRequestFrom(const Jid& jid);
    void removeUser(const Jid& jid);
    void unsubscribePresenceFromUser(const Jid& jid);
    void fetchRoster();
    bool hasRequestedRoster() const;

    // --- stream events (module queue) ------------------------------------------------------
    void didAuthenticate(platform::xmpp::Stream&) override;
    bool didReceiveIq(platform::xmpp::Stream&, const ElementPtr& iq) override;
    void didReceivePresence(platform::xmpp::Stream&, const ElementPtr& presence) override;
    void didDisconnect(platform::xmpp::Stream&,
                       const std::optional<platform::xmpp::Error>& error) override;

    // --- storage events (module queue) -------------------------------------------------------
    void rosterDidPopulate() override;
    void rosterDidAddUser(const platform::xmpp::RosterUser&) override;
    void rosterDidUpdateUser(const platform::xmpp::RosterUser&) override;
    void rosterDidRemoveUser(const platform::xmpp::RosterUser&) override;
    void rosterDidAddResource(const platform::xmpp::RosterUser&,
                              const platform::xmpp::RosterResource&) override;
    void rosterDidRemoveResource(const platform::xmpp::RosterUser&,
                                 const platform::xmpp::RosterResource&) override;

  private:
    XMPPRoster(std::shared_ptr<platform::xmpp::MemoryRosterStorage> storage,
               std::optional<platform::dispatch::Queue> queue);
    std::shared_ptr<XMPPRoster> self() {
        return std::static_pointer_cast<XMPPRoster>(shared_from_this());
    }
    template <class F>
    void tell(F f) {
        delegates_.invoke(std::move(f));
    }
    // Missing, or the account's own address.
    bool refuses(const Jid& jid) const;
    void send(const ElementPtr& stanza);
    void sendPresence(const char* type, const Jid& to, const std::optional<std::string>& status);
    void handleFetchResponse(const ElementPtr& reply);
    // Whether this account asked `jid` for its presence first.
    bool askedFirst(const Jid& jid) const;

    const std::shared_ptr<platform::xmpp::MemoryRosterStorage> storage_;
    mutable std::mutex mutex_;
    bool autoFetchRoster_ = true;
    bool allowRosterlessOperation_ = false;
    bool autoAcceptKnown_ = false;
    bool requestedRoster_ = false;
    bool hasRoster_ = false;
    std::set<std::string> outgoingRequests_;  // bare addresses I sent a request to

    // Owned by the module queue.
    std::unique_ptr<platform::xmpp::IdTracker> tracker_;
};
