#pragma once
// What the ICE layer needs of an ICE engine: one stream transport that gathers host,
// server-reflexive and relayed candidates through a STUN and TURN server as soon as it is made,
// then runs sessions (credentials and a role), connectivity checks against a remote description,
// and reports the end of gathering and of negotiation.
//
// Two engines exist: libnice (niceStreamTransportFactory, its own GLib main-loop thread
// "ice_thread") and a fake one for tests on the dispatch clock (FakeIceEngine). An engine calls
// its events on a thread of its own; the layer above hands them to its queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ice {

enum class CandidateType { Host = 0, ServerReflexive = 1, PeerReflexive = 2, Relayed = 3 };

// "host", "srflx", "prflx", "relay".
const char* candidateTypeName(CandidateType type);

struct Candidate {
    CandidateType type = CandidateType::Host;
    int component = 1;
    std::string foundation;
    uint32_t priority = 0;
    std::string address;  // without port
    int port = 0;
    std::string baseAddress;
    int basePort = 0;
    bool operator==(const Candidate&) const = default;
};

struct TurnServer {
    std::string host;
    int port = 0;
    bool tcp = true;
    std::string user;
    std::string password;
    int keepAliveSeconds = 300;
};

struct StreamTransportConfig {
    int components = 1;
    int maxHostCandidates = 4;
    bool aggressiveNomination = false;
    std::string stunHost;
    int stunPort = 0;
    int stunKeepAliveSeconds = 300;
    std::optional<TurnServer> turn;
    std::string dnsServer;
    // Addresses to gather host candidates on; empty: every interface but loopback.
    std::vector<std::string> hostAddresses;
    // Offer and accept relayed candidates only.
    bool relayOnly = false;
    // How long the transport's end waits for the server to answer the release of its relays.
    std::chrono::milliseconds releaseWait{2000};
};

enum class Operation { Initialization = 0, Negotiation = 1 };

struct StreamTransportEvents {
    // Gathering or negotiation ended; `error` says why when it failed.
    std::function<void(Operation, bool ok, const std::string& error)> complete;
    // Data arrived on a component (the layer only counts it).
    std::function<void(int component, std::size_t bytes)> received;
    // The transport's end released its relays: whether the server's answer came within
    // releaseWait. On the ending thread.
    std::function<void(bool answered)> released;
};

class StreamTransport {
  public:
    virtual ~StreamTransport() = default;
    // A session with fresh credentials, controlling or controlled.
    virtual bool initSession(bool controlling, std::string* why) = 0;
    virtual bool hasSession() const = 0;
    virtual bool stopSession(std::string* why) = 0;
    // User fragment and password of the session.
    virtual std::pair<std::string, std::string> localCredentials() const = 0;
    virtual std::optional<Candidate> defaultCandidate(int component) const = 0;
    virtual std::vector<Candidate> localCandidates(int component) const = 0;
    virtual bool startChecks(const std::string& ufrag, const std::string& pwd,
                             const std::vector<Candidate>& remote, std::string* why) = 0;
    // The pair that carries the component once negotiation completed: local, remote.
    virtual std::optional<std::pair<Candidate, Candidate>> selectedPair(int component) const = 0;
};

// Makes a transport that starts gathering at once; null, with the reason, when it cannot.
using StreamTransportFactory = std::function<std::unique_ptr<StreamTransport>(
    const StreamTransportConfig&, StreamTransportEvents, std::string* why)>;

StreamTransportFactory niceStreamTransportFactory();

}  // namespace ice
