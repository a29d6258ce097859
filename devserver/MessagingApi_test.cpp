/*
 * Exercises the messaging routes over real HTTP against the server that the TestServer fixture
 * provides. Requests go through small helpers that build the JSON or multipart body and turn the
 * answer into a Reply with status, parsed body and raw bytes. Most tests log in first and pass the
 * token on as a bearer header, then check both the accepted case and the refusals around it.
 * Accounts, application names, the size limit and the token lifetime come from the fixture, so the
 * literals here must agree with it.
 */
#include "devserver/Raster.h"
#include "devserver/TestServer.h"

namespace devserver::test {
namespace {

// Adds the messaging helpers to the server fixture. Each helper opens its own client, so no
// connection is carried from one request to the next.
class MessagingApi : public TestServer {
  protected:
    // Must name the main application of the seed; the handlers answer 404 for another pair.
    std::string app() const { return "/pelor/ducat"; }
    Reply postJson(const std::string& path, const Json& body, const httplib::Headers& h = {}) {
        httplib::Client c(server_->messagingBase());
        return toReply(c.Post(path.c_str(), h, body.dump(), "application/json"));
    }
    Reply putJson(const std::string& path, const Json& body, const httplib::Headers& h = {}) {
        httplib::Client c(server_->messagingBase());
        return toReply(c.Put(path.c_str(), h, body.dump(), "application/json"));
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // login the test goes on with an empty token.
    std::string token(const std::string& user, const std::string& password) {
        auto r = postJson(app() + "/token",
                          {{"grant_type", "password"}, {"username", user}, {"password", password}});
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("access_token", "");
    }
    static httplib::Headers bearer(const std::string& t) {
        return {{"Authorization", "Bearer " + t}};
    }
    // Sends the bytes under the field name "file", which the handler insists on. Headers are
    // passed in full by the caller, so an upload without a token is simply one with {}.
    Reply upload(const std::string& path, const std::string& bytes, httplib::Headers h,
                 const std::string& type = "application/octet-stream") {
        httplib::Client c(server_->messagingBase());
        httplib::MultipartFormDataItems items = {{"file", bytes, "a.bin", type}};
        return toReply(c.Post(path.c_str(), h, items));
    }
    // Takes the absolute address from an upload answer and cuts off the server's base, since the
    // client wants a path. The address must therefore start with messagingBase().
    Reply download(const std::string& uri, httplib::Headers h) {
        httplib::Client c(server_->messagingBase());
        auto path = uri.substr(server_->messagingBase().size());
        return toReply(c.Get(path.c_str(), h));
    }
    // Counts each directory entry, so a leftover ".part" file would show up as well as a finished
    // one.
    size_t storedFiles() {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "files"))
            ++n;
        return n;
    }
};

TEST_F(MessagingApi, TokenForTheSeedAccounts) {
    EXPECT_FALSE(token("100231", "907382").empty());
    EXPECT_FALSE(token("HBKMSG", "hbkmsg-demo").empty()) << "user names are case-insensitive";
    struct Case {
        Json body;
        int status;
        const char* error;
    };
    // Each row breaks one thing in an otherwise valid login. The numeric user name shows that a
    // wrong type is reported as a missing field, and the array that valid JSON is not enough.
    const Case cases[] = {
        {{{"grant_type", "password"}, {"username", "100231"}, {"password", "wrong"}},
         400,
         "invalid_grant"},
        {{{"grant_type", "password"}, {"username", "nobody"}, {"password", "907382"}},
         400,
         "invalid_grant"},
        {{{"grant_type", "client_credentials"}, {"username", "100231"}, {"password", "907382"}},
         400,
         "unsupported_grant_type"},
        {{{"grant_type", "password"}, {"username", 100231}, {"password", "907382"}},
         400,
         "invalid_request"},
        {Json::array(), 400, "json_parse"},
    };
    for (const auto& c : cases) {
        auto r = postJson(app() + "/token", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.body.value("error", ""), c.error) << c.body.dump();
    }
    // The credentials are right, so the 404 can come only from the application in the path.
    auto otherApp =
        postJson("/other/app/token",
                 {{"grant_type", "password"}, {"username", "100231"}, {"password", "907382"}});
    EXPECT_EQ(otherApp.status, 404);
}

TEST_F(MessagingApi, UploadThenDownloadWithAndWithoutTheSecret) {
    std::string t = token("100231", "907382");
    // Binary content on purpose: i * 7 cut to a byte runs through all 256 values, zero included,
    // so text handling or a stop at a null byte would alter it.
    std::string content(5000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    auto headers = bearer(t);
    // Without this header the file would be open to any valid token, and the 403 checks below
    // would fail.
    headers.emplace("restrict-access", "true");
    auto up = upload(app() + "/chatfiles", content, headers);
    ASSERT_EQ(up.status, 200) << up.raw;
    const Json& entity = up.body["entities"].back();
    std::string uuid = entity["uuid"], secret = entity["share-secret"];
    EXPECT_EQ(up.body["organization"], "pelor");
    EXPECT_EQ(up.body["applicationName"], "ducat");
    std::string uri = up.body["uri"].get<std::string>() + "/" + uuid;

    auto withSecret = bearer(t);
    withSecret.emplace("share-secret", secret);
    withSecret.emplace("Accept", "application/octet-stream");
    auto ok = download(uri, withSecret);
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.raw == content) << "the stored bytes come back unchanged";

    auto noSecret = download(uri, bearer(t));
    EXPECT_EQ(noSecret.status, 403);
    auto wrongSecret = bearer(t);
    // One extra character: a comparison that looked at the beginning alone would let this through.
    wrongSecret.emplace("share-secret", secret + "x");
    EXPECT_EQ(download(uri, wrongSecret).status, 403);
    // The token is checked before the record and the secret, hence 401 and not 403.
    httplib::Headers secretOnly = {{"share-secret", secret}};
    EXPECT_EQ(download(uri, secretOnly).status, 401) << "the secret alone is not enough";
    // The token is valid, so the unknown name gets as far as the file lookup and ends in 404.
    EXPECT_EQ(download(up.body["uri"].get<std::string>() + "/no-such-file", withSecret).status,
              404);

    // Another account may fetch it with the secret (the peer of the chat does).
    auto peer = bearer(token("fcwtl13813800100", "hb-customer"));
    peer.emplace("share-secret", secret);
    EXPECT_TRUE(download(uri, peer).raw == content);

    // Without restricted access the secret is not needed.
    auto open = upload(app() + "/chatfiles", "plain", bearer(t));
    std::string openUri = open.body["uri"].get<std::string>() + "/" +
                          open.body["entities"].back()["uuid"].get<std::string>();
    EXPECT_EQ(download(openUri, bearer(t)).raw, "plain");
}

TEST_F(MessagingApi, ThumbnailOfAPicture) {
    std::string t = token("100231", "907382");
    // A 4:3 picture in one colour, which makes both the expected size and the expected pixel easy
    // to predict.
    Raster pic(800, 600, {10, 200, 30});
    auto up = upload(app() + "/chatfiles", pic.encodeJpeg(), bearer(t), "image/jpeg");
    ASSERT_EQ(up.status, 200);
    const Json& e = up.body["entities"].back();
    auto h = bearer(t);
    // The upload did not ask for restricted access, so the secret is sent but not compared.
    h.emplace("share-secret", e["share-secret"].get<std::string>());
    h.emplace("thumbnail", "true");
    auto thumb =
        download(up.body["uri"].get<std::string>() + "/" + e["uuid"].get<std::string>(), h);
    ASSERT_EQ(thumb.status, 200);
    auto decoded = Raster::decode(thumb.raw);
    ASSERT_TRUE(decoded);
    EXPECT_LE(decoded->width(), 170);
    EXPECT_LE(decoded->height(), 170);
    // Whole pixels cannot keep 4:3 exactly: 170x127 gives 510 against 508, within the tolerance of
    // 4.
    EXPECT_NEAR(decoded->width() * 3, decoded->height() * 4, 4) << "the aspect ratio is kept";
    // The source has green 200. The wide margin allows for the loss in two rounds of JPEG
    // encoding.
    EXPECT_GT(decoded->pixel(10, 10).g, 150);
}

TEST_F(MessagingApi, RefusedUploadsLeaveNothingBehind) {
    std::string t = token("100231", "907382");
    // Compared with the count at the end, so files that exist beforehand do not matter.
    size_t before = storedFiles();
    EXPECT_EQ(upload(app() + "/chatfiles", "x", {}).status, 401);
    EXPECT_EQ(upload(app() + "/chatfiles", "x", bearer("forged")).status, 401);
    // 307200 bytes, more than the fixture's server takes in one body.
    auto big = upload(app() + "/chatfiles", std::string(300 * 1024, 'a'), bearer(t));
    EXPECT_EQ(big.status, 413);
    httplib::Client c(server_->messagingBase());
    // The token is valid and the form well formed; the field name alone causes the 400.
    httplib::MultipartFormDataItems wrongField = {{"attachment", "x", "a.bin", "text/plain"}};
    EXPECT_EQ(toReply(c.Post((app() + "/chatfiles").c_str(), bearer(t), wrongField)).status, 400);
    EXPECT_EQ(storedFiles(), before);
}

TEST_F(MessagingApi, ExpiredTokensAreRefusedUntilRefreshed) {
    std::string t = token("100231", "907382");
    // The same harmless change each time, so the status depends on the token alone.
    auto put = [&](const std::string& tok) {
        return putJson(app() + "/users/100231", {{"notification_display_style", 1}}, bearer(tok));
    };
    EXPECT_EQ(put(t).status, 200);
    // One second past the lifetime. The clock is moved forward, so the test does not wait.
    advanceSeconds(61);  // the fixture's token lifetime is 60 seconds
    auto expired = put(t);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body["error"], "unauthorized");
    EXPECT_EQ(upload(app() + "/chatfiles", "x", bearer(t)).status, 401);
    std::string fresh = token("100231", "907382");
    // A second login creates a new token and does not revive the expired one.
    EXPECT_NE(fresh, t);
    EXPECT_EQ(put(fresh).status, 200);
}

TEST_F(MessagingApi, DevicesRegisterOnce) {
    Json device = {{"model", "ios"},
                   {"name", "ab12"},
                   {"token", "ab12"},
                   {"sdk_version", "2.1"},
                   {"os_version", "8.1"}};
    auto first = postJson(app() + "/devices", device);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body["entities"].back()["name"], "ab12");
    // The same body again: the name alone decides, so the second request is refused and the first
    // record stays.
    auto again = postJson(app() + "/devices", device);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body["error"], "duplicate_unique_property_exists");
    // First no name at all, then a name that is a number; both are refused before the database is
    // used.
    EXPECT_EQ(postJson(app() + "/devices", {{"model", "ios"}}).status, 400);
    EXPECT_EQ(postJson(app() + "/devices", {{"name", 5}}).status, 400);
}

TEST_F(MessagingApi, PushSettingsOfTheUser) {
    std::string t = token("100231", "907382");
    auto r = putJson(app() + "/users/100231",
                     {{"device_token", "ab12"},
                      {"notifier_name", "pelor"},
                      {"nickname", "王海涛"},
                      {"notification_no_disturbing", true},
                      {"notification_no_disturbing_start", 22},
                      {"notification_no_disturbing_end", 7},
                      {"notification_ignore_g1", true},
                      {"notification_ignore_g2", false}},
                     bearer(t));
    ASSERT_EQ(r.status, 200) << r.raw;
    // The answer holds the whole merged record, so fields the request did not send, such as
    // username, can be checked too.
    const Json& user = r.body["entities"].back();
    EXPECT_EQ(user["username"], "100231");
    EXPECT_EQ(user["notification_no_disturbing_start"], 22);
    // Only the hours were sent; the server fills in the minutes.
    EXPECT_EQ(user["notification_no_disturbing_startM"], 0);
    EXPECT_EQ(user["notification_ignore_g1"], true);
    EXPECT_EQ(user["notification_ignore_g2"], false);

    // Settings persist: a later change keeps the earlier ones.
    auto later = putJson(app() + "/users/100231", {{"notification_display_style", 1}}, bearer(t));
    EXPECT_EQ(later.body["entities"].back()["device_token"], "ab12");
    EXPECT_EQ(later.body["entities"].back()["notification_ignore_g1"], true);

    // Quiet all day, as the push settings screen asks for it.
    auto allDay = putJson(app() + "/users/100231",
                          {{"notification_no_disturbing", true},
                           {"notification_no_disturbing_start", 0},
                           {"notification_no_disturbing_end", 24}},
                          bearer(t));
    ASSERT_EQ(allDay.status, 200) << allDay.raw;
    EXPECT_EQ(allDay.body["entities"].back()["notification_no_disturbing_end"], 24);

    // One fault per body: a text for a boolean, hours just outside 0 to 24, the ignore prefix with
    // no group after it, and a number for a text.
    const Json bad[] = {{{"notification_no_disturbing", "yes"}},
                        {{"notification_no_disturbing_start", 25}},
                        {{"notification_no_disturbing_end", -1}},
                        {{"notification_ignore_", true}},
                        {{"nickname", 3}}};
    for (const auto& b : bad)
        EXPECT_EQ(putJson(app() + "/users/100231", b, bearer(t)).status, 400) << b.dump();
    // The setting itself is valid, so the refusal comes from the token belonging to 100231.
    EXPECT_EQ(putJson(app() + "/users/100232", {{"nickname", "x"}}, bearer(t)).status, 403);
    EXPECT_EQ(putJson(app() + "/users/100231", {{"nickname", "x"}}).status, 401);
}

TEST_F(MessagingApi, LogUploadAndDeviceLog) {
    // The log collector takes its files and records without a token.
    auto up = upload("/talvane/logger/chatfiles", "log line\n", {});
    ASSERT_EQ(up.status, 200) << up.raw;
    // The record sent next must refer to this uuid, so the upload has to come first.
    std::string uuid = up.body["entities"].back()["uuid"];
    Json record = {{"sdk_version", "2.1"},    {"os_version", "8.1"},
                   {"model", "ios"},          {"login_username", "100231"},
                   {"appkey", "pelor#ducat"}, {"uploadDate", "2015-07-01 08:00:00 +0000"},
                   {"logfile_uuid", uuid}};
    auto reg = postJson("/talvane/logger/devicelogs", record);
    EXPECT_EQ(reg.status, 200) << reg.raw;
    // Everything else stays as in the accepted request, which leaves the unmatched uuid as the
    // reason for the 400.
    record["logfile_uuid"] = "unknown";
    EXPECT_EQ(postJson("/talvane/logger/devicelogs", record).status, 400);
    EXPECT_EQ(postJson("/talvane/logger/devicelogs", Json::object()).status, 400);
}

}  // namespace
}  // namespace devserver::test
