#include "platform/dispatch/TimerSource.h"

#include <mutex>

namespace platform::dispatch {

struct TimerSource::Impl : std::enable_shared_from_this<TimerSource::Impl> {
    explicit Impl(Queue q) : queue(std::move(q)) {}

    const Queue queue;
    std::mutex m;
    Duration interval{0};
    TimePoint nextFire{};
    bool armed = false;  // a fire time is set and not yet used up (one-shot)
    bool resumed = false;
    bool cancelled = false;
    // Bumped whenever the schedule changes, so a fire already on its way is dropped.
    uint64_t generation = 0;
    Clock* scheduledOn = nullptr;
    uint64_t scheduledId = 0;
    Work handler;
    Work cancelHandler;

    void unscheduleLocked() {
        ++generation;
        if (scheduledOn) scheduledOn->cancel(scheduledId);
        scheduledOn = nullptr;
    }

    void scheduleLocked() {
        unscheduleLocked();
        if (!resumed || cancelled || !armed) return;
        auto self = shared_from_this();
        uint64_t gen = generation;
        Clock& c = clock();
        scheduledOn = &c;
        scheduledId = c.schedule(
            nextFire, [self, gen] { self->queue.async([self, gen] { self->fire(gen); }); });
    }

    void fire(uint64_t gen) {
        Work h;
        {
            std::lock_guard lk(m);
            // Checked on the timer's queue: once cancel() or suspend() has run there (or anywhere
            // before this point), the handler does not run.
            if (cancelled || !resumed || gen != generation) return;
            scheduledOn = nullptr;
            if (interval > Duration::zero()) {
                // Keep to the original grid; ticks missed while the queue was busy are merged.
                auto now = clock().now();
                auto next = nextFire + interval;
                if (next <= now) next = nextFire + ((now - nextFire) / interval + 1) * interval;
                nextFire = next;
                scheduleLocked();
            } else {
                armed = false;
            }
            h = handler;
        }
        if (h) h();
    }
};

std::shared_ptr<TimerSource> TimerSource::create(Queue q) {
    return std::shared_ptr<TimerSource>(new TimerSource(std::move(q)));
}

TimerSource::TimerSource(Queue q) : impl_(std::make_shared<Impl>(std::move(q))) {}

TimerSource::~TimerSource() {
    // Stops the timer; the cancel handler is not run, since its owner is usually going away.
    Work h, ch;
    std::lock_guard lk(impl_->m);
    if (impl_->cancelled) return;
    impl_->cancelled = true;
    impl_->unscheduleLocked();
    h = std::move(impl_->handler);
    ch = std::move(impl_->cancelHandler);
}

void TimerSource::setTimer(Duration start, Duration interval) {
    std::lock_guard lk(impl_->m);
    if (impl_->cancelled) return;
    impl_->nextFire = deadlineAfter(start);
    impl_->interval = interval > Duration::zero() ? interval : Duration::zero();
    impl_->armed = true;
    if (impl_->resumed) impl_->scheduleLocked();
}

void TimerSource::setEventHandler(Work handler) {
    std::lock_guard lk(impl_->m);
    if (!impl_->cancelled) std::swap(impl_->handler, handler);
}

void TimerSource::setCancelHandler(Work handler) {
    std::lock_guard lk(impl_->m);
    if (!impl_->cancelled) std::swap(impl_->cancelHandler, handler);
}

void TimerSource::resume() {
    std::lock_guard lk(impl_->m);
    if (impl_->resumed || impl_->cancelled) return;
    impl_->resumed = true;
    impl_->scheduleLocked();
}

void TimerSource::suspend() {
    std::lock_guard lk(impl_->m);
    if (!impl_->resumed) return;
    impl_->resumed = false;
    impl_->unscheduleLocked();
}

void TimerSource::cancel() {
    Work h, ch;
    {
        std::lock_guard lk(impl_->m);
        if (impl_->cancelled) return;
        impl_->cancelled = true;
        impl_->unscheduleLocked();
        h = std::move(impl_->handler);
        ch = std::move(impl_->cancelHandler);
    }
    if (ch) impl_->queue.async(std::move(ch));
}

bool TimerSource::isCancelled() const {
    std::lock_guard lk(impl_->m);
    return impl_->cancelled;
}

}  // namespace platform::dispatch
