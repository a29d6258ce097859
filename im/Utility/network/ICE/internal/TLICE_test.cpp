// The ICE state machine over the fake engine, on the virtual clock.
#include "im/Utility/network/ICE/internal/TLICE.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "im/Utility/network/ICE/internal/testsupport/FakeIceEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"

namespace {

using namespace std::chrono_literals;
using ice::FakeIceEngine;

// A peer's description as it arrives: lines read into a TLSDP.
TLSDPPtr remoteDescription(std::vector<std::string> candidates) {
    std::vector<std::string> lines = {"v=0",
                                      "o=- 1 1 IN IP4 localhost",
                                      "s=ice",
                                      "t=0 0",
                                      "a=ice-ufrag:peeruf",
                                      "a=ice-pwd:peerpassword0123456789",
                                      "m=audio 6000 RTP/AVP 0",
                                      "c=IN IP4 203.0.113.5"};
    lines.insert(lines.end(), candidates.begin(), candidates.end());
    return TLSDP::initWithSDPArray(lines);
}

const std::string kPeerHost = "a=candidate:1 1 udp 2130706431 203.0.113.5 6000 typ host";

class TLICETest : public ::testing::Test {
  protected:
    void SetUp() override {
        ice_set_transport_factory(engine->factory());
        ice_options o;
        ice_options_init(&o);
        o.stun_host = "192.0.2.1";
        o.stun_port = 3478;
        o.turn_user = "user";
        o.turn_password = "secret";
        o.log_file = logFile.c_str();
        ice = TLICE::create(o);
        ice->setNegotiationHandler([this](bool ok, const std::string& pair) {
            std::lock_guard l(mutex);
            outcomes.push_back(ok ? "ok " + pair : "failed");
        });
        ice->setGatheringHandler([this](bool ok) {
            std::lock_guard l(mutex);
            outcomes.push_back(ok ? "gathered" : "gathering failed");
        });
    }
    void TearDown() override {
        ice.reset();
        clock->settle();
        ice_set_transport_factory(nullptr);
    }
    std::vector<std::string> taken() {
        clock->settle();
        std::lock_guard l(mutex);
        return std::exchange(outcomes, {});
    }
    // A TLICE beside the fixture's, with the layer's defaults but the STUN server.
    static std::shared_ptr<TLICE> another() {
        ice_options o;
        ice_options_init(&o);
        o.stun_host = "192.0.2.1";
        return TLICE::create(o);
    }
    void gather() {
        clock->advance(FakeIceEngine::kGatheringTime);
        ASSERT_EQ(ice->state(), 2);
        ASSERT_EQ(taken(), std::vector<std::string>{"gathered"});
    }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::string logFile = (home.path() / "ice.log").string();
    std::shared_ptr<FakeIceEngine> engine = FakeIceEngine::create();
    std::shared_ptr<TLICE> ice;
    std::mutex mutex;
    std::vector<std::string> outcomes;
};

TEST_F(TLICETest, TheLocalDescriptionWaitsForGatheringAndOpensTheSession) {
    EXPECT_EQ(ice->state(), 1);
    EXPECT_EQ(ice->localSDP(), nullptr);
    EXPECT_EQ(engine->lastConfig().turn->user, "user");
    EXPECT_TRUE(engine->lastConfig().turn->tcp) << "TURN goes over TCP unless told otherwise";
    gather();
    auto local = ice->localSDP();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(ice->state(), 3);
    EXPECT_TRUE(engine->lastControlling());
    EXPECT_EQ(local->ufrag, "fu1");
    EXPECT_EQ(local->m, "audio 40000 rtp/avp 0") << "the description travels in lower case";
    EXPECT_EQ(local->c, "in ip4 192.0.2.10");
    ASSERT_EQ(local->candidates->size(), 2u);
    const auto& host = *(*local->candidates)[0];
    const auto& relay = *(*local->candidates)[1];
    EXPECT_EQ(host.toString(), "a=candidate:1 1 udp 2130706431 192.0.2.10 40000 typ host");
    EXPECT_FALSE(host.raddr);
    EXPECT_EQ(relay.type, "relay");
    EXPECT_EQ(relay.raddr, "192.0.2.10");
    EXPECT_EQ(relay.rport, "40001");
    EXPECT_EQ(relay.generation, "0");
    EXPECT_FALSE(ice->startSession()) << "a session exists";
    EXPECT_EQ(ice->state(), 3);
}

TEST_F(TLICETest, NegotiationCompletesAndAFreshOneOpensANewSession) {
    gather();
    ASSERT_TRUE(ice->negotiateRemoteSDP(remoteDescription({kPeerHost})));
    EXPECT_EQ(ice->state(), 5);
    clock->advance(FakeIceEngine::kCheckTime);
    EXPECT_EQ(taken(),
              std::vector<std::string>{"ok host 192.0.2.10:40000 -> host 203.0.113.5:6000"});
    EXPECT_EQ(ice->state(), 2) << "the session is stopped once negotiation completed";
    EXPECT_EQ(ice->selectedPair(), "host 192.0.2.10:40000 -> host 203.0.113.5:6000");
    ASSERT_EQ(engine->lastRemoteCandidates().size(), 1u);
    EXPECT_EQ(engine->lastRemoteCandidates()[0].port, 6000);

    ASSERT_TRUE(ice->negotiateRemoteSDP(remoteDescription({kPeerHost})));
    EXPECT_EQ(engine->sessionsOpened(), 2);
}

TEST_F(TLICETest, ChecksThatReachNobodyTimeOutAndAreReported) {
    engine->setReachable({"198.51.100.99:1"});
    gather();
    ASSERT_TRUE(ice->negotiateRemoteSDP(remoteDescription({kPeerHost})));
    clock->advance(FakeIceEngine::kCheckTimeout - 1ms);
    EXPECT_EQ(ice->state(), 5);
    EXPECT_TRUE(taken().empty());
    clock->advance(1ms);
    EXPECT_EQ(taken(), std::vector<std::string>{"failed"});
    EXPECT_EQ(ice->state(), 2);
    EXPECT_EQ(ice->selectedPair(), "");
}

TEST_F(TLICETest, RemoteDescriptionsThatCannotNegotiate) {
    EXPECT_FALSE(ice->negotiateRemoteSDP(remoteDescription({kPeerHost}))) << "still gathering";
    gather();
    EXPECT_FALSE(ice->negotiateRemoteSDP(remoteDescription({})));
    EXPECT_EQ(ice->state(), 4);
    EXPECT_FALSE(ice->negotiate());

    // A peer-reflexive candidate ends the reading; those before it count.
    ASSERT_TRUE(ice->stopSession());
    ASSERT_TRUE(ice->negotiateRemoteSDP(
        remoteDescription({kPeerHost, "a=candidate:2 1 udp 5 203.0.113.6 6001 typ prflx",
                           "a=candidate:3 1 udp 5 203.0.113.7 6002 typ host"})));
    EXPECT_EQ(engine->lastRemoteCandidates().size(), 1u);

    // No more candidates than the description holds reach the engine.
    ice->stopSession();
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i)
        many.push_back("a=candidate:" + std::to_string(i) + " 1 udp 5 203.0.113.9 " +
                       std::to_string(7000 + i) + " typ host");
    ASSERT_TRUE(ice->negotiateRemoteSDP(remoteDescription(many)));
    EXPECT_EQ(engine->lastRemoteCandidates().size(), size_t(kIceMaxRemoteCandidates));
}

TEST_F(TLICETest, FailedGatheringDropsTheTransportSoANewOneCanBeMade) {
    ice.reset();
    engine->setGatheringFails(true);
    ice = another();
    ice->setGatheringHandler([this](bool ok) {
        std::lock_guard l(mutex);
        outcomes.push_back(ok ? "gathered" : "gathering failed");
    });
    clock->advance(FakeIceEngine::kGatheringTime);
    EXPECT_EQ(taken(), std::vector<std::string>{"gathering failed"});
    EXPECT_EQ(ice->state(), 0);
    EXPECT_EQ(ice->localSDP(), nullptr);
    engine->setGatheringFails(false);
    EXPECT_TRUE(ice->createInstance());
    clock->advance(FakeIceEngine::kGatheringTime);
    EXPECT_EQ(ice->state(), 2);
    EXPECT_EQ(engine->transportsMade(), 3);
}

// With host candidates alone a real engine ends its gathering while the transport is made, on the
// making thread: that completion is the maker's, and making it waits for nothing.
TEST_F(TLICETest, AGatheringEndedWhileTheTransportIsMadeIsTheMakersOwn) {
    ice.reset();
    engine->setGatheringAtOnce(true);
    ice = another();
    clock->settle();
    EXPECT_EQ(ice->state(), 2);
    EXPECT_NE(ice->localSDP(), nullptr);
}

// The engine may wait inside the making of a transport (it resolves the STUN server's name there).
// What meets that making from other threads goes on while it is held there: the end of that very
// transport (the log-off's), the release of another TLICE, a second making (refused at once). An
// ended making drops what it made, and that transport's gathering reaches nobody.
TEST_F(TLICETest, WhatMeetsAMakingHeldInTheEngineDoesNotWaitForIt) {
    enum class Meeting { OwnEnd, AnothersRelease, SecondMaking };
    for (const auto meeting : {Meeting::OwnEnd, Meeting::AnothersRelease, Meeting::SecondMaking}) {
        SCOPED_TRACE("meeting " + std::to_string(static_cast<int>(meeting)));
        // Refused a transport while the fixture's still has one.
        auto other = meeting == Meeting::AnothersRelease ? another() : nullptr;
        ice->destroyInstance();
        engine->setGatheringAtOnce(true);
        std::latch held(1), release(1);
        engine->setWhileMaking([&] {
            held.count_down();
            release.wait();
        });
        bool made = false;
        std::thread maker([&] { made = ice->createInstance(); });
        held.wait();
        engine->setWhileMaking(nullptr);
        // Each of these returns while the making is still held on the latch.
        if (meeting == Meeting::OwnEnd) {
            EXPECT_TRUE(ice->destroyInstance());
            EXPECT_EQ(ice->state(), 0);
        } else if (meeting == Meeting::AnothersRelease) {
            other.reset();
        } else {
            other = another();
            EXPECT_EQ(other->state(), 1) << "refused: a transport is being made";
            EXPECT_FALSE(other->runAfterGathering(other->iceQueue(), [] {}));
        }
        release.count_down();
        maker.join();
        clock->settle();
        if (meeting == Meeting::OwnEnd) {
            EXPECT_FALSE(made);
            EXPECT_EQ(ice->state(), 0);
            EXPECT_TRUE(taken().empty()) << "the dropped transport's gathering is nobody's";
            EXPECT_EQ(engine->transportsAlive(), 0);
            ASSERT_TRUE(ice->createInstance()) << "the layer was left free";
        } else {
            EXPECT_TRUE(made);
        }
        clock->settle();
        EXPECT_EQ(ice->state(), 2);
        EXPECT_EQ(taken(), std::vector<std::string>{"gathered"});
        EXPECT_EQ(engine->transportsAlive(), 1);
        engine->setGatheringAtOnce(false);
    }
}

// The layer has one transport: a TLICE made while another's exists is refused one, and neither
// takes the other's completions nor destroys its transport, whether its transport is destroyed or
// its last reference goes; nothing waits on it for a gathering.
TEST_F(TLICETest, ATLICEWhoseTransportWasRefusedLeavesTheOtherAlone) {
    auto destroyed = another();
    auto released = another();
    EXPECT_EQ(released->state(), 1);
    EXPECT_FALSE(released->runAfterGathering(released->iceQueue(), [] {}));
    gather();
    EXPECT_EQ(released->state(), 1);
    EXPECT_TRUE(destroyed->destroyInstance());
    released.reset();
    ASSERT_TRUE(ice->negotiateRemoteSDP(remoteDescription({kPeerHost})));
    clock->advance(FakeIceEngine::kCheckTime);
    EXPECT_EQ(taken(),
              std::vector<std::string>{"ok host 192.0.2.10:40000 -> host 203.0.113.5:6000"});
    EXPECT_EQ(engine->transportsMade(), 1);
}

// Once the other's transport is gone, a TLICE that was refused one makes its own and is told of
// its gathering.
TEST_F(TLICETest, ARefusedTLICEMakesItsOwnTransportOnceTheOtherIsGone) {
    auto later = another();
    later->setGatheringHandler([this](bool ok) {
        std::lock_guard l(mutex);
        outcomes.push_back(ok ? "later gathered" : "later's gathering failed");
    });
    gather();
    ice.reset();
    EXPECT_TRUE(later->destroyInstance());
    ASSERT_TRUE(later->createInstance());
    EXPECT_TRUE(later->runAfterGathering(later->iceQueue(), [] {}));
    clock->advance(FakeIceEngine::kGatheringTime);
    EXPECT_EQ(taken(), std::vector<std::string>{"later gathered"});
    EXPECT_EQ(later->state(), 2);
    EXPECT_EQ(engine->transportsMade(), 2);
}

TEST(IceRemoteText, ReadsTheLinesItNeedsAndRefusesTheRest) {
    struct Case {
        const char* text;
        int result;
    };
    const Case cases[] = {
        {"a=ice-ufrag:u\na=ice-pwd:p\na=candidate:1 1 UDP 9 10.0.0.1 5 typ host\n", 0},
        {"", -1},
        {"a=ice-ufrag:u\na=ice-pwd:p\n", -1},
        {"a=ice-ufrag:u\na=candidate:1 1 UDP 9 10.0.0.1 5 typ host\n", -1},
        {"a=ice-ufrag:u\na=ice-pwd:p\na=candidate:1 1 UDP 9 not-an-address 5 typ host\n", -1},
        {"a=ice-ufrag:u\na=ice-pwd:p\na=candidate:1 1 UDP 9\n", -1},
        {"a=ice-ufrag:u\na=ice-pwd:p\na=rtcp:x IN IP4 10.0.0.1\n"
         "a=candidate:1 1 UDP 9 10.0.0.1 5 typ host\n",
         -1},
    };
    const std::string longUfrag = "a=ice-ufrag:" + std::string(80, 'u') +
                                  "\na=ice-pwd:p\na=candidate:1 1 UDP 9 10.0.0.1 5 typ host\n";
    EXPECT_EQ(ice_remote_sdp_parse(longUfrag.c_str(), longUfrag.size() + 1), -1);
    for (const auto& c : cases)
        EXPECT_EQ(ice_remote_sdp_parse(c.text, std::strlen(c.text) + 1), c.result) << c.text;
}

}  // namespace
