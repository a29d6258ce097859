#pragma once
#include <memory>

#include "platform/ui/View.h"

namespace platform::ui {

class ViewController;

// The top-level view the screens live in; holds the root view controller and the screens
// presented modally over it.
class Window : public View {
  public:
    explicit Window(const Rect& frame);
    ~Window() override;

    const std::shared_ptr<ViewController>& rootViewController() const { return root_; }
    // Replaces the root; the old root disappears and the new one appears (when the window shows).
    void setRootViewController(std::shared_ptr<ViewController> vc);
    void makeKeyAndVisible();
    bool isVisible() const { return visible_; }

    // The application's window (created with the application).
    static Window& keyWindow();

    // What Escape does: hides the edit menu, cancels the newest alert, or goes back one screen
    // in the screen on top (closing it when it was presented and has nowhere to go back to).
    // Answers whether anything happened.
    bool goBack();

    // The view that holds the keyboard now: the frontmost shown subview that asks to
    // (View::setKeyboardModal), or none.
    View* keyboardModalView() const;

  protected:
    void layoutSubviews() override;
    void didChangeSize() override;
    bool keyPressed(QKeyEvent& event) override;

  private:
    std::shared_ptr<ViewController> root_;
    bool visible_ = false;
};

}  // namespace platform::ui
