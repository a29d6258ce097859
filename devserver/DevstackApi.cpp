// What the devstack does in place of the system's other side, on the web port; the agent
// application never calls it.
//
//   POST /devstack/v1/requirements/{id}/publish   -> {"id": id, "createTime": ms}
//
// A customer publishes a requirement and the system pushes its lead at once, so the lead message
// (dated on arrival) and the customer's requirement list show the same moment. devpeer publishes
// a seed requirement again, dated now, right before it pushes the requirement's lead.
#include "devserver/Context.h"
#include "devserver/HttpUtil.h"

namespace devserver {

void installDevstackRoutes(Context& ctx) {
    auto publish = [&ctx](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1].str();
        const int64_t now = ctx.nowMs();
        const bool found = ctx.store->locked([&](SQLite::Database& db) {
            SQLite::Statement q(db, "SELECT data FROM requirements WHERE id=?");
            q.bind(1, id);
            if (!q.executeStep()) return false;
            Json data = Json::parse(q.getColumn(0).getString());
            data["createTime"] = now;
            SQLite::Statement u(db, "UPDATE requirements SET create_time=?, data=? WHERE id=?");
            u.bind(1, now);
            u.bind(2, data.dump());
            u.bind(3, id);
            u.exec();
            return true;
        });
        if (!found) return sendJson(res, 404, {{"error", "no such requirement"}});
        sendJson(res, 200, {{"id", id}, {"createTime", now}});
    };
    ctx.web.Post(R"(/devstack/v1/requirements/([0-9]{1,12})/publish)", withBody(publish));
}

}  // namespace devserver
