#include "agent/listings/ListingViews.h"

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

std::shared_ptr<View> sectionHeader() {
    const double w = screenWidth();
    auto header = std::make_shared<View>(Rect(0, 0, w, 10));
    header->setBackgroundColor(kBackground);
    rule(*header, Rect(0, 9.5, w, 0.5));
    return header;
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
