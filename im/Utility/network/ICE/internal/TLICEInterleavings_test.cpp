// Random interleavings, on the seeded scheduler (platform/dispatch/testing/Scheduler.h), of what
// meets the layer's one transport: makings asked on a module queue (a session's at log-in, a
// second call's beside it, a remaking after an end), ends asked from the test's thread as the
// log-off asks them, releases of the last reference, the engine's gatherings (ending after a while
// on its thread, or from inside the making, well or failing by the seed), and time passing. The
// fake engine lets other work fall in where a real one resolves the STUN server's name.
//
// Checked:
//   - an end or release asked from the test's thread never waits for another thread (the
//     scheduler fails the run when it does);
//   - a TLICE is told of a gathering only while it holds the transport that gathered;
//   - once settled, the engine's live transports are those of the TLICEs that hold a gathered
//     one, at most one, and no TLICE still waits for a gathering.
//
// Each run takes the fixed seeds below and kFreshSeeds fresh ones, and prints them; a failure
// prints its seed and the schedule's trace. HB_ICE_MAKING_SEED=<seed> runs one alone;
// HB_ICE_MAKING_SEQUENCES=<n> draws n fresh ones.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <mutex>
#include <random>

#include "im/Utility/network/ICE/internal/TLICE.h"
#include "im/Utility/network/ICE/internal/testsupport/FakeIceEngine.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/foundation/Paths.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::testing::Scheduler;

// Every seed that ever failed, run first each time.
const std::vector<uint64_t> kFailedSeeds = {
    17232824587146891085ull,  // the log-off's end waited for a making held in the engine
};
constexpr int kFreshSeeds = 100;
constexpr int kEvents = 20;

class MakingInterleavings : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::dispatch::setMainThread();
        ice_set_transport_factory(engine->factory());
    }
    void TearDown() override {
        clock->settle();
        ice_set_transport_factory(nullptr);
    }

    // On the module queue, as a session's activation makes its transport.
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

    void run(uint64_t seed) {
        std::mt19937_64 random(seed);
        // The gathering ends inside the making, on the engine's thread among the events, or
        // once time has passed.
        const auto gathering = random() % 3;
        engine->setGatheringAtOnce(gathering == 0);
        engine->setGatheringSoon(gathering == 1);
        engine->setGatheringFails(random() % 4 == 0);
        std::string trace;
        {
            Scheduler scheduler(*clock, {.seed = seed});
            scheduler.letTimePassUntil(clock->now());
            const bool ran = scheduler.run(kEvents, [&](int) {
                const size_t slot = random() % slots.size();
                const std::string which = " " + std::to_string(slot);
                // Mostly makings, remakings and ends, so that ends fall inside makings.
                const auto kind = random() % 9;
                if (kind < 2) {
                    module.async([this, slot] { make(slot); });
                    scheduler.note("make" + which);
                } else if (kind < 4) {
                    if (auto ice = at(slot)) module.async([ice] { ice->createInstance(); });
                    scheduler.note("remake" + which);
                } else if (kind < 7) {
                    if (auto ice = at(slot)) ice->destroyInstance();
                    scheduler.note("end" + which);
                } else if (kind < 8) {
                    std::shared_ptr<TLICE> released;
                    {
                        std::lock_guard l(mutex);
                        released = std::move(slots[slot]);
                    }
                    released.reset();
                    scheduler.note("release" + which);
                } else {
                    scheduler.letTimePassUntil(clock->now() + FakeIceEngine::kGatheringTime);
                    scheduler.note("time passes");
                }
            });
            // Every gathering under way ends, whatever the events left.
            scheduler.letTimePassUntil(clock->now() + 2s);
            EXPECT_TRUE(ran && scheduler.run(0, [](int) {}));
            trace = scheduler.report();
        }
        clock->settle();
        int gathered = 0;
        for (const auto& ice : slots) {
            if (!ice) continue;
            if (ice->state() >= 2) ++gathered;
            EXPECT_FALSE(ice->runAfterGathering(ice->iceQueue(), [] {})) << "a gathering is stuck";
        }
        EXPECT_LE(gathered, 1);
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

    using FakeIceEngine = ice::FakeIceEngine;
    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::shared_ptr<FakeIceEngine> engine = FakeIceEngine::create();
    platform::dispatch::Queue module = platform::dispatch::Queue::serial("xmpp_queue");
    std::mutex mutex;
    // A session's transport and a second call's.
    std::array<std::shared_ptr<TLICE>, 2> slots;
    bool misrouted = false;
};

TEST_F(MakingInterleavings, EndsNeverWaitForAMakingAndEachTransportIsItsMakersAlone) {
    const auto seeds = platform::dispatch::testing::runSeeds(
        kFailedSeeds, kFreshSeeds, "HB_ICE_MAKING_SEED", "HB_ICE_MAKING_SEQUENCES");
    for (const uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay: HB_ICE_MAKING_SEED=" + std::to_string(seed) + ")");
        run(seed);
        if (HasFailure()) break;
    }
}

}  // namespace
