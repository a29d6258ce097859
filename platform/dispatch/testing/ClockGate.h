#pragma once
// Work held on the dispatch clock: a queue kept busy until a time of the clock (as a long store
// or a large hand-over keeps it), which a test's clock and scheduler see as blocked.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace platform::dispatch::testing {

// A gate that work waits at on the dispatch clock (so that a test's clock sees it blocked) until
// a time of the clock or until it is released; it may be released more than once.
struct ClockGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    void waitUntil(TimePoint until) {
        std::unique_lock lock(mutex);
        clock().waitUntil(lock, changed, until, [&] { return released; });
    }
};

// Keeps `queue` busy until `until` of the dispatch clock, or until `gate` is released.
inline void holdUntil(const Queue& queue, std::shared_ptr<ClockGate> gate, TimePoint until) {
    queue.async([gate = std::move(gate), until] { gate->waitUntil(until); });
}

}  // namespace platform::dispatch::testing
