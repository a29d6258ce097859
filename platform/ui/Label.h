#pragma once
#include <string>

#include "platform/ui/Font.h"
#include "platform/ui/View.h"

namespace platform::ui {

enum class TextAlignment { Left, Center, Right };

// Static text: one line by default, wrapped over `numberOfLines` lines (0 for no limit), drawn
// vertically centred in its bounds.
class Label : public View {
  public:
    explicit Label(const Rect& frame = {});

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const Font& font() const { return font_; }
    void setFont(Font font);
    const Color& textColor() const { return textColor_; }
    void setTextColor(const Color& c);
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment a);
    int numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(int n);
    LineBreak lineBreakMode() const { return lineBreak_; }
    void setLineBreakMode(LineBreak m);

    Size sizeThatFits(Size size) const override;

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;
    // Where the text is laid out; subclasses inset it.
    virtual Rect textRectForBounds(const Rect& bounds) const { return bounds; }

  private:
    std::string text_;
    Font font_ = Font::systemFont(17);
    Color textColor_ = Color::black();
    TextAlignment alignment_ = TextAlignment::Left;
    int numberOfLines_ = 1;
    LineBreak lineBreak_ = LineBreak::TruncateTail;
};

}  // namespace platform::ui
