#pragma once
// A queue held by a test, and work started behind it. A call that must return without what the
// test holds is simply made with it held: one that waits for it hangs, and the test runner names
// the test; no span of real time turns that into a failure, since under load any span can run out.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch::testing {

// Keeps `queue` busy with one block, from construction (once the block runs) until `release()`,
// which may come more than once; the destructor releases too.
class QueueHeld {
  public:
    explicit QueueHeld(Queue queue) {
        std::promise<void> running;
        auto started = running.get_future();
        queue.async([&running, gate = gate_.get_future().share()] {
            running.set_value();
            gate.wait();
        });
        started.wait();
    }
    QueueHeld(const QueueHeld&) = delete;
    QueueHeld& operator=(const QueueHeld&) = delete;
    ~QueueHeld() { release(); }

    void release() {
        if (!released_.exchange(true)) gate_.set_value();
    }

  private:
    std::promise<void> gate_;
    std::atomic<bool> released_{false};
};

// Starts `work` on `thread` and waits until it has put something on `queue`: with the queue held
// (QueueHeld), the work then waits behind what the queue holds. Answers true once it has (work
// that never queues anything hangs the test). Join the thread once the queue is freed.
inline bool startBehind(const Queue& queue, std::thread& thread, std::function<void()> work) {
    const auto queued = queue.pending();
    thread = std::thread(std::move(work));
    while (queue.pending() <= queued) std::this_thread::yield();
    return true;
}

}  // namespace platform::dispatch::testing
