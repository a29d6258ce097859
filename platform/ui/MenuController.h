#pragma once
// The shared edit menu: a small dark bar of items shown over the window, pointing at a
// rectangle of a view. Tapping an item hides the menu and runs the item's action.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace platform::ui {

class View;

struct MenuItem {
    std::string title;
    std::function<void()> action;
};

class MenuController {
  public:
    static constexpr double kHeight = 36;

    static MenuController& shared();

    const std::vector<MenuItem>& menuItems() const { return items_; }
    void setMenuItems(std::vector<MenuItem> items);
    // The rectangle the menu points at, in `view`'s coordinates.
    void setTargetRect(const Rect& rect, View& view);
    bool isMenuVisible() const;
    void setMenuVisible(bool visible, bool animated = false);
    // The menu's bar while visible (in the window), for drawing and tests.
    const std::shared_ptr<View>& menuView() const { return bar_; }
    // What a tap on the item titled `title` does; false when the menu shows no such item.
    bool performItem(const std::string& title);

  private:
    MenuController() = default;
    void rebuild();

    std::vector<MenuItem> items_;
    Rect target_;  // window coordinates
    std::shared_ptr<View> bar_;
};

}  // namespace platform::ui
