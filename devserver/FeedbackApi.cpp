// The feedback service on the web port: one conversation per application key and user, kept in
// the store. Every message a user sends is answered by the service at once.
//
//   GET  /feedback/v1/{appKey}/{user}/messages   -> {"messages":[{id, content, fromUser, time}]}
//   POST /feedback/v1/{appKey}/{user}/messages   {"content": "..."}
//                                                -> {"message": {...}, "answer": {...}}
#include "devserver/Context.h"
#include "devserver/HttpUtil.h"

namespace devserver {
namespace {

// Counted in bytes of UTF-8, not characters: 1333 Chinese characters of three bytes each make 3999
// and pass, 1334 make 4002 and are refused with 413.
constexpr size_t kMaxContentBytes = 4000;

void error(httplib::Response& res, int status, const std::string& text) {
    sendJson(res, status, {{"error", text}});
}

// The key must be one the seed names; the user a work number or account name.
bool knownKey(const Context& ctx, const std::string& key) {
    auto it = ctx.seed.find("feedback");
    return it != ctx.seed.end() && it->value("appKey", "") == key;
}

Json messageJson(int64_t id, const std::string& content, bool fromUser, int64_t time) {
    return {{"id", id}, {"content", content}, {"fromUser", fromUser}, {"time", time}};
}

// Writes one row and builds its JSON from the arguments, without reading the row back. The id is
// the connection's last one, so it must be taken before another insert on db; the caller holds the
// store's lock meanwhile.
Json insert(SQLite::Database& db, const std::string& key, const std::string& user, bool fromUser,
            const std::string& content, int64_t now) {
    SQLite::Statement q(db,
                        "INSERT INTO feedback(app_key, user, from_user, content, created_ms) "
                        "VALUES(?,?,?,?,?)");
    q.bind(1, key);
    q.bind(2, user);
    q.bind(3, fromUser ? 1 : 0);
    q.bind(4, content);
    q.bind(5, static_cast<int64_t>(now));
    q.exec();
    return messageJson(db.getLastInsertRowid(), content, fromUser, now);
}

}  // namespace

void installFeedbackRoutes(Context& ctx) {
    // A key in capitals or a user with a slash does not match, so such a request reaches neither
    // handler below.
    static const char* kPath = R"(/feedback/v1/([0-9a-f]{24})/([A-Za-z0-9_.@-]{1,64})/messages)";
    ctx.web.Get(kPath, [&ctx](const httplib::Request& req, httplib::Response& res) {
        const std::string key = req.matches[1].str(), user = req.matches[2].str();
        if (!knownKey(ctx, key)) return error(res, 404, "unknown app key");
        Json messages = Json::array();
        ctx.store->locked([&](SQLite::Database& db) {
            // Ordered by id because a message and its answer share one created_ms, which could not
            // tell which came first.
            SQLite::Statement q(db,
                                "SELECT id, content, from_user, created_ms FROM feedback "
                                "WHERE app_key=? AND user=? ORDER BY id");
            q.bind(1, key);
            q.bind(2, user);
            while (q.executeStep()) {
                messages.push_back(
                    messageJson(q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                                q.getColumn(2).getInt() != 0, q.getColumn(3).getInt64()));
            }
        });
        sendJson(res, 200, {{"messages", messages}});
    });
    auto post = [&ctx](const httplib::Request& req, httplib::Response& res) {
        const std::string key = req.matches[1].str(), user = req.matches[2].str();
        if (!knownKey(ctx, key)) return error(res, 404, "unknown app key");
        // With exceptions off, malformed text gives a discarded value; that is no object, so the
        // check below turns it into a 400.
        Json body = Json::parse(req.body, nullptr, false);
        auto content = body.is_object() ? body.find("content") : body.end();
        if (!body.is_object() || content == body.end() || !content->is_string() ||
            content->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos) {
            return error(res, 400, "content must be a non-empty text");
        }
        if (content->get<std::string>().size() > kMaxContentBytes) {
            return error(res, 413, "content too long");
        }
        // at() finds the section here, since knownKey has already refused the request if the seed
        // has none.
        const std::string answer =
            ctx.seed.at("feedback").value("answer", std::string("已收到您的反馈"));
        const int64_t now = ctx.nowMs();
        // Both rows or neither: an exception before commit() rolls the transaction back, so no
        // message is left without its answer. The braces evaluate left to right, which gives the
        // message the lower id and puts it first in the list.
        Json reply = ctx.store->locked([&](SQLite::Database& db) {
            SQLite::Transaction t(db);
            Json r = {{"message", insert(db, key, user, true, content->get<std::string>(), now)},
                      {"answer", insert(db, key, user, false, answer, now)}};
            t.commit();
            return r;
        });
        sendJson(res, 200, reply);
    };
    ctx.web.Post(kPath, withBody(post));
}

}  // namespace devserver
