#pragma once
// Network reachability: the current path to the outside (none, Wi-Fi or mobile data) and a
// callback when it changes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/Queue.h"

namespace platform::net {

enum class ReachabilityStatus { None = 0, WiFi = 1, WWAN = 2 };

const char* toString(ReachabilityStatus s);

class ReachabilityMonitor {
  public:
    using ChangeHandler = std::function<void(ReachabilityStatus now, ReachabilityStatus before)>;

    virtual ~ReachabilityMonitor();

    // Asks the source now; valid whether started or not.
    virtual ReachabilityStatus current() const = 0;
    // True when traffic cannot flow before a connection is first set up (an on-demand link).
    virtual bool connectionRequired() const { return false; }

    // `handler` runs on `queue` for each change seen while started.
    void setChangeHandler(ChangeHandler handler, platform::dispatch::Queue queue);

    // Takes the present state as the baseline (no callback for it) and starts watching.
    void start();
    // Stops watching; callbacks not yet delivered are dropped.
    void stop();
    bool isRunning() const;

  protected:
    // Sources call this with what they see; a callback is posted only when the status or the
    // connection-required flag differs from the last one seen.
    void update(ReachabilityStatus status, bool connectionRequired);
    // Call update() from here on.
    virtual void startWatching() = 0;
    virtual void stopWatching() = 0;

  private:
    mutable std::mutex mutex_;
    ChangeHandler handler_;
    std::optional<platform::dispatch::Queue> queue_;
    ReachabilityStatus last_ = ReachabilityStatus::None;
    bool lastRequired_ = false;
    bool running_ = false;
    // Shared with posted callbacks, so stop() can void those still queued.
    std::shared_ptr<std::atomic<bool>> live_;
};

}  // namespace platform::net
