#pragma once
// Reads and writes XML property lists as JSON values: dict → object (key order kept), array →
// list, string → text, integer → int64, real → double, true/false → bool, data → Base64 text,
// date → its text.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace TLPropertyList {

// None when the text is not a well-formed property list.
std::optional<nlohmann::ordered_json> parse(const std::string& xml);

// Writes `value` (null is left out of dictionaries and lists) as an XML property list.
std::string write(const nlohmann::ordered_json& value);

}  // namespace TLPropertyList
