#pragma once
// A screen: owns its root view, loads it on first use, and hears when it appears and disappears.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/NavigationItem.h"
#include "platform/ui/View.h"

namespace platform::ui {

class NavigationController;
class TabBarController;
class TabBarItem;

class ViewController : public std::enable_shared_from_this<ViewController> {
  public:
    ViewController();
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The root view; loadView and then viewDidLoad run on the first call.
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    // Sets the root view (from loadView, or to replace it).
    void setView(std::shared_ptr<View> view);

    // --- life cycle, for subclasses ---
    // Makes the root view: by default a clear view the size of the screen.
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}
    // Whenever the root view's size changes (and once after loading, and when the screen shows
    // at a size it was not laid out for), before and after the root view lays out its own
    // children. Screens place their views here from view()->bounds(), the current size: any
    // number of times, in any order of sizes.
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}
    // Places `view` (anywhere under the root view) at frameFor(the root view's size) now and at
    // every layout after viewWillLayoutSubviews: for frames that follow from the screen's width
    // and height alone. Answers `view`.
    using FrameRule = std::function<Rect(Size screen)>;
    template <class V>
    const std::shared_ptr<V>& layoutWith(const std::shared_ptr<V>& view, FrameRule frameFor) {
        addFrameRule(view, std::move(frameFor));
        return view;
    }

    const std::string& title() const { return title_; }
    virtual void setTitle(std::string title);
    NavigationItem& navigationItem() { return navigationItem_; }

    // The nearest navigation / tab bar controller above this screen, or null.
    NavigationController* navigationController() const;
    TabBarController* tabBarController() const;
    // The tab item of the tab that holds this screen, or null.
    TabBarItem* tabBarItem() const;
    ViewController* parentViewController() const { return parent_; }
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const {
        return children_;
    }

    // Whether the root view sits under translucent bars (true) or between them (false, the
    // default: content that starts under a bar is hidden by it).
    bool extendsUnderBars() const { return extendsUnderBars_; }
    void setExtendsUnderBars(bool extend) { extendsUnderBars_ = extend; }

    // --- modal screens: shown over the whole window ---
    // How a presented screen comes in when presented with animation: at once over the screen
    // (the default), or fading in over it.
    enum class ModalTransitionStyle { CoverVertical, CrossDissolve };
    ModalTransitionStyle modalTransitionStyle() const { return modalTransitionStyle_; }
    void setModalTransitionStyle(ModalTransitionStyle style) { modalTransitionStyle_ = style; }
    void presentViewController(std::shared_ptr<ViewController> vc, bool animated,
                               std::function<void()> completion = {});
    // Dismisses the screen this one presents, or else the presented screen this one is, or sits
    // in (a screen inside a navigation controller that was presented).
    void dismissViewController(bool animated, std::function<void()> completion = {});
    const std::shared_ptr<ViewController>& presentedViewController() const { return presented_; }
    ViewController* presentingViewController() const { return presenting_; }

    // Whether the screen has something to show yet. A screen that fills itself from elsewhere
    // (a page read on a queue of its own) answers false until its content is in place and then
    // calls readyToAppear(); a navigation controller keeps the screen below on view until then
    // (NavigationController::kReadyWait at most). By default a screen is ready once loaded.
    virtual bool isReadyToAppear() const { return true; }

    // Escape: goes back one step inside this screen (a navigation controller takes its back
    // button, a tab bar controller asks the shown tab). Answers whether it did; by default nothing.
    virtual bool goBack() { return false; }

    // --- appearance, driven by containers and the window ---
    enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
    Appearance appearance() const { return appearance_; }
    bool isVisible() const { return appearance_ == Appearance::Appeared; }
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition();

    // --- containment ---
    void addChildViewController(std::shared_ptr<ViewController> child);
    void removeFromParentViewController();

  protected:
    // The children that appear and disappear with this one (a container's visible child).
    virtual std::vector<ViewController*> appearanceChildren() const { return {}; }
    // Tells whoever waits for this screen to be ready (see isReadyToAppear) that it is.
    void readyToAppear();

  private:
    friend class View;
    friend class NavigationController;
    ViewController* rootOfPresentation();
    void addFrameRule(std::shared_ptr<View> view, FrameRule frameFor);
    // The screen's part of a layout of its root view.
    void layoutRootView();

    std::shared_ptr<View> view_;
    std::string title_;
    NavigationItem navigationItem_;
    ViewController* parent_ = nullptr;
    std::vector<std::shared_ptr<ViewController>> children_;
    std::shared_ptr<ViewController> presented_;
    ViewController* presenting_ = nullptr;
    Appearance appearance_ = Appearance::Disappeared;
    ModalTransitionStyle modalTransitionStyle_ = ModalTransitionStyle::CoverVertical;
    bool lastAnimated_ = false;
    bool extendsUnderBars_ = false;
    bool loading_ = false;
    std::vector<std::pair<std::weak_ptr<View>, FrameRule>> frameRules_;
    std::function<void()> whenReady_;  // the one waiting for readyToAppear, called once
};

// A view that calls back when laid out (for container screens).
class LayoutView : public View {
  public:
    using View::View;
    std::function<void()> onLayout;
    void layoutSubviews() override {
        if (onLayout) onLayout();
    }
};

}  // namespace platform::ui
