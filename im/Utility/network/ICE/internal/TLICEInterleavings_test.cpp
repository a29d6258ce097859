// Random interleavings, on the seeded scheduler (platform/dispatch/testing/Scheduler.h), of what
// meets the layer's one transport: makings asked on a session's module queue (at log-in, a
// second call's beside it, a remaking after an end), descriptions asked there as a call's
// initiate asks them (they open the session), ends asked from the test's thread as the
// log-off asks them, releases of the last reference, the engine's gatherings (ending after a while
// on its thread, or from inside the making, well or failing by the seed), and time passing. The
// fake engine lets other work fall in where a real one resolves the STUN server's name.
//
// Checked:
//   - an end or release asked from the test's thread never waits for another thread (the
//     scheduler fails the run when it does);
//   - a TLICE is told of a gathering only while it holds the transport that gathered;
//   - once settled, the engine's live transports are those of the TLICEs that hold a gathered
//     one, at most one, no TLICE still waits for a gathering, and the open sessions are those of
//     the TLICEs that opened one.
//
// Each run takes the fixed seeds below and kFreshSeeds fresh ones, and prints them; a failure
// prints its seed and the schedule's trace. HB_ICE_MAKING_SEED=<seed> runs one alone;
// HB_ICE_MAKING_SEQUENCES=<n> draws n fresh ones (HB_ICE_DESCRIBE_* likewise for the narrower test
// below).
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>

#include "im/Utility/network/ICE/internal/TLICE.h"
#include "im/Utility/network/ICE/internal/testsupport/FakeIceEngineTest.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/foundation/Paths.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::testing::Scheduler;

// Every seed that ever failed, run first each time.
const std::vector<uint64_t> kFailedSeeds = {
    17232824587146891085ull,  // the log-off's end waited for a making held in the engine
};
const std::vector<uint64_t> kFailedDescribeSeeds = {};
constexpr int kFreshSeeds = 100;
constexpr int kEvents = 20;

class MakingInterleavings : public ice::FakeIceEngineTest {
  protected:
    // On the slot's module queue, as a session's activation makes its transport.
    void make(size_t slot) {
        ice_options o;
        ice_options_init(&o);
        o.stun_host = "192.0.2.1";
        auto made = TLICE::create(o);
        made->setGatheringHandler([this, weak = std::weak_ptr<TLICE>(made)](bool ok) {
            auto self = weak.lock();
            if (!ok || !self) return;
            // Told on its "ice_queue" once its own transport gathered (or was ended since): a
            // TLICE still waiting (refused, or making another), or one whose transport has not
            // gathered yet, was told another's.
            const int state = self->state();
            if (state == 1 || (state == 2 && engine->gatheredTransportsAlive() == 0)) {
                std::lock_guard l(mutex);
                misrouted = true;
            }
        });
        std::lock_guard l(mutex);
        if (!slots[slot]) slots[slot] = std::move(made);
    }
    std::shared_ptr<TLICE> at(size_t slot) {
        std::lock_guard l(mutex);
        return slots[slot];
    }

    enum class Act { Make, Remake, End, Describe, Release, TimePasses };

    void act(Act what, size_t slot, Scheduler& scheduler) {
        const std::string which = " " + std::to_string(slot);
        switch (what) {
            case Act::Make:
                modules[slot].async([this, slot] { make(slot); });
                scheduler.note("make" + which);
                break;
            case Act::Remake:
                if (auto ice = at(slot)) modules[slot].async([ice] { ice->createInstance(); });
                scheduler.note("remake" + which);
                break;
            case Act::End:
                if (auto ice = at(slot)) ice->destroyInstance();
                scheduler.note("end" + which);
                break;
            case Act::Describe:
                // As a call's initiate or accept asks it: the session opens.
                if (auto ice = at(slot)) modules[slot].async([ice] { ice->localSDP(); });
                scheduler.note("describe" + which);
                break;
            case Act::Release: {
                std::shared_ptr<TLICE> released;
                {
                    std::lock_guard l(mutex);
                    released = std::move(slots[slot]);
                }
                released.reset();
                scheduler.note("release" + which);
                break;
            }
            case Act::TimePasses:
                scheduler.letTimePassUntil(clock->now() + FakeIceEngine::kGatheringTime);
                scheduler.note("time passes");
        }
    }

    // Random acts on random slots; with `script`, these acts in this order on a gathered slot 0.
    void run(uint64_t seed, const std::vector<std::pair<Act, size_t>>& script = {},
             std::vector<std::string> replay = {}) {
        std::mt19937_64 random(seed);
        // The gathering ends inside the making, on the engine's thread among the events, or
        // once time has passed.
        const auto gathering = random() % 5;
        engine->setGatheringAtOnce(!script.empty() || gathering < 2);
        engine->setGatheringSoon(script.empty() && gathering >= 2 && gathering < 4);
        engine->setGatheringFails(script.empty() && random() % 4 == 0);
        if (!script.empty()) {
            make(0);
            clock->settle();
        }
        std::string trace;
        {
            Scheduler scheduler(*clock, {.seed = seed, .replay = std::move(replay)});
            scheduler.letTimePassUntil(clock->now());
            const int events = script.empty() ? kEvents : static_cast<int>(script.size());
            const bool ran = scheduler.run(events, [&](int i) {
                if (!script.empty()) return act(script[i].first, script[i].second, scheduler);
                // Mostly makings, remakings, ends and descriptions, so that ends fall inside them.
                const size_t slot = random() % slots.size();
                const Act acts[] = {Act::Make,     Act::Make,     Act::Remake,  Act::Remake,
                                    Act::End,      Act::End,      Act::End,     Act::Describe,
                                    Act::Describe, Act::Describe, Act::Release, Act::TimePasses};
                act(acts[random() % std::size(acts)], slot, scheduler);
            });
            // Every gathering under way ends, whatever the events left.
            scheduler.letTimePassUntil(clock->now() + 2s);
            EXPECT_TRUE(ran && scheduler.run(0, [](int) {}));
            trace = scheduler.report();
        }
        clock->settle();
        int gathered = 0, sessions = 0;
        for (const auto& ice : slots) {
            if (!ice) continue;
            if (ice->state() >= 2) ++gathered;
            if (ice->state() >= 3) ++sessions;
            EXPECT_FALSE(ice->runAfterGathering(ice->iceQueue(), [] {})) << "a gathering is stuck";
        }
        EXPECT_LE(gathered, 1);
        EXPECT_EQ(engine->openSessionsAlive(), sessions)
            << "a session was opened on a transport for a TLICE that no longer held it";
        EXPECT_EQ(engine->transportsAlive(), gathered)
            << "a transport is kept that no TLICE holds, or one is held that is gone";
        {
            std::lock_guard l(mutex);
            EXPECT_FALSE(misrouted) << "a gathering was told to a TLICE that did not hold it";
            misrouted = false;
        }
        if (HasFailure()) std::cout << trace << std::endl;
        slots = {};
        clock->settle();
        EXPECT_EQ(engine->transportsAlive(), 0);
    }

    // The fixed seeds and fresh ones (`<prefix>_SEQUENCES` of them), or `<prefix>_SEED` alone.
    void runSeeds(const std::vector<uint64_t>& fixed, const std::string& prefix,
                  const std::function<void(uint64_t)>& each) {
        const std::string seedVariable = prefix + "_SEED";
        const auto seeds = platform::dispatch::testing::runSeeds(
            fixed, kFreshSeeds, seedVariable.c_str(), (prefix + "_SEQUENCES").c_str());
        for (const uint64_t seed : seeds) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: " + seedVariable + "=" +
                         std::to_string(seed) + ")");
            each(seed);
            if (HasFailure()) break;
        }
    }

    // A description of slot 0, time passing (so that it goes some way), the end of slot 0, and
    // a making in slot 1.
    const std::vector<std::pair<Act, size_t>> kEndInADescription = {{Act::Describe, 0},
                                                                    {Act::TimePasses, 0},
                                                                    {Act::TimePasses, 0},
                                                                    {Act::End, 0},
                                                                    {Act::Make, 1}};

    using FakeIceEngine = ice::FakeIceEngine;
    // Each slot's session module has its queue, as each log-in's modules have theirs.
    const std::array<platform::dispatch::Queue, 2> modules = {
        platform::dispatch::Queue::serial("xmpp_queue"),
        platform::dispatch::Queue::serial("call_queue")};
    std::mutex mutex;
    // A session's transport and a second call's.
    std::array<std::shared_ptr<TLICE>, 2> slots;
    bool misrouted = false;
};

TEST_F(MakingInterleavings, EndsNeverWaitForAMakingAndEachTransportIsItsMakersAlone) {
    runSeeds(kFailedSeeds, "HB_ICE_MAKING", [this](uint64_t seed) { run(seed); });
}

// The narrow case of the above, drawn more often: a description under way (it opens the session)
// meets the log-off's end of its transport and a second making beside it. Work of the ended
// transport never reaches the next one.
TEST_F(MakingInterleavings, WorkOfAnEndedTransportNeverReachesTheNextOne) {
    runSeeds(kFailedDescribeSeeds, "HB_ICE_DESCRIBE",
             [this](uint64_t seed) { run(seed, kEndInADescription); });
}

// That case in the one order that shows it, replayed: the description is held where the session
// opens while the end and the second making run to the end; then it goes on, and finds no
// transport.
TEST_F(MakingInterleavings, ADescriptionHeldAcrossTheEndAndTheNextMakingOpensNoSession) {
    run(1, kEndInADescription,
        {"event#1", "event#2", "event#3", "xmpp_queue#1", "ice_queue#1", "event#4", "event#5",
         "call_queue#1", "ice_queue#2", "ice_queue#2/ice engine resolves the STUN server#1",
         "ice_queue#2/ice completion reported#2", "ice_queue#3", "ice_queue#1/ice session opens#1",
         "end#1", "end#2"});
}

}  // namespace
