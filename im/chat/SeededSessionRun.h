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
#include <iostream>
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

// Once the run's scheduler exists.
inline void takeNamedPointsAsTurns() {
    platform::dispatch::setPointHandler(
        [](std::string_view point) { platform::dispatch::schedulingPoint(point.data()); });
}

// Lets `d` of the clock pass on `scheduler`; says so for the run's events.
template <class Clock>
std::string letTimePass(platform::dispatch::testing::Scheduler& scheduler, Clock& clock,
                        platform::dispatch::Duration d) {
    scheduler.letTimePassUntil(clock.now() + d);
    return "time passes " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// What a run's events are and how it checks them: `events` of them, `between` at a time, each
// numbered (from 1) and run by `act`; `check` after every batch, then `finish` once nothing failed.
struct EventBatches {
    int events = 0;
    int between = 0;
    std::function<void(int number)> act;
    std::function<void(const std::string& when)> check;
    std::function<void()> finish;
};

// Runs `batches` on `scheduler`, then keeps its schedule and report (with `busy()`, what the
// server's side was doing, when it failed) in `schedule` and `report`; a failed scheduler fails
// the test.
template <class Clock>
void runEventBatches(platform::dispatch::testing::Scheduler& scheduler, Clock& clock,
                     const EventBatches& batches, const std::function<std::string()>& busy,
                     std::vector<std::string>& schedule, std::string& report) {
    int last = 0;
    const auto event = [&](int i) {
        last = i + 1;
        batches.act(last);
    };
    for (int done = 0; done < batches.events && !::testing::Test::HasFatalFailure();
         done += batches.between) {
        scheduler.letTimePassUntil(clock.now());
        scheduler.run(batches.between, event);
        if (scheduler.failed()) break;
        batches.check("after event " + std::to_string(last));
    }
    if (!scheduler.failed() && !::testing::Test::HasFailure()) batches.finish();
    schedule = scheduler.schedule();
    report = scheduler.report();
    if (scheduler.failed()) report += "\nthe server's side: " + busy();
    EXPECT_FALSE(scheduler.failed()) << report.substr(0, report.find("\ntrace"));
}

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
