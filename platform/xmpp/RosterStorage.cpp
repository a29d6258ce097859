/*
 * Keeps the roster in memory as a map of users keyed by bare address, plus a vector of the same
 * keys in order of adding. Roster items create, refresh or drop users; presences add, refresh or
 * drop the resources of users already known. These handlers change the maps and copy the result
 * under the mutex, then tell the listener from the copies once the lock is released. Between
 * beginRosterPopulation and endRosterPopulation item changes go unreported, and one
 * rosterDidPopulate closes the load.
 */
#include "platform/xmpp/RosterStorage.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"

namespace platform::xmpp {

int64_t RosterUser::subscriptionState() const {
    if (subscription == "to") return 1;
    if (subscription == "from") return 2;
    if (subscription == "both") return 3;
    return 0;
}

std::optional<RosterResource> RosterUser::primaryResource() const {
    const RosterResource* best = nullptr;
    for (const auto& [name, r] : resources) {
        // With priorities 1 and 5 the second wins whatever its date. On a full tie of priority and
        // date the resource met first stays, which is the lowest name in map order.
        if (!best || r.priority > best->priority ||
            (r.priority == best->priority && r.presenceDate > best->presenceDate)) {
            best = &r;
        }
    }
    return best ? std::optional<RosterResource>(*best) : std::nullopt;
}

bool MemoryRosterStorage::configure(const std::shared_ptr<RosterStorageListener>& parent,
                                    platform::dispatch::Queue) {
    std::lock_guard lock(mutex_);
    // The parent is held weakly. Once it is gone, lock() gives null, so a different live parent is
    // still refused.
    if (configured_ && parent_.lock() != parent) return false;
    parent_ = parent;
    configured_ = true;
    return true;
}

template <class F>
void MemoryRosterStorage::tell(F f) {
    // Called without the lock: the listener may read the storage.
    if (auto p = parent_.lock()) f(*p);
}

void MemoryRosterStorage::beginRosterPopulation() {
    std::lock_guard lock(mutex_);
    populating_ = true;
    // Erasing the users takes their resources along, so presence has to arrive again after a new
    // population.
    users_.clear();
    order_.clear();
}

void MemoryRosterStorage::endRosterPopulation() {
    {
        std::lock_guard lock(mutex_);
        populating_ = false;
    }
    // The lock is released by the inner block first, since mutex_ is not recursive and a listener
    // calling users() would otherwise deadlock.
    tell([](RosterStorageListener& l) { l.rosterDidPopulate(); });
}

bool MemoryRosterStorage::isPopulating() const {
    std::lock_guard lock(mutex_);
    return populating_;
}

void MemoryRosterStorage::handleRosterItem(const Element& item) {
    auto jid = Jid::parse(item.attributeOr("jid"));
    if (!jid) return;
    // The bare address is the key, so an item that carries a resource still lands on the one entry
    // of its contact.
    std::string key = jid->bare();
    enum { None, Added, Updated, Removed } what = None;
    RosterUser snapshot;
    bool populating;
    {
        std::lock_guard lock(mutex_);
        // Read under the same lock as the change, so the decision to report matches the state in
        // which the item was applied.
        populating = populating_;
        auto it = users_.find(key);
        if (item.attributeOr("subscription") == "remove") {
            if (it == users_.end()) return;
            // Copied before the erase, because the listener is still to be given the user that has
            // gone.
            snapshot = it->second;
            users_.erase(it);
            order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
            what = Removed;
        } else {
            bool existed = it != users_.end();
            RosterUser& u = users_[key];
            // Only a new key is appended: a repeated item keeps the user's place, and users()
            // lists nobody twice.
            if (!existed) order_.push_back(key);
            u.jid = jid->bareJid();
            u.nickname = item.attributeOr("name");
            u.subscription = item.attributeOr("subscription", "none");
            u.ask = item.attributeOr("ask");
            // An item carries the whole group list, so the old one is replaced. The resources are
            // left alone, and an update does not take the contact offline.
            u.groups.clear();
            for (auto& g : item.children("group")) u.groups.push_back(g->text());
            snapshot = u;
            what = existed ? Updated : Added;
        }
    }
    if (populating) return;
    if (what == Added) tell([&](RosterStorageListener& l) { l.rosterDidAddUser(snapshot); });
    if (what == Updated) tell([&](RosterStorageListener& l) { l.rosterDidUpdateUser(snapshot); });
    if (what == Removed) tell([&](RosterStorageListener& l) { l.rosterDidRemoveUser(snapshot); });
}

void MemoryRosterStorage::handlePresence(const Element& presence) {
    auto from = stanza::from(presence);
    if (!from) return;
    auto type = stanza::presenceType(presence);
    enum { None, Added, Updated, Removed } what = None;
    RosterUser user;
    RosterResource resource;
    {
        std::lock_guard lock(mutex_);
        auto it = users_.find(from->bare());
        // Presence from somebody outside the roster creates nothing; the roster item has to come
        // first.
        if (it == users_.end()) return;
        auto& resources = it->second.resources;
        auto r = resources.find(from->resource());
        if (type == "unavailable" || type == "error") {
            // A resource that was not known to be online can't go offline, so nothing is reported.
            if (r == resources.end()) return;
            resource = r->second;
            resources.erase(r);
            what = Removed;
        } else if (type == "available") {
            // Decided before the next line, where operator[] inserts the missing resource and
            // would make every case look like an update.
            what = r == resources.end() ? Added : Updated;
            RosterResource& res = resources[from->resource()];
            res.jid = *from;
            res.presence = presence.copy();
            res.priority = stanza::priority(presence);
            auto stamp = stanza::delayStamp(presence);
            // A delayed presence counts from its stamp, so primaryResource compares when presences
            // were sent; one without a readable stamp counts from now.
            res.presenceDate = stamp ? *stamp : platform::dispatch::clock().wallNow();
            resource = res;
        } else {
            return;  // subscription requests are the roster module's business
        }
        // Copied after the change, so the listener sees the user with the resource already added
        // or already gone.
        user = it->second;
    }
    if (what == Added) tell([&](RosterStorageListener& l) { l.rosterDidAddResource(user, resource); });
    if (what == Updated) {
        tell([&](RosterStorageListener& l) { l.rosterDidUpdateResource(user, resource); });
    }
    if (what == Removed) {
        tell([&](RosterStorageListener& l) { l.rosterDidRemoveResource(user, resource); });
    }
}

void MemoryRosterStorage::clearAllResources() {
    std::lock_guard lock(mutex_);
    // Users and their order stay, and the listener is not told.
    for (auto& [k, u] : users_) u.resources.clear();
}

void MemoryRosterStorage::clearAllUsersAndResources() {
    std::lock_guard lock(mutex_);
    users_.clear();
    order_.clear();
}

std::optional<RosterUser> MemoryRosterStorage::user(const Jid& jid) const {
    std::lock_guard lock(mutex_);
    auto it = users_.find(jid.bare());
    return it == users_.end() ? std::nullopt : std::optional<RosterUser>(it->second);
}

bool MemoryRosterStorage::userExists(const Jid& jid) const { return user(jid).has_value(); }

std::vector<RosterUser> MemoryRosterStorage::users() const {
    std::lock_guard lock(mutex_);
    std::vector<RosterUser> out;
    // at() throws on a key missing from users_, so each change to one container has to be matched
    // in the other.
    for (auto& k : order_) out.push_back(users_.at(k));
    return out;
}

}  // namespace platform::xmpp
