// A reply of the agent server as the screens read it: parsed, checked for success, and its
// values read as numbers and texts the way the rows do. A match reply's houses then become the
// house cards the matching and my-houses screens build, logged as the matching screen logs them,
// and each card must stay writable as the JSON text that goes into a chat.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/listings/HouseCard.h"
#include "agent/listings/MatchViewController.h"
#include "agent/shell/PParser.h"
#include "platform/foundation/Log.h"

namespace {

void readAll(const nlohmann::ordered_json& v, int depth) {
    if (depth > 16) return;
    (void)PParser::integerValue(v);
    (void)PParser::textValue(v);
    if (v.is_structured()) {
        for (const auto& child : v) readAll(child, depth + 1);
    }
}

void mustBeWritable(const nlohmann::ordered_json& card) {
    if (!PParser::NSDictionaryToJSONString(card)) __builtin_trap();
}

void buildCards(const nlohmann::ordered_json& reply) {
    for (const auto& house : MatchViewController::matchedHouses(reply)) {
        for (const char* kind : {"2", "3"}) {
            const nlohmann::ordered_json criteria = {{"houseType", kind}};
            if (auto card = MatchViewController::cardFor(*house, criteria)) mustBeWritable(*card);
        }
        for (int kind : {HouseCard::kNewBuild, HouseCard::kSecondHand, HouseCard::kRental})
            mustBeWritable(HouseCard::cardWith(*house, kind, HouseCard::Builder::MyHouses));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::foundation::setDefaultSinks({});  // the cards' log lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto reply = PParser::parseResponseString(text, 0);
    (void)PParser::isSuccess(reply);
    if (!reply) return 0;
    readAll(*reply, 0);
    (void)PParser::JSONObjectToJSONString(*reply);
    (void)PParser::NSDictionaryToJSONString(*reply);
    buildCards(*reply);
    return 0;
}
