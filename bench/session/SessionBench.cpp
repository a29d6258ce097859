// Chat stanzas sent through the session manager and acknowledged by the server, per second,
// against the same number of raw message stanzas written on one stream without waiting (the
// limit). Starts its own Prosody from the devstack's script on loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/xmpp/IdTracker.h"
#include "platform/xmpp/Stanza.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "907382";

class Counter : public XMPPDelegate {
  public:
    void xmppDidLoginWithInfo(XMPPManager&, const nlohmann::ordered_json&,
                              const TLErrorPtr& e) override {
        bump(e ? loginFailed : loggedIn);
    }
    void xmppDidMessageSendSuccess(XMPPManager&, const std::shared_ptr<XMPPReceiptResp>&) override {
        bump(acks);
    }
    bool waitFor(std::atomic<int>& what, int n, std::chrono::seconds guard) {
        std::unique_lock l(m);
        return cv.wait_for(l, guard, [&] { return what.load() >= n || loginFailed.load() > 0; }) &&
               what.load() >= n;
    }
    std::atomic<int> loggedIn{0}, loginFailed{0}, acks{0};

  private:
    void bump(std::atomic<int>& what) {
        {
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

// Waits until the server has answered a ping sent after everything before it.
bool drain(const std::shared_ptr<platform::xmpp::Stream>& stream,
           platform::xmpp::IdTracker& tracker, const std::string& domain) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto ping =
        platform::xmpp::stanza::makeIq("get", domain, platform::xmpp::generateUuid(),
                                       platform::xmpp::Element::make("ping", "urn:xmpp:ping"));
    tracker.add(
        ping,
        [&](const platform::xmpp::ElementPtr&) {
            std::lock_guard l(m);
            done = true;
            cv.notify_all();
        },
        std::chrono::seconds(60));
    stream->send(ping);
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return done; });
}

class PingListener : public platform::xmpp::StreamDelegate {
  public:
    explicit PingListener(platform::xmpp::IdTracker& t) : tracker(t) {}
    bool didReceiveIq(platform::xmpp::Stream&, const platform::xmpp::ElementPtr& iq) override {
        return tracker.invoke(iq);
    }
    platform::xmpp::IdTracker& tracker;
};

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 5000;
    platform::foundation::ScopedTemporaryHome home;
    xmppmanager_testing::ProsodyStack prosody(PROSODY_STACK_SCRIPT, home.path() / "prosody");
    if (!prosody.start()) {
        std::fprintf(stderr, "bench_session: prosody did not start\n");
        return 1;
    }
    auto config = prosody.clientConfig(home.path(), "bench");
    auto db = TLDBManager::openAt(home.path() / "outbox.sqlite");
    auto queue = platform::dispatch::Queue::serial("bench.session");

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

    // Session: every chat handed to the manager, then every acknowledgement awaited.
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) alice->sendMessage(chat(i, bobJid));
    if (!aliceEvents->waitFor(aliceEvents->acks, n, std::chrono::seconds(300))) {
        std::fprintf(stderr, "bench_session: only %d of %d acknowledged\n",
                     aliceEvents->acks.load(), n);
        return 1;
    }
    double session = std::chrono::duration<double>(Clock::now() - start).count();

    // One at a time: each chat waits for its acknowledgement before the next goes out.
    int serialCount = std::max(1, n / 10);
    int before = aliceEvents->acks.load();
    start = Clock::now();
    for (int i = 0; i < serialCount; ++i) {
        alice->sendMessage(chat(n + i, bobJid));
        aliceEvents->waitFor(aliceEvents->acks, before + i + 1, std::chrono::seconds(30));
    }
    double serial = std::chrono::duration<double>(Clock::now() - start).count();

    // The limit: the same stanzas written on the stream, nothing awaited but a final ping.
    auto stream = alice->xmppStream();
    platform::xmpp::IdTracker tracker(queue, stream);
    auto listener = std::make_shared<PingListener>(tracker);
    stream->addDelegate(listener, queue);
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto c = chat(2 * n + i, bobJid);
        auto m = platform::xmpp::stanza::makeMessage("chat", bobJid, c->chatId());
        m->addChild("body", {}, c->rawMessage());
        stream->send(m);
    }
    if (!drain(stream, tracker, prosody.domain())) {
        std::fprintf(stderr, "bench_session: the raw run did not drain\n");
        return 1;
    }
    double raw = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("%-48s %9.0f stanzas/s\n", "session: sent and acknowledged (pipelined)",
                n / session);
    std::printf("%-48s %9.0f stanzas/s\n", "session: sent and acknowledged (one at a time)",
                serialCount / serial);
    std::printf("%-48s %9.0f stanzas/s\n", "raw: written on one stream, no waiting", n / raw);
    std::printf("%-48s %9.2f\n", "ratio pipelined / raw", (n / session) / (n / raw));
    stream->removeDelegate(listener.get());
    alice->teardownStream();
    bob->teardownStream();
    prosody.stop();
    return 0;
}
