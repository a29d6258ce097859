#pragma once
#include <memory>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

// A timer that fires its handler on a queue: once after a start delay, or then repeatedly at an
// interval. Created suspended; resume() starts it. cancel() stops it for good and runs the cancel
// handler once on the queue.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
  public:
    static std::shared_ptr<TimerSource> create(Queue q);
    ~TimerSource();

    // `interval` of zero makes a one-shot timer.
    void setTimer(Duration start, Duration interval);
    void setEventHandler(Work handler);
    void setCancelHandler(Work handler);
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

    struct Impl;

  private:
    explicit TimerSource(Queue q);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::dispatch
