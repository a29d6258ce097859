// The messaging login when the chat server does not answer: the devstack's Prosody is paused
// (SIGSTOP) across the login and resumed (SIGCONT) afterwards, with devpeer as the customer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "im/chat/TLPushManager.h"
#include "im/core/TLErrorCodes.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

// A customer whose agent in the seed is 100231.
constexpr const char* kCustomer = "fcwtl13813800100";
constexpr const char* kAgent = "100231";
constexpr const char* kOtherAgent = "100232";

// A push manager whose readiness, which a login asks after its store work and before the
// session, keeps the asker waiting (on the dispatch clock) while the test holds it.
class HoldingPushManager : public TLPushManager {
  public:
    bool isPushReady() const override {
        std::unique_lock l(mutex_);
        held_ = armed_;
        changed_.notify_all();
        platform::dispatch::clock().waitUntil(l, changed_, platform::dispatch::TimePoint::max(),
                                              [this] { return !armed_; });
        held_ = false;
        return false;
    }
    void hold() {
        std::lock_guard l(mutex_);
        armed_ = true;
    }
    bool waitUntilHeld() {
        std::unique_lock l(mutex_);
        changed_.wait(l, [this] { return held_; });
        return true;
    }
    void release() {
        std::lock_guard l(mutex_);
        armed_ = false;
        changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool armed_ = false;
    mutable bool held_ = false;
};

class LoginRetryTest : public ChatStackTest {
  protected:
    void TearDown() override {
        // A retry left by a failed test must not log the next one in.
        if (chat && !chat->isLoggedIn()) chat->_clearMemoryInfo();
        ChatStackTest::TearDown();
    }

    // Starts a login and moves the clock until it answers.
    TLErrorPtr loginMovingTheClock(const std::string& user, const std::string& password) {
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncLoginWithUsername(
            user, password,
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        EXPECT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
        auto values = done->snapshot();
        return values.empty() ? TLErrors::serverTimeout() : values.front();
    }
    TLErrorPtr logoffMovingTheClock() {
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncLogoffWithCompletion(
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        EXPECT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
        auto values = done->snapshot();
        return values.empty() ? TLErrors::serverTimeout() : values.front();
    }
    // Waits, with no bound, until the session has started the login; answers true.
    static bool sessionLoggingIn() {
        while (XMPPManager::sharedInstance().loginState() != XMPPLoginStateLoggingIn)
            std::this_thread::sleep_for(10ms);
        return true;
    }
};

// One session per log-in, each ended in order. The application asks two log-ins as it starts
// (its own, then the chat list's once told it is connected): the server sees one connection. A
// log-in of another agent replaces the session: the first connection ends in order (its closing
// tag and the secured connection's own end), never cut ("unexpected eof").
TEST_F(LoginRetryTest, ALoginAgainKeepsTheSessionAndAnotherAgentsEndsItInOrder) {
    const auto log = stack_->dir() / "prosody" / "prosody.log";
    auto logSince = [&](std::streamoff from) {
        std::ifstream in(log);
        in.seekg(from);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const auto start = static_cast<std::streamoff>(fs::exists(log) ? fs::file_size(log) : 0);
    ASSERT_EQ(loginMovingTheClock(kAgent, kAgentPassword), nullptr);
    ASSERT_EQ(loginMovingTheClock(kAgent, kAgentPassword), nullptr);
    EXPECT_EQ(count(logSince(start), "Authenticated as"), 1u) << logSince(start);

    ASSERT_EQ(loginMovingTheClock(kOtherAgent, kAgentPassword), nullptr);
    ASSERT_TRUE(advanceUntil(
        [&] {
            std::this_thread::sleep_for(20ms);
            // Either side may end it first: the server's close after reading the closing tag,
            // or its write of its own tag meeting the connection's secured end.
            const auto text = logSince(start);
            return count(text, "Client disconnected: closed") +
                       count(text, "Client disconnected: connection closed") >=
                   1;
        },
        20ms))
        << "the first connection did not end in order: " << logSince(start);
    const auto text = logSince(start);
    EXPECT_EQ(count(text, "Authenticated as"), 2u) << text;
    EXPECT_EQ(count(text, "unexpected eof"), 0u) << text;
}

TEST_F(LoginRetryTest, LoginFailedOnAPausedServerIsTriedAgainAndTheCustomersMessageArrives) {
    {
        PausedServer paused(stack_->prosody().pid());
        ASSERT_TRUE(paused.paused());
        auto error = loginMovingTheClock(kAgent, kAgentPassword);
        ASSERT_NE(error, nullptr);
        EXPECT_FALSE(chat->isLoggedIn());
        EXPECT_TRUE(chat->isLoginRetryPending());
    }
    // The customer writes while the agent is still out; the server keeps the message.
    DevPeer customer({"customer", "--as", kCustomer, "--to", kAgent}, *stack_);
    ASSERT_EQ(customer.exitStatus(), 0);
    EXPECT_FALSE(chat->isLoggedIn());

    // Nothing but time passes: the retry logs the agent in, tells the delegates so, and the
    // message comes (the server may hand it over before the login has settled).
    ASSERT_TRUE(advanceUntil([&] {
        return recorder->waitFor(
            [&] { return !recorder->received.empty() && recorder->logins == 1; }, 50ms);
    }));
    EXPECT_TRUE(chat->isLoggedIn());
    EXPECT_FALSE(chat->isLoginRetryPending());
    std::lock_guard l(recorder->mutex);
    EXPECT_EQ(recorder->received.front()->from(), kCustomer);
}

// The agent logs off while the server takes the login's connection and says nothing: the login
// ends with the log-off, and a login right after goes on, fails for now, is tried again by itself
// and brings the customer's message once the server answers.
TEST_F(LoginRetryTest, ALogoffEndsAnUnansweredLoginAndTheNextLoginIsTriedAgain) {
    PausedServer paused(stack_->prosody().pid());
    ASSERT_TRUE(paused.paused());
    auto first = std::make_shared<Latch<TLErrorPtr>>();
    chat->asyncLoginWithUsername(
        kAgent, kAgentPassword,
        [first](const std::optional<Json>&, const TLErrorPtr& e) { first->put(e); }, events);
    ASSERT_TRUE(sessionLoggingIn());
    EXPECT_EQ(logoffMovingTheClock(), nullptr);
    // Answered by the log-off, the server still saying nothing.
    ASSERT_TRUE(first->waitCount(1)) << "the login still waits for the server";
    ASSERT_NE(first->snapshot().front(), nullptr);
    EXPECT_EQ(first->snapshot().front()->signedErrorCode(),
              TLErrors::loginEnded()->signedErrorCode())
        << first->snapshot().front()->description();

    auto next = loginMovingTheClock(kAgent, kAgentPassword);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->errorCode(), TLErrorCode::kLoginInProgress) << next->description();
    ASSERT_TRUE(chat->isLoginRetryPending());
    paused.resume();
    DevPeer customer({"customer", "--as", kCustomer, "--to", kAgent}, *stack_);
    ASSERT_EQ(customer.exitStatus(), 0);
    ASSERT_TRUE(advanceUntil([&] {
        return recorder->waitFor(
            [&] { return !recorder->received.empty() && recorder->logins == 1; }, 50ms);
    }));
    EXPECT_TRUE(chat->isLoggedIn());
}

// A retry that found the login still wanted is on its way to the session (held in the work
// before it) when the agent logs off: after the log-off nobody logs in, though the server answers.
TEST_F(LoginRetryTest, ARetryOnItsWayToTheSessionWhenTheAgentLogsOffLetsNobodyIn) {
    {
        PausedServer paused(stack_->prosody().pid());
        ASSERT_NE(loginMovingTheClock(kAgent, kAgentPassword), nullptr);
        ASSERT_TRUE(chat->isLoginRetryPending());
    }
    auto holding = std::make_shared<HoldingPushManager>();
    chat->setPushManager(holding);
    holding->hold();
    chat->retryLoginNow();
    ASSERT_TRUE(holding->waitUntilHeld());
    auto logoff = std::make_shared<Latch<TLErrorPtr>>();
    chat->asyncLogoffWithCompletion(
        [logoff](const std::optional<Json>&, const TLErrorPtr& e) { logoff->put(e); }, events);
    // The session ends its side a moment of the dispatch clock after the log-off is asked.
    for (int i = 0; i < 10; ++i) (*clock_)->advance(100ms);
    holding->release();
    ASSERT_TRUE(advanceUntil([&] { return logoff->waitCount(1, 50ms); }));
    // Whatever the retry had left to do it has done by the time a login would be in.
    auto& session = XMPPManager::sharedInstance();
    for (int i = 0; i < 100 && session.loginState() == XMPPLoginStateIdle; ++i) {
        (*clock_)->advance(20ms);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(session.loginState(), XMPPLoginStateIdle);
    EXPECT_FALSE(session.isConnected());
    EXPECT_FALSE(chat->isLoggedIn());
    EXPECT_FALSE(chat->loginInfo());
    {
        std::lock_guard l(recorder->mutex);
        EXPECT_EQ(recorder->logins, 0);
    }
    chat->setPushManager(nullptr);
}

TEST_F(LoginRetryTest, NoRetryAfterALogoffOrARefusedPassword) {
    {
        PausedServer paused(stack_->prosody().pid());
        ASSERT_NE(loginMovingTheClock(kAgent, kAgentPassword), nullptr);
        ASSERT_TRUE(chat->isLoginRetryPending());
        // The log-off ends the retry, though the login never got in.
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncLogoffWithCompletion(
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        ASSERT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
        EXPECT_FALSE(chat->isLoginRetryPending());
    }
    // The server answers again, and the time of every pause passes: nobody logs in.
    (*clock_)->advance(2 * TLChatManager::kLoginRetryLongestDelay);
    (*clock_)->settle();
    EXPECT_FALSE(chat->isLoggedIn());
    EXPECT_EQ(XMPPManager::sharedInstance().loginState(), XMPPLoginStateIdle);

    // A wrong password is refused for good: nothing tries it again.
    auto refused = loginMovingTheClock(kAgent, "not-the-password");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->errorCode(), TLErrorCode::kAuthenticationFailed);
    EXPECT_FALSE(chat->isLoginRetryPending());
}

}  // namespace
}  // namespace chate2e
