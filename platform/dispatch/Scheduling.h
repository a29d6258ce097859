#pragma once
// Where the threads of the process may be made to take turns. A test's seeded scheduler
// (platform/dispatch/testing/Scheduler.h) runs the threads of the code under test one at a time,
// switching at the start of every work item of a queue, when a thread comes back from a wait on
// the dispatch clock or the main queue, and at the named points below. With no scheduler
// installed (the shipped application) a point costs one relaxed load.
#include <atomic>

namespace platform::dispatch {

namespace detail {
extern std::atomic<bool> g_scheduling;
void reachSchedulingPoint(const char* name);
}  // namespace detail

// A point between two steps of an operation where other work may fall in: under a test's
// scheduler another thread may run here first. Hold no lock across it.
inline void schedulingPoint(const char* name) {
    if (detail::g_scheduling.load(std::memory_order_relaxed)) [[unlikely]]
        detail::reachSchedulingPoint(name);
}

}  // namespace platform::dispatch
