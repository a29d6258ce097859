/*
 * Builds a row of buttons from the menu items and lays it over the key window. The target is read
 * only when the bar is built, so setTargetRect() has to come before setMenuVisible(true). A tap
 * goes through performItem(), which looks the item up by title.
 */
#include "platform/ui/MenuController.h"

#include <algorithm>

#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {
constexpr double kItemPadding = 14;
constexpr double kGap = 6;
const Font kItemFont = Font::systemFont(14);
}  // namespace

MenuController& MenuController::shared() {
    static MenuController menu;
    return menu;
}

void MenuController::setMenuItems(std::vector<MenuItem> items) {
    items_ = std::move(items);
    if (isMenuVisible()) rebuild();
}

void MenuController::setTargetRect(const Rect& rect, View& view) {
    Point o = view.convertPoint(rect.origin, nullptr);
    target_ = {o, rect.size};
}

bool MenuController::isMenuVisible() const {
    return bar_ != nullptr && bar_->superview() != nullptr;
}

void MenuController::setMenuVisible(bool visible, bool) {
    if (!visible || items_.empty()) {
        if (bar_) bar_->removeFromSuperview();
        bar_.reset();
        return;
    }
    rebuild();
}

void MenuController::rebuild() {
    if (bar_) bar_->removeFromSuperview();
    bar_ = std::make_shared<View>();
    bar_->setBackgroundColor(Color::white(0.1, 0.92));
    bar_->setCornerRadius(6);
    double x = 0;
    for (const auto& item : items_) {
        double w = measureText(item.title, kItemFont).width + 2 * kItemPadding;
        auto button = std::make_shared<Button>(Rect(x, 0, w, kHeight));
        button->setTitle(item.title);
        button->setTitleFont(kItemFont);
        button->setTitleColor(Color::white());
        std::string title = item.title;
        button->addTarget(
            this, [this, title](Control&) { performItem(title); }, ControlEvent::TouchUpInside);
        bar_->addSubview(button);
        x += w;
    }
    Window& window = Window::keyWindow();
    Rect screen = window.bounds();
    // In a window 400 wide, a bar of 120 centred on x = 390 would start at 330 and is moved to
    // 280. The inner max covers a bar wider than the window, as std::clamp needs an upper bound no
    // lower than its lower one.
    double left = std::clamp(target_.midX() - x / 2, 0.0, std::max(0.0, screen.width() - x));
    // Above the target when there is room, else below it.
    double top = target_.minY() - kHeight - kGap;
    // A target from y = 50 to 90 would put the bar at 50 - 36 - 6 = 8, so it goes to 96.
    if (top < 20) top = target_.maxY() + kGap;
    bar_->setFrame({left, top, x, kHeight});
    window.addSubview(bar_);
    window.bringSubviewToFront(bar_.get());
}

bool MenuController::performItem(const std::string& title) {
    if (!isMenuVisible()) return false;
    for (const auto& item : items_) {
        if (item.title != title) continue;
        // Copied, since the action may call setMenuItems() and so destroy the item it came from.
        // With equal titles the first item runs.
        auto action = item.action;
        setMenuVisible(false);
        if (action) action();
        return true;
    }
    return false;
}

}  // namespace platform::ui
