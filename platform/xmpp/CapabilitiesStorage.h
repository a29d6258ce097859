#pragma once
// In-memory storage of entity capabilities (XEP-0115). Capabilities verified against their hash
// are kept by (ver, hash) for the life of the process and shared by every stream; which peer
// announced which hash, and capabilities fetched without a hash, belong to one stream and are
// forgotten when it ends.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/xmpp/Element.h"
#include "platform/xmpp/Jid.h"

namespace platform::xmpp {

class MemoryCapabilitiesStorage {
  public:
    // What a peer's presence announced.
    struct Announcement {
        std::string node;
        std::string ver;
        std::string ext;
        std::string hash;  // empty for a legacy announcement
    };

    // The process-wide storage.
    static std::shared_ptr<MemoryCapabilitiesStorage> sharedInstance();

    // Remembers what `jid` announced on `stream`. True when capabilities for that hash are known.
    bool setCapabilitiesNode(const Jid& jid, const Announcement& a, const void* stream);
    std::optional<Announcement> announcement(const Jid& jid, const void* stream) const;

    // Verified capabilities (a disco#info "query") for a hash; stored as a copy.
    void setCapabilities(const Element& query, const std::string& ver, const std::string& hash);
    ElementPtr capabilitiesForHash(const std::string& ver, const std::string& hash) const;
    // Capabilities of one peer without a hash (not shared beyond the stream).
    void setCapabilities(const Element& query, const Jid& jid, const void* stream);

    // A copy of the peer's capabilities (by its announced hash, else as stored for it), or
    // nullptr.
    ElementPtr capabilities(const Jid& jid, const void* stream) const;
    bool areCapabilitiesKnown(const Jid& jid, const void* stream) const {
        return capabilities(jid, stream) != nullptr;
    }

    void clearNonPersistentCapabilities(const Jid& jid, const void* stream);
    void clearAllNonPersistentCapabilities(const void* stream);

  private:
    using PeerKey = std::pair<const void*, std::string>;  // stream, full JID
    struct Peer {
        std::optional<Announcement> announcement;
        ElementPtr unhashed;
    };

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, ElementPtr> byHash_;  // (hash, ver)
    std::map<PeerKey, Peer> peers_;
};

}  // namespace platform::xmpp
