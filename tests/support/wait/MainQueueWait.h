#pragma once
// Tests: waits on the main thread for a condition that must come true, running the main queue
// meanwhile, with no bound of the test's own: a hang is left to the test runner's time-out, which
// names the test.
#include <functional>

#include "platform/dispatch/Queue.h"

namespace test_support {

// Runs main-queue items as they come until `pred` holds; answers true (callers keep reading as
// "it came"). Main thread only.
inline bool runMainQueueUntilHolds(const std::function<bool()>& pred) {
    while (!platform::dispatch::runMainQueueUntil(pred)) {
    }
    return true;
}

}  // namespace test_support
