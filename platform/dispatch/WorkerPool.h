#pragma once
// The process's worker threads, shared by every queue. Not for use outside platform/dispatch.
#include <chrono>
#include <functional>

namespace platform::dispatch::detail {

// Runs `job` on a pool thread. Threads are created when no idle one is free and retire after a
// few idle seconds, so many quiet queues hold no threads. The job counts as busy from this call
// until it returns.
void postJob(std::function<void()> job);

// The end of the pool's threads (ProcessThreads): waits, until `deadline`, for the jobs queued
// and running to return and the threads to end, and joins them. Answers how many threads were
// still running a job then: they leave the pool, and end once their job returns. The pool starts
// threads again for the next job. Not from a pool thread.
int endWorkers(std::chrono::steady_clock::time_point deadline);

}  // namespace platform::dispatch::detail
