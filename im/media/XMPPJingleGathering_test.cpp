// Random interleavings, on the seeded scheduler (platform/dispatch/testing/Scheduler.h), of what
// meets the Jingle module's work that waits for its transport's gathering: initiates and accepts
// asked from the test's thread, negotiations asked on the module queue as the session manager asks
// them, the gathering's end on the fake engine's thread and "ice_queue" (well, or failing, by the
// seed), the module's deactivation, and time passing. Every thread is a dispatch queue's (the
// stream is not connected: what the module sends comes back, in order, as a failure to send), so
// the seed alone replays the order.
//
// Checked at the end of each run, once everything has settled:
//   - what went out is what was asked before the deactivation, in the order asked, each once, all
//     of it without a deactivation, and nothing asked after it;
//   - all of it carries the candidates when the gathering ended well, an empty transport when it
//     failed;
//   - the checks started once for each negotiation asked before the deactivation (all of them
//     without one) when the gathering ended well, and never after a failed one.
//
// Each run takes the fixed seeds below and kFreshSeeds fresh ones, and prints them; a failure
// prints its seed and the schedule's trace. HB_GATHERING_SEED=<seed> runs one alone;
// HB_GATHERING_SEQUENCES=<n> draws n fresh ones.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <random>

#include "im/Utility/network/ICE/internal/testsupport/FakeIceEngineTest.h"
#include "im/media/XMPPJingle.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/foundation/Paths.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::testing::Scheduler;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;

// Every seed that ever failed, run first each time.
const std::vector<uint64_t> kFailedSeeds = {
    12419599305217783682ull,  // an initiate asked while gathering went out without candidates
};
constexpr int kFreshSeeds = 40;
constexpr int kEvents = 14;

// What the stream was asked to send, in order: "<sid> <ufrag or -> <candidates>".
class Sent : public platform::xmpp::StreamDelegate {
  public:
    void didFailToSendIq(platform::xmpp::Stream&, const ElementPtr& iq,
                         const platform::xmpp::Error&) override {
        auto jingle = iq->child("jingle", kJingleNamespace);
        auto transport =
            jingle ? jingle->child("content")->child("transport", kIceUdpNamespace) : nullptr;
        if (!transport) return;
        std::lock_guard l(m);
        lines.push_back(jingle->attributeOr("sid") + " " + transport->attributeOr("ufrag", "-") +
                        " " + std::to_string(transport->children("candidate").size()));
    }
    std::mutex m;
    std::vector<std::string> lines;
};

TLSDPPtr callersDescription() {
    return TLSDP::initWithSDPArray({"v=0", "o=- 1 1 IN IP4 localhost", "s=ice", "t=0 0",
                                    "a=ice-ufrag:peeruf", "a=ice-pwd:peerpassword0123456789",
                                    "m=audio 6000 RTP/AVP 0", "c=IN IP4 203.0.113.5",
                                    "a=candidate:1 1 udp 2130706431 203.0.113.5 6000 typ host"});
}

class GatheringInterleavings : public ice::FakeIceEngineTest {
  protected:
    void run(uint64_t seed) {
        std::mt19937_64 random(seed);
        const bool gatheringFails = random() % 3 == 0;
        engine->setGatheringFails(gatheringFails);
        auto stream = platform::xmpp::Stream::create();
        stream->setMyJid(*Jid::parse("alice@localhost/phone"));
        auto sent = std::make_shared<Sent>();
        stream->addDelegate(sent, events);
        auto jingle = std::make_shared<XMPPJingle>(module, [] {
            ice_options o;
            ice_options_init(&o);
            o.stun_host = "192.0.2.1";
            return TLICE::create(o);
        });
        ASSERT_TRUE(jingle->activate(stream));
        const int checksBefore = engine->checksStarted();

        std::vector<std::string> asked;  // sids, before the deactivation
        int negotiations = 0;
        bool deactivated = false;
        std::string trace;
        const auto incoming = platform::xmpp::Element::parse(
            "<iq xmlns='jabber:client' type='set' from='bob@localhost/desk' id='q'/>");
        const Jid bob = *Jid::parse("bob@localhost/desk");
        {
            Scheduler scheduler(*clock, {.seed = seed, .mainThreadMayWait = true});
            scheduler.letTimePassUntil(clock->now());
            const bool ran = scheduler.run(kEvents, [&](int i) {
                // Mostly requests and time passing; the session ends in about a third of the runs.
                const auto kind = random() % 40;
                if (kind < 12) {
                    const std::string sid = jingle->sendInitSessionToPeer(bob, 0, 30);
                    if (!deactivated) asked.push_back(sid);
                    scheduler.note("initiate " + sid);
                } else if (kind < 24) {
                    const std::string sid = "accepted" + std::to_string(i);
                    jingle->sendAcceptSessionForIQ(incoming, 0, sid);
                    if (!deactivated) asked.push_back(sid);
                    scheduler.note("accept " + sid);
                } else if (kind < 32) {
                    // As the session manager asks it: on the module queue.
                    module.async(
                        [jingle] { jingle->negotiateWithRemoteSDP(callersDescription()); });
                    if (!deactivated) ++negotiations;
                    scheduler.note("negotiate");
                } else if (kind < 39) {
                    const std::chrono::milliseconds steps[] = {50ms, 150ms, 1000ms};
                    scheduler.letTimePassUntil(clock->now() + steps[random() % 3]);
                    scheduler.note("time passes");
                } else {
                    if (!deactivated) jingle->deactivate();
                    deactivated = true;
                    scheduler.note("deactivate");
                }
            });
            // The gathering and what waits for it end, whatever the events left.
            scheduler.letTimePassUntil(clock->now() + 2s);
            EXPECT_TRUE(ran && scheduler.run(0, [](int) {}));
            trace = scheduler.report();
        }
        clock->settle();
        std::vector<std::string> lines;
        {
            std::lock_guard l(sent->m);
            lines = sent->lines;
        }
        // Nothing is lost in the middle or doubled; only a deactivation drops the rest.
        ASSERT_LE(lines.size(), asked.size());
        if (!deactivated) {
            EXPECT_EQ(lines.size(), asked.size());
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string sid = lines[i].substr(0, lines[i].find(' '));
            EXPECT_EQ(sid, asked[i]) << "out of order or doubled at " << i;
            const bool empty = lines[i].ends_with(" - 0");
            EXPECT_EQ(empty, gatheringFails) << lines[i];
        }
        const int checks = engine->checksStarted() - checksBefore;
        if (gatheringFails)
            EXPECT_EQ(checks, 0);
        else if (deactivated)
            EXPECT_LE(checks, negotiations);
        else
            EXPECT_EQ(checks, negotiations);
        if (HasFailure()) std::cout << trace << std::endl;
        jingle->deactivate();
        clock->settle();
    }

    platform::dispatch::Queue module = platform::dispatch::Queue::serial("xmpp_queue");
    platform::dispatch::Queue events = platform::dispatch::Queue::serial("test.sent");
};

TEST_F(GatheringInterleavings, WhatWaitsForTheGatheringGoesOnceInOrderWithItsCandidates) {
    const auto seeds = platform::dispatch::testing::runSeeds(
        kFailedSeeds, kFreshSeeds, "HB_GATHERING_SEED", "HB_GATHERING_SEQUENCES");
    for (const uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay: HB_GATHERING_SEED=" + std::to_string(seed) + ")");
        run(seed);
        if (HasFailure()) break;
    }
}

}  // namespace
