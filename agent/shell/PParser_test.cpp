/*
 * Checks the PParser helpers against tables of inputs and expected results, with the edge of each
 * rule next to its normal case. The reply tests pass raw text through parseResponseString and on
 * into isSuccess, the way a caller would chain them. The last two tests use fonts, images and
 * views, so they set up the application object before anything else. The mask test goes furthest:
 * it renders a small view tree to a picture file and reads single pixels back.
 */
#include "agent/shell/PParser.h"

#include <gtest/gtest.h>

#include <limits>

#include <unistd.h>

#include <QImage>
#include <filesystem>

#include "platform/ui/Application.h"

using Json = nlohmann::ordered_json;
using platform::ui::Color;

// Only the presence of a value is compared, not its content. A list parses as well as an object,
// because the parser does not judge the shape of a reply; isSuccess does that later.
TEST(PParserTest, ParsesOnlyTypeZeroJson) {
    struct Case {
        std::optional<std::string> text;
        int type;
        bool parsed;
    } cases[] = {
        {R"({"success":1})", 0, true},
        {R"({"success":1})", 1, false},  // other types never parse
        {"not json", 0, false},
        {std::nullopt, 0, false},
        {"", 0, false},
        {"[1,2]", 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PParser::parseResponseString(c.text, c.type).has_value(), c.parsed)
            << c.text.value_or("<none>") << " type " << c.type;
    }
}

// The member must read as exactly 1, so 2 fails although it is not zero. "yes" has no leading
// digits and reads as 0, while "<html>" already fails in the parser and reaches isSuccess as an
// absent value.
TEST(PParserTest, SuccessIsReadAsAnInteger) {
    struct Case {
        const char* reply;
        bool success;
    } cases[] = {
        {R"({"success":1})", true},
        {R"({"success":"1"})", true},  // the text 1 counts
        {R"({"success":1.0})", true},
        {R"({"success":0,"errorMsg":"x"})", false},
        {R"({"success":"yes"})", false},
        {R"({"success":2})", false},
        {R"({"errorMsg":"no member"})", false},
        {"<html>", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PParser::isSuccess(PParser::parseResponseString(std::string(c.reply), 0)),
                  c.success)
            << c.reply;
    }
}

TEST(PParserTest, TextValuesOfReplyMembers) {
    EXPECT_EQ(PParser::textValue(Json(17)), "17");
    EXPECT_EQ(PParser::textValue(Json("17")), "17");
    EXPECT_EQ(PParser::textValue(Json(126.5)), "126.5");
    // A whole double loses its fraction, so 5.0 and 5 give the same text.
    EXPECT_EQ(PParser::textValue(Json(5.0)), "5");
    EXPECT_EQ(PParser::textValue(Json()), "");
    // Numbers past the integers keep their own form.
    EXPECT_EQ(PParser::textValue(Json(1e300)), "1e+300");
}

TEST(PParserTest, NumbersPastTheIntegersEndAtTheRangesEnds) {
    // Both values lie far outside 64 bits and have to land on the end that matches their sign.
    EXPECT_EQ(PParser::integerValue(Json(8.9e48)), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(PParser::integerValue(Json(-8.9e48)), std::numeric_limits<int64_t>::min());
    // The fraction is cut towards zero; rounding down would give -8.
    EXPECT_EQ(PParser::integerValue(Json(-7.9)), -7);
    // Saturation gives the largest int64, which is not 1, so an oversized number cannot pass as
    // success.
    EXPECT_FALSE(PParser::isSuccess(PParser::parseResponseString("{\"success\":8.9e48}", 0)));
}

TEST(PParserTest, ProspectNamesShowTheirPrefixInChinese) {
    EXPECT_EQ(PParser::stringWithUserName("fcwtl1234"), "潜客1234");
    // Only the first occurrence is replaced.
    EXPECT_EQ(PParser::stringWithUserName("fcwtlfcwtl9"), "潜客fcwtl9");
    // The match need not stand at the start of the name.
    EXPECT_EQ(PParser::stringWithUserName("a_fcwtl"), "a_潜客");
}

TEST(PParserTest, OrientationTexts) {
    const char* expected[] = {"朝东", "朝南", "朝西", "朝北",     "东南",
                              "东北", "西南", "西北", "南北通透", "东西向"};
    // The codes start at 1 and the array at 0, hence code - 1.
    for (int code = 1; code <= 10; ++code) {
        EXPECT_EQ(PParser::stringWithForward(code), expected[code - 1]) << code;
    }
    // 0 and 11 are the nearest codes outside the range on either side.
    EXPECT_FALSE(PParser::stringWithForward(0));
    EXPECT_FALSE(PParser::stringWithForward(11));
    EXPECT_FALSE(PParser::stringWithForward(-1));
}

TEST(PParserTest, TagColours) {
    struct Case {
        const char* sale;
        const char* rent;
        Color color;
    } cases[] = {
        {"新上", "有电梯", Color::rgb(82, 204, 82)},
        {"降价", "有阳台", Color::rgb(204, 82, 82)},
        {"唯一住宅", "可上网", Color::rgb(82, 163, 204)},
        {"红本在手", "拎包入住", Color::rgb(229, 46, 46)},
        {"独家", "可做饭", Color::rgb(204, 122, 82)},
        {"随时可看", "有空调", Color::rgb(255, 119, 51)},
        {"新上 ", "有电梯 ", Color::rgb(250, 0, 0)},  // whole-text comparison
        {"", "", Color::rgb(250, 0, 0)},
    };
    // Each row is checked through both lookups, because the sale and the rent tag of a row share
    // one colour.
    for (const auto& c : cases) {
        EXPECT_EQ(PParser::colorWithString(c.sale), c.color) << c.sale;
        EXPECT_EQ(PParser::colorWithRentString(c.rent), c.color) << c.rent;
    }
    // The two tables do not mix.
    EXPECT_EQ(PParser::colorWithString("有电梯"), Color::rgb(250, 0, 0));
    EXPECT_EQ(PParser::colorWithRentString("新上"), Color::rgb(250, 0, 0));
}

TEST(PParserTest, JsonTextOfDictionariesOnly) {
    // The quotes inside the title make the round trip below cover escaping too.
    Json card = {{"houseId", "1026"}, {"title", "海景\"房\""}, {"houseType", "2"}};
    auto text = PParser::NSDictionaryToJSONString(card);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find('\n'), std::string::npos);  // pretty-printed
    EXPECT_EQ(Json::parse(*text), card);
    // The same list is refused here and accepted by the next call: that is the whole difference
    // between the two writers.
    EXPECT_FALSE(PParser::NSDictionaryToJSONString(Json::array({1, 2})));
    EXPECT_TRUE(PParser::JSONObjectToJSONString(Json::array({1, 2})));
    EXPECT_FALSE(PParser::NSDictionaryToJSONString(Json("text")));
    // Text that is not UTF-8 cannot be written.
    EXPECT_FALSE(PParser::NSDictionaryToJSONString(Json{{"t", std::string("\xff\xfe")}}));
}

TEST(PParserTest, ShapesAndSizes) {
    // Qt needs an application object before fonts can be used.
    platform::ui::Application::ensure();
    // The rectangle starts at (50, 60) to show that only its size, 30 by 20, reaches the picture.
    auto image = PParser::buttonBackImageFromColor(Color::rgb(61, 204, 61), {50, 60, 30, 20});
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelSize(), (platform::ui::Size{30, 20}));
    EXPECT_EQ(image.qImage().pixelColor(5, 5).green(), 204);

    auto one = PParser::stringWith(14, 100, "短");
    // The spaces give the text places to break, so it can stay within 100 and grow in height
    // instead.
    auto many = PParser::stringWith(
        14, 100, "房源 信息 经纪人 客户 需求 匹配 房源 信息 经纪人 客户 需求 匹配");
    EXPECT_GT(one.height(), 0);
    EXPECT_LE(many.width(), 100);
    EXPECT_GT(many.height(), one.height());  // wrapped at the width
}

// Three layers make the result readable by colour: a white screen, a red masked view and a blue
// subview that covers it fully. Blue at a point means that the mask let the subview through there.
TEST(PParserTest, MaskRoundsOnlyTheChosenCornersOfTheViewAndItsSubviews) {
    platform::ui::Application::ensure();
    platform::ui::View screen({0, 0, 100, 60});
    screen.setBackgroundColor(Color::white());
    auto masked = std::make_shared<platform::ui::View>(platform::ui::Rect{0, 0, 100, 60});
    auto& view = *masked;
    screen.addSubview(masked);
    view.setBackgroundColor(Color::rgb(250, 0, 0));
    auto inner = std::make_shared<platform::ui::View>(platform::ui::Rect{0, 0, 100, 60});
    inner->setBackgroundColor(Color::rgb(0, 0, 250));
    view.addSubview(inner);
    PParser::setMaskTo(view, platform::ui::RectCornerTopLeft | platform::ui::RectCornerBottomRight,
                       {20, 20});
    // The process id keeps test processes running at the same time from sharing a file.
    const std::filesystem::path shot =
        std::filesystem::temp_directory_path() / ("pparser-mask-" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(platform::ui::saveSnapshot(screen, shot));
    QImage img(QString::fromStdString(shot.string()));
    // The picture is already loaded into memory, so the file can go before the pixels are read.
    std::filesystem::remove(shot);
    auto subviewShows = [&](int x, int y) { return img.pixelColor(x, y) == QColor(0, 0, 250); };
    // The arc of radius 20 is centred at (20, 20). The point (1, 1) is 19 away on both axes, about
    // 26.9 in all, so it lies outside the arc.
    EXPECT_FALSE(subviewShows(1, 1));    // top left: rounded
    EXPECT_TRUE(subviewShows(98, 1));    // top right: square
    EXPECT_TRUE(subviewShows(1, 58));    // bottom left: square
    EXPECT_FALSE(subviewShows(98, 58));  // bottom right: rounded
    EXPECT_TRUE(subviewShows(50, 30));
    // The mask follows the view's size.
    view.setFrame({0, 0, 200, 60});
    EXPECT_FALSE(view.maskContains({199, 59}));
    EXPECT_TRUE(view.maskContains({101, 59}));
    EXPECT_TRUE(view.maskContains({199, 0}));
}
