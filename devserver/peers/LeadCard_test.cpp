// Requirement cards and customers' agents as read from the seed.
#include "devserver/peers/LeadCard.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using devserver::peers::agentOfCustomer;
using devserver::peers::Json;
using devserver::peers::leadCardFromSeed;

Json seedFile() {
    // The build must define the path. A file that cannot be read makes parse throw, which fails
    // the test.
    std::ifstream in(DEVPEER_SEED_FILE);
    return Json::parse(in);
}

// The expected values mirror the seed file, so a change there to the leads of 100231 or to
// requirements 5002 and 5004 needs one here.
TEST(LeadCardTest, SeedLeadBecomesTheRecordTheLeadScreenReadsWithItsRequireId) {
    const Json seed = seedFile();
    std::string why;
    // Without an id the agent gets the first lead addressed to him.
    auto card = leadCardFromSeed(seed, "100231", std::nullopt, &why);
    ASSERT_TRUE(card) << why;
    EXPECT_EQ(card->requireId, "5002");
    // The dump writes keys in insertion order, so this checks their order too, and that the lower
    // price goes out as null.
    EXPECT_EQ(card->record.dump(), Json({{"username", "fcwtl13813800100"},
                                         {"typeStr", "求租"},
                                         {"type", 2},
                                         {"room", 4},
                                         {"areaName", "福田区"},
                                         {"placeName", "车公庙"},
                                         {"priceStart", nullptr},
                                         {"priceEnd", 4500}})
                                       .dump());
    EXPECT_EQ(card->ext.dump(), R"({"requireId":"5002","server":1})");

    // A requirement without a place keeps its district and a null place.
    auto other = leadCardFromSeed(seed, "100231", std::string("5004"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->record["username"], "fcwtl13813800174");
    EXPECT_TRUE(other->record["areaName"].is_string());
    EXPECT_TRUE(other->record["placeName"].is_null());
    EXPECT_EQ(other->record["priceStart"], 300);
    EXPECT_EQ(other->ext["requireId"], "5004");
}

// The seed is uneven on purpose: the requirement's id is the number 7 while the lead names "7",
// area 9 has no district, and type, room and typeStr are left out.
TEST(LeadCardTest, MissingRequirementsAndPartialRecords) {
    const Json seed = Json::parse(R"({
        "districts": [{"areaCode": "1", "areaName": "A", "places": []}],
        "requirements": [{"id": 7, "cuTlId": "c", "areaCode": "9", "placeCode": null}],
        "leads": [{"requireId": "7", "to": ["a1"]}],
        "agentCustomers": [{"workerNo": "a1", "cuTlId": "c"}]})");
    std::string why;
    EXPECT_FALSE(leadCardFromSeed(seed, "a2", std::nullopt, &why));
    EXPECT_NE(why.find("a2"), std::string::npos);
    // An explicit id that is not found fails, although a1 has a lead for 7.
    EXPECT_FALSE(leadCardFromSeed(seed, "a1", std::string("8"), &why));
    // Passes no `why`, so the failure path also runs with a null pointer.
    EXPECT_FALSE(leadCardFromSeed(Json::array(), "a1", std::nullopt));

    // A numeric id, an unknown district and missing integers: what the receiver reads as absent.
    auto card = leadCardFromSeed(seed, "a1", std::nullopt);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->requireId, "7");
    EXPECT_TRUE(card->record["areaName"].is_null());
    EXPECT_TRUE(card->record["placeName"].is_null());
    EXPECT_EQ(card->record["type"], 0);
    EXPECT_EQ(card->record["room"], 0);
    EXPECT_TRUE(card->record["typeStr"].is_null());

    EXPECT_EQ(agentOfCustomer(seed, "c"), "a1");
    EXPECT_FALSE(agentOfCustomer(seed, "d"));
    // The same customer and agent as in the first test, looked up the other way round.
    EXPECT_EQ(agentOfCustomer(seedFile(), "fcwtl13813800100"), "100231");
}

}  // namespace
