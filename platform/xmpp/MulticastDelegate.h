#pragma once
// A list of listeners, each called on the queue it named, held weakly.
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::xmpp {

template <class D>
class MulticastDelegate {
public:
    struct Entry {
        std::weak_ptr<D> delegate;
        const D* key;
        platform::dispatch::Queue queue;
    };

    // Adds `d` to be called on `q`. The same listener on the same queue is added once.
    void add(const std::shared_ptr<D>& d, platform::dispatch::Queue q) {
        if (!d) return;
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e.key == d.get() && e.queue == q) return;
        }
        entries_.push_back(Entry{d, d.get(), std::move(q)});
    }
    // Removes every registration of `d`.
    void remove(const D* d) {
        std::lock_guard lock(mutex_);
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [d](const Entry& e) { return e.key == d; }),
                       entries_.end());
    }
    void remove(const D* d, const platform::dispatch::Queue& q) {
        std::lock_guard lock(mutex_);
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [&](const Entry& e) { return e.key == d && e.queue == q; }),
                       entries_.end());
    }
    void removeAll() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    // Live registrations in order; forgets the ones whose listener is gone.
    std::vector<std::pair<std::shared_ptr<D>, platform::dispatch::Queue>> live() const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::shared_ptr<D>, platform::dispatch::Queue>> out;
        for (const auto& e : entries_) {
            if (auto s = e.delegate.lock()) out.emplace_back(std::move(s), e.queue);
        }
        return out;
    }
    std::size_t count() const { return live().size(); }
    bool contains(const D* d) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e.key == d && !e.delegate.expired()) return true;
        }
        return false;
    }

    // Calls `f(listener)` asynchronously on each listener's queue, in registration order. A
    // listener released before its turn is skipped.
    template <class F>
    void invoke(F f) const {
        std::vector<Entry> copy;
        {
            std::lock_guard lock(mutex_);
            copy = entries_;
        }
        for (auto& e : copy) {
            if (e.delegate.expired()) continue;
            e.queue.async([w = e.delegate, f]() mutable {
                if (auto d = w.lock()) f(*d);
            });
        }
    }
    // Calls `f(listener)` on each listener's queue and waits for it, in order.
    template <class F>
    void invokeSync(F&& f) const {
        for (auto& [d, q] : live()) {
            D& ref = *d;
            q.sync([&] { f(ref); });
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace platform::xmpp
