#include "im/store/TLMessagePool.h"

#include "im/store/TLMessage+TLCategory.h"

TLMessagePool& TLMessagePool::sharedInstance() {
    // Made once, also when first asked from several threads; never destroyed, since records may
    // end during the process's exit.
    static auto* pool = new TLMessagePool;
    return *pool;
}

TLMessagePool::TLMessagePool() : queue_(platform::dispatch::Queue::serial("TLMessagePool")) {}

void TLMessagePool::holdLocked(Entry& entry, const std::shared_ptr<TLMessage>& message) {
    if (entry.held) {
        order_.splice(order_.end(), order_, *entry.held);
    } else {
        order_.push_back(message);
        entry.held = std::prev(order_.end());
    }
    if (order_.size() > kWindow) {
        // The oldest record leaves the window; it stays pooled while someone holds it.
        auto oldest = byId_.find(order_.front()->messageId());
        if (oldest != byId_.end()) oldest->second.held.reset();
        order_.pop_front();
    }
    idCount_.store(byId_.size(), std::memory_order_relaxed);
}

void TLMessagePool::sweepLocked() {
    ended_.store(0, std::memory_order_relaxed);
    sweepQueued_.store(false);
    for (auto it = byId_.begin(); it != byId_.end();) {
        it = !it->second.held && it->second.message.expired() ? byId_.erase(it) : std::next(it);
    }
    byId_.rehash(0);  // the buckets of a large batch go too
    idCount_.store(byId_.size(), std::memory_order_relaxed);
}

void TLMessagePool::noteEnded() {
    // Runs in a record's destructor, maybe under mutex_ (a record leaving the window): no lock
    // here, the sweep runs later on the pool's queue.
    const size_t ended = ended_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ended < std::max(kWindow, idCount_.load(std::memory_order_relaxed) / 2)) return;
    queueSweep();
}

void TLMessagePool::queueSweep() {
    if (sweepQueued_.exchange(true)) return;
    queue_.async([this] {
        std::lock_guard lock(mutex_);
        sweepLocked();
        // Records that ended while the sweep ran may have been passed already.
        if (ended_.load(std::memory_order_relaxed) >= kWindow) queueSweep();
    });
}

std::shared_ptr<TLMessage> TLMessagePool::useLocked(Map::iterator it) {
    auto live = it->second.message.lock();
    if (!live) {
        byId_.erase(it);
        idCount_.store(byId_.size(), std::memory_order_relaxed);
        return nullptr;
    }
    holdLocked(it->second, live);
    return live;
}

void TLMessagePool::forgetLocked(Map::iterator it) {
    if (it->second.held) order_.erase(*it->second.held);
    byId_.erase(it);
    idCount_.store(byId_.size(), std::memory_order_relaxed);
}

std::shared_ptr<TLMessage> TLMessagePool::addMessage(const std::shared_ptr<TLMessage>& message,
                                                     bool shouldSearch) {
    if (!message || message->messageId().empty()) return nullptr;
    std::lock_guard lock(mutex_);
    auto found = byId_.find(message->messageId());
    if (found != byId_.end()) {
        if (shouldSearch) {
            if (auto live = useLocked(found)) return live;
        } else {
            forgetLocked(found);
        }
    }
    auto& entry = byId_[message->messageId()];
    entry.message = message;
    holdLocked(entry, message);
    return message;
}

std::shared_ptr<TLMessage> TLMessagePool::addDBObject(const std::optional<TLMessageRow>& row) {
    if (!row) return nullptr;
    const std::string& id = TLMessageCategory::messageIdFromManagedObject(*row);
    // The live record wins over the stored copy; another message that carries the same id (from
    // another sender, or in another conversation) is not this row's, which is then answered
    // from its own values, unpooled.
    const auto isRowOf = [&](const std::shared_ptr<TLMessage>& m) {
        return m->from() == row->from && m->to() == row->to &&
               m->groupSenderName() == row->groupSenderName;
    };
    if (auto pooled = message(id)) {
        if (isRowOf(pooled)) return pooled;
        return TLMessageCategory::createMessageFromObject(*row);
    }
    auto built = TLMessageCategory::createMessageFromObject(*row);
    if (!built) return nullptr;
    // Another thread may have pooled the id meanwhile: keep whichever got there first.
    auto kept = addMessage(built, true);
    return kept && isRowOf(kept) ? kept : built;
}

std::shared_ptr<TLMessage> TLMessagePool::message(const std::string& messageId) {
    std::lock_guard lock(mutex_);
    auto found = byId_.find(messageId);
    if (found == byId_.end()) return nullptr;
    return useLocked(found);
}

void TLMessagePool::remove(const std::string& messageId) {
    std::lock_guard lock(mutex_);
    auto found = byId_.find(messageId);
    if (found != byId_.end()) forgetLocked(found);
}

std::vector<std::shared_ptr<TLMessage>> TLMessagePool::all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TLMessage>> result;
    for (const auto& [id, entry] : byId_) {
        if (entry.held) continue;
        if (auto live = entry.message.lock()) result.push_back(std::move(live));
    }
    result.insert(result.end(), order_.begin(), order_.end());
    return result;
}

void TLMessagePool::enumerate(
    std::function<void(TLMessagePool&, const std::shared_ptr<TLMessage>&)> each,
    std::function<void(TLMessagePool&)> completion) {
    queue_.async([this, each = std::move(each), completion = std::move(completion)] {
        for (const auto& m : all())
            if (each) each(*this, m);
        if (completion) completion(*this);
    });
}

void TLMessagePool::clear() {
    std::lock_guard lock(mutex_);
    byId_.clear();
    order_.clear();
    idCount_.store(0, std::memory_order_relaxed);
}

size_t TLMessagePool::size() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [id, entry] : byId_) n += entry.held || !entry.message.expired();
    return n;
}

size_t TLMessagePool::idCount() const {
    std::lock_guard lock(mutex_);
    return byId_.size();
}
