#pragma once
// What a seeded run over the real session and a scripted server asks of the scheduler: the
// server's side counts as work under way until it is idle (ScriptedSessionServer.h), and the
// session's named points (a stream event on its way, the rejoin between rooms, a join's wait, the
// token request) are turns of the schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Point.h"
#include "platform/dispatch/Scheduling.h"
#include "platform/dispatch/testing/Scheduler.h"

namespace chat_testing {

inline platform::dispatch::testing::Scheduler::Options seededSessionOptions(
    uint64_t seed, const std::vector<std::string>& replay, std::function<bool()> serverBusy) {
    platform::dispatch::testing::Scheduler::Options options{
        .seed = seed, .replay = replay, .mainThreadMayWait = true};
    options.outsideBusy = std::move(serverBusy);
    return options;
}

namespace detail {
// What a point does once it had its turn; the handler is a plain function, so it is kept here.
inline std::mutex atPointLock;
inline std::function<void(std::string_view point)> atPoint;
}  // namespace detail

// Once the run's scheduler exists. `then` runs at each point once it had its turn (a step that
// waits there, say), until the next call.
inline void takeNamedPointsAsTurns(std::function<void(std::string_view point)> then = {}) {
    {
        std::lock_guard lock(detail::atPointLock);
        detail::atPoint = std::move(then);
    }
    platform::dispatch::setPointHandler([](std::string_view point) {
        platform::dispatch::schedulingPoint(point.data());
        std::function<void(std::string_view)> then;
        {
            std::lock_guard lock(detail::atPointLock);
            then = detail::atPoint;
        }
        if (then) then(point);
    });
}
// Once the run's work is over.
inline void stopTakingNamedPoints() {
    platform::dispatch::setPointHandler(nullptr);
    std::lock_guard lock(detail::atPointLock);
    detail::atPoint = nullptr;
}

// `d` in whole seconds, as a run's events say it.
inline std::string inSeconds(platform::dispatch::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// Lets `d` of the clock pass on `scheduler`; says so for the run's events.
template <class Clock>
std::string letTimePass(platform::dispatch::testing::Scheduler& scheduler, Clock& clock,
                        platform::dispatch::Duration d) {
    scheduler.letTimePassUntil(clock.now() + d);
    return "time passes " + inSeconds(d);
}

// What a run's events are and how it checks them: `events` of them, `between` at a time, each
// run by `act` (the number of the event under way in `event_`, from 1); `check` after every
// batch, then `finish` once nothing failed. `atPoint`, if any, runs at every named point of the
// session once it had its turn (takeNamedPointsAsTurns).
struct EventBatches {
    int events = 0;
    int between = 0;
    std::function<void()> act;
    std::function<void(const std::string& when)> check;
    std::function<void()> finish;
    std::function<void(std::string_view point)> atPoint;
};

// What a seeded run of events keeps beside its fixture: the seed's draws, the scheduler while
// the events run, the events so far, and the scheduler's schedule and report once it ran.
class SeededEvents {
  public:
    using Scheduler = platform::dispatch::testing::Scheduler;

    // The scheduler's report, then the events.
    std::string report() const {
        std::string text = report_ + "\nevents:";
        for (const auto& e : history_) text += "\n  " + e;
        return text;
    }
    const std::vector<std::string>& schedule() const { return schedule_; }

  protected:
    template <class T>
    T pick(std::initializer_list<T> choices) {
        return *(choices.begin() +
                 std::uniform_int_distribution<size_t>(0, choices.size() - 1)(rng_));
    }

    // The event under way was `what`: into the events and the scheduler's trace.
    void noteEvent(const std::string& what) {
        history_.push_back(std::to_string(event_) + " " + what);
        scheduler_->note(what);
    }

    // Runs `batches` on a scheduler of `seed` (replaying `replay`) that counts the server's side
    // of `served` (ScriptedSessionServer.h) as work under way, and takes the session's named
    // points as turns; `startServer` runs once the scheduler exists. Keeps the schedule and the
    // report (with what the server's side was doing, when the scheduler failed); a failed
    // scheduler fails the test.
    template <class Clock, class Served>
    void runEvents(Clock& clock, uint64_t seed, const std::vector<std::string>& replay,
                   Served& served, const std::function<void()>& startServer,
                   const EventBatches& batches) {
        rng_.seed(seed);
        Scheduler scheduler(clock,
                            seededSessionOptions(seed, replay, [&] { return served.busy(); }));
        scheduler_ = &scheduler;
        takeNamedPointsAsTurns(batches.atPoint);
        startServer();
        const auto event = [&](int i) {
            event_ = i + 1;
            batches.act();
        };
        for (int done = 0; done < batches.events && !::testing::Test::HasFatalFailure();
             done += batches.between) {
            scheduler.letTimePassUntil(clock.now());
            scheduler.run(batches.between, event);
            if (scheduler.failed()) break;
            batches.check("after event " + std::to_string(event_));
        }
        if (!scheduler.failed() && !::testing::Test::HasFailure()) batches.finish();
        schedule_ = scheduler.schedule();
        report_ = scheduler.report();
        if (scheduler.failed()) report_ += "\nthe server's side: " + served.whyBusy();
        EXPECT_FALSE(scheduler.failed()) << report_.substr(0, report_.find("\ntrace"));
        scheduler_ = nullptr;
        stopTakingNamedPoints();
    }

    std::mt19937_64 rng_;
    Scheduler* scheduler_ = nullptr;  // while the events run
    int event_ = 0;                   // the number of the event under way, from 1
    std::vector<std::string> history_;
    std::vector<std::string> schedule_;
    std::string report_;
};

// Runs each seed (the fixed ones, then `fresh` drawn now; see runSeeds) on a harness of its own,
// as when it runs alone: SetUp, run(seed, replay), TearDown. The file `scheduleVariable` names is
// the schedule to replay; a failure writes the run's to `<prefix>-schedule-<seed>.txt` in the
// temporary folder ($TMPDIR, else /tmp), prints the harness's report and ends the runs.
template <class Harness>
void runSeededHarnesses(const std::vector<uint64_t>& fixed, int fresh, const char* seedVariable,
                        const char* countVariable, const char* scheduleVariable,
                        const std::string& prefix) {
    std::vector<std::string> replay;
    if (const char* file = std::getenv(scheduleVariable); file && *file) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) replay.push_back(line);
    }
    const auto seeds =
        platform::dispatch::testing::runSeeds(fixed, fresh, seedVariable, countVariable);
    for (const uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: " + seedVariable + "=" +
                     std::to_string(seed) + ")");
        Harness harness;
        harness.SetUp();
        harness.run(seed, replay);
        const bool failed = ::testing::Test::HasFailure();
        if (failed) {
            // Into the temporary folder: a run from the source tree leaves nothing there.
            const auto file = std::filesystem::temp_directory_path() /
                              (prefix + "-schedule-" + std::to_string(seed) + ".txt");
            std::ofstream out(file);
            for (const auto& choice : harness.schedule()) out << choice << "\n";
            std::cout << harness.report() << "\nits schedule: " << scheduleVariable << "="
                      << file.string() << "\n";
        }
        harness.TearDown();
        if (failed) break;
    }
}

// Runs `seed` twice, each on a harness of its own: the threads outside the queues (the scripted
// server, the sockets' I/O thread) are waited for before each choice, so that however their timing
// goes the schedules are the same; else the step where they part.
template <class Harness>
::testing::AssertionResult takesTheSameScheduleTwice(uint64_t seed) {
    std::vector<std::string> runs[2];
    for (auto& schedule : runs) {
        Harness harness;
        harness.SetUp();
        harness.run(seed, {});
        schedule = harness.schedule();
        harness.TearDown();
    }
    if (runs[0] == runs[1]) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < runs[0].size() && at < runs[1].size() && runs[0][at] == runs[1][at]) ++at;
    const auto choice = [&](int run) {
        return at < runs[run].size() ? runs[run][at] : std::string("(the end)");
    };
    return ::testing::AssertionFailure() << "seed " << seed << ": the runs part at step " << at + 1
                                         << ": " << choice(0) << " / " << choice(1);
}

}  // namespace chat_testing
