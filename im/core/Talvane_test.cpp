/*
 * Checks the facade against fake managers which write each request into one shared list, so a test
 * can compare what was asked and in which order. The fixture writes a small configuration into a
 * temporary home, installs it in the process-wide info center, and builds the facade from provider
 * callbacks that return the fakes. Time runs on a virtual clock, so background expiry and delayed
 * reconnects are stepped through exactly. Construction itself leaves entries in the list, which is
 * why the tests that compare later calls clear it first.
 */
#include "im/core/Talvane.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "im/core/TLLogServer.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Records what the facade asks of the managers, in one list to show the order.
struct Calls {
    std::vector<std::string> list;
    int count(const std::string& name) const {
        return static_cast<int>(std::count(list.begin(), list.end(), name));
    }
};

// The session and the automatic login switch are plain fields, so a test can change them after the
// facade has been built and before it launches. Reading the switch leaves no entry in the list;
// reading the session does.
struct FakeChat : TalvaneChatManagerPort {
    explicit FakeChat(Calls& c) : calls(c) {}
    Json loadLastLoginInfo() override {
        calls.list.push_back("read session");
        return stored;
    }
    bool isAutoLoginEnabled() override { return autoLogin; }
    void asyncLoginWithUsername(const std::string& u, const std::string& p) override {
        calls.list.push_back("login " + u + " " + p);
    }
    void loadAllConversations() override { calls.list.push_back("conversations"); }
    void _clearMemoryInfo() override { calls.list.push_back("clear"); }
    Calls& calls;
    Json stored = Json::object();
    bool autoLogin = false;
};

struct FakePush : TalvanePushManagerPort {
    explicit FakePush(Calls& c) : calls(c) {}
    void applicationDidFinishLaunchingWithOptions(const Json&) override {
        calls.list.push_back("push launch");
    }
    void applicationDidEnterBackground() override { calls.list.push_back("push background"); }
    void applicationWillEnterForeground() override { calls.list.push_back("push foreground"); }
    void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& t) override {
        calls.list.push_back("push token " + t);
    }
    Calls& calls;
};

// The two reconnect calls get different entries because the tests tell them apart:
// scheduleReconnect is expected when background time runs out, tryReconnect after the return to
// the foreground.
struct FakeSession : TalvaneSessionPort {
    explicit FakeSession(Calls& c) : calls(c) {}
    void scheduleReconnect() override { calls.list.push_back("scheduleReconnect"); }
    void tryReconnect() override { calls.list.push_back("tryReconnect"); }
    Calls& calls;
};

class TalvaneTest : public ::testing::Test {
  protected:
    // Some tests call this again in their body to start from a fresh configuration and facade. The
    // fakes and the call list are fixture members and are not rebuilt, so entries and fake
    // settings carry over unless the test resets them.
    void SetUp() override {
        platform::dispatch::setMainThread();
        fs::create_directories(home.path() / "res");
        // These two values are the baseline for the private server cases: IP access starts as true
        // and the domain as "d0", so a change to either can be told from a value left alone.
        std::ofstream(home.path() / "res/Info.json")
            << Json{{"TALVANE_ENABLE_IP_ACCESS", true}, {"TALVANE_CHAT_DOMAIN", "d0"}}.dump();
        platform::foundation::Bundle bundle(home.path() / "res");
        // The info center outlives each test, so the configuration is replaced and the login
        // information emptied before the facade is built. Otherwise values from an earlier test
        // would show up here.
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(
            std::make_shared<TLSDKConfigInfo>(bundle));
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();

        TalvaneProviders p;
        p.chatManager = [this] {
            calls.list.push_back("make chat");
            return chat;
        };
        p.pushManager = [this] {
            calls.list.push_back("make push");
            return push;
        };
        p.deviceManager = [this] {
            calls.list.push_back("make device");
            return std::make_shared<TalvaneDeviceManagerPort>();
        };
        // Fetching the session manager or the background tasks is not recorded, so the creation
        // test says nothing about when those two are obtained.
        p.sessionManager = [this] { return session; };
        p.openStore = [this] { calls.list.push_back("store"); };
        // The 180 seconds are the limit the background tests count against: a return at 100
        // seconds is in time, and at 180 the task has expired.
        p.backgroundTasks =
            std::make_shared<TalvaneTimedBackgroundTasks>(std::chrono::seconds(180));
        facade = std::make_unique<Talvane>(p);
    }
    void TearDown() override {
        // The facade goes first, while the fakes, the clock and the temporary home still exist.
        // The default sinks are process-wide, so they are then set back to the console for the
        // next test.
        facade.reset();
        platform::foundation::setDefaultSinks({platform::foundation::consoleSink()});
    }
    TLSDKConfigInfoPtr config() { return TLSDKInfoCenter::sharedInstance().configInfo(); }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    // Declared before the fakes, which keep a reference to it, and so destroyed after them. The
    // facade comes last in the class and is therefore destroyed before everything it was given.
    Calls calls;
    std::shared_ptr<FakeChat> chat = std::make_shared<FakeChat>(calls);
    std::shared_ptr<FakePush> push = std::make_shared<FakePush>(calls);
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(calls);
    std::unique_ptr<Talvane> facade;
};

TEST_F(TalvaneTest, CreationFetchesTheManagersInOrderOnce) {
    EXPECT_EQ(calls.list,
              (std::vector<std::string>{"make device", "make push", "make chat", "store"}));
    EXPECT_EQ(facade->chatManager(), chat);
    // Still one after the accessor call above, so chatManager() hands back the manager fetched at
    // creation and does not run the provider again.
    EXPECT_EQ(calls.count("make chat"), 1);
    EXPECT_TRUE(fs::is_directory(home.path() / "Library/TalvaneLog"));
}

// Each row registers an app key and certificate, applies its parameters to a fresh configuration
// and checks the outcome. A missing parameter does not always mean "unchanged": with only the
// address given, the app key and certificate become none and IP access turns false, while the
// domain stays "d0".
TEST_F(TalvaneTest, PrivateServerParametersApplyByTheirRules) {
    struct Case {
        const char* name;
        Json params;
        std::function<void(TLSDKConfigInfo&)> check;
    };
    const Case cases[] = {
        {"only the chat address",
         {{"TALVANE_CHAT_ADDRESS", "10.1.1.1"}},
         [](auto& c) {
             EXPECT_EQ(c.chatHost(), "10.1.1.1");
             EXPECT_EQ(c.appkey(), std::nullopt);
             EXPECT_EQ(c.apnsCertName(), std::nullopt);
             EXPECT_FALSE(c.enableIPAccess());
             EXPECT_EQ(c.chatDomain(), "d0");
         }},
        {"only the chat domain",
         {{"TALVANE_CHAT_DOMAIN", "d1"}},
         [](auto& c) { EXPECT_EQ(c.chatDomain(), "d1"); }},
        {"empty domain keeps the value",
         {{"TALVANE_CHAT_DOMAIN", ""}},
         [](auto& c) { EXPECT_EQ(c.chatDomain(), "d0"); }},
        {"port as text",
         {{"TALVANE_CHAT_PORT", "5333"}},
         [](auto& c) { EXPECT_EQ(c.chatHostPort(), 5333); }},
        {"port as number",
         {{"TALVANE_CHAT_PORT", 5333}},
         [](auto& c) { EXPECT_EQ(c.chatHostPort(), 5333); }},
        {"key and certificate",
         {{"TALVANE_APPKEY", "o#a"}, {"TALVANE_APNSCERTNAME", "cert"}},
         [](auto& c) {
             EXPECT_EQ(c.appkey(), "o#a");
             EXPECT_EQ(c.apnsCertName(), "cert");
         }},
        {"api", {{"TALVANE_API_URL", "h:1"}}, [](auto& c) { EXPECT_EQ(c.api(), "h:1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each row its own configuration; without it, the domain "d1" from one row would
        // still be there when the next expects "d0".
        SetUp();
        facade->registerSDKWithAppKey("org#app", "apns");
        EXPECT_EQ(facade->registerPrivateServerWithParams(c.params), nullptr);
        c.check(*config());
    }
    // An empty object is different from an object that merely lacks some keys: nothing is cleared,
    // so the key stays "org#app" and IP access stays true.
    SetUp();
    facade->registerSDKWithAppKey("org#app", "apns");
    facade->registerPrivateServerWithParams(Json::object());
    EXPECT_EQ(config()->appkey(), "org#app");
    EXPECT_TRUE(config()->enableIPAccess());
}

TEST_F(TalvaneTest, LaunchLogsInAgainFromStoredInformation) {
    chat->autoLogin = true;
    chat->stored = {{"username", "u1"}, {"password", "pw"}, {"token", "t"}};
    // An entry the stored session does not have. The final comparison is for equality, so it
    // passes only if launch replaces the login information as a whole; merging would leave this
    // jid behind.
    TLSDKInfoCenter::sharedInstance().loginInfo().set("jid", "old@x");
    calls.list.clear();
    EXPECT_TRUE(facade->applicationDidFinishLaunchingWithOptions(Json::object()));
    EXPECT_EQ(calls.list, (std::vector<std::string>{"push launch", "read session", "login u1 pw",
                                                    "conversations"}));
    EXPECT_EQ(TLSDKInfoCenter::sharedInstance().loginInfo().snapshot(), chat->stored);
}

// Prepared on the store's queue, the launch reads the last session and the automatic login's
// conversation list there, once: the launch then logs in with what was read and reads nothing.
// Without an automatic login the preparation reads the session only, and the launch starts
// nothing.
TEST_F(TalvaneTest, APreparedLaunchReadsTheStoreInItsPreparationOnly) {
    for (const bool autoLogin : {true, false}) {
        SCOPED_TRACE(autoLogin);
        // The fixture has already built a facade, and preparation takes effect once per facade, so
        // each round needs a new one. The chat fake is the same object in both rounds, hence both
        // of its fields are set again.
        TearDown();
        SetUp();
        chat->autoLogin = autoLogin;
        chat->stored = {{"username", "u1"}, {"password", "pw"}};
        calls.list.clear();
        facade->prepareLaunch();
        // The second call must add nothing: the list below still holds a single "read session".
        facade->prepareLaunch();
        EXPECT_EQ(calls.list, autoLogin
                                  ? (std::vector<std::string>{"read session", "conversations"})
                                  : std::vector<std::string>{"read session"});
        // With automatic login the preparation already fills in the login information; without it,
        // the session is read but the user name stays absent.
        EXPECT_EQ(TLSDKInfoCenter::sharedInstance().loginInfo().string("username"),
                  autoLogin ? std::optional<std::string>("u1") : std::nullopt);
        calls.list.clear();
        facade->applicationDidFinishLaunchingWithOptions(Json::object());
        EXPECT_EQ(calls.list, autoLogin ? (std::vector<std::string>{"push launch", "login u1 pw"})
                                        : std::vector<std::string>{"push launch"});
    }
}

// Automatic login needs both the switch and a stored session. The first launch has only the
// session, the second only the switch; both read the store and then stop before any login or
// conversation list. Neither was prepared, so each launch reads for itself.
TEST_F(TalvaneTest, LaunchStartsNothingWithoutAutoLoginOrStoredInformation) {
    chat->stored = {{"username", "u1"}, {"password", "pw"}};
    calls.list.clear();
    facade->applicationDidFinishLaunchingWithOptions(Json::object());
    chat->autoLogin = true;
    chat->stored = Json::object();
    facade->applicationDidFinishLaunchingWithOptions(Json::object());
    EXPECT_EQ(calls.list, (std::vector<std::string>{"push launch", "read session", "push launch",
                                                    "read session"}));
}

TEST_F(TalvaneTest, ReturningBeforeTheBackgroundTimeEndsTheTaskAndReconnects) {
    calls.list.clear();
    facade->applicationDidEnterBackground();
    EXPECT_NE(facade->backgroundTaskId(), TalvaneBackgroundTasks::kInvalidTaskId);
    clock->advance(std::chrono::seconds(100));
    facade->applicationWillEnterForeground();
    EXPECT_EQ(facade->backgroundTaskId(), TalvaneBackgroundTasks::kInvalidTaskId);
    // The reconnect is due one second after the return: nothing at 999 milliseconds, then the call
    // at 1000. The 200 seconds that follow bring the total to 301, well past the 180 second limit.
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(calls.count("tryReconnect"), 0);
    clock->advance(std::chrono::milliseconds(1));
    clock->advance(std::chrono::seconds(200));  // the ended task never expires
    EXPECT_EQ(calls.list,
              (std::vector<std::string>{"push background", "push foreground", "tryReconnect"}));
}

TEST_F(TalvaneTest, ExpiredBackgroundTimeSchedulesReconnectAndReturnStillReconnects) {
    calls.list.clear();
    facade->applicationDidEnterBackground();
    // Reaching the limit exactly is enough to expire the task. Its id is already invalid before
    // the return, and the return still notifies push and reconnects a second later.
    clock->advance(std::chrono::seconds(180));
    EXPECT_EQ(calls.count("scheduleReconnect"), 1);
    EXPECT_EQ(facade->backgroundTaskId(), TalvaneBackgroundTasks::kInvalidTaskId);
    facade->applicationWillEnterForeground();
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(calls.list, (std::vector<std::string>{"push background", "scheduleReconnect",
                                                    "push foreground", "tryReconnect"}));
}

TEST_F(TalvaneTest, ForwardsAndTermination) {
    calls.list.clear();
    facade->didRegisterForRemoteNotificationsWithDeviceToken("abc");
    facade->applicationWillTerminate();
    // Answers true yet reaches none of the fakes, so the list below holds only the token and the
    // clearing done on termination.
    EXPECT_TRUE(facade->handleOpenURL("x://y"));
    EXPECT_EQ(calls.list, (std::vector<std::string>{"push token abc", "clear"}));
}

TEST_F(TalvaneTest, LogUploadGoesThroughTheLogServer) {
    std::vector<std::string> uploaded;
    TLLogServer::sharedInstance().setLogFileUploader(
        [&](const std::string& path, const std::string&, TLErrorPtr* error) -> std::optional<Json> {
            uploaded.push_back(fs::path(path).extension().string());
            *error = TLErrors::logUploadFailed();
            return std::nullopt;
        });
    std::vector<TLErrorPtr> results;
    facade->asyncUploadLogToServerWithCompletion(
        [&](const TLErrorPtr& error) { results.push_back(error); });
    // Runs the queued upload work to its end, so the uploader and the completion have been called
    // before the results are read.
    clock->settle();
    // The log server is shared by the process and the uploader refers to this test's local list,
    // so it has to be removed before the test returns.
    TLLogServer::sharedInstance().setLogFileUploader(nullptr);
    EXPECT_EQ(uploaded, std::vector<std::string>{".zip"});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->description(), TLErrors::logUploadFailed()->description());
}

}  // namespace
