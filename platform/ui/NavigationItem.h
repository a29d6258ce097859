#pragma once
// What a screen shows in the navigation bar while it is on top.
#include <functional>
#include <memory>
#include <string>

namespace platform::ui {

class View;
class Button;

class BarButtonItem {
  public:
    // An item showing the screen's own view (a custom button).
    explicit BarButtonItem(std::shared_ptr<View> customView);
    // A text item; `action` runs on a tap.
    BarButtonItem(std::string title, std::function<void()> action);

    const std::shared_ptr<View>& customView() const { return view_; }
    const std::string& title() const { return title_; }

  private:
    std::shared_ptr<View> view_;
    std::string title_;
};

class NavigationItem {
  public:
    const std::string& title() const { return title_; }
    void setTitle(std::string t);
    const std::shared_ptr<View>& titleView() const { return titleView_; }
    void setTitleView(std::shared_ptr<View> v);
    const std::shared_ptr<BarButtonItem>& leftBarButtonItem() const { return left_; }
    void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item);
    const std::shared_ptr<BarButtonItem>& rightBarButtonItem() const { return right_; }
    void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item);
    bool hidesBackButton() const { return hidesBack_; }
    void setHidesBackButton(bool h);

    // Called after every change (the bar showing this item redraws).
    std::function<void()> onChange;

  private:
    void changed() {
        if (onChange) onChange();
    }
    std::string title_;
    std::shared_ptr<View> titleView_;
    std::shared_ptr<BarButtonItem> left_;
    std::shared_ptr<BarButtonItem> right_;
    bool hidesBack_ = false;
};

}  // namespace platform::ui
