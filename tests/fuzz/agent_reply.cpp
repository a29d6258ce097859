// A reply of the agent server as the screens read it: parsed, checked for success, and its
// values read as numbers and texts the way the rows do.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/shell/PParser.h"

namespace {

void readAll(const nlohmann::ordered_json& v, int depth) {
    if (depth > 16) return;
    (void)PParser::integerValue(v);
    (void)PParser::textValue(v);
    if (v.is_structured()) {
        for (const auto& child : v) readAll(child, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto reply = PParser::parseResponseString(text, 0);
    (void)PParser::isSuccess(reply);
    if (!reply) return 0;
    readAll(*reply, 0);
    (void)PParser::JSONObjectToJSONString(*reply);
    (void)PParser::NSDictionaryToJSONString(*reply);
    return 0;
}
