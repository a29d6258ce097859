/*
 * Turns server replies, codes and tags into the values that the listing screens show. A reply goes
 * through parseResponseString first, and its result can be handed straight to isSuccess, which
 * treats an absent value as failure. Members are then read with integerValue or textValue, which
 * accept several JSON types for the same field. The other helpers are table lookups, text
 * measuring and drawing, and no state is kept between calls.
 */
#include "agent/shell/PParser.h"

#include <QImage>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/ui/Font.h"
#include "platform/ui/QtBridge.h"
#include "platform/foundation/Numbers.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kProspect = "fcwtl";
constexpr const char* kProspectText = "潜客";
constexpr const char* kMeasureFont = "TrebuchetMS";
constexpr double kMeasureHeightLimit = 2000;
// The fallback for a tag that matches no row of kTagColors.
constexpr platform::ui::Color kOtherTag = platform::ui::Color::rgb(250, 0, 0);

// One row gives a sale tag and a rent tag the same colour. Each lookup reads a single column, so a
// rent text passed as a sale tag falls through to kOtherTag.
struct TagColor {
    const char* sale;
    const char* rent;
    platform::ui::Color color;
};
constexpr std::array<TagColor, 6> kTagColors{{
    {"新上", "有电梯", platform::ui::Color::rgb(82, 204, 82)},
    {"降价", "有阳台", platform::ui::Color::rgb(204, 82, 82)},
    {"唯一住宅", "可上网", platform::ui::Color::rgb(82, 163, 204)},
    {"红本在手", "拎包入住", platform::ui::Color::rgb(229, 46, 46)},
    {"独家", "可做饭", platform::ui::Color::rgb(204, 122, 82)},
    {"随时可看", "有空调", platform::ui::Color::rgb(255, 119, 51)},
}};

// Position carries the meaning: code n is entry n - 1, so a new text in the middle would shift the
// codes after it.
constexpr std::array<const char*, 10> kForward{"朝东", "朝南", "朝西", "朝北",     "东南",
                                               "东北", "西南", "西北", "南北通透", "东西向"};

}  // namespace

std::optional<Json> PParser::parseResponseString(const std::optional<std::string>& text, int type) {
    if (!text || type != 0) return std::nullopt;
    // Without exceptions, bad JSON comes back as a discarded value, which has to be tested before
    // use.
    Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> PParser::NSDictionaryToJSONString(const Json& dict) {
    if (!dict.is_object()) return std::nullopt;
    return JSONObjectToJSONString(dict);
}

std::optional<std::string> PParser::JSONObjectToJSONString(const Json& object) {
    if (!object.is_object() && !object.is_array()) return std::nullopt;
    // Invalid UTF-8 in a text makes the object unwritable, as the platform's writer refuses it.
    try {
        return object.dump(2);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::string PParser::stringWithUserName(const std::string& userName) {
    std::string out = userName;
    if (auto at = out.find(kProspect); at != std::string::npos) {
        // The count is the length of the searched text, 5 bytes; the UTF-8 replacement is 6 bytes
        // long, so the string grows by one.
        out.replace(at, std::char_traits<char>::length(kProspect), kProspectText);
    }
    return out;
}

platform::ui::Rect PParser::stringWith(double fontSize, double width, const std::string& text) {
    auto size = platform::ui::measureText(text, platform::ui::Font::named(kMeasureFont, fontSize),
                                          {width, kMeasureHeightLimit});
    return {{0, 0}, size};
}

std::optional<std::string> PParser::stringWithForward(int code) {
    // The upper bound comes from the table, so range and texts stay in step. Code 9 reads entry 8,
    // "南北通透".
    if (code < 1 || code > static_cast<int>(kForward.size())) return std::nullopt;
    return kForward[static_cast<size_t>(code - 1)];
}

platform::ui::Color PParser::colorWithString(const std::string& saleTag) {
    for (const auto& t : kTagColors) {
        if (saleTag == t.sale) return t.color;
    }
    return kOtherTag;
}

platform::ui::Color PParser::colorWithRentString(const std::string& rentTag) {
    for (const auto& t : kTagColors) {
        if (rentTag == t.rent) return t.color;
    }
    return kOtherTag;
}

platform::ui::Image PParser::buttonBackImageFromColor(const platform::ui::Color& color,
                                                      const platform::ui::Rect& frame) {
    int w = static_cast<int>(frame.width());
    int h = static_cast<int>(frame.height());
    // Sizes are cut to whole pixels first, so a width of 0.5 becomes 0 and gives an empty image.
    if (w <= 0 || h <= 0) return {};
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels until it is filled.
    image.fill(platform::ui::toQColor(color));
    return platform::ui::Image(std::move(image), 1.0);
}

int64_t PParser::integerValue(const Json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    // A plain cast of a double outside the int64 range is undefined, so large values stop at the
    // nearest end of the range.
    if (value.is_number_float()) return platform::foundation::saturatedInt64(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        // The leading decimal number of the text, 0 when there is none.
        const std::string& s = value.get_ref<const std::string&>();
        // strtoll stops at the first character that is no digit: "12abc" gives 12 and "yes" gives
        // 0.
        return std::strtoll(s.c_str(), nullptr, 10);
    }
    return 0;
}

std::string PParser::textValue(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Whole numbers read as integers; others in their shortest form.
        if (std::abs(d) < platform::foundation::kInt64Limit && d == std::trunc(d)) {
            return std::to_string(static_cast<int64_t>(d));
        }
        return value.dump();
    }
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    return {};
}

bool PParser::isSuccess(const std::optional<Json>& reply) {
    if (!reply || !reply->is_object()) return false;
    auto it = reply->find("success");
    // A boolean true also counts, since integerValue reads it as 1.
    return it != reply->end() && integerValue(*it) == 1;
}

void PParser::setMaskTo(platform::ui::View& view, int corners, platform::ui::Size radii) {
    view.setRoundedCornersMask(corners, radii);
}
