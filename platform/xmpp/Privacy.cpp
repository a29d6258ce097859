/*
 * Fetches, changes and selects the privacy lists kept by the server, and holds a local copy of
 * their names, items and the active and default choice. Each request goes through sendQuery, which
 * files a handler under the request's id; the reply, a failed send or a disconnect takes the
 * handler out and runs it. Handlers update the local copy only from a successful or refusing
 * reply, then tell the delegates. Lists, choices and pending requests belong to the module queue,
 * while the settings have their own mutex. Pushes from the server lead to a fresh fetch when that
 * setting is on.
 */
#include "platform/xmpp/Privacy.h"

#include <algorithm>

#include "platform/xmpp/Log.h"
#include "platform/xmpp/Stanza.h"

namespace platform::xmpp {

namespace {

// Works on copies, so the elements of the reply are not shared with the stored list. The sort is
// stable: items with orders 3, 1, 1 come out as 1, 1, 3 with the two equal ones in their original
// sequence.
std::vector<ElementPtr> sortedItems(const Element& list) {
    std::vector<ElementPtr> items;
    for (auto& item : list.children("item")) items.push_back(item->copy());
    std::stable_sort(items.begin(), items.end(), [](const ElementPtr& a, const ElementPtr& b) {
        return a->attributeInt("order") < b->attributeInt("order");
    });
    return items;
}

// Elements are held by pointer, so copying the vector alone would let a receiver change the stored
// items.
std::vector<ElementPtr> copies(const std::vector<ElementPtr>& items) {
    std::vector<ElementPtr> out;
    out.reserve(items.size());
    for (auto& i : items) out.push_back(i->copy());
    return out;
}

}  // namespace

Privacy::Privacy(std::optional<platform::dispatch::Queue> queue)
    : ModuleWithDelegates(std::move(queue)) {}

Privacy::~Privacy() = default;

// The settings accessors lock a mutex instead of going through the module queue, so they never
// wait for work queued there.
bool Privacy::autoRetrievePrivacyListNames() const {
    std::lock_guard lock(settingsMutex_);
    return autoNames_;
}
void Privacy::setAutoRetrievePrivacyListNames(bool on) {
    std::lock_guard lock(settingsMutex_);
    autoNames_ = on;
}
bool Privacy::autoRetrievePrivacyListItems() const {
    std::lock_guard lock(settingsMutex_);
    return autoItems_;
}
void Privacy::setAutoRetrievePrivacyListItems(bool on) {
    std::lock_guard lock(settingsMutex_);
    autoItems_ = on;
}
bool Privacy::autoClearPrivacyListInfo() const {
    std::lock_guard lock(settingsMutex_);
    return autoClear_;
}
void Privacy::setAutoClearPrivacyListInfo(bool on) {
    std::lock_guard lock(settingsMutex_);
    autoClear_ = on;
}
Privacy::Duration Privacy::requestTimeout() const {
    std::lock_guard lock(settingsMutex_);
    return timeout_;
}
void Privacy::setRequestTimeout(Duration d) {
    std::lock_guard lock(settingsMutex_);
    timeout_ = d;
}

bool Privacy::activate(const std::shared_ptr<Stream>& stream) {
    if (!ModuleWithDelegates::activate(stream)) return false;
    // sendQuery takes a missing tracker as a sign that nothing can be sent, so the tracker is made
    // only after the base class has accepted the stream.
    onQueueSync([&] { tracker_ = std::make_unique<IdTracker>(moduleQueue(), stream); });
    return true;
}

void Privacy::deactivate() {
    onQueueSync([this] {
        // Pending requests end with the module, unanswered.
        if (tracker_) tracker_->removeAll();
        tracker_.reset();
        // Dropping the handlers without calling them also releases everything they captured.
        pending_.clear();
        pendingActive_.reset();
        pendingDefault_.reset();
    });
    ModuleWithDelegates::deactivate();
}

template <class F>
void Privacy::tell(F f) {
    // `f` is copied into the call. Callers capture names and items by value, so what a delegate is
    // told does not depend on later changes to the members.
    delegates_.invoke([s = self(), f](PrivacyDelegate& d) { f(d, *s); });
}

// Runs on the module queue. Without a stream or tracker the handler is called with null before
// this returns, so callers must have their own state in order first. Otherwise the handler waits
// in pending_, and whoever ends the request removes it there before calling it, so it runs at most
// once.
void Privacy::sendQuery(std::string_view type, const ElementPtr& query, Handler handler) {
    auto s = stream();
    if (!s || !tracker_) {
        handler(nullptr);
        return;
    }
    auto id = generateUuid();
    auto iq = stanza::makeIq(type, {}, id, query);
    pending_[id] = std::move(handler);
    // Registered before sending, so an early answer finds its handler.
    tracker_->add(
        iq,
        [w = weak_from_this(), id](const ElementPtr& reply) {
            auto self = std::static_pointer_cast<Privacy>(w.lock());
            if (!self) return;
            auto it = self->pending_.find(id);
            if (it == self->pending_.end()) return;
            // Moved out and erased before the call, because a handler may start another query and
            // thereby change pending_.
            auto h = std::move(it->second);
            self->pending_.erase(it);
            h(reply);
        },
        requestTimeout());
    s->send(iq);
}

void Privacy::failPending() {
    if (tracker_) tracker_->removeAll();
    // The map is emptied before any handler runs. A handler that sends a new query then adds to
    // pending_ and not to the map being walked.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, h] : pending) h(nullptr);
}

void Privacy::retrieveListNames() {
    onQueueAsync([s = self()] {
        s->sendQuery("get", Element::make("query", ns::kPrivacy),
                     [s](const ElementPtr& reply) { s->handleListNames(reply); });
    });
}

void Privacy::retrieveListWithName(const std::string& name) {
    onQueueAsync([s = self(), name] {
        auto query = Element::make("query", ns::kPrivacy);
        query->addChild("list")->setAttribute("name", name);
        s->sendQuery("get", query,
                     [s, name](const ElementPtr& reply) { s->handleList(name, reply); });
    });
}

// A null reply, an error and a result without a query element all count as not received and leave
// the stored names as they were. In a good reply a missing active or default element is stored as
// an empty name, meaning that none is chosen.
void Privacy::handleListNames(const ElementPtr& reply) {
    auto query = reply && stanza::isResult(*reply) ? reply->child("query", ns::kPrivacy) : nullptr;
    if (!query) {
        tell([reply](PrivacyDelegate& d, Privacy& p) { d.didNotReceiveListNames(p, reply); });
        return;
    }
    auto active = query->child("active");
    auto def = query->child("default");
    active_ = active ? active->attributeOr("name") : std::string();
    default_ = def ? def->attributeOr("name") : std::string();
    names_.clear();
    for (auto& list : query->children("list")) {
        auto name = list->attributeOr("name");
        // Empty and repeated names are skipped: "work", "", "work" gives one entry, and later one
        // fetch.
        if (!name.empty() && std::find(names_.begin(), names_.end(), name) == names_.end()) {
            names_.push_back(name);
        }
    }
    // Lists the server no longer has are forgotten.
    for (auto it = lists_.begin(); it != lists_.end();) {
        bool kept = std::find(names_.begin(), names_.end(), it->first) != names_.end();
        it = kept ? std::next(it) : lists_.erase(it);
    }
    tell([names = names_](PrivacyDelegate& d, Privacy& p) { d.didReceiveListNames(p, names); });
    if (autoRetrievePrivacyListItems()) {
        for (auto& name : names_) retrieveListWithName(name);
    }
}

// Ends in one of three ways. A matching list replaces the stored one. An error reply removes the
// list and its name. A null reply, or a result without that list, changes nothing, so a lost
// connection does not wipe what is known. Delegates are told in each case.
void Privacy::handleList(const std::string& name, const ElementPtr& reply) {
    ElementPtr list;
    if (reply && stanza::isResult(*reply)) {
        if (auto query = reply->child("query", ns::kPrivacy)) {
            for (auto& l : query->children("list")) {
                if (l->attributeOr("name") == name) list = l;
            }
        }
    }
    if (!list) {
        // The server has no such list (any more).
        if (reply && stanza::isErrorIq(*reply)) {
            lists_.erase(name);
            names_.erase(std::remove(names_.begin(), names_.end(), name), names_.end());
        }
        tell([name, reply](PrivacyDelegate& d, Privacy& p) {
            d.didNotReceiveListWithName(p, name, reply);
        });
        return;
    }
    auto items = sortedItems(*list);
    lists_[name] = items;
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    // The stored items stay private to the module; delegates get a second set of copies.
    tell([name, items = copies(items)](PrivacyDelegate& d, Privacy& p) {
        d.didReceiveListWithName(p, name, items);
    });
}

// `pending` is the member slot for either the active or the default choice. While a request for
// the same name is out, a repeated call sends nothing and its `answered` is never called. An empty
// name leaves out the attribute, which asks for no list at all.
void Privacy::choose(const char* element, const std::string& name,
                     std::optional<PendingChoice>& pending,
                     std::function<void(const ElementPtr& reply)> answered) {
    if (pending && pending->name == name) return;
    auto query = Element::make("query", ns::kPrivacy);
    auto chosen = query->addChild(element);
    if (!name.empty()) chosen->setAttribute("name", name);
    const uint64_t seq = ++choiceSeq_;
    // The slot is filled before sending because sendQuery may call the handler at once with null.
    // Filled afterwards, it would stay occupied and block every later choice of that name.
    pending = PendingChoice{name, seq};
    // Only its own answer ends the pending choice (a later, different one may have replaced it).
    sendQuery("set", query, [slot = &pending, seq, answered](const ElementPtr& reply) {
        // If A is chosen as number 1 and B as number 2 before A is answered, the reply to A finds
        // 2 in the slot and leaves it alone. `answered` still runs for both.
        if (*slot && (*slot)->seq == seq) slot->reset();
        answered(reply);
    });
}

void Privacy::setActiveListName(const std::string& name) {
    onQueueAsync([s = self(), name] {
        s->choose("active", name, s->pendingActive_, [s, name](const ElementPtr& reply) {
            if (reply && stanza::isResult(*reply)) {
                // The stored name changes only once the server has confirmed it; until then
                // activeListName() returns the previous one.
                s->active_ = name;
                s->tell(
                    [name](PrivacyDelegate& d, Privacy& p) { d.didSetActiveListName(p, name); });
            } else {
                s->tell([name, reply](PrivacyDelegate& d, Privacy& p) {
                    d.didNotSetActiveListName(p, name, reply);
                });
            }
        });
    });
}

void Privacy::declineActiveList() {
    setActiveListName({});
}

void Privacy::setDefaultListName(const std::string& name) {
    onQueueAsync([s = self(), name] {
        // Has its own slot, so a pending choice of the same name as active list does not suppress
        // this one.
        s->choose("default", name, s->pendingDefault_, [s, name](const ElementPtr& reply) {
            if (reply && stanza::isResult(*reply)) {
                s->default_ = name;
                s->tell(
                    [name](PrivacyDelegate& d, Privacy& p) { d.didSetDefaultListName(p, name); });
            } else {
                s->tell([name, reply](PrivacyDelegate& d, Privacy& p) {
                    d.didNotSetDefaultListName(p, name, reply);
                });
            }
        });
    });
}

void Privacy::clearDefaultList() {
    setDefaultListName({});
}

void Privacy::setListWithName(const std::string& name, const std::vector<ElementPtr>& items,
                              Answer answered) {
    // Copied on the caller's thread, before the work moves to the queue, so the caller may change
    // its items as soon as this returns.
    auto copied = copies(items);
    onQueueAsync([s = self(), name, copied, answered] {
        auto query = Element::make("query", ns::kPrivacy);
        auto list = query->addChild("list");
        list->setAttribute("name", name);
        for (auto& item : copied) list->addChild(item);
        s->sendQuery("set", query, [s, name, list, answered](const ElementPtr& reply) {
            if (reply && stanza::isResult(*reply)) {
                // What the server now holds: a block right after this one builds on it, before
                // the server's push has been fetched again.
                if (list->children("item").empty()) {
                    // Setting a list without items removes it on the server, so the local entry
                    // and its name go too.
                    s->lists_.erase(name);
                    std::erase(s->names_, name);
                } else {
                    s->lists_[name] = sortedItems(*list);
                    if (std::find(s->names_.begin(), s->names_.end(), name) == s->names_.end()) {
                        s->names_.push_back(name);
                    }
                }
                s->tell([name](PrivacyDelegate& d, Privacy& p) { d.didSetListWithName(p, name); });
            } else {
                s->tell([name, reply](PrivacyDelegate& d, Privacy& p) {
                    d.didNotSetListWithName(p, name, reply);
                });
            }
            // Runs last, so the caller already finds the new list stored. The reply is passed on
            // as it came, null included.
            if (answered) answered(reply);
        });
    });
}

void Privacy::clearPrivacyListInfo() {
    // Waits for the queue, so the information is gone when this returns. Requests still pending
    // are not cancelled, and their replies can fill it again.
    onQueueSync([this] { clearInfo(); });
}

void Privacy::clearInfo() {
    active_.clear();
    default_.clear();
    names_.clear();
    lists_.clear();
}

// This and the getters below read on the module queue and return copies, so they see the state
// between two queue steps and never half of an update.
std::string Privacy::activeListName() const {
    std::string out;
    onQueueSync([&] { out = active_; });
    return out;
}

std::string Privacy::defaultListName() const {
    std::string out;
    onQueueSync([&] { out = default_; });
    return out;
}

std::vector<std::string> Privacy::listNames() const {
    std::vector<std::string> out;
    onQueueSync([&] { out = names_; });
    return out;
}

// An empty result can mean that the list is unknown, was not fetched yet, or has no items.
std::vector<ElementPtr> Privacy::listWithName(const std::string& name) const {
    std::vector<ElementPtr> out;
    onQueueSync([&] {
        auto it = lists_.find(name);
        if (it != lists_.end()) out = copies(it->second);
    });
    return out;
}

// Without a type the value is dropped as well: action "allow", order 10 and an empty type give an
// item with just those two attributes, which applies to everyone.
ElementPtr Privacy::makeItem(std::string_view action, int64_t order, std::string_view type,
                             std::string_view value) {
    auto item = Element::make("item");
    if (!type.empty()) {
        item->setAttribute("type", type);
        item->setAttribute("value", value);
    }
    item->setAttribute("action", action);
    item->setAttribute("order", std::to_string(order));
    return item;
}

void Privacy::didAuthenticate(Stream&) {
    if (autoRetrievePrivacyListNames()) retrieveListNames();
}

bool Privacy::handlePush(Stream& stream, const ElementPtr& iq) {
    // Only our own server may announce changes of our lists.
    auto from = iq->attributeOr("from");
    if (!from.empty()) {
        auto jid = Jid::parse(from);
        auto me = stream.myJid();
        if (!jid || !(jid->full() == me.bare() || jid->full() == me.domain())) return false;
    }
    auto query = iq->child("query", ns::kPrivacy);
    auto lists = query ? query->children("list") : std::vector<ElementPtr>{};
    // A push must name exactly one list. Anything else is left unhandled and gets no reply from
    // here.
    if (lists.size() != 1) return false;
    auto name = lists[0]->attributeOr("name");
    if (name.empty()) return false;
    stream.send(stanza::makeIqResult(*iq));
    tell([name](PrivacyDelegate& d, Privacy& p) { d.didReceivePushWithListName(p, name); });
    if (autoRetrievePrivacyListItems()) retrieveListWithName(name);
    return true;
}

bool Privacy::didReceiveIq(Stream& stream, const ElementPtr& iq) {
    if (stanza::isSet(*iq)) return handlePush(stream, iq);
    // Only replies to requests the tracker knows count as handled.
    if (stanza::isResult(*iq) || stanza::isErrorIq(*iq)) return tracker_ && tracker_->invoke(iq);
    return false;
}

void Privacy::didFailToSendIq(Stream&, const ElementPtr& iq, const Error&) {
    auto id = iq->attributeOr("id");
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // Removed from the tracker first, so that it no longer watches for a reply to a request that
    // never went out.
    if (tracker_) tracker_->remove(id);
    auto h = std::move(it->second);
    pending_.erase(it);
    h(nullptr);
}

void Privacy::didDisconnect(Stream&, const std::optional<Error>&) {
    // Pending requests fail before the information is cleared. Their null replies leave the lists
    // untouched, so with automatic clearing off the lists survive the disconnect.
    failPending();
    if (autoClearPrivacyListInfo()) clearInfo();
}

}  // namespace platform::xmpp
