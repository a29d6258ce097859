#include <gtest/gtest.h>

#include "im/chat/TLChatManagerTestSupport.h"
#include "im/chat/TLPushManager.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

using chattest::Json;
using platform::dispatch::runMainQueueUntil;

// The push options of the chat manager against a scripted user record.
class ChatManagerPushTest : public chattest::ChatManagerTest {
  protected:
    void SetUp() override {
        ChatManagerTest::SetUp();
        server.put("/org/app/users/me", [this](const httplib::Request&, httplib::Response& res) {
            res.status = status;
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
        server.start();
        TLSDKInfoCenter::sharedInstance().configInfo()->setApi("127.0.0.1:" +
                                                               std::to_string(server.port()));
        setAccount();
        TLSDKInfoCenter::sharedInstance().loginInfo().set("token", "tok");
        push = std::make_shared<TLPushManager>();
        manager_->setPushManager(push);
    }
    void TearDown() override {
        server.stop();
        ChatManagerTest::TearDown();
    }
    testsupport::TestHttpServer server;
    std::shared_ptr<TLPushManager> push;
    std::atomic<int> status{200};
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
    auto result = manager_->updatePushOptions(mine, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(result, manager_->pushNotificationOptions());
    EXPECT_NE(result, mine);
    EXPECT_EQ(result->displayStyle, 1);
    EXPECT_EQ(result->noDisturbingEndH, 24u);

    EXPECT_FALSE(manager_->updatePushOptions(nullptr, &error) && !error);
    EXPECT_EQ(error->errorCode(), 1031u);

    status = 401;
    EXPECT_FALSE(manager_->updatePushOptions(mine, &error));
    EXPECT_EQ(error->signedErrorCode(), 401);
}

TEST_F(ChatManagerPushTest, CompletionFormSendsOnTheCallersThreadAndAnswersOnMain) {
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
    // The request is over before the call returns; only the completion waits.
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(called);
    EXPECT_TRUE(runMainQueueUntil([&] { return called; }));

    // Without a completion the request still goes.
    manager_->asyncUpdatePushOptions(std::make_shared<TLPushNotificationOptions>(), nullptr,
                                     std::nullopt);
    EXPECT_EQ(server.requestCount(), 2u);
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

}  // namespace
