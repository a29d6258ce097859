#include "im/store/TLMessagePool.h"

#include "im/store/TLMessage+TLCategory.h"

TLMessagePool& TLMessagePool::sharedInstance() {
    static TLMessagePool pool;  // made once, also when first asked from several threads
    return pool;
}

TLMessagePool::TLMessagePool() : queue_(platform::dispatch::Queue::serial("TLMessagePool")) {}

void TLMessagePool::touch(Order::iterator it) {
    order_.splice(order_.end(), order_, it);
}

std::shared_ptr<TLMessage> TLMessagePool::addMessage(const std::shared_ptr<TLMessage>& message,
                                                     bool shouldSearch) {
    if (!message || message->messageId().empty()) return nullptr;
    std::lock_guard lock(mutex_);
    auto found = byId_.find(message->messageId());
    if (found != byId_.end()) {
        if (shouldSearch) {
            touch(found->second);
            return *found->second;
        }
        order_.erase(found->second);
        byId_.erase(found);
    }
    order_.push_back(message);
    byId_.emplace(message->messageId(), std::prev(order_.end()));
    return message;
}

std::shared_ptr<TLMessage> TLMessagePool::addDBObject(const std::optional<TLMessageRow>& row) {
    if (!row) return nullptr;
    const std::string& id = TLMessageCategory::messageIdFromManagedObject(*row);
    if (auto pooled = message(id)) return pooled;  // the live record wins over the stored copy
    auto built = TLMessageCategory::createMessageFromObject(*row);
    if (!built) return nullptr;
    // Another thread may have pooled the id meanwhile: keep whichever got there first.
    auto kept = addMessage(built, true);
    return kept ? kept : built;
}

std::shared_ptr<TLMessage> TLMessagePool::message(const std::string& messageId) {
    std::lock_guard lock(mutex_);
    auto found = byId_.find(messageId);
    if (found == byId_.end()) return nullptr;
    touch(found->second);
    return *found->second;
}

void TLMessagePool::remove(const std::string& messageId) {
    std::lock_guard lock(mutex_);
    auto found = byId_.find(messageId);
    if (found == byId_.end()) return;
    order_.erase(found->second);
    byId_.erase(found);
}

std::vector<std::shared_ptr<TLMessage>> TLMessagePool::all() const {
    std::lock_guard lock(mutex_);
    return {order_.begin(), order_.end()};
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
}

size_t TLMessagePool::size() const {
    std::lock_guard lock(mutex_);
    return byId_.size();
}
