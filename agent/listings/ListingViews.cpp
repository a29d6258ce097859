/*
 * Makes the small views that the listing screens share and reads values out of parsed replies.
 * label() and rule() add the new view to its parent and also return it for further changes.
 * member() and floatValue() give null or 0 for what is missing or of another type, so callers can
 * chain them without testing first.
 */
#include "agent/listings/ListingViews.h"

#include <cstdio>
#include <cstdlib>

#include "agent/shell/PParser.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

using namespace platform::ui;

namespace listing_views {

std::shared_ptr<Label> label(View& parent, const Rect& frame, double size, const Color& color,
                             const char* font) {
    auto l = std::make_shared<Label>(frame);
    l->setFont(Font::named(font, size));
    l->setTextColor(color);
    parent.addSubview(l);
    return l;
}

std::shared_ptr<View> rule(View& parent, const Rect& frame, const Color& color) {
    auto v = std::make_shared<View>(frame);
    v->setBackgroundColor(color);
    parent.addSubview(v);
    return v;
}

void useLightSelectedBackground(TableViewCell& cell) {
    auto background = std::make_shared<View>(cell.frame());
    background->setBackgroundColor(kSelectedRow);
    cell.setSelectedBackgroundView(background);
}

std::shared_ptr<View> sectionHeader() {
    const double w = screenWidth();
    auto header = std::make_shared<View>(Rect(0, 0, w, 10));
    header->setBackgroundColor(kBackground);
    rule(*header, Rect(0, 9.5, w, 0.5));
    return header;
}

// The result refers into `object` or to the static null, so it must not outlive `object`.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* key) {
    static const nlohmann::ordered_json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// strtof reads the leading number and ignores the rest: "89.5㎡" gives 89.5, and text with no
// leading number gives 0.
float floatValue(const nlohmann::ordered_json& v) {
    if (v.is_number()) return v.get<float>();
    if (v.is_string()) return std::strtof(v.get_ref<const std::string&>().c_str(), nullptr);
    return 0;
}

// `fmt` must hold one conversion for a double: "%.2f" with 45.126 gives "45.13". Text beyond 63
// characters is cut.
std::string format(const char* fmt, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

std::string errorMsg(const std::optional<nlohmann::ordered_json>& reply) {
    return reply ? PParser::textValue(member(*reply, "errorMsg")) : std::string();
}

// On a row 320 wide the lines are 230 wide and end at 240, leaving 80 points free on the right.
void placeRequirementLines(double width, Label& require, Label& area, Label& price) {
    require.setFrame(Rect(10, 34, width - 90, 16));
    area.setFrame(Rect(10, 56, width - 90, 16));
    price.setFrame(Rect(10, 78, width - 90, 16));
}

std::string defaultsText(const char* key) {
    return platform::foundation::UserDefaults::standard().string(key).value_or("");
}

double screenWidth() {
    return mainScreenBounds().width();
}

double screenHeight() {
    return mainScreenBounds().height();
}

}  // namespace listing_views
