#include "platform/dispatch/Semaphore.h"

namespace platform::dispatch {

Semaphore::Semaphore(long count) : count_(count) {}

void Semaphore::signal() {
    {
        std::lock_guard lk(mutex_);
        ++count_;
    }
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lk(mutex_);
    // Through the clock, so a virtual clock sees the wait as blocked; the loop re-reads clock()
    // because a swapped-out virtual clock releases its waiters.
    while (!clock().waitUntil(lk, cv_, TimePoint::max(), [this] { return count_ > 0; })) {
    }
    --count_;
}

bool Semaphore::waitFor(Duration timeout) {
    return waitUntil(deadlineAfter(timeout));
}

bool Semaphore::waitUntil(TimePoint deadline) {
    std::unique_lock lk(mutex_);
    if (!clock().waitUntil(lk, cv_, deadline, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

}  // namespace platform::dispatch
