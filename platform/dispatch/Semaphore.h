#pragma once
#include <condition_variable>
#include <mutex>

#include "platform/dispatch/Clock.h"

namespace platform::dispatch {

// A counting semaphore whose timed waits run on the process clock.
class Semaphore {
  public:
    explicit Semaphore(long count = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    void wait();
    // Answers true when signalled, false when `timeout` passed on the process clock first.
    bool waitFor(Duration timeout);
    bool waitUntil(TimePoint deadline);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_;
};

}  // namespace platform::dispatch
