// Chat stanzas sent through the session manager and acknowledged by the server, against the
// simplest client doing the same: prebuilt stanzas written on one TLS socket and the server's
// acknowledgements counted in the raw bytes (bench/support/RawXmppClient.h), to the same
// receiver. Runs alternate; the figure is the median ratio of the rates. Starts its own Prosody
// from the devstack's script on loopback and stops it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "bench/support/RawXmppClient.h"
#include "bench/support/Report.h"
#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/xmpp/Stanza.h"
#include "platform/dispatch/ProcessThreads.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "907382";

// Tallies one account's session callbacks so that the main thread can block on them. The counts
// only grow, so a caller waiting for further events has to add its own starting value to the
// target.
class Counter : public XMPPDelegate {
  public:
    void xmppDidLoginWithInfo(XMPPManager&, const nlohmann::ordered_json&,
                              const TLErrorPtr& e) override {
        // A null error means the login succeeded.
        bump(e ? loginFailed : loggedIn);
    }
    void xmppDidMessageSendSuccess(XMPPManager&, const std::shared_ptr<XMPPReceiptResp>&) override {
        bump(acks);
    }
    // Waits until the count reaches n, the guard time passes or a login fails. A failure ends the
    // wait early, so the count is tested again afterwards: the result is true only if n was really
    // reached.
    bool waitFor(std::atomic<int>& what, int n, std::chrono::seconds guard) {
        std::unique_lock l(m);
        return cv.wait_for(l, guard, [&] { return what.load() >= n || loginFailed.load() > 0; }) &&
               what.load() >= n;
    }
    std::atomic<int> loggedIn{0}, loginFailed{0}, acks{0};

  private:
    void bump(std::atomic<int>& what) {
        {
            // The counter is atomic, yet it is raised under the mutex: otherwise the change and
            // its notify could fall between a waiter's test of the predicate and its going to
            // sleep, and the wake-up would be lost.
            std::lock_guard l(m);
            ++what;
        }
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
};

std::shared_ptr<XMPPChatdata> chat(int i, const std::string& to) {
    auto c = std::make_shared<XMPPChatdata>();
    c->setToJid(to);
    c->setChatId("bench-" + std::to_string(i));
    c->setRawMessage("{\"type\":\"txt\",\"msg\":\"message number " + std::to_string(i) + "\"}");
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    // Declared before the server and the store, whose files lie inside it, so it is destroyed
    // after them.
    platform::foundation::ScopedTemporaryHome home;
    xmppmanager_testing::ProsodyStack prosody(PROSODY_STACK_SCRIPT, home.path() / "prosody");
    if (!prosody.start()) {
        std::fprintf(stderr, "bench_session: prosody did not start\n");
        return 1;
    }
    auto config = prosody.clientConfig(home.path(), "bench");
    auto db = TLDBManager::openAt(home.path() / "outbox.sqlite");
    auto queue = platform::dispatch::Queue::serial("bench.session");

    // Creates a manager for one account and returns once its login has been reported. The counter
    // is attached before the login starts, so the callback cannot come too early to be counted.
    auto login = [&](const std::string& user, std::shared_ptr<Counter> counter) {
        auto m = XMPPManager::createIsolated(config);
        m->setStreamSecurity({prosody.caFile(), false});
        m->setDBManager(db);
        m->addDelegate(counter, queue);
        TLErrorPtr err;
        if (!m->loginWithJid(user + "@" + prosody.domain(), kPassword, &err) ||
            !counter->waitFor(counter->loggedIn, 1, std::chrono::seconds(30))) {
            std::fprintf(stderr, "bench_session: login of %s failed\n", user.c_str());
            std::exit(1);
        }
        return m;
    };
    auto aliceEvents = std::make_shared<Counter>();
    auto bobEvents = std::make_shared<Counter>();
    auto alice = login("100231", aliceEvents);
    auto bob = login("100232", bobEvents);
    std::string bobJid = "100232@" + prosody.domain();

    // Session: every chat handed to the manager, then every acknowledgement awaited; against the
    // raw client sending as 100233 to the same receiver. Alternated.
    constexpr int kRuns = 5;
    // Runs on across the runs, so no chat id repeats: with n = 2000 the second run starts at
    // bench-2000.
    int next = 0;
    std::vector<double> sessions, raws, ratios;
    for (int r = 0; r < kRuns; ++r) {
        bench::RawXmppClient raw(prosody.port(), prosody.domain(), prosody.caFile(), "100233",
                                 kPassword);
        // Built before the clock starts, with a prefix of its own for each run; only the write and
        // the wait for acknowledgements are timed.
        auto stanzas = bench::rawChatStanzas(bobJid, "raw" + std::to_string(r) + "-", n, "100233");
        auto start = Clock::now();
        raw.write(stanzas);
        raw.readCount("urn:xmpp:receipts", n);
        raws.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        // Acknowledgements add up over the runs, so the target is relative: with n = 2000 the
        // second run starts at 2000 and waits for 4000.
        const int before = aliceEvents->acks.load();
        start = Clock::now();
        for (int i = 0; i < n; ++i) alice->sendMessage(chat(next++, bobJid));
        if (!aliceEvents->waitFor(aliceEvents->acks, before + n, std::chrono::seconds(300))) {
            std::fprintf(stderr, "bench_session: only %d of %d acknowledged\n",
                         aliceEvents->acks.load() - before, n);
            return 1;
        }
        sessions.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // Both sides send n stanzas, so raw time over session time equals session rate over raw
        // rate: 0.7 s raw against 1.0 s gives 0.70, which just meets the goal.
        ratios.push_back(raws.back() / sessions.back());
    }
    // Takes a copy, so sorting leaves the caller's run order alone; with five runs it picks index
    // 2, the middle value.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    bench::Report report("bench_session");
    report.line("session: " + std::to_string(n) +
                    " chat stanzas sent and acknowledged / raw TLS client (rate)",
                median(ratios), ">= 0.70", median(ratios) >= 0.7,
                bench::fmt("session %.0f/s, raw %.0f/s", n / median(sessions), n / median(raws)));
    // Both streams are closed while the server is still running.
    alice->teardownStream();
    bob->teardownStream();
    prosody.stop();
    return 0;
}
