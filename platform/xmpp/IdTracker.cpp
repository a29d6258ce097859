/*
 * Keeps one pending handler per id in a mutex-guarded state. Whichever comes first, a fitting
 * reply or the timer, moves the handler out and erases the entry under the lock, so the other
 * finds nothing to call. Removing entries drops their handlers without calling them.
 */
#include "platform/xmpp/IdTracker.h"

#include "platform/xmpp/Stream.h"

namespace platform::xmpp {

IdTracker::IdTracker(platform::dispatch::Queue queue, std::weak_ptr<Stream> stream)
    : queue_(std::move(queue)), stream_(std::move(stream)), state_(std::make_shared<State>()) {}

IdTracker::~IdTracker() { removeAll(); }

void IdTracker::add(const std::string& id, Handler handler, Duration timeout) {
    uint64_t serial;
    {
        std::lock_guard lock(state_->mutex);
        serial = ++state_->nextSerial;
        // Adding an id that is already tracked replaces its entry, and the earlier handler is
        // never called.
        state_->entries[id] = Entry{std::move(handler), std::nullopt, serial};
    }
    if (timeout <= Duration::zero()) return;
    // The timer holds the state weakly, so it does nothing once the tracker is gone.
    queue_.after(timeout, [w = std::weak_ptr<State>(state_), id, serial] {
        auto st = w.lock();
        if (!st) return;
        Handler h;
        {
            std::lock_guard lock(st->mutex);
            auto it = st->entries.find(id);
            // If an id is added with serial 1 and again with 2, the first timer sees 2 and leaves
            // the newer entry alone.
            if (it == st->entries.end() || it->second.serial != serial) return;
            h = std::move(it->second.handler);
            st->entries.erase(it);
        }
        // Runs after the lock is released, because the mutex is not recursive and the handler may
        // add or remove ids.
        if (h) h(nullptr);
    });
}

void IdTracker::add(const ElementPtr& request, Handler handler, Duration timeout) {
    auto id = request->attributeOr("id");
    add(id, std::move(handler), timeout);
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(id);
    if (it != state_->entries.end()) it->second.expectedFrom = request->attributeOr("to");
}

bool IdTracker::senderFits(const Entry& e, const Element& reply) const {
    if (!e.expectedFrom) return true;
    auto from = reply.attributeOr("from");
    auto stream = stream_.lock();
    Jid me = stream ? stream->myJid() : Jid();
    auto fromJid = Jid::parse(from);
    auto toJid = Jid::parse(*e.expectedFrom);
    // A request to nobody (or to ourselves) goes to our server, which answers without "from"
    // or in our name.
    bool toServer = e.expectedFrom->empty() || (toJid && !me.empty() && toJid->bare() == me.bare());
    if (toServer) {
        if (from.empty()) return true;
        if (!fromJid || me.empty()) return false;
        return fromJid->bare() == me.bare() || fromJid->full() == me.domain();
    }
    // If either address does not parse, only an identical string fits.
    if (!fromJid || !toJid) return from == *e.expectedFrom;
    return fromJid->full() == toJid->full();
}

bool IdTracker::invoke(const ElementPtr& reply) {
    if (!reply) return false;
    auto id = reply->attribute("id");
    if (!id) return false;
    Handler h;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->entries.find(*id);
        // A reply from the wrong sender leaves the entry in place, so the right one can still
        // arrive.
        if (it == state_->entries.end() || !senderFits(it->second, *reply)) return false;
        h = std::move(it->second.handler);
        state_->entries.erase(it);
    }
    if (h) h(reply);
    return true;
}

void IdTracker::remove(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    state_->entries.erase(id);
}

void IdTracker::removeAll() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
}

std::size_t IdTracker::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

}  // namespace platform::xmpp
