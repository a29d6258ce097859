// Delivery under failure, end to end through the devstack: two accounts exchange texts both
// ways while the server is killed (SIGKILL) and restarted again and again and one client logs
// off and on. Every message must be stored exactly once on each side, in send order per sender,
// and no send may wait longer than its session was without a connection plus its resend.
//
// A second test kills the sending client itself during an outage: every text accepted while
// the server is down must be delivered, once, when the client starts again; none may be left
// being sent, and none may end failed (a failed one must not have arrived either).
//
// These tests run on the real clock: they are about real processes dying and coming back.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "platform/foundation/Paths.h"
#include "tests/e2e/ChatStack.h"
#include "tests/soak/SoakSide.h"
#include "tests/support/process/ChildProcess.h"
#include "tests/support/process/OwnProcess.h"

namespace {

using namespace soak;

constexpr int kCount = 2000;         // texts each way
constexpr auto kInterval = 45ms;     // 2,000 texts in about 90 s
constexpr int kKills = 20;           // server kills during the sending
constexpr auto kKillEvery = 3500ms;  // from the start, whatever a restart takes
constexpr int kLogoffs = 5;          // log-offs of this side
constexpr auto kLogoffEvery = 17s;
constexpr auto kDeadline = 240s;
// The part of a send's wait that had a connection: its resends and acknowledgement, a few
// seconds even on a loaded machine (where a resend may be cut short by the next kill more than
// once); a send left waiting for a time-out (the 60-second connection wait after a short outage,
// the 300-second acknowledgement) goes far past it. The reconnection itself is not bounded here:
// its attempts come 2 s after the drop and then every 20 s, and under load each may find the
// server killed again, so the session can stay away longer than a send's connection wait.
constexpr double kConnectedWaitBound = 20.0;

TEST(DeliverySoak, NothingLostDuplicatedOrReorderedThroughKillsAndLogoffs) {
    // This side is the process's chat manager and store, as soak_peer's is.
    HB_RUN_IN_OWN_PROCESS();
    if (!xmppmanager_testing::ProsodyStack::available()) GTEST_SKIP() << "no prosody";
    platform::foundation::ScopedTemporaryHome home;
    chate2e::ChatStack stack(home.path() / "stack");
    ASSERT_TRUE(stack.start(E2E_SEED_FILE));
    configure(stack.settingsFile(), home.path() / "Resources");

    const std::string me = "100231", peer = "100232";
    const fs::path peerHome = home.path() / "peer";
    fs::create_directories(peerHome);
    const fs::path report = home.path() / "peer-report.json";
    pid_t child = test_support::spawnWithLog(
        {SOAK_PEER_BINARY, "--settings", stack.settingsFile().string(), "--home", peerHome.string(),
         "--user", peer, "--peer", me, "--count", std::to_string(kCount), "--interval-ms",
         std::to_string(kInterval.count()), "--seconds", "230", "--report", report.string()},
        home.path() / "peer.log");
    ASSERT_GT(child, 0);

    const auto deadline = Clock::now() + kDeadline;
    Side side({me, peer, kCount, kInterval});
    ASSERT_TRUE(side.login(deadline));

    // The server dies and comes back while both sides send.
    std::atomic<int> kills{0};
    std::atomic<bool> stopChaos{false};
    std::thread chaos([&] {
        const auto start = Clock::now();
        for (int k = 0; k < kKills && !stopChaos; ++k) {
            auto until = start + (k + 1) * kKillEvery;
            while (Clock::now() < until && !stopChaos) std::this_thread::sleep_for(20ms);
            if (stopChaos) break;
            stack.prosody().stop(true);
            if (!stack.prosody().start()) break;
            ++kills;
        }
    });

    // Only a test that gave up early stops the kills.
    struct StopChaos {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopChaos() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } stopOnExit{stopChaos, chaos};

    int logoffs = 0;
    auto nextLogoff = Clock::now() + kLogoffEvery;
    while (!side.allSent() && Clock::now() < deadline) {
        if (logoffs < kLogoffs && Clock::now() >= nextLogoff) {
            side.logoff();
            side.pump(500ms);
            ASSERT_TRUE(side.login(deadline));
            ++logoffs;
            nextLogoff = Clock::now() + kLogoffEvery;
            // What the log-off failed goes out again first, to keep the order.
            side.resendFailed();
        }
        side.sendDue();
        side.pump(5ms);
    }
    EXPECT_TRUE(finish(side, kCount, deadline)) << "this side did not complete";
    chaos.join();

    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0 && Clock::now() < deadline + 20s) side.pump(100ms);
    if (waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Its log goes with the temporary folder: the end of it is shown here.
        std::ifstream log(home.path() / "peer.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "the peer did not complete ("
                      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "status " + std::to_string(WEXITSTATUS(status)))
                      << "); the end of its log:\n"
                      << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    }
    side.logoff();

    std::ifstream in(report);
    Json theirs = Json::parse(in, nullptr, false);
    ASSERT_TRUE(theirs.is_object()) << "no report from the peer";
    auto peerStore = TLDBManager::openAt(theirs.value("store", ""));
    const auto theirGivenUp = theirs.value("givenUp", std::set<int>{});
    auto atPeer = tally(receivedNumbers(*peerStore, peer, me), kCount, side.givenUp());
    auto here = tally(side.received(), kCount, theirGivenUp);

    const char* line =
        "soak: %s -> %s: sent %d received %d lost %d duplicated %d reordered %d longest wait "
        "%.1f s (%.1f s connected), longest outage %.1f s, failed after the connection wait %zu\n";
    std::printf("soak: %d kills, %d log-offs\n", kills.load(), logoffs);
    std::printf(line, me.c_str(), peer.c_str(), side.delivered(), atPeer.received, atPeer.lost,
                atPeer.duplicated, atPeer.reordered, side.longestWaitSeconds(),
                side.longestConnectedWaitSeconds(), side.longestOutageSeconds(),
                side.givenUp().size());
    std::printf(line, peer.c_str(), me.c_str(), theirs.value("sent", 0), here.received, here.lost,
                here.duplicated, here.reordered, theirs.value("longestWait", 0.0),
                theirs.value("longestConnectedWait", 0.0), theirs.value("longestOutage", 0.0),
                theirGivenUp.size());

    EXPECT_EQ(kills.load(), kKills);
    EXPECT_EQ(logoffs, kLogoffs);
    for (const auto& [name, t] : {std::pair{"at the peer", atPeer}, std::pair{"here", here}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(t.received, kCount);
        EXPECT_EQ(t.lost, 0);
        EXPECT_EQ(t.duplicated, 0);
        EXPECT_EQ(t.reordered, 0);
    }
    EXPECT_EQ(side.delivered(), kCount);
    EXPECT_EQ(theirs.value("sent", 0), kCount);
    EXPECT_LT(side.longestConnectedWaitSeconds(), kConnectedWaitBound);
    EXPECT_LT(theirs.value("longestConnectedWait", 1e9), kConnectedWaitBound);
}

// The file's text once it has some, pumping `side` meanwhile; empty after the deadline or when
// the child ended first.
std::string awaitFile(Side& side, const fs::path& file, pid_t& child, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty()) return text;
        if (test_support::exitedStatus(child)) return {};
        side.pump(20ms);
    }
    return {};
}

std::string tail(const fs::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

TEST(DeliverySoak, SendsAcceptedInAnOutageAreDeliveredOnceAfterTheClientIsKilled) {
    // This side is the process's chat manager and store, as soak_peer's is.
    HB_RUN_IN_OWN_PROCESS();
    if (!xmppmanager_testing::ProsodyStack::available()) GTEST_SKIP() << "no prosody";
    constexpr int kRounds = 2, kAccepted = 40;
    platform::foundation::ScopedTemporaryHome home;
    chate2e::ChatStack stack(home.path() / "stack");
    ASSERT_TRUE(stack.start(E2E_SEED_FILE));
    configure(stack.settingsFile(), home.path() / "Resources");
    const std::string me = "100231", peer = "100232";
    const fs::path peerHome = home.path() / "peer", log = home.path() / "peer.log";
    fs::create_directories(peerHome);
    const auto deadline = Clock::now() + 120s;
    Side side({me, peer, 0, kInterval});
    ASSERT_TRUE(side.login(deadline));
    auto peerArgs = [&](const char* mode, int first, const fs::path& report) {
        return std::vector<std::string>{
            SOAK_PEER_BINARY, "--mode", mode, "--settings", stack.settingsFile().string(),
            "--home", peerHome.string(), "--user", peer, "--peer", me, "--count",
            std::to_string(kAccepted), "--first", std::to_string(first), "--interval-ms", "0",
            "--seconds", "60", "--report", report.string()};
    };

    std::set<int> delivered, failed;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const int first = 1 + round * kAccepted;
        const fs::path accepted = home.path() / ("accepted-" + std::to_string(round));
        pid_t child = test_support::spawnWithLog(peerArgs("accept", first, accepted), log);
        ASSERT_GT(child, 0);
        ASSERT_EQ(awaitFile(side, accepted, child, deadline), "logged in") << tail(log);
        // The server dies; the client takes texts for the peer while it is away, and is killed
        // before the server is back.
        fs::remove(accepted);
        stack.prosody().stop(true);
        ASSERT_EQ(awaitFile(side, accepted, child, deadline), "accepted") << tail(log);
        test_support::stopChild(child, SIGKILL);
        ASSERT_TRUE(stack.prosody().start());

        const fs::path report = home.path() / ("resumed-" + std::to_string(round));
        child = test_support::spawnWithLog(peerArgs("resume", first, report), log);
        ASSERT_GT(child, 0);
        Json result = Json::parse(awaitFile(side, report, child, deadline), nullptr, false);
        ASSERT_TRUE(result.is_object()) << tail(log);
        while (!test_support::exitedStatus(child) && Clock::now() < deadline) side.pump(20ms);
        EXPECT_EQ(result.value("unsettled", -1), 0) << "texts left being sent";
        for (int n : result.value("delivered", std::vector<int>{})) delivered.insert(n);
        for (int n : result.value("failed", std::vector<int>{})) failed.insert(n);
    }

    // Every accepted text was delivered, and reached this side once, in order; a text its
    // sender gave up on never arrived.
    std::set<int> accepted;
    for (int n = 1; n <= kRounds * kAccepted; ++n) accepted.insert(n);
    auto received = [&] {
        std::set<int> got;
        for (int n : side.received()) got.insert(n);
        return got;
    };
    auto allArrived = [&] {
        const auto got = received();
        return std::includes(got.begin(), got.end(), accepted.begin(), accepted.end());
    };
    while (!allArrived() && Clock::now() < deadline) side.pump(50ms);
    const auto here = tally(side.received(), kRounds * kAccepted);
    std::printf(
        "soak outage kill: %d rounds, %zu delivered, %zu failed, %d received here, %d "
        "lost, %d duplicated, %d reordered\n",
        kRounds, delivered.size(), failed.size(), here.received, here.lost, here.duplicated,
        here.reordered);
    EXPECT_EQ(delivered, accepted) << "an accepted text did not end delivered";
    EXPECT_TRUE(failed.empty()) << failed.size() << " accepted texts ended failed";
    const auto got = received();
    for (int n : failed) EXPECT_FALSE(got.count(n)) << "text " << n << " failed but arrived";
    EXPECT_EQ(got, accepted) << "what arrived is not what was accepted";
    EXPECT_EQ(here.lost, 0);
    EXPECT_EQ(here.duplicated, 0);
    EXPECT_EQ(here.reordered, 0);
    side.logoff();
}

}  // namespace
