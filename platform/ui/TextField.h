#pragma once
// A single-line text field over a Qt line edit.
#include <memory>
#include <string>

#include "platform/ui/Button.h"

class QLineEdit;

namespace platform::ui {

class TextField;

class TextFieldDelegate {
  public:
    virtual ~TextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
    virtual void textFieldDidBeginEditing(TextField&) {}
    virtual void textFieldDidEndEditing(TextField&) {}
    // The return key; answer whether the field should act on it (the caller usually resigns).
    virtual bool textFieldShouldReturn(TextField&) { return true; }
};

enum class BorderStyle { None, Line, RoundedRect };
enum class ViewMode { Never, WhileEditing, UnlessEditing, Always };
enum class KeyboardType { Default, Ascii, NumberPad, Phone, Email };
enum class ReturnKeyType { Default, Done, Go, Send, Search, Next };
enum class AutocapitalizationType { None, Words, Sentences, AllCharacters };

class TextField : public Control {
  public:
    explicit TextField(const Rect& frame = {});
    ~TextField() override;

    std::string text() const;
    void setText(const std::string& text);
    std::string placeholder() const;
    void setPlaceholder(const std::string& placeholder);
    const Font& font() const { return font_; }
    void setFont(Font font);
    const Color& textColor() const { return textColor_; }
    void setTextColor(const Color& c);
    bool isSecureTextEntry() const { return secure_; }
    void setSecureTextEntry(bool secure);
    BorderStyle borderStyle() const { return borderStyle_; }
    void setBorderStyle(BorderStyle s);
    ViewMode clearButtonMode() const { return clearMode_; }
    void setClearButtonMode(ViewMode m);

    // The view at the left of the text, placed by leftViewRectForBounds.
    const std::shared_ptr<View>& leftView() const { return leftView_; }
    void setLeftView(std::shared_ptr<View> view);
    ViewMode leftViewMode() const { return leftViewMode_; }
    void setLeftViewMode(ViewMode m);

    // Kept for the screens that set them; a desktop keyboard has no variants.
    KeyboardType keyboardType() const { return keyboardType_; }
    void setKeyboardType(KeyboardType t) { keyboardType_ = t; }
    ReturnKeyType returnKeyType() const { return returnKeyType_; }
    void setReturnKeyType(ReturnKeyType t) { returnKeyType_ = t; }
    AutocapitalizationType autocapitalizationType() const { return autocap_; }
    void setAutocapitalizationType(AutocapitalizationType t) { autocap_ = t; }

    TextFieldDelegate* delegate() const { return delegate_; }
    // Not owned; the owner clears it before going away.
    void setDelegate(TextFieldDelegate* d) { delegate_ = d; }

    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isEditing() const;

    // The rectangle (in bounds) of the left view; subclasses fix it.
    virtual Rect leftViewRectForBounds(const Rect& bounds) const;
    // The rectangle of the editable text.
    virtual Rect textRectForBounds(const Rect& bounds) const;

    QLineEdit* lineEdit() const;
    // Acts as the return key does (tests and the line edit use it).
    void triggerReturn();

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;
    void layoutSubviews() override;
    void didChangeSize() override { setNeedsLayout(); }

  private:
    class Edit;
    void placeParts();
    void applyStyle();
    void applyClearButton();

    Edit* edit_;
    Font font_ = Font::systemFont(17);
    Color textColor_ = Color::black();
    bool secure_ = false;
    BorderStyle borderStyle_ = BorderStyle::None;
    ViewMode clearMode_ = ViewMode::Never;
    std::shared_ptr<View> leftView_;
    ViewMode leftViewMode_ = ViewMode::Never;
    KeyboardType keyboardType_ = KeyboardType::Default;
    ReturnKeyType returnKeyType_ = ReturnKeyType::Default;
    AutocapitalizationType autocap_ = AutocapitalizationType::Sentences;
    TextFieldDelegate* delegate_ = nullptr;
};

}  // namespace platform::ui
