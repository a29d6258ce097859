/*
 * Announces what this client supports as a hash in its presence, answers queries about it, and
 * learns what peers support from what they announce. The own query is collected from the settings
 * and the delegates when first needed, then cached with the announcement made from it. A peer's
 * announcement goes into the storage; if its hash is unknown, one peer at a time is asked, and a
 * reply counts only when it hashes to the announced value. Announcements without a usable hash are
 * fetched and stored per peer. Settings sit behind a mutex, while the public calls reach the other
 * state through the module's queue.
 */
#include "platform/xmpp/Capabilities.h"
#include "platform/foundation/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "platform/xmpp/Log.h"
#include "platform/xmpp/Stanza.h"

namespace platform::xmpp {

namespace {

constexpr const char* kFormType = "FORM_TYPE";

// Names must match exactly: "sha-1" is found, "SHA-1" is not. Null means unsupported, and both
// hashing and incoming presence rely on that answer.
const EVP_MD* digestFor(std::string_view algorithm) {
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-224") return EVP_sha224();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

// The form's field values, each field by its "var".
std::map<std::string, std::vector<std::string>> formFields(const Element& form) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& field : form.children("field")) {
        auto var = field->attributeOr("var");
        // Creates the entry even if the field has no values, so its name still goes into the
        // hashed string. Fields that share a name have their values merged.
        auto& values = out[var];
        for (auto& v : field->children("value")) values.push_back(v->text());
    }
    return out;
}

}  // namespace

// A null storage selects the shared instance. Several streams may then use one storage, which is
// why announcements are passed to it together with a stream key.
Capabilities::Capabilities(std::shared_ptr<MemoryCapabilitiesStorage> storage,
                           std::optional<platform::dispatch::Queue> queue)
    : ModuleWithDelegates(std::move(queue)),
      storage_(storage ? std::move(storage) : MemoryCapabilitiesStorage::sharedInstance()) {}

Capabilities::~Capabilities() = default;

// The settings have their own mutex, so reading or changing one does not have to wait for the
// module's queue.
bool Capabilities::autoFetchHashedCapabilities() const {
    std::lock_guard lock(settingsMutex_);
    return autoHashed_;
}
void Capabilities::setAutoFetchHashedCapabilities(bool on) {
    std::lock_guard lock(settingsMutex_);
    autoHashed_ = on;
}
bool Capabilities::autoFetchNonHashedCapabilities() const {
    std::lock_guard lock(settingsMutex_);
    return autoUnhashed_;
}
void Capabilities::setAutoFetchNonHashedCapabilities(bool on) {
    std::lock_guard lock(settingsMutex_);
    autoUnhashed_ = on;
}
Capabilities::Duration Capabilities::requestTimeout() const {
    std::lock_guard lock(settingsMutex_);
    return timeout_;
}
// Applies to later requests; one already sent keeps the timeout it was registered with.
void Capabilities::setRequestTimeout(Duration d) {
    std::lock_guard lock(settingsMutex_);
    timeout_ = d;
}
std::string Capabilities::node() const {
    std::lock_guard lock(settingsMutex_);
    return node_;
}
void Capabilities::setNode(std::string node) {
    {
        std::lock_guard lock(settingsMutex_);
        node_ = std::move(node);
    }
    // The node is part of the announcement, so the cached one is out of date. The lock is released
    // first because collecting takes it again.
    recollectMyCapabilities();
}
void Capabilities::setIdentity(std::string category, std::string type, std::string name) {
    {
        std::lock_guard lock(settingsMutex_);
        category_ = std::move(category);
        type_ = std::move(type);
        name_ = std::move(name);
    }
    recollectMyCapabilities();
}

// --- hashing ------------------------------------------------------------------------------------

std::optional<std::string> Capabilities::verificationString(const Element& query) {
    using Identity = std::tuple<std::string, std::string, std::string, std::string>;
    // Sorting these tuples orders by category, then type, language and name. Both sides must
    // arrive at the same order, whatever the order in the XML, or their hashes would differ.
    std::vector<Identity> identities;
    for (auto& i : query.children("identity")) {
        identities.emplace_back(i->attributeOr("category"), i->attributeOr("type"),
                                i->attributeOr("xml:lang"), i->attributeOr("name"));
    }
    std::vector<std::string> features;
    for (auto& f : query.children("feature")) features.push_back(f->attributeOr("var"));
    std::sort(identities.begin(), identities.end());
    std::sort(features.begin(), features.end());
    // Equal entries are neighbours after sorting, so one pass finds duplicates. A query with a
    // duplicate has no valid string and is refused as a whole.
    if (std::adjacent_find(identities.begin(), identities.end()) != identities.end() ||
        std::adjacent_find(features.begin(), features.end()) != features.end()) {
        return std::nullopt;
    }

    // Extended forms by FORM_TYPE; forms without a hidden FORM_TYPE do not count.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> forms;
    for (auto& x : query.children("x", ns::kDataForms)) {
        ElementPtr formType;
        for (auto& field : x->children("field")) {
            if (field->attributeOr("var") == kFormType) formType = field;
        }
        if (!formType || formType->attributeOr("type") != "hidden") continue;
        auto values = formType->children("value");
        std::set<std::string> distinct;
        for (auto& v : values) distinct.insert(v->text());
        // The same value given twice still passes; no value, or two different ones, makes the
        // whole query ill-formed. A form with no hidden type field is merely skipped above.
        if (distinct.size() != 1) return std::nullopt;
        auto name = *distinct.begin();
        // Two forms of the same type are refused too, since the map could hold only one of them.
        if (forms.count(name)) return std::nullopt;
        auto fields = formFields(*x);
        // The type opens the form's part of the string below, so it must not appear again among
        // the fields.
        fields.erase(kFormType);
        forms[name] = std::move(fields);
    }

    std::string s;
    for (auto& [category, type, lang, name] : identities) {
        // An identity with category "client", type "phone" and neither language nor name gives
        // "client/phone//<". The slashes stay, so an empty part keeps its place.
        s += category + "/" + type + "/" + lang + "/" + name + "<";
    }
    for (auto& f : features) s += f + "<";
    for (auto& [formType, fields] : forms) {
        s += formType + "<";
        for (auto& [var, values] : fields) {
            s += var + "<";
            // Values are sorted as well. Form types and field names need no sorting here because
            // the maps already hold them in order.
            auto sorted = values;
            std::sort(sorted.begin(), sorted.end());
            for (auto& v : sorted) s += v + "<";
        }
    }
    return s;
}

bool Capabilities::isSupportedHashAlgorithm(std::string_view algorithm) {
    return digestFor(algorithm) != nullptr;
}

// Gives nothing for an unsupported algorithm, an ill-formed query or a failed digest, so a caller
// that compares the result with an announced hash can treat all three as no match.
std::optional<std::string> Capabilities::hashCapabilities(const Element& query,
                                                          std::string_view algorithm) {
    const EVP_MD* md = digestFor(algorithm);
    if (!md) return std::nullopt;
    auto s = verificationString(query);
    if (!s) return std::nullopt;
    // Sized for the largest digest; len then tells how much was written. SHA-1 fills 20 bytes,
    // which become 28 Base64 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(s->data(), s->size(), digest, &len, md, nullptr) != 1) return std::nullopt;
    return platform::foundation::base64::encode(
        std::string_view(reinterpret_cast<const char*>(digest), len));
}

// --- own capabilities ---------------------------------------------------------------------------

void Capabilities::collect() {
    auto query = Element::make("query", ns::kDiscoInfo);
    {
        std::lock_guard lock(settingsMutex_);
        auto identity = query->addChild("identity");
        identity->setAttribute("category", category_);
        identity->setAttribute("type", type_);
        // An identity without a name leaves the attribute out.
        if (!name_.empty()) identity->setAttribute("name", name_);
    }
    query->addChild("feature")->setAttribute("var", ns::kDiscoInfo);
    query->addChild("feature")->setAttribute("var", ns::kCaps);
    auto s = self();
    // Called synchronously, because the hash below must cover all that the delegates add, and with
    // the settings lock already released.
    delegates_.invokeSync([&](CapabilitiesDelegate& d) { d.collectingMyCapabilities(*s, *query); });
    // A feature added twice would make the announcement unverifiable for peers.
    std::set<std::string> seen;
    for (auto& f : query->children("feature")) {
        // insert answers false for a name seen before, so the first of several equal features
        // stays and the later ones go.
        if (!seen.insert(f->attributeOr("var")).second) {
            f->detach();
        }
    }
    auto ver = hashCapabilities(*query, kHashAlgorithm);
    if (!ver) {
        log().warn("own capabilities are ill-formed; not announced");
        // The query is kept even though it cannot be announced: peers that ask without a node
        // still get an answer, and a set query stops each later use from collecting again. Without
        // the announcement element, presence goes out unchanged.
        myQuery_ = query;
        myC_.reset();
        return;
    }
    auto c = Element::make("c", ns::kCaps);
    c->setAttribute("hash", kHashAlgorithm);
    c->setAttribute("node", node());
    c->setAttribute("ver", *ver);
    myQuery_ = query;
    myC_ = c;
}

// Collects again right away on the queue, unlike the module handlers below, which leave it to the
// next use. The captured pointer keeps the module alive until then.
void Capabilities::recollectMyCapabilities() {
    onQueueAsync([s = self()] {
        s->myQuery_.reset();
        s->myC_.reset();
        s->collect();
    });
}

ElementPtr Capabilities::myCapabilitiesQuery() {
    ElementPtr out;
    onQueueSync([&] {
        if (!myQuery_) collect();
        // A copy, so the caller may change it or attach it elsewhere without touching the cached
        // query.
        out = myQuery_ ? myQuery_->copy() : nullptr;
    });
    return out;
}

ElementPtr Capabilities::myCapabilitiesC() {
    ElementPtr out;
    onQueueSync([&] {
        // Tests the query, not the announcement: after ill-formed capabilities the announcement is
        // missing while the query is set, and collecting again would bring nothing new.
        if (!myQuery_) collect();
        out = myC_ ? myC_->copy() : nullptr;
    });
    return out;
}

// --- module -------------------------------------------------------------------------------------

bool Capabilities::activate(const std::shared_ptr<Stream>& stream) {
    if (!ModuleWithDelegates::activate(stream)) return false;
    onQueueSync([&] {
        // Made only after the base class has accepted the stream. Until then sendQuery finds no
        // tracker and sends nothing.
        tracker_ = std::make_unique<IdTracker>(moduleQueue(), stream);
        streamKey_ = stream.get();
    });
    return true;
}

void Capabilities::deactivate() {
    onQueueSync([this] {
        if (tracker_) tracker_->removeAll();
        tracker_.reset();
        fetching_.clear();
        // Must come before the key is cleared, since the key tells the storage whose entries to
        // drop. The synchronous call finishes all this before the base class lets go of the
        // stream.
        if (streamKey_) storage_->clearAllNonPersistentCapabilities(streamKey_);
        streamKey_ = nullptr;
    });
    ModuleWithDelegates::deactivate();
}

void Capabilities::didConnect(Stream&) {
    // Ready before the first presence goes out.
    if (!myQuery_) collect();
}

void Capabilities::didRegisterModule(Stream&, const std::shared_ptr<Module>& m) {
    // Another module may change what the delegates contribute, so the cached query is dropped.
    // That is enough to renew the announcement too, because each use checks the query first and
    // collecting sets or clears both.
    if (m.get() != this) myQuery_.reset();
}

void Capabilities::willUnregisterModule(Stream&, const std::shared_ptr<Module>& m) {
    if (m.get() != this) myQuery_.reset();
}

ElementPtr Capabilities::willSendPresence(Stream&, ElementPtr presence) {
    // A type attribute marks presence that does not say we are available, such as "unavailable" or
    // a subscription request. Presence that already carries an announcement is left alone too.
    if (!presence || presence->hasAttribute("type") || presence->hasChild("c", ns::kCaps)) {
        return presence;
    }
    if (!myQuery_) collect();
    if (!myC_) return presence;
    // Both are copied: the caller's presence stays as it was, and the cached element can go into
    // any number of presences.
    auto out = presence->copy();
    out->addChild(myC_->copy());
    return out;
}

bool Capabilities::didReceiveIq(Stream& stream, const ElementPtr& iq) {
    // Replies belong to the tracker, which knows the requests sent from here; without one the
    // stanza is reported as not handled.
    if (stanza::isResult(*iq) || stanza::isErrorIq(*iq)) return tracker_ && tracker_->invoke(iq);
    if (!stanza::isGet(*iq)) return false;
    auto query = iq->child("query", ns::kDiscoInfo);
    if (!query) return false;
    if (!myQuery_) collect();
    auto asked = query->attribute("node");
    if (asked) {
        // Only the node of our announcement is ours to answer.
        auto ver = myC_ ? myC_->attributeOr("ver") : std::string();
        // With node "app" and ver "abc" only "app#abc" is accepted. If nothing could be announced,
        // ver is empty and any query that names a node is left to others.
        if (ver.empty() || *asked != node() + "#" + ver) return false;
    }
    auto answer = myQuery_->copy();
    // The asked node is repeated in the answer, on a copy, so the cached query stays without one.
    if (asked) answer->setAttribute("node", *asked);
    auto result = stanza::makeIqResult(*iq);
    result->addChild(answer);
    stream.send(result);
    return true;
}

void Capabilities::didReceivePresence(Stream& stream, const ElementPtr& presence) {
    auto from = stanza::from(*presence);
    if (!from || !streamKey_) return;
    if (*from == stream.myJid()) return;
    auto type = stanza::presenceType(*presence);
    if (type == "unavailable") {
        // A peer that has gone may come back with other capabilities, so what was tied to its
        // address is dropped.
        storage_->clearNonPersistentCapabilities(*from, streamKey_);
        return;
    }
    if (type != "available") return;
    auto c = presence->child("c", ns::kCaps);
    if (!c) return;
    MemoryCapabilitiesStorage::Announcement a{c->attributeOr("node"), c->attributeOr("ver"),
                                              c->attributeOr("ext"), c->attributeOr("hash")};
    if (a.node.empty() || a.ver.empty()) return;
    // A hash we cannot check is treated like a legacy announcement: never shared by hash.
    if (!isSupportedHashAlgorithm(a.hash)) a.hash.clear();
    auto nodeVer = a.node + "#" + a.ver;
    // Records the announcement first and learns from the result whether this hash is already
    // known. If so, the delegates hear at once and nothing is sent.
    bool known = storage_->setCapabilitiesNode(*from, a, streamKey_);
    if (!a.hash.empty()) {
        if (known) {
            discovered(storage_->capabilitiesForHash(a.ver, a.hash), *from);
        } else if (autoFetchHashedCapabilities()) {
            fetch(*from, nodeVer, HashKey{a.hash, a.ver});
        }
        // A hashed announcement ends here even when automatic fetching is off; it does not fall
        // through to the per-peer fetch.
        return;
    }
    if (autoFetchNonHashedCapabilities() && !storage_->areCapabilitiesKnown(*from, streamKey_)) {
        fetch(*from, nodeVer, std::nullopt);
    }
}

// Asks the peer directly, whatever the automatic settings say. With no node and no hash the reply
// is stored for this address alone, and repeated calls are not merged.
void Capabilities::fetchCapabilitiesForJid(const Jid& jid) {
    onQueueAsync([s = self(), jid] { s->fetch(jid, {}, std::nullopt); });
}

// Peers that announce the same hash share one request. If A, B and C announce it in turn, A is
// asked and the others wait in the list; a peer that announces it again is not added twice.
// Without a key each call sends its own query.
void Capabilities::fetch(const Jid& jid, const std::string& node, std::optional<HashKey> key) {
    if (key) {
        auto& waiting = fetching_[*key];
        for (auto& w : waiting) {
            if (w.first == jid) return;
        }
        waiting.emplace_back(jid, node);
        if (waiting.size() > 1) return;  // the peer asked first answers for all
    }
    sendQuery(jid, node, key);
}

void Capabilities::sendQuery(const Jid& jid, const std::string& node,
                             const std::optional<HashKey>& key) {
    auto s = stream();
    if (!s || !tracker_) return;
    auto query = Element::make("query", ns::kDiscoInfo);
    if (!node.empty()) query->setAttribute("node", node);
    auto iq = stanza::makeIq("get", jid.full(), generateUuid(), query);
    // Registered before sending, so an early answer finds its handler.
    tracker_->add(
        iq,
        [w = weak_from_this(), jid, key](const ElementPtr& reply) {
            // Held weakly: the module owns the tracker that holds this handler, so a strong
            // pointer would make the two keep each other alive.
            auto self = std::static_pointer_cast<Capabilities>(w.lock());
            if (!self) return;
            if (key) {
                self->handleHashedReply(*key, reply);
            } else {
                self->handleUnhashedReply(jid, reply);
            }
        },
        requestTimeout());
    s->send(iq);
}

// Handles the reply of the first peer in the waiting list, the one that was asked. A missing
// reply, an error and a result without a query all end as a null query and move on to the next
// peer.
void Capabilities::handleHashedReply(const HashKey& key, const ElementPtr& reply) {
    auto it = fetching_.find(key);
    if (it == fetching_.end() || it->second.empty()) return;
    auto query =
        reply && stanza::isResult(*reply) ? reply->child("query", ns::kDiscoInfo) : nullptr;
    auto hash = query ? hashCapabilities(*query, key.hash) : std::nullopt;
    // The proof that the reply is what was announced: anyone may claim a hash, but the result is
    // shared with all peers that announce it, so it is computed anew from the reply.
    if (hash && *hash == key.ver) {
        auto stored = query->copy();
        // The node belongs to this one request and is not covered by the hash, so it is left out
        // of the shared copy.
        stored->removeAttribute("node");
        storage_->setCapabilities(*stored, key.ver, key.hash);
        // Taken out before the erase, which destroys the list the iterator points to.
        auto peers = std::move(it->second);
        fetching_.erase(it);
        for (auto& [jid, node] : peers) {
            auto a = storage_->announcement(jid, streamKey_);
            // A peer may have left or announced something else while the request was out; only
            // those still at this hash are reported.
            if (a && a->hash == key.hash && a->ver == key.ver) discovered(stored, jid);
        }
        return;
    }
    if (query) {
        log().warn("capabilities of {} do not match their hash", it->second.front().first.full());
    }
    // Ask the next peer that announced the same hash.
    it->second.erase(it->second.begin());
    // Once all have failed the entry goes, so a later presence with this hash can start over.
    // Otherwise B is asked next, with the node it announced itself.
    if (it->second.empty()) {
        fetching_.erase(it);
        return;
    }
    auto next = it->second.front();
    sendQuery(next.first, next.second, key);
}

void Capabilities::handleUnhashedReply(const Jid& jid, const ElementPtr& reply) {
    auto query =
        reply && stanza::isResult(*reply) ? reply->child("query", ns::kDiscoInfo) : nullptr;
    if (!query || !streamKey_) return;
    // There is no hash to check against, so the reply is stored for this peer only.
    storage_->setCapabilities(*query, jid, streamKey_);
    discovered(query->copy(), jid);
}

void Capabilities::discovered(const ElementPtr& query, const Jid& jid) {
    if (!query) return;
    delegates_.invoke([s = self(), query, jid](CapabilitiesDelegate& d) {
        // Each delegate gets its own copy, so one that changes it does not affect the others or
        // the stored query.
        d.didDiscoverCapabilities(*s, query->copy(), jid);
    });
}

// The tracker, the stream key and the own query stay, since the module is still active and the
// stream may connect again. Waiting lists must go with their requests, or a new announcement of
// the same hash would join a list nobody answers.
void Capabilities::didDisconnect(Stream&, const std::optional<Error>&) {
    // Who announced what holds for one connection only.
    if (tracker_) tracker_->removeAll();
    fetching_.clear();
    if (streamKey_) storage_->clearAllNonPersistentCapabilities(streamKey_);
}

}  // namespace platform::xmpp
