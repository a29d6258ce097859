#pragma once
// What a seeded run over the real session and a scripted server asks of the scheduler: the
// server's side counts as work under way until it is idle (ScriptedSessionServer.h), and the
// session's named points (a stream event on its way, the rejoin between rooms, a join's wait, the
// token request) are turns of the schedule.
#include <cstdint>
#include <functional>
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

}  // namespace chat_testing
