/*
 * Remembers the last status seen and turns differing reports into callbacks posted on the
 * handler's queue. Each run has its own live flag, shared with its posted callbacks, so those left
 * over from a stopped run stay silent even after a restart. The mutex guards the state but is
 * released around calls into the source.
 */
#include "platform/net/ReachabilityMonitor.h"

#include <atomic>

namespace platform::net {

const char* toString(ReachabilityStatus s) {
    switch (s) {
        case ReachabilityStatus::None:
            return "None";
        case ReachabilityStatus::WiFi:
            return "WiFi";
        case ReachabilityStatus::WWAN:
            return "WWAN";
    }
    return "";
}

ReachabilityMonitor::~ReachabilityMonitor() {
    std::lock_guard lock(mutex_);
    if (live_) live_->store(false);
}

void ReachabilityMonitor::setChangeHandler(ChangeHandler handler, platform::dispatch::Queue queue) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    queue_ = std::move(queue);
}

void ReachabilityMonitor::start() {
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        live_ = std::make_shared<std::atomic<bool>>(true);
    }
    // Read before startWatching(), so the source's first report is compared with this baseline.
    const ReachabilityStatus now = current();
    const bool required = connectionRequired();
    {
        std::lock_guard lock(mutex_);
        last_ = now;
        lastRequired_ = required;
    }
    startWatching();
}

void ReachabilityMonitor::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        if (live_) live_->store(false);
    }
    // Called without the mutex: a source may wait here for an update() in progress, which needs
    // that mutex to finish.
    stopWatching();
}

bool ReachabilityMonitor::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void ReachabilityMonitor::update(ReachabilityStatus status, bool connectionRequired) {
    std::lock_guard lock(mutex_);
    if (!running_ || (status == last_ && connectionRequired == lastRequired_)) return;
    const ReachabilityStatus before = last_;
    last_ = status;
    lastRequired_ = connectionRequired;
    // last_ has already moved, so a change seen without a handler is not delivered later.
    if (!handler_ || !queue_) return;
    queue_->async([handler = handler_, live = live_, status, before] {
        if (live->load()) handler(status, before);
    });
}

}  // namespace platform::net
