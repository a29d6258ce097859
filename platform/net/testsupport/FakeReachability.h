/*
 * Replaces real watching with values the test sets: setStatus() is the source of changes, and the
 * watch hooks do nothing.
 */
#pragma once
// Tests: a reachability monitor whose state the test sets.
#include <mutex>

#include "platform/net/ReachabilityMonitor.h"

namespace platform::net {

class FakeReachability : public ReachabilityMonitor {
  public:
    explicit FakeReachability(ReachabilityStatus initial = ReachabilityStatus::WiFi);
    ~FakeReachability() override;

    ReachabilityStatus current() const override;
    bool connectionRequired() const override;
    void setStatus(ReachabilityStatus s, bool connectionRequired = false);

  protected:
    void startWatching() override {}
    void stopWatching() override {}

  private:
    // Guards both fields below; mutable because the const getters lock it.
    mutable std::mutex stateMutex_;
    ReachabilityStatus status_;
    bool required_ = false;
};

}  // namespace platform::net
