/*
 * Runs the HTTP operations against a scripted loopback server and checks status, reply and the
 * requests made. The fixture installs a transport that records each request and then passes it to
 * the real client, so "sent" shows what was attempted and the server's own list shows what
 * arrived. Two tests swap in a transport that answers by itself, for time-outs and for https.
 * Configuration, login data and transport are shared by the whole process, so SetUp sets them
 * again for each test.
 */
#include "im/Utility/network/HttpUtils/HttpUtils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "im/core/TLSDKInfoCenter.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/net/HttpClient.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

// A scripted server on loopback; every request the client makes is also recorded as sent.
class HttpUtilsTest : public ::testing::Test {
  protected:
    // The token route reads tokenStatus and tokenBody when a request comes in, so a test can still
    // change them after SetUp. The server has to be started before configure, because host() needs
    // its port.
    void SetUp() override {
        server.post("/o/a/token", [this](const httplib::Request&, httplib::Response& res) {
            res.status = tokenStatus;
            res.set_content(tokenBody.dump(), "application/json");
        });
        server.start();
        HttpUtils::setTransportForTesting([this](const HttpRequest& req) {
            {
                // The lock covers only the recording, not the exchange that follows.
                std::lock_guard lock(mutex);
                sent.push_back(req);
            }
            return platform::net::HttpClient::perform(req);
        });
        configure({{"TALVANE_API_URL", host()}});
        auto& login = TLSDKInfoCenter::sharedInstance().loginInfo();
        login.replaceAll({{"username", "u1"}, {"password", "pw"}, {"token", "old"}});
    }
    // The installed function captures this fixture, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { HttpUtils::setTransportForTesting(nullptr); }

    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    // Writes a new Info.json and builds a new configuration from it, so keys of an earlier call do
    // not carry over and each call must give all it needs. The temporary stream closes at the end
    // of its statement, before the bundle is opened.
    void configure(Json info) {
        fs::create_directories(home.path() / "res");
        std::ofstream(home.path() / "res/Info.json") << info.dump();
        platform::foundation::Bundle bundle(home.path() / "res");
        auto config = std::make_shared<TLSDKConfigInfo>(bundle);
        config->setAppkey("o#a");
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
    }
    // Answers `statuses` in turn on `path`, each with a body naming its turn.
    void script(const std::string& path, std::vector<int> statuses) {
        // The handler is copied into three routes. The shared counter lets GET, POST and PUT on
        // one path advance the same script.
        auto turn = std::make_shared<size_t>(0);
        auto handler = [statuses, turn](const httplib::Request&, httplib::Response& res) {
            // Once the list is used up its last status repeats, so {401} answers 401 for ever.
            size_t i = std::min((*turn)++, statuses.size() - 1);
            res.status = statuses[i];
            if (res.status != 204) res.set_content(Json{{"turn", i}}.dump(), "application/json");
        };
        server.get(path, handler);
        server.post(path, handler);
        server.put(path, handler);
    }
    // Counts what reached the server. A request to a refusing port appears in "sent" but not here.
    size_t requestsTo(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == path;
        return n;
    }
    std::string url(const std::string& path) const { return "http://" + host() + path; }

    platform::foundation::ScopedTemporaryHome home;
    testsupport::TestHttpServer server;
    std::mutex mutex;
    std::vector<HttpRequest> sent;
    int tokenStatus = 200;
    Json tokenBody = {{"access_token", "fresh"}};
};

TEST_F(HttpUtilsTest, ServerErrorsAreResentWithGrowingTimeouts) {
    script("/o/a/x", {503, 503, 503, 200});
    int32_t code = 0;
    auto reply = HttpUtils::httpPost(url("/o/a/x"), {}, Json{{"k", 1}}, "", &code, 5, true);
    // Attempts 1 to 3 take the three 503 answers and the 200 in fourth place is not reached. Turns
    // count from 0, so the last reply is turn 2.
    EXPECT_EQ(code, 503);
    EXPECT_EQ(reply, (Json{{"turn", 2}}));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(5));
    EXPECT_EQ(sent[1].timeout, std::chrono::seconds(10));
    EXPECT_EQ(sent[2].timeout, std::chrono::seconds(15));
}

TEST_F(HttpUtilsTest, WithoutRetryOrTimeoutTheDefaultsHold) {
    script("/o/a/x", {503, 500, 200});
    int32_t code = 0;
    // The time-out of -1 selects the default, and without retry the first 503 is final.
    HttpUtils::httpPost(url("/o/a/x"), {}, nullptr, "", &code, -1, false);
    EXPECT_EQ(code, 503);
    EXPECT_EQ(requestsTo("/o/a/x"), 1u);

    sent.clear();
    // The script goes on from turn 1, so this call meets 500 and then 200. Both sends have 10
    // seconds because the default is not multiplied.
    HttpUtils::httpPost(url("/o/a/x"), {}, nullptr, "", &code, -1, true);
    EXPECT_EQ(code, 200);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(10));
    EXPECT_EQ(sent[1].timeout, std::chrono::seconds(10));
}

TEST_F(HttpUtilsTest, NoContentGivesAnEmptyDictionaryAndOtherBodiesParse) {
    script("/o/a/none", {204});
    script("/o/a/bad", {400});
    int32_t code = 0;
    EXPECT_EQ(HttpUtils::httpPut(url("/o/a/none"), {}, nullptr, "t", &code, -1, true),
              Json::object());
    EXPECT_EQ(code, 204);
    // An error status does not hide the body: the caller gets the parsed object along with 400.
    EXPECT_EQ(HttpUtils::httpGet(url("/o/a/bad"), {}, nullptr, "", &code, -1, true),
              (Json{{"turn", 0}}));
    EXPECT_EQ(code, 400);
}

TEST_F(HttpUtilsTest, A401RefreshesTheTokenOnceAndResends) {
    script("/o/a/x", {401, 200});
    int32_t code = 0;
    auto reply = HttpUtils::httpPut(url("/o/a/x"), {}, Json::object(), "old", &code, -1, true);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(reply, (Json{{"turn", 1}}));
    EXPECT_EQ(requestsTo("/o/a/token"), 1u);
    auto requests = server.requests();
    // The order is the first PUT, the token request, then the PUT sent again, which is why the
    // resend is at index 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer old");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer old");
    EXPECT_EQ(TLSDKInfoCenter::sharedInstance().loginInfo().string("token"), "fresh");
}

TEST_F(HttpUtilsTest, A401WhoseRefreshIsRefusedEndsAfterOneTokenRequest) {
    script("/o/a/x", {401});
    // The refusal makes the refresh report an error. The first 401 then stands as the result, and
    // the stored token stays as it was.
    tokenStatus = 401;
    tokenBody = {{"error", "unauthorized"}};
    int32_t code = 0;
    auto reply = HttpUtils::httpPut(url("/o/a/x"), {}, Json::object(), "old", &code, -1, true);
    EXPECT_EQ(code, 401);
    EXPECT_EQ(reply, (Json{{"turn", 0}}));
    EXPECT_EQ(requestsTo("/o/a/x"), 1u);
    EXPECT_EQ(requestsTo("/o/a/token"), 1u);
    EXPECT_EQ(TLSDKInfoCenter::sharedInstance().loginInfo().string("token"), "old");
}

// A token request that timed out is sent once more, unless a log-in times it by its stop: then
// the transfer has no time-out of its own and goes once.
TEST_F(HttpUtilsTest, ALogInsTokenRequestIsTimedByItsStopAlone) {
    // Replaces the recording transport with one that answers every request with a time-out and
    // uses no network.
    HttpUtils::setTransportForTesting([this](const HttpRequest& req) {
        std::lock_guard lock(mutex);
        sent.push_back(req);
        HttpResponse timedOut;
        timedOut.curlCode = 28;  // the transfer's own time-out
        return timedOut;
    });
    TLErrorPtr error;
    EXPECT_FALSE(TLSDKInfoCenter::sharedInstance().updateTokenWithError(&error));
    // Two sends, although a status of 0 is not a server error: the second is the single resend
    // after a time-out.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(10));

    sent.clear();
    // No stop is ever requested. Passing the token is enough to switch the transfer's own time-out
    // off, seen below as zero for both the whole transfer and the connect.
    std::stop_source logIn;
    EXPECT_FALSE(TLSDKInfoCenter::sharedInstance().updateTokenWithError(&error, logIn.get_token()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timeout.count(), 0);
    EXPECT_EQ(sent[0].connectTimeout.count(), 0);
}

TEST_F(HttpUtilsTest, NoResponseSwitchesToTheFallBackHostWhenAllowed) {
    script("/o/a/x", {200});
    // Port 1 on loopback refuses: no response at all.
    configure({{"TALVANE_API_URL", "127.0.0.1:1"}, {"TALVANE_CANDIDATE_API_URL", host()}});
    // Starts at a value the call does not produce, so the 0 below must have been written by it.
    int32_t code = -5;
    HttpUtils::httpGet("http://127.0.0.1:1/o/a/x", {}, nullptr, "", &code, -1, false);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(requestsTo("/o/a/x"), 0u);

    // The same call again with the switch added. With retry off there is one send to the refusing
    // port and one to the fall-back host.
    configure({{"TALVANE_API_URL", "127.0.0.1:1"},
               {"TALVANE_CANDIDATE_API_URL", host()},
               {"TALVANE_ENABLE_IP_ACCESS", "YES"}});
    auto reply = HttpUtils::httpGet("http://127.0.0.1:1/o/a/x", {}, nullptr, "", &code, -1, false);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(reply, (Json{{"turn", 0}}));
    EXPECT_EQ(requestsTo("/o/a/x"), 1u);
}

TEST_F(HttpUtilsTest, FormBodiesAreEncodedAndGetSendsNoBody) {
    script("/o/a/f", {200});
    int32_t code = 0;
    HttpUtils::httpPost(url("/o/a/f"),
                        {Json{{"Content-Type", "application/x-www-form-urlencoded"}}},
                        Json{{"a b", "x&y=z"}, {"k", "中"}, {"n", 5}}, "", &code, -1, true);
    auto form = server.lastRequest("/o/a/f");
    ASSERT_TRUE(form);
    // A space becomes %20 rather than "+", "&" and "=" inside a value are escaped, the Chinese
    // character becomes its three UTF-8 bytes, and the number 5 is written as plain text.
    EXPECT_EQ(form->body, "a%20b=x%26y%3Dz&k=%E4%B8%AD&n=5");
    EXPECT_EQ(form->header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form->header("User-Agent"), "Talvane-SDK(iOS) (null)");

    // The parameter of a GET shows up neither in the body nor in the request target.
    HttpUtils::httpGet(url("/o/a/f"), {}, Json{{"q", 1}}, "", &code, -1, true);
    auto get = server.lastRequest("/o/a/f");
    EXPECT_EQ(get->body, "");
    EXPECT_EQ(get->target, "/o/a/f");

    // Without the form header the same kind of call sends JSON.
    HttpUtils::httpPost(url("/o/a/f"), {}, Json{{"q", 1}}, "", &code, -1, true);
    EXPECT_EQ(Json::parse(server.lastRequest("/o/a/f")->body), (Json{{"q", 1}}));
}

TEST_F(HttpUtilsTest, AbsentValuesInTheAddressSendNothing) {
    int32_t code = 0;
    EXPECT_EQ(HttpUtils::httpGet("http://(null)/o/a/x", {}, nullptr, "", &code, -1, true),
              std::nullopt);
    // -1 tells a refused address from 0, which means that no response came. The empty list shows
    // that nothing got as far as the transport.
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(HttpUtils::validateUri("x(null)y"));
    EXPECT_TRUE(HttpUtils::validateUri("http://h/null/x"));
}

TEST_F(HttpUtilsTest, TheTokenGoesOnlyToTheMessagingHosts) {
    script("/o/a/x", {200});
    int32_t code = 0;
    HttpUtils::httpGet("http://localhost:" + std::to_string(server.port()) + "/o/a/x", {}, nullptr,
                       "secret-token", &code, -1, true);
    EXPECT_EQ(code, 200);
    EXPECT_FALSE(server.lastRequest("/o/a/x")->header("Authorization"));
    HttpUtils::httpGet(url("/o/a/x"), {}, nullptr, "secret-token", &code, -1, true);
    EXPECT_EQ(server.lastRequest("/o/a/x")->header("Authorization"), "Bearer secret-token");
}

TEST_F(HttpUtilsTest, SchemeFollowsTheConfigurationAndBasicCredentialsAreSent) {
    configure({{"TALVANE_API_URL", host()}, {"TALVANE_USING_HTTPS", true}});
    // Answers by itself, since the test server does not speak https. No lock is needed because
    // both calls below run on this thread.
    HttpUtils::setTransportForTesting([this](const HttpRequest& req) {
        sent.push_back(req);
        HttpResponse r;
        r.status = 200;
        r.body = "{}";
        return r;
    });
    int32_t code = 0;
    // Two strings before the code select the overload with user name and password.
    HttpUtils::httpPut(url("/o/a/x"), {}, nullptr, "user", "pass", &code, -1, true);
    HttpUtils::_httpGet(url("/o/a/y"), {}, nullptr, "", &code, -1, true);
    ASSERT_EQ(sent.size(), 2u);
    // The first call follows the https switch, while the underscore variant keeps http although
    // the switch is on.
    EXPECT_EQ(sent[0].url, "https://" + host() + "/o/a/x");
    EXPECT_EQ(sent[1].url, url("/o/a/y"));
    bool basic = false;
    for (const auto& [name, value] : sent[0].headers)
        basic = basic || (name == "Authorization" && value == "Basic dXNlcjpwYXNz");
    EXPECT_TRUE(basic);
}

}  // namespace
