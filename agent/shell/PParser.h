#pragma once
// Stateless helpers shared by every screen that talks to the agent server: reply parsing, JSON
// text, and the shared texts, colours, sizes and shapes of the listing screens.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

class PParser {
  public:
    PParser() = delete;

    // The JSON value of `text` for type 0; nothing for an absent text, another type or bad JSON.
    static std::optional<nlohmann::ordered_json> parseResponseString(
        const std::optional<std::string>& text, int type);
    // Pretty-printed JSON text of an object; nothing for anything else.
    static std::optional<std::string> NSDictionaryToJSONString(const nlohmann::ordered_json& dict);
    // Pretty-printed JSON text of an object or a list; nothing for anything else.
    static std::optional<std::string> JSONObjectToJSONString(const nlohmann::ordered_json& object);
    // The name with its first "fcwtl" shown as "潜客" (unchanged when there is none).
    static std::string stringWithUserName(const std::string& userName);
    // The bounding rectangle of `text` in "TrebuchetMS" of `fontSize`, wrapped at `width`.
    static platform::ui::Rect stringWith(double fontSize, double width, const std::string& text);
    // The orientation text of codes 1 to 10; nothing for any other code.
    static std::optional<std::string> stringWithForward(int code);
    static platform::ui::Color colorWithString(const std::string& saleTag);
    static platform::ui::Color colorWithRentString(const std::string& rentTag);
    // A picture of the rectangle's size (origin ignored) filled with `color`.
    static platform::ui::Image buttonBackImageFromColor(const platform::ui::Color& color,
                                                        const platform::ui::Rect& frame);

    // Masks `view` (its drawing and its subviews) to its bounds with `corners` (RectCorner
    // values combined) rounded by `radii`.
    static void setMaskTo(platform::ui::View& view, int corners, platform::ui::Size radii);

    // Reads a reply member as an integer the way the envelope does: numbers and numeric texts
    // ("1") count, anything else is 0.
    static int64_t integerValue(const nlohmann::ordered_json& value);
    // A reply member as text: texts unchanged, numbers in decimal, null and others empty.
    static std::string textValue(const nlohmann::ordered_json& value);
    // Whether a parsed reply is a success envelope (`success` read as an integer is 1).
    static bool isSuccess(const std::optional<nlohmann::ordered_json>& reply);
};
