/*
 * Holds the test's chosen status and flag under one mutex and passes each new pair to the base
 * class through update().
 */
#include "platform/net/testsupport/FakeReachability.h"

namespace platform::net {

FakeReachability::FakeReachability(ReachabilityStatus initial) : status_(initial) {}

FakeReachability::~FakeReachability() {
    stop();
}

ReachabilityStatus FakeReachability::current() const {
    std::lock_guard lock(stateMutex_);
    return status_;
}

bool FakeReachability::connectionRequired() const {
    std::lock_guard lock(stateMutex_);
    return required_;
}

void FakeReachability::setStatus(ReachabilityStatus s, bool connectionRequired) {
    {
        std::lock_guard lock(stateMutex_);
        status_ = s;
        required_ = connectionRequired;
    }
    // Runs after the lock is released: current() takes the same non-recursive mutex.
    update(s, connectionRequired);
}

}  // namespace platform::net
