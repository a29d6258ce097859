/*
 * Shows a modal alert on the key window and reports which button was chosen. The constructor turns
 * the titles into one indexed list; show() adds the alert to a shared list that owns it while it
 * is up, then lays it out through build(). A tap and the Return key both end in
 * tapButtonAtIndex(), which tells the delegate, then the completion, then dismisses. The alert
 * must be held by a shared_ptr, since show() takes one from itself.
 */
#include "platform/ui/AlertView.h"

#include <QKeyEvent>
#include <QWidget>
#include <algorithm>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {
constexpr double kBoxWidth = 270;
constexpr double kButtonHeight = 44;
const Color kRule = Color::rgb(219, 219, 223);
const Color kButtonText = Color::rgb(0, 122, 255);

// Holding shared pointers here is what keeps a showing alert alive when its creator drops it.
std::vector<std::shared_ptr<AlertView>>& showing() {
    static std::vector<std::shared_ptr<AlertView>> alerts;
    return alerts;
}
}  // namespace

AlertView::AlertView(std::string title, std::string message, AlertViewDelegate* delegate,
                     std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles)
    : title_(std::move(title)), message_(std::move(message)), delegate_(delegate) {
    // An empty cancel title means no cancel button, and the others move up. "No" with {"Yes",
    // "Later"} gives indexes 0, 1 and 2; an empty title with the same others makes "Yes" index 0.
    if (!cancelButtonTitle.empty()) {
        hasCancel_ = true;
        buttons_.push_back(std::move(cancelButtonTitle));
    }
    for (auto& b : otherButtonTitles) buttons_.push_back(std::move(b));
    setBackgroundColor(Color::black().withAlpha(0.4));
    setKeyboardModal(true);
}

std::string AlertView::buttonTitleAtIndex(int index) const {
    if (index < 0 || index >= int(buttons_.size())) return {};
    return buttons_[std::size_t(index)];
}

// Hands out a copy, so a caller can dismiss alerts while walking the result.
std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlerts() {
    return showing();
}

void AlertView::show() {
    if (visible_) return;
    visible_ = true;
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    showing().push_back(self);
    Window& window = Window::keyWindow();
    // The frame comes before build(), which centres the box in these bounds.
    setFrame(window.bounds());
    setFillsSuperview(true);
    build();
    window.addSubview(self);
    // The keyboard goes to the default button (Return presses it, Escape cancels), not to what
    // had it under the alert.
    if (defaultButton_) defaultButton_->widget()->setFocus(Qt::OtherFocusReason);
}

void AlertView::showWithCompletion(Completion completion,
                                   std::function<void(AlertView&)> customize) {
    completion_ = std::move(completion);
    if (customize) customize(*this);
    show();
}

void AlertView::tapButtonAtIndex(int index) {
    if (!visible_ || index < 0 || index >= int(buttons_.size())) return;
    // The list may hold the last reference, and dismissing drops it, so this one keeps the alert
    // alive to the end of the call. If the delegate dismisses the alert itself, completion_ is
    // already cleared and the block below is skipped.
    auto keep = shared_from_this();
    if (delegate_ != nullptr) delegate_->alertViewClickedButtonAtIndex(*this, index);
    if (completion_) completion_(*this, index);
    dismissWithClickedButtonIndex(index, true);
}

void AlertView::dismissWithClickedButtonIndex(int, bool) {
    if (!visible_) return;
    visible_ = false;
    // Erasing from the list could otherwise destroy the alert before the fields below are cleared.
    auto keep = shared_from_this();
    removeFromSuperview();
    auto& list = showing();
    list.erase(
        std::remove_if(list.begin(), list.end(), [this](auto& a) { return a.get() == this; }),
        list.end());
    delegate_ = nullptr;
    // Releases whatever the block captured; an alert shown again needs its delegate and completion
    // set again.
    completion_ = nullptr;
}

// Runs on each show, so the box from an earlier show is taken away first and buttons are made from
// the current list.
void AlertView::build() {
    if (box_) box_->removeFromSuperview();
    defaultButton_.reset();
    box_ = std::make_shared<View>();
    box_->setBackgroundColor(Color::white(0.97));
    box_->setCornerRadius(7);
    box_->setClipsToBounds(true);
    double y = 20;
    // Empty text adds neither a label nor its gap; otherwise y moves down by the measured height
    // plus 4.
    auto addText = [&](const std::string& text, const Font& font) {
        if (text.empty()) return;
        auto l = std::make_shared<Label>();
        l->setText(text);
        l->setFont(font);
        l->setNumberOfLines(0);
        l->setTextAlignment(TextAlignment::Center);
        Size s = measureText(text, font, {kBoxWidth - 32, 0});
        l->setFrame({16, y, kBoxWidth - 32, s.height});
        box_->addSubview(l);
        y += s.height + 4;
    };
    addText(title_, Font::boldSystemFont(17));
    addText(message_, Font::systemFont(13));
    y += 16;
    // Two buttons sit side by side; any other number stacks them.
    bool sideBySide = buttons_.size() == 2;
    // Sets the height of the box: three stacked buttons add 3 * 44 = 132, two side by side add
    // only 44 and are 135 wide each.
    std::size_t rows = sideBySide ? 1 : buttons_.size();
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        double bx = sideBySide ? double(i) * kBoxWidth / 2 : 0;
        double bw = sideBySide ? kBoxWidth / 2 : kBoxWidth;
        double by = y + (sideBySide ? 0 : double(i) * kButtonHeight);
        auto rule = std::make_shared<View>(Rect(bx, by, bw, 0.5));
        rule->setBackgroundColor(kRule);
        box_->addSubview(rule);
        if (sideBySide && i == 1) {
            auto vrule = std::make_shared<View>(Rect(bx, by, 0.5, kButtonHeight));
            vrule->setBackgroundColor(kRule);
            box_->addSubview(vrule);
        }
        auto b = std::make_shared<Button>(Rect(bx, by, bw, kButtonHeight));
        b->setTitle(buttons_[i]);
        b->setTitleColor(kButtonText);
        int index = int(i);
        // The bold button is the one Return presses.
        b->setTitleFont(index == defaultButtonIndex() ? Font::boldSystemFont(17)
                                                      : Font::systemFont(17));
        b->addTarget(
            this, [this, index](Control&) { tapButtonAtIndex(index); },
            ControlEvent::TouchUpInside);
        box_->addSubview(b);
        if (index == defaultButtonIndex()) defaultButton_ = b;
    }
    double h = y + double(rows) * kButtonHeight;
    box_->setFrame(Rect(0, 0, kBoxWidth, h).centeredAt(bounds().center()));
    addSubview(box_);
}

int AlertView::defaultButtonIndex() const {
    // With no buttons this is -1, which tapButtonAtIndex() ignores.
    return buttons_.empty() ? -1 : 0;
}

bool AlertView::keyPressed(QKeyEvent& event) {
    // Other keys are left unhandled here; Return counts as handled even when there is no button to
    // press.
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    tapButtonAtIndex(defaultButtonIndex());
    return true;
}

void AlertView::layoutSubviews() {
    // Only the centre follows a resize; the box keeps the size build() gave it.
    if (box_) box_->setCenter(bounds().center());
}

}  // namespace platform::ui
