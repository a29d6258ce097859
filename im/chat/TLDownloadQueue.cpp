/*
 * Splits automatic downloads between a running list of at most kMaxDownloading entries and a
 * first-in, first-out waiting list. finish only frees a place and starts nothing, so takeNext has
 * to be called for a waiting message to start. Messages are matched by shared pointer: an equal
 * message in another object is not found.
 */
#include "im/chat/TLDownloadQueue.h"

#include <algorithm>

bool TLChatManager::DownloadQueue::add(Entry entry) {
    std::lock_guard lock(mutex_);
    if (downloading_.size() >= kMaxDownloading) {
        waiting_.push_back(std::move(entry));
        return false;
    }
    downloading_.push_back(std::move(entry));
    return true;
}

std::optional<TLChatManager::DownloadQueue::Entry> TLChatManager::DownloadQueue::takeNext() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty() || downloading_.size() >= kMaxDownloading) return std::nullopt;
    Entry next = std::move(waiting_.front());
    waiting_.pop_front();
    // Copied, not moved: one copy stays listed for accountOf and finish to find, the other goes to
    // the caller.
    downloading_.push_back(next);
    return next;
}

void TLChatManager::DownloadQueue::finish(const std::shared_ptr<TLMessage>& message) {
    std::lock_guard lock(mutex_);
    // One entry per finish: the same message queued twice downloads twice.
    auto it = std::find_if(downloading_.begin(), downloading_.end(),
                           [&](const Entry& e) { return e.message == message; });
    // A message that is not downloading, such as one still waiting, leaves both lists unchanged.
    if (it != downloading_.end()) downloading_.erase(it);
}

std::optional<std::string> TLChatManager::DownloadQueue::accountOf(
    const std::shared_ptr<TLMessage>& message) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : downloading_) {
        if (e.message == message) return e.account;
    }
    return std::nullopt;
}

size_t TLChatManager::DownloadQueue::downloadingCount() const {
    std::lock_guard lock(mutex_);
    return downloading_.size();
}

size_t TLChatManager::DownloadQueue::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool TLChatManager::DownloadQueue::isDownloading(const std::shared_ptr<TLMessage>& message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(downloading_.begin(), downloading_.end(),
                       [&](const Entry& e) { return e.message == message; });
}
