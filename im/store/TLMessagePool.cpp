/*
 * Keeps one shared record per message by pairing two structures under mutex_: byId_ finds entries
 * by message id and refers to records weakly, while order_ owns the recently used ones. Adding or
 * looking up a record passes through holdLocked, which moves it to the new end of order_ and lets
 * the oldest go. Records that end report through noteEnded without the lock, and once enough have
 * ended, a sweep on queue_ removes their entries. Methods whose names end in Locked expect the
 * caller to hold mutex_, which is not recursive.
 */
#include "im/store/TLMessagePool.h"

#include <algorithm>

#include "im/store/TLMessage+TLCategory.h"

TLMessagePool& TLMessagePool::sharedInstance() {
    // Made once, also when first asked from several threads; never destroyed, since records may
    // end during the process's exit.
    static auto* pool = new TLMessagePool;
    return *pool;
}

TLMessagePool::TLMessagePool() : queue_(platform::dispatch::Queue::serial("TLMessagePool")) {}

std::vector<TLMessagePool::Entry>::iterator TLMessagePool::findLocked(
    std::vector<Entry>& bucket, const std::string& from, const std::string& to,
    const std::string& groupSenderName) {
    // The key is read from the live record, not stored in the entry, so an ended record matches
    // nothing and a changed sender counts at once.
    return std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) {
        const auto live = e.message.lock();
        return live && live->from() == from && live->to() == to &&
               live->groupSenderName() == groupSenderName;
    });
}

void TLMessagePool::holdLocked(const std::string& messageId, Entry& entry,
                               const std::shared_ptr<TLMessage>& message) {
    if (entry.held) {
        // Splicing moves the list node without invalidating iterators, so entry.held stays right.
        order_.splice(order_.end(), order_, *entry.held);
    } else {
        order_.push_back({messageId, message});
        entry.held = std::prev(order_.end());
    }
    if (order_.size() > kWindow) {
        // The oldest record leaves the window; it stays pooled while someone holds it.
        const auto oldest = order_.begin();
        // The entry's iterator has to be cleared before its node goes, or it would dangle. The
        // node stores the id for this lookup, since entries move when their vector grows.
        if (auto bucket = byId_.find(oldest->messageId); bucket != byId_.end()) {
            for (auto& e : bucket->second)
                if (e.held == oldest) e.held.reset();
        }
        // Each call adds at most one node, so removing one restores the limit. This may destroy
        // the record and run noteEnded with mutex_ held.
        order_.pop_front();
    }
}

// May leave an empty bucket for the caller to remove, so that a loop can go on with the returned
// iterator.
std::vector<TLMessagePool::Entry>::iterator TLMessagePool::dropLocked(
    std::vector<Entry>& bucket, std::vector<Entry>::iterator entry) {
    if (entry->held) order_.erase(*entry->held);
    idCount_.fetch_sub(1, std::memory_order_relaxed);
    return bucket.erase(entry);
}

void TLMessagePool::eraseLocked(Map::iterator bucket, std::vector<Entry>::iterator entry) {
    dropLocked(bucket->second, entry);
    if (bucket->second.empty()) byId_.erase(bucket);
}

void TLMessagePool::sweepLocked() {
    // Both are reset before the walk, so a record that ends during it counts towards the next
    // sweep and can queue one.
    ended_.store(0, std::memory_order_relaxed);
    sweepQueued_.store(false);
    for (auto it = byId_.begin(); it != byId_.end();) {
        auto& bucket = it->second;
        const auto before = bucket.size();
        std::erase_if(bucket, [](const Entry& e) { return !e.held && e.message.expired(); });
        idCount_.fetch_sub(before - bucket.size(), std::memory_order_relaxed);
        it = bucket.empty() ? byId_.erase(it) : std::next(it);
    }
    byId_.rehash(0);  // the buckets of a large batch go too
}

void TLMessagePool::noteEnded() {
    // Runs in a record's destructor, maybe under mutex_ (a record leaving the window): no lock
    // here, the sweep runs later on the pool's queue.
    const size_t ended = ended_.fetch_add(1, std::memory_order_relaxed) + 1;
    // With 20,000 entries a sweep waits for 10,000 ended records, with 1,500 for 1,000, so the
    // cost of walking the map is spread over many endings.
    if (ended < std::max(kWindow, idCount_.load(std::memory_order_relaxed) / 2)) return;
    queueSweep();
}

void TLMessagePool::queueSweep() {
    // The exchange lets just one of several threads queue the sweep; the flag is cleared when that
    // sweep starts.
    if (sweepQueued_.exchange(true)) return;
    queue_.async([this] {
        std::lock_guard lock(mutex_);
        sweepLocked();
        // Records that ended while the sweep ran may have been passed already.
        if (ended_.load(std::memory_order_relaxed) >= kWindow) queueSweep();
    });
}

// A null answer means the entry is gone and perhaps its bucket too, so the caller must not use
// either iterator again.
std::shared_ptr<TLMessage> TLMessagePool::useLocked(Map::iterator bucket,
                                                    std::vector<Entry>::iterator entry) {
    auto live = entry->message.lock();
    if (!live) {
        eraseLocked(bucket, entry);
        return nullptr;
    }
    holdLocked(bucket->first, *entry, live);
    return live;
}

std::shared_ptr<TLMessage> TLMessagePool::addMessage(const std::shared_ptr<TLMessage>& message,
                                                     bool shouldSearch) {
    if (!message || message->messageId().empty()) return nullptr;
    std::lock_guard lock(mutex_);
    const std::string& id = message->messageId();
    auto bucket = byId_.find(id);
    if (bucket != byId_.end()) {
        auto& entries = bucket->second;
        // The record itself first: its key may have changed since it was pooled.
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& e) { return e.message.lock() == message; });
        if (found == entries.end())
            found = findLocked(entries, message->from(), message->to(), message->groupSenderName());
        if (found != entries.end()) {
            if (shouldSearch) {
                if (auto live = useLocked(bucket, found)) return live;
            } else {
                eraseLocked(bucket, found);
            }
        }
    }
    // Looked up afresh, because the erasing above may have removed the bucket; the new entry goes
    // behind the others with this id.
    auto& entries = byId_[id];
    entries.push_back({message, std::nullopt});
    idCount_.fetch_add(1, std::memory_order_relaxed);
    holdLocked(id, entries.back(), message);
    return message;
}

std::shared_ptr<TLMessage> TLMessagePool::addDBObject(const std::optional<TLMessageRow>& row) {
    if (!row) return nullptr;
    const std::string& id = TLMessageCategory::messageIdFromManagedObject(*row);
    {
        // The live record wins over the stored copy.
        std::lock_guard lock(mutex_);
        if (auto bucket = byId_.find(id); bucket != byId_.end()) {
            auto found = findLocked(bucket->second, row->from, row->to, row->groupSenderName);
            if (found != bucket->second.end())
                if (auto live = useLocked(bucket, found)) return live;
        }
    }
    // Built without the lock, which addMessage takes again below.
    auto built = TLMessageCategory::createMessageFromObject(*row);
    if (!built) return nullptr;
    // Another thread may have pooled the message meanwhile: keep whichever got there first.
    return addMessage(built, true);
}

std::shared_ptr<TLMessage> TLMessagePool::message(const std::string& messageId,
                                                  const Filter& which) {
    std::lock_guard lock(mutex_);
    auto bucket = byId_.find(messageId);
    if (bucket == byId_.end()) return nullptr;
    for (auto& e : bucket->second) {
        const auto live = e.message.lock();
        // The filter runs with mutex_ held. Ended entries are passed over, not dropped, and left
        // to a sweep.
        if (!live || (which && !which(*live))) continue;
        holdLocked(bucket->first, e, live);
        return live;
    }
    return nullptr;
}

void TLMessagePool::remove(const std::string& messageId) {
    std::lock_guard lock(mutex_);
    auto bucket = byId_.find(messageId);
    if (bucket == byId_.end()) return;
    // Uses dropLocked rather than eraseLocked, which would remove the bucket while the loop still
    // walks it.
    for (auto e = bucket->second.begin(); e != bucket->second.end();)
        e = dropLocked(bucket->second, e);
    byId_.erase(bucket);
}

void TLMessagePool::removeRecord(const std::shared_ptr<TLMessage>& message) {
    if (!message) return;
    std::lock_guard lock(mutex_);
    auto bucket = byId_.find(message->messageId());
    if (bucket == byId_.end()) return;
    auto& entries = bucket->second;
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const Entry& e) { return e.message.lock() == message; });
    if (found != entries.end()) eraseLocked(bucket, found);
}

void TLMessagePool::removeIf(const Filter& which) {
    if (!which) return;
    std::lock_guard lock(mutex_);
    for (auto bucket = byId_.begin(); bucket != byId_.end();) {
        auto& entries = bucket->second;
        for (auto e = entries.begin(); e != entries.end();) {
            // The strong reference keeps the record alive while the filter reads it.
            const auto live = e->message.lock();
            e = live && which(*live) ? dropLocked(entries, e) : std::next(e);
        }
        bucket = entries.empty() ? byId_.erase(bucket) : std::next(bucket);
    }
}

std::vector<std::shared_ptr<TLMessage>> TLMessagePool::all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TLMessage>> result;
    for (const auto& [id, entries] : byId_) {
        for (const auto& e : entries) {
            // Windowed records come from order_ below; taking them here too would list them twice.
            if (e.held) continue;
            if (auto live = e.message.lock()) result.push_back(std::move(live));
        }
    }
    for (const auto& h : order_) result.push_back(h.message);
    return result;
}

void TLMessagePool::enumerate(
    std::function<void(TLMessagePool&, const std::shared_ptr<TLMessage>&)> each,
    std::function<void(TLMessagePool&)> completion) {
    queue_.async([this, each = std::move(each), completion = std::move(completion)] {
        // all() returns strong references and has released the lock by now, so each may call the
        // pool, and a record removed meanwhile is still visited.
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

void TLMessagePool::setMessageCache(const MessageCache& cache) {
    clear();
    // Of more than kWindow distinct messages the last kWindow end up in the window; the earlier
    // ones stay pooled only while held elsewhere.
    for (const auto& m : cache) addMessage(m, false);
}

size_t TLMessagePool::size() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // A held entry is alive because order_ owns its record; the others have to be asked.
    for (const auto& [id, entries] : byId_)
        for (const auto& e : entries) n += e.held || !e.message.expired();
    return n;
}

size_t TLMessagePool::idCount() const {
    std::lock_guard lock(mutex_);
    return idCount_.load(std::memory_order_relaxed);
}
