/*
 * Checks how requirement JSON becomes a model and how the model becomes text, without building a
 * screen. Lead messages run through a table of good and malformed texts, list items through one
 * record that is changed step by step. Names, units and colours are checked on a model filled by
 * hand.
 */
#include "agent/listings/RequirementTexts.h"

#include <gtest/gtest.h>

#include "agent/listings/testsupport/ListingsTestSupport.h"
#include "agent/shell/DateCategory.h"

namespace {

using listingstest::Json;

// The emoticon table is installed before each test because readLeadMessage converts bracket codes
// through the shared ChatScreens object.
class RequirementTextsTest : public ShellScreenTest {
  protected:
    void SetUp() override {
        ShellScreenTest::SetUp();
        listingstest::installChatEmoticons();
    }
};

TEST_F(RequirementTextsTest, LeadMessagesAndTheirTexts) {
    // The same lower bound of 100 reads as 100万以上 for type 1 and 100元/月以上 for type 2, and a
    // missing upper bound counts the same as a null one. An empty place name leaves a trailing
    // dash where null or a missing key leaves none. The type may also come as text, "4". The last
    // two cases yield no record, so their texts show the model's defaults.
    struct Case {
        const char* name;
        std::string text;
        const char* price;
        const char* area;
        const char* title;
    } cases[] = {
        {"type 1, lower bound", R"({"username":"fcwtl138","typeStr":"求购","type":1,"room":3,
            "areaName":"南山区","placeName":"蛇口","priceStart":100})",
         "价格：100万以上", "区域：南山区-蛇口", "求购一套【3居】房源"},
        {"type 2, lower bound", R"({"username":"fcwtl138","typeStr":"求租","type":2,"room":2,
            "areaName":"南山区","placeName":null,"priceStart":100,"priceEnd":null})",
         "价格：100元/月以上", "区域：南山区", "求租一套【2居】房源"},
        {"upper bound", R"({"typeStr":"求购","type":3,"room":1,"areaName":"福田区",
            "placeName":"","priceEnd":1.5})",
         "价格：1.5万以下", "区域：福田区-", "求购一套【1居】房源"},
        {"both bounds, type as text", R"({"typeStr":"商铺","type":"4","room":2,"areaName":"A",
            "priceStart":"2500","priceEnd":3500})",
         "价格：2500-3500元/月", "区域：A", "商铺一套【2居】房源"},
        {"no bounds, unknown type", R"({"typeStr":"x","type":5,"priceStart":null})", "价格：不限",
         "区域：", "x一套【0居】房源"},
        {"emoticon codes become emoji first", R"({"typeStr":"求购[):]","type":0})", "价格：不限",
         "区域：", "求购😊一套【0居】房源"},
        {"not JSON", "客户想买房 [:D]", "价格：不限", "区域：", "一套【0居】房源"},
        {"JSON but no object", "[1,2]", "价格：不限", "区域：", "一套【0居】房源"},
    };
    // Goes up by one with each case, so that every message has a time of its own to be matched.
    int64_t t = 1435712400000;
    for (const auto& c : cases) {
        // The extension carries a second key, which must not disturb the reading of requireId.
        auto message = listingstest::textMessage("hbkmsg", c.text, t,
                                                 Json{{"requireId", "5001"}, {"server", 1}});
        auto m = RequirementTexts::readLeadMessage(*message);
        EXPECT_EQ(RequirementTexts::priceText(*m), c.price) << c.name;
        EXPECT_EQ(RequirementTexts::areaText(*m), c.area) << c.name;
        EXPECT_EQ(RequirementTexts::titleText(*m), c.title) << c.name;
        // The message's own fields are read whatever its text.
        EXPECT_EQ(m->time, t) << c.name;
        EXPECT_EQ(m->messageId, message->messageId()) << c.name;
        EXPECT_EQ(m->requireId, "5001") << c.name;
        EXPECT_FALSE(RequirementTexts::publishTimeText(*m).empty());
        ++t;
    }
}

TEST_F(RequirementTextsTest, NamesUnitsAndColours) {
    AgentModel m;
    m.userName = "fcwtl13813800100";
    // The marker is replaced by 潜客 and the digits after it are kept.
    EXPECT_EQ(RequirementTexts::customerName(m), "潜客13813800100");
    m.userName = "15012345678";
    EXPECT_EQ(RequirementTexts::customerName(m), "15012345678");
    m.userName = "12345";  // a number in the record reads as its digits
    EXPECT_EQ(RequirementTexts::customerName(m), "12345");

    using platform::ui::Color;
    EXPECT_EQ(RequirementTexts::typeColor(1), Color::rgb(239, 105, 69));
    EXPECT_EQ(RequirementTexts::typeColor(2), Color::rgb(255, 172, 41));
    EXPECT_EQ(RequirementTexts::typeColor(3), Color::rgb(103, 201, 252));
    EXPECT_EQ(RequirementTexts::typeColor(4), Color::rgb(84, 212, 210));
    // 0 and 5 lie just outside the range of types that have a colour.
    EXPECT_FALSE(RequirementTexts::typeColor(0));
    EXPECT_FALSE(RequirementTexts::typeColor(5));
    for (int type : {1, 3}) EXPECT_EQ(RequirementTexts::unit(type), "万");
    // Types without a colour still get a unit, the monthly one.
    for (int type : {0, 2, 4, 5}) EXPECT_EQ(RequirementTexts::unit(type), "元/月");

    // The record's time is read as the publish time and shown as the chat time text.
    m.time = 1435712400000;
    // The expected text uses the same formatter, so this checks the time handed over and the
    // suffix, not the date format.
    EXPECT_EQ(RequirementTexts::publishTimeText(m),
              DateCategory::formattedTimeFromTimeInterval(m.time) + " 发布");
}

TEST_F(RequirementTextsTest, RequirementListItems) {
    // The user name is a JSON number too large for 32 bits and must come back with all its digits.
    // The place code is there from the start while the name is null.
    auto item = Json::parse(R"({"id":"5004","username":15012345678,"typeStr":"求购","type":1,
        "room":1,"areaName":"福田区","placeName":null,"placeCode":"440304002",
        "areaCode":"440304","priceStart":300,"priceEnd":null,"createTime":1435813200000})");
    auto m = RequirementTexts::readListItem(item);
    EXPECT_EQ(m->userName, "15012345678");
    EXPECT_EQ(m->requireId, "5004");
    EXPECT_EQ(m->areaCode, "440304");
    // Without a place name there is no place code either.
    EXPECT_FALSE(m->placeName);
    EXPECT_FALSE(m->placeCode);
    EXPECT_EQ(m->time, 1435813200000);
    // Only the name changes, so the code that now appears was held back by the missing name alone.
    item["placeName"] = "华强北";
    m = RequirementTexts::readListItem(item);
    EXPECT_EQ(m->placeCode, "440304002");

    // An absurd publish time reads as the last (or first) day a date can hold.
    struct Case {
        // Kept as Json so that one table can hold integers, a floating-point number and a text.
        Json createTime;
        const char* text;
    } cases[] = {
        {9'000'000'000'000'000'000, "2262-04-11 发布"},
        {1e300, "2262-04-11 发布"},
        {"99999999999999999999", "2262-04-11 发布"},
        {-9'000'000'000'000'000'000, "1677-09-21 发布"},
    };
    // 9e18 still fits a signed 64-bit integer, while 1e300 and the 20-digit text do not. The two
    // expected days are the ends of what 64-bit nanoseconds counted from 1970 can reach, about 292
    // years either way.
    for (const auto& c : cases) {
        item["createTime"] = c.createTime;
        EXPECT_EQ(RequirementTexts::publishTimeText(*RequirementTexts::readListItem(item)), c.text)
            << c.createTime.dump();
    }
}

}  // namespace
