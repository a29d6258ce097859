#pragma once
// JSON text for the records' descriptions.
#include <string>

#include <nlohmann/json.hpp>

namespace tlstore {
// Compact JSON text of `j`; empty when it cannot be written (for example invalid UTF-8).
std::string jsonText(const nlohmann::ordered_json& j);
}  // namespace tlstore
