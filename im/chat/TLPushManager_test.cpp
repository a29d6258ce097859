/*
 * Runs the push manager end to end against a local HTTP server, so each test checks both what was
 * sent and what the manager made of the reply. The fixture puts the server's address, an app key
 * and a log-in in the shared info center, then builds the manager on callbacks that read the
 * fixture's own log-in flag and ignored-group map. A test scripts replies for a path, calls the
 * manager, and reads back the recorded requests. Most calls are synchronous on the test's thread;
 * the last tests also go through the push queue and the main queue.
 */
#include "im/chat/TLPushManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::foundation::UserDefaults;

// The messaging service played by a scripted server: each path answers its script in turn (the
// last status repeats) with the given body.
class TLPushManagerTest : public ::testing::Test {
  protected:
    // The order matters: the server has to be started before its port is written to Info.json, and
    // the file has to exist before the bundle and the configuration read it.
    void SetUp() override {
        UserDefaults::resetStandard();
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            // Requests are answered on the server's side while the test's thread may be replacing
            // a script, so both take the lock.
            std::lock_guard lock(mutex);
            auto& s = scripts[req.path];
            // A path with no script gets an entry here and answers 200 with the body "null", which
            // is enough for a test that needs a success and no record.
            if (s.statuses.empty()) s.statuses = {200};
            // The turn keeps counting and is clamped to the last index: {401, 401, 200} gives 401,
            // 401, 200, then 200 for every later request until the path is scripted again.
            res.status = s.statuses[std::min(s.turn++, s.statuses.size() - 1)];
            res.set_content(s.body.dump(), "application/json");
        };
        server.post("/o/a/devices", answer);
        server.put("/o/a/users/u1", answer);
        // The body holds a token whatever the status, so with tokenStatus at 401 the status alone
        // marks the refresh as refused.
        server.post("/o/a/token", [this](const httplib::Request&, httplib::Response& res) {
            res.status = tokenStatus;
            res.set_content(Json{{"access_token", "fresh"}}.dump(), "application/json");
        });
        server.start();
        fs::create_directories(home.path() / "res");
        std::ofstream(home.path() / "res/Info.json")
            << Json{{"TALVANE_API_URL", "127.0.0.1:" + std::to_string(server.port())}}.dump();
        platform::foundation::Bundle bundle(home.path() / "res");
        auto config = std::make_shared<TLSDKConfigInfo>(bundle);
        // The two halves of the key are the first two segments of the paths scripted above: "o#a"
        // gives /o/a/.
        config->setAppkey("o#a");
        config->setApnsCertName("cert");
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        // The log-in starts with the token "old" while a refresh hands out "fresh", so the
        // Authorization header tells which one a request was sent with.
        TLSDKInfoCenter::sharedInstance().loginInfo().replaceAll(
            {{"username", "u1"}, {"password", "pw"}, {"token", "old"}});

        TLPushManager::Environment env;
        env.isLoggedIn = [this] { return loggedIn; };
        // No entry is nullopt, not an empty list: the manager is told that nothing was stored for
        // the account.
        env.loadIgnoredGroupIds = [this](const std::string& account) -> std::optional<Json> {
            auto it = saved.find(account);
            if (it == saved.end()) return std::nullopt;
            return it->second;
        };
        env.saveIgnoredGroupIds = [this](const Json& ids, const std::string& account) {
            saved[account] = ids;
            return true;
        };
        push = std::make_shared<TLPushManager>(env);
    }
    // The defaults outlive the fixture, and a device token left in them would make the next test's
    // registration look like a repeat.
    void TearDown() override { UserDefaults::resetStandard(); }

    // Replaces the path's whole script and restarts its turn at 0, so statuses left over from an
    // earlier script are never answered.
    void script(const std::string& path, std::vector<int> statuses, Json body = Json::object()) {
        std::lock_guard lock(mutex);
        scripts[path] = {std::move(statuses), std::move(body), 0};
    }
    // Matches on the path alone, whatever the HTTP method, and keeps the order in which the server
    // recorded the requests.
    std::vector<testsupport::RecordedRequest> to(const std::string& path) const {
        std::vector<testsupport::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    static Json bodyOf(const testsupport::RecordedRequest& r) { return Json::parse(r.body); }
    // Gives the manager a token without going through the registration.
    void haveToken(const std::string& hex) {
        // Stored first, so that the registration below finds its own token already kept and sends
        // nothing; tests that count requests depend on this.
        UserDefaults::standard().set(TLPushManager::kDeviceTokenKey, hex);
        std::vector<uint8_t> data;
        // Two digits make a byte, so the length must be even: "00ff" becomes {0x00, 0xff}.
        for (size_t i = 0; i < hex.size(); i += 2)
            data.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        // A fatal assertion in a helper returns from the helper only; the calling test is marked
        // failed but runs on.
        ASSERT_TRUE(push->registerDeviceToken(data, nullptr));
    }

    struct Script {
        std::vector<int> statuses;
        Json body;
        size_t turn = 0;
    };
    // The synchronous operations run on the test's thread, in place of the queues that run them.
    platform::dispatch::netcheck::AllowedOnMain requestsHere;
    platform::foundation::ScopedTemporaryHome home;
    testsupport::TestHttpServer server;
    std::mutex mutex;
    std::map<std::string, Script> scripts;
    int tokenStatus = 200;
    bool loggedIn = false;
    std::map<std::string, Json> saved;
    // Declared last, so the fixture's reference goes first, while the members its callbacks read
    // still exist.
    std::shared_ptr<TLPushManager> push;
};

TEST_F(TLPushManagerTest, RegistrationSendsTheTokenInHexadecimalOnce) {
    std::vector<uint8_t> data(32);
    // Gives 0x0a, 0x12, 0x1a and so on; the first byte shows that a leading zero is kept, and the
    // last, 31 * 8 + 10 = 258, wraps to 0x02.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 8 + 0x0a);
    TLErrorPtr e;
    ASSERT_TRUE(push->registerDeviceToken(data, &e));
    const std::string hex = push->deviceToken();
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 6), "0a121a");
    EXPECT_EQ(hex, TLPushManager::hexString(data));
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto sent = to("/o/a/devices");
    ASSERT_EQ(sent.size(), 1u);
    Json body = bodyOf(sent[0]);
    EXPECT_EQ(body["model"], "ios");
    EXPECT_EQ(body["name"], hex);
    EXPECT_EQ(body["token"], hex);
    EXPECT_TRUE(body.contains("sdk_version") && body.contains("os_version"));
    // Registering a device carries no log-in token, although the fixture has one.
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_EQ(UserDefaults::standard().string("kDeviceToken"), hex);
    EXPECT_TRUE(push->hasRegisteredDevice());

    // The same token again: nothing is sent.
    EXPECT_TRUE(push->registerDeviceToken(data, &e));
    EXPECT_EQ(to("/o/a/devices").size(), 1u);
}

TEST_F(TLPushManagerTest, RegistrationRepliesDecideWhetherTheTokenIsKept) {
    // The two 400s differ only in the error's name: a token the service already has counts as
    // registered, any other refusal does not.
    struct Case {
        int status;
        const char* error;
        bool ok;
    } cases[] = {{200, "", true},
                 {400, "duplicate_unique_property_exists", true},
                 {400, "illegal_argument", false},
                 {500, "", false}};
    uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case starts with no stored token and uses a new one ({0xab, 0x01}, then {0xab,
        // 0x02}), so none is skipped as a repeat.
        UserDefaults::standard().remove("kDeviceToken");
        script("/o/a/devices", {c.status}, {{"error", c.error}});
        TLErrorPtr e;
        EXPECT_EQ(push->registerDeviceToken({0xab, ++n}, &e), c.ok);
        EXPECT_EQ(UserDefaults::standard().contains("kDeviceToken"), c.ok);
        if (!c.ok) {
            ASSERT_TRUE(e);
            // The HTTP status becomes the error's code, while the description is the same whatever
            // the service answered.
            EXPECT_EQ(e->signedErrorCode(), c.status);
            EXPECT_EQ(e->description(), "unable to register device");
        }
    }
}

TEST_F(TLPushManagerTest, BindNeedsATokenAndACertificateName) {
    TLErrorPtr e;
    EXPECT_FALSE(push->bindDeviceWithError(&e));
    EXPECT_EQ(e->description(), "can't get device token.");
    EXPECT_FALSE(push->isBindDevice());
    haveToken("00ff");
    // The device token is there now, so the empty certificate name is what stops the bind.
    TLSDKInfoCenter::sharedInstance().configInfo()->setApnsCertName("");
    EXPECT_FALSE(push->bindDeviceWithError(&e));
    EXPECT_EQ(e->errorCode(), 1006u);
    EXPECT_EQ(e->description(), "APNS证书名字为空");
    // Both refusals are decided locally: no request reached the user's record.
    EXPECT_TRUE(to("/o/a/users/u1").empty());
}

TEST_F(TLPushManagerTest, BindAppliesTheUserRecord) {
    haveToken("00ff");
    push->setNickname("Nick");
    // Returns once the blocks queued before it have run, so a nickname set through the queue is in
    // place when the bind builds its body.
    push->queue().sync([] {});
    script("/o/a/users/u1", {200},
           {{"entities",
             {{{"nickname", "Served"},
               {"notification_display_style", 1},
               {"notification_no_disturbing", true},
               {"notification_no_disturbing_start", 22},
               {"notification_no_disturbing_endM", 30},
               {"notification_ignore_g1", true},
               {"notification_ignore_g2", false}}}}});
    TLErrorPtr e;
    ASSERT_TRUE(push->bindDeviceWithError(&e));
    EXPECT_TRUE(push->isBindDevice());
    Json body = bodyOf(to("/o/a/users/u1").at(0));
    // An ordered_json compares its members in insertion order, so this fixes the order of the
    // fields as well as their values.
    EXPECT_EQ(body,
              (Json{{"device_token", "00ff"}, {"notifier_name", "cert"}, {"nickname", "Nick"}}));
    auto o = push->pushNotificationOptions();
    // "Nick" was sent, but the record in the reply wins.
    EXPECT_EQ(o->nickname, "Served");
    EXPECT_EQ(o->displayStyle, 1);
    EXPECT_TRUE(o->noDisturbing);
    EXPECT_EQ(o->noDisturbingStartH, 22u);
    EXPECT_EQ(o->noDisturbingEndM, 30u);
    // A group is listed when its flag is true, so g2, sent as false, stays out; the same list is
    // stored under the logged-in account.
    EXPECT_EQ(push->ignoredGroupList(), std::vector<std::string>{"g1"});
    EXPECT_EQ(saved["u1"], Json::array({"g1"}));

    // A copy: changing it leaves the manager's list alone.
    auto copy = push->ignoredGroupList();
    copy.push_back("x");
    EXPECT_EQ(push->ignoredGroupList().size(), 1u);
}

TEST_F(TLPushManagerTest, AnExpiredTokenIsRefreshedOnceMoreAfterTheRestClient) {
    haveToken("00ff");
    // The REST client refreshes and resends once; the manager then refreshes and sends again.
    script("/o/a/users/u1", {401, 401, 200}, {{"entities", Json::array({Json::object()})}});
    TLErrorPtr e;
    EXPECT_TRUE(push->bindDeviceWithError(&e));
    auto sent = to("/o/a/users/u1");
    // Traced: "old" gets 401, the client's refresh and resend gets 401, the manager's own refresh
    // and resend gets 200. That makes three sends and two token requests.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer old");
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer fresh");
    EXPECT_EQ(to("/o/a/token").size(), 2u);

    // A refused refresh reports the 401.
    tokenStatus = 401;
    // A single status repeats, so every attempt is refused; the error reported carries the text of
    // the user request's reply.
    script("/o/a/users/u1", {401}, {{"error", "expired"}});
    EXPECT_FALSE(push->unbindDeviceWithError(&e));
    EXPECT_EQ(e->signedErrorCode(), 401);
    EXPECT_EQ(e->description(), "expired");
}

TEST_F(TLPushManagerTest, UnbindEmptiesTheBinding) {
    haveToken("00ff");
    // The path has no script: a 200 without a user record is enough to count as bound.
    ASSERT_TRUE(push->bindDeviceWithError(nullptr));
    EXPECT_TRUE(push->unbindDeviceWithError(nullptr));
    EXPECT_FALSE(push->isBindDevice());
    // Unbinding writes empty strings to the same record rather than deleting it; back() skips the
    // bind's own request.
    EXPECT_EQ(bodyOf(to("/o/a/users/u1").back()),
              (Json{{"device_token", ""}, {"notifier_name", ""}}));
}

TEST_F(TLPushManagerTest, OptionUpdatesSendTheHoursOnlyWhenQuiet) {
    script("/o/a/users/u1", {200},
           {{"entities",
             {{{"notification_display_style", 2}, {"notification_no_disturbing", false}}}}});
    // The start hour is set while the switch is off and the nickname is unset, so neither may
    // appear in the first body.
    auto mine = std::make_shared<TLPushNotificationOptions>();
    mine->displayStyle = 1;
    mine->noDisturbingStartH = 3;
    TLErrorPtr e;
    auto result = push->updateServerPushNotification(mine, &e);
    EXPECT_EQ(result, push->pushNotificationOptions());  // the manager's own, not the caller's
    // Style 1 was sent and 2 came back: the service's value is the one kept.
    EXPECT_EQ(result->displayStyle, 2);
    EXPECT_EQ(bodyOf(to("/o/a/users/u1").back()),
              (Json{{"notification_no_disturbing", false}, {"notification_display_style", 1}}));

    // The same object with the switch on: the hours 3 and 7 now go out, and the nickname since it
    // has a value.
    mine->noDisturbing = true;
    mine->noDisturbingEndH = 7;
    mine->nickname = "N";
    push->updateServerPushNotification(mine, &e);
    EXPECT_EQ(bodyOf(to("/o/a/users/u1").back()), (Json{{"notification_no_disturbing", true},
                                                        {"notification_no_disturbing_start", 3},
                                                        {"notification_no_disturbing_end", 7},
                                                        {"nickname", "N"},
                                                        {"notification_display_style", 1}}));

    const size_t before = server.requestCount();
    // Null options are refused before any request and give back the current options with an error,
    // whereas a refusal by the service, below, gives back null.
    EXPECT_EQ(push->updateServerPushNotification(nullptr, &e), push->pushNotificationOptions());
    EXPECT_EQ(e->errorCode(), 1031u);
    EXPECT_EQ(server.requestCount(), before);

    script("/o/a/users/u1", {400}, {{"error", "bad hour"}});
    EXPECT_EQ(push->updateServerPushNotification(mine, &e), nullptr);
    EXPECT_EQ(e->description(), "bad hour");
}

// The window reads the options on its thread while the push queue writes them at each answer of
// the service (the nickname's at every log-in): what it holds is a copy the queue made, which no
// later write changes (ThreadSanitizer sees the read and the write race otherwise).
TEST_F(TLPushManagerTest, TheWindowHoldsOptionsNoWriteChanges) {
    // Long enough that common string implementations keep it on the heap, so a write under a
    // reader would touch memory the reader is using.
    const std::string served = "服务端的昵称-" + std::string(40, 'n');
    script("/o/a/users/u1", {200}, {{"entities", {{{"nickname", served}}}}});
    std::atomic<bool> done{false};
    for (int i = 0; i < 20; ++i) {
        // Each update sends its own "n0" to "n19", but every reply says the served nickname, so a
        // reader may see only that or the initial empty one.
        push->queue().async([this, i] {
            auto mine = std::make_shared<TLPushNotificationOptions>(*push->pushNotificationOptions());
            mine->nickname = "n" + std::to_string(i);
            push->updateServerPushNotification(mine, nullptr);
        });
    }
    // Queued behind the twenty updates, so the flag means they are finished; the loop below cannot
    // end before this block has used the local it captured by reference.
    push->queue().async([&done] { done = true; });
    std::set<std::string> seen;
    while (!done) {
        const auto held = push->pushNotificationOptions();
        const std::string before = held->nickname.value_or("");
        std::this_thread::yield();
        // Held: the same however the queue wrote meanwhile.
        EXPECT_EQ(held->nickname.value_or(""), before);
        seen.insert(before);
    }
    // Empty is what was read before the first reply was applied. The set may hold nothing else if
    // the queue finished early, hence the final check on the options.
    seen.erase("");
    for (const auto& nickname : seen) EXPECT_EQ(nickname, served);
    EXPECT_EQ(push->pushNotificationOptions()->nickname, served);
}

TEST_F(TLPushManagerTest, GroupSwitches) {
    script("/o/a/users/u1", {200}, {{"action", "put"}});
    TLErrorPtr e;
    // A 200 without "entities" gives no list and no error, though the switch was sent.
    EXPECT_FALSE(push->ignoreGroupPushNotification("g9", true, &e));
    EXPECT_FALSE(e);
    EXPECT_EQ(bodyOf(to("/o/a/users/u1").back()), (Json{{"notification_ignore_g9", true}}));

    script("/o/a/users/u1", {200}, {{"entities", {{{"notification_ignore_g9", true}}}}});
    EXPECT_EQ(push->ignoreGroupPushNotification("g9", true, &e), std::vector<std::string>{"g9"});

    // The body has no "error" text, so the description is the manager's own.
    script("/o/a/users/u1", {500});
    EXPECT_FALSE(push->ignoreGroupPushNotification("g9", false, &e));
    EXPECT_EQ(e->description(), "can't disable/enable push notification.");

    saved["u2"] = Json::array({"a", "b"});
    push->loadIgnoredGroupIdsForAccount("u2");
    EXPECT_EQ(push->ignoredGroupList(), (std::vector<std::string>{"a", "b"}));
    // An account with nothing stored empties the list; the groups of "u2" must not stay behind.
    push->loadIgnoredGroupIdsForAccount("nobody");
    EXPECT_TRUE(push->ignoredGroupList().empty());
}

// Records what it is told, without a lock: the test reads the fields after running the main queue
// itself. Registration and binding write the same error field, so it holds the later one's
// outcome.
struct Listener : TLPushManagerDelegate {
    void didReceiveRemoteNotification(const Json& payload) override { payloads.push_back(payload); }
    void didRegisterDeviceWithToken(const std::optional<std::vector<uint8_t>>& token,
                                    const TLErrorPtr& e) override {
        registered = true;
        token_ = token;
        error = e;
    }
    void didBindDeviceWithError(const TLErrorPtr& e) override {
        bound = true;
        error = e;
    }
    std::vector<Json> payloads;
    bool registered = false, bound = false;
    std::optional<std::vector<uint8_t>> token_;
    TLErrorPtr error;
};

TEST_F(TLPushManagerTest, SystemEventsReachTheListeners) {
    auto listener = std::make_shared<Listener>();
    push->addDelegate(listener);
    push->applicationDidFinishLaunchingWithOptions(
        {{"UIApplicationLaunchOptionsRemoteNotificationKey", {{"aps", "hi"}}}});
    // Launch options without the notification key deliver nothing, so exactly one payload is
    // expected below.
    push->applicationDidFinishLaunchingWithOptions({{"other", 1}});
    push->didFailToRegisterForRemoteNotificationsWithError(TLError::errorWithCode(3010, "no"));
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return listener->registered; }));
    EXPECT_EQ(listener->payloads, std::vector<Json>{(Json{{"aps", "hi"}})});
    EXPECT_FALSE(listener->token_);
    EXPECT_EQ(listener->error->errorCode(), 3010u);
    EXPECT_FALSE(push->isPushReady());

    // A token from the system while logged in registers and then binds.
    loggedIn = true;
    // Cleared so that the wait below is for the new registration and not the failed one; bound has
    // not been set yet.
    listener->registered = false;
    push->didRegisterForRemoteNotificationsWithDeviceToken(std::string("0a0b"));
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return listener->registered && listener->bound; }));
    EXPECT_TRUE(push->isPushReady());
    EXPECT_EQ(listener->token_, (std::vector<uint8_t>{0x0a, 0x0b}));
    // Both outcomes overwrote the 3010 left by the failed registration.
    EXPECT_FALSE(listener->error);
    EXPECT_EQ(bodyOf(to("/o/a/users/u1").back())["device_token"], "0a0b");

    push->removeDelegate(listener);
    push->didReceiveRemoteNotification(Json{{"late", true}});
    // Runs whatever is still queued, so a delivery to the removed listener would show up in the
    // count.
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(listener->payloads.size(), 1u);
}

}  // namespace
