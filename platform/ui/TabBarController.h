#pragma once
// The custom tab bar controller: a row of tab items with their own images and badges, which the
// screens can hide while a pushed screen shows.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

class TabBarItem : public Control {
  public:
    explicit TabBarItem(const Rect& frame = {});

    const std::string& title() const { return title_; }
    void setTitle(std::string t);
    // The icon, selected and not.
    void setFinishedSelectedImage(const Image& selected, const Image& unselected);
    // The item's background, selected and not.
    void setBackgroundSelectedImage(const Image& selected, const Image& unselected);
    const Image& selectedImage() const { return selectedImage_; }
    const Image& unselectedImage() const { return unselectedImage_; }
    // The badge text; empty hides the badge.
    const std::string& badgeValue() const { return badge_; }
    void setBadgeValue(std::string value);
    void setTitleColors(const Color& selected, const Color& unselected);

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;

  private:
    std::string title_;
    Image selectedImage_, unselectedImage_, selectedBackground_, unselectedBackground_;
    std::string badge_;
    Color selectedTitle_ = Color::rgb(85, 164, 242);
    Color unselectedTitle_ = Color::rgb(153, 153, 153);
};

class TabBar : public View {
  public:
    static constexpr double kHeight = 49;
    explicit TabBar(const Rect& frame);
    const std::vector<std::shared_ptr<TabBarItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<TabBarItem>> items);

  protected:
    void layoutSubviews() override;
    void draw(QPainter& painter, const Rect& bounds) override;

  private:
    std::vector<std::shared_ptr<TabBarItem>> items_;
};

class TabBarController : public ViewController {
  public:
    TabBarController();

    // One tab per screen, in order; each gets an item titled after the screen (a navigation
    // controller's root screen).
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> vcs);
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return tabs_; }
    std::size_t selectedIndex() const { return selected_; }
    void setSelectedIndex(std::size_t index);
    ViewController* selectedViewController() const;

    TabBar& tabBar();
    TabBarItem* itemForViewController(const ViewController* tab);

    bool isTabBarHidden() const { return hidden_; }
    void setTabBarHidden(bool hidden, bool animated);

    void loadView() override;
    bool goBack() override;

  protected:
    std::vector<ViewController*> appearanceChildren() const override;

  private:
    void layoutContent();

    std::vector<std::shared_ptr<ViewController>> tabs_;
    std::shared_ptr<TabBar> bar_;
    std::size_t selected_ = 0;
    bool hidden_ = false;
};

}  // namespace platform::ui
