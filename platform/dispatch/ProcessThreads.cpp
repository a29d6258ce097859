/*
 * Keeps one process-wide record, under one mutex, of the living owners, the attached ends and the
 * current stop source. Tokens and attachments come from that record while an owner lives. The
 * destructor empties it in stages: stop, ends, workers, then a new source.
 */
#include "platform/dispatch/ProcessThreads.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

namespace {

struct Owners {
    std::mutex mutex;
    int alive = 0;
    bool ending = false;
    std::stop_source stop;
    std::vector<std::function<void()>> ends;
};

// Leaked: threads that belong to no owner may ask for it at the exit.
Owners& owners() {
    static auto* o = new Owners;
    return *o;
}

}  // namespace

ProcessThreads::ProcessThreads(std::chrono::milliseconds jobsWithin) : jobsWithin_(jobsWithin) {
    auto& o = owners();
    std::lock_guard lock(o.mutex);
    ++o.alive;
}

ProcessThreads::~ProcessThreads() {
    const auto deadline = std::chrono::steady_clock::now() + jobsWithin_;
    auto& o = owners();
    std::vector<std::function<void()>> ends;
    std::stop_source stop;
    {
        std::lock_guard lock(o.mutex);
        o.ending = true;
        // Taken out here and run unlocked, since an end may itself call attach, which locks this
        // mutex.
        ends.swap(o.ends);
        stop = o.stop;
    }
    stop.request_stop();
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) (*it)();
    if (const int left = detail::endWorkers(deadline); left > 0) {
        std::fprintf(stderr, "dispatch: %d job(s) of the worker pool still running at its end\n",
                     left);
    }
    std::lock_guard lock(o.mutex);
    // A requested stop stays requested, so owners still alive need a fresh source for later work.
    o.stop = std::stop_source();
    o.ending = false;
    --o.alive;
}

std::stop_token ProcessThreads::stopToken() {
    auto& o = owners();
    std::lock_guard lock(o.mutex);
    // A default token has no stop state, so waits on it are never cancelled.
    return o.alive > 0 ? o.stop.get_token() : std::stop_token();
}

bool ProcessThreads::attach(std::function<void()> end) {
    auto& o = owners();
    std::lock_guard lock(o.mutex);
    if (o.alive == 0 || o.ending) return false;
    o.ends.push_back(std::move(end));
    return true;
}

}  // namespace platform::dispatch
