#pragma once
// Texts made from values that come from outside (a server's names, a peer's card), never cut and
// never throwing: a fixed buffer can cut a name inside a UTF-8 character, and JSON holding such a
// text cannot be written strictly.
#include <string>

#include <nlohmann/json.hpp>

namespace platform::foundation {

// printf-style formatting into a text as long as the result needs.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The compact JSON text of `value` (indented by `indent` when it is 0 or more); a text in it
// that is not UTF-8 is written with U+FFFD in place of its bad bytes instead of throwing. For
// logs and for values handed on as text.
template <class Json>
std::string jsonText(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace platform::foundation
