// The agent server: login, the agent's houses, customers, requirements and lead grabbing.
#include <array>
#include <cmath>
#include <string_view>

#include "devserver/Context.h"
#include "devserver/Crypto.h"
#include "devserver/HttpUtil.h"
#include "platform/foundation/Ascii.h"

namespace devserver {
namespace {

// The texts go out as errorMsg and the two codes as errorCode. Both refusals that have a code are
// sent with HTTP status 200, so a client must tell them from a success by the body.
const char* kSessionExpired = "登录已失效，请重新登录";
const char* kSessionExpiredCode = "TL-0001";
const char* kLeadTaken = "该客户已被其他经纪人抢走";
const char* kLeadTakenCode = "TL-0002";
const char* kWrongLogin = "工牌号或密码错误";
const char* kNotYours = "无权访问其他经纪人的数据";
const char* kNotYourCustomer = "该客户不是您的客户";
const char* kNoSuchHouse = "房源不存在";
const char* kNoSuchRequirement = "该意向不存在";
// Counted by utf8Chars in code points, not bytes: a name of 32 characters of three bytes each, 96
// bytes in all, is still accepted.
const size_t kMaxNameChars = 32;

// An agent has two keys, and the tables differ in which they use: houses go by the numeric
// worker_id, while sessions, agent_customers and the taken_by of a requirement go by the text
// worker_no.
struct Agent {
    int64_t workerId = 0;
    std::string workerNo;
    Json profile;
};

// The body has success 0 whatever the HTTP status is, and errorCode appears only when a code is
// given.
void fail(httplib::Response& res, int status, const std::string& msg,
          const std::string& code = {}) {
    Json body = {{"success", 0}, {"errorMsg", msg}};
    if (!code.empty()) body["errorCode"] = code;
    sendJson(res, status, body);
}

// A field the operation cannot do without; answers 400 naming it when it is missing.
std::optional<std::string> need(const Form& form, httplib::Response& res, const std::string& name) {
    auto v = form.get(name);
    // The refusal is already written when this returns empty, so a caller has only to return; a
    // second answer would overwrite it.
    if (!v) fail(res, 400, "缺少参数：" + name);
    return v;
}

// The column name is spliced into the SQL because SQLite cannot bind a name, so it must be a
// literal of this code, as "worker_no" and "worker_id" are; the value itself is bound. It runs on
// the database handed to it, so it belongs inside a locked call of the store.
std::optional<Agent> agentWhere(SQLite::Database& db, const char* column, const std::string& v) {
    SQLite::Statement q(
        db, std::string("SELECT worker_id, worker_no, profile FROM agents WHERE ") + column + "=?");
    q.bind(1, v);
    if (!q.executeStep()) return std::nullopt;
    return Agent{q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                 Json::parse(q.getColumn(2).getString())};
}

// The session of the "cookie" header: "userName=<workerNo>;loginToken=<escaped token>".
std::optional<Agent> authenticate(Context& ctx, const httplib::Request& req,
                                  httplib::Response& res) {
    std::optional<Agent> agent;
    if (req.has_header("cookie")) {
        std::string cookie = req.get_header_value("cookie");
        auto user = headerPart(cookie, "userName");
        auto token = headerPart(cookie, "loginToken");
        if (user && token && !token->empty()) {
            // The stored token is base64, whose characters the client escapes in the header:
            // "a%2Fb" has to become "a/b" again before it can match the sessions row.
            std::string plain = percentDecode(*token);
            agent = ctx.store->locked([&](SQLite::Database& db) -> std::optional<Agent> {
                SQLite::Statement q(db, "SELECT worker_no FROM sessions WHERE token=?");
                q.bind(1, plain);
                // The token alone is not enough: its row must belong to the worker named beside
                // it. The step comes first in the condition because a column may be read only once
                // there is a row.
                if (!q.executeStep() || q.getColumn(0).getString() != *user) return std::nullopt;
                return agentWhere(db, "worker_no", *user);
            });
        }
    }
    // A missing header, a missing part, an unknown token and a token of another worker all leave
    // the agent empty and get this one answer, which tells the client to log in again.
    if (!agent) fail(res, 200, kSessionExpired, kSessionExpiredCode);
    return agent;
}

// The agent named by a request field must be the session's agent. `workerNo` is the work number;
// the new-build list sends the work number under `workerId` too, so that one takes either identity.
bool isSelf(const Agent& a, std::string_view field, const std::string& value) {
    // For an agent with id 7 and number "A12", the field workerId matches both "7" and "A12", but
    // workerNo matches "A12" only.
    if (field == "workerId" && value == std::to_string(a.workerId)) return true;
    return value == a.workerNo;
}

// Pages count from 1. The upper bound keeps the narrowing to int exact, and it keeps the 64-bit
// offset that the lists compute from the page within range.
std::optional<int> pageOf(const Form& form, httplib::Response& res) {
    auto raw = need(form, res, "pageNum");
    if (!raw) return std::nullopt;
    auto page = parseInt(*raw);
    if (!page || *page < 1 || *page > 100000) {
        fail(res, 400, "参数格式错误：pageNum");
        return std::nullopt;
    }
    return static_cast<int>(*page);
}

// An operation on the session agent's own data, checked: the fields it needs in the order named
// (the first names the agent) and, for a list, the page asked for.
template <size_t N>
struct OwnCall {
    Agent agent;
    // In the order of the names passed to ownCall, so fields[0] is the agent's identity and an
    // operation's own fields start at fields[1].
    std::array<std::string, N> fields;
    // Stays 0 unless the call was made with paged set; a checked page is at least 1.
    int page = 0;
};

// Answers every refusal itself, in the order the client meets them: the session, a missing field,
// the page number, then another agent's data.
template <size_t N>
std::optional<OwnCall<N>> ownCall(Context& ctx, const httplib::Request& req, const Form& form,
                                  httplib::Response& res, const char* const (&names)[N],
                                  bool paged = false) {
    static_assert(N > 0, "the first field names the agent");
    auto agent = authenticate(ctx, req, res);
    if (!agent) return std::nullopt;
    // N comes from the braced list at the call: {"workerNo", "cuTlId"} makes it 2, so a handler's
    // indexes into fields must follow the list it wrote.
    OwnCall<N> call{*agent, {}, 0};
    for (size_t i = 0; i < N; ++i) {
        auto v = need(form, res, names[i]);
        if (!v) return std::nullopt;
        call.fields[i] = std::move(*v);
    }
    if (paged) {
        auto page = pageOf(form, res);
        if (!page) return std::nullopt;
        call.page = *page;
    }
    // The name of the first field also decides which identities pass, since isSelf accepts the
    // numeric id only under "workerId".
    if (!isSelf(call.agent, names[0], call.fields[0])) {
        fail(res, 403, kNotYours);
        return std::nullopt;
    }
    return call;
}

// Rounds up, and reports one page even for no rows: with 20 a page, 0 rows give 1, 40 rows give 2
// and 41 rows give 3. The page size must be above zero.
int totalPages(int64_t rows, int pageSize) {
    return std::max<int>(1, static_cast<int>((rows + pageSize - 1) / pageSize));
}

// A page past the last is not refused: its number is echoed with the empty list that the query
// found, and totalPage tells the client where the list ends.
Json pageReply(int page, int64_t rows, int pageSize, Json datas) {
    return Json{{"success", 1},
                {"pageNum", page},
                {"totalPage", totalPages(rows, pageSize)},
                {"datas", std::move(datas)}};
}

// The filter must stay the same as that of the query in houseList, or totalPage would no longer
// agree with the rows that the pages hold.
int64_t liveHouses(SQLite::Database& db, int64_t workerId, const std::string& kind) {
    SQLite::Statement q(db,
                        "SELECT COUNT(*) FROM houses WHERE worker_id=? AND kind=? AND withdrawn=0");
    q.bind(1, workerId);
    q.bind(2, kind);
    // A COUNT without GROUP BY yields exactly one row even when nothing matches, so the result of
    // the step needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// A house without a communityId, or with one that has no row, gives an empty object rather than
// null, so callers can go on reading keys from it and get their defaults.
Json community(SQLite::Database& db, const Json& house) {
    if (!house.contains("communityId")) return Json::object();
    SQLite::Statement q(db, "SELECT data FROM communities WHERE id=?");
    q.bind(1, house.at("communityId").get<std::string>());
    return q.executeStep() ? Json::parse(q.getColumn(0).getString()) : Json::object();
}

// Keeps the key in the reply with a null value when the source lacks it, so the set of keys a
// client sees does not depend on how complete the stored data is.
Json nullable(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? Json(nullptr) : *it;
}

// Entries that are not strings are passed over: [null, "a.jpg"] gives "a.jpg". Without a string
// entry the answer is null.
Json firstImage(const Json& house) {
    for (const auto& img : house.value("images", Json::array()))
        if (img.is_string()) return img;
    return nullptr;
}

// Turns the community's area and place codes into names. A missing code is looked up as an empty
// string, and a lookup that finds nothing gives a null name, so the four keys are always there.
Json ywComDic(Context& ctx, const Json& com) {
    Json d = Json::object();
    d["comName"] = nullable(com, "comName");
    d["addr"] = nullable(com, "addr");
    const Json* dist = ctx.district(com.value("areaCode", ""));
    d["areaName"] = dist ? dist->at("areaName") : Json(nullptr);
    auto place = ctx.placeName(com.value("placeCode", ""));
    d["placeName"] = place ? Json(*place) : Json(nullptr);
    return d;
}

// The row of both the plain lists and the matches, so a change here reaches both. The id is read
// with at(), which throws if it is missing; the other values have a fallback.
Json listRow(Context& ctx, SQLite::Database& db, const std::string& kind, const Json& h) {
    if (kind == "ysl") {
        // A house of this kind has its own area code and address; the other kinds get theirs
        // through the community row, which costs them one more query for each row.
        const Json* dist = ctx.district(h.value("areaCode", ""));
        return {{"id", h.at("id")},
                {"name", nullable(h, "name")},
                {"addr", nullable(h, "addr")},
                {"districtName", dist ? dist->at("areaName") : Json(nullptr)},
                {"frontUrl", firstImage(h)},
                {"avgPrice", nullable(h, "avgPrice")}};
    }
    return {{"id", h.at("id")},
            {"title", nullable(h, "title")},
            {"room", h.value("room", 0)},
            {"hall", h.value("hall", 0)},
            {"buildArea", nullable(h, "buildArea")},
            {"forward", nullable(h, "forward")},
            {"ywComDic", ywComDic(ctx, community(db, h))},
            {"imageUrl", firstImage(h)},
            {"salePrice", nullable(h, "salePrice")}};
}

// Gives one review for each access entry, in the stored order. An entry without a workerId, or
// with one that matches no agent, is kept with a null picture and name, so its contents are not
// lost.
Json reviews(SQLite::Database& db, const Json& house) {
    Json out = Json::array();
    for (const auto& r : house.value("access", Json::array())) {
        Json review = {{"headPic", nullptr}, {"workerName", nullptr}};
        if (r.contains("workerId")) {
            // The stored id is a number, but agentWhere binds text, hence the conversion.
            if (auto a =
                    agentWhere(db, "worker_id", std::to_string(r.at("workerId").get<int64_t>()))) {
                review["headPic"] = nullable(a->profile, "headPic");
                review["workerName"] = nullable(a->profile, "workerName");
            }
        }
        review["assessContents"] = r.value("assessContents", Json::array());
        out.push_back(review);
    }
    return out;
}

Json detail(Context& ctx, SQLite::Database& db, const std::string& kind, const Json& h) {
    // Here each image is an object with a url, unlike the bare string that firstImage puts in a
    // list row.
    Json images = Json::array();
    for (const auto& img : h.value("images", Json::array()))
        if (img.is_string()) images.push_back({{"url", img}});
    if (kind == "ysl") {
        Json d = {{"id", h.at("id")}, {"images", images}};
        // The list decides what is sent as well as what is filled with null: a key stored with the
        // house but not named here does not reach the client.
        for (const char* k : {"alias",
                              "name",
                              "avgPrice",
                              "firstPay",
                              "monthPay",
                              "normalPreferential",
                              "exclusivePreferential",
                              "openDate",
                              "liveDate",
                              "rightLife",
                              "addr",
                              "planningNum",
                              "totalArea",
                              "buildArea",
                              "devCompany",
                              "greenRatio",
                              "plotRatio",
                              "managerFee",
                              "carport",
                              "propCompany",
                              "lat",
                              "lng"})
            d[k] = nullable(h, k);
        return d;
    }
    Json com = community(db, h);
    Json d = {{"id", h.at("id")}, {"images", images}, {"access", reviews(db, h)}};
    d["title"] = nullable(h, "title");
    d["salePrice"] = nullable(h, "salePrice");
    // Only the price fields differ between the two remaining kinds. A kind other than "esf" that
    // gets this far takes the else branch, so a new kind would need its own case.
    if (kind == "esf") {
        for (const char* k : {"avgPrice", "firstPay", "monthPay"}) d[k] = nullable(h, k);
    } else {
        d["payMent"] = h.value("payMent", 0);
        d["payMentStr"] = nullable(h, "payMentStr");
    }
    for (const char* k : {"room", "hall", "buildArea", "floorStr", "totalFloor", "forward"})
        d[k] = nullable(h, k);
    d["ywComDic"] = ywComDic(ctx, com);
    // The one key left out when the house lacks it; the other keys of this reply are sent with
    // null or a default instead.
    if (h.contains("tags")) d["tags"] = h.at("tags");
    d["comInfo"] = {{"comLat", nullable(com, "lat")}, {"comLng", nullable(com, "lng")}};
    return d;
}

// A requirement as the lead message and the requirement list carry it.
Json requirementRecord(Context& ctx, const Json& r) {
    const Json* dist = ctx.district(r.value("areaCode", ""));
    Json place = nullptr;
    // Fetched as Json, not with a string default, because a stored null must pass through: it goes
    // out as placeCode null, skips the name lookup and leaves placeName null as well.
    Json placeCode = nullable(r, "placeCode");
    if (placeCode.is_string())
        if (auto p = ctx.placeName(placeCode.get<std::string>())) place = *p;
    // id, cuTlId and createTime must be in the stored requirement, as at() throws without them.
    // The customer's cuTlId goes out under the key username.
    return {{"id", r.at("id")},
            {"username", r.at("cuTlId")},
            {"typeStr", nullable(r, "typeStr")},
            {"type", r.value("type", 0)},
            {"room", r.value("room", 0)},
            {"areaName", dist ? dist->at("areaName") : Json(nullptr)},
            {"placeName", place},
            {"priceStart", nullable(r, "priceStart")},
            {"priceEnd", nullable(r, "priceEnd")},
            {"areaCode", nullable(r, "areaCode")},
            {"placeCode", placeCode},
            {"createTime", r.at("createTime")}};
}

// Meant to run in the same locked call as the read it guards, so that the answer still holds when
// the rows are read.
bool isCustomerOf(SQLite::Database& db, const std::string& workerNo, const std::string& cuTlId) {
    SQLite::Statement q(db, "SELECT 1 FROM agent_customers WHERE worker_no=? AND cu_tl_id=?");
    q.bind(1, workerNo);
    q.bind(2, cuTlId);
    return q.executeStep();
}

// Counts the bytes that start a character by skipping those of the form 10xxxxxx: E6 9D 8E 61 is
// four bytes but two characters. It does not check that the text is valid UTF-8.
size_t utf8Chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

void login(Context& ctx, const httplib::Request&, const Form& form, httplib::Response& res) {
    auto workerNo = need(form, res, "workerNo");
    if (!workerNo) return;
    auto password = need(form, res, "password");
    if (!password) return;
    // The field is compared with password_md5 as it comes, without hashing here, so it must
    // already hold the digest. Lowering it lets capital hex digits match, which requires the
    // stored digest to be in lower case.
    const std::string given = platform::foundation::asciiLower(*password);
    auto reply = ctx.store->locked([&](SQLite::Database& db) -> std::optional<Json> {
        SQLite::Statement q(db, "SELECT password_md5 FROM agents WHERE worker_no=?");
        q.bind(1, *workerNo);
        // An unknown work number and a wrong password leave by the same path, so both get the same
        // answer.
        if (!q.executeStep() || !constantTimeEquals(q.getColumn(0).getString(), given))
            return std::nullopt;
        // The row was found a moment ago in this same locked call, so the result is used below
        // without a check.
        auto agent = agentWhere(db, "worker_no", *workerNo);
        std::string token = randomBase64(24);
        // The values go in by position, so their order must follow the table's columns. Each login
        // adds a row and removes none, so earlier sessions of the same worker stay valid.
        SQLite::Statement ins(db, "INSERT INTO sessions VALUES(?,?,?)");
        ins.bind(1, token);
        ins.bind(2, *workerNo);
        ins.bind(3, ctx.nowMs());
        ins.exec();
        const Json& p = agent->profile;
        Json agentInfo = {{"workerId", agent->workerId},
                          {"workerNo", agent->workerNo},
                          {"headPic", nullable(p, "headPic")},
                          {"showPhone", nullable(p, "showPhone")},
                          {"workerName", nullable(p, "workerName")},
                          {"dept", {{"deptName", nullable(p, "deptName")}}}};
        // Two pictures are sent under the same key: the outer headPic is the profile's
        // shopHeadPic, and the one inside agentInfo is the agent's own.
        Json shop = {
            {"headPic", nullable(p, "shopHeadPic")},     {"workYear", nullable(p, "workYear")},
            {"areaName", nullable(p, "areaName")},       {"placeName", nullable(p, "placeName")},
            {"performance", nullable(p, "performance")}, {"agentInfo", agentInfo}};
        return Json{{"serverToken", token}, {"agentShop", shop}};
    });
    if (!reply) {
        // Written out instead of calling fail, which would leave out the data key that this reply
        // carries as null.
        sendJson(res, 200, {{"success", 0}, {"errorMsg", kWrongLogin}, {"data", nullptr}});
        return;
    }
    sendJson(res, 200, {{"success", 1}, {"errorMsg", ""}, {"data", *reply}});
}

void houseCount(Context& ctx, const httplib::Request& req, const Form& form,
                httplib::Response& res) {
    auto call = ownCall(ctx, req, form, res, {"workerId"});
    if (!call) return;
    const Agent& agent = call->agent;
    // The counts are taken in one locked call, so they describe the same state of the store.
    // Houses are counted by worker_id and customers by worker_no.
    Json data = ctx.store->locked([&](SQLite::Database& db) {
        Json d = Json::object();
        for (auto [kind, key] :
             {std::pair{"ysl", "yslCount"}, {"esf", "esfCount"}, {"zf", "zfCount"}})
            d[key] = liveHouses(db, agent.workerId, kind);
        SQLite::Statement c(db, "SELECT COUNT(*) FROM agent_customers WHERE worker_no=?");
        c.bind(1, agent.workerNo);
        c.executeStep();
        d["cusCount"] = c.getColumn(0).getInt64();
        // Comes from the profile that was read when the session was checked, not from a count made
        // here.
        d["shopViewCount"] = agent.profile.value("shopViewCount", 0);
        return d;
    });
    sendJson(res, 200, {{"success", 1}, {"data", data}});
}

void houseList(Context& ctx, const std::string& kind, const httplib::Request& req, const Form& form,
               httplib::Response& res) {
    auto call = ownCall(ctx, req, form, res, {"workerId"}, true);
    if (!call) return;
    const Agent& agent = call->agent;
    const int page = call->page;
    const int size = ctx.options.pageSize;
    Json reply = ctx.store->locked([&](SQLite::Database& db) {
        int64_t rows = liveHouses(db, agent.workerId, kind);
        // The fixed order by id is what makes paging work: without it, a house could show up on
        // two pages or on none.
        SQLite::Statement q(db,
                            "SELECT data FROM houses WHERE worker_id=? AND kind=? AND withdrawn=0 "
                            "ORDER BY id LIMIT ? OFFSET ?");
        q.bind(1, agent.workerId);
        q.bind(2, kind);
        q.bind(3, size);
        // Page 3 with 20 rows a page skips 40. The cast comes before the multiplication so that
        // the product is computed in 64 bits.
        q.bind(4, static_cast<int64_t>(page - 1) * size);
        Json datas = Json::array();
        while (q.executeStep())
            datas.push_back(listRow(ctx, db, kind, Json::parse(q.getColumn(0).getString())));
        return pageReply(page, rows, size, std::move(datas));
    });
    sendJson(res, 200, reply);
}

void houseDetail(Context& ctx, const std::string& kind, const httplib::Request& req, const Form&,
                 httplib::Response& res) {
    // The form names no agent here, so only the session is checked, and the query goes by id and
    // kind without the worker.
    auto agent = authenticate(ctx, req, res);
    if (!agent) return;
    // The path pattern lets through any text without a slash, so an id that is not a number gets
    // the same 404 as one that does not exist.
    auto id = parseInt(req.matches[1].str());
    if (!id) return fail(res, 404, kNoSuchHouse);
    auto reply = ctx.store->locked([&](SQLite::Database& db) -> std::optional<Json> {
        // The kind is part of the lookup: the id of an "esf" house asked for under the "zf" path
        // is not found.
        SQLite::Statement q(db, "SELECT data, withdrawn FROM houses WHERE id=? AND kind=?");
        q.bind(1, *id);
        q.bind(2, kind);
        if (!q.executeStep()) return std::nullopt;
        // A withdrawn listing still answers, with no data: the client says it is off the market.
        if (q.getColumn(1).getInt() != 0) return Json{{"success", 1}, {"data", nullptr}};
        return Json{{"success", 1},
                    {"data", detail(ctx, db, kind, Json::parse(q.getColumn(0).getString()))}};
    });
    if (!reply) return fail(res, 404, kNoSuchHouse);
    sendJson(res, 200, *reply);
}

void customers(Context& ctx, const httplib::Request& req, const Form& form,
               httplib::Response& res) {
    auto call = ownCall(ctx, req, form, res, {"workerNo"}, true);
    if (!call) return;
    const Agent& agent = call->agent;
    const int page = call->page;
    const int size = ctx.options.pageSize;
    Json reply = ctx.store->locked([&](SQLite::Database& db) {
        SQLite::Statement count(db, "SELECT COUNT(*) FROM agent_customers WHERE worker_no=?");
        count.bind(1, agent.workerNo);
        count.executeStep();
        int64_t rows = count.getColumn(0).getInt64();
        // The customer grabbed last comes first. Equal times are ordered by cu_tl_id, so that rows
        // do not move between pages from one request to the next.
        SQLite::Statement q(db,
                            "SELECT cu_tl_id, name, last_rob_time FROM agent_customers "
                            "WHERE worker_no=? ORDER BY last_rob_time DESC, cu_tl_id "
                            "LIMIT ? OFFSET ?");
        q.bind(1, agent.workerNo);
        q.bind(2, size);
        q.bind(3, static_cast<int64_t>(page - 1) * size);
        Json datas = Json::array();
        while (q.executeStep()) {
            datas.push_back({{"cuTlId", q.getColumn(0).getString()},
                             {"name", q.getColumn(1).isNull() ? Json(nullptr)
                                                              : Json(q.getColumn(1).getString())},
                             {"lastRobTime", q.getColumn(2).getInt64()}});
        }
        return pageReply(page, rows, size, std::move(datas));
    });
    sendJson(res, 200, reply);
}

void customerRequirements(Context& ctx, const httplib::Request& req, const Form& form,
                          httplib::Response& res) {
    auto call = ownCall(ctx, req, form, res, {"workerNo", "cuTlId"});
    if (!call) return;
    const Agent& agent = call->agent;
    const std::string& cuTlId = call->fields[1];
    auto reply = ctx.store->locked([&](SQLite::Database& db) -> std::optional<Json> {
        // An empty result stands for a customer who is not this agent's and becomes a 403; a
        // customer of the agent without requirements gets a success with an empty list.
        if (!isCustomerOf(db, agent.workerNo, cuTlId)) return std::nullopt;
        SQLite::Statement q(
            db, "SELECT data FROM requirements WHERE cu_tl_id=? ORDER BY create_time DESC, id");
        q.bind(1, cuTlId);
        Json datas = Json::array();
        while (q.executeStep())
            datas.push_back(requirementRecord(ctx, Json::parse(q.getColumn(0).getString())));
        return Json{{"success", 1}, {"datas", datas}};
    });
    if (!reply) return fail(res, 403, kNotYourCustomer);
    sendJson(res, 200, *reply);
}

void robCustomer(Context& ctx, const httplib::Request& req, const Form& form,
                 httplib::Response& res) {
    auto call = ownCall(ctx, req, form, res, {"workerNo", "requireId"});
    if (!call) return;
    const Agent& agent = call->agent;
    const std::string& requireId = call->fields[1];
    enum class Outcome { Unknown, Taken, Granted };
    // Filled only on the way to Granted, so the switch may read it in that case alone.
    Json granted;
    Outcome outcome = ctx.store->locked([&](SQLite::Database& db) {
        // Marking the requirement and adding the customer must succeed or fail together. Returning
        // early or throwing destroys the transaction uncommitted, which rolls it back.
        SQLite::Transaction tx(db);
        SQLite::Statement q(db, "SELECT cu_tl_id, taken_by FROM requirements WHERE id=?");
        q.bind(1, requireId);
        if (!q.executeStep()) return Outcome::Unknown;
        std::string cuTlId = q.getColumn(0).getString();
        // A requirement this agent already holds is not refused: grabbing it again runs the
        // updates once more with a new time and is answered as granted.
        if (!q.getColumn(1).isNull() && q.getColumn(1).getString() != agent.workerNo)
            return Outcome::Taken;
        // Read once, so that taken_ms, last_rob_time and the robTime in the reply are the same
        // value.
        int64_t now = ctx.nowMs();
        // The condition repeats the check above in the statement itself, so the update cannot
        // overwrite another agent's hold.
        SQLite::Statement take(db,
                               "UPDATE requirements SET taken_by=?, taken_ms=? WHERE id=? AND "
                               "(taken_by IS NULL OR taken_by=?)");
        take.bind(1, agent.workerNo);
        take.bind(2, now);
        take.bind(3, requireId);
        take.bind(4, agent.workerNo);
        take.exec();
        // A new row takes the customer's nickname as its name. On a conflict only last_rob_time
        // changes, so a name set through updateCustomerName stays. If customers has no such row,
        // the SELECT yields nothing and no row changes, which is what the next check looks for.
        SQLite::Statement add(db,
                              "INSERT INTO agent_customers(worker_no, cu_tl_id, name, "
                              "last_rob_time) SELECT ?, ?, nickname, ? FROM customers "
                              "WHERE cu_tl_id=? ON CONFLICT(worker_no, cu_tl_id) DO UPDATE "
                              "SET last_rob_time=excluded.last_rob_time");
        add.bind(1, agent.workerNo);
        add.bind(2, cuTlId);
        add.bind(3, now);
        add.bind(4, cuTlId);
        add.exec();
        if (add.getChanges() == 0) {
            // A requirement of a customer the seed does not list still makes a customer row.
            SQLite::Statement plain(db,
                                    "INSERT OR REPLACE INTO agent_customers VALUES(?,?,NULL,?)");
            plain.bind(1, agent.workerNo);
            plain.bind(2, cuTlId);
            plain.bind(3, now);
            plain.exec();
        }
        tx.commit();
        // Set after the commit, so a commit that throws never leads to an answer that grants the
        // lead.
        granted = {{"requireId", requireId}, {"cuTlId", cuTlId}, {"robTime", now}};
        return Outcome::Granted;
    });
    switch (outcome) {
        case Outcome::Unknown:
            return fail(res, 404, kNoSuchRequirement);
        case Outcome::Taken:
            return fail(res, 200, kLeadTaken, kLeadTakenCode);
        case Outcome::Granted:
            return sendJson(res, 200, {{"success", 1}, {"data", granted}});
    }
}

void updateCustomerName(Context& ctx, const httplib::Request& req, const Form& form,
                        httplib::Response& res) {
    auto call = ownCall(ctx, req, form, res, {"workerNo", "cuTlId", "name"});
    if (!call) return;
    const Agent& agent = call->agent;
    const std::string& cuTlId = call->fields[1];
    const std::string& name = call->fields[2];
    // Checked before the store is touched. A name of exactly 32 characters passes, one of 33 is
    // refused.
    if (utf8Chars(name) > kMaxNameChars) return fail(res, 400, "姓名过长");
    bool done = ctx.store->locked([&](SQLite::Database& db) {
        SQLite::Statement up(db,
                             "UPDATE agent_customers SET name=? WHERE worker_no=? AND cu_tl_id=?");
        // An empty name clears the remark; the customer then shows under the messaging name.
        if (name.empty()) {
            // Binding an index without a value binds NULL.
            up.bind(1);
        } else {
            up.bind(1, name);
        }
        up.bind(2, agent.workerNo);
        up.bind(3, cuTlId);
        // The update also serves as the ownership check: its condition names the agent and the
        // customer, so no changed row means that the pair does not exist. Writing the same name
        // again still counts as a change.
        return up.exec() > 0;
    });
    if (!done) return fail(res, 403, kNotYourCustomer);
    sendJson(res, 200, {{"success", 1}, {"data", {{"cuTlId", cuTlId}, {"name", name}}}});
}

void firstResponse(Context& ctx, const httplib::Request& req, const Form& form,
                   httplib::Response& res) {
    auto call = ownCall(ctx, req, form, res, {"workerNo", "requireId"});
    if (!call) return;
    const Agent& agent = call->agent;
    const std::string& requireId = call->fields[1];
    // Tells only whether the requirement exists. A response that is too late to be the first
    // changes nothing and is still answered with success.
    bool known = ctx.store->locked([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT 1 FROM requirements WHERE id=?");
        q.bind(1, requireId);
        if (!q.executeStep()) return false;
        // Only the first response counts; later ones leave the record as it is.
        SQLite::Statement up(db,
                             "UPDATE requirements SET first_response_by=?, first_response_ms=? "
                             "WHERE id=? AND first_response_ms IS NULL");
        up.bind(1, agent.workerNo);
        up.bind(2, ctx.nowMs());
        up.bind(3, requireId);
        up.exec();
        return true;
    });
    if (!known) return fail(res, 404, kNoSuchRequirement);
    sendJson(res, 200, {{"success", 1}});
}

void match(Context& ctx, const std::string& kind, const httplib::Request& req, const Form& form,
           httplib::Response& res) {
    auto call = ownCall(ctx, req, form, res, {"workerId"});
    if (!call) return;
    const Agent& agent = call->agent;
    // Every criterion may come empty: an empty one does not narrow the match.
    std::string sql = "SELECT data FROM houses WHERE worker_id=? AND kind=? AND withdrawn=0";
    // Holds the values in the order in which their question marks are appended to the SQL. The two
    // must grow together, or a value would be bound to the wrong column.
    std::vector<Json> binds;
    auto text = [&](const char* name) { return form.get(name).value_or(""); };
    if (auto v = text("areaCode"); !v.empty()) {
        sql += " AND area_code=?";
        binds.emplace_back(v);
    }
    if (auto v = text("placeCode"); !v.empty()) {
        sql += " AND place_code=?";
        binds.emplace_back(v);
    }
    // "0" means any number of rooms, just like an empty value. The number is kept as an integer,
    // so that it is bound as one below.
    if (auto v = text("room"); !v.empty() && v != "0") {
        auto room = parseInt(v);
        if (!room) return fail(res, 400, "参数格式错误：room");
        sql += " AND room=?";
        binds.emplace_back(*room);
    }
    // Both bounds are inclusive and either may be given alone. The operators come from this list
    // and the price itself is bound, so no request text enters the SQL.
    for (auto [field, op] : {std::pair{"priceStart", ">="}, {"priceEnd", "<="}}) {
        auto v = text(field);
        if (v.empty()) continue;
        auto price = parseDouble(v);
        if (!price) return fail(res, 400, std::string("参数格式错误：") + field);
        sql += std::string(" AND price") + op + "?";
        binds.emplace_back(*price);
    }
    sql += " ORDER BY id";
    Json datas = ctx.store->locked([&](SQLite::Database& db) {
        SQLite::Statement q(db, sql);
        q.bind(1, agent.workerId);
        q.bind(2, kind);
        // Parameters 1 and 2 are the worker and the kind. With areaCode, room and priceEnd given,
        // the criteria take 3, 4 and 5 in that order.
        int i = 3;
        for (const auto& v : binds) {
            if (v.is_string())
                q.bind(i++, v.get<std::string>());
            else if (v.is_number_integer())
                q.bind(i++, v.get<int64_t>());
            else
                q.bind(i++, v.get<double>());
        }
        Json rows = Json::array();
        while (q.executeStep())
            rows.push_back(listRow(ctx, db, kind, Json::parse(q.getColumn(0).getString())));
        return rows;
    });
    // The matches are not paged: the whole result goes out at once, hence the fixed totalPage of
    // 1.
    sendJson(res, 200, {{"success", 1}, {"totalPage", 1}, {"datas", datas}});
}

}  // namespace

// Each route reads the body, builds one Form from it and passes that to its handler, which writes
// the answer. The routes keep a reference to ctx, so it must outlive the server's handling of
// requests.
void installAgentRoutes(Context& ctx) {
    using Fn =
        std::function<void(Context&, const httplib::Request&, const Form&, httplib::Response&)>;
    // Bodies are read here rather than by withBody, so that the empty form of the detail
    // operations (an empty multipart body) is accepted like any other.
    auto post = [&ctx](const std::string& path, Fn fn) {
        // The handler is captured by value, since the route is called long after this helper has
        // returned.
        ctx.agent.Post(path, [&ctx, fn](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
            Body body = readBody(req, reader);
            // A form without fields comes as a multipart body without parts, which the
            // library's reader refuses; that is an empty form, not an error.
            if (body.outcome == Body::Outcome::Malformed &&
                (!req.is_multipart_form_data() || !body.parts.empty())) {
                return fail(res, 400, "无法解析表单");
            }
            auto form = Form::parse(req, body.text);
            if (!form) return fail(res, 400, "无法解析表单");
            // Multipart parts are added to the same form as the parsed fields, so a handler need
            // not know which encoding the client used.
            for (const auto& [name, part] : body.parts) form->add(name, part.content);
            fn(ctx, req, *form, res);
        });
    };
    post("/agent/v2/login", login);
    post("/agent/v2/queryHouseCount", houseCount);
    for (auto [kind, list, detailPath, matchPath] :
         {std::tuple{"esf", "/agent/v2/queryMyEsfHouse", "/agent/v2/queryEsfDetail/([^/]+)",
                     "/agent/v2/matchEsfHouse"},
          {"zf", "/agent/v2/queryMyZfHouse", "/agent/v2/queryZfDetail/([^/]+)",
           "/agent/v2/matchZfHouse"},
          {"ysl", "/agent/v2/queryMyYslHouse", "/agent/v2/queryYslDetail/([^/]+)", ""}}) {
        // Copied into a string that std::bind stores by value, so each route keeps its own kind
        // after the loop has moved on.
        std::string k = kind;
        using namespace std::placeholders;
        // The handlers take the kind as their second parameter; the bind fills it in and leaves
        // the four arguments that Fn expects.
        post(list, std::bind(houseList, _1, k, _2, _3, _4));
        // The group in the path pattern is what houseDetail reads as matches[1], so each detail
        // path needs exactly that group first.
        post(detailPath, std::bind(houseDetail, _1, k, _2, _3, _4));
        // An empty path means that the kind has no match operation, as with "ysl", and no route is
        // added for it.
        if (*matchPath) post(matchPath, std::bind(match, _1, k, _2, _3, _4));
    }
    post("/agent/v2/queryAgentCustomer", customers);
    post("/agent/v2/queryCustomerRequiere", customerRequirements);
    post("/agent/v2/robCustomer", robCustomer);
    post("/agent/v2/updateCustomerName", updateCustomerName);
    post("/agent/v2/firstResponse", firstResponse);
}

}  // namespace devserver
