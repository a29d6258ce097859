// Two ICE agents, each in a process of its own, negotiate through coturn on loopback with TURN over
// TCP: each gathers host and relayed candidates (server-reflexive ones fall together with the
// host ones on loopback), and both complete with mirrored pairs, relayed ones when they may only
// use relays.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "im/Utility/network/ICE/internal/IceStreamTransport.h"
#include "im/Utility/network/ICE/internal/TLSDP.h"
#include "platform/foundation/Paths.h"
#include "tests/support/coturn/CoturnStack.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An ice_probe with its input and output on pipes.
class Probe {
  public:
    Probe(const fs::path& settings, const fs::path& log, bool relayOnly) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<std::string> args = {ICE_PROBE_BINARY, "--settings", settings.string(),
                                         "--log", log.string(), "--timeout", "30"};
        if (relayOnly) args.push_back("--relay-only");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, ICE_PROBE_BINARY, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toProbe_ = in[1];
        fromProbe_ = out[0];
    }
    ~Probe() {
        if (toProbe_ >= 0) close(toProbe_);
        if (fromProbe_ >= 0) close(fromProbe_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The next line of output; none after the guard on the real clock.
    std::optional<std::string> readLine(std::chrono::milliseconds guard = 40s) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fromProbe_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(fromProbe_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, size_t(n));
        }
    }
    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(toProbe_, text.data(), text.size()), ssize_t(text.size()));
    }

  private:
    pid_t pid_ = -1;
    int toProbe_ = -1;
    int fromProbe_ = -1;
    std::string buffer_;
};

struct Side {
    std::vector<TLCandidatePtr> candidates;
    std::string pair;  // "<type> <ip>:<port> -> <type> <ip>:<port>"
};

std::vector<TLCandidatePtr> candidatesOf(const std::string& localLine) {
    auto json = nlohmann::json::parse(localLine.substr(6), nullptr, false);
    auto sdp = TLSDP::initWithTransportNode(
        platform::xmpp::Element::parse(json.value("transport", "")));
    return sdp && sdp->candidates ? *sdp->candidates : std::vector<TLCandidatePtr>{};
}

int countOfType(const std::vector<TLCandidatePtr>& cs, const std::string& type) {
    int n = 0;
    for (const auto& c : cs) n += c->type == type;
    return n;
}

class IceThroughCoturn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::CoturnStack::available()) GTEST_SKIP() << "no coturn";
        ASSERT_TRUE(coturn.start()) << "coturn did not start; see " << home.path();
    }
    // Runs two probes against each other; answers both sides.
    std::pair<Side, Side> negotiate(bool relayOnly) {
        Probe a(coturn.settingsFile(), home.path() / "a.log", relayOnly);
        Probe b(coturn.settingsFile(), home.path() / "b.log", relayOnly);
        auto la = a.readLine();
        auto lb = b.readLine();
        EXPECT_TRUE(la && la->rfind("local ", 0) == 0) << la.value_or("(nothing)");
        EXPECT_TRUE(lb && lb->rfind("local ", 0) == 0) << lb.value_or("(nothing)");
        if (!la || !lb || la->rfind("local ", 0) != 0 || lb->rfind("local ", 0) != 0) return {};
        a.writeLine(*lb);
        b.writeLine(*la);
        auto ra = a.readLine();
        auto rb = b.readLine();
        const std::string okPrefix = "result ok ";
        EXPECT_TRUE(ra && ra->rfind(okPrefix, 0) == 0) << ra.value_or("(nothing)");
        EXPECT_TRUE(rb && rb->rfind(okPrefix, 0) == 0) << rb.value_or("(nothing)");
        Side sa{candidatesOf(*la), ra ? ra->substr(std::min(ra->size(), okPrefix.size())) : ""};
        Side sb{candidatesOf(*lb), rb ? rb->substr(std::min(rb->size(), okPrefix.size())) : ""};
        return {sa, sb};
    }
    // "<a> -> <b>" read as (a, b).
    static std::pair<std::string, std::string> ends(const std::string& pair) {
        const auto arrow = pair.find(" -> ");
        if (arrow == std::string::npos) return {};
        return {pair.substr(0, arrow), pair.substr(arrow + 4)};
    }

    platform::foundation::ScopedTemporaryHome home;
    testsupport::CoturnStack coturn{COTURN_STACK_SCRIPT, home.path() / "coturn"};
};

TEST_F(IceThroughCoturn, HostAndRelayedCandidatesAndBothSidesComplete) {
    auto [a, b] = negotiate(false);
    for (const auto* side : {&a, &b}) {
        EXPECT_GE(countOfType(side->candidates, "host"), 1);
        EXPECT_EQ(countOfType(side->candidates, "relay"), 1) << "TURN over TCP gave no relay";
        EXPECT_EQ(countOfType(side->candidates, "srflx"), 0) << "on loopback they are host ones";
        for (const auto& c : side->candidates) EXPECT_EQ(c->ip, "127.0.0.1");
    }
    ASSERT_FALSE(a.pair.empty());
    // Each side reports the same pair, seen from its end.
    EXPECT_EQ(ends(a.pair).first, ends(b.pair).second) << a.pair << " / " << b.pair;
    EXPECT_EQ(ends(a.pair).second, ends(b.pair).first) << a.pair << " / " << b.pair;
}

TEST_F(IceThroughCoturn, AgentsLimitedToRelaysCompleteOverTheirRelays) {
    auto [a, b] = negotiate(true);
    for (const auto* side : {&a, &b}) {
        EXPECT_EQ(countOfType(side->candidates, "relay"), int(side->candidates.size()));
        EXPECT_EQ(countOfType(side->candidates, "relay"), 1);
    }
    const std::regex relayPair(R"(relay 127\.0\.0\.1:\d+ -> relay 127\.0\.0\.1:\d+)");
    EXPECT_TRUE(std::regex_match(a.pair, relayPair)) << a.pair;
    EXPECT_TRUE(std::regex_match(b.pair, relayPair)) << b.pair;
    EXPECT_EQ(ends(a.pair).first, ends(b.pair).second);
    // The relays were allocated over TCP connections to the server.
    std::ifstream log(coturn.logFile());
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("tcp or tls connected to"), std::string::npos) << text;
    EXPECT_NE(text.find("ALLOCATE processed, success"), std::string::npos) << text;
}

// A transport that holds a relay ends once the server has answered the release, on a thread where
// nothing runs the process's default GLib context, as at the application's exit (where the answer
// used to go to that context, unheard, and the wait ran into its limit, holding the process's
// end). The limit here is a guard: a transport that hears no answer ends only at it.
TEST_F(IceThroughCoturn, TransportWithRelayEndsOnceTheServerAnsweredTheRelease) {
    std::ifstream in(coturn.settingsFile());
    const auto settings = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(settings.is_object());
    ice::StreamTransportConfig config;
    config.stunHost = settings.value("TALVANE_STUN_ADDRESS", "");
    config.stunPort = settings.value("TALVANE_STUN_PORT", 0);
    config.hostAddresses = {config.stunHost};
    config.relayOnly = true;
    config.turn = ice::TurnServer{config.stunHost, config.stunPort, true,
                                  settings.value("TALVANE_TURN_USERNAME", ""),
                                  settings.value("TALVANE_TURN_PASSWORD", "")};
    config.releaseWait = 30s;
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> gathered, answered;
    ice::StreamTransportEvents events;
    events.complete = [&](ice::Operation, bool ok, const std::string&) {
        std::lock_guard l(m);
        gathered = ok;
        cv.notify_all();
    };
    events.released = [&](bool heard) { answered = heard; };
    std::string why;
    auto transport = ice::niceStreamTransportFactory()(config, std::move(events), &why);
    ASSERT_TRUE(transport) << why;
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return gathered.has_value(); }));
        ASSERT_TRUE(*gathered);
    }
    ASSERT_EQ(transport->localCandidates(1).size(), 1u) << "no relay was allocated";

    transport.reset();
    ASSERT_TRUE(answered.has_value()) << "the transport's end released no relay";
    EXPECT_TRUE(*answered) << "the server's answer to the release never reached the transport";
}

}  // namespace
