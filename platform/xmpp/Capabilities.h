#pragma once
// Entity capabilities (XEP-0115): announces our own service-discovery features in every
// available presence as a hash, answers the discovery queries for them, and learns what peers
// announce: a hash already seen is looked up in the storage, an unknown one is asked for once
// and kept only when the answer matches its hash.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xmpp/CapabilitiesStorage.h"
#include "platform/xmpp/IdTracker.h"
#include "platform/xmpp/Module.h"

namespace platform::xmpp {

class Capabilities;

class CapabilitiesDelegate {
  public:
    virtual ~CapabilitiesDelegate() = default;
    // Called synchronously on the listener's queue while the module builds its own disco#info
    // "query": add identities and features to it.
    virtual void collectingMyCapabilities(Capabilities&, Element& /*query*/) {}
    // A peer's capabilities are known (from the storage or just fetched).
    virtual void didDiscoverCapabilities(Capabilities&, const ElementPtr& /*query*/,
                                         const Jid& /*jid*/) {}
};

class Capabilities : public ModuleWithDelegates<CapabilitiesDelegate> {
  public:
    using Duration = platform::dispatch::Duration;
    static constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
    static constexpr const char* kDefaultNode = "http://localhost/platform-xmpp";
    static constexpr const char* kHashAlgorithm = "sha-1";

    explicit Capabilities(std::shared_ptr<MemoryCapabilitiesStorage> storage,
                          std::optional<platform::dispatch::Queue> queue = std::nullopt);
    ~Capabilities() override;

    const std::shared_ptr<MemoryCapabilitiesStorage>& storage() const { return storage_; }

    // Ask peers whose presence carries a hash we do not know (on by default), or no usable hash
    // (off by default).
    bool autoFetchHashedCapabilities() const;
    void setAutoFetchHashedCapabilities(bool on);
    bool autoFetchNonHashedCapabilities() const;
    void setAutoFetchNonHashedCapabilities(bool on);
    Duration requestTimeout() const;
    void setRequestTimeout(Duration d);
    // The URI naming this client software in our announcements.
    std::string node() const;
    void setNode(std::string node);
    // Our identity; "client"/"phone" by default.
    void setIdentity(std::string category, std::string type, std::string name = {});

    // Builds our capabilities anew (listeners add to them) before the next presence.
    void recollectMyCapabilities();
    // Our disco#info "query" and the "c" element announcing it (collected when needed).
    ElementPtr myCapabilitiesQuery();
    ElementPtr myCapabilitiesC();

    // Asks `jid` for its capabilities (stored for it, not by hash).
    void fetchCapabilitiesForJid(const Jid& jid);

    // The verification string of a disco#info "query"; nullopt when the query is ill-formed
    // (duplicate identities, features or form types).
    static std::optional<std::string> verificationString(const Element& query);
    // The base64 hash of the verification string; nullopt for an ill-formed query or an unknown
    // algorithm.
    static std::optional<std::string> hashCapabilities(const Element& query,
                                                       std::string_view algorithm);
    static bool isSupportedHashAlgorithm(std::string_view algorithm);

    bool activate(const std::shared_ptr<Stream>& stream) override;
    void deactivate() override;
    std::string moduleName() const override { return "Capabilities"; }

    void didConnect(Stream&) override;
    unsigned interceptedOutgoingStanzas() const override { return kOutgoingPresence; }
    ElementPtr willSendPresence(Stream&, ElementPtr presence) override;
    bool didReceiveIq(Stream&, const ElementPtr& iq) override;
    void didReceivePresence(Stream&, const ElementPtr& presence) override;
    void didDisconnect(Stream&, const std::optional<Error>& error) override;
    void didRegisterModule(Stream&, const std::shared_ptr<Module>&) override;
    void willUnregisterModule(Stream&, const std::shared_ptr<Module>&) override;

  private:
    struct HashKey {
        std::string hash, ver;
        auto operator<=>(const HashKey&) const = default;
    };
    // Peers that announced one hash; the first is being asked, the others wait their turn.
    using Waiting = std::vector<std::pair<Jid, std::string /*node#ver*/>>;

    // All below on the module queue.
    void collect();
    void fetch(const Jid& jid, const std::string& node, std::optional<HashKey> key);
    void sendQuery(const Jid& jid, const std::string& node, const std::optional<HashKey>& key);
    void handleHashedReply(const HashKey& key, const ElementPtr& reply);
    void handleUnhashedReply(const Jid& jid, const ElementPtr& reply);
    void discovered(const ElementPtr& query, const Jid& jid);
    std::shared_ptr<Capabilities> self() {
        return std::static_pointer_cast<Capabilities>(shared_from_this());
    }

    std::shared_ptr<MemoryCapabilitiesStorage> storage_;
    mutable std::mutex settingsMutex_;
    bool autoHashed_ = true;
    bool autoUnhashed_ = false;
    Duration timeout_ = kDefaultTimeout;
    std::string node_ = kDefaultNode;
    std::string category_ = "client", type_ = "phone", name_;

    // Owned by the module queue.
    std::unique_ptr<IdTracker> tracker_;
    const void* streamKey_ = nullptr;
    ElementPtr myQuery_, myC_;
    std::map<HashKey, Waiting> fetching_;
};

}  // namespace platform::xmpp
