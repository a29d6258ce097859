#pragma once
// Turns a test that would hang into one that fails: unless `finish()` comes within `guard` of
// real time, the watchdog calls `release` (freeing whatever the code under test is stuck behind)
// and `finish()` then reports that it had to. Given `progress`, the guard counts only the time in
// which what it answers stays the same, so that a long run of steps that each move on is no hang.
// A guard, never a test's notion of time: a test judges by what `release` had to free.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch::testing {

class Watchdog {
  public:
    explicit Watchdog(std::function<void()> release,
                      std::chrono::milliseconds guard = std::chrono::seconds(10),
                      std::function<uint64_t()> progress = {})
        : thread_([this, release = std::move(release), guard, progress = std::move(progress)] {
              uint64_t seen = progress ? progress() : 0;
              std::unique_lock lock(mutex_);
              while (!finished_) {
                  if (changed_.wait_for(lock, guard, [this] { return finished_; })) return;
                  if (progress) {
                      const uint64_t now = progress();
                      if (std::exchange(seen, now) != now) continue;
                  }
                  fired_ = true;
                  lock.unlock();
                  release();
                  return;
              }
          }) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { finish(); }

    // Says the watched call has returned; true when the watchdog had to free it first.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_.load();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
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
