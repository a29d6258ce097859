// The messaging login when the chat server does not answer: the devstack's Prosody is paused
// (SIGSTOP) across the login and resumed (SIGCONT) afterwards, with devpeer as the customer.
#include <gtest/gtest.h>

#include <csignal>

#include "im/core/TLErrorCodes.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

// A customer whose agent in the seed is 100231.
constexpr const char* kCustomer = "fcwtl13813800100";
constexpr const char* kAgent = "100231";

// Keeps the server paused while it lives.
class PausedServer {
  public:
    explicit PausedServer(pid_t pid) : pid_(pid) { paused_ = ::kill(pid_, SIGSTOP) == 0; }
    ~PausedServer() { resume(); }
    PausedServer(const PausedServer&) = delete;
    PausedServer& operator=(const PausedServer&) = delete;
    bool paused() const { return paused_; }
    void resume() {
        if (paused_) ::kill(pid_, SIGCONT);
        paused_ = false;
    }

  private:
    pid_t pid_;
    bool paused_ = false;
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
};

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
