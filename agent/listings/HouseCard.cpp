#include "agent/listings/HouseCard.h"

#include "agent/listings/ListingValidator.h"
#include "agent/shell/PParser.h"
#include "im/store/TLMessage.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/Text.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDescribeFormat = "%s%s  %d室%d厅";
constexpr const char* kWan = "万";
constexpr const char* kPerSquareMetre = "元/㎡";
constexpr const char* kPerMonth = "元/月";

std::string describe(const AgentModel& m) {
    return platform::foundation::formatText(kDescribeFormat, m.areaName.c_str(),
                                            m.placeName.value_or("").c_str(), m.room, m.hall);
}

}  // namespace

Json HouseCard::cardWith(const AgentModel& m, int kind, Builder builder) {
    std::string price = m.price;
    if (kind == kNewBuild) {
        price += kPerSquareMetre;
    } else if (kind == kSecondHand) {
        price += kWan;
    } else if (builder == Builder::Matching) {
        price += kPerMonth;
    }
    return Json{{"houseId", m.houseId},
                {"title", m.title},
                {"describe", describe(m)},
                {"price", price},
                {"houseType", std::to_string(kind)},
                {"imageUrl", m.imageUrl}};
}

std::string HouseCard::text(const Json& card, const char* key) {
    auto it = card.find(key);
    return it == card.end() ? std::string() : PParser::textValue(*it);
}

bool HouseCard::isAcceptable(const Json& card) {
    if (!card.is_object()) return false;
    if (!ListingValidator::isListingId(text(card, "houseId"))) return false;
    const std::string image = text(card, "imageUrl");
    return image.empty() || ListingValidator::isImageServerAddress(image);
}

std::optional<Json> HouseCard::fromText(const std::string& text) {
    auto card = PParser::parseResponseString(text, 0);
    if (!card || !isAcceptable(*card)) return std::nullopt;
    return card;
}

std::optional<Json> HouseCard::fromMessage(const TLMessage& message) {
    const Json& ext = message.ext();
    if (!ext.is_object() || !ext.contains(kIsHouseKey)) return std::nullopt;
    auto bodies = message.messageBodies();
    if (bodies.empty()) return std::nullopt;
    auto body = std::dynamic_pointer_cast<TLTextMessageBody>(bodies.back());
    if (!body) return std::nullopt;
    return fromText(body->text());
}

int HouseCard::detailKind(const Json& card) {
    auto it = card.find("houseType");
    const int64_t kind = it == card.end() ? 0 : PParser::integerValue(*it);
    return kind == kNewBuild || kind == kSecondHand ? static_cast<int>(kind) : kRental;
}
