// Times the chat manager through the devstack's Prosody on the real clock:
//  1. messages per second from asyncSendMessage to the delivered state, against the raw session
//     (a bare XMPP session sending the same texts and waiting for the server's acknowledgement);
//  2. receiving an offline batch of 10,000 messages into the store at login, against inserting
//     the same rows raw on SQLite (bench/support's statement and batches).
#include <atomic>
#include <cstdio>
#include <future>

#include "bench/support/RawMessageStore.h"
#include "devserver/peers/PeerSession.h"
#include "platform/foundation/Paths.h"
#include "tests/e2e/ChatStack.h"

namespace {

using namespace chate2e;
using Clock = std::chrono::steady_clock;

constexpr int kSends = 1000;
constexpr int kOffline = 10'000;
constexpr int kBatch = 100;
constexpr const char* kSender = "100231";
constexpr const char* kReceiver = "100232";
constexpr const char* kCustomer = "fcwtl13813800174";

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends `count` texts from a bare session and waits for each acknowledgement; answers seconds.
double rawSends(const ChatStack& stack, const std::string& from, const std::string& to, int count,
                const char* password) {
    std::ifstream in(stack.settingsFile());
    Json settings = Json::parse(in);
    fs::path work = stack.dir() / ("peer-" + from);
    fs::create_directories(work);
    devserver::peers::PeerSession peer(settings, work);
    std::string why;
    if (!peer.login(from, password, 30s, &why)) {
        std::fprintf(stderr, "raw login failed: %s\n", why.c_str());
        std::exit(1);
    }
    std::vector<std::string> ids;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        ids.push_back(peer.sendText(to, "text " + std::to_string(i), nullptr));
    for (const auto& id : ids) {
        if (!peer.waitForAcknowledgement(id, 120s)) {
            std::fprintf(stderr, "no acknowledgement for %s\n", id.c_str());
            std::exit(1);
        }
    }
    double s = since(start);
    TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
    return s;
}

}  // namespace

int main() {
    platform::foundation::ScopedTemporaryHome home;
    ChatStack stack(home.path() / "stack");
    if (!stack.start(E2E_SEED_FILE)) {
        std::fprintf(stderr, "the devstack did not start (is prosody installed?)\n");
        return 1;
    }
    // Baseline of 1 and the offline batch of 2, both before the chat manager logs in.
    const double rawSend = rawSends(stack, kCustomer, kSender, kSends, "hb-customer");
    rawSends(stack, kCustomer, kReceiver, kOffline, "hb-customer");

    auto chat = TLChatManager::sharedInstance();
    auto events = platform::dispatch::Queue::serial("bench.events");
    auto recorder = std::make_shared<Recorder>();
    chat->addDelegate(recorder, events);
    auto login = [&](const std::string& user) {
        auto done = std::make_shared<std::promise<TLErrorPtr>>();
        chat->asyncLoginWithUsername(
            user, kAgentPassword,
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->set_value(e); },
            events);
        if (done->get_future().get()) {
            std::fprintf(stderr, "login of %s failed\n", user.c_str());
            std::exit(1);
        }
    };
    auto logoff = [&] {
        auto done = std::make_shared<std::promise<void>>();
        chat->asyncLogoffWithCompletion(
            [done](const std::optional<Json>&, const TLErrorPtr&) { done->set_value(); }, events);
        done->get_future().wait();
    };

    // 2. The offline batch: from the login call to the last message received and stored.
    auto start = Clock::now();
    login(kReceiver);
    if (!recorder->waitFor([&] { return recorder->received.size() >= kOffline; }, 600s)) {
        std::fprintf(stderr, "only %zu offline messages arrived\n", recorder->received.size());
        return 1;
    }
    const double receive = since(start);
    TLMessageList received;
    {
        std::lock_guard l(recorder->mutex);
        received = recorder->received;
        recorder->received.clear();
    }
    const std::string account = TLChatManager::accountName();
    logoff();
    auto raw = bench::openRawStore(home.path() / "raw.sqlite");
    start = Clock::now();
    bench::rawInsertMessages(*raw, received, account, kBatch);
    const double rawInsertTime = since(start);

    // 1. Sending: from the first asyncSendMessage to the last delivered completion.
    login(kSender);
    std::atomic<int> done{0}, failed{0};
    std::mutex m;
    std::condition_variable cv;
    start = Clock::now();
    for (int i = 0; i < kSends; ++i) {
        chat->asyncSendMessage(
            textMessage(kCustomer, "text " + std::to_string(i)), nullptr, nullptr, std::nullopt,
            [&](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) {
                if (e) ++failed;
                std::lock_guard l(m);
                ++done;
                cv.notify_all();
            },
            events);
    }
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return done.load() == kSends; });
    }
    const double send = since(start);
    logoff();
    chat->removeDelegate(recorder.get());

    std::printf(
        "send %d texts to delivered   chat manager %8.3f s (%7.0f/s)   raw session %8.3f s "
        "(%7.0f/s)   ratio %5.2f   failed %d\n",
        kSends, send, kSends / send, rawSend, kSends / rawSend, send / rawSend, failed.load());
    std::printf(
        "offline batch of %d          login to stored %8.3f s (%7.0f/s)   raw insert "
        "%8.3f s   ratio %5.2f\n",
        kOffline, receive, kOffline / receive, rawInsertTime, receive / rawInsertTime);
    std::fflush(stdout);
    std::_Exit(0);
}
