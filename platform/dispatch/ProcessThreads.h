#pragma once
// The life of the process's shared threads: the worker pool's, and those other modules start for
// the whole process on first use and attach here (the XMPP transports' I/O thread). A program's
// main makes one before anything starts them (the application's main, a test program's), and its
// end, when main returns, ends them by its own steps, so that none runs while the exit tears the
// libraries down:
//   1. its stop is requested: a network wait on a worker that watches it (an HTTP transfer) ends
//      at once, as cancelled;
//   2. the ends attached to it run, the latest first (the I/O thread: its connections closed, the
//      thread joined);
//   3. the pool's jobs are waited for, those queued too, until kJobsWithin (or the owner's own
//      wait) has passed since the end began; then its threads, idle or done, are joined. A job still running then (waiting
//      on something nothing stops) is reported on stderr and left to the process's end.
// Owners may nest (a test's own inside its program's): the end of any of them ends the threads
// running then, and the next use starts them again for the owners still alive. Threads started
// while no owner lives belong to none: they end with the process, whatever they do.
//
// Made and ended on the main thread, the latest first.
#include <chrono>
#include <functional>
#include <stop_token>

namespace platform::dispatch {

class ProcessThreads {
  public:
    // On the real clock, from the end's start.
    static constexpr std::chrono::milliseconds kJobsWithin{400};

    // `jobsWithin`: how long the end waits for the pool's jobs (a test's own, to wait for all).
    explicit ProcessThreads(std::chrono::milliseconds jobsWithin = kJobsWithin);
    ~ProcessThreads();
    ProcessThreads(const ProcessThreads&) = delete;
    ProcessThreads& operator=(const ProcessThreads&) = delete;

    // The stop the next end requests; one never requested while no owner lives. Any thread.
    static std::stop_token stopToken();
    // Runs `end` at the next end, before the pool's; false while no owner lives or an end runs.
    // Any thread.
    static bool attach(std::function<void()> end);

  private:
    const std::chrono::milliseconds jobsWithin_;
};

}  // namespace platform::dispatch
