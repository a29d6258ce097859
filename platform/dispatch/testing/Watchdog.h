#pragma once
// Turns a test that would hang into one that fails: unless `finish()` comes within ten seconds,
// the watchdog calls `release` (freeing whatever the code under test is stuck behind) and
// `finish()` then reports that it had to.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch::testing {

class Watchdog {
  public:
    explicit Watchdog(std::function<void()> release)
        : thread_([this, release = std::move(release)] {
              for (int i = 0; i < 1000 && !finished_.load(); ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (finished_.load()) return;
              fired_ = true;
              release();
          }) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { finish(); }

    // Says the watched call has returned; true when the watchdog had to free it first.
    bool finish() {
        finished_ = true;
        if (thread_.joinable()) thread_.join();
        return fired_.load();
    }

  private:
    std::atomic<bool> finished_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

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

// Starts `work` on `thread` and waits, ten seconds at most, until it has put something on
// `queue`: with the queue held (QueueHeld), the work then waits behind what the queue holds.
// Whether it did. Join the thread once the queue is freed.
inline bool startBehind(const Queue& queue, std::thread& thread, std::function<void()> work) {
    const auto queued = queue.pending();
    thread = std::thread(std::move(work));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.pending() <= queued && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    return queue.pending() > queued;
}

}  // namespace platform::dispatch::testing
