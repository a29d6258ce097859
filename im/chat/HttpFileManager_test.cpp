/*
 * Checks the file transfers at three levels: address helpers that need no server, transfers
 * against a loopback server that plays back scripted statuses, and round trips through the
 * devserver's file store. The fixtures write an Info.json into a temporary home, build a
 * configuration from it and install it in the shared TLSDKInfoCenter, from which the transfers
 * take their host and token. That state outlives a single call, so a test sets the host or token
 * before the transfer that relies on it. The servers' recorded requests show what was sent;
 * replies, errors and target files show what came of it.
 */
#include "im/chat/HttpFileManager.h"

#include <gtest/gtest.h>

#include <tuple>

#include <atomic>
#include <fstream>
#include <mutex>

#include "devserver/Raster.h"
#include "devserver/TestServer.h"
#include "im/core/TLLogServer.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TLSDKConfigInfoPtr makeConfig(const fs::path& dir, const Json& info, const std::string& appkey) {
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the JSON is complete on disk
    // before the Bundle is built on the folder.
    std::ofstream(dir / "Info.json") << info.dump();
    platform::foundation::Bundle bundle(dir);
    auto config = std::make_shared<TLSDKConfigInfo>(bundle);
    config->setAppkey(appkey);
    return config;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so comparing the result with a non-empty payload also
// fails when nothing was written.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A port on loopback where nothing listens.
int deadPort() {
    // Binding a real server first yields a number that was usable a moment ago; once it stops, a
    // connection there gets no HTTP status at all, which is the case the fall-back tests need.
    testsupport::TestHttpServer s;
    s.start();
    int port = s.port();
    s.stop();
    return port;
}

// -999 stands for "no error", so one comparison covers both outcomes. It has to differ from 0,
// which is the code the tests expect when no answer came.
int64_t codeOf(const TLErrorPtr& e) {
    return e ? e->signedErrorCode() : -999;
}

// --- addresses and the progress adapter -------------------------------------------------------

class HttpFileManagerAddressTest : public ::testing::Test {
  protected:
    void use(const Json& info) {
        // The counter gives each configuration its own folder (res0, res1 and so on), so a test
        // can switch settings halfway without touching an earlier Info.json.
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(
            makeConfig(home.path() / ("res" + std::to_string(n++)), info, "org#app"));
    }
    platform::foundation::ScopedTemporaryHome home;
    int n = 0;
};

TEST_F(HttpFileManagerAddressTest, CategoryAddressFollowsSchemeApiAndAppKey) {
    // With no HTTPS setting the scheme is http, and the appkey "org#app" splits at the '#' into
    // the two path parts "/org/app".
    use({{"TALVANE_API_URL", "h:81"}});
    EXPECT_EQ(HttpFileManager::uriUploadForCategory("chatfiles"), "http://h:81/org/app/chatfiles");
    EXPECT_EQ(HttpFileManager::_transformHttp("https://h/x"), "http://h/x");
    use({{"TALVANE_API_URL", "h:81"}, {"TALVANE_USING_HTTPS", "y"}});
    EXPECT_EQ(HttpFileManager::uriDownloadForCategory("c"), "https://h:81/org/app/c");
    EXPECT_EQ(HttpFileManager::_transformHttp("http://h/x"), "https://h/x");
    EXPECT_EQ(HttpFileManager::_transformHttp("https://h/x"), "https://h/x");
    // With no API host configured, the built address has to be one that _isValidUri() turns down,
    // so an absent setting is caught before a request is made.
    use(Json::object());
    EXPECT_FALSE(HttpFileManager::_isValidUri(HttpFileManager::uriUploadForCategory("c")));
}

TEST_F(HttpFileManagerAddressTest, NormalisingAndValidity) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"http://h/a%20b", "http://h/a%20b"},           {"http://h/a b", "http://h/a%20b"},
        {"http://h/%E4%B8%AD", "http://h/%E4%B8%AD"},   {"http://h/中", "http://h/%E4%B8%AD"},
        {"http://h/x?a=1&b=%2F", "http://h/x?a=1&b=/"}, {"http://h/100%", "http://h/100%25"},
    };
    // Escapes are removed before they are added, which keeps "%20" from turning into "%2520". The
    // same order leaves "%2F" in the query as a plain "/", and the lone "%" of "100%", which is no
    // complete escape, becomes "%25".
    for (const auto& c : cases) EXPECT_EQ(HttpFileManager::_normalizedUri(c.in), c.out) << c.in;
    EXPECT_FALSE(HttpFileManager::_isValidUri("http://h/(NULL)/x"));
    EXPECT_TRUE(HttpFileManager::_isValidUri("http://h/null/x"));
}

TEST_F(HttpFileManagerAddressTest, OnlyMessagingHostsCount) {
    use({{"TALVANE_API_URL", "api.test:81"}, {"TALVANE_CANDIDATE_API_URL", "10.0.0.9:81"}});
    // The match ignores letter case and scheme but includes the port, so port 82 fails. The last
    // two refusals carry the configured host in the path and in the user part before '@', where it
    // does not decide which server is contacted.
    EXPECT_TRUE(HttpFileManager::_isMessagingHost("http://API.test:81/o/a/chatfiles/1"));
    EXPECT_TRUE(HttpFileManager::_isMessagingHost("https://10.0.0.9:81/o"));
    EXPECT_FALSE(HttpFileManager::_isMessagingHost("http://api.test:82/o"));
    EXPECT_FALSE(HttpFileManager::_isMessagingHost("http://evil.test/api.test:81/o"));
    EXPECT_FALSE(HttpFileManager::_isMessagingHost("http://api.test:81@evil.test/o"));
    EXPECT_EQ(HttpFileManager::_transformToIP("http://api.test:81/o"), "http://10.0.0.9:81/o");
}

// Keeps the fractions that arrive together with a message; a call to the one-argument overload
// fails the test, since the adapter has to pass the message on.
struct RecordingProgress : ITLChatProgressDelegate {
    void setProgress(float p, const std::shared_ptr<TLMessage>&) override { seen.push_back(p); }
    void setProgress(float) override { ADD_FAILURE() << "the bare form is not for the adapter"; }
    std::vector<float> seen;
};

TEST(TLChatProgressAdapter, ClampsAndForwardsWithTheMessage) {
    auto target = std::make_shared<RecordingProgress>();
    TLChatProgressAdapter adapter(target, nullptr);
    for (float p : {1.5f, -0.2f, 0.25f}) adapter.setProgress(p);
    // Exact float comparison works here: 1.5 and -0.2 are replaced by the bounds 1 and 0, and 0.25
    // passes through unchanged.
    EXPECT_EQ(target->seen, (std::vector<float>{1.0f, 0.0f, 0.25f}));
    adapter.setChatProgress(nullptr);
    adapter.setProgress(0.5f);  // nobody to tell: nothing happens
    EXPECT_EQ(target->seen.size(), 3u);
}

// --- scripted statuses --------------------------------------------------------------------------

// The file store played by a scripted server: each request to a chat-file path takes the next
// status of the script (the last one repeats).
class HttpFileManagerScriptedTest : public ::testing::Test {
  protected:
    // The transfers run on the test's thread, in place of the queues that run them.
    platform::dispatch::netcheck::AllowedOnMain transfersHere;
    void SetUp() override {
        auto handler = [this](const httplib::Request&, httplib::Response& res) {
            int status;
            {
                // The handler runs on the server's side while the test thread may call script(),
                // so both take the mutex before touching the statuses and the turn.
                std::lock_guard lock(mutex);
                // With {401, 200} the turns 0, 1 and 2 give 401, 200 and 200 again. A script needs
                // at least one status, because size() - 1 would wrap around on an empty vector.
                status = statuses[std::min(turn++, statuses.size() - 1)];
            }
            res.status = status;
            if (status == 200) {
                res.set_content(Json{{"uri", "u"}, {"entities", {{{"uuid", "id"}}}}}.dump(),
                                "application/json");
            } else if (status != 204) {
                res.set_content(Json{{"error", "e"}}.dump(), "application/json");
            }
        };
        server.post("/o/a/chatfiles", handler);
        // Downloads draw from the same script as uploads. On a 200 the JSON that the shared
        // handler wrote is replaced by the file's bytes; other statuses keep their reply.
        server.get("/o/a/chatfiles/.*",
                   [this, handler](const httplib::Request& q, httplib::Response& res) {
                       handler(q, res);
                       if (res.status == 200) res.set_content(kPayload, "application/octet-stream");
                   });
        // The token address answers outside the script, so a refresh uses up no scripted status.
        // The body holds "fresh" even when tokenStatus is a refusal, which leaves the status as
        // the sole sign of failure.
        server.post("/o/a/token", [this](const httplib::Request&, httplib::Response& res) {
            res.status = tokenStatus;
            res.set_content(Json{{"access_token", "fresh"}}.dump(), "application/json");
        });
        server.start();
        // The port is known once the server has started, so the configuration has to come after
        // start().
        configure(host(), std::nullopt, false);
        // The user name and password are there for a refresh; the "old" token lets a test tell
        // from the Authorization header whether one took place.
        TLSDKInfoCenter::sharedInstance().loginInfo().replaceAll(
            {{"username", "u1"}, {"password", "pw"}, {"token", "old"}});
        for (int i = 0; i < 2; ++i) {
            files.push_back((home.path() / ("up" + std::to_string(i))).string());
            writeFile(files.back(), "content " + std::to_string(i));
            targets.push_back((home.path() / "in" / ("f" + std::to_string(i))).string());
        }
        fs::create_directories(home.path() / "in");
    }
    // The fall-back needs two things, a candidate host in Info.json and the IP access switch on
    // the configuration, so they are separate arguments.
    void configure(const std::string& api, std::optional<std::string> candidate, bool ipAccess) {
        Json info = {{"TALVANE_API_URL", api}};
        if (candidate) info["TALVANE_CANDIDATE_API_URL"] = *candidate;
        auto config = makeConfig(home.path() / ("res" + std::to_string(n++)), info, "o#a");
        config->setEnableIPAccess(ipAccess);
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
    }
    void script(std::vector<int> s) {
        std::lock_guard lock(mutex);
        statuses = std::move(s);
        turn = 0;
        server.clearRequests();
        // Targets left by an earlier transfer would count as partial files and be resumed, so they
        // are removed along with the recorded requests. A test that wants a partial file has to
        // write it after calling script().
        for (const auto& t : targets) fs::remove(t);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    size_t fileRequests() const {
        size_t k = 0;
        // Adds one for each path that starts with the chat-file prefix. Uploads and downloads both
        // count, while token requests do not.
        for (const auto& r : server.requests()) k += r.path.rfind("/o/a/chatfiles", 0) == 0;
        return k;
    }
    // The caller passes the API host because an address has to name the configured one: in the
    // no-answer cases that is the dead host, even though the live server ends up serving the file.
    std::vector<std::string> remotes(const std::string& api) const {
        return {"http://" + api + "/o/a/chatfiles/0", "http://" + api + "/o/a/chatfiles/1"};
    }

    static constexpr const char* kPayload = "the file's bytes";
    platform::foundation::ScopedTemporaryHome home;
    testsupport::TestHttpServer server;
    std::mutex mutex;
    std::vector<int> statuses{200};
    size_t turn = 0;
    int tokenStatus = 200;
    int n = 0;
    std::vector<std::string> files, targets;
};

// Runs the four transfer forms through each row, rewinding the script before every one so that
// they all start from the first status. A single transfer is also checked by its request count: a
// 401 followed by a refresh makes 2, and a refused refresh leaves it at 1.
TEST_F(HttpFileManagerScriptedTest, StatusTableForEveryTransfer) {
    struct Case {
        const char* name;
        std::vector<int> statuses;
        int tokenStatus;
        bool deadApi, fallback;
        bool ok;
        int64_t code;                  // when not ok
        size_t singleRequests;         // chat-file requests of one single transfer
        bool singleDownloadOk = true;  // a 2xx without a file is no download
    };
    const Case cases[] = {
        {"200", {200}, 200, false, false, true, 0, 1},
        {"204", {204}, 200, false, false, true, 0, 1, false},
        {"401 then refreshed", {401, 200}, 200, false, false, true, 0, 2},
        {"401, refresh refused", {401}, 401, false, false, false, 401, 1},
        {"no answer, fall-back host", {200}, 200, true, true, true, 0, 1},
        {"no answer, no fall-back", {200}, 200, true, false, false, 0, 0},
    };
    const std::string dead = "127.0.0.1:" + std::to_string(deadPort());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tokenStatus = c.tokenStatus;
        std::string api = c.deadApi ? dead : host();
        // In the fall-back row the dead port is the API and the scripted server is the candidate.
        // The first attempt reaches nobody, so the live server counts 1 request; without a
        // candidate it counts 0 and the error code is 0.
        configure(api, c.fallback ? std::optional(host()) : std::nullopt, c.fallback);
        // An earlier row may have stored "fresh" through its refresh, so each row goes back to the
        // old token.
        TLSDKInfoCenter::sharedInstance().loginInfo().set("token", "old");

        script(c.statuses);
        TLErrorPtr error;
        auto one = HttpFileManager::uploadFile(files[0], "chatfiles", true, nullptr, &error);
        EXPECT_EQ(one.has_value(), c.ok);
        EXPECT_EQ(codeOf(error), c.ok ? -999 : c.code);
        EXPECT_EQ(fileRequests(), c.singleRequests);

        script(c.statuses);
        error = nullptr;
        auto many = HttpFileManager::uploadFiles(files, {"chatfiles", "chatfiles"}, {true, false},
                                                 nullptr, &error);
        // The multi-file form returns a list even when no file went through. Failure shows as an
        // empty list together with the error, unlike the single form, which returns none.
        ASSERT_TRUE(many.has_value());
        EXPECT_EQ(many->size(), c.ok ? 2u : 0u);
        EXPECT_EQ(codeOf(error), c.ok ? -999 : c.code);

        script(c.statuses);
        error = nullptr;
        auto got = HttpFileManager::downloadFile(remotes(api)[0], "s", targets[0], false,
                                                 HttpFileManager::Progress{}, &error);
        // A 204 separates the two directions: it completes an upload, but a single download also
        // needs the file in place, so it fails with the status 204 as its code.
        const bool singleOk = c.ok && c.singleDownloadOk;
        EXPECT_EQ(got.has_value(), singleOk);
        if (singleOk) {
            EXPECT_EQ(readFile(targets[0]), kPayload);
        } else {
            EXPECT_EQ(codeOf(error), c.ok ? 204 : c.code);
        }

        script(c.statuses);
        error = nullptr;
        auto all = HttpFileManager::downloadFiles(remotes(api), {"s", ""}, targets, {false, true},
                                                  HttpFileManager::Progress{}, &error);
        ASSERT_TRUE(all.has_value());
        // The multi-file download is expected to count a 204 as gone through, so that row gives
        // two replies and no error although the single form failed on it.
        EXPECT_EQ(all->size(), c.ok ? 2u : 0u);
        EXPECT_EQ(codeOf(error), c.ok ? -999 : c.code);
    }
}

TEST_F(HttpFileManagerScriptedTest, RequestsCarryTheirHeaders) {
    script({200});
    HttpFileManager::uploadFile(files[0], "chatfiles", true, nullptr, nullptr);
    HttpFileManager::downloadFile(remotes(host())[0], "sec", targets[0], true,
                                  HttpFileManager::Progress{}, nullptr);
    auto requests = server.requests();
    // Exactly two requests means that no refresh took place, so index 0 is the upload and index 1
    // the download.
    ASSERT_EQ(requests.size(), 2u);
    const auto& up = requests[0];
    EXPECT_EQ(up.header("Authorization"), "Bearer old");
    EXPECT_EQ(up.header("User-Agent"), HttpFileManager::httpHeaderUserAgent());
    EXPECT_EQ(up.header("restrict-access"), "true");
    ASSERT_TRUE(up.files.count("file"));
    EXPECT_EQ(up.files.find("file")->second.content, "content 0");
    const auto& down = requests[1];
    EXPECT_EQ(down.header("share-secret"), "sec");
    EXPECT_EQ(down.header("thumbnail"), "true");
    EXPECT_EQ(down.header("Accept"), "application/octet-stream");
    EXPECT_EQ(down.header("Authorization"), "Bearer old");
}

TEST_F(HttpFileManagerScriptedTest, ParameterErrorsSendNothing) {
    script({200});
    TLErrorPtr e;
    EXPECT_FALSE(HttpFileManager::uploadFile(files[0], "", false, nullptr, &e));
    EXPECT_EQ(e->description(), "unknown category.");
    EXPECT_FALSE(HttpFileManager::uploadFile("/no/such", "chatfiles", false, nullptr, &e));
    EXPECT_EQ(e->description(), "file doesn't exist:/no/such.");
    EXPECT_FALSE(HttpFileManager::uploadFiles(files, {"a", "b"}, {true}, nullptr, &e));
    // Two files and two categories but one access flag: the lists have to be equally long, since
    // they are read in parallel.
    EXPECT_EQ(e->description(), "parameters count don't match.");
    EXPECT_FALSE(HttpFileManager::downloadFile("", "", targets[0], false,
                                               HttpFileManager::ProgressBlock{}, &e));
    EXPECT_EQ(e->description(), "lack of parameters info.");
    EXPECT_FALSE(HttpFileManager::downloadFile("http://" + host() + "/(null)/x", "", targets[0],
                                               false, HttpFileManager::ProgressBlock{}, &e));
    // The host here is the configured one, so the "(null)" in the path is what makes the address
    // invalid.
    EXPECT_EQ(e->errorCode(), 1017u);
    EXPECT_FALSE(HttpFileManager::downloadFiles({"a"}, {}, {"b"}, {false},
                                                HttpFileManager::ProgressBlock{}, &e));
    EXPECT_EQ(e->description(), "parameters count don't match.");
    EXPECT_FALSE(HttpFileManager::deleteFile(remotes(host())[0], "", nullptr, &e));
    // Counts requests of every kind, so it also shows that none of the refused calls, nor the
    // delete, asked for a token.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpFileManagerScriptedTest, AMissingFileIsSkippedWithoutError) {
    script({200});
    TLErrorPtr e;
    auto r = HttpFileManager::uploadFiles({"/no/such", files[1]}, {"chatfiles", "chatfiles"},
                                          {true, true}, nullptr, &e);
    ASSERT_TRUE(r);
    // The list holds replies of files that went through, so its positions need not match the
    // input: the one entry here belongs to files[1].
    EXPECT_EQ(r->size(), 1u);
    EXPECT_FALSE(e);
    EXPECT_EQ(fileRequests(), 1u);
}

TEST_F(HttpFileManagerScriptedTest, TheTokenGoesToNoOtherHost) {
    testsupport::TestHttpServer other;
    // This server would answer any GET, so a request count of 0 at the end shows that the refusal
    // came before a connection was used, not from a failed reply.
    other.get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "text/plain");
    });
    other.start();
    script({200});
    TLErrorPtr e;
    EXPECT_FALSE(HttpFileManager::downloadFile(other.url("/o/a/chatfiles/1"), "s", targets[0],
                                               false, HttpFileManager::ProgressBlock{}, &e));
    EXPECT_EQ(e->errorCode(), 1017u);
    // A foreign address in a list does not stop the rest: the second file still arrives, and the
    // error reports that the set is incomplete.
    auto r =
        HttpFileManager::downloadFiles({other.url("/x"), remotes(host())[1]}, {"s", "s"}, targets,
                                       {false, false}, HttpFileManager::ProgressBlock{}, &e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(e->description(), "failed to download attachments.");
    EXPECT_EQ(other.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(targets[0]));
}

TEST_F(HttpFileManagerScriptedTest, DownloadsResumeAndReportProgress) {
    const std::string full(64 * 1024, 'z');
    server.get("/o/a/files/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(full, "application/octet-stream");  // the server answers ranges itself
    });
    // The first 1000 of 65536 bytes are already there, so the request has to ask for "bytes=1000-"
    // and append the other 64536. Appending a full reply instead would give 66536 bytes and fail
    // the comparison.
    writeFile(targets[0], full.substr(0, 1000));
    std::vector<float> fractions;
    TLErrorPtr e;
    auto r = HttpFileManager::downloadFile(
        "http://" + host() + "/o/a/files/big", "", targets[0], false,
        [&](float f) { fractions.push_back(f); }, &e);
    ASSERT_TRUE(r) << *e;
    EXPECT_EQ(readFile(targets[0]), full);
    auto last = server.lastRequest("/o/a/files/big");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Range"), "bytes=1000-");
    ASSERT_FALSE(fractions.empty());
    EXPECT_FLOAT_EQ(fractions.back(), 1.0f);
    for (float f : fractions) EXPECT_TRUE(f >= 0.0f && f <= 1.0f);
}

TEST_F(HttpFileManagerScriptedTest, A401InAMultiDownloadStartsTheNextPassClean) {
    script({401, 200});
    // These 13 bytes look like the start of the second file. Unless they are dropped before the
    // pass that follows the refresh, a resume would ask from byte 13 and put the payload's tail
    // behind them.
    writeFile(targets[1], "stale partial");
    TLErrorPtr e;
    auto r = HttpFileManager::downloadFiles(remotes(host()), {"", ""}, targets, {false, false},
                                            HttpFileManager::ProgressBlock{}, &e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
    EXPECT_FALSE(e);
    EXPECT_EQ(readFile(targets[1]), kPayload);  // not the stale bytes with the rest appended
    // The first file met the 401, so its last request is the repeated one and has to carry the
    // refreshed token.
    EXPECT_EQ(server.lastRequest("/o/a/chatfiles/0")->header("Authorization"), "Bearer fresh");
}

TEST_F(HttpFileManagerScriptedTest, AServiceThatKeepsRefusingIsAskedOnce) {
    // The token address still answers 200, so the refresh succeeds. What ends the transfer is the
    // limit of one refresh, not a refused one.
    script({401});
    TLErrorPtr e;
    auto r =
        HttpFileManager::uploadFiles(files, {"chatfiles", "chatfiles"}, {true, true}, nullptr, &e);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(e->signedErrorCode(), 401);
    EXPECT_EQ(e->description(), "upload attachments failed.");
    EXPECT_EQ(fileRequests(), 4u);  // two passes of two requests, then it stops
}

// --- against the devserver's file store ---------------------------------------------------------

class HttpFileManagerDevserverTest : public devserver::test::TestServer {
  protected:
    // The transfers run on the test's thread, in place of the queues that run them.
    platform::dispatch::netcheck::AllowedOnMain transfersHere;
    void adjust(devserver::Options& o) override {
        // Fills the user and appkey members, which SetUp() reads after the base class has set up
        // its server.
        std::tie(user, appkey) = seedFirstMessagingAccountWithPassword(o, "s3cret");
    }
    void SetUp() override {
        // The base class has to go first, because the configuration below takes its host from
        // server_.
        TestServer::SetUp();
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(makeConfig(
            home.path() / "res", {{"TALVANE_API_URL", server_->messagingHost()}}, appkey));
        TLSDKInfoCenter::sharedInstance().loginInfo().replaceAll(
            {{"username", user}, {"password", "s3cret"}});
        TLErrorPtr e;
        // The login info holds no token yet, so this call obtains the first one from the user name
        // and password.
        TLSDKInfoCenter::sharedInstance().updateTokenWithError(&e);
        // The message is streamed when the assertion fails, so the null error of a good run is not
        // dereferenced.
        ASSERT_FALSE(e) << *e;
    }
    // The stored file's address and secret, from an upload reply.
    static std::pair<std::string, std::string> stored(const Json& reply) {
        const Json& entity = reply.at("entities").back();
        return {reply.at("uri").get<std::string>() + "/" + entity.at("uuid").get<std::string>(),
                entity.at("share-secret").get<std::string>()};
    }

    platform::foundation::ScopedTemporaryHome home;
    std::string user, appkey;
};

TEST_F(HttpFileManagerDevserverTest, PictureAndThumbnailRoundTrip) {
    devserver::Raster picture(400, 300, {200, 40, 40});
    const std::string bytes = picture.encodeJpeg();
    const fs::path source = home.path() / "pic.jpg";
    writeFile(source, bytes);

    TLErrorPtr e;
    auto replies =
        HttpFileManager::uploadFiles({source.string()}, {"chatfiles"}, {true}, nullptr, &e);
    ASSERT_TRUE(replies && replies->size() == 1u) << (e ? e->description() : "");
    auto [remote, secret] = stored(replies->front());

    const fs::path full = home.path() / "got" / "pic.jpg";
    const fs::path thumb = home.path() / "got" / "thumb.jpg";
    fs::create_directories(full.parent_path());
    // Both downloads use the same address and secret and differ in the thumbnail flag alone. The
    // first has to match the uploaded bytes exactly, and the second has to decode to a picture
    // narrower than 400 pixels.
    auto got = HttpFileManager::downloadFiles({remote, remote}, {secret, secret},
                                              {full.string(), thumb.string()}, {false, true},
                                              HttpFileManager::ProgressBlock{}, &e);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u);
    EXPECT_FALSE(e);
    EXPECT_EQ(readFile(full), bytes);
    auto small = devserver::Raster::decode(readFile(thumb));
    ASSERT_TRUE(small);
    EXPECT_LT(small->width(), picture.width());

    // Without its secret a restricted file stays closed.
    EXPECT_FALSE(HttpFileManager::downloadFile(remote, "", (home.path() / "x").string(), false,
                                               HttpFileManager::ProgressBlock{}, &e));
    // The token is still good and what is lacking is the file's own secret, hence a 403 and not
    // the 401 that would lead to a refresh.
    EXPECT_EQ(e->signedErrorCode(), 403);
}

TEST_F(HttpFileManagerDevserverTest, AnExpiredTokenIsRefreshedOnce) {
    const fs::path source = home.path() / "a.txt";
    writeFile(source, "hello");
    auto oldToken = TLSDKInfoCenter::sharedInstance().loginInfo().string("token");
    advanceSeconds(120);  // past the token's lifetime
    TLErrorPtr e;
    auto reply = HttpFileManager::uploadFile(source.string(), "chatfiles", false, nullptr, &e);
    ASSERT_TRUE(reply) << *e;
    // The upload's success and the changed token together show that the refresh happened inside
    // the call, without the test asking for it.
    EXPECT_NE(TLSDKInfoCenter::sharedInstance().loginInfo().string("token"), oldToken);
    auto [remote, secret] = stored(*reply);
    const fs::path target = home.path() / "b.txt";
    EXPECT_TRUE(HttpFileManager::downloadFile(remote, secret, target.string(), false,
                                              HttpFileManager::ProgressBlock{}, &e));
    EXPECT_EQ(readFile(target), "hello");

    // A refresh the service refuses ends the transfer with the 401.
    advanceSeconds(120);
    // The wrong password matters because the token has run out: a live one would let the upload
    // through with no refresh.
    TLSDKInfoCenter::sharedInstance().loginInfo().set("password", "wrong");
    EXPECT_FALSE(HttpFileManager::uploadFile(source.string(), "chatfiles", false, nullptr, &e));
    EXPECT_EQ(e->signedErrorCode(), 401);
}

TEST_F(HttpFileManagerDevserverTest, LogUploadNeedsNoToken) {
    const fs::path log = home.path() / "t.log";
    writeFile(log, "line\n");
    // Taking the token away beforehand shows that the log upload depends on none.
    TLSDKInfoCenter::sharedInstance().loginInfo().remove("token");
    TLErrorPtr e;
    auto reply = HttpFileManager::uploadLog(log.string(), "talvane/logger/chatfiles", &e);
    ASSERT_TRUE(reply) << *e;
    EXPECT_FALSE(reply->at("entities").back().value("uuid", "").empty());

    struct Case {
        std::string path, api;
        const char* text;
    } cases[] = {{"", "x", "The file path is empty."},
                 {"/no/such.log", "x", "file doesn't exist:/no/such.log."},
                 {log.string(), "", "The upload log api is empty."}};
    // Each row breaks one condition. The last one uses the real log file, so the empty API path is
    // the only thing left to complain about.
    for (const auto& c : cases) {
        EXPECT_FALSE(HttpFileManager::uploadLog(c.path, c.api, &e));
        EXPECT_EQ(e->description(), c.text);
    }
}

TEST_F(HttpFileManagerDevserverTest, TheNewestLogIsZippedUploadedAndRegistered) {
    auto& logs = TLLogServer::sharedInstance();
    // The log server is shared by the whole process, so an uploader set elsewhere is cleared
    // first.
    logs.setLogFileUploader(nullptr);
    logs.start();
    // Nothing written yet: no log file, no traffic.
    fs::remove_all(TLLogServer::logDirectory());
    // Both the log file and the uploader are absent here, and the error names the log, so the file
    // is looked for first.
    EXPECT_EQ(logs.uploadLogToServer()->description(), "未找到log日志");

    // The log folder was removed above, so logging is started again before a line is written.
    logs.start();
    auto log = platform::foundation::logger("talvane.test");
    log->info("a line to upload");
    // Flushing puts the line on disk, where the upload looks for the newest log.
    log->flush();
    EXPECT_EQ(logs.uploadLogToServer()->errorCode(), 1014u);  // no way to send it

    logs.setLogFileUploader(&HttpFileManager::uploadLog);
    // A null error means success, the reverse of the transfer calls, whose empty result means
    // failure.
    EXPECT_FALSE(logs.uploadLogToServer());
    // The archive lived only for the upload.
    for (const auto& entry : fs::directory_iterator(TLLogServer::logDirectory()))
        EXPECT_NE(entry.path().extension(), ".zip");

    TLSDKInfoCenter::sharedInstance().configInfo()->setApi("127.0.0.1:" +
                                                           std::to_string(deadPort()));
    // The code is 0 because no answer came, as in the no-answer row of the status table.
    EXPECT_EQ(logs.uploadLogToServer()->signedErrorCode(), 0);
    // The singleton outlives this test, so the uploader is taken out again.
    logs.setLogFileUploader(nullptr);
}

}  // namespace
