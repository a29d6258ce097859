#include "agent/listings/HouseCard.h"

#include <gtest/gtest.h>

#include "agent/listings/ListingValidator.h"
#include "agent/listings/testsupport/ListingsTestSupport.h"
#include "agent/shell/PParser.h"

namespace {

using listingstest::Json;

TEST(ListingValidator, ListingIdsAreDigitsOnly) {
    struct Case {
        const char* id;
        bool ok;
    } cases[] = {{"1001", true},
                 {"0", true},
                 {"123456789012345678", true},
                 {"1234567890123456789", false},
                 {"", false},
                 {"10a1", false},
                 {"../1001", false},
                 {"1001/../x", false},
                 {"1001?x=1", false},
                 {"１００１", false},
                 {"-1", false},
                 {" 1001", false}};
    for (const auto& c : cases) EXPECT_EQ(ListingValidator::isListingId(c.id), c.ok) << c.id;
    EXPECT_EQ(ListingValidator::detailPath("/agent/v2/queryEsfDetail", "1001"),
              "/agent/v2/queryEsfDetail/1001");
    EXPECT_FALSE(ListingValidator::detailPath("/agent/v2/queryEsfDetail", "1001/x"));
    EXPECT_EQ(ListingValidator::percentEncode("a b/..?%"), "a%20b%2F..%3F%25");
}

TEST(ListingValidator, AddressesUnderABaseCompareSchemeHostAndPort) {
    const std::string base = "http://img.example:8082";
    struct Case {
        const char* url;
        bool under;
    } cases[] = {
        {"http://img.example:8082/house/1.jpg", true},
        {"HTTP://IMG.example:8082/house/1.jpg", true},
        {"http://img.example:8082", true},
        {"http://img.example:8083/house/1.jpg", false},               // another port
        {"https://img.example:8082/house/1.jpg", false},              // another scheme
        {"http://img.example.evil:8082/x.jpg", false},                // a longer host
        {"http://img.example:8082@evil.example/x.jpg", false},        // a user part
        {"http://evil.example/?u=http://img.example:8082/x", false},  // "contains" is not enough
        {"http://img.example/x.jpg", false},                          // default port 80
        {"file:///etc/passwd", false},
        {"/house/1.jpg", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ListingValidator::isUnder(c.url, base), c.under) << c.url;
    // Default ports are filled in; a base path must end at a separator.
    EXPECT_TRUE(ListingValidator::isUnder("http://h/x", "http://h:80"));
    EXPECT_TRUE(ListingValidator::isUnder("http://h/img/x", "http://h/img/"));
    EXPECT_FALSE(ListingValidator::isUnder("http://h/imgx/y", "http://h/img"));
}

class HouseCardTest : public listingstest::ListingsTest {};

TEST_F(HouseCardTest, CardsOfEachKindAndBuilder) {
    AgentModel m;
    m.houseId = "1001";
    m.title = "海上世界花园";
    m.areaName = "南山";
    m.placeName = "蛇口";
    m.room = 3;
    m.hall = 2;
    m.price = "320";
    m.imageUrl = AgentSettings::imageServer() + "/house/esf/1001-1.jpg";
    struct Case {
        int kind;
        HouseCard::Builder builder;
        const char* price;
        const char* type;
    } cases[] = {
        {HouseCard::kSecondHand, HouseCard::Builder::Matching, "320万", "2"},
        {HouseCard::kSecondHand, HouseCard::Builder::MyHouses, "320万", "2"},
        {HouseCard::kRental, HouseCard::Builder::Matching, "320元/月", "3"},
        {HouseCard::kRental, HouseCard::Builder::MyHouses, "320", "3"},
        {HouseCard::kNewBuild, HouseCard::Builder::MyHouses, "320元/㎡", "1"},
    };
    for (const auto& c : cases) {
        Json card = HouseCard::cardWith(m, c.kind, c.builder);
        EXPECT_EQ(card, (Json{{"houseId", "1001"},
                              {"title", "海上世界花园"},
                              {"describe", "南山蛇口  3室2厅"},
                              {"price", c.price},
                              {"houseType", c.type},
                              {"imageUrl", m.imageUrl}}));
        // Through its text and back, as the chat carries it.
        auto text = PParser::NSDictionaryToJSONString(card);
        ASSERT_TRUE(text);
        EXPECT_EQ(HouseCard::fromText(*text), card);
    }
}

TEST_F(HouseCardTest, ReceivedCardsWithForeignIdsOrPicturesAreRefused) {
    const std::string image = AgentSettings::imageServer() + "/house/esf/1001-1.jpg";
    auto card = [&](Json houseId, Json imageUrl) {
        return Json{{"houseId", houseId}, {"title", "t"},     {"describe", "d"},
                    {"price", "1万"},     {"houseType", "2"}, {"imageUrl", imageUrl}};
    };
    EXPECT_TRUE(HouseCard::isAcceptable(card("1001", image)));
    EXPECT_TRUE(HouseCard::isAcceptable(card("1001", "")));
    EXPECT_TRUE(HouseCard::isAcceptable(card(1001, image)));
    EXPECT_FALSE(HouseCard::isAcceptable(card("1001/../../login", image)));
    EXPECT_FALSE(HouseCard::isAcceptable(card("", image)));
    EXPECT_FALSE(HouseCard::isAcceptable(card(nullptr, image)));
    EXPECT_FALSE(HouseCard::isAcceptable(card("1001", "http://evil.example/x.jpg")));
    EXPECT_FALSE(HouseCard::isAcceptable(card("1001", "http://evil.example/?" + image)));
    EXPECT_FALSE(HouseCard::fromText("not json"));

    // Read from a message: only with "isHouse" in the extension.
    const std::string text = card("1001", image).dump();
    auto plain = listingstest::textMessage("fcwtl1", text, 1000);
    EXPECT_FALSE(HouseCard::fromMessage(*plain));
    auto marked = listingstest::textMessage("fcwtl1", text, 1001, Json{{"isHouse", true}});
    EXPECT_TRUE(HouseCard::fromMessage(*marked));
}

TEST_F(HouseCardTest, KindsOpenTheirDetailScreens) {
    struct Case {
        Json type;
        int kind;
    } cases[] = {{"1", 1}, {"2", 2}, {"3", 3}, {2, 2}, {"9", 3}, {nullptr, 3}, {"x", 3}};
    for (const auto& c : cases) {
        Json card = {{"houseId", "1"}};
        if (!c.type.is_null()) card["houseType"] = c.type;
        EXPECT_EQ(HouseCard::detailKind(card), c.kind) << c.type.dump();
    }
}

}  // namespace
