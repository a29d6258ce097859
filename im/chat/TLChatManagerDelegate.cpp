/*
 * Keeps delegates and their raw addresses in two parallel vectors under one mutex: the same index
 * means the same registration, so both change together. Counting and invoking share one routine
 * that prunes expired entries and returns a copy, so callbacks are queued after the lock is
 * released.
 */
#include "im/chat/TLChatManagerDelegate.h"

void TLChatManagerDelegates::addDelegate(const std::shared_ptr<TLChatManagerDelegate>& delegate,
                                         std::optional<platform::dispatch::Queue> queue) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    registrations_.emplace_back(delegate, queue.value_or(platform::dispatch::Queue::main()));
    keys_.push_back(delegate.get());
}

void TLChatManagerDelegates::removeDelegate(const TLChatManagerDelegate* delegate) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    // Goes from the back, so an erase shifts only entries already checked: with keys A, B, A,
    // removing A erases index 2, then 0.
    for (size_t i = registrations_.size(); i-- > 0;) {
        if (keys_[i] == delegate) {
            registrations_.erase(registrations_.begin() + static_cast<std::ptrdiff_t>(i));
            keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

size_t TLChatManagerDelegates::count() const {
    return liveRegistrations().size();
}

std::vector<TLChatManagerDelegates::Registration> TLChatManagerDelegates::liveRegistrations()
    const {
    std::lock_guard lock(mutex_);
    std::vector<Registration> live;
    for (size_t i = 0; i < registrations_.size();) {
        if (registrations_[i].first.expired()) {
            // A delegate that went away without removing itself.
            registrations_.erase(registrations_.begin() + static_cast<std::ptrdiff_t>(i));
            keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
            // The index stays, since the erase moved the next entry into this slot.
            continue;
        }
        live.push_back(registrations_[i]);
        ++i;
    }
    return live;
}
