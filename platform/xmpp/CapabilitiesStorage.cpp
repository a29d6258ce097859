#include "platform/xmpp/CapabilitiesStorage.h"

namespace platform::xmpp {

std::shared_ptr<MemoryCapabilitiesStorage> MemoryCapabilitiesStorage::sharedInstance() {
    static auto instance = std::make_shared<MemoryCapabilitiesStorage>();
    return instance;
}

bool MemoryCapabilitiesStorage::setCapabilitiesNode(const Jid& jid, const Announcement& a,
                                                    const void* stream) {
    std::lock_guard lock(mutex_);
    auto& peer = peers_[{stream, jid.full()}];
    if (!peer.announcement || peer.announcement->ver != a.ver ||
        peer.announcement->hash != a.hash) {
        // A new announcement makes what we fetched for the old one stale.
        peer.unhashed.reset();
    }
    peer.announcement = a;
    return !a.hash.empty() && byHash_.count({a.hash, a.ver}) > 0;
}

std::optional<MemoryCapabilitiesStorage::Announcement> MemoryCapabilitiesStorage::announcement(
    const Jid& jid, const void* stream) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find({stream, jid.full()});
    if (it == peers_.end()) return std::nullopt;
    return it->second.announcement;
}

void MemoryCapabilitiesStorage::setCapabilities(const Element& query, const std::string& ver,
                                                const std::string& hash) {
    std::lock_guard lock(mutex_);
    byHash_[{hash, ver}] = query.copy();
}

ElementPtr MemoryCapabilitiesStorage::capabilitiesForHash(const std::string& ver,
                                                          const std::string& hash) const {
    std::lock_guard lock(mutex_);
    auto it = byHash_.find({hash, ver});
    return it == byHash_.end() ? nullptr : it->second->copy();
}

void MemoryCapabilitiesStorage::setCapabilities(const Element& query, const Jid& jid,
                                                const void* stream) {
    std::lock_guard lock(mutex_);
    peers_[{stream, jid.full()}].unhashed = query.copy();
}

ElementPtr MemoryCapabilitiesStorage::capabilities(const Jid& jid, const void* stream) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find({stream, jid.full()});
    if (it == peers_.end()) return nullptr;
    const auto& peer = it->second;
    if (peer.announcement && !peer.announcement->hash.empty()) {
        auto h = byHash_.find({peer.announcement->hash, peer.announcement->ver});
        if (h != byHash_.end()) return h->second->copy();
    }
    return peer.unhashed ? peer.unhashed->copy() : nullptr;
}

void MemoryCapabilitiesStorage::clearNonPersistentCapabilities(const Jid& jid, const void* stream) {
    std::lock_guard lock(mutex_);
    peers_.erase({stream, jid.full()});
}

void MemoryCapabilitiesStorage::clearAllNonPersistentCapabilities(const void* stream) {
    std::lock_guard lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
        it = it->first.first == stream ? peers_.erase(it) : std::next(it);
    }
}

}  // namespace platform::xmpp
