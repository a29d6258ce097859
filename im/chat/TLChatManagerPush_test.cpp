#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "im/Utility/network/HttpUtils/HttpUtils.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/chat/TLPushManager.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

using chattest::allowedOnMain;
using chattest::Json;
using platform::dispatch::runMainQueueUntil;

// The push options of the chat manager against a scripted user record, through the push
// service the chat manager makes itself. A reply waits while `hold` is set; the first
// `unauthorized` requests are refused as with an expired token.
class ChatManagerPushTest : public chattest::ChatManagerTest {
  protected:
    void adjust(TLChatManager::Environment& env) override { env.push = nullptr; }
    void SetUp() override {
        ChatManagerTest::SetUp();
        server.put("/org/app/users/me", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::unique_lock lock(holdMutex);
                ++arrived;
                holdChanged.notify_all();
                // The test lets the reply go (its tear-down at the latest).
                holdChanged.wait(lock, [this] { return !hold; });
            }
            res.status = unauthorized.fetch_sub(1) > 0 ? 401 : status.load();
            res.set_content(
                Json{{"entities", Json::array({Json{{"notification_display_style", 1},
                                                    {"notification_no_disturbing", true},
                                                    {"notification_no_disturbing_start", 0},
                                                    {"notification_no_disturbing_end", 24},
                                                    {"notification_ignore_g1", true}}})},
                     {"error", "refused"}}
                    .dump(),
                "application/json");
        });
        server.post("/org/app/token", [this](const httplib::Request&, httplib::Response& res) {
            ++tokenRequests;
            res.set_content(Json{{"access_token", "fresh"}}.dump(), "application/json");
        });
        server.start();
        TLSDKInfoCenter::sharedInstance().configInfo()->setApi("127.0.0.1:" +
                                                               std::to_string(server.port()));
        setAccount();
        TLSDKInfoCenter::sharedInstance().loginInfo().set("token", "tok");
        push = std::make_shared<TLPushManager>();
        manager_->setPushManager(push);
    }
    void TearDown() override {
        release();
        ChatManagerTest::TearDown();
        server.stop();
    }
    void release() {
        std::lock_guard lock(holdMutex);
        hold = false;
        holdChanged.notify_all();
    }
    // Until `n` requests reached the user's record, with no bound; answers true.
    bool arrivedAt(int n) {
        std::unique_lock lock(holdMutex);
        holdChanged.wait(lock, [&] { return arrived >= n; });
        return true;
    }
    // Until the push manager's queue has run what was asked before.
    bool pushQueueDone() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        push->queue().async([done] { done->store(true); });
        return runMainQueueUntil([&] { return done->load(); });
    }
    std::vector<Json> bodies() const {
        std::vector<Json> out;
        for (const auto& r : server.requests())
            if (r.path == "/org/app/users/me") out.push_back(Json::parse(r.body));
        return out;
    }

    testsupport::TestHttpServer server;
    std::shared_ptr<TLPushManager> push;
    std::atomic<int> status{200};
    std::atomic<int> unauthorized{0};
    std::atomic<int> tokenRequests{0};
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool hold = false;  // under holdMutex
    int arrived = 0;    // under holdMutex
};

TEST_F(ChatManagerPushTest, ListensToThePushManagerOnTheMainQueueWhileRegistered) {
    using platform::dispatch::Queue;
    const std::vector<Queue> onMain{Queue::main()};
    EXPECT_EQ(push->queuesOf(manager_.get()), onMain);
    manager_->unregisterNotifications();
    EXPECT_TRUE(push->queuesOf(manager_.get()).empty());
    // Registering again (twice) leaves one registration.
    manager_->registerNotifications();
    manager_->registerNotifications();
    EXPECT_EQ(push->queuesOf(manager_.get()), onMain);
}

TEST_F(ChatManagerPushTest, UpdatesAnswerThePushManagersLiveOptions) {
    auto mine = std::make_shared<TLPushNotificationOptions>();
    mine->noDisturbing = true;
    TLErrorPtr error;
    auto result = allowedOnMain(manager_)->updatePushOptions(mine, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(result, manager_->pushNotificationOptions());
    EXPECT_NE(result, mine);
    EXPECT_EQ(result->displayStyle, 1);
    EXPECT_EQ(result->noDisturbingEndH, 24u);

    EXPECT_FALSE(manager_->updatePushOptions(nullptr, &error) && !error);
    EXPECT_EQ(error->errorCode(), 1031u);

    status = 401;
    EXPECT_FALSE(allowedOnMain(manager_)->updatePushOptions(mine, &error));
    EXPECT_EQ(error->signedErrorCode(), 401);
}

TEST_F(ChatManagerPushTest, CompletionFormSendsOffTheCallersThreadAndAnswersOnMain) {
    hold = true;
    bool called = false;
    manager_->asyncUpdatePushOptions(
        std::make_shared<TLPushNotificationOptions>(),
        [&](const TLChatManager::PushOptionsPtr& o, const TLErrorPtr& e) {
            EXPECT_TRUE(platform::dispatch::isMainThread());
            EXPECT_TRUE(o);
            EXPECT_FALSE(e);
            called = true;
        },
        std::nullopt);
    // The call returned while the service holds the request.
    ASSERT_TRUE(arrivedAt(1));
    release();
    EXPECT_TRUE(runMainQueueUntil([&] { return called; }));

    // Without a completion the request still goes.
    manager_->asyncUpdatePushOptions(std::make_shared<TLPushNotificationOptions>(), nullptr,
                                     std::nullopt);
    EXPECT_TRUE(arrivedAt(2));
}

// The application names the agent at each log-in, on the main thread; the push service may take
// its time, and may first refuse the token (refreshing it reads and writes the store).
TEST_F(ChatManagerPushTest, TheNicknameOfALogInGoesOutWithoutTheCallerWaiting) {
    login();
    unauthorized = 2;  // the REST client refreshes once; the push manager once more
    hold = true;
    manager_->settings().setNickname("agent-7");
    ASSERT_TRUE(arrivedAt(1));
    EXPECT_EQ(manager_->settings().nickname(), std::nullopt);
    release();
    ASSERT_TRUE(runMainQueueUntil([&] { return manager_->settings().nickname() == "agent-7"; }));
    ASSERT_EQ(bodies().size(), 3u);
    EXPECT_EQ(bodies().back().value("nickname", ""), "agent-7");
    EXPECT_EQ(tokenRequests.load(), 2);
}

// A nickname asked within a session goes out only while that session lasts: the request under
// way stops as it ends, one still waiting its turn never goes.
TEST_F(ChatManagerPushTest, ANicknameEndsWithTheSessionThatAskedIt) {
    login();
    hold = true;
    manager_->settings().setNickname("first");
    ASSERT_TRUE(arrivedAt(1));
    manager_->settings().setNickname("second");
    session_->endSession();
    // Done while the service still holds the first request.
    EXPECT_TRUE(pushQueueDone());
    release();
    EXPECT_EQ(manager_->settings().nickname(), std::nullopt);
    ASSERT_EQ(bodies().size(), 1u);
    EXPECT_EQ(bodies()[0].value("nickname", ""), "first");

    // The push settings asked after it ended are refused without a request.
    TLErrorPtr answer;
    manager_->asyncUpdatePushOptions(
        std::make_shared<TLPushNotificationOptions>(),
        [&](const TLChatManager::PushOptionsPtr&, const TLErrorPtr& e) { answer = e; },
        std::nullopt);
    ASSERT_TRUE(runMainQueueUntil([&] { return answer != nullptr; }));
    EXPECT_EQ(answer->signedErrorCode(), TLErrors::loginEnded()->signedErrorCode());
    EXPECT_EQ(bodies().size(), 1u);
}

// Where a test stands in for the network, a main-thread exchange fails it all the same.
TEST_F(ChatManagerPushTest, AStandInOfTheServiceIsCheckedAsTheServiceWouldBe) {
    HttpUtils::setTransportForTesting([](const platform::net::HttpRequest&) {
        platform::net::HttpResponse answer;
        answer.status = 200;
        answer.body = "{}";
        return answer;
    });
    TLErrorPtr error;
    EXPECT_NONFATAL_FAILURE(
        manager_->updatePushOptions(std::make_shared<TLPushNotificationOptions>(), &error),
        "the main thread waits on the network: a synchronous HTTP exchange");
    HttpUtils::setTransportForTesting(nullptr);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ChatManagerPushTest, IgnoredGroupsComeBackAsACopy) {
    std::optional<std::vector<std::string>> got;
    bool done = false;
    manager_->asyncIgnoreGroupPushNotification(
        "g1", true,
        [&](const std::optional<std::vector<std::string>>& list, const TLErrorPtr&) {
            got = list;
            done = true;
        },
        std::nullopt);
    ASSERT_TRUE(runMainQueueUntil([&] { return done; }));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<std::string>{"g1"});
    auto copy = manager_->ignoredGroupList();
    copy.push_back("g2");
    EXPECT_EQ(manager_->ignoredGroupList(), std::vector<std::string>{"g1"});
}

// ---- seeded: the push record's changes, with sessions ending among them ----------------------

// The window's nicknames and push settings, and sessions ending and beginning, in an order the
// seed decides, on the seeded scheduler of tests; a stand-in of the service answers on the push
// manager's queue, and an event may also land between its answer and what the answer changes.
class PushInterleavings : public ChatManagerPushTest {
  protected:
    static constexpr int kEvents = 24;
    static constexpr int kFreshSeeds = 8;
    struct Asked {
        std::string name;  // the nickname sent, which names the request
        bool nickname;     // the chat manager's nickname, or the push settings
        std::shared_ptr<platform::dispatch::Scope> session;
        int answers = 0;    // the settings' completions
        TLErrorPtr answer;  // the last one's error
        bool sent = false;
        bool sentInSession = false;  // its session had not ended when it went out
    };

    void SetUp() override {
        ChatManagerPushTest::SetUp();
        HttpUtils::setTransportForTesting([this](const platform::net::HttpRequest& request) {
            const Json body = Json::parse(request.body.bytes, nullptr, false);
            const std::string name = body.is_object() ? body.value("nickname", "") : "";
            {
                std::lock_guard lock(mutex);
                for (auto& a : asked) {
                    if (a.name != name) continue;
                    a.sent = true;
                    a.sentInSession = a.session->isOpen();
                }
                sentOrder.push_back(name);
            }
            platform::dispatch::schedulingPoint("test.push.answered");
            platform::net::HttpResponse answer;
            answer.status = 200;
            answer.body = Json{{"entities", Json::array({Json{{"nickname", name}}})}}.dump();
            return answer;
        });
    }
    void TearDown() override {
        HttpUtils::setTransportForTesting(nullptr);
        ChatManagerPushTest::TearDown();
    }

    void event(std::mt19937_64& random) {
        const auto kind = random() % 5;
        if (kind == 4) {
            if (session_->sessionScope()->isOpen()) {
                session_->endSession();
            } else {
                session_->beginSession();
            }
            return;
        }
        const bool nickname = kind < 2;
        const std::string name = (nickname ? "n" : "o") + std::to_string(++named);
        size_t index = 0;
        {
            std::lock_guard lock(mutex);
            index = asked.size();
            asked.push_back({name, nickname, session_->sessionScope()});
        }
        if (nickname) return manager_->settings().setNickname(name);
        auto options = std::make_shared<TLPushNotificationOptions>();
        options->nickname = name;
        manager_->asyncUpdatePushOptions(
            options,
            [this, index](const TLChatManager::PushOptionsPtr&, const TLErrorPtr& error) {
                std::lock_guard lock(mutex);
                ++asked[index].answers;
                asked[index].answer = error;
            },
            std::nullopt);
    }

    void runSequence(uint64_t seed) {
        {
            std::lock_guard lock(mutex);
            asked.clear();
            sentOrder.clear();
        }
        const auto nicknameBefore = manager_->settings().nickname();
        std::mt19937_64 random(seed);
        platform::dispatch::testing::Scheduler scheduler(**clock_, {.seed = seed});
        scheduler.run(kEvents, [&](int) { event(random); });
        EXPECT_FALSE(scheduler.failed()) << scheduler.report();

        std::lock_guard lock(mutex);
        std::vector<std::string> sentAsked;  // what went out, in the order asked
        std::optional<std::string> lastNickname = nicknameBefore;
        for (const auto& a : asked) {
            SCOPED_TRACE(a.name);
            // Out only within its session; kept back only by its session's end.
            EXPECT_EQ(a.sent, a.sentInSession);
            EXPECT_TRUE(a.sent || !a.session->isOpen());
            if (!a.nickname) {
                EXPECT_EQ(a.answers, 1);
                EXPECT_EQ(a.answer == nullptr, a.sent);
            }
            if (!a.sent) continue;
            sentAsked.push_back(a.name);
            if (a.nickname) lastNickname = a.name;
        }
        EXPECT_EQ(sentOrder, sentAsked);
        EXPECT_EQ(manager_->settings().nickname(), lastNickname);
        if (!sentOrder.empty()) {
            EXPECT_EQ(manager_->pushNotificationOptions()->nickname, sentOrder.back());
        }
    }

    std::mutex mutex;
    std::vector<Asked> asked;            // under mutex
    std::vector<std::string> sentOrder;  // under mutex
    int named = 0;
};

TEST_F(PushInterleavings, ChangesGoOutInTheOrderAskedAndOnlyWithinTheirSession) {
    login();
    const auto seeds =
        platform::dispatch::testing::runSeeds({}, kFreshSeeds, "HB_PUSH_SEED", "HB_PUSH_SEQUENCES");
    for (const uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay: HB_PUSH_SEED=" + std::to_string(seed) + ")");
        runSequence(seed);
        if (HasFailure()) break;
    }
}

}  // namespace
