/*
 * An ICE engine for tests that does no networking: it answers gathering and connectivity checks
 * from what the test has set, and reports through the same events as a real engine. The engine
 * object, its factory and the transports share one State under one mutex, so the State lives as
 * long as any of them. A transport copies the candidates when it is made and reports gathering at
 * once or from the State's queue. startChecks decides the outcome immediately, but the queue
 * delivers it later. Events are called with the mutex released, so handlers may call back in.
 */
#include "im/Utility/network/ICE/internal/testsupport/FakeIceEngine.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduling.h"

namespace ice {

struct FakeIceEngine::State {
    mutable std::mutex mutex;
    std::vector<Candidate> candidates;
    bool gatheringFails = false;
    bool gatheringAtOnce = false;
    bool gatheringSoon = false;
    std::function<void()> whileMaking;
    std::set<std::string> reachable;
    // transports, sessions and checks only grow; the counters with Alive or alive in their names
    // go down again as transports and sessions end.
    int transports = 0;
    int alive = 0;
    int gatheredAlive = 0;
    int sessionsAlive = 0;
    int sessions = 0;
    int checks = 0;
    bool controlling = false;
    std::vector<Candidate> remote;
    StreamTransportConfig config;
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("fake_ice_thread");
};

namespace {

class FakeTransport : public StreamTransport {
  public:
    // Reads the gathering settings once, under the lock, so later changes by the test affect later
    // transports.
    FakeTransport(std::shared_ptr<FakeIceEngine::State> engine, StreamTransportConfig config,
                  StreamTransportEvents events)
        : engine_(std::move(engine)), config_(std::move(config)), events_(std::move(events)) {
        std::unique_lock l(engine_->mutex);
        ++engine_->alive;
        candidates_ = engine_->candidates;
        const bool fails = engine_->gatheringFails;
        if (engine_->gatheringAtOnce) {
            if (!fails) gathered();
            // The event fires inside the constructor, before the factory has returned the
            // transport. The lock is released first, since a handler that reads the engine's
            // counters would otherwise deadlock.
            l.unlock();
            if (events_.complete)
                events_.complete(Operation::Initialization, !fails, fails ? "no candidate" : "");
            return;
        }
        // The queued report can outlive the transport. It therefore holds its own copies of the
        // events, flag and engine, and touches `this` only under the mutex while alive is true;
        // the destructor needs the same mutex to clear the flag.
        auto report = [this, alive = alive_, events = events_, fails, engine = engine_] {
            {
                std::lock_guard l(engine->mutex);
                if (!*alive) return;
                if (!fails) gathered();  // alive: `this` is not yet destroyed
            }
            if (events.complete)
                events.complete(Operation::Initialization, !fails, fails ? "no candidate" : "");
        };
        if (engine_->gatheringSoon)
            engine_->queue.async(std::move(report));
        else
            engine_->queue.after(FakeIceEngine::kGatheringTime, std::move(report));
    }
    // Takes back just what this transport still counts for, so a session already stopped is not
    // subtracted twice.
    ~FakeTransport() override {
        std::lock_guard l(engine_->mutex);
        *alive_ = false;
        --engine_->alive;
        if (gathered_) --engine_->gatheredAlive;
        if (session_) --engine_->sessionsAlive;
    }

    bool initSession(bool controlling, std::string*) override {
        std::lock_guard l(engine_->mutex);
        // A new generation makes the pending result of an older check stale.
        ++*generation_;
        // Opening again without a stop replaces the session, so the number alive stays the same
        // while sessions goes up.
        if (!session_) ++engine_->sessionsAlive;
        session_ = true;
        // Each session gets distinct credentials, numbered across all transports of the engine:
        // the first fragment is "fu1", the next "fu2".
        ufrag_ = "fu" + std::to_string(++engine_->sessions);
        pwd_ = "fakepassword" + std::to_string(engine_->sessions) + "xxxxxxxxxx";
        engine_->controlling = controlling;
        return true;
    }
    bool hasSession() const override {
        std::lock_guard l(engine_->mutex);
        return session_;
    }
    bool stopSession(std::string*) override {
        std::lock_guard l(engine_->mutex);
        if (session_) --engine_->sessionsAlive;
        session_ = false;
        ++*generation_;
        return true;
    }
    std::pair<std::string, std::string> localCredentials() const override {
        std::lock_guard l(engine_->mutex);
        return {ufrag_, pwd_};
    }
    // The first candidate set for the component is the default one, so the order given to
    // setCandidates matters.
    std::optional<Candidate> defaultCandidate(int component) const override {
        auto all = localCandidates(component);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    // Needs no lock: candidates_ is filled in the constructor and not changed afterwards. The list
    // is available even before gathering is reported.
    std::vector<Candidate> localCandidates(int component) const override {
        std::vector<Candidate> out;
        for (const auto& c : candidates_)
            if (c.component == component) out.push_back(c);
        return out;
    }
    bool startChecks(const std::string&, const std::string&, const std::vector<Candidate>& remote,
                     std::string* why) override {
        std::lock_guard l(engine_->mutex);
        if (!session_) {
            *why = "Error: No ICE session, initialize first";
            return false;
        }
        engine_->remote = remote;
        ++engine_->checks;
        std::optional<Candidate> reached;
        for (const auto& r : remote) {
            if (engine_->reachable.empty() ||
                engine_->reachable.count(r.address + ":" + std::to_string(r.port))) {
                reached = r;
                break;
            }
        }
        // The pair is visible from here on, before the outcome is reported. Its local side is the
        // first candidate, whatever its type.
        if (reached && !candidates_.empty()) pair_ = std::make_pair(candidates_.front(), *reached);
        const bool ok = reached.has_value();
        const uint64_t generation = *generation_;
        // Failure is also asynchronous: with nothing reachable, or an empty remote list,
        // startChecks still returns true and the event reports false after kCheckTimeout.
        engine_->queue.after(ok ? FakeIceEngine::kCheckTime : FakeIceEngine::kCheckTimeout,
                             [alive = alive_, events = events_, ok, generation,
                              current = generation_, engine = engine_] {
                                 {
                                     // A stopped or newer session hears nothing of older checks.
                                     std::lock_guard l(engine->mutex);
                                     if (!*alive || *current != generation) return;
                                 }
                                 if (events.complete)
                                     events.complete(Operation::Negotiation, ok,
                                                     ok ? "" : "connectivity checks timed out");
                             });
        return true;
    }
    std::optional<std::pair<Candidate, Candidate>> selectedPair(int) const override {
        std::lock_guard l(engine_->mutex);
        return pair_;
    }

  private:
    // With the engine's lock held.
    void gathered() {
        gathered_ = true;
        ++engine_->gatheredAlive;
    }

    std::shared_ptr<FakeIceEngine::State> engine_;
    StreamTransportConfig config_;
    StreamTransportEvents events_;
    std::vector<Candidate> candidates_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    bool session_ = false;
    bool gathered_ = false;
    // Shared with queued check results, which compare it with the value they captured: a check
    // started at 1 is dropped once a stop has made it 2.
    std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
    std::string ufrag_, pwd_;
    std::optional<std::pair<Candidate, Candidate>> pair_;
};

}  // namespace

// Starts with one host and one relayed candidate, so a test need not set any. The priorities
// follow the ICE formula for component 1: 126 * 2^24 + 65535 * 256 + 255 = 2130706431 for the
// host, and type preference 0 leaves 16777215 for the relay.
FakeIceEngine::FakeIceEngine() : state_(std::make_shared<State>()) {
    Candidate host;
    host.type = CandidateType::Host;
    host.foundation = "1";
    host.priority = 2130706431;
    host.address = host.baseAddress = "192.0.2.10";
    host.port = host.basePort = 40000;
    Candidate relay;
    relay.type = CandidateType::Relayed;
    relay.foundation = "3";
    relay.priority = 16777215;
    relay.address = "198.51.100.7";
    relay.port = 50000;
    relay.baseAddress = "192.0.2.10";
    relay.basePort = 40001;
    state_->candidates = {host, relay};
}

std::shared_ptr<FakeIceEngine> FakeIceEngine::create() {
    return std::shared_ptr<FakeIceEngine>(new FakeIceEngine());
}

StreamTransportFactory FakeIceEngine::factory() {
    // The factory captures the State and not the engine, so it keeps working after the engine
    // object is gone.
    auto state = state_;
    return [state](const StreamTransportConfig& config, StreamTransportEvents events,
                   std::string* why) -> std::unique_ptr<StreamTransport> {
        // A refused call is not counted in transportsMade() and does not change lastConfig().
        if (config.stunHost.empty()) {
            *why = "no stun server info provided.";
            return nullptr;
        }
        std::function<void()> whileMaking;
        {
            std::lock_guard l(state->mutex);
            ++state->transports;
            state->config = config;
            // Copied out so that it runs without the lock: the hook may block, or use the engine's
            // setters and counters, while a transport is being made.
            whileMaking = state->whileMaking;
        }
        // Where a real engine resolves the STUN server's name: other work may fall in here.
        platform::dispatch::schedulingPoint("ice engine resolves the STUN server");
        if (whileMaking) whileMaking();
        return std::make_unique<FakeTransport>(state, config, std::move(events));
    };
}

void FakeIceEngine::setCandidates(std::vector<Candidate> candidates) {
    std::lock_guard l(state_->mutex);
    state_->candidates = std::move(candidates);
}

// The failure is reported through the event; the transport itself is still made.
void FakeIceEngine::setGatheringFails(bool fails) {
    std::lock_guard l(state_->mutex);
    state_->gatheringFails = fails;
}

// Takes precedence over setGatheringSoon, which is looked at only when this is off.
void FakeIceEngine::setGatheringAtOnce(bool atOnce) {
    std::lock_guard l(state_->mutex);
    state_->gatheringAtOnce = atOnce;
}

void FakeIceEngine::setWhileMaking(std::function<void()> hold) {
    std::lock_guard l(state_->mutex);
    state_->whileMaking = std::move(hold);
}

// Reports through the queue without the kGatheringTime delay, so still asynchronously.
void FakeIceEngine::setGatheringSoon(bool soon) {
    std::lock_guard l(state_->mutex);
    state_->gatheringSoon = soon;
}

// Read when checks start, so a change also affects transports that already exist.
void FakeIceEngine::setReachable(std::set<std::string> addresses) {
    std::lock_guard l(state_->mutex);
    state_->reachable = std::move(addresses);
}

// Counts when making begins, before the setWhileMaking hook runs, so it can be ahead of
// transportsAlive().
int FakeIceEngine::transportsMade() const {
    std::lock_guard l(state_->mutex);
    return state_->transports;
}

int FakeIceEngine::transportsAlive() const {
    std::lock_guard l(state_->mutex);
    return state_->alive;
}

int FakeIceEngine::gatheredTransportsAlive() const {
    std::lock_guard l(state_->mutex);
    return state_->gatheredAlive;
}

int FakeIceEngine::openSessionsAlive() const {
    std::lock_guard l(state_->mutex);
    return state_->sessionsAlive;
}

int FakeIceEngine::sessionsOpened() const {
    std::lock_guard l(state_->mutex);
    return state_->sessions;
}

int FakeIceEngine::checksStarted() const {
    std::lock_guard l(state_->mutex);
    return state_->checks;
}

bool FakeIceEngine::lastControlling() const {
    std::lock_guard l(state_->mutex);
    return state_->controlling;
}

// The list from the latest startChecks that found a session, including candidates that were not
// reachable.
std::vector<Candidate> FakeIceEngine::lastRemoteCandidates() const {
    std::lock_guard l(state_->mutex);
    return state_->remote;
}

StreamTransportConfig FakeIceEngine::lastConfig() const {
    std::lock_guard l(state_->mutex);
    return state_->config;
}

}  // namespace ice
