/*
 * Reads requirements from two sources into AgentModel and derives the display texts from that
 * model alone. List items and lead messages share readRecord for the common keys, then each adds
 * its own time and ids. An optional place name keeps "no place" apart from an empty one, and an
 * empty price text stands for no bound.
 */
#include "agent/listings/RequirementTexts.h"

#include "agent/listings/ChatScreens.h"
#include "agent/listings/ListingViews.h"
#include "agent/shell/DateCategory.h"
#include "agent/shell/PParser.h"
#include "im/store/TLMessage.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/Text.h"

using Json = nlohmann::ordered_json;
using listing_views::member;
using platform::ui::Color;

namespace {

constexpr const char* kWan = "万";
constexpr const char* kPerMonth = "元/月";
constexpr const char* kProspect = "fcwtl";

// A text member, or nothing when it is missing or null.
std::optional<std::string> optionalText(const Json& object, const char* key) {
    const Json& v = member(object, key);
    if (v.is_null()) return std::nullopt;
    return PParser::textValue(v);
}

// Formats carry at most two %s.
std::string format(const char* fmt, const std::string& a, const std::string& b = {}) {
    // Values go in only as arguments, never as the format, so a percent sign in an area name has
    // no effect. A format with one %s leaves b unused.
    return platform::foundation::formatText(fmt, a.c_str(), b.c_str());
}

}  // namespace

// Writes every field it covers, so a missing key clears what the model held before.
void RequirementTexts::readRecord(const Json& r, AgentModel& m) {
    m.userName = PParser::textValue(member(r, "username"));
    m.typeStr = PParser::textValue(member(r, "typeStr"));
    m.type = static_cast<int32_t>(PParser::integerValue(member(r, "type")));
    m.room = static_cast<int32_t>(PParser::integerValue(member(r, "room")));
    m.areaName = PParser::textValue(member(r, "areaName"));
    m.placeName = optionalText(r, "placeName");
    m.priceStart = PParser::textValue(member(r, "priceStart"));
    m.priceEnd = PParser::textValue(member(r, "priceEnd"));
}

AgentModelPtr RequirementTexts::readListItem(const Json& item) {
    auto m = std::make_shared<AgentModel>();
    readRecord(item, *m);
    m->areaCode = PParser::textValue(member(item, "areaCode"));
    // Has to follow readRecord, which sets the place name: a code that comes without a name is
    // dropped.
    if (m->placeName) m->placeCode = optionalText(item, "placeCode");
    m->time = PParser::integerValue(member(item, "createTime"));
    m->requireId = PParser::textValue(member(item, "id"));
    return m;
}

AgentModelPtr RequirementTexts::readLeadMessage(const TLMessage& message) {
    auto m = std::make_shared<AgentModel>();
    auto bodies = message.messageBodies();
    if (!bodies.empty()) {
        // A last body of another kind gives no record, and earlier bodies are not tried.
        if (auto body = std::dynamic_pointer_cast<TLTextMessageBody>(bodies.back())) {
            const std::string text = ChatScreens::shared().convertToSystemEmoticons(body->text());
            auto record = PParser::parseResponseString(text, 0);
            // An array such as [1,2] parses as well but has no keys to read, so the model keeps
            // its defaults.
            if (record && record->is_object()) readRecord(*record, *m);
        }
    }
    m->time = message.timestamp();
    m->messageId = message.messageId();
    if (auto id = optionalText(message.ext(), kRequireIdKey)) m->requireId = *id;
    return m;
}

std::string RequirementTexts::unit(int type) {
    return type == 1 || type == 3 ? kWan : kPerMonth;
}

// The bounds are texts and are neither compared nor reordered, and "0" counts as a bound. For type
// 1, "100" alone as the start gives 价格：100万以上; for type 4, "2500" and "3500" give 价格：2500-3500元/月,
// with the unit written once.
std::string RequirementTexts::priceText(const AgentModel& m) {
    const bool start = !m.priceStart.empty();
    const bool end = !m.priceEnd.empty();
    const std::string u = unit(m.type);
    if (!start && !end) return "价格：不限";
    if (!start) return "价格：" + m.priceEnd + u + "以下";
    if (!end) return "价格：" + m.priceStart + u + "以上";
    return "价格：" + m.priceStart + "-" + m.priceEnd + u;
}

std::string RequirementTexts::titleText(const AgentModel& m) {
    return m.typeStr + "一套【" + std::to_string(m.room) + "居】房源";
}

std::string RequirementTexts::areaText(const AgentModel& m) {
    // Tests presence, not content: an empty place name still gets the dash, as in 区域：福田区-.
    if (m.placeName) return format("区域：%s-%s", m.areaName, *m.placeName);
    return format("区域：%s", m.areaName);
}

std::string RequirementTexts::publishTimeText(const AgentModel& m) {
    return DateCategory::formattedTimeFromTimeInterval(m.time) + " 发布";
}

std::string RequirementTexts::customerName(const AgentModel& m) {
    // The marker counts anywhere in the name, not only at its start; names without it are shown
    // unchanged.
    if (m.userName.find(kProspect) != std::string::npos) {
        return PParser::stringWithUserName(m.userName);
    }
    return m.userName;
}

std::optional<Color> RequirementTexts::typeColor(int type) {
    switch (type) {
        case 1:
            return Color::rgb(239, 105, 69);
        case 2:
            return Color::rgb(255, 172, 41);
        case 3:
            return Color::rgb(103, 201, 252);
        case 4:
            return Color::rgb(84, 212, 210);
        default:
            return std::nullopt;
    }
}
