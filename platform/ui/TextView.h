#pragma once
// Editable text over several lines, over a Qt text edit, whose fitting height follows its text:
// sizeThatFits answers the height that shows every line at a given width. The delegate hears
// editing begin and end, may refuse a change (the return key arrives as the replacement "\n"),
// and hears every change the user makes.
#include <string>

#include "platform/ui/AttributedText.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextField.h"

class QTextEdit;

namespace platform::ui {

class TextView;

class TextViewDelegate {
  public:
    virtual ~TextViewDelegate() = default;
    virtual bool textViewShouldBeginEditing(TextView&) { return true; }
    virtual void textViewDidBeginEditing(TextView&) {}
    virtual void textViewDidEndEditing(TextView&) {}
    // `range` (UTF-16 units) is about to become `replacement`; answer false to refuse.
    virtual bool shouldChangeTextInRange(TextView&, TextRange /*range*/,
                                         const std::string& /*replacement*/) {
        return true;
    }
    // After a change the user made (not after setText).
    virtual void textViewDidChange(TextView&) {}
};

class TextView : public View {
  public:
    explicit TextView(const Rect& frame = {});
    ~TextView() override;

    std::string text() const;
    // Replaces the text without asking or telling the delegate.
    virtual void setText(const std::string& text);
    const Font& font() const { return font_; }
    virtual void setFont(Font font);
    const Color& textColor() const { return textColor_; }
    void setTextColor(const Color& c);
    TextAlignment textAlignment() const { return alignment_; }
    virtual void setTextAlignment(TextAlignment a);
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool enabled);
    bool isEditable() const { return editable_; }
    void setEditable(bool editable);
    // Space between the view's edges and its text; 6 above and below and 4 at the sides by
    // default, so that one line of 16-point text fits 36 points.
    const EdgeInsets& textContainerInset() const { return inset_; }
    void setTextContainerInset(EdgeInsets inset);
    ReturnKeyType returnKeyType() const { return returnKeyType_; }
    void setReturnKeyType(ReturnKeyType t) { returnKeyType_ = t; }
    // The return key does nothing while the text is empty.
    bool enablesReturnKeyAutomatically() const { return autoReturn_; }
    void setEnablesReturnKeyAutomatically(bool on) { autoReturn_ = on; }

    // Not owned; cleared by the owner before it goes away.
    void setDelegate(TextViewDelegate* d) { delegate_ = d; }
    TextViewDelegate* delegate() const { return delegate_; }

    // What typing does: replaces the selection with `text` unless the delegate refuses, then
    // tells the delegate. "\n" is the return key.
    void insertText(const std::string& text);
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;

    // The height that shows every line within `size.width` (insets included), rounded up.
    Size sizeThatFits(Size size) const override;
    // The same for the current width.
    double contentHeight() const { return sizeThatFits(frame().size).height; }

    QTextEdit* textEdit() const;

  protected:
    void layoutSubviews() override;
    void didChangeSize() override { setNeedsLayout(); }
    // After the text changed in any way; subclasses redraw what depends on it.
    virtual void textDidChange() {}

  private:
    class Edit;
    void applyStyle();

    Edit* edit_;
    Font font_ = Font::systemFont(16);
    Color textColor_ = Color::black();
    TextAlignment alignment_ = TextAlignment::Left;
    bool scrollEnabled_ = true;
    bool editable_ = true;
    EdgeInsets inset_{6, 4, 6, 4};
    ReturnKeyType returnKeyType_ = ReturnKeyType::Default;
    bool autoReturn_ = false;
    TextViewDelegate* delegate_ = nullptr;
    bool settingText_ = false;
};

}  // namespace platform::ui
