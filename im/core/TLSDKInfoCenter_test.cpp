/*
 * Checks the token address, the login dictionary and the token refresh through the one shared
 * center. Because that center outlives each test, a test first installs the configuration or login
 * entries it depends on and doesn't count on what an earlier one left. The refresh tests run the
 * same path twice over: against the devserver for real credentials, and against a scripted server
 * for chosen statuses. In both, updateTokenWithError reads the stored account, and the test then
 * looks at the reply, the error slot and the token left in the dictionary.
 */
#include "im/core/TLSDKInfoCenter.h"

#include <gtest/gtest.h>

#include <tuple>

#include <fstream>

#include "devserver/TestServer.h"
#include "im/core/DirectoryUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Passes settings the way a real bundle does, as an Info.json in its directory. The output stream
// is a temporary that closes at the end of its statement, so the file is complete before the
// Bundle is built on it.
TLSDKConfigInfoPtr configFrom(const fs::path& dir, const Json& info, const std::string& appkey) {
    fs::create_directories(dir);
    std::ofstream(dir / "Info.json") << info.dump();
    platform::foundation::Bundle bundle(dir);
    auto config = std::make_shared<TLSDKConfigInfo>(bundle);
    config->setAppkey(appkey);
    return config;
}

TEST(TLSDKInfoCenterAddresses, TokenAddressFollowsAppKeyAndScheme) {
    platform::foundation::ScopedTemporaryHome home;
    auto& center = TLSDKInfoCenter::sharedInstance();
    center.setConfigInfoForTesting(
        configFrom(home.path() / "a", {{"TALVANE_API_URL", "h:81"}}, "org#app"));
    EXPECT_EQ(center.apiLogin(), "http://h:81/org/app/token");
    // An app key without "#" gives a single path segment, so "single" ends in /single/token where
    // "org#app" ended in /org/app/token.
    center.setConfigInfoForTesting(configFrom(
        home.path() / "b", {{"TALVANE_API_URL", "h:81"}, {"TALVANE_USING_HTTPS", "y"}}, "single"));
    EXPECT_EQ(center.apiBase(), "https://h:81");
    EXPECT_EQ(center.apiLogin(), "https://h:81/single/token");
    // With no API address configured the host part is the text "(null)". _fetchToken must refuse
    // that address with -1, which differs from the 0 of a server that gave no answer.
    center.setConfigInfoForTesting(configFrom(home.path() / "c", Json::object(), "o#a"));
    EXPECT_EQ(center.apiLogin(), "http://(null)/o/a/token");
    TLErrorPtr error;
    EXPECT_EQ(center._fetchToken("u", "p", &error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), -1);
}

TEST(TLSDKInfoCenterAddresses, UserNameProviderReadsTheLoginInformation) {
    platform::foundation::ScopedTemporaryHome home;
    auto& center = TLSDKInfoCenter::sharedInstance();
    // Only the login dictionary is filled here; the directory helper has to find "zoe" there by
    // itself, as the test passes it no name.
    center.loginInfo().replaceAll({{"username", "zoe"}});
    EXPECT_EQ(fs::path(DirectoryUtils::_chatRootDir()).parent_path().filename(), "zoe");
}

// Replacing the login information keeps the one dictionary that others hold a reference to.
TEST(TLSDKInfoCenterLoginInfo, SetLoginInfoReplacesTheEntriesOfTheSameDictionary) {
    auto& center = TLSDKInfoCenter::sharedInstance();
    TLLoginInfo& held = center.loginInfo();
    // The token entry is there to disappear: the next call must replace the entries, and a merge
    // would leave "old" behind.
    held.replaceAll({{"username", "zoe"}, {"token", "old"}});
    center.setLoginInfo({{"username", "max"}, {"password", "pw"}});
    EXPECT_EQ(&center.loginInfo(), &held);
    EXPECT_EQ(held.snapshot(), Json({{"username", "max"}, {"password", "pw"}}));
    // nullptr turns into a JSON null, which is not an object, so the dictionary ends up empty.
    center.setLoginInfo(nullptr);
    EXPECT_EQ(held.count(), 0u);
}

// Against the devserver's messaging REST, with an account whose password the test knows.
class TLSDKInfoCenterDevserverTest : public devserver::test::TestServer {
  protected:
    // Seeding fills user and appkey along with the server's options; SetUp needs both once the
    // base class has started the server.
    void adjust(devserver::Options& o) override {
        std::tie(user, appkey) = seedFirstMessagingAccountWithPassword(o, "s3cret");
    }
    void SetUp() override {
        // The base goes first, since server_ has to exist before its messaging host can be written
        // into the configuration.
        TestServer::SetUp();
        center().setConfigInfoForTesting(configFrom(
            home.path() / "res", {{"TALVANE_API_URL", server_->messagingHost()}}, appkey));
        center().loginInfo().replaceAll({{"username", user}, {"password", "s3cret"}});
    }
    void TearDown() override {
        // A test may have installed callbacks that capture its local variables by reference. The
        // shared center lives on, so they are taken out before anything can call them again.
        center().setLoginInfoStore({});
        TestServer::TearDown();
    }
    static TLSDKInfoCenter& center() { return TLSDKInfoCenter::sharedInstance(); }

    platform::foundation::ScopedTemporaryHome home;
    std::string user, appkey;
};

TEST_F(TLSDKInfoCenterDevserverTest, RefreshKeepsTheTokenAndStoresItOnlyWithAutoLogin) {
    Json settings = {{"AutoLogin", false}};
    std::vector<Json> saved;
    // Both callbacks capture by reference: changing settings below changes what the center loads
    // next, and saved collects each stored dictionary.
    center().setLoginInfoStore(
        {[&] { return settings; }, [&](const Json& j) { saved.push_back(j); }});

    TLErrorPtr error;
    auto reply = center().updateTokenWithError(&error);
    ASSERT_TRUE(reply) << (error ? error->description() : "");
    EXPECT_FALSE(error);
    auto first = center().loginInfo().string("token");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (*reply)["access_token"]);
    EXPECT_TRUE(saved.empty());

    // The second refresh loads the changed setting and saves once. What is saved is the whole
    // login dictionary, password included, with the new token already in it.
    settings["AutoLogin"] = true;
    center().updateTokenWithError(&error);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["token"], center().loginInfo().string("token").value());
    EXPECT_NE(saved[0]["token"], *first);
    EXPECT_EQ(saved[0]["password"], "s3cret");
}

TEST_F(TLSDKInfoCenterDevserverTest, RefusedCredentialsReportTheServiceError) {
    center().loginInfo().set("password", "wrong");
    // A marker token, to show that a refused refresh leaves the stored one alone.
    center().loginInfo().set("token", "kept");
    TLErrorPtr error;
    EXPECT_EQ(center().updateTokenWithError(&error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 400u);
    EXPECT_EQ(error->description(), "invalid_grant");
    EXPECT_EQ(center().loginInfo().string("token"), "kept");
}

// Statuses the devserver never gives, from a scripted server.
TEST(TLSDKInfoCenterScripted, StatusesOfTheTokenRequest) {
    platform::foundation::ScopedTemporaryHome home;
    testsupport::TestHttpServer server;
    int status = 200;
    Json body;
    // The handler reads status and body through references at each request. The refresh blocks
    // until its reply is in, so the test can set the next answer between two calls.
    server.post("/o/a/token", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    });
    server.start();
    auto& center = TLSDKInfoCenter::sharedInstance();
    // The port is known only after start(), so the configuration is written after it.
    center.setConfigInfoForTesting(
        configFrom(home.path() / "res",
                   {{"TALVANE_API_URL", "127.0.0.1:" + std::to_string(server.port())}}, "o#a"));
    center.loginInfo().replaceAll({{"username", "u"}, {"password", "p"}, {"token", "old"}});
    TLErrorPtr error;

    status = 201;
    body = {{"access_token", "t201"}};
    EXPECT_TRUE(center.updateTokenWithError(&error));
    EXPECT_FALSE(error);
    EXPECT_EQ(center.loginInfo().string("token"), "t201");

    // A 200 that carries no access_token is handed back as the reply, and the token stays "t201"
    // from the step before.
    status = 200;
    body = {{"expires_in", 5}};
    EXPECT_EQ(center.updateTokenWithError(&error), body);
    EXPECT_FALSE(error);
    EXPECT_EQ(center.loginInfo().string("token"), "t201");

    // Clearing the earlier requests makes the count below cover the 401 alone: one request means
    // it was not sent again.
    server.clearRequests();
    status = 401;
    body = {{"error", "unauthorized"}};
    EXPECT_EQ(center.updateTokenWithError(&error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 401u);
    EXPECT_EQ(error->description(), "unauthorized");
    EXPECT_EQ(server.requestCount(), 1u);
    auto sent = server.lastRequest("/o/a/token");
    EXPECT_EQ(Json::parse(sent->body),
              (Json{{"grant_type", "password"}, {"username", "u"}, {"password", "p"}}));
    // A token is stored at this point, yet the token request goes out without it.
    EXPECT_FALSE(sent->header("Authorization"));
}

}  // namespace
