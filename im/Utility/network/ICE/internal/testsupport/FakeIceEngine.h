#pragma once
// An ICE engine for tests of the layers above it, on the dispatch clock: gathering ends after
// kGatheringTime with the configured candidates; checks succeed after kCheckTime when a remote
// candidate is reachable and fail after kCheckTimeout otherwise. Nothing touches the network.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "im/Utility/network/ICE/internal/IceStreamTransport.h"
#include "platform/dispatch/Clock.h"

namespace ice {

class FakeIceEngine : public std::enable_shared_from_this<FakeIceEngine> {
  public:
    static constexpr platform::dispatch::Duration kGatheringTime = std::chrono::milliseconds(200);
    static constexpr platform::dispatch::Duration kCheckTime = std::chrono::milliseconds(50);
    static constexpr platform::dispatch::Duration kCheckTimeout = std::chrono::seconds(10);

    static std::shared_ptr<FakeIceEngine> create();
    StreamTransportFactory factory();

    // Candidates of every transport made later (default: one host and one relayed candidate).
    void setCandidates(std::vector<Candidate> candidates);
    // Gathering of later transports fails.
    void setGatheringFails(bool fails);
    // Gathering of later transports ends while they are made, on the thread making them, as a
    // real engine's does with host candidates alone.
    void setGatheringAtOnce(bool atOnce);
    // Gathering of later transports ends on the engine's thread as soon as it gets its turn, with
    // no time passing: a seeded schedule can then place it among other work.
    void setGatheringSoon(bool soon);
    // Runs inside the making of every later transport, on the making thread, where a real engine
    // resolves the STUN server's name: a test holds the making there (null: nothing).
    void setWhileMaking(std::function<void()> hold);
    // Remote addresses ("ip:port") whose checks succeed; empty: every one.
    void setReachable(std::set<std::string> addresses);

    // What the transports saw.
    int transportsMade() const;
    // Made and not yet destroyed; and of those, the ones whose gathering ended well.
    int transportsAlive() const;
    int gatheredTransportsAlive() const;
    // Sessions open on transports not yet destroyed.
    int openSessionsAlive() const;
    int sessionsOpened() const;
    int checksStarted() const;
    bool lastControlling() const;
    std::vector<Candidate> lastRemoteCandidates() const;
    StreamTransportConfig lastConfig() const;

    struct State;

  private:
    FakeIceEngine();
    std::shared_ptr<State> state_;
};

}  // namespace ice
