#pragma once
// The process's worker threads, shared by every queue. Not for use outside platform/dispatch.
#include <functional>

namespace platform::dispatch::detail {

// Runs `job` on a pool thread. Threads are created when no idle one is free and retire after a
// few idle seconds, so many quiet queues hold no threads. The job counts as busy from this call
// until it returns. The process's exit waits a moment (two seconds at most) for jobs still running.
void postJob(std::function<void()> job);

}  // namespace platform::dispatch::detail
