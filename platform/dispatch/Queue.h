#pragma once
// Named serial and concurrent queues, the main queue, and "am I on this queue" tags.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"

namespace platform::dispatch {

using Work = std::function<void()>;

enum class QueuePriority { High, Default, Low, Background };

// A handle to a queue; copies refer to the same queue. Work submitted to a serial queue runs one
// item at a time in submission order; a concurrent queue runs items side by side on worker
// threads. A queue lives while a handle to it or work on it exists.
class Queue {
  public:
    static Queue serial(const std::string& label);
    static Queue concurrent(const std::string& label, int maxThreads = 0);  // 0: a sensible width
    // The process's main queue: drained by the UI event loop in the application and by
    // runMainQueue()/drainMainQueue() in tests.
    static Queue main();
    // The shared global concurrent queues.
    static Queue global(QueuePriority p = QueuePriority::Default);

    // The queue whose work the calling thread is running, if any (the main queue on the main
    // thread when it is draining or is the registered main thread).
    static std::optional<Queue> current();

    Queue() = delete;
    const std::string& label() const;
    bool isSerial() const;
    bool isMain() const;

    // Work must not throw: an exception escaping async work ends the process.
    void async(Work w) const;
    // Runs `w` and returns when it has run. On a serial queue the caller already runs on, `w` runs
    // inline (no deadlock). Likewise the main queue called from the main thread. Exceptions
    // from `w` reach the caller.
    void sync(const Work& w) const;
    // Runs `w` on this queue after `d` on the process clock.
    void after(Duration d, Work w) const;

    // True when the calling thread is running this queue's work (or is the main thread, for the
    // main queue). Holds across nested sync calls onto other queues.
    bool isCurrent() const;

    // Queue tags: arbitrary values by key, as in "set specific / get specific".
    void setSpecific(const void* key, std::shared_ptr<void> value) const;
    std::shared_ptr<void> specific(const void* key) const;
    // The tag of the queue the caller runs on (nullptr when none or not on a queue). Inside a
    // nested sync the innermost queue that has the key answers, so "am I already on the queue
    // tagged so" stays true in work that queue called sync from.
    static std::shared_ptr<void> currentSpecific(const void* key);

    // Number of items queued or running (for tests and settle()).
    std::size_t pending() const;

    bool operator==(const Queue& o) const { return impl_ == o.impl_; }
    bool operator!=(const Queue& o) const { return impl_ != o.impl_; }

    struct Impl;
    explicit Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<Impl>& impl() const { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

// --- main queue ---------------------------------------------------------------------------------

// Declares the calling thread to be the main thread. The process's initial thread is declared at
// start-up; call this only to make another thread the main one.
void setMainThread();
bool isMainThread();
// Runs every main-queue item pending now, and those they post, until none is left. Main thread
// only (elsewhere it runs nothing). Answers the number run.
std::size_t drainMainQueue();
// Runs main-queue items as they come until `pred` holds, and says whether it does. Given a guard,
// stops too once it passes on the REAL clock (for probes and benches that must end; never a
// test's notion of time: a test gives none, and a hang is the test runner's to report). Main
// thread only.
bool runMainQueueUntil(const std::function<bool()>& pred,
                       std::optional<std::chrono::milliseconds> guard = std::nullopt);
// Called (from any thread) whenever main-queue work is posted; the UI event loop installs a hook
// that wakes itself and then calls drainMainQueue(). Pass nullptr to remove.
void setMainQueueWakeHook(std::function<void()> hook);

// --- once ---------------------------------------------------------------------------------------

using OnceFlag = std::once_flag;
inline void once(OnceFlag& flag, const Work& w) {
    std::call_once(flag, w);
}

}  // namespace platform::dispatch
