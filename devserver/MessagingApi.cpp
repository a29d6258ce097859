// The messaging service's REST interface: access tokens, chat files, devices, users' push
// settings, and the log collector (log files and device-log records).
#include <algorithm>
#include <cstring>
#include <fstream>

#include "devserver/Context.h"
#include "devserver/Crypto.h"
#include "devserver/HttpUtil.h"
#include "devserver/Raster.h"
#include "platform/foundation/Ascii.h"

namespace devserver {
namespace {

// Bounds both sides of a thumbnail in pixels. An 800x600 picture is limited by its width, so at an
// unchanged aspect ratio it comes out about 170x127.
const int kThumbnailSide = 170;
// A setting with this prefix carries a group's name in the rest of its key:
// "notification_ignore_g1" is the switch for group g1.
const char* kIgnorePrefix = "notification_ignore_";

// Tells the two configured applications apart. Each handler compares its route with the kind it
// serves and answers 404 for the rest; upload accepts both.
enum class App { Unknown, Main, Logs };

struct Route {
    App app = App::Unknown;
    std::string org, name;
};

// Reads the organization and application from the first two capture groups of the route pattern.
// Those groups match at least one character, so an entry absent from the seed, which defaults to
// "", can never match a request. The "messaging" section itself must exist, because at() throws
// without it.
Route routeOf(Context& ctx, const httplib::Request& req) {
    const Json& m = ctx.seed.at("messaging");
    Route r{App::Unknown, req.matches[1].str(), req.matches[2].str()};
    if (r.org == m.value("org", "") && r.name == m.value("app", "")) r.app = App::Main;
    // Tested last, so if the seed gave both applications the same pair, the request would count as
    // Logs.
    if (r.org == m.value("logOrg", "") && r.name == m.value("logApp", "")) r.app = App::Logs;
    return r;
}

// Writes the whole error answer. It returns void, which lets the handlers leave with "return
// error(...)" in one statement. An empty description leaves error_description out of the body.
void error(httplib::Response& res, int status, const std::string& code,
           const std::string& description = {}) {
    Json body = {{"error", code}};
    if (!description.empty()) body["error_description"] = description;
    sendJson(res, status, body);
}

// An empty result means the 400 answer has already been written, so the caller must return without
// touching the response again.
std::optional<Json> jsonObjectBody(const httplib::Request& req, httplib::Response& res) {
    // The false argument turns off parse exceptions: malformed or empty text gives a discarded
    // value, which the next test catches together with valid JSON of another kind, such as an
    // array.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        error(res, 400, "json_parse", "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// The user of a valid bearer token; answers 401 otherwise.
std::optional<std::string> authorize(Context& ctx, const httplib::Request& req,
                                     httplib::Response& res) {
    auto token = bearerToken(req);
    if (!token) {
        error(res, 401, "unauthorized", "missing access token");
        return std::nullopt;
    }
    auto user = ctx.store->locked([&](SQLite::Database& db) -> std::optional<std::string> {
        // A token counts while its expiry lies strictly in the future; at the exact millisecond of
        // expires_ms it is already refused. The purge in token() uses the opposite comparison, so
        // it deletes no token that would still pass here.
        SQLite::Statement q(db, "SELECT username FROM im_tokens WHERE token=? AND expires_ms>?");
        q.bind(1, *token);
        q.bind(2, ctx.nowMs());
        if (!q.executeStep()) return std::nullopt;
        return q.getColumn(0).getString();
    });
    // Expired and unknown tokens share one answer, since the query cannot tell them apart.
    if (!user) error(res, 401, "unauthorized", "access token expired or unknown");
    return user;
}

// Returns a JSON null when the account does not exist, which updateUser turns into a 404. Call it
// inside a locked section, with the database handed to that section.
Json userRecord(SQLite::Database& db, const std::string& username) {
    SQLite::Statement q(db, "SELECT record FROM im_accounts WHERE username=?");
    q.bind(1, username);
    if (!q.executeStep()) return nullptr;
    Json r = Json::parse(q.getColumn(0).getString());
    // The uuid is derived from the user name, so it is the same on every call and need not be
    // stored. Each insert position counts the dashes already placed: 8, 13, 18 and 23 split the 32
    // hex digits into groups of 8-4-4-4-12.
    r["uuid"] =
        md5Hex("user:" + username).insert(8, "-").insert(13, "-").insert(18, "-").insert(23, "-");
    return r;
}

// Password login: checks the application, the body, the grant type and the credentials in that
// order, then issues a new token. Earlier unexpired tokens of the user stay valid, because nothing
// here deletes them.
void token(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    // An optional hook that runs before any check, so it also precedes the error answers.
    if (ctx.options.beforeTokenAnswer) ctx.options.beforeTokenAnswer();
    Route route = routeOf(ctx, req);
    if (route.app != App::Main) return error(res, 404, "organization_application_not_found");
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    // Treats a field of the wrong type like an absent one: the number 100231 as username leads to
    // invalid_request, not to a JSON type exception.
    auto str = [&](const char* k) -> std::optional<std::string> {
        auto it = body->find(k);
        if (it == body->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto grant = str("grant_type");
    if (!grant) return error(res, 400, "invalid_request", "grant_type is required");
    if (*grant != "password") return error(res, 400, "unsupported_grant_type");
    auto username = str("username");
    auto password = str("password");
    if (!username || !password)
        return error(res, 400, "invalid_request", "username and password are required");
    // Accounts are looked up by the lower-case name, and the token is stored under it too.
    // updateUser relies on this when it compares the name in its path with the token's owner.
    std::string user = platform::foundation::asciiLower(*username);
    // The password check, the purge and the insert share one locked call. An empty result stands
    // for both an unknown user and a wrong password, so the answer does not reveal which it was.
    auto reply = ctx.store->locked([&](SQLite::Database& db) -> std::optional<Json> {
        SQLite::Statement q(db,
                            "SELECT salt, iterations, stored_key, server_key FROM im_accounts "
                            "WHERE username=?");
        q.bind(1, user);
        if (!q.executeStep()) return std::nullopt;
        ScramCredential cred{q.getColumn(0).getString(), q.getColumn(1).getInt(),
                             q.getColumn(2).getString(), q.getColumn(3).getString()};
        if (!verifyScramPassword(cred, *password)) return std::nullopt;
        int64_t now = ctx.nowMs();
        int64_t lifetimeMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(ctx.options.tokenLifetime)
                .count();
        // Expired rows are cleared at each successful login, which keeps the table from growing
        // with tokens that authorize would refuse anyway.
        SQLite::Statement purge(db, "DELETE FROM im_tokens WHERE expires_ms<=?");
        purge.bind(1, now);
        purge.exec();
        std::string access = randomHex(24);
        SQLite::Statement ins(db, "INSERT INTO im_tokens VALUES(?,?,?)");
        ins.bind(1, access);
        ins.bind(2, user);
        // The database keeps an absolute time in milliseconds, while the client gets a duration in
        // seconds. With a 60-second lifetime, a token issued at 1000000 expires at 1060000 and
        // expires_in is 60.
        ins.bind(3, now + lifetimeMs);
        ins.exec();
        return Json{{"access_token", access},
                    {"expires_in", lifetimeMs / 1000},
                    {"user", userRecord(db, user)}};
    });
    if (!reply) return error(res, 400, "invalid_grant", "invalid username or password");
    sendJson(res, 200, *reply);
}

// The key that ties a stored file to its application. Upload writes it and download and deviceLog
// query by it, so all three must build it here.
std::string collectionOf(const Route& r) {
    return r.org + "/" + r.name;
}

// Stores one multipart file in three steps: write under a temporary name, rename, insert the
// record. Each failure path removes what the earlier steps left on disk.
void upload(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Route route = routeOf(ctx, req);
    if (route.app == App::Unknown) return error(res, 404, "organization_application_not_found");
    // Stays empty for the log collector and is then stored as NULL.
    std::optional<std::string> owner;
    // The log collector takes files without a token: the client's log upload sends none.
    if (route.app == App::Main) {
        owner = authorize(ctx, req, res);
        if (!owner) return;
    }
    if (!req.is_multipart_form_data() || !req.has_file("file"))
        return error(res, 400, "illegal_argument", "multipart field \"file\" is required");
    const auto& file = req.get_file_value("file");
    // Needs the exact text "true"; any other value, or no header, stores the file as unrestricted.
    // A share-secret is generated and returned either way.
    bool restricted = req.get_header_value("restrict-access") == "true";
    std::string uuid = randomUuid();
    std::string secret = randomBase64(16);
    // Written aside and renamed into place, and recorded only once it is there, so that a failed
    // upload leaves neither a partial file nor a record.
    auto finalPath = ctx.filesDir / uuid;
    auto partPath = ctx.filesDir / (uuid + ".part");
    {
        std::ofstream out(partPath, std::ios::binary);
        out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
        // Closing before the test matters: buffered bytes may reach the disk only at close, so a
        // full disk could otherwise go unnoticed until after the check.
        out.close();
        if (!out) {
            // The error_code overload does not throw, so a failed cleanup still ends in the 507
            // answer.
            std::error_code ec;
            std::filesystem::remove(partPath, ec);
            return error(res, 507, "storage_error", "cannot store the file");
        }
    }
    std::error_code ec;
    // Both names lie in the same directory, so this is a plain rename, with no copying between
    // file systems.
    std::filesystem::rename(partPath, finalPath, ec);
    if (ec) {
        std::filesystem::remove(partPath, ec);
        return error(res, 507, "storage_error", "cannot store the file");
    }
    try {
        ctx.store->locked([&](SQLite::Database& db) {
            SQLite::Statement ins(db, "INSERT INTO im_files VALUES(?,?,?,?,?,?,?,?,?)");
            ins.bind(1, uuid);
            ins.bind(2, collectionOf(route));
            if (owner) {
                ins.bind(3, *owner);
            } else {
                // Binding without a value sets the column to NULL.
                ins.bind(3);
            }
            ins.bind(4, secret);
            ins.bind(5, restricted ? 1 : 0);
            ins.bind(6, file.filename);
            ins.bind(7, file.content_type);
            ins.bind(8, static_cast<int64_t>(file.content.size()));
            ins.bind(9, ctx.nowMs());
            ins.exec();
        });
    } catch (...) {
        // The insert failed after the file got its final name. Without this removal it would stay
        // on disk with no record pointing to it. The exception then goes on to the caller.
        std::filesystem::remove(finalPath, ec);
        throw;
    }
    // The address of the collection, not of the file: the client appends "/" and the uuid from the
    // entity to download it.
    std::string base = ctx.base(ctx.messagingPort) + "/" + collectionOf(route) + "/chatfiles";
    sendJson(res, 200,
             {{"action", "post"},
              {"path", "/chatfiles"},
              {"uri", base},
              {"organization", route.org},
              {"applicationName", route.name},
              {"timestamp", ctx.nowMs()},
              {"entities", {{{"uuid", uuid}, {"type", "chatfile"}, {"share-secret", secret}}}}});
}

// Checks run from token to record to secret, so a caller without a valid token gets 401 and learns
// nothing about whether the file exists.
void download(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Route route = routeOf(ctx, req);
    if (route.app != App::Main) return error(res, 404, "organization_application_not_found");
    if (!authorize(ctx, req, res)) return;
    std::string uuid = req.matches[3].str();
    struct Stored {
        std::string secret, contentType;
        bool restricted;
    };
    auto stored = ctx.store->locked([&](SQLite::Database& db) -> std::optional<Stored> {
        // Matching the collection as well keeps files of the log collector out of reach here, even
        // for a caller who knows their uuid.
        SQLite::Statement q(
            db,
            "SELECT secret, restricted, content_type FROM im_files WHERE uuid=? AND collection=?");
        q.bind(1, uuid);
        q.bind(2, collectionOf(route));
        if (!q.executeStep()) return std::nullopt;
        return Stored{q.getColumn(0).getString(), q.getColumn(2).getString(),
                      q.getColumn(1).getInt() != 0};
    });
    if (!stored) return error(res, 404, "file_not_found");
    if (stored->restricted &&
        !constantTimeEquals(req.get_header_value("share-secret"), stored->secret))
        return error(res, 403, "forbidden", "share-secret does not match");
    // The path is built only after the uuid has matched a record, so arbitrary text from the URL
    // does not get this far. A record whose file is gone gives the same 404 as an unknown uuid.
    std::ifstream in(ctx.filesDir / uuid, std::ios::binary);
    if (!in) return error(res, 404, "file_not_found");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string type =
        stored->contentType.empty() ? "application/octet-stream" : stored->contentType;
    if (req.get_header_value("thumbnail") == "true") {
        // Pictures get a reduced copy; other files have no thumbnail and come as they are.
        if (auto picture = Raster::decode(bytes)) {
            // The stored file is left alone; the copy is made anew for each request. Its type must
            // change too, since the result is JPEG whatever the original was.
            bytes = picture->fitting(kThumbnailSide, kThumbnailSide).encodeJpeg(80);
            type = "image/jpeg";
        }
    }
    res.set_content(bytes, type);
}

void registerDevice(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Route route = routeOf(ctx, req);
    if (route.app != App::Main) return error(res, 404, "organization_application_not_found");
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    auto name = body->find("name");
    if (name == body->end() || !name->is_string() || name->get<std::string>().empty())
        return error(res, 400, "illegal_argument", "name is required");
    // One value that is not text rejects the whole registration before anything is stored.
    for (const auto& [k, v] : body->items())
        if (!v.is_string()) return error(res, 400, "illegal_argument", k + " must be a text");
    Json record = *body;
    // Set after copying the body, so values the client sent under these three names are
    // overwritten.
    record["type"] = "device";
    record["uuid"] = randomUuid();
    record["created"] = ctx.nowMs();
    bool created = ctx.store->locked([&](SQLite::Database& db) {
        // A name already present makes the insert change no rows, so exec() returns 0 and the
        // device is reported as a duplicate. Letting the database decide avoids a separate query
        // before the insert.
        SQLite::Statement ins(db, "INSERT OR IGNORE INTO im_devices VALUES(?,?)");
        ins.bind(1, name->get<std::string>());
        ins.bind(2, record.dump());
        return ins.exec() > 0;
    });
    if (!created)
        return error(res, 400, "duplicate_unique_property_exists",
                     "a device with this name exists");
    sendJson(res, 200, {{"action", "post"}, {"entities", {record}}});
}

// Checks one push setting; answers the reason when it is not acceptable.
std::optional<std::string> badSetting(const std::string& key, const Json& v) {
    if (key == "device_token" || key == "notifier_name" || key == "nickname")
        return v.is_string() ? std::nullopt : std::optional<std::string>(key + " must be a text");
    if (key == "notification_no_disturbing")
        return v.is_boolean() ? std::nullopt
                              : std::optional<std::string>(key + " must be a boolean");
    if (key == "notification_no_disturbing_start" || key == "notification_no_disturbing_end") {
        // 24 ends a quiet window at midnight: 0 to 24 is the whole day.
        bool ok = v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 24;
        return ok ? std::nullopt : std::optional<std::string>(key + " must be an hour 0-24");
    }
    if (key == "notification_no_disturbing_startM" || key == "notification_no_disturbing_endM") {
        bool ok = v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 59;
        return ok ? std::nullopt : std::optional<std::string>(key + " must be a minute 0-59");
    }
    if (key == "notification_display_style")
        return v.is_number_integer() ? std::nullopt
                                     : std::optional<std::string>(key + " must be an integer");
    if (key.rfind(kIgnorePrefix, 0) == 0) {
        // The prefix alone would store a switch for a group with an empty name.
        if (key.size() == std::strlen(kIgnorePrefix)) return key + " names no group";
        return v.is_boolean() ? std::nullopt
                              : std::optional<std::string>(key + " must be a boolean");
    }
    // An unknown key is no error. updateUser skips it through isSetting, so a client may send
    // extra fields.
    return std::nullopt;
}

// Decides which keys reach the stored record. The list must stay in step with badSetting: a key
// added only here is stored unchecked, and one added only there is checked and then dropped.
bool isSetting(const std::string& key) {
    static const char* known[] = {"device_token",
                                  "notifier_name",
                                  "nickname",
                                  "notification_no_disturbing",
                                  "notification_no_disturbing_start",
                                  "notification_no_disturbing_end",
                                  "notification_no_disturbing_startM",
                                  "notification_no_disturbing_endM",
                                  "notification_display_style"};
    for (const char* k : known)
        if (key == k) return true;
    return key.rfind(kIgnorePrefix, 0) == 0;
}

// Merges the given settings into the user's record and answers with the result. Keys not mentioned
// keep their stored values.
void updateUser(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Route route = routeOf(ctx, req);
    if (route.app != App::Main) return error(res, 404, "organization_application_not_found");
    auto caller = authorize(ctx, req, res);
    if (!caller) return;
    std::string name = platform::foundation::asciiLower(percentDecode(req.matches[3].str()));
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    // Every setting is checked before the first is applied, so one bad value leaves the record
    // unchanged. This also runs before the ownership test: a bad body sent for another user gets
    // 400, not 403.
    for (const auto& [k, v] : body->items())
        if (auto why = badSetting(k, v)) return error(res, 400, "illegal_argument", *why);
    // A token only changes its own user's settings.
    if (name != *caller) return error(res, 403, "forbidden", "the token belongs to another user");
    // Reading, merging and writing happen in one locked call, so two updates of the same user
    // cannot overwrite each other's changes.
    auto record = ctx.store->locked([&](SQLite::Database& db) -> std::optional<Json> {
        Json r = userRecord(db, name);
        if (r.is_null()) return std::nullopt;
        for (const auto& [k, v] : body->items())
            if (isSetting(k)) r[k] = v;
        // Gives the minutes a value when neither this request nor an earlier one set them, so a
        // client that sends hours alone reads back 0 for both.
        for (const char* minute :
             {"notification_no_disturbing_startM", "notification_no_disturbing_endM"})
            if (!r.contains(minute)) r[minute] = 0;
        r["modified"] = ctx.nowMs();
        Json stored = r;
        // userRecord adds the uuid on each read, so it is left out of the stored text but kept in
        // the answer.
        stored.erase("uuid");
        SQLite::Statement up(db, "UPDATE im_accounts SET record=? WHERE username=?");
        up.bind(1, stored.dump());
        up.bind(2, name);
        up.exec();
        return r;
    });
    if (!record) return error(res, 404, "service_resource_not_found", "no such user");
    sendJson(res, 200, {{"action", "put"}, {"entities", {*record}}});
}

// Records the details of a log that was uploaded beforehand: the file must go through upload
// first, because its uuid is required here.
void deviceLog(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Route route = routeOf(ctx, req);
    if (route.app != App::Logs) return error(res, 404, "organization_application_not_found");
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    auto file = body->find("logfile_uuid");
    if (file == body->end() || !file->is_string())
        return error(res, 400, "illegal_argument", "logfile_uuid is required");
    for (const auto& [k, v] : body->items())
        if (!v.is_string()) return error(res, 400, "illegal_argument", k + " must be a text");
    Json record = *body;
    record["uuid"] = randomUuid();
    record["type"] = "devicelog";
    record["created"] = ctx.nowMs();
    bool stored = ctx.store->locked([&](SQLite::Database& db) {
        // The file must belong to the log collector's own collection; a chat file's uuid is
        // refused like an unknown one. The lookup and the insert share one locked call.
        SQLite::Statement q(db, "SELECT 1 FROM im_files WHERE uuid=? AND collection=?");
        q.bind(1, file->get<std::string>());
        q.bind(2, collectionOf(route));
        if (!q.executeStep()) return false;
        SQLite::Statement ins(db, "INSERT INTO device_logs VALUES(?,?)");
        ins.bind(1, record.at("uuid").get<std::string>());
        ins.bind(2, record.dump());
        ins.exec();
        return true;
    });
    if (!stored) return error(res, 400, "illegal_argument", "logfile_uuid names no uploaded log");
    sendJson(res, 200, {{"action", "post"}, {"entities", {record}}});
}

}  // namespace

// Connects each path to its handler. The handlers keep a reference to ctx, so it must outlive the
// server that calls them.
void installMessagingRoutes(Context& ctx) {
    auto& s = ctx.messaging;
    // Captures the organization and the application as groups 1 and 2, which routeOf reads. A
    // pattern that adds a group, for a file's uuid or a user name, delivers it as group 3.
    const std::string app = "/([^/]+)/([^/]+)";
    auto bind = [&ctx](void (*fn)(Context&, const httplib::Request&, httplib::Response&)) {
        return
            [&ctx, fn](const httplib::Request& req, httplib::Response& res) { fn(ctx, req, res); };
    };
    s.Post(app + "/token", withBody(bind(token)));
    s.Post(app + "/chatfiles", withBody(bind(upload)));
    s.Get(app + "/chatfiles/([^/]+)", bind(download));
    s.Post(app + "/devices", withBody(bind(registerDevice)));
    s.Put(app + "/users/([^/]+)", withBody(bind(updateUser)));
    s.Post(app + "/devicelogs", withBody(bind(deviceLog)));
}

}  // namespace devserver
