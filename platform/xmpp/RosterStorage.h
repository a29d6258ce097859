#pragma once
// In-memory roster storage: the roster items and the online resources of each contact. The
// roster module feeds it and is told, on its own queue, what changed.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/xmpp/Element.h"
#include "platform/xmpp/Jid.h"
#include "platform/xmpp/Stanza.h"

namespace platform::xmpp {

struct RosterResource {
    Jid jid;
    ElementPtr presence;
    WallClockTime presenceDate;
    int priority = 0;
};

struct RosterUser {
    Jid jid;  // bare
    std::string nickname;
    std::string subscription;  // "none", "to", "from", "both"
    std::string ask;
    std::vector<std::string> groups;
    std::map<std::string, RosterResource> resources;  // by resource

    bool isOnline() const { return !resources.empty(); }
    bool isPendingApproval() const { return ask == "subscribe"; }
    // 0 none, 1 to, 2 from, 3 both; anything else 0.
    int64_t subscriptionState() const;
    // The highest-priority resource, the most recent one among equals.
    std::optional<RosterResource> primaryResource() const;
};

class RosterStorageListener {
public:
    virtual ~RosterStorageListener() = default;
    virtual void rosterDidPopulate() {}
    virtual void rosterDidAddUser(const RosterUser&) {}
    virtual void rosterDidUpdateUser(const RosterUser&) {}
    virtual void rosterDidRemoveUser(const RosterUser&) {}
    virtual void rosterDidAddResource(const RosterUser&, const RosterResource&) {}
    virtual void rosterDidUpdateResource(const RosterUser&, const RosterResource&) {}
    virtual void rosterDidRemoveResource(const RosterUser&, const RosterResource&) {}
};

class MemoryRosterStorage {
public:
    // Binds the storage to its roster module; false when it serves another one already.
    bool configure(const std::shared_ptr<RosterStorageListener>& parent,
                   platform::dispatch::Queue queue);

    void beginRosterPopulation();
    void endRosterPopulation();
    bool isPopulating() const;
    // One "item" of a roster result or push; "remove" drops the user.
    void handleRosterItem(const Element& item);
    void handlePresence(const Element& presence);
    void clearAllResources();
    void clearAllUsersAndResources();

    std::optional<RosterUser> user(const Jid& jid) const;
    bool userExists(const Jid& jid) const;
    // In the order they were first added.
    std::vector<RosterUser> users() const;

private:
    template <class F>
    void tell(F f);

    mutable std::mutex mutex_;
    std::weak_ptr<RosterStorageListener> parent_;
    bool configured_ = false;
    bool populating_ = false;
    std::vector<std::string> order_;
    std::map<std::string, RosterUser> users_;
};

}  // namespace platform::xmpp
