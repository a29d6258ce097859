#pragma once
// The input bar's text view: a growing text view that draws a placeholder while it is empty.
#include <string>

#include "platform/ui/TextView.h"

class XHMessageTextView : public platform::ui::TextView {
  public:
    explicit XHMessageTextView(const platform::ui::Rect& frame);

    const std::string& placeHolder() const { return placeHolder_; }
    // A placeholder longer than a line keeps its first characters and ends in "...".
    void setPlaceHolder(const std::string& placeHolder);
    const platform::ui::Color& placeHolderTextColor() const { return placeHolderTextColor_; }
    void setPlaceHolderTextColor(const platform::ui::Color& color);

    void setText(const std::string& text) override;
    void setFont(platform::ui::Font font) override;
    void setTextAlignment(platform::ui::TextAlignment a) override;

    // 33 characters on a phone.
    static int maxCharactersPerLine() { return 33; }
    // The text's length (UTF-16 units) divided by maxCharactersPerLine, plus 1.
    static int numberOfLinesForMessage(const std::string& text);
    int numberOfLinesOfText() const { return numberOfLinesForMessage(text()); }

  protected:
    void draw(QPainter& painter, const platform::ui::Rect& bounds) override;
    void textDidChange() override { setNeedsDisplay(); }

  private:
    std::string placeHolder_;
    platform::ui::Color placeHolderTextColor_ = platform::ui::Color::lightGray();
};
