#pragma once
// A modal alert over the window, for the pointer and the keyboard: title, message and buttons.
// The cancel button, when there is one, has index 0 and the other buttons follow in order. A tap
// on a button tells the delegate and the completion block, then dismisses the alert.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace platform::ui {

class AlertView;

class AlertViewDelegate {
  public:
    virtual ~AlertViewDelegate() = default;
    virtual void alertViewClickedButtonAtIndex(AlertView&, int /*buttonIndex*/) {}
};

class AlertView : public View {
  public:
    using Completion = std::function<void(AlertView&, int buttonIndex)>;

    AlertView(std::string title, std::string message, AlertViewDelegate* delegate,
              std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles = {});

    const std::string& title() const { return title_; }
    const std::string& message() const { return message_; }
    // Not owned; kept only while the alert shows.
    AlertViewDelegate* delegate() const { return delegate_; }
    void setDelegate(AlertViewDelegate* d) { delegate_ = d; }
    int numberOfButtons() const { return int(buttons_.size()); }
    std::string buttonTitleAtIndex(int index) const;
    int cancelButtonIndex() const { return hasCancel_ ? 0 : -1; }
    // What Return presses, drawn bold and holding the keyboard when the alert shows: the cancel
    // button when there is one (a stray Return confirms nothing), else the first.
    int defaultButtonIndex() const;

    // Shows the alert on the key window; the alert keeps itself alive while it shows.
    void show();
    // The same, with a block that hears the tapped button, and one that may adjust the alert
    // just before it shows.
    void showWithCompletion(Completion completion, std::function<void(AlertView&)> customize = {});
    // What a tap on the button does.
    void tapButtonAtIndex(int index);
    // Takes the alert away without telling the delegate of a tap.
    void dismissWithClickedButtonIndex(int index, bool animated);
    bool isVisible() const { return visible_; }

    // The alerts showing now, oldest first.
    static std::vector<std::shared_ptr<AlertView>> visibleAlerts();

  protected:
    void layoutSubviews() override;
    bool keyPressed(QKeyEvent& event) override;

  private:
    void build();

    std::string title_, message_;
    AlertViewDelegate* delegate_;
    std::vector<std::string> buttons_;
    bool hasCancel_ = false;
    Completion completion_;
    bool visible_ = false;
    std::shared_ptr<View> box_;
    std::shared_ptr<View> defaultButton_;
};

}  // namespace platform::ui
