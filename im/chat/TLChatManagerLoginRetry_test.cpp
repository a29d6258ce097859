// The log-in tried again: which failures are, after how long, and what ends the retrying;
// the stored list and groups shown meanwhile.
#include <condition_variable>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "im/chat/TLChatManagerLoginTestSupport.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "tests/support/http/TestHttpServer.h"

using namespace chattest;
using namespace std::chrono_literals;

namespace {

// A login that fails for a reason that can pass is tried again by itself.
class LoginRetryTest : public LoginTest {
  public:
    void failLogins(uint64_t code) {
        std::lock_guard lock(session_->mutex);
        session_->loginResult = TLError::errorWithCode(code, std::string("down"));
    }
    void acceptLogins() {
        std::lock_guard lock(session_->mutex);
        session_->loginResult = nullptr;
    }
    // A login of "me" that fails with 1003 and leaves a retry pending.
    void failedLogin() {
        failLogins(1003);
        TLErrorPtr error;
        ASSERT_FALSE(allowedOnMain(manager_)->loginWithUsername("me", "secret", &error));
        ASSERT_TRUE(error);
        settle();
        ASSERT_TRUE(manager_->isLoginRetryPending());
    }
    // Does `act`, moves the clock by `d` and tells how many session logins started meanwhile.
    size_t loginsAfter(const std::function<void()>& act, std::chrono::seconds d = 0s) {
        size_t before = session_->loginCount();
        act();
        advance(d);
        settle();
        return session_->loginCount() - before;
    }
    size_t loginsWithin(std::chrono::seconds d) {
        return loginsAfter([] {}, d);
    }
};

TEST_F(LoginRetryTest, PausesGrowUntilALoginGetsInWhichTheDelegatesHear) {
    failedLogin();
    // 2, 4, 8 … seconds, never longer than a minute.
    for (int seconds : {2, 4, 8, 16, 32, 60, 60}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(loginsWithin(std::chrono::seconds(seconds) - 1s), 0u);
        EXPECT_EQ(loginsWithin(1s), 1u);
        EXPECT_TRUE(manager_->isLoginRetryPending());
    }
    EXPECT_EQ(recorder_->count("login"), 0u);  // a failed retry is no news
    acceptLogins();
    EXPECT_EQ(loginsWithin(60s), 1u);
    EXPECT_TRUE(manager_->isLoggedIn());
    EXPECT_FALSE(manager_->isLoginRetryPending());
    ASSERT_EQ(recorder_->count("login"), 1u);
    EXPECT_EQ(recorder_->loginErrors[0], nullptr);
    EXPECT_EQ(loginsWithin(600s), 0u);
}

// The stored chats are listed, with their unread counts, as soon as the log-in knows the account,
// however the chat server answers; the log-ins after (the retry that gets in, another after a
// lost connection) keep those very conversations, into which what arrives goes. A cleared
// session reads the list anew at its next log-in.
TEST_F(LoginRetryTest, TheStoredListComesBeforeTheServerAndStaysThroughLogins) {
    auto store = TLDBManager::sharedInstance();
    TLMessageList earlier;
    for (int i = 0; i < 3; ++i) {
        auto m = textTo("me", "earlier " + std::to_string(i));
        m->setFrom("bob");
        m->setMessageId("earlier-" + std::to_string(i));
        m->setTimestamp(500 + i);
        m->setIsRead(i == 0);
        earlier.push_back(m);
    }
    ASSERT_EQ(allowedOnMain(store)->saveMessages(earlier, "me"), 3);
    auto stored = TLConversation::create();
    stored->setInternal(TLConversationInternal::initWithChatter("bob", false));
    ASSERT_TRUE(allowedOnMain(store)->saveConversation(stored, "me"));

    failedLogin();
    auto listed = manager_->conversations();
    ASSERT_EQ(listed.size(), 1u);
    const auto bob = listed[0];
    EXPECT_EQ(bob->chatter(), "bob");
    EXPECT_EQ(bob->unreadMessagesCount(), 2u);
    EXPECT_EQ(manager_->totalUnreadMessagesCount(), 2u);

    acceptLogins();
    EXPECT_EQ(loginsWithin(2s), 1u);
    ASSERT_TRUE(manager_->isLoggedIn());
    receive(incoming("bob", "new-1"));
    TLErrorPtr error;
    ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername("me", "secret", &error));
    settle();
    EXPECT_EQ(manager_->conversations(), TLConversationList{bob});
    EXPECT_EQ(bob->unreadMessagesCount(), 3u);
    EXPECT_EQ(manager_->totalUnreadMessagesCount(), 3u);

    allowedOnMain(manager_)->_clearMemoryInfo();
    EXPECT_TRUE(manager_->conversations().empty());
    ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername("me", "secret", &error));
    ASSERT_EQ(manager_->conversations().size(), 1u);
    EXPECT_NE(manager_->conversations()[0], bob);
    EXPECT_EQ(manager_->conversations()[0]->unreadMessagesCount(), 3u);
}

// Log-ins that get in or fail, each meeting a clearing of the session's memory (a log-off's, the
// application's end) at a random point on another thread, and messages received in between: a
// log-in after them lists every stored chat once with the store's unread count, and the one after
// keeps those conversations. A failure names its seed; HB_LOGIN_SEED replays one.
TEST_F(LoginRetryTest, LoginsMeetingClearedSessionsListTheStoreOnce) {
    auto run = [&](uint64_t seed) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay: HB_LOGIN_SEED=" + std::to_string(seed) + ")");
        TearDown();
        SetUp();
        std::mt19937_64 rng(seed);
        auto store = TLDBManager::sharedInstance();
        const std::vector<std::string> chatters = {"bob", "carol", "dave"};
        for (const char* chatter : {"bob", "carol"}) {
            auto c = TLConversation::create();
            c->setInternal(TLConversationInternal::initWithChatter(chatter, false));
            ASSERT_TRUE(allowedOnMain(store)->saveConversation(c, "me"));
        }
        for (int step = 0; step < 12; ++step) {
            if (rng() % 3 == 0) {
                receive(incoming(chatters[rng() % chatters.size()],
                                 "m" + std::to_string(seed) + "-" + std::to_string(step)));
                continue;
            }
            if (rng() % 2) {
                acceptLogins();
            } else {
                failLogins(1003);
            }
            const bool clear = rng() % 2;
            const uint64_t yields = rng() % 20000;
            std::thread login([&] {
                TLErrorPtr error;
                allowedOnMain(manager_)->loginWithUsername("me", "secret", &error);
            });
            if (clear) {
                for (uint64_t i = 0; i < yields; ++i) std::this_thread::yield();
                allowedOnMain(manager_)->_clearMemoryInfo();
            }
            login.join();
            settle();
        }
        acceptLogins();
        TLErrorPtr error;
        ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername("me", "secret", &error));
        settle();
        auto stored = allowedOnMain(store)->loadAllConversationsForAccount("me");
        ASSERT_TRUE(stored);
        std::multiset<std::string> expected, listed;
        for (const auto& c : *stored) expected.insert(c->chatter());
        const auto list = manager_->conversations();
        for (const auto& c : list) {
            listed.insert(c->chatter());
            EXPECT_EQ(c->unreadMessagesCount(),
                      allowedOnMain(store)->unreadMessagesCountForConversation(c->chatter(), "me"))
                << c->chatter();
        }
        EXPECT_EQ(listed, expected);
        ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername("me", "secret", &error));
        EXPECT_EQ(manager_->conversations(), list);
    };
    if (const char* seed = std::getenv("HB_LOGIN_SEED")) {
        run(std::strtoull(seed, nullptr, 10));
        return;
    }
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        run(seed);
        if (HasFailure()) return;
    }
}

TEST_F(LoginRetryTest, TheNetworkBackOrTheAgentsAskTriesAtOnceAndOnlyWhileARetryIsPending) {
    auto networkBack = [&] {
        manager_->didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
    };
    auto asked = [&] { manager_->retryLoginNow(); };
    // Nothing pending: neither starts a login.
    EXPECT_EQ(loginsAfter(networkBack), 0u);
    EXPECT_EQ(loginsAfter(asked), 0u);

    failedLogin();
    EXPECT_EQ(loginsAfter(networkBack), 1u);
    // Losing the network or switching it is no reason to try now.
    EXPECT_EQ(loginsAfter([&] {
                  manager_->didConnectionChanged(TLConnectionTypeNone, TLConnectionTypeWIFI);
                  manager_->didConnectionChanged(TLConnectionTypeWWAN, TLConnectionTypeWIFI);
              }),
              0u);
    // Asked while the timer waits: the timer's own turn is then void.
    acceptLogins();
    EXPECT_EQ(loginsAfter(asked), 1u);
    EXPECT_TRUE(manager_->isLoggedIn());
    EXPECT_EQ(loginsWithin(600s), 0u);
}

TEST_F(LoginRetryTest, ALogoffARefusalOrTheMemorysClearingEndsIt) {
    const std::vector<std::pair<const char*, std::function<void(LoginRetryTest&)>>> endings = {
        {"log-off",
         [](LoginRetryTest& t) {
             std::optional<TLErrorPtr> done;
             t.manager_->asyncLogoffWithCompletion(
                 [&done](const std::optional<Json>&, const TLErrorPtr& e) { done = e; },
                 std::nullopt);
             for (int i = 0; i < 10 && !done; ++i) {
                 t.advance(100ms);
                 t.settle();
                 platform::dispatch::drainMainQueue();
             }
             ASSERT_TRUE(done);
         }},
        {"refused password",
         [](LoginRetryTest& t) {
             t.failLogins(TLErrorCode::kAuthenticationFailed);
             EXPECT_EQ(t.loginsWithin(2s), 1u);
         }},
        {"memory cleared (the application ends)",
         [](LoginRetryTest& t) { allowedOnMain(t.manager_)->_clearMemoryInfo(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        failedLogin();
        end(*this);
        EXPECT_FALSE(manager_->isLoginRetryPending());
        acceptLogins();
        EXPECT_EQ(loginsAfter(
                      [&] {
                          manager_->retryLoginNow();
                          manager_->didConnectionChanged(TLConnectionTypeWIFI,
                                                         TLConnectionTypeNone);
                      },
                      600s),
                  0u);
        EXPECT_FALSE(manager_->isLoggedIn());
    }
}

// Which failures are tried again, and after how long: a failure of the session or of the token
// service that can pass (no answer, a fault of the service), by the doubling pause; with automatic
// login every session failure but a refused account, by 10n + 5 seconds. A refused token request
// and a refused account never.
TEST_F(LoginRetryTest, WhichFailuresAreTriedAgainAndAfterHowLong) {
    struct Case {
        const char* name;
        bool autoLogin;
        std::function<void(LoginRetryTest&)> fail;
        std::optional<std::chrono::seconds> firstRetry;
    };
    auto session = [](uint64_t code) { return [code](LoginRetryTest& t) { t.failLogins(code); }; };
    auto token = [](int64_t status) {
        return [status](LoginRetryTest& t) {
            std::lock_guard lock(t.mutex_);
            t.tokenError_ = TLError::errorWithCode(status, std::string("token"));
        };
    };
    const std::vector<Case> cases = {
        {"no answer", false, session(1003), 2s},
        {"server fault", false, session(1004), 2s},
        {"refused account", false, session(1005), std::nullopt},
        {"other session fault", false, session(static_cast<uint64_t>(int64_t{-1})), std::nullopt},
        {"token unanswered", false, token(0), 2s},
        {"token service fault", false, token(503), 2s},
        {"token refused", false, token(401), std::nullopt},
        {"token address refused", false, token(-1), std::nullopt},
        {"automatic: token unanswered", true, token(0), 5s},
        {"automatic: no answer", true, session(1003), 5s},
        {"automatic: other session fault", true, session(static_cast<uint64_t>(int64_t{-1})), 5s},
        {"automatic: refused account", true, session(1005), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string password = "secret";
        if (c.autoLogin) {
            // Kept with the session's settings, which a login reads back; a log-in with the same
            // password would be the session's own.
            login();
            allowedOnMain(manager_)->setIsAutoLoginEnabled(true);
            password = "changed";
        }
        c.fail(*this);
        TLErrorPtr error;
        ASSERT_FALSE(allowedOnMain(manager_)->loginWithUsername("me", password, &error));
        settle();
        EXPECT_EQ(manager_->isLoginRetryPending(), c.firstRetry.has_value());
        // An attempt asks the token service (when no token is stored) or the session.
        auto tokens = [&] {
            std::lock_guard lock(mutex_);
            return static_cast<size_t>(tokenRequests_);
        };
        auto attemptsWithin = [&](std::chrono::seconds d) {
            const size_t before = tokens();
            return loginsWithin(d) + tokens() - before;
        };
        if (c.firstRetry) {
            EXPECT_EQ(attemptsWithin(*c.firstRetry - 1s), 0u);
            EXPECT_EQ(attemptsWithin(1s), 1u);
        } else {
            EXPECT_EQ(attemptsWithin(600s), 0u);
        }
    }
}

TEST_F(LoginRetryTest, AutomaticLoginGivesUpAfterSixteenRetriesWith1011) {
    login();
    allowedOnMain(manager_)->setIsAutoLoginEnabled(true);
    failLogins(1003);
    TLErrorPtr error;
    // Another password: no log-in of the session's own.
    ASSERT_FALSE(allowedOnMain(manager_)->loginWithUsername("me", "changed", &error));
    settle();
    for (int n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        const auto delay = std::chrono::seconds(10 * n + 5);
        EXPECT_EQ(loginsWithin(delay - 1s), 0u);
        EXPECT_EQ(loginsWithin(1s), 1u);
    }
    settle();
    ASSERT_EQ(recorder_->count("login"), 1u);
    ASSERT_EQ(recorder_->loginErrors.size(), 1u);
    EXPECT_EQ(recorder_->loginErrors[0]->errorCode(), 1011u);
    EXPECT_EQ(recorder_->loginErrors[0]->description(), "max retry count exceeded.");
    EXPECT_EQ(manager_->retryLoginCount(), 0);
    EXPECT_FALSE(manager_->isLoginRetryPending());
    EXPECT_EQ(loginsWithin(600s), 0u);
}

// The agent logs off while the session says nothing to a login: the login ends then, its wait
// included, and a login asked right after goes on, and is tried again as any other.
TEST_F(LoginRetryTest, ALogoffEndsALoginUnderWayAtOnceAndTheNextLoginIsTriedAsAnyOther) {
    session_->loginReports = false;
    std::optional<TLErrorPtr> first;
    std::thread t([&] {
        TLErrorPtr error;
        allowedOnMain(manager_)->loginWithUsername("me", "secret", &error);
        first = error;
    });
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    std::optional<TLErrorPtr> logoff;
    manager_->asyncLogoffWithCompletion(
        [&](const std::optional<Json>&, const TLErrorPtr& e) { logoff = e; }, std::nullopt);
    advance(100ms);  // the session confirms the log-off
    settle();
    platform::dispatch::drainMainQueue();
    t.join();
    ASSERT_TRUE(first && *first);
    EXPECT_NE((*first)->errorCode(), 1004u) << "the login waited for its time-out";
    ASSERT_TRUE(logoff);
    EXPECT_FALSE(*logoff);

    session_->loginReports = true;
    failLogins(1003);
    TLErrorPtr error;
    EXPECT_FALSE(allowedOnMain(manager_)->loginWithUsername("me", "secret", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 1003u);
    settle();
    EXPECT_TRUE(manager_->isLoginRetryPending());
    acceptLogins();
    EXPECT_EQ(loginsWithin(2s), 1u);
    EXPECT_TRUE(manager_->isLoggedIn());
    EXPECT_EQ(recorder_->count("login"), 1u);
}

// A token service that takes the request and says nothing: the account's stored chats, their
// counts and its stored groups show while the request waits, and the delegates hear of the wait
// after a few seconds. The agent's asks meanwhile (the list pulled down, the wheel's notches) give
// up nothing: the request goes on and the log-in still waits for it. At its deadline the request
// fails the attempt for now, its first failure, and the back-off's first step asks again. Once the
// service answers, the log-in gets in.
TEST_F(LoginRetryTest, AnUnansweredTokenRequestShowsTheStoreAndIsTriedAgain) {
    TLMessageList earlier;
    for (int i = 0; i < 2; ++i) {
        auto m = textTo(kMe, "earlier " + std::to_string(i));
        m->setFrom("bob");
        m->setMessageId("earlier-" + std::to_string(i));
        earlier.push_back(m);
    }
    ASSERT_EQ(ownStore()->saveMessages(earlier, kMe), 2);
    auto bob = TLConversation::create();
    bob->setInternal(TLConversationInternal::initWithChatter("bob", false));
    ASSERT_TRUE(ownStore()->saveConversation(bob, kMe));
    auto group = TLGroup::initWithGroupId("1797418644615");
    group->internal()->setGroupSubject("罗湖看房");
    ASSERT_EQ(ownStore()->saveGroups({group}, kMe), 1);
    {
        std::lock_guard lock(mutex_);
        tokenHeld_ = true;
    }
    auto requestsAsked = [&](int n, std::chrono::seconds guard = 10s) {
        std::unique_lock lock(mutex_);
        return tokenChanged_.wait_for(lock, guard, [&] { return tokenRequests_ == n; });
    };
    auto requests = [&] {
        std::lock_guard lock(mutex_);
        return tokenRequests_;
    };

    std::optional<TLErrorPtr> answered;
    std::atomic<bool> done{false};
    std::thread t([&] {
        TLErrorPtr error;
        allowedOnMain(manager_)->loginWithUsername(kMe, "secret", &error);
        answered = error;
        done = true;
    });
    // A check that fails ends the log-in (and its request) before the test goes.
    std::shared_ptr<void> ended(nullptr, [&](void*) {
        if (!t.joinable()) return;
        allowedOnMain(manager_)->_clearMemoryInfo();
        t.join();
    });
    ASSERT_TRUE(requestsAsked(1));
    settle();
    auto listed = manager_->conversations();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->unreadMessagesCount(), 2u);
    auto groups = manager_->groupList();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->groupSubject(), "罗湖看房");

    advance(TLChatManager::kLoginUnansweredNotice - 1s);
    EXPECT_EQ(recorder_->count("unanswered"), 0u);
    advance(1s);
    EXPECT_EQ(recorder_->count("unanswered"), 1u);
    // The agent asks five times meanwhile: the request under way goes on.
    for (int ask = 0; ask < 5; ++ask) {
        manager_->retryLoginNow();
        settle();
    }
    EXPECT_EQ(requests(), 1) << "an ask gave up the token request under way";
    EXPECT_FALSE(done) << "an ask ended the log-in under way";
    EXPECT_EQ(manager_->retryLoginCount(), 0);
    EXPECT_EQ(manager_->conversations(), listed);
    EXPECT_EQ(manager_->groupList(), groups);

    // Unanswered by its deadline, it fails for now; the back-off's first step asks again.
    advance(TLChatManager::kTokenRequestDeadline - TLChatManager::kLoginUnansweredNotice);
    t.join();
    ASSERT_TRUE(answered && *answered);
    EXPECT_EQ((*answered)->errorCode(), 1003u);
    EXPECT_TRUE(manager_->isLoginRetryPending());
    EXPECT_EQ(manager_->retryLoginCount(), 1);
    advance(TLChatManager::kLoginRetryFirstDelay - 1s);
    EXPECT_FALSE(requestsAsked(2, 0s));
    advance(1s);
    ASSERT_TRUE(requestsAsked(2));
    {
        std::lock_guard lock(mutex_);
        tokenHeld_ = false;
        tokenChanged_.notify_all();
    }
    settle();
    EXPECT_TRUE(manager_->isLoggedIn());
    EXPECT_EQ(session_->loginCount(), 1u);
    EXPECT_EQ(manager_->conversations(), listed);
}

// The real token request against a service at fault (503): each attempt sends it once, the
// back-off being its resend.
class TokenServiceAtFaultTest : public LoginRetryTest {
  public:
    void adjust(TLChatManager::Environment& env) override { env.updateToken = nullptr; }
    void SetUp() override {
        LoginRetryTest::SetUp();
        server_.post("/org/app/token", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content("{}", "application/json");
        });
        server_.start();
        TLSDKInfoCenter::sharedInstance().configInfo()->setApi(
            "127.0.0.1:" + std::to_string(server_.port()));
    }
    testsupport::TestHttpServer server_;
};

TEST_F(TokenServiceAtFaultTest, EachAttemptSendsOneTokenRequest) {
    TLErrorPtr error;
    ASSERT_FALSE(allowedOnMain(manager_)->loginWithUsername(kMe, "secret", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 1003u);
    EXPECT_EQ(server_.requestCount(), 1u);
    settle();
    ASSERT_TRUE(manager_->isLoginRetryPending());
    // The back-off's attempt: its one request answered, it waits to be tried again.
    advance(TLChatManager::kLoginRetryFirstDelay);
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        settle();
        return server_.requestCount() >= 2 && manager_->isLoginRetryPending();
    }));
    EXPECT_EQ(server_.requestCount(), 2u);
    EXPECT_EQ(session_->loginCount(), 0u);
}

// A login held between its start and the session (here in the push manager's store work) when
// the agent logs off: nothing of it reaches the session or the store after the log-off.
class HeldLoginTest : public LoginRetryTest {
  public:
    // Holds the login's steps in the push service, on the dispatch clock, while armed.
    struct HoldingPush : FakePush {
        std::mutex holdLock;
        std::condition_variable holdChanged;
        bool armed = false;
        bool held = false;
        void loadIgnoredGroupIdsForAccount(const std::string&) override {
            std::unique_lock lock(holdLock);
            held = armed;
            holdChanged.notify_all();
            platform::dispatch::clock().waitUntil(
                lock, holdChanged, platform::dispatch::TimePoint::max(), [this] { return !armed; });
            held = false;
        }
        void release() {
            std::lock_guard lock(holdLock);
            armed = false;
            holdChanged.notify_all();
        }
    };
    void adjust(TLChatManager::Environment& env) override {
        holding_ = std::make_shared<HoldingPush>();
        push_ = holding_;
        env.push = holding_;
    }
    std::shared_ptr<HoldingPush> holding_;
};

TEST_F(HeldLoginTest, ALogoffWhileARetryIsHeldLetsNothingLogIn) {
    failedLogin();
    acceptLogins();
    {
        std::lock_guard lock(holding_->holdLock);
        holding_->armed = true;
    }
    const size_t logins = session_->loginCount();
    manager_->retryLoginNow();
    {
        std::unique_lock lock(holding_->holdLock);
        ASSERT_TRUE(holding_->holdChanged.wait_for(lock, 10s, [&] { return holding_->held; }));
    }
    std::optional<TLErrorPtr> logoff;
    manager_->asyncLogoffWithCompletion(
        [&](const std::optional<Json>&, const TLErrorPtr& e) { logoff = e; }, std::nullopt);
    advance(100ms);  // the session confirms the log-off
    settle();
    holding_->release();
    for (int i = 0; i < 10 && !logoff; ++i) {
        advance(100ms);
        settle();
        platform::dispatch::drainMainQueue();
    }
    ASSERT_TRUE(logoff);
    EXPECT_EQ(loginsWithin(600s), 0u);
    EXPECT_EQ(session_->loginCount(), logins);
    EXPECT_FALSE(manager_->isLoggedIn());
    EXPECT_FALSE(manager_->loginInfo());
    EXPECT_FALSE(storedLoginInfo());
    EXPECT_EQ(recorder_->count("login"), 0u);
}

}  // namespace
