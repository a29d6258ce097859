#pragma once
// Shared between the dispatch sources only; not for use outside platform/dispatch.
//
// "Busy" counts units of work that can make progress without time moving: pool jobs queued or
// running, minus workers parked in a clock wait or waiting for a serial queue. The virtual clock
// settles when it reaches zero. It is kept on the real clock too (one atomic add per job), but
// waking settle() only happens while a virtual clock is installed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace platform::dispatch::detail {

extern std::atomic<long> g_busy;
extern std::atomic<bool> g_virtualActive;

// Wakes anyone in waitForActivity(). Cheap no-op unless a virtual clock is installed.
void notifyActivity();
// Answers the current activity epoch; waitForActivity returns once it differs or `timeout` passes.
uint64_t activityEpoch();
void waitForActivity(uint64_t seenEpoch, std::chrono::steady_clock::duration timeout);

inline void busyInc() {
    g_busy.fetch_add(1, std::memory_order_seq_cst);
}
inline void busyDec() {
    if (g_busy.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        g_virtualActive.load(std::memory_order_relaxed)) {
        notifyActivity();
    }
}

// Nonzero while the calling thread runs a pool job, i.e. while it counts in g_busy.
int& countedDepth();
inline bool threadCounted() {
    return countedDepth() > 0;
}

// Main-queue helpers used by settle() and a test's scheduler. Runs the oldest main-queue item, if
// any (main thread only).
bool runOneMainQueueItem();
std::size_t mainQueueQueued();
// Answers a diagnostic line per queue that still has work (for a settle that never comes).
void describeBusyQueues(std::string& out);
// The queues whose work the calling thread runs now (nested sync calls included).
std::vector<const void*> runningQueues();

// now + d without overflow.
template <class TP, class D>
TP addSaturating(TP t, D d) {
    using Rep = typename TP::duration::rep;
    auto dd = std::chrono::duration_cast<typename TP::duration>(d);
    if (dd.count() > 0 &&
        t.time_since_epoch().count() > std::numeric_limits<Rep>::max() - dd.count())
        return TP::max();
    if (dd.count() < 0 &&
        t.time_since_epoch().count() < std::numeric_limits<Rep>::min() - dd.count())
        return TP::min();
    return t + dd;
}

}  // namespace platform::dispatch::detail
