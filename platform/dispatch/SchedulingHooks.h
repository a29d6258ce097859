#pragma once
// Between the dispatch sources and a test's scheduler (platform/dispatch/testing); not for use
// elsewhere. The sources call these only while hooks are installed.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/dispatch/Scheduling.h"

namespace platform::dispatch::detail {

class SchedulingHooks {
  public:
    virtual ~SchedulingHooks() = default;
    // Work of the queue labelled so is submitted (async) or asked for (sync): its tag, which
    // names it to the scheduler (in the order of submission, per label).
    virtual uint64_t itemSubmitted(const std::string& label) = 0;
    // Work that a thread outside the queues submitted (with that tag): the hooks may keep it and
    // call `deliver`, which hands it to its queue, when their schedule lets it arrive (on the
    // thread that drives, or at their end). Answers whether they kept it.
    virtual bool holdArrival(const std::string& label, uint64_t tag,
                             std::function<void()> deliver) = 0;
    // The calling thread is about to run that work. Answers whether itemEnds() must follow.
    virtual bool itemStarts(const std::string& label, uint64_t tag) = 0;
    virtual void itemEnds() = 0;
    // The calling thread reached a named point, or is back from a wait.
    virtual void pointReached(const char* name) = 0;
    // Whether the calling thread drives the schedule: it never waits for its turn, and while it
    // waits for other threads it runs the schedule instead of blocking.
    virtual bool drives() = 0;
    // The driving thread cannot go on until another thread has (it waits for `what`): runs the
    // schedule until `ready()` holds (looked at between steps, without the caller's locks). False
    // when nothing else can go on first; the caller then blocks.
    virtual bool driveWhileWaiting(const char* what, const std::function<bool()>& ready) = 0;
};

// Installs `hooks` (nullptr: none). The hooks object must outlive every thread that may use it.
void setSchedulingHooks(SchedulingHooks* hooks);
// The installed hooks, or null.
SchedulingHooks* schedulingHooks();

}  // namespace platform::dispatch::detail
