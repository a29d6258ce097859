#pragma once
// The fixture of the chat manager's end-to-end tests: one devstack (Prosody and the devserver) and
// one store per test suite, the process's chat manager with a recording delegate, the virtual
// clock, and the login and log-off every test needs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/core/TLErrorCodes.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"
#include "tests/e2e/ChatStack.h"

namespace chate2e {

// Results handed over from the chat manager's queues, waited for with a guard.
template <class T>
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    std::vector<T> values;
    void put(T v) {
        {
            std::lock_guard l(m);
            values.push_back(std::move(v));
        }
        cv.notify_all();
    }
    // Waits, with no bound, until `n` values came; answers true.
    bool waitCount(size_t n) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return values.size() >= n; });
        return true;
    }
    // A short look, for a loop that moves the clock between looks: whether `n` values came.
    bool waitCount(size_t n, std::chrono::milliseconds look) {
        std::unique_lock l(m);
        return cv.wait_for(l, look, [&] { return values.size() >= n; });
    }
    std::vector<T> snapshot() {
        std::lock_guard l(m);
        return values;
    }
};

class ChatStackTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!xmppmanager_testing::ProsodyStack::available()) return;
        home_ = new platform::foundation::ScopedTemporaryHome();
        // The process's store opens under the home current at its first use: without this the
        // suite would go on in an earlier suite's store, and a reopen would land in another one.
        TLDBManager::resetSharedInstance();
        clock_ = new platform::dispatch::ScopedVirtualClock();
        stack_ = new ChatStack(home_->path() / "stack");
        if (!stack_->start(E2E_SEED_FILE)) {
            delete stack_;
            stack_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
        TLDBManager::resetSharedInstance();
        delete clock_;
        clock_ = nullptr;
        delete home_;
        home_ = nullptr;
    }

    void SetUp() override {
        if (!xmppmanager_testing::ProsodyStack::available()) GTEST_SKIP() << "no prosody";
        ASSERT_NE(stack_, nullptr) << "the devstack did not start";
        chat = TLChatManager::sharedInstance();
        chat->addDelegate(recorder, events);
    }
    void TearDown() override {
        if (!chat) return;
        if (chat->isLoggedIn()) {
            auto done = std::make_shared<Latch<TLErrorPtr>>();
            chat->asyncLogoffWithCompletion(
                [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
            EXPECT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
        }
        chat->removeDelegate(recorder.get());
        (*clock_)->settle();
    }

    // Moves the dispatch clock a step at a time until `done` (which waits briefly on the real
    // clock) holds, for work that mixes network replies with timers; no bound, answers true.
    static bool advanceUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds step = std::chrono::seconds(1)) {
        while (!done()) (*clock_)->advance(step);
        return true;
    }

    TLErrorPtr login(const std::string& user) {
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncLoginWithUsername(
            user, kAgentPassword,
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        if (!done->waitCount(1)) return TLErrors::serverNotReachable();
        return done->snapshot().front();
    }

    // A session of its own (not the chat manager) for `user`, logged in under the address the
    // client's converter gives the user name; null when the login failed.
    std::unique_ptr<XMPPManager> loginSession(
        const std::string& user, const std::shared_ptr<xmppmanager_testing::Events>& listener,
        const std::string& password = kAgentPassword) {
        auto config = stack_->prosody().clientConfig(home_->path() / user, "phone");
        if (!config) return nullptr;
        config->setAppkey(kAppkey);
        auto session = XMPPManager::createIsolated(config);
        session->setStreamSecurity({stack_->prosody().caFile(), false});
        session->setDBManager(TLDBManager::openAt(home_->path() / (user + ".sqlite")));
        session->addDelegate(listener, events);
        TLErrorPtr err;
        const std::string jid = std::string(kAppkey) + "_" + user + "@" + stack_->prosody().domain();
        if (!session->loginWithJid(jid, password, &err) || !listener->waitFor("login:ok"))
            return nullptr;
        return session;
    }

    static inline platform::foundation::ScopedTemporaryHome* home_ = nullptr;
    static inline platform::dispatch::ScopedVirtualClock* clock_ = nullptr;
    static inline ChatStack* stack_ = nullptr;

    platform::dispatch::Queue events = platform::dispatch::Queue::serial("e2e.events");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<TLChatManager> chat;
};

}  // namespace chate2e
