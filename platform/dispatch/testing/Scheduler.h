#pragma once
// A seeded scheduler for tests: the threads of the code under test run one at a time, in an order
// the seed decides, so that a failing seed replays the same order.
//
// Threads take turns at the start of every work item of a queue (submitted with async, or asked
// for with sync), when they come back from a wait on the dispatch clock or on the main queue, and
// at the named schedulingPoint()s of the code. The thread that makes the scheduler (the test's
// main thread) drives: at each step it waits until every other thread is parked at such a place,
// idle, or blocked in a clock wait that cannot go on (as VirtualClock::settle does), then picks by
// the seed one of:
//   - a parked thread goes on, to its next such place;
//   - the oldest main-queue item runs (what the window is told reaches it);
//   - the test's next event runs on the main thread (a call of the window, or work it submits);
//   - when nothing else can go on, the virtual clock moves to its next due point.
// Some parked threads are held back a few steps (by the seed), so that events and other threads
// fall inside the operation under way, between any two of its steps.
//
// While the main thread waits for another thread (a queue another thread holds, a clock wait, a
// checked lock of StoreChecks.h that another thread holds) it runs the schedule meanwhile, and the
// wait is a failure unless Options::mainThreadMayWait: the main thread is judged by what it waited
// for, never by how long it took. A thread that takes its turn holding a checked lock fails the
// run too. A thread that stands still (asleep, with no processor time) while every other one is
// parked (blocked on a lock that is not checked, held by a parked thread) fails the run: the main
// thread in a call, or the thread the latest step let go; the parked threads then go on, by the
// seed, until it moves again. A state where nothing can go on while work is unfinished is a
// deadlock: the run fails with the seed and the trace and never hangs (should the test then hang
// on the stuck work, the process ends after printing them).
//
// Threads outside the dispatch queues (a socket's I/O thread, a test's own) are not gated, but
// what they submit to a queue is kept back and arrives at the queue when the schedule picks its
// arrival: the queue's order is the schedule's, not the thread's timing, and what they submitted
// under one label arrives in the order submitted (a socket's bytes before its end). When it comes still
// depends on them, unless the test says when they are at work (Options::outsideBusy): each choice
// then waits for them to finish, and the seed alone decides. A test records the schedule of
// choices (schedule()) and replays it (Options::replay): each step then waits for its recorded
// choice to arrive. Choices are named by queue label and the order of submission to that label
// (`chat_queue#12`; what threads outside the queues submit is counted apart: its arrival
// `stream(arrives)#3`, its turn to run `stream(outside)#3`), by point (`chat_queue#12/clock wait
// ends#1`), `main#n`, `event#n`, `clock#n`, and the end of each run() (`end#n`: a replay ends its
// runs where the recorded ones ended). What threads outside the queues submit may come in other
// pieces in a replay (bytes read in one go or two): such a choice is taken as the next of its label
// whatever its number, one that does not come while all is quiet is passed over, and one that came
// besides is taken when the recorded choice does not come. Where a replay cannot follow its
// schedule it fails, saying at which step.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace platform::dispatch::testing {

class Scheduler {
  public:
    struct Options {
        uint64_t seed = 1;
        // A schedule recorded by an earlier run, followed instead of the seed's choices.
        std::vector<std::string> replay;
        // Whether a wait of the main thread for another thread is allowed (noted in the trace)
        // rather than a failure.
        bool mainThreadMayWait = false;
        // Real time the other threads may take to park before the run counts as stalled, and a
        // thread may stand still while every other one is parked: guards against a hang, which
        // judge no wait that the checks above name.
        std::chrono::milliseconds stallGuard{10000};
        std::chrono::milliseconds blockedGuard{1000};
        // Whether threads outside the queues that the test runs (a scripted server) are at work
        // on something the gated threads will hear of: while it holds, the clock does not move
        // and a run does not end, the schedule waits for what they submit instead; in a replay, a
        // recorded arrival that has not come once it is false will not come. Called without the
        // scheduler's lock, on the driving thread and its watchdog: it must not wait on the gated
        // threads.
        std::function<bool()> outsideBusy;
    };

    // Lets `clock`'s process settle, then gates every thread of the dispatch queues. One
    // scheduler at a time, made on the main thread, which drives.
    Scheduler(VirtualClock& clock, Options options);
    // Every parked thread goes on; no thread waits for its turn any more.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs the schedule until `events` more events have run and nothing can go on; the schedule
    // runs `event(i)` (i counting from 0 across calls) on this thread when it picks the i-th.
    // False when the run failed.
    bool run(int events, const std::function<void(int)>& event);
    // Runs the schedule until `done()` holds (looked at between steps); when nothing can go on, it
    // waits for work that threads outside the queues submit. False when the run failed or `guard`
    // (real time) passed first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard);

    // From now on the clock moves, when nothing else can go on, only up to `until` (by default
    // it moves while anything is due), so that a run ends with work still due later, a timer that
    // repeats among it. While the main thread waits for another thread the clock moves beyond.
    void letTimePassUntil(TimePoint until);

    // Fails the run from any thread (a check of the test's own threads): every thread goes on
    // ungated, and run() returns false.
    void giveUp(const std::string& why);

    // Adds `text` to the trace's line of the step under way (an event saying what it did).
    void note(const std::string& text);
    bool failed() const;
    // What failed, the seed, and the trace's last lines.
    std::string report() const;
    // The choices made so far, for Options::replay.
    std::vector<std::string> schedule() const;
};

// The seeds of a seeded test's run, printed on stdout: the fixed ones (every seed that ever
// failed) and `fresh` seeds drawn now; the environment variable `countVariable` sets how many fresh
// ones, and `replayVariable` names the one seed to run instead of all.
std::vector<uint64_t> runSeeds(const std::vector<uint64_t>& fixed, int fresh,
                               const char* replayVariable, const char* countVariable);

}  // namespace platform::dispatch::testing
