#pragma once
// A stack of screens under a navigation bar.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Font.h"
#include "platform/ui/Image.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

// What every navigation bar uses unless it sets its own.
struct NavigationBarAppearance {
    Image backgroundImage;
    std::optional<Color> barTintColor;
    std::optional<Font> titleFont;
    std::optional<Color> titleColor;
};

// The bar across the top: 20 points of status strip and 44 of bar, 64 in all. It shows the top
// screen's navigation item: the left item (or a back button), the title view (or title), the
// right item.
class NavigationBar : public View {
  public:
    static constexpr double kStatusHeight = 20;
    static constexpr double kBarHeight = 44;

    explicit NavigationBar(const Rect& frame);

    static NavigationBarAppearance& appearance();

    const std::optional<Color>& barTintColor() const { return barTint_; }
    void setBarTintColor(const Color& c);
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool t);
    void setBackgroundImage(const Image& image);
    const Image& backgroundImage() const { return background_; }
    void setTitleTextAttributes(std::optional<Font> font, std::optional<Color> color);

    // Shows `item`; `back` is the title of the back button, or nothing for the root screen.
    void showItem(NavigationItem* item, std::optional<std::string> back,
                  std::function<void()> backAction);
    // The title label shown when the item has no title view.
    const std::shared_ptr<Label>& titleLabel() const { return titleLabel_; }

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;
    void layoutSubviews() override;

  private:
    void rebuild();

    std::optional<Color> barTint_;
    bool translucent_ = true;
    Image background_;
    std::optional<Font> titleFont_;
    std::optional<Color> titleColor_;
    NavigationItem* item_ = nullptr;
    std::optional<std::string> backTitle_;
    std::function<void()> backAction_;
    std::shared_ptr<Label> titleLabel_;
    std::shared_ptr<View> left_, center_, right_;
    std::shared_ptr<BarButtonItem> backItem_;
};

class NavigationController : public ViewController {
  public:
    explicit NavigationController(std::shared_ptr<ViewController> root = nullptr);
    ~NavigationController() override;

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> vcs, bool animated);
    ViewController* topViewController() const;
    // The modal screen of the top screen if any, else the top screen.
    ViewController* visibleViewController() const;

    // The screen is on the stack (and on top) at once. On view, a screen not yet ready to appear
    // (ViewController::isReadyToAppear) is shown once it is, or after kReadyWait as it is; the
    // screen below stays on view, with its bar, and takes input meanwhile. A change of the stack
    // in the meantime (another push, a pop) ends the wait: the new top is what is shown next.
    void pushViewController(std::shared_ptr<ViewController> vc, bool animated);
    static constexpr dispatch::Duration kReadyWait = std::chrono::milliseconds(300);
    // Answers the popped screen; nothing when only the root is left.
    std::shared_ptr<ViewController> popViewController(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToRootViewController(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToViewController(ViewController* vc,
                                                                     bool animated);

    NavigationBar& navigationBar();
    bool isNavigationBarHidden() const { return barHidden_; }
    // Animated, the bar fades in or out over `seconds` (and is hidden once faded out); the
    // answer of isNavigationBarHidden changes at once.
    void setNavigationBarHidden(bool hidden, bool animated,
                                double seconds = kHideShowBarSeconds);
    static constexpr double kHideShowBarSeconds = 0.2;

    void loadView() override;
    bool goBack() override;

  protected:
    std::vector<ViewController*> appearanceChildren() const override;

  private:
    // Shows the top of the stack in place of the screen shown, once the top is ready to appear.
    void showTop(bool animated);
    void transition(std::shared_ptr<ViewController> to, bool animated);
    Rect contentFrame(const ViewController& vc);
    void layoutContent();
    void refreshBar();

    std::vector<std::shared_ptr<ViewController>> stack_;
    // The screen on view: the top, or the one below while the top is waited for.
    std::shared_ptr<ViewController> shown_;
    uint64_t waits_ = 0;  // numbers the waits; the end of an earlier one is dropped
    std::shared_ptr<NavigationBar> bar_;
    bool barHidden_ = false;
};

}  // namespace platform::ui
