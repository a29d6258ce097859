/*
 * Integration tests that drive the agent-side HTTP API of the development server and check status
 * codes, JSON shapes and business rules. Before a test body runs, the fixture logs in agent 100231
 * and keeps the session cookie, which the tests then pass with their requests unless they are
 * probing authentication or another agent. Expected values come from three places: literals for
 * the demo agents, the seed file read directly, and other endpoints, so that for example a list
 * paged to its end must agree with the count endpoint. Refusals come in two forms that the tests
 * keep apart: HTTP 200 with success 0 for wrong credentials or a lead already taken, and a 4xx
 * status for malformed, foreign or unknown input.
 */
#include <algorithm>
#include <fstream>
#include <set>

#include "devserver/TestServer.h"

namespace devserver::test {
namespace {

// Fixture holding one logged-in session. The agent is known by two numbers: the work number
// 100231, used for login and customers, and the worker id 17, used for most house queries.
class AgentApi : public TestServer {
  protected:
    // The base set-up comes first, before any request is made. token_ must be filled before me_,
    // because the cookie headers are built from it.
    void SetUp() override {
        TestServer::SetUp();
        token_ = login("100231", "123456");
        me_ = cookie("100231", token_);
    }
    // Parses the seed file afresh on each call and returns an independent document. Tests use it
    // to get expected values without going through the API they are checking.
    Json seed() {
        std::ifstream in(seedFile());
        return Json::parse(in);
    }
    std::string token_;
    httplib::Headers me_;
};

TEST_F(AgentApi, LoginAnswersTheProfileTheClientStores) {
    auto r = postForm(server_->agentBase(), "/agent/v2/login",
                      {{"workerNo", "100231"}, {"password", md5Hex("123456")}});
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body["success"], 1);
    const Json& d = r.body["data"];
    EXPECT_TRUE(d["serverToken"].is_string());
    // SetUp has already logged in the same agent, so this is a second login with identical
    // credentials; its token must differ from token_.
    EXPECT_NE(d["serverToken"], token_) << "each login has a session token of its own";
    const Json& shop = d["agentShop"];
    EXPECT_TRUE(shop["headPic"].is_string());
    EXPECT_TRUE(shop["workYear"].is_number_integer());
    EXPECT_EQ(shop["areaName"], "南山区");
    EXPECT_EQ(shop["placeName"], "蛇口");
    EXPECT_TRUE(shop["performance"].is_string());
    const Json& info = shop["agentInfo"];
    EXPECT_EQ(info["workerId"], 17);
    EXPECT_TRUE(info["headPic"].is_string());
    EXPECT_TRUE(info["showPhone"].is_string());
    EXPECT_EQ(info["workerName"], "王海涛");
    EXPECT_TRUE(info["dept"]["deptName"].is_string());

    // The other demo agents carry the null and "(null)" forms the client must cope with.
    auto li = postForm(server_->agentBase(), "/agent/v2/login",
                       {{"workerNo", "100232"}, {"password", md5Hex("654321")}});
    EXPECT_EQ(li.body["data"]["agentShop"]["headPic"], "(null)");
    EXPECT_TRUE(li.body["data"]["agentShop"]["placeName"].is_null());
    auto chen = postForm(server_->agentBase(), "/agent/v2/login",
                         {{"workerNo", "100233"}, {"password", md5Hex("888888")}});
    EXPECT_TRUE(chen.body["data"]["agentShop"]["workYear"].is_null());
    EXPECT_TRUE(chen.body["data"]["agentShop"]["headPic"].is_null());
    EXPECT_TRUE(chen.body["data"]["agentShop"]["agentInfo"]["headPic"].is_null());
}

// Wrong credentials are an ordinary answer: HTTP 200, success 0, a message and null data. The
// cases cover a wrong password, an unknown work number, empty values and a password sent without
// hashing.
TEST_F(AgentApi, LoginRefusesWrongCredentials) {
    const Fields cases[] = {
        {{"workerNo", "100231"}, {"password", md5Hex("wrong")}},
        {{"workerNo", "999999"}, {"password", md5Hex("123456")}},
        {{"workerNo", ""}, {"password", md5Hex("")}},
        {{"workerNo", "100231"}, {"password", "123456"}},  // clear text instead of the digest
    };
    for (const auto& fields : cases) {
        auto r = postForm(server_->agentBase(), "/agent/v2/login", fields);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body["success"], 0) << fields[0].second;
        EXPECT_FALSE(r.body.value("errorMsg", "").empty());
        EXPECT_TRUE(r.body["data"].is_null());
    }
    // An absent password field is a malformed request and gives 400, unlike the empty password in
    // the cases above, which is merely a failed login.
    auto missing = postForm(server_->agentBase(), "/agent/v2/login", {{"workerNo", "100231"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body["success"], 0);
}

// Each case sends the same valid request and varies only the headers, so a refusal can come only
// from the cookie. A token counts only together with the userName it was issued for: a valid token
// of 100232 fails under 100231, and the reverse fails too.
TEST_F(AgentApi, EveryOperationChecksTheSessionCookie) {
    std::string other = login("100232", "654321");
    struct Case {
        const char* name;
        httplib::Headers headers;
        bool accepted;
    };
    const Case cases[] = {
        {"no cookie", {}, false},
        {"wrong token", cookie("100231", token_ + "x"), false},
        {"another agent's token", cookie("100231", other), false},
        {"my token under another name", cookie("100232", token_), false},
        {"no token", {{"cookie", "userName=100231"}}, false},
        {"escaped token", me_, true},
        {"spaces around parts",
         {{"cookie", " userName=100231 ; loginToken=" + escapeAll(token_)}},
         true},
    };
    for (const auto& c : cases) {
        auto r = agentPost("/agent/v2/queryHouseCount", {{"workerId", "17"}}, c.headers);
        // The default of -1 matches neither expected value, so an answer without a success field
        // fails the accepted and the refused cases alike.
        EXPECT_EQ(r.body.value("success", -1), c.accepted ? 1 : 0) << c.name << ": " << r.raw;
        if (!c.accepted) {
            EXPECT_FALSE(r.body.value("errorMsg", "").empty()) << c.name;
        }
    }
    // The detail operations (no fields) check it too.
    auto detail = agentPost("/agent/v2/queryEsfDetail/1001", {}, {});
    EXPECT_EQ(detail.body["success"], 0);
}

// Walks each house list page by page, collecting ids, and compares the number of distinct ids with
// the matching counter. A row repeated on two pages collapses in the set and a skipped row is
// missing from it, so either makes the comparison fail.
TEST_F(AgentApi, CountsMatchTheListsPagedToTheirEnd) {
    auto counts = agentPost("/agent/v2/queryHouseCount", {{"workerId", "17"}}, me_);
    ASSERT_EQ(counts.body["success"], 1);
    struct Kind {
        const char* path;
        const char* countKey;
        const char* workerField;  // the new-build list sends the work number
        const char* titleKey;
    };
    for (const Kind& k : {Kind{"/agent/v2/queryMyEsfHouse", "esfCount", "17", "title"},
                          Kind{"/agent/v2/queryMyZfHouse", "zfCount", "17", "title"},
                          Kind{"/agent/v2/queryMyYslHouse", "yslCount", "100231", "name"}}) {
        std::set<int64_t> ids;
        int totalPage = 0;
        // The loop has no condition of its own; it ends one page after the reported last one. With
        // 13 houses, page 1 has 10 rows, page 2 has 3, and page 3 is still requested to prove that
        // it succeeds with no rows.
        for (int page = 1;; ++page) {
            auto r = agentPost(
                k.path, {{"workerId", k.workerField}, {"pageNum", std::to_string(page)}}, me_);
            ASSERT_EQ(r.body["success"], 1) << k.path << r.raw;
            totalPage = r.body["totalPage"].get<int>();
            const Json& rows = r.body["datas"];
            if (page > totalPage) {
                EXPECT_TRUE(rows.empty()) << "a page past the end is empty";
                break;
            }
            EXPECT_LE(rows.size(), 10u);
            // Pages before the last must be full; the last may hold fewer rows.
            if (page < totalPage) {
                EXPECT_EQ(rows.size(), 10u);
            }
            for (const auto& row : rows) {
                EXPECT_TRUE(row["id"].is_number_integer());
                EXPECT_TRUE(row[k.titleKey].is_string());
                ids.insert(row["id"].get<int64_t>());
            }
        }
        EXPECT_EQ(ids.size(), counts.body["data"][k.countKey].get<size_t>()) << k.path;
        // With a single page the full-page check above would never run, so the seed must keep more
        // than ten houses of each kind for this agent.
        EXPECT_GE(totalPage, 2) << "the demo agent has more than one page of " << k.path;
    }
    EXPECT_EQ(counts.body["data"]["shopViewCount"], 328);
    EXPECT_TRUE(counts.body["data"]["cusCount"].is_number_integer());
}

TEST_F(AgentApi, ListRowsCarryTheKeysTheRowsRead) {
    auto esf = agentPost("/agent/v2/queryMyEsfHouse", {{"workerId", "17"}, {"pageNum", "1"}}, me_);
    const Json& row = esf.body["datas"][0];
    for (const char* k : {"room", "hall", "forward"}) EXPECT_TRUE(row[k].is_number_integer()) << k;
    EXPECT_TRUE(row["buildArea"].is_number());
    EXPECT_TRUE(row["salePrice"].is_number());
    EXPECT_TRUE(row["ywComDic"]["addr"].is_string());
    EXPECT_TRUE(row["ywComDic"]["areaName"].is_string());
    // A listing may have no picture, so null is accepted here but a missing key or another type is
    // not.
    EXPECT_TRUE(row["imageUrl"].is_string() || row["imageUrl"].is_null());
    auto ysl =
        agentPost("/agent/v2/queryMyYslHouse", {{"workerId", "100231"}, {"pageNum", "1"}}, me_);
    const Json& nb = ysl.body["datas"][0];
    for (const char* k : {"name", "addr", "districtName"}) EXPECT_TRUE(nb[k].is_string()) << k;
    EXPECT_TRUE(nb["avgPrice"].is_number());
    // Only the presence of the key is required; its value may be null.
    EXPECT_TRUE(nb.contains("frontUrl"));
}

// A page number that is zero, negative, not numeric or empty is refused with 400 rather than being
// replaced by a default page. Leaving the field out has the same result.
TEST_F(AgentApi, ListsRefuseBadPagesAndOtherAgents) {
    for (const char* page : {"0", "-1", "abc", ""}) {
        auto r =
            agentPost("/agent/v2/queryMyEsfHouse", {{"workerId", "17"}, {"pageNum", page}}, me_);
        EXPECT_EQ(r.status, 400) << page;
        EXPECT_EQ(r.body["success"], 0);
    }
    auto missing = agentPost("/agent/v2/queryMyZfHouse", {{"workerId", "17"}}, me_);
    EXPECT_EQ(missing.status, 400);
    // The request is well formed, but worker 18 is not the session's worker 17, hence 403 rather
    // than 400.
    auto other =
        agentPost("/agent/v2/queryMyEsfHouse", {{"workerId", "18"}, {"pageNum", "1"}}, me_);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body["success"], 0);
}

TEST_F(AgentApi, DetailsCarryTheKeysOfTheirScreens) {
    struct Case {
        const char* path;
        std::vector<const char*> keys;
    };
    // The new-build entry lists only images because its remaining fields are compared with the
    // seed further down.
    const Case cases[] = {
        {"/agent/v2/queryYslDetail/3001", {"images"}},
        {"/agent/v2/queryEsfDetail/1001",
         {"images", "access", "title", "salePrice", "avgPrice", "firstPay", "monthPay", "room",
          "hall", "buildArea", "floorStr", "totalFloor", "forward", "ywComDic", "tags", "comInfo"}},
        {"/agent/v2/queryZfDetail/2001",
         {"images", "access", "title", "salePrice", "payMent", "payMentStr", "room", "hall",
          "buildArea", "floorStr", "totalFloor", "forward", "ywComDic", "comInfo"}},
    };
    for (const auto& c : cases) {
        auto r = agentPost(c.path, {}, me_);
        ASSERT_EQ(r.body["success"], 1) << c.path << r.raw;
        const Json& d = r.body["data"];
        // contains() also accepts a key whose value is null, so this checks the shape of the
        // answer, not that each field is filled.
        for (const char* k : c.keys) EXPECT_TRUE(d.contains(k)) << c.path << " lacks " << k;
        ASSERT_TRUE(d["images"].is_array());
        for (const auto& img : d["images"]) EXPECT_TRUE(img["url"].is_string());
    }
    // Plain auto copies the data out of the response, which is a temporary that ends with this
    // statement; a reference would dangle.
    auto esf = agentPost("/agent/v2/queryEsfDetail/1001", {}, me_).body["data"];
    EXPECT_TRUE(esf["ywComDic"]["comName"].is_string());
    EXPECT_TRUE(esf["comInfo"]["comLat"].is_number());
    // Listing 1001 must keep at least one review with at least one content entry in the seed for
    // these lookups to work.
    const Json& review = esf["access"][0];
    EXPECT_TRUE(review["workerName"].is_string());
    EXPECT_TRUE(review["assessContents"][0]["content"].is_string());
    // A new-build detail passes every field of its listing through unchanged.
    auto ysl = agentPost("/agent/v2/queryYslDetail/3001", {}, me_).body["data"];
    // Seed keys left out of the field-by-field comparison. The images of the answer were already
    // checked for their shape in the loop above.
    const std::set<std::string> internal = {"kind", "workerId", "areaCode", "placeCode", "images"};
    // Kept in a named object because the search needs begin and end of the same array, and listing
    // points into it until the comparison is done.
    const Json houses = seed()["houses"];
    auto listing =
        std::find_if(houses.begin(), houses.end(), [](const Json& h) { return h["id"] == 3001; });
    ASSERT_NE(listing, houses.end());
    for (const auto& [k, v] : listing->items()) {
        if (internal.count(k)) continue;
        // A key missing from the answer reads as null here, so it fails against any seed value
        // that is not null.
        EXPECT_EQ(ysl[k], v) << "queryYslDetail/3001 " << k;
    }
    EXPECT_TRUE(ysl["openDate"].is_number_integer()) << "dates are milliseconds since 1970";
}

TEST_F(AgentApi, WithdrawnAndUnknownListings) {
    // Withdrawn listings answer success with no data; ids that never existed are errors.
    for (const char* path : {"/agent/v2/queryEsfDetail/1026", "/agent/v2/queryZfDetail/2024",
                             "/agent/v2/queryYslDetail/3014"}) {
        auto r = agentPost(path, {}, me_);
        EXPECT_EQ(r.body["success"], 1) << path;
        // Indexing a non-const Json creates a null for a missing key. contains() therefore runs
        // first, to tell an explicit null from an absent field.
        EXPECT_TRUE(r.body.contains("data") && r.body["data"].is_null()) << path;
    }
    // Id 1001 exists, but as a resale listing, so the rental path must not find it: ids are
    // resolved per kind. A non-numeric id is also answered with 404, not 400.
    for (const char* path : {"/agent/v2/queryEsfDetail/9999", "/agent/v2/queryZfDetail/1001",
                             "/agent/v2/queryYslDetail/abc"}) {
        auto r = agentPost(path, {}, me_);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body["success"], 0) << path;
        EXPECT_FALSE(r.body.value("errorMsg", "").empty());
    }
}

// Follows one lead through its life: agent 100231 grabs it, 100232 is refused, and the owner
// repeats the grab. The effects are then read back through the customer count and the customer
// list.
TEST_F(AgentApi, ALeadGoesToTheFirstAgentThatGrabsIt) {
    // A lead of a customer the agent does not have yet.
    Json s = seed();
    std::string requireId;
    // Takes the first lead whose customer is not yet linked to 100231, going from the lead to its
    // requirement by requireId and from there to the customer by cuTlId. A customer the agent
    // already had would not be a new one for the count check below.
    for (const auto& lead : s["leads"]) {
        std::string customer;
        for (const auto& r : s["requirements"])
            if (r["id"] == lead["requireId"]) customer = r["cuTlId"];
        bool known = false;
        // Both the agent and the customer must match, so a customer linked only to another agent
        // still counts as unknown.
        for (const auto& ac : s["agentCustomers"])
            known = known || (ac["workerNo"] == "100231" && ac["cuTlId"] == customer);
        if (!known) {
            requireId = lead["requireId"];
            break;
        }
    }
    ASSERT_FALSE(requireId.empty());
    std::string li = login("100232", "654321");
    // Must be read before the grab, as it is the baseline for the increase checked later.
    auto before = agentPost("/agent/v2/queryHouseCount", {{"workerId", "17"}}, me_);

    auto mine =
        agentPost("/agent/v2/robCustomer", {{"workerNo", "100231"}, {"requireId", requireId}}, me_);
    ASSERT_EQ(mine.body["success"], 1) << mine.raw;
    std::string customer = mine.body["data"]["cuTlId"];

    // The second agent uses its own valid session, so the refusal concerns the lead alone. It
    // arrives as HTTP 200 with an error code, which sets it apart from the failures further down.
    auto theirs =
        agentPost("/agent/v2/robCustomer", {{"workerNo", "100232"}, {"requireId", requireId}},
                  cookie("100232", li));
    EXPECT_EQ(theirs.status, 200);
    EXPECT_EQ(theirs.body["success"], 0);
    EXPECT_EQ(theirs.body["errorCode"], "TL-0002");
    EXPECT_FALSE(theirs.body.value("errorMsg", "").empty());

    auto again =
        agentPost("/agent/v2/robCustomer", {{"workerNo", "100231"}, {"requireId", requireId}}, me_);
    EXPECT_EQ(again.body["success"], 1) << "grabbing one's own lead again is no error";

    // Read after both grabs by the same agent: a count of 12 must become 13, not 14, so the
    // repeated grab adds no second link.
    auto after = agentPost("/agent/v2/queryHouseCount", {{"workerId", "17"}}, me_);
    EXPECT_EQ(after.body["data"]["cusCount"].get<int>(),
              before.body["data"]["cusCount"].get<int>() + 1);
    auto first =
        agentPost("/agent/v2/queryAgentCustomer", {{"workerNo", "100231"}, {"pageNum", "1"}}, me_);
    EXPECT_EQ(first.body["datas"][0]["cuTlId"], customer) << "the newest grab comes first";
    // The grab time must equal nowMs_ exactly, so nowMs_ must not change between the grab and this
    // check.
    EXPECT_EQ(first.body["datas"][0]["lastRobTime"], nowMs_.load());

    auto unknown =
        agentPost("/agent/v2/robCustomer", {{"workerNo", "100231"}, {"requireId", "404"}}, me_);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body["success"], 0);
    EXPECT_FALSE(unknown.body.contains("errorCode"));
    // The same body as the refused request of 100232, but sent with the cookie of 100231. It gives
    // 403 instead of the lead error, so the identity mismatch takes precedence over the state of
    // the lead.
    auto forged =
        agentPost("/agent/v2/robCustomer", {{"workerNo", "100232"}, {"requireId", requireId}}, me_);
    EXPECT_EQ(forged.status, 403) << "the work number must be the session's";
}

// Pages through the agent's customers, checks the total against cusCount, then opens the
// requirements of one of them and tries those of another agent's customer.
TEST_F(AgentApi, CustomersPageAndShowTheirRequirements) {
    std::set<std::string> seen;
    int totalPage = 0;
    for (int page = 1;; ++page) {
        auto r = agentPost("/agent/v2/queryAgentCustomer",
                           {{"workerNo", "100231"}, {"pageNum", std::to_string(page)}}, me_);
        ASSERT_EQ(r.body["success"], 1);
        totalPage = r.body["totalPage"];
        if (page > totalPage) {
            EXPECT_TRUE(r.body["datas"].empty());
            break;
        }
        for (const auto& c : r.body["datas"]) {
            EXPECT_TRUE(c["lastRobTime"].is_number_integer());
            EXPECT_TRUE(c["name"].is_string() || c["name"].is_null());
            seen.insert(c["cuTlId"].get<std::string>());
        }
    }
    EXPECT_GE(totalPage, 2);
    auto counts = agentPost("/agent/v2/queryHouseCount", {{"workerId", "17"}}, me_);
    EXPECT_EQ(seen.size(), counts.body["data"]["cusCount"].get<size_t>());

    // The set is sorted, so this is the smallest customer id rather than the first one listed; any
    // customer of the agent would serve.
    auto reqs = agentPost("/agent/v2/queryCustomerRequiere",
                          {{"workerNo", "100231"}, {"cuTlId", *seen.begin()}}, me_);
    ASSERT_EQ(reqs.body["success"], 1) << reqs.raw;
    ASSERT_FALSE(reqs.body["datas"].empty());
    for (const auto& r : reqs.body["datas"]) {
        // The username field of a requirement carries the customer's cuTlId, not a display name.
        EXPECT_EQ(r["username"], *seen.begin());
        for (const char* k : {"typeStr", "areaName", "areaCode", "id"})
            EXPECT_TRUE(r[k].is_string()) << k;
        for (const char* k : {"type", "room", "createTime"})
            EXPECT_TRUE(r[k].is_number_integer()) << k;
        // A requirement without a place has neither its name nor its code.
        EXPECT_EQ(r["placeName"].is_null(), r["placeCode"].is_null());
        EXPECT_TRUE(r.contains("priceStart") && r.contains("priceEnd"));
    }
    // Takes the first customer in the list of 100232. The 403 below relies on the seed not linking
    // that customer to 100231 as well.
    std::string stranger =
        agentPost("/agent/v2/queryAgentCustomer", {{"workerNo", "100232"}, {"pageNum", "1"}},
                  cookie("100232", login("100232", "654321")))
            .body["datas"][0]["cuTlId"];
    auto notMine = agentPost("/agent/v2/queryCustomerRequiere",
                             {{"workerNo", "100231"}, {"cuTlId", stranger}}, me_);
    EXPECT_EQ(notMine.status, 403);
    EXPECT_EQ(notMine.body["success"], 0);
}

TEST_F(AgentApi, RemarkNameOfACustomer) {
    // Fetches the first customer row anew on each call, so changes are seen as the server reports
    // them. The row is returned by value, as the response it comes from is a temporary. The checks
    // rely on a rename not moving the customer from the first place.
    auto list = [&] {
        return agentPost("/agent/v2/queryAgentCustomer", {{"workerNo", "100231"}, {"pageNum", "1"}},
                         me_)
            .body["datas"][0];
    };
    std::string customer = list()["cuTlId"];
    auto r = agentPost("/agent/v2/updateCustomerName",
                       {{"workerNo", "100231"}, {"cuTlId", customer}, {"name", "蛇口王总"}}, me_);
    ASSERT_EQ(r.body["success"], 1) << r.raw;
    EXPECT_EQ(list()["name"], "蛇口王总");
    agentPost("/agent/v2/updateCustomerName",
              {{"workerNo", "100231"}, {"cuTlId", customer}, {"name", ""}}, me_);
    EXPECT_TRUE(list()["name"].is_null()) << "an empty remark clears the name";

    // 99 one-byte characters are over the accepted length and give 400.
    auto tooLong = agentPost(
        "/agent/v2/updateCustomerName",
        {{"workerNo", "100231"}, {"cuTlId", customer}, {"name", std::string(33 * 3, 'x')}}, me_);
    EXPECT_EQ(tooLong.status, 400);
    // Leaving the name out is an error, whereas sending it empty, as above, is the way to clear
    // the remark.
    auto noName = agentPost("/agent/v2/updateCustomerName",
                            {{"workerNo", "100231"}, {"cuTlId", customer}}, me_);
    EXPECT_EQ(noName.status, 400);
    auto stranger = agentPost("/agent/v2/updateCustomerName",
                              {{"workerNo", "100231"}, {"cuTlId", "fcwtl000"}, {"name", "x"}}, me_);
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.body["success"], 0);
}

// No robCustomer call comes first, so a response can be recorded without grabbing the lead in this
// test. Recording it twice succeeds both times, and an unknown requirement gives 404.
TEST_F(AgentApi, FirstResponseIsRecordedForKnownRequirements) {
    std::string requireId = seed()["leads"][1]["requireId"];
    auto r = agentPost("/agent/v2/firstResponse",
                       {{"workerNo", "100231"}, {"requireId", requireId}}, me_);
    EXPECT_EQ(r.body["success"], 1);
    auto again = agentPost("/agent/v2/firstResponse",
                           {{"workerNo", "100231"}, {"requireId", requireId}}, me_);
    EXPECT_EQ(again.body["success"], 1);
    auto unknown =
        agentPost("/agent/v2/firstResponse", {{"workerNo", "100231"}, {"requireId", "1"}}, me_);
    EXPECT_EQ(unknown.status, 404);
}

TEST_F(AgentApi, MatchingFiltersTheAgentsHousesByTheCriteria) {
    // Sends the full set of fields, blank by default, and overwrites those named in criteria. A
    // name that is not in the default set is ignored without notice, so a new criterion must be
    // added to the defaults as well.
    auto match = [&](const char* path, const Fields& criteria) {
        Fields f = {{"workerId", "17"}, {"status", "0"},    {"areaCode", ""}, {"placeCode", ""},
                    {"room", ""},       {"priceStart", ""}, {"priceEnd", ""}};
        for (const auto& [k, v] : criteria)
            for (auto& field : f)
                if (field.first == k) field.second = v;
        return agentPost(path, f, me_);
    };
    auto all = match("/agent/v2/matchEsfHouse", {});
    ASSERT_EQ(all.body["success"], 1);
    auto counts = agentPost("/agent/v2/queryHouseCount", {{"workerId", "17"}}, me_);
    EXPECT_EQ(all.body["datas"].size(), counts.body["data"]["esfCount"].get<size_t>())
        << "empty criteria do not narrow the match";

    const Json& sample = all.body["datas"][0];
    // Builds criteria from an existing house so that at least that house must match. With a
    // salePrice of 520, the range sent is 519.000000 to 521.000000, which is why the rows may
    // differ from the sample by at most 1.
    auto narrow = match("/agent/v2/matchEsfHouse",
                        {{"room", std::to_string(sample["room"].get<int>())},
                         {"priceStart", std::to_string(sample["salePrice"].get<double>() - 1)},
                         {"priceEnd", std::to_string(sample["salePrice"].get<double>() + 1)}});
    ASSERT_FALSE(narrow.body["datas"].empty());
    for (const auto& h : narrow.body["datas"]) {
        EXPECT_EQ(h["room"], sample["room"]);
        EXPECT_NEAR(h["salePrice"].get<double>(), sample["salePrice"].get<double>(), 1.0);
    }
    // A lower price bound above the agent's rentals is a valid search with no hits: success with
    // an empty list, not an error.
    auto none = match("/agent/v2/matchZfHouse", {{"priceStart", "9000000"}});
    EXPECT_EQ(none.body["success"], 1);
    EXPECT_TRUE(none.body["datas"].empty());
    auto rentals = match("/agent/v2/matchZfHouse", {});
    // Ids below 2000, such as resale listing 1001, must not show up among the rentals.
    for (const auto& h : rentals.body["datas"]) EXPECT_GE(h["id"].get<int>(), 2000);

    EXPECT_EQ(match("/agent/v2/matchEsfHouse", {{"room", "three"}}).status, 400);
    // 1e999 is written like a number but exceeds the range of a double, and must be refused rather
    // than taken as an infinite bound.
    EXPECT_EQ(match("/agent/v2/matchEsfHouse", {{"priceEnd", "1e999"}}).status, 400);
}

}  // namespace
}  // namespace devserver::test
